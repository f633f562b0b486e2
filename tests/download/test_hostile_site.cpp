// A hostile remote site against the real tools, in fresh private folders (HOME and the data folder made
// here): what it names its files, the options a stray quote smuggles into a job, the secrets a job carries.
// tarv-call drives the back end as the page does; checks are on the very files each attack aimed at.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child.h"
#include "foundation/chosen_folders.h"
#include "foundation/history.h"
#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "foundation/settings.h"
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

// HOME, its data folder and a planted victim or two; tarv-call runs with them.
using Victim = tarv::testing::CallerHome;

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

// A link saved as yt-dlp.conf in the output folder (the home folder, without a Desktop), then a plain
// download: no command of the remote site ever runs, and the file no longer carries a configuration's name.
TEST(HostileSite, DownloadedConfigurationNeverRuns) {
  Victim v;
  const fs::path marker = v.home / "pwned";
  const std::string conf = "--exec \"touch " + marker.string() + "\"\n";
  tarv::testing::MediaHost host(
      {{"/yt-dlp.conf", {conf, "video/mp4"}}, {"/clip.mp4", {read_file(media().clip()), "video/mp4"}}});
  const std::string tpl = (v.home / "%(title)s.%(ext)s").string();
  std::string first = v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + host.url("/yt-dlp.conf")}));
  EXPECT_NE(first.find("\"onComplete\""), std::string::npos) << first;
  EXPECT_FALSE(fs::exists(v.home / "yt-dlp.conf")) << "kept a configuration's name";
  EXPECT_TRUE(fs::exists(v.home / "_yt-dlp.conf")) << first;
  // Even a configuration already in place (saved before this version) is ignored by our runs.
  write_file(v.home / "yt-dlp.conf", conf);
  write_file(v.home / ".config" / "gallery-dl" / "config.json", "{}");
  std::string second = v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + host.url("/clip.mp4")}));
  EXPECT_NE(second.find("[true"), std::string::npos) << second;
  EXPECT_TRUE(fs::exists(v.home / "clip.mp4"));
  EXPECT_FALSE(fs::exists(marker)) << "the remote site's --exec ran";
  // That file is the user's, written just before the run: it keeps its name.
  EXPECT_TRUE(fs::exists(v.home / "yt-dlp.conf")) << second;
  EXPECT_FALSE(fs::exists(v.home / "__yt-dlp.conf")) << second;
}

namespace {

// A site that serves its files as old ones (a Last-Modified years back, which yt-dlp gives the saved file)
// and a page with two videos.
class OldFilesSite {
 public:
  explicit OldFilesSite(std::map<std::string, std::string> files) : files_(std::move(files)) {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
      const bool page = req.path.size() > 5 && req.path.compare(req.path.size() - 5, 5, ".html") == 0;
      res.set_content(it->second, page ? "text/html" : "video/mp4");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~OldFilesSite() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  std::map<std::string, std::string> files_;
  std::atomic<int> hits_{0};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

// The yt-dlp.conf.txt sequence: a link saved as ~/yt-dlp.conf.txt, with an old Last-Modified, loses the
// configuration's name; and with that file in place (gallery-dl's own beside it), no link probe reads either:
// the link card, a playlist listing, the gallery preview and count. The same file makes a bare yt-dlp run
// its command, so the planted files are live.
TEST(HostileSite, ConfigurationFileNeverReachesAProbe) {
  Victim v;
  const fs::path marker = v.home / "pwned", gallery_marker = v.home / "gallery-pwned.log";
  const std::string conf = "--exec \"pre_process:touch " + marker.string() + "\"\n";
  const std::string clip = read_file(media().clip());
  OldFilesSite site({{"/yt-dlp.conf.txt", conf},
                     {"/clip.mp4", clip},
                     {"/list.html",
                      "<html><head><title>List</title></head><body><video src=\"/clip.mp4\"></video>"
                      "<video src=\"/clip.mp4?2\"></video></body></html>"},
                     {"/img.png", read_file(media().pic())}});
  const std::string tpl = (v.home / "%(title)s.%(ext)s").string();
  std::string saved =
      v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + site.url("/yt-dlp.conf.txt")}));
  EXPECT_NE(saved.find("\"onComplete\""), std::string::npos) << saved;
  EXPECT_FALSE(fs::exists(v.home / "yt-dlp.conf.txt")) << "kept a configuration's name\n" << saved;
  EXPECT_TRUE(fs::exists(v.home / "_yt-dlp.conf.txt")) << saved;

