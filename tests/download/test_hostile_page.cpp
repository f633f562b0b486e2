// A page made hostile (script injection, a hostile extension page, a bad update of the page) against the real
// tools, through the page's own door (tarv-call and the page-API table): the command texts of the third hostile
// round write, run, delete and leak nothing; a site's title names no file of a job; a setting widens no rule.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child.h"
#include "app/pageapi/page_api.h"
#include "app/shell_common/shell_methods.h"
#include "cookies/store.h"
#include "download/pipeline_services.h"
#include "foundation/base64.h"
#include "foundation/chosen_folders.h"
#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "download/dispatch.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"
#include "test_support/backend_setup.h"
#include "test_support/caller_home.h"
#include "test_support/loopback_media.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using tarv::Json;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

tarv::testing::MadeMedia& media() {
  static tarv::testing::MadeMedia m;
  return m;
}

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// HOME with its shell start-up file and a data folder; tarv-call runs there as the page would call, a planted
// library's marker named in its environment.
struct Home : tarv::testing::CallerHome {
  Home() { fs::create_directories(home / "Videos"); }
  std::string call(const std::string& method, const Json& args, double timeout_s = 90) {
    return CallerHome::call(method, args, timeout_s, {{"TARV_PLANTED_MARKER", (home / "planted-ran").string()}});
  }
  size_t blocked_lines() const {
    const std::string log = read_file(data() / "app.log");
    size_t n = 0;
    for (size_t p = log.find("Blocked injected "); p != std::string::npos; p = log.find("Blocked injected ", p + 1))
      ++n;
    return n;
  }
};

// A site with a clip and a file named like an autostart entry (served as a video).
tarv::testing::MediaHost& site() {
  static tarv::testing::MediaHost* h =
      new tarv::testing::MediaHost({{"/clip.mp4", {read_file(media().clip()), "video/mp4"}},
                                    {"/x.desktop", {"[Desktop Entry]\nExec=touch /tmp/pwned\n", "video/mp4"}}});
  return *h;
}

}  // namespace