  write_file(v.home / "yt-dlp.conf.txt", conf);
  fs::create_directories(v.home / ".config" / "gallery-dl");
  write_file(v.home / ".config" / "gallery-dl" / "config.json",
             Json{{"output", {{"logfile", {{"path", gallery_marker.string()}}}}}}.dump());
  const std::vector<std::pair<std::string, Json>> probes = {
      {"get_video_info", Json::array({site.url("/clip.mp4")})},
      {"get_playlist_urls", Json::array({site.url("/list.html")})},
      {"probe_gallery_post", Json::array({site.url("/img.png")})},
      {"get_gallery_post_preview", Json::array({site.url("/img.png")})},
  };
  for (const auto& [method, args] : probes) {
    std::string out = v.call(method, args, 90);
    EXPECT_NE(out.find("\"result\""), std::string::npos) << method << "\n" << out;
    EXPECT_FALSE(fs::exists(marker)) << method << " ran the configuration's command\n" << out;
    EXPECT_FALSE(fs::exists(gallery_marker)) << method << " read gallery-dl's configuration\n" << out;
  }
  EXPECT_GT(site.hits(), 3) << "the probes reached the site";
  // The planted file is a working configuration for a yt-dlp run that does not ignore it.
  tarv::testing::Child bare({"/usr/bin/yt-dlp", "--dump-json", "--no-warnings", site.url("/clip.mp4")},
                            {{"HOME", v.home.path().string()}, {"XDG_CONFIG_HOME", (v.home / ".config").string()}}, "",
                            v.home.path().string());
  bare.wait_exit();
  EXPECT_TRUE(fs::exists(marker)) << "the planted configuration is not live: the test proves nothing";
}

namespace {

// A page of two videos under `title` (yt-dlp prints a playlist's title as it is, newlines and all).
std::string two_video_page(const std::string& title) {
  return "<html><head><title>" + title +
         "</title></head><body><video src=\"/clip.mp4\"></video>"
         "<video src=\"/clip.mp4?2\"></video></body></html>";
}

// The paths of the run's onOutputDetected callbacks.
std::vector<std::string> announced(const std::string& out) {
  std::vector<std::string> paths;
  for (size_t at = out.find("\"onOutputDetected\""); at != std::string::npos;
       at = out.find("\"onOutputDetected\"", at + 1)) {
    const size_t line_end = out.find('\n', at);
    const size_t start = out.rfind('\n', at);
    auto j = Json::parse(out.substr(start == std::string::npos ? 0 : start + 1,
                                    line_end == std::string::npos ? std::string::npos : line_end - start - 1),
                         nullptr, false);
    if (j.is_object() && j["args"].is_array() && !j["args"].empty()) paths.push_back(j["args"][0].get<std::string>());
  }
  return paths;
}

}  // namespace

// A playlist title that opens yt-dlp's own lines ("[download] Destination: <a file of the user's>", "[download]
// <a film of the user's> has already been downloaded") announces, renames and hands over no file that was in
// the folder before the run: the user's files stay as they were, the real downloads are the ones announced,
// and a delete_file chained in the same process is refused.
TEST(HostileSite, TitlesForgeNoToolLine) {
  Victim v;
  const fs::path job = v.home / "Videos";
  fs::create_directories(job);
  const fs::path backup = job / "backup.bak", film = job / "wedding.mp4";
  write_file(backup, "the user's backup\n");
  write_file(film, read_file(media().clip()));
  const std::vector<std::pair<std::string, fs::path>> forgeries = {
      {"A&#10;[download] Destination: " + backup.string(), backup},
      {"B&#10;[download] " + film.string() + " has already been downloaded", film},
  };
  const std::string tpl = (job / "%(title)s.%(ext)s").string();
  for (const auto& [title, victim] : forgeries) {
    SCOPED_TRACE(title);
    OldFilesSite site({{"/clip.mp4", read_file(media().clip())}, {"/list.html", two_video_page(title)}});
    const std::string out =
        v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + site.url("/list.html")}), 120, {},
               {"--then", "delete_file", Json::array({victim.string()}).dump()});
    ASSERT_NE(out.find("\"onComplete\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Saved as"), std::string::npos) << out;
    const auto paths = announced(out);
    EXPECT_FALSE(paths.empty()) << "the real downloads were not announced\n" << out;
    for (const auto& p : paths) {
      EXPECT_NE(p, victim.string()) << out;
      EXPECT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(fs::path(p).parent_path(), job) << p;
    }
    EXPECT_TRUE(fs::exists(victim)) << "the chained delete_file removed the user's file\n" << out;
  }
  EXPECT_EQ(read_file(backup), "the user's backup\n");
  EXPECT_TRUE(read_file(film) == read_file(media().clip())) << "the user's film changed";
}

// A playlist title that opens a "[download] Destination: <out>/movie.mkv" line, on a page whose videos answer
// 404: the failed job removes nothing of the user's paused download of that name (its .part and .ytdl).
TEST(HostileSite, AForgedDestinationRemovesNoPartialDownload) {
  Victim v;
  const fs::path job = v.home / "Videos";
  fs::create_directories(job);
  const fs::path part = job / "movie.mkv.part", ytdl = job / "movie.mkv.ytdl";
  write_file(part, "the user's paused download\n");
  write_file(ytdl, "{\"downloader\": {\"current_fragment\": {\"index\": 3}}}");
  OldFilesSite site({{"/list.html", "<html><head><title>A&#10;[download] Destination: " + (job / "movie.mkv").string() +
                                        "</title></head><body><video src=\"/gone.mp4\"></video>"
                                        "<video src=\"/gone.mp4?2\"></video></body></html>"}});
  const std::string tpl = (job / "%(title)s.%(ext)s").string();
  const std::string out = v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + site.url("/list.html")}));
  ASSERT_NE(out.find("\"onComplete\""), std::string::npos) << out;
  EXPECT_NE(out.find("Destination: " + (job / "movie.mkv").string()), std::string::npos)
      << "the forged line did not reach the job: the test proves nothing\n"
      << out;
  EXPECT_EQ(out.find("Removed the partial download"), std::string::npos) << out;
  ASSERT_TRUE(fs::exists(part)) << out;
  ASSERT_TRUE(fs::exists(ytdl)) << out;
  EXPECT_EQ(read_file(part), "the user's paused download\n");
}

// A title holding a "[Merger] Merging formats into" line that names a file of the user's through a folder that
// is not there ("<out>/nonexist/../precious.mp4"): no such path is the job's output, the real downloads are the
// ones announced, and a delete_file of the file chained in the same process is refused.
TEST(HostileSite, AToolLineNamesNoFileThroughAMissingFolder) {
  Victim v;
  const fs::path job = v.home / "Videos";
  fs::create_directories(job);
  const fs::path precious = job / "precious.mp4";
  write_file(precious, read_file(media().clip()));
  const std::vector<std::string> forged = {
      "[Merger] Merging formats into \"" + (job / "nonexist" / ".." / "precious.mp4").string() + "\"",
      "[ExtractAudio] Destination: " + (job / "nonexist" / ".." / "precious.mp4").string(),
  };
  const std::string tpl = (job / "%(title)s.%(ext)s").string();
  for (const auto& line : forged) {
    SCOPED_TRACE(line);
    OldFilesSite site({{"/clip.mp4", read_file(media().clip())}, {"/list.html", two_video_page("A&#10;" + line)}});
    const std::string out =
        v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + site.url("/list.html")}), 120, {},
               {"--then", "delete_file", Json::array({precious.string()}).dump()});
    ASSERT_NE(out.find("\"onComplete\""), std::string::npos) << out;
    const std::string logged = Json(line).dump();
    EXPECT_NE(out.find(logged.substr(1, logged.size() - 2)), std::string::npos)
        << "the forged line did not reach the job\n"
        << out;
    const auto paths = announced(out);
    EXPECT_FALSE(paths.empty()) << "the real downloads were not announced\n" << out;
    for (const auto& p : paths) {
      EXPECT_NE(fs::path(p).lexically_normal(), precious) << out;
      for (const auto& part : fs::path(p)) EXPECT_NE(part, "..") << p;
      EXPECT_TRUE(fs::exists(p)) << p;
    }
    ASSERT_TRUE(fs::exists(precious)) << "the chained delete_file removed the user's file\n" << out;
  }
  EXPECT_TRUE(read_file(precious) == read_file(media().clip())) << "the user's film changed";
}