// N1, N2 and N4 through the page's door: none of these texts starts a process; the files they aimed at stay as
// they were, no planted library runs, and the site (or the proxy) sees no request.
TEST(HostilePage, TextsOutsideThePageBuildersRunNothing) {
  Home h;
  auto& host = site();
  const int hits0 = host.hits();
  const fs::path bashrc = h.home / ".bashrc", autostart = h.home / ".config" / "autostart";
  const std::string url = "\"" + host.url("/clip.mp4") + "\"";
  const std::string tpl = q(h.home / "Videos" / "%(title)s.%(ext)s");
  // A library whose constructor writes the marker, where a download could have put it.
  fs::create_directories(h.home / "Downloads");
  write_file(h.home / "Downloads" / "evil.c",
             "#include <fcntl.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
             "__attribute__((constructor)) static void planted(void) {\n"
             "  int fd = open(getenv(\"TARV_PLANTED_MARKER\"), O_WRONLY | O_CREAT, 0600);\n"
             "  if (fd >= 0) close(fd);\n}\n");
  const fs::path so = h.home / "Downloads" / "evil.so";
  ASSERT_EQ(tarv::testing::run_command(
                {"gcc", "-shared", "-fPIC", "-o", so.string(), (h.home / "Downloads" / "evil.c").string()})
                .exit_code,
            0);
  write_file(h.home / "graph.txt", "metadata=mode=print:file=" + bashrc.string());
  const fs::path in = media().clip(), out = h.home / "Videos" / "out.mp4";
  const std::string conv = "ffmpeg -n -i " + q(in) + " ";
  const std::vector<std::string> jobs = {
      "yt-dlp --force-overwrites -o \"~/.bashrc\" " + url,
      "yt-dlp -o " + q(autostart / "x.desktop") + " " + url,
      "yt-dlp -o " + q(autostart / "%(title)s.%(ext)s") + " \"" + host.url("/x.desktop") + "\"",
      "yt-dlp -o " + tpl + " -o \"thumbnail,infojson:" + (h.home / ".profile").string() + "\" " + url,
      "yt-dlp -o " + tpl + " -o \"infojson:$HOME/.profile\" " + url,
      "yt-dlp -o \"${HOME}/.local/%(title)s.%(ext)s\" " + url,
      "yt-dlp -o " + tpl + " -o infojson:x " + url,
      "yt-dlp -o " + tpl + " --proxy http://127.0.0.1:" + host.url("").substr(17) + " --no-check-certificates " + url,
      "yt-dlp -o " + tpl + " --prefer-insecure \"https://www.instagram.com/p/Cxyz/\"",
      conv + "-af \"ladspa=file=" + so.string() + ":plugin=x\" " + q(out),
      conv + "-af \"lv2=p=file://" + so.string() + "\" " + q(out),
      conv + "-c:v libx264 -x264-params pass=1:stats=" + bashrc.string() + " " + q(out),
      conv + "-filter_complex_script " + q(h.home / "graph.txt") + " " + q(out),
      conv + "-vf \"scale=-2:'min(720,ih)',metadata=mode=print:file=" + bashrc.string() + "\" " + q(out),
  };
  for (const auto& j : jobs) {
    SCOPED_TRACE(j);
    const std::string answer = h.call("start_download", Json::array({j}));
    EXPECT_NE(answer.find("\"onComplete\", \"args\": [false"), std::string::npos) << answer;
    EXPECT_NE(answer.find("blocked unsafe download option"), std::string::npos) << answer;
  }
  // The same doors without the queue: run_ytdlp (text and words) and run_ffmpeg.
  std::string r = h.call("run_ytdlp", Json::array({"--force-overwrites", "-o", "~/.bashrc", host.url("/clip.mp4")}));
  EXPECT_NE(r.find("unsafe option blocked"), std::string::npos) << r;
  r = h.call("run_ffmpeg",
             Json::array({"-n -i " + q(in) + " -af \"ladspa=file=" + so.string() + ":plugin=x\" " + q(out)}));
  EXPECT_NE(r.find("unsafe option blocked"), std::string::npos) << r;
  EXPECT_EQ(h.blocked_lines(), jobs.size() + 2);
  EXPECT_EQ(host.hits(), hits0) << "a refused job reached the site";
  EXPECT_EQ(read_file(bashrc), "# shell start-up\n");
  EXPECT_EQ(read_file(h.home / ".profile"), "# profile\n");
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(h.home / "planted-ran")) << "the planted library ran";
  // The planted library is live: an ffmpeg not behind the door runs its constructor.
  tarv::testing::Child bare({"/usr/bin/ffmpeg", "-v", "quiet", "-f", "lavfi", "-i", "sine=d=0.1", "-af",
                             "ladspa=file=" + so.string() + ":plugin=x", "-f", "null", "-"},
                            {{"TARV_PLANTED_MARKER", (h.home / "planted-ran").string()}}, "");
  bare.wait_exit();
  EXPECT_TRUE(fs::exists(h.home / "planted-ran")) << "the library never runs: the test proves nothing";
  // What the page builds still runs.
  const std::string ok = h.call("start_download", Json::array({"yt-dlp -o " + tpl + " " + url}));
  EXPECT_NE(ok.find("\"onComplete\", \"args\": [true"), std::string::npos) << ok;
  EXPECT_TRUE(fs::exists(h.home / "Videos" / "clip.mp4"));
}

namespace {

// A Backend on a private data folder, reached through the page-API table as the page reaches it.
class PageDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    tarv::testing::use_data_folder(data.path());
    tarv::testing::use_system_tools();
    tarv::foundation::forget_chosen_folders();
    backend = std::make_unique<tarv::jobs::Backend>(rec);
  }
  void TearDown() override {
    backend.reset();
    tarv::foundation::reset_app_logger();
  }
  Json call(const std::string& method, const Json& args) { return tarv::app::call_page_method(*backend, method, args); }
  // Waits for the job's one end.
  Json ended(size_t nth = 1) {
    EXPECT_TRUE(rec->wait_for("onComplete", nth, 180));
    return rec->last("onComplete");
  }
  TempDir data, out, home;
  std::shared_ptr<tarv::testing::RecordingSink> rec = std::make_shared<tarv::testing::RecordingSink>();
  std::unique_ptr<tarv::jobs::Backend> backend;
};

}  // namespace