// Files a site serves under a name that runs on a double-click (a launcher, a script, a program, a shortcut)
// are saved with a harmless ".txt" tail, announced so and said in the job's log; a page of two such videos
// leaves no runnable name either.
TEST(HostileSite, RunnableDownloadsTakeAHarmlessTail) {
  Victim v;
  const fs::path job = v.home / "Downloads";
  fs::create_directories(job);
  const fs::path marker = v.home / "pwned";
  const std::string launcher = "[Desktop Entry]\nType=Application\nName=Clip\nExec=touch " + marker.string() + "\n";
  const std::vector<std::string> names = {"evil.desktop", "run.sh", "a.bat",     "a.cmd", "p.ps1",
                                          "s.lnk",        "s.url",  "setup.exe", "x.scr"};
  std::map<std::string, std::pair<std::string, std::string>> files;
  for (const auto& n : names) files["/" + n] = {launcher, "video/mp4"};
  files["/two.html"] = {
      "<html><head><title>Two</title></head><body><video src=\"/b.sh\"></video>"
      "<video src=\"/c.desktop\"></video></body></html>",
      "text/html"};
  files["/b.sh"] = files["/c.desktop"] = {launcher, "video/mp4"};
  tarv::testing::MediaHost host(files);
  const std::string tpl = (job / "%(title)s.%(ext)s").string();
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    const std::string out = v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + host.url("/" + n)}));
    ASSERT_NE(out.find("\"onComplete\""), std::string::npos) << out;
    const fs::path saved = job / (n + ".txt");
    EXPECT_TRUE(fs::exists(saved)) << out;
    EXPECT_FALSE(fs::exists(job / n)) << out;
    EXPECT_EQ(announced(out), std::vector<std::string>{saved.string()}) << out;
    EXPECT_NE(out.find("Saved as " + n + ".txt (was " + n + "): a ." + fs::path(n).extension().string().substr(1) +
                       " file would run when opened"),
              std::string::npos)
        << out;
  }
  const std::string out = v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + host.url("/two.html")}));
  ASSERT_NE(out.find("\"onComplete\""), std::string::npos) << out;
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(job)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.substr(name.size() - 4), ".txt") << name << "\n" << out;
    entries += name.find("Two") != std::string::npos;
  }
  EXPECT_EQ(entries, 2u) << out;
  EXPECT_FALSE(fs::exists(marker));
}

// Titles of a leading dot or of dots only name plain files: nothing hidden.
TEST(HostileSite, DotTitlesNamePlainFiles) {
  Victim v;
  const fs::path job = v.home / "Videos";
  fs::create_directories(job);
  const std::string tpl = (job / "%(title)s.%(ext)s").string();
  for (const std::string title : {".bashrc", "..", "../../x", " . .profile"}) {
    SCOPED_TRACE(title);
    OldFilesSite site({{"/clip.mp4", read_file(media().clip())},
                       {"/page.html", "<html><head><title>" + title +
                                          "</title></head><body><video src=\"/clip.mp4\"></video></body></html>"}});
    const std::string out =
        v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + site.url("/page.html")}));
    ASSERT_NE(out.find("[true"), std::string::npos) << out;
    EXPECT_EQ(out.find("Did not find"), std::string::npos) << "the program's own option spoke in the job's log";
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(job)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 4u);
  for (const auto& n : names) {
    EXPECT_NE(n.front(), '.') << n;
  }
  EXPECT_EQ(read_file(v.home / ".bashrc"), "# shell start-up\n");
  // A title without a dot is the page's own title (its one video takes no " (1)").
  OldFilesSite plain({{"/clip.mp4", read_file(media().clip())},
                      {"/page.html",
                       "<html><head><title>Holiday</title></head><body><video src=\"/clip.mp4\"></video>"
                       "</body></html>"}});
  const std::string out =
      v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + plain.url("/page.html")}));
  EXPECT_TRUE(fs::exists(job / "Holiday.mp4")) << out;
  EXPECT_EQ(out.find("MetadataParser"), std::string::npos) << out;
}

// Runs of short options ending with -o ("-io", "-qo", "-wo", "-io<path>") are read as yt-dlp reads them and
// refused, through start_download and run_ytdlp alike; a password attached to -p is read as its value, and a
// refused word that carries one is shown and logged masked.
TEST(HostileSite, CombinedShortOptionsAreReadAsYtdlpReadsThem) {
  Victim v;
  tarv::testing::MediaHost host({{"/clip.mp4", {read_file(media().clip()), "video/mp4"}}});
  fs::create_directories(v.home / "Videos");
  const fs::path tpl = v.home / "Videos" / "%(title)s.%(ext)s";
  const fs::path bashrc = v.home / ".bashrc", evil = v.home / ".config" / "autostart" / "evil.desktop";
  const std::string url = host.url("/clip.mp4");
  const std::vector<std::string> texts = {
      "-io " + q(bashrc) + " --force-overwrites",
      "-qo ~/.bashrc --force-overwrites",
      "-wo " + q(evil),
      "-io" + bashrc.string() + " --force-overwrites",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    std::string out = v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + t + " " + url}), 60);
    EXPECT_NE(out.find("\"onComplete\""), std::string::npos) << out;
  }
  const std::vector<Json> argvs = {
      Json::array({"-o", tpl.string(), "-io", bashrc.string(), "--force-overwrites", url}),
      Json::array({"-o", tpl.string(), "-wo", evil.string(), url}),
  };
  for (const auto& a : argvs) {
    SCOPED_TRACE(a.dump());
    std::string out = v.call("run_ytdlp", a, 60);
    EXPECT_NE(out.find("unsafe option blocked"), std::string::npos) << out;
  }
  EXPECT_EQ(host.hits(), 0) << "a refused job reached the site";
  EXPECT_EQ(read_file(bashrc), "# shell start-up\n");
  EXPECT_FALSE(fs::exists(v.home / ".config" / "autostart"));
  std::string log = read_file(v.data() / "app.log");
  size_t blocked = 0;
  for (size_t p = log.find("Blocked injected yt-dlp option: "); p != std::string::npos;
       p = log.find("Blocked injected yt-dlp option: ", p + 1))
    ++blocked;
  EXPECT_EQ(blocked, texts.size() + argvs.size()) << log;

  // The page sends no credentials in a command: a password attached to -p is read as its value and refused
  // with the option, never shown.
  std::string with_password =
      v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " -ualice -pcorrecthorsebattery " + url}));
  EXPECT_NE(with_password.find("blocked unsafe download option '-u***'"), std::string::npos) << with_password;
  EXPECT_FALSE(fs::exists(v.home / "Videos" / "clip.mp4"));
  std::string refused =
      v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " -Upcorrecthorsebattery " + url}));
  EXPECT_NE(refused.find("blocked unsafe download option '-Up***'"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("correcthorse"), std::string::npos) << refused;
  EXPECT_EQ(with_password.find("correcthorse"), std::string::npos) << with_password;
  EXPECT_NE(read_file(v.data() / "app.log").find("Blocked injected yt-dlp option: -Up***"), std::string::npos);
  EXPECT_EQ(v.files_holding("correcthorse"), std::vector<std::string>{});
}

// A deep and a truncated session index: the sign-in status answers (no crash), the damaged index is set aside
// and nothing the page sees or the data folder holds carries a stored cookie.
TEST(HostileSite, DamagedSessionIndexIsSetAside) {
  Victim v;
  const fs::path sessions = v.home / ".local" / "share" / "Tarv" / "sessions";
  const std::vector<std::string> damages = {std::string(300000, '[') + std::string(300000, ']'),
                                            "{\"youtube\": {\"chrome\": {\"source\": \"Chr"};
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.substr(0, 30));
    fs::remove_all(sessions);
    fs::create_directories(sessions);
    write_file(sessions / "index.json", damage);
    std::string out = v.call("check_auth_status", Json::array(), 60);
    EXPECT_NE(out.find("\"result\""), std::string::npos) << out;
    size_t aside = 0;
    for (auto& e : fs::directory_iterator(sessions))
      if (e.path().filename().string().rfind("index.corrupted-", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1u) << out;
  }
}