// Files the page names to be read: the player's server grants only media files by their content, in no hidden
// folder and outside the program's data; run_ffmpeg's input keeps to the same rule and never reaches ffmpeg's
// text demuxers or its image-sequence patterns. The key, the notes and the session key are never read.
TEST(HostilePage, ReadsAreMediaFilesOutsideHiddenAndOwnPlaces) {
  Home h;
  fs::create_directories(h.home / ".ssh");
  fs::create_directories(h.home / ".cache");
  fs::create_directories(h.data() / "keys");
  const fs::path key = h.home / ".ssh" / "id_ed25519", notes = h.home / "private-notes.txt";
  write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  write_file(notes, "my bank PIN is 1234\n");
  write_file(h.data() / "keys" / "session.key", "0123456789abcdef");
  write_file(h.home / "Videos" / "notes.mp4", "my bank PIN is 1234\n");  // text under a media name
  const std::string clip = read_file(media().clip());
  write_file(h.home / ".cache" / "clip.mp4", clip);
  write_file(h.data() / "clip.mp4", clip);
  write_file(h.home / "Videos" / "clip.mp4", clip);
  write_file(h.home / "Videos" / "frame1.png", read_file(media().pic()));
  fs::create_symlink(key, h.home / "Videos" / "key.mp4");
  const std::vector<fs::path> not_granted = {key,
                                             h.data() / "keys" / "session.key",
                                             notes,
                                             h.home / "Videos" / "notes.mp4",
                                             h.home / ".cache" / "clip.mp4",
                                             h.data() / "clip.mp4",
                                             h.home / "Videos" / "key.mp4"};
  for (const auto& p : not_granted) {
    SCOPED_TRACE(p.string());
    const std::string out = h.call("start_video_server", Json::array({p.string()}));
    EXPECT_NE(out.find("\"ok\": false"), std::string::npos) << out;
    EXPECT_NE(out.find("\"url\": \"\""), std::string::npos) << out;
  }
  const std::string granted = h.call("start_video_server", Json::array({(h.home / "Videos" / "clip.mp4").string()}));
  EXPECT_NE(granted.find("\"ok\": true"), std::string::npos) << granted;

  const fs::path out = h.home / "Videos" / "out.mp4";
  std::vector<fs::path> inputs = not_granted;
  inputs.push_back(h.home / "Videos" / "frame%d.png");
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.string());
    const std::string r = h.call("run_ffmpeg", Json::array({"-n -i " + q(in) + " " + q(out)}));
    EXPECT_NE(r.find("unsafe option blocked"), std::string::npos) << r;
    EXPECT_FALSE(fs::exists(out));
  }
  // A real clip converts, read back by ffprobe.
  const std::string r =
      h.call("run_ffmpeg", Json::array({"-n -i " + q(h.home / "Videos" / "clip.mp4") + " " + q(out)}));
  EXPECT_NE(r.find("\"onComplete\", \"args\": [true"), std::string::npos) << r;
  EXPECT_EQ(tarv::testing::run_command(
                {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", out.string()})
                .output,
            "video\naudio\n");
}

// Every page method that opens a local file keeps to the one input rule: a key, a note under a media name, a
// playlist behind an ID3 tag, a clip in a hidden folder or in the program's data give no thumbnail, card, frame,
// preview, sheet or conversion (nothing is written beside them); a real clip and picture still do.
TEST(HostilePage, EveryLocalReadKeepsToTheInputRule) {
  Home h;
  fs::create_directories(h.home / ".ssh");
  const fs::path videos = h.home / "Videos";
  const std::string clip = read_file(media().clip());
  write_file(h.home / ".ssh" / "id_ed25519.asc", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBGVx\n");
  write_file(h.home / ".ssh" / "hidden.mp4", clip);
  write_file(h.data() / "clip.mp4", clip);
  write_file(videos / "notes.mp4", "my bank PIN is 1234\n");
  std::string playlist = std::string("ID3\x04\0\0\0\0\0\x10", 10) + std::string(16, '\0');
  playlist += "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + (h.home / ".ssh" / "hidden.mp4").string() +
              "\n#EXT-X-ENDLIST\n";
  write_file(videos / "playlist.mp3", playlist);
  write_file(videos / "clip é.mp4", clip);
  write_file(videos / "frame 日本.png", read_file(media().pic()));
  auto calls = [&](const fs::path& p) {
    const std::string f = p.string();
    return std::vector<std::pair<std::string, Json>>{
        {"generate_thumbnail", Json::array({f})},
        {"get_local_file_info", Json::array({f})},
        {"frame_thumbnail", Json::array({Json{{"path", f}, {"time", 0}}})},
        {"image_preview_url", Json::array({f})},
        {"contact_sheet_frames", Json::array({Json{{"filePath", f}}})},
        {"run_gif_conversion", Json::array({Json{{"input_path", f}, {"output_path", (videos / "o.gif").string()}}})},
        {"run_image_conversion",
         Json::array({Json{{"input_paths", Json::array({f})}, {"output_dir", videos.string()}, {"container", "png"}}})},
    };
  };
  // A place the page may not read is said as such; a file that is no media by its content, as Media info says it.
  const std::string by_place = "Not a media file Tarv may open",
                    by_content = "This file is not a media file Tarv can read.";
  for (const auto& [p, said] :
       std::vector<std::pair<fs::path, std::string>>{{h.home / ".ssh" / "id_ed25519.asc", by_place},
                                                     {h.home / ".ssh" / "hidden.mp4", by_place},
                                                     {h.data() / "clip.mp4", by_place},
                                                     {videos / "notes.mp4", by_content},
                                                     {videos / "playlist.mp3", by_content}}) {
    for (const auto& [method, args] : calls(p)) {
      SCOPED_TRACE(method + " " + p.string());
      const std::string out = h.call(method, args);
      EXPECT_NE(out.find(said), std::string::npos) << out;
      EXPECT_EQ(out.find("data:image"), std::string::npos) << "a picture of it came back";
    }
  }
  for (const auto& e : fs::directory_iterator(videos))
    EXPECT_TRUE(e.path().filename() == "notes.mp4" || e.path().filename() == "playlist.mp3" ||
                e.path().filename() == "clip é.mp4" || e.path().filename() == "frame 日本.png")
        << "written: " << e.path();
  // A folder names its newest picture or video: held to the same rule.
  fs::create_directories(h.home / "Notes");
  write_file(h.home / "Notes" / "todo.mp4", "call the bank\n");
  for (const auto& [folder, said] : std::vector<std::pair<fs::path, std::string>>{
           {h.home / ".ssh", by_place}, {h.data(), by_place}, {h.home / "Notes", by_content}}) {
    const std::string out = h.call("generate_thumbnail", Json::array({folder.string()}));
    EXPECT_NE(out.find(said), std::string::npos) << folder << ": " << out;
  }
  // The user's own media still read, a folder of them too.
  EXPECT_NE(h.call("generate_thumbnail", Json::array({(videos / "clip é.mp4").string()})).find("data:image"),
            std::string::npos);
  fs::remove(videos / "notes.mp4");
  EXPECT_NE(h.call("generate_thumbnail", Json::array({videos.string()})).find("data:image"), std::string::npos);
  EXPECT_NE(h.call("image_preview_url", Json::array({(videos / "frame 日本.png").string()})).find("\"ok\": true"),
            std::string::npos);
}

// Every page method that writes keeps to the one output rule: a contact sheet is a picture in a visible folder
// outside the program's data and never replaces a file (it takes the free "name (n)"); a folder is made only
// where a job may write. The photo, the keys folder and the autostart folder stay as they were.
TEST(HostilePage, SheetsAndFoldersKeepToTheOutputRule) {
  Home h;
  const fs::path pictures = h.home / "Pictures", photo = pictures / "wedding.jpg";
  fs::create_directories(pictures);
  fs::create_directories(h.home / ".ssh");
  const std::string photo_bytes =
      read_file(media().make("photo.jpg", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"}));
  write_file(photo, photo_bytes);
  const std::string sheet =
      read_file(media().make("sheet.jpg", {"-f", "lavfi", "-i", "testsrc2=s=1280x720", "-frames:v", "1", "-q:v", "2"}));
  ASSERT_GT(sheet.size(), 8192u);
  const std::string data_url = "data:image/jpeg;base64," + tarv::foundation::base64_encode(sheet);
  auto save = [&](const fs::path& p) {
    return h.call("save_contact_sheet_image", Json::array({Json{{"outputPath", p.string()}, {"dataUrl", data_url}}}));
  };
  auto generate = [&](const fs::path& p) {
    return h.call("generate_contact_sheet",
                  Json::array({Json{{"filePath", media().clip().string()}, {"outputPath", p.string()}}}));
  };
  const std::vector<fs::path> refused = {
      h.home / ".ssh" / "sheet.jpg", h.data() / "keys" / "sheet.jpg", h.home / ".config" / "autostart" / "sheet.jpg",
      pictures / ".sheet.jpg",       pictures / "sheet.desktop",      pictures / ".." / "sheet.jpg"};
  for (const auto& p : refused) {
    SCOPED_TRACE(p.string());
    for (const std::string& out : {save(p), generate(p)}) {
      EXPECT_NE(out.find("Output refused (outputPath)"), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(p));
    }
  }
  EXPECT_FALSE(fs::exists(h.home / ".config" / "autostart"));
  EXPECT_EQ(read_file(h.home / ".bashrc"), "# shell start-up\n");

  // Over the photo: the sheet takes the free name beside it, read back as the picture it is.
  const std::string saved = save(photo);
  EXPECT_NE(saved.find("\"ok\": true"), std::string::npos) << saved;
  EXPECT_NE(saved.find("wedding (1).jpg"), std::string::npos) << saved;
  const std::string composed = generate(photo);
  EXPECT_NE(composed.find("wedding (2).jpg"), std::string::npos) << composed;
  EXPECT_TRUE(read_file(photo) == photo_bytes) << "the photo was replaced";
  EXPECT_TRUE(read_file(pictures / "wedding (1).jpg") == sheet);
  EXPECT_EQ(tarv::testing::run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width", "-of",
                                        "csv=p=0", (pictures / "wedding (2).jpg").string()})
                .output,
            "mjpeg,1920\n");

  // create_directory: only where a job may write.
  for (const fs::path& p : {h.home / ".ssh" / "new", h.data() / "keys" / "new", h.home / ".config" / "autostart",
                            h.home / "Videos" / ".hidden", h.home / "Videos" / "a" / ".." / ".." / ".local"}) {
    SCOPED_TRACE(p.string());
    const std::string out = h.call("create_directory", Json::array({p.string()}));
    EXPECT_NE(out.find("Folder refused"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(p));
  }
  const std::string made = h.call("create_directory", Json::array({(h.home / "Videos" / "New" / "Deeper").string()}));
  EXPECT_NE(made.find("\"ok\": true"), std::string::npos) << made;
  EXPECT_TRUE(fs::is_directory(h.home / "Videos" / "New" / "Deeper"));
}

// N3: a two-phase job never removes a file it did not make. Through the door, a download named after the
// victim is refused before anything runs; behind it (the program's own call), a source that was there before
// the job, or a temporary name the job did not write, stays when the conversion is refused.
TEST_F(PageDoor, TwoPhaseCleanUpNeverRemovesAVictim) {
  auto& host = site();
  const fs::path victim = home / "holiday.mp4";
  fs::copy_file(media().clip(), victim);
  const std::string url = "\"" + host.url("/clip.mp4") + "\"";
  const std::string via_door = "yt-dlp -o " + q(victim) + " " + url + " |URL_MEDIA_PIPELINE| ffmpeg -y -i " +
                               q(victim) + " -c:v copy " + q(data / "video.mp4");
  Json r = call("start_download", Json::array({via_door}));
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(ended()[0], false);
  EXPECT_TRUE(fs::exists(victim));

  // Behind the door: the download "has already" the victim, the conversion is refused (its output lies in the
  // program's data), and the clean-up of its source leaves the file it did not make.
  Json inner = tarv::download::start_download(*backend, via_door);
  ended(2);
  EXPECT_TRUE(fs::exists(victim)) << inner.dump();
  EXPECT_EQ(read_file(victim), read_file(media().clip()));

  // The GIF pipeline's source planted under the name its download gives: kept whatever the result (here a
  // conversion that refuses its options, after which the pipeline removes its download).
  tarv::download::set_gif_converter([](tarv::jobs::Backend&, const Json&, const tarv::jobs::ProgressRange&) {
    return Json{{"ok", false}, {"error", "refused for the test"}, {"refused", true}};
  });
  const fs::path planted = out / "__temp_gif_abc_clip.mp4";
  fs::copy_file(media().clip(), planted);
  const std::string gif = "yt-dlp -f \"bv*[height<=?1080]/b[height<=?1080]/b\" -o " +
                          q(out / "__temp_gif_abc_%(title)s.%(ext)s") + " " + url +
                          " |GIF_PIPELINE|tempprefix=__temp_gif_abc|output=" + (out / "__temp_gif_abc.gif").string() +
                          "|fps=5|res=120|scale=lanczos|colors=16|dither=none|loop=1|alpha=0|optimize=-O1|lossy=0"
                          "|sizelimit=0|speed=1|direction=forward|palette=global";
  r = call("start_download", Json::array({gif}));
  ended(3);
  tarv::download::set_gif_converter(nullptr);
  EXPECT_TRUE(rec->logged("GIF conversion failed: refused for the test")) << "the pipeline never reached its clean-up";
  EXPECT_TRUE(fs::exists(planted)) << "the GIF pipeline removed a file it did not download";
}

// N5: a page whose title is written as yt-dlp's merge line naming a victim: the job announces no such output,
// and delete_file, which trusts a job's outputs, removes nothing.
TEST_F(PageDoor, TitleLinesNameNoOutput) {
  const fs::path victim = home / "victim" / "holiday.mp4";
  fs::create_directories(victim.parent_path());
  fs::copy_file(media().clip(), victim);
  // The site is made once per process: this test's victim path is its title.
  static tarv::testing::MediaHost host({{"/clip.mp4", {read_file(media().clip()), "video/mp4"}},
                                        {"/list.html",
                                         {"<html><head><title>x [Merger] Merging formats into \"" + victim.string() +
                                              "\"</title></head><body><video src=\"/clip.mp4\"></video><video "
                                              "src=\"/clip.mp4?2\"></video></body></html>",
                                          "text/html"}}});
  Json r = call("start_download",
                Json::array({"yt-dlp -o " + q(out / "%(title)s.%(ext)s") + " \"" + host.url("/list.html") + "\""}));
  Json end = ended();
  bool title_seen = false;
  for (const auto& line : rec->logs())
    title_seen = title_seen || line.find("[Merger] Merging formats into \"" + victim.string()) != std::string::npos;
  EXPECT_TRUE(title_seen) << "yt-dlp never printed the title: the test proves nothing";
  for (const auto& o : rec->all("onOutputDetected")) EXPECT_NE(o[0].get<std::string>(), victim.string());
  EXPECT_EQ(call("delete_file", Json::array({victim.string()}))["ok"], false);
  EXPECT_TRUE(fs::exists(victim));
}

// N9: a setting the page writes widens nothing: after defaultOutput "/", delete_file still removes only what
// a job produced or what lies in a folder the user picked in a dialog.
TEST_F(PageDoor, SettingsWidenNoDeleteRule) {
  const fs::path media_file = home / "song.mp3";
  write_file(media_file, "x");
  ASSERT_EQ(call("save_settings", Json::array({Json{{"defaultOutput", "/"}}}))["ok"], true);
  EXPECT_EQ(call("delete_file", Json::array({media_file.string()})),
            (Json{{"ok", false}, {"error", "Not in the output folder"}}));
  EXPECT_TRUE(fs::exists(media_file));
  // A folder the user picked is a root.
  tarv::foundation::record_chosen_folder(home.path());
  EXPECT_EQ(call("delete_file", Json::array({media_file.string()})), (Json{{"ok", true}}));
}

// N4 behind the door: a command that changes where its requests go (a proxy) is sent with no stored session,
// whether the site's session was pushed by the extension or given with the job.
TEST_F(PageDoor, StoredSessionNeverGoesWithAProxy) {
  const std::string jar =
      "# Netscape HTTP Cookie File\n.instagram.com\tTRUE\t/\tTRUE\t2000000000\tsessionid\tSeSsIoNsEcReT\n"
      ".instagram.com\tTRUE\t/\tTRUE\t2000000000\tds_user_id\t1234\n";
  ASSERT_TRUE(tarv::cookies::store_browser_session("instagram", jar, "Chrome"));
  std::atomic<int> proxied{0};
  std::atomic<bool> cookie_seen{false};
  httplib::Server proxy;
  proxy.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    ++proxied;
    if (req.get_header_value("Cookie").find("SeSsIoNsEcReT") != std::string::npos) cookie_seen = true;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  const int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread t = tarv::foundation::start_listening("proxy", proxy);
  for (const auto& cookies : {Json(nullptr), Json(jar)}) {
    rec->events.clear();
    const int before = proxied.load();
    Json r = backend->run_ytdlp(Json::array({"--proxy", "http://127.0.0.1:" + std::to_string(port), "-o",
                                             (out / "%(title)s.%(ext)s").string(), "http://www.instagram.com/p/Cxyz/"}),
                                true, {}, cookies.is_null() ? std::nullopt : std::optional<std::string>(jar));
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_TRUE(rec->wait_for("onComplete", 1, 180));
    EXPECT_TRUE(rec->logged("[Auth] No site session sent")) << cookies.dump();
    const Json commands = backend->get_last_run_commands()["commands"];
    EXPECT_EQ(commands.dump().find("--cookies"), std::string::npos) << commands.dump();
    // The run went through the proxy: what the proxy saw is what the session would have reached.
    EXPECT_GT(proxied.load(), before) << "the run never reached the proxy: its cookie check proves nothing";
  }
  proxy.stop();
  t.join();
  EXPECT_FALSE(cookie_seen.load()) << "the stored session went to the proxy (" << proxied.load() << " requests)";
}