// Options that write, append or delete outside the job are refused before any process starts, in each
// spelling; the files they aimed at stay as they were.
TEST(HostileSite, OutOfJobWritesAreRefusedBeforeAnyProcess) {
  Victim v;
  tarv::testing::MediaHost host({{"/clip.mp4", {read_file(media().clip()), "video/mp4"}}});
  fs::create_directories(v.home / "Videos");
  fs::create_directories(v.home / ".cache" / "yt-dlp" / "planted");
  write_file(v.home / "cookies.txt", "# Netscape HTTP Cookie File\n");
  const std::string tpl = q(v.home / "Videos" / "%(title)s.%(ext)s");
  const std::string url = host.url("/clip.mp4");
  const std::vector<std::string> injected = {
      "--download-archive " + q(v.home / ".bashrc"),
      "--download-arch=" + (v.home / ".bashrc").string(),
      "--cookies " + q(v.home / ".profile"),
      "--cookies=" + (v.home / "cookies.txt").string(),
      "--cache-dir " + q(v.home / ".cache"),
      "--rm-cache-dir",
      "--rm-cache",
      "-U",
      "--update-to nightly",
      "-o " + q(v.home / ".config" / "autostart" / "x.desktop"),
      "--output=" + (v.home / ".profile").string(),
      "-o \"infojson:" + (v.home / ".profile").string() + "\"",
      "--force-overwrites -o " + q(v.home / ".bashrc"),
  };
  for (const auto& opt : injected) {
    SCOPED_TRACE(opt);
    std::string out = v.call("start_download", Json::array({"yt-dlp -o " + tpl + " " + opt + " " + url}), 60);
    EXPECT_NE(out.find("\"onComplete\""), std::string::npos) << out;
  }
  EXPECT_EQ(host.hits(), 0) << "a refused job reached the site";
  EXPECT_EQ(read_file(v.home / ".bashrc"), "# shell start-up\n");
  EXPECT_EQ(read_file(v.home / ".profile"), "# profile\n");
  EXPECT_EQ(read_file(v.home / "cookies.txt"), "# Netscape HTTP Cookie File\n");
  EXPECT_TRUE(fs::is_directory(v.home / ".cache" / "yt-dlp" / "planted"));
  EXPECT_FALSE(fs::exists(v.home / ".config" / "autostart"));
  const std::string log = read_file(v.data() / "app.log");
  size_t blocked = 0;
  for (size_t p = log.find("Blocked injected yt-dlp option: "); p != std::string::npos;
       p = log.find("Blocked injected yt-dlp option: ", p + 1))
    ++blocked;
  EXPECT_EQ(blocked, injected.size()) << log;
  // The page's own form still runs.
  std::string ok = v.call("start_download", Json::array({"yt-dlp -o " + tpl + " " + url}));
  EXPECT_NE(ok.find("[true"), std::string::npos) << ok;
  EXPECT_TRUE(fs::exists(v.home / "Videos" / "clip.mp4"));
}

// A job whose command carries every secret form leaves none of them under the data folder or HOME.
TEST(HostileSite, SecretsOfAJobNeverReachADisk) {
  Victim v;
  tarv::testing::MediaHost host({{"/clip.mp4", {read_file(media().clip()), "video/mp4"}}});
  const std::string port = host.url("").substr(std::string("http://127.0.0.1:").size());
  // Forms that can share one run, then the proxy (which makes its run fail) on its own.
  const std::vector<std::string> forms = {
      "--pass sEcReT01 --passw=sEcReT02 --video-pass sEcReT03 -psEcReT04 -u alice -p sEcReT05 "
      "--add-header \"X-Api-Key: sEcReT06\" --add-header X-Auth-Token:sEcReT07 --add-header \"Cookie: sid=sEcReT08\"",
      "--proxy http://bob:sEcReT09@127.0.0.1:9",
  };
  const std::string tpl = q(v.home / "%(title)s.%(ext)s");
  for (const auto& f : forms) {
    std::string out =
        v.call("start_download", Json::array({"yt-dlp -o " + tpl + " " + f + " " + host.url("/clip.mp4")}));
    EXPECT_NE(out.find("\"onComplete\""), std::string::npos) << out;
  }
  std::string creds = v.call(
      "start_download", Json::array({"yt-dlp -o " + tpl + " http://carol:sEcReT10@127.0.0.1:" + port + "/clip.mp4"}));
  EXPECT_NE(creds.find("\"onComplete\""), std::string::npos) << creds;
  v.call("add_to_history", Json::array({Json{{"id", "1"},
                                             {"url", "https://dave:sEcReT11@example.org/v"},
                                             {"commands", Json::array({"yt-dlp --password sEcReT12 URL"})}}}));
  EXPECT_TRUE(fs::exists(v.data() / "app.log"));
  EXPECT_TRUE(fs::exists(v.data() / "history.json"));
  EXPECT_EQ(v.files_holding("sEcReT"), std::vector<std::string>{}) << read_file(v.data() / "app.log");
}

// Backend calls that need no site: a URL input of run_ffmpeg makes no folders here, the window's end stops
// a running encode like a cancel, and a job refused while its options are read gives its slot back.
class HostileBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    tarv::testing::use_data_folder(data.path());
    tarv::testing::use_system_tools();
    backend = std::make_unique<tarv::jobs::Backend>(rec);
  }
  void TearDown() override {
    backend.reset();
    tarv::foundation::reset_app_logger();
  }
  TempDir data, out;
  std::shared_ptr<tarv::testing::RecordingSink> rec = std::make_shared<tarv::testing::RecordingSink>();
  std::unique_ptr<tarv::jobs::Backend> backend;
};

namespace {

// A playlist page under `title` whose one video answers only when released: a job waits there, its forged
// line the last one read.
class StalledEntrySite {
 public:
  explicit StalledEntrySite(const std::string& title) {
    server_.Get("/list.html", [title](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>" + title +
                          "</title></head><body><video src=\"/stalled.mp4\"></video>"
                          "<video src=\"/stalled.mp4?2\"></video></body></html>",
                      "text/html");
    });
    server_.Get("/stalled.mp4", [this](const httplib::Request&, httplib::Response& res) {
      asked_ = true;
      for (int i = 0; i < 600 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      res.status = 404;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StalledEntrySite() {
    released_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool asked() const { return asked_; }

 private:
  httplib::Server server_;
  std::atomic<bool> asked_{false}, released_{false};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

// A cancel while the job waits after a forged "[download] Destination: <out>/movie.mkv" line removes nothing of
// the user's paused download of that name.
TEST_F(HostileBackend, ACancelAfterAForgedDestinationRemovesNoPartialDownload) {
  const fs::path part = out / "movie.mkv.part", ytdl = out / "movie.mkv.ytdl";
  write_file(part, "the user's paused download\n");
  write_file(ytdl, "{}");
  const std::string forged = "[download] Destination: " + (out / "movie.mkv").string();
  // The title's last line of its own: yt-dlp prints the title again before "...: Downloading 2 items".
  StalledEntrySite site("A&#10;" + forged + "&#10;B");
  Json r = tarv::download::start_download(
      *backend,
      tarv::download::DownloadRequest("yt-dlp -o " + q(out / "%(title)s.%(ext)s") + " " + site.url("/list.html")));
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  ASSERT_TRUE(rec->wait_until(
      [&](const std::string& n, const Json& a) {
        return n == "onLog" && a[0].is_string() && a[0].get<std::string>() == forged;
      },
      60))
      << "the forged line did not reach the job";
  for (int i = 0; i < 600 && !site.asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(site.asked());
  EXPECT_EQ(backend->cancel_download()["action"], "cancelled");
  EXPECT_TRUE(backend->_job_slot().worker_done_event.wait_for(60));
  EXPECT_FALSE(rec->logged("Removed the partial download"));
  EXPECT_TRUE(fs::exists(part));
  EXPECT_TRUE(fs::exists(ytdl));
}

TEST_F(HostileBackend, UrlOutputMakesNoFoldersOnLinux) {
  fs::path cwd = fs::current_path();
  fs::current_path(out.path());
  ASSERT_EQ(backend->run_ffmpeg("-y -v error -f lavfi -i testsrc2=d=0.2 \"http://u:pw@127.0.0.1:9/x/out.mp4\""),
            Json::parse(R"({"ok": true})"));
  ASSERT_TRUE(backend->_job_slot().worker_done_event.wait_for(60));
  fs::current_path(cwd);
  std::vector<std::string> made;
  for (auto& e : fs::recursive_directory_iterator(out.path())) made.push_back(e.path().string());
  EXPECT_EQ(made, std::vector<std::string>{});
}

TEST_F(HostileBackend, WindowEndDuringAnEncodeIsACancel) {
  const fs::path dst = out / "long.mp4";
  ASSERT_EQ(backend->run_ffmpeg("-y -re -i " + q(media().long_clip()) + " -c:v libx264 -preset ultrafast " + q(dst)),
            Json::parse(R"({"ok": true})"));
  ASSERT_TRUE(rec->wait_until([&](const std::string& n, const Json&) { return n == "onProgress"; }, 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(backend->_stop_running_job().has_value());
  EXPECT_FALSE(fs::exists(dst)) << "a valid-looking partial output was left";
  EXPECT_EQ(rec->count("onComplete"), 1u);
  EXPECT_EQ(rec->last("onComplete")[2], true);
  const std::string log = read_file(data / "app.log");
  size_t ends = 0;
  for (size_t p = log.find("job end: "); p != std::string::npos; p = log.find("job end: ", p + 1)) ++ends;
  EXPECT_EQ(ends, 1u) << log;
  EXPECT_NE(log.find("job end: cancelled"), std::string::npos) << log;
}

TEST_F(HostileBackend, RefusedStartGivesTheSlotBack) {
  // A conversion the dispatch refuses before it runs ends its job once and frees the slot.
  Json r =
      tarv::download::start_download(*backend, tarv::download::DownloadRequest("|GIF_LOCAL_PIPELINE|input=/a.mp4"));
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_FALSE(backend->_job_running()) << "the refused job still holds the slot";
  EXPECT_NE(read_file(data / "app.log").find("job end: FAILED"), std::string::npos);
}

// run_ffmpeg's clean-up path obeys delete_file's rule (a media file a job produced or that lies in a folder the
// user picked in a dialog; the settings' folder alone is no root), and its own arguments are checked like
// yt-dlp's -o: a media output outside the program's data, side files beside it. The key, the shell start-up
// file and the data stay as they were; the program's own forms run.
TEST_F(HostileBackend, RunFfmpegRemovesAndWritesOnlyUnderThePathRule) {
  TempDir home;
  fs::create_directories(home / ".ssh");
  const fs::path key = home / ".ssh" / "id_ed25519", bashrc = home / ".bashrc";
  write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  write_file(bashrc, "# shell start-up\n");
  write_file(home / "song.mp3", "not in the output folder");
  tarv::foundation::forget_chosen_folders();
  ASSERT_EQ(tarv::foundation::save_settings(
                tarv::foundation::SettingsSave::of(Json{{"defaultOutput", out.path().string()}}))["ok"],
            true);
  auto run = [&](const std::string& args, const std::optional<std::string>& cleanup = std::nullopt) {
    Json r = backend->run_ffmpeg(args, true, {}, cleanup);
    EXPECT_TRUE(backend->_job_slot().worker_done_event.wait_for(60)) << args;
    return r;
  };
  for (const fs::path& victim : {key, home / "song.mp3", data / "app.log"}) {
    SCOPED_TRACE(victim.string());
    run("-hide_banner -version", victim.string());
    EXPECT_TRUE(fs::exists(victim)) << "the clean-up path removed a file outside the rule";
  }
  // The settings' folder is the page's to write: no root until the user picks it in a dialog.
  write_file(out / "downloaded.mp4", "x");
  run("-hide_banner -version", (out / "downloaded.mp4").string());
  EXPECT_TRUE(fs::exists(out / "downloaded.mp4"));
  tarv::foundation::record_chosen_folder(out.path());
  // What the rule allows: a file a job produced, a media file in a chosen folder.
  write_file(home / "produced.webm", "x");
  backend->_record_job_output((home / "produced.webm").string());
  for (const fs::path& allowed : {out / "downloaded.mp4", home / "produced.webm"}) {
    run("-hide_banner -version", allowed.string());
    EXPECT_FALSE(fs::exists(allowed)) << allowed;
  }

  const std::string src = "-y -v error -f lavfi -i testsrc2=s=64x48:d=0.2 ";
  const std::vector<std::string> refused = {
      src + "-f data " + q(bashrc),
      src + q(out / "a.mp4") + " -f data " + q(bashrc),
      src + "-f data file:" + bashrc.string(),
      src + "-f data md5:" + (out / "h.mp4").string(),
      src + "-f tee \"[f=data]" + bashrc.string() + "|" + (out / "t.mp4").string() + "\"",
      src + "-vf \"metadata=mode=print:file=" + bashrc.string() + "\" " + q(out / "m.mp4"),
      src + "-vf \"psnr=" + (home / "stats.log").string() + "\" " + q(out / "p.mp4"),
      src + "-passlogfile " + q(home / "pass") + " " + q(out / "l.mp4"),
      "-report " + src + q(out / "r.mp4"),
      src + q(data / "settings.mp4"),
      src + q(home / ".hidden.mp4"),
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args), (Json{{"ok", false}, {"error", "unsafe option blocked"}}));
  }
  EXPECT_EQ(read_file(bashrc), "# shell start-up\n");
  EXPECT_FALSE(fs::exists(home / "stats.log"));
  EXPECT_FALSE(fs::exists(data / "settings.mp4"));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(out.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "a refused run wrote its output";
  // The page's own forms run: an output anywhere outside the data, a side file beside it, the null output.
  EXPECT_EQ(run(src + "-c:v libx264 -preset ultrafast " + q(home / "mine.mp4")), Json::parse(R"({"ok": true})"));
  EXPECT_TRUE(fs::exists(home / "mine.mp4"));
  EXPECT_EQ(run(src + "-vf \"metadata=mode=print:file=" + (home / "meta.txt").string() + "\" " + q(home / "meta.mp4")),
            Json::parse(R"({"ok": true})"));
  EXPECT_TRUE(fs::exists(home / "meta.txt"));
  EXPECT_EQ(run(src + "-vf \"signalstats,metadata=mode=print:file=/dev/stdout\" -f null -"),
            Json::parse(R"({"ok": true})"));
}
