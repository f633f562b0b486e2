// The journeys a user takes, each from the page to where the user ends, in the staged program under Xvfb with
// a window manager, against a loopback site that behaves like real ones (old Last-Modified, Content-Disposition
// names, redirect chains, bodies without Content-Length, slow bodies): the output opened with the real final
// path (a recording desktop opener stands in for the desktop, which does not exist here) and History holding the
// right entry. This is the suite's acceptance layer: a change that breaks a journey fails here.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "support/loopback_media.h"
#include "support/real_site.h"
#include "support/root_screen.h"
#include "support/shell_app.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::js;
using tarv::testing::poll_until;
using tarv::testing::RealSite;

namespace {

const char* HOOK_TOKEN = "e2e-journeys-token-0123456789abcdef";

tarv::testing::MadeMedia& media() {
  static tarv::testing::MadeMedia m;
  return m;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ',' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string ffprobe(const fs::path& file, const std::string& entries) {
  return trimmed(tarv::testing::run_command({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0",
                                             file.string()})
                     .output);
}

// The stream types of a file, one a line.
std::string stream_types(const fs::path& file) { return ffprobe(file, "stream=codec_type"); }

// The files of a folder that a job left behind under a temporary name.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    if (n.rfind("__temp_", 0) == 0 || n.rfind("__tarv_", 0) == 0 || n.find(".part") != std::string::npos ||
        n.rfind(".tarv_", 0) == 0)
      out.push_back(n);
  }
  return out;
}

class App : public tarv::testing::ShellApp {
 public:
  App(const fs::path& data, const std::vector<std::string>& env)
      : ShellApp(data, std::string(TARV_STAGE_DIR) + "/tarv", HOOK_TOKEN, {}, env) {}

  bool ready() {
    return connect() &&
           poll_until([&] { return eval("!!(window.tarv && document.getElementById('link-form'))") == true; }, 60000ms);
  }
  void queue(const std::string& link, const std::string& format) {
    tab("downloads");
    set("#link-format", format, "change");
    set("#link-input", link);
    click("#link-form button[type=submit]");
  }
  std::string job_state() {
    Json s = text("#job-state");
    return s.is_string() ? s.get<std::string>() : "";
  }
  std::string log() {
    Json l = text("#log");
    return l.is_string() ? l.get<std::string>() : "";
  }
  // Waits for the current job's end; its state.
  std::string wait_end(std::chrono::milliseconds limit = 180000ms) {
    poll_until([&] {
      auto s = job_state();
      return s == "Done" || s == "Failed" || s == "Cancelled";
    }, limit);
    return job_state();
  }
  Json statuses() {
    return eval("Array.from(document.querySelectorAll('#queue .job-card')).map(function(c){ return c.dataset.status; })");
  }
  // Waits until the queue holds `n` jobs and every one of them has ended (done, failed or cancelled).
  bool wait_queue_end(size_t n, std::chrono::milliseconds limit = 240000ms) {
    return poll_until([&] {
      Json s = statuses();
      if (!s.is_array() || s.size() != n) return false;
      for (const auto& x : s)
        if (x != "done" && x != "failed" && x != "cancelled") return false;
      return true;
    }, limit);
  }
  // Answers the native file dialogs the page would open (they cannot be answered under Xvfb).
  void answer_browse_input(const std::vector<std::string>& paths) {
    Json list = paths;
    eval("(function(){ var real = window.__realApi || window.tarv.api; window.__realApi = real;"
         " window.tarv.api = new Proxy({}, {get: function(_, n){"
         " if (n === 'browse_input') return function(){ return Promise.resolve(" + foundation_dump(list) + "); };"
         " return real[n]; }}); return 1; })()");
  }
  // The history as the page lists it: [title, status class, path-bearing Open button] per item, newest first.
  Json history_items() {
    return eval("Array.from(document.querySelectorAll('#history-list .history-item')).map(function(li){ return {"
                " title: li.querySelector('.title').textContent, done: li.classList.contains('is-done'),"
                " cancelled: li.classList.contains('is-cancelled'), failed: li.classList.contains('is-failed'),"
                " open: !!li.querySelector('.act-open') }; })");
  }
  // The player engine's own state (player_state), read through the page's bridge.
  Json engine_state() {
    eval("(window.__ps = null, window.tarv.api.player_state().then(function(r){ window.__ps = r; }), 1)");
    Json r;
    poll_until([&] {
      r = eval("window.__ps");
      return r.is_object();
    }, 10000ms);
    return r.is_object() && r.contains("state") ? r["state"] : Json();
  }
  // Seconds shown by the player's clock ("m:ss / m:ss"); -1 when there is none.
  int clock_seconds() {
    Json t = text("#pv-time");
    if (!t.is_string()) return -1;
    std::string v = t.get<std::string>();
    auto colon = v.find(':');
    if (colon == std::string::npos) return -1;
    return std::stoi(v.substr(0, colon)) * 60 + std::stoi(v.substr(colon + 1, 2));
  }
  void screenshot(const std::string& name) {
    fs::create_directories(TARV_ARTIFACT_DIR);
    tarv::testing::run_command({"import", "-window", "root", (fs::path(TARV_ARTIFACT_DIR) / name).string()});
  }

 private:
  static std::string foundation_dump(const Json& j) { return tarv::foundation::py_dumps(j); }
};

class Journeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    // No desktop here: the opener records what it is asked to open, and no file manager is on the bus.
    path = tarv::testing::recording_desktop(data.path());
    wm = std::make_unique<tarv::testing::WindowManager>(data / "openbox.txt");
  }
  void start(const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars = {path, tarv::testing::own_runtime_dir(data / "run")};
    vars.insert(vars.end(), env.begin(), env.end());
    app = std::make_unique<App>(data.path(), vars);
    ASSERT_TRUE(app->ready()) << app->output();
  }
  // What the opener was asked to open so far, one entry per call.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    std::ifstream in(data / "opened.txt");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  bool wait_opened(const fs::path& path, size_t times = 1) {
    return poll_until([&] {
      size_t n = 0;
      for (const auto& o : opened()) n += o == path.string();
      return n >= times;
    }, 20000ms);
  }
  // A link queued with a format, followed to where the user ends: the job done and titled after its file,
  // Open file reaching that very file, nothing temporary left in the output folder. `n`: the queue's jobs.
  void download_and_open(const std::string& link, const std::string& format, const fs::path& file, size_t n) {
    app->queue(link, format);
    ASSERT_TRUE(app->wait_queue_end(n)) << app->log();
    ASSERT_EQ(app->job_state(), "Done") << format << "\n" << app->log();
    ASSERT_TRUE(fs::exists(file)) << format << "\n" << app->log();
    EXPECT_EQ(app->text("#current-job h2"), file.filename().string());
    app->click("#job-open");
    EXPECT_TRUE(wait_opened(file)) << ::testing::PrintToString(opened());
    EXPECT_TRUE(temporaries(out.path()).empty()) << ::testing::PrintToString(temporaries(out.path()));
  }
  // The history tab once it lists `count` items.
  Json history(size_t count) {
    app->tab("history");
    poll_until([&] { return app->history_items().size() >= count; }, 30000ms);
    return app->history_items();
  }

  tarv::testing::TempDir data, out;
  std::string path;  // the program's PATH, with the recording desktop first
  std::unique_ptr<tarv::testing::WindowManager> wm;
  std::unique_ptr<App> app;
};

// A clip served the way a site serves a download: the link is a page address that redirects twice.
RealSite::File clip_file(bool chunked = false, int delay_ms = 15) {
  RealSite::File f;
  f.body = tarv::testing::read_file(media().clip());
  f.chunked = chunked;
  f.chunk_delay_ms = delay_ms;
  return f;
}

}  // namespace

// Paste, best video: the file carries the site's name, the progress bar reaches its end, Open file opens that
// very file, and History holds it with its Open.
TEST_F(Journeys, PasteBestVideoThenOpenFile) {
  RealSite site({{"/files/Holiday Trip.mp4", clip_file()}},
                {{"/watch/1", "/go/1"}, {"/go/1", "/files/Holiday%20Trip.mp4"}});
  start();
  app->output_folder(out.path());
  app->queue(site.url("/watch/1"), "best");
  ASSERT_EQ(app->wait_end(), "Done") << app->log();
  const fs::path file = out / "Holiday Trip.mp4";
  ASSERT_TRUE(fs::exists(file)) << app->log();
  EXPECT_EQ(fs::file_size(file), fs::file_size(media().clip()));
  EXPECT_EQ(app->text("#current-job h2"), "Holiday Trip.mp4");
  EXPECT_EQ(app->text("#progress-text"), "100 %");
  EXPECT_EQ(app->attr("#job-open", "e.disabled"), false);
  app->click("#job-open");
  EXPECT_TRUE(wait_opened(file)) << ::testing::PrintToString(opened());
  Json items = history(1);
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["title"], "Holiday Trip.mp4");
  EXPECT_EQ(items[0]["done"], true);
  app->click("#history-list .history-item .act-open");
  EXPECT_TRUE(wait_opened(file, 2)) << ::testing::PrintToString(opened());
  EXPECT_TRUE(temporaries(out.path()).empty()) << ::testing::PrintToString(temporaries(out.path()));
}

// Audio only, MP3 then M4A, from a site whose files are years old and sent without a length: each job ends
// with a file ffprobe reads as sound only, named after the media, opened as it is; nothing temporary stays.
TEST_F(Journeys, AudioOnlyMp3AndM4aGiveSoundFilesThatOpen) {
  RealSite site({{"/files/Song Of The Day.mp4", clip_file(true)}, {"/files/Second Song.mp4", clip_file(true)}},
                {{"/watch/2", "/go/2"}, {"/go/2", "/files/Song%20Of%20The%20Day.mp4"},
                 {"/watch/3", "/go/3"}, {"/go/3", "/files/Second%20Song.mp4"}});
  start();
  app->output_folder(out.path());
  struct Case {
    std::string link, format;
    fs::path file;
  } cases[] = {{site.url("/watch/2"), "a-mp3", out / "Song Of The Day.mp3"},
               {site.url("/watch/3"), "a-m4a", out / "Second Song.m4a"}};
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(download_and_open(c.link, c.format, c.file, ++n));
    EXPECT_EQ(stream_types(c.file), "audio") << c.file;
  }
  Json items = history(2);
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["title"], "Second Song.m4a");
  EXPECT_EQ(items[1]["title"], "Song Of The Day.mp3");
  EXPECT_EQ(items[0]["done"], true);
  EXPECT_EQ(items[1]["done"], true);
}

// Convert after download with a preset, and the editing-friendly copy of a VP9 clip: the converted file is
// opened, and neither the downloaded source nor any other temporary file stays.
TEST_F(Journeys, ConvertAfterDownloadAndEditingFriendlyCopyOpen) {
  RealSite::File webm;
  webm.body = tarv::testing::read_file(media().vp9_clip());
  webm.type = "video/webm";
  webm.chunk_delay_ms = 10;
  RealSite site({{"/files/Road Movie.mp4", clip_file()}, {"/files/Edit Me.webm", webm}},
                {{"/watch/4", "/go/4"}, {"/go/4", "/files/Road%20Movie.mp4"},
                 {"/watch/5", "/go/5"}, {"/go/5", "/files/Edit%20Me.webm"}});
  start();
  app->output_folder(out.path());
  struct Case {
    std::string link, format;
    fs::path file;
    std::string video, audio;
  } cases[] = {{site.url("/watch/4"), "p-MKV (copy streams)", out / "Road Movie.mkv", "h264", "aac"},
               {site.url("/watch/5"), "editsafe", out / "Edit Me.mp4", "h264", "aac"}};
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(download_and_open(c.link, c.format, c.file, ++n));
    EXPECT_EQ(ffprobe(c.file, "stream=codec_name"), c.video + "\n" + c.audio) << c.file;
  }
  Json items = history(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["title"], "Edit Me.mp4");
  EXPECT_EQ(items[1]["title"], "Road Movie.mkv");
}

// A local clip through Convert: once done, Open file and Show in folder are there and reach the new file.
TEST_F(Journeys, LocalClipThroughConvertOpensAndShowsInFolder) {
  const fs::path clip = out / "Beach.mp4";
  fs::copy_file(media().clip(), clip);
  start();
  app->output_folder(out.path());
  app->answer_browse_input({clip.string()});
  app->tab("convert");
  app->click("#convert-add");
  ASSERT_TRUE(poll_until([&] { return app->eval("document.querySelectorAll('#convert-files .file-card').length") == 1; },
                         20000ms));
  app->set("#convert-preset", "MP3 audio", "change");
  app->click("#convert-start");
  ASSERT_EQ(app->wait_end(), "Done") << app->log();
  const fs::path file = out / "Beach_converted.mp3";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(stream_types(file), "audio");
  EXPECT_EQ(app->attr("#job-open", "e.disabled"), false);
  EXPECT_EQ(app->attr("#job-reveal", "e.disabled"), false);
  EXPECT_EQ(app->text("#outputs"), file.string());
  app->click("#job-open");
  EXPECT_TRUE(wait_opened(file)) << ::testing::PrintToString(opened());
  // No file manager answers on the bus: the folder itself is opened.
  app->click("#job-reveal");
  EXPECT_TRUE(wait_opened(out.path())) << ::testing::PrintToString(opened());
  Json items = history(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["title"], "Beach_converted.mp3");
  EXPECT_EQ(items[0]["open"], true);
}

// Images -> Pictures on three pictures whose names collide once converted (a JPEG with EXIF and GPS converted
// to JPEG next to itself; a WebP and a PNG of the same name): the sources stay byte for byte, and there are
// three distinct outputs.
TEST_F(Journeys, PicturesWhoseNamesCollideKeepTheirSources) {
  tarv::testing::TempDir pics;
  const fs::path jpg = pics / "pic1.jpg", webp = pics / "still.webp", png = pics / "still.png";
  auto make = [](const fs::path& p, const std::string& graph) {
    ASSERT_EQ(tarv::testing::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", graph, "-frames:v", "1", p.string()})
                  .exit_code,
              0);
  };
  make(jpg, "testsrc2=s=800x600");
  make(webp, "testsrc2=s=320x240");
  make(png, "testsrc2=s=300x200");
  ASSERT_EQ(tarv::testing::run_command({"exiftool", "-q", "-overwrite_original", "-Make=TestCam", "-GPSLatitude=48.85",
                                        "-GPSLatitudeRef=N", "-GPSLongitude=2.35", "-GPSLongitudeRef=E", jpg.string()})
                .exit_code,
            0);
  std::map<fs::path, std::string> before;
  for (const auto& p : {jpg, webp, png}) before[p] = tarv::testing::read_file(p);
  start();
  app->output_folder(out.path());
  // The three dropped at once go to Images, as pictures; the defaults: JPEG, next to the source.
  app->post("drop", {{"paths", Json::array({jpg.string(), webp.string(), png.string()})}});
  ASSERT_TRUE(poll_until([&] { return app->eval("document.querySelector('.tab.active').dataset.tab") == "images"; }, 10000ms));
  ASSERT_TRUE(poll_until([&] { return app->eval("document.querySelectorAll('#img-files li').length") == 3; }, 10000ms));
  app->click("#img-start");
  ASSERT_TRUE(app->wait_queue_end(3)) << app->statuses().dump() << app->log();
  EXPECT_EQ(app->statuses(), Json::array({"done", "done", "done"})) << app->log();
  for (const auto& [p, bytes] : before) EXPECT_TRUE(tarv::testing::read_file(p) == bytes) << p << " was changed";
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(pics.path())) made.insert(e.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{"pic1.jpg", "still.webp", "still.png", "pic1 (1).jpg", "still.jpg", "still (1).jpg"}));
  for (const char* name : {"pic1 (1).jpg", "still.jpg", "still (1).jpg"})
    EXPECT_EQ(trimmed(tarv::testing::run_command({"identify", "-format", "%m", (pics / name).string()}).output), "JPEG") << name;
  EXPECT_EQ(trimmed(tarv::testing::run_command({"identify", "-format", "%wx%h", (pics / "pic1 (1).jpg").string()}).output),
            "800x600");
  // The last job's picture opens from its card.
  app->click("#queue .job-card:last-child .act-open");
  EXPECT_TRUE(wait_opened(pics / "still (1).jpg")) << ::testing::PrintToString(opened());
}

// GIF from a link and from a file: the card ends at done, titled after the media; a link with nothing behind it
// ends at failed without a full bar.
TEST_F(Journeys, GifFromALinkAndFromAFileEndDoneOrFailedTitledAfterTheMedia) {
  RealSite site({{"/files/Party Clip.mp4", clip_file()}}, {{"/watch/6", "/go/6"}, {"/go/6", "/files/Party%20Clip.mp4"}});
  const fs::path local = out / "Local Clip.mp4";
  fs::copy_file(media().clip(), local);
  start();
  app->output_folder(out.path());
  app->tab("gif");
  app->click("#gif-source-link");
  app->set("#gif-link", site.url("/watch/6"));
  app->set("#gif-fps", "5", "change");
  app->set("#gif-height", "120", "change");
  app->click("#gif-start");
  ASSERT_TRUE(poll_until([&] {
    Json st = app->attr("#gif-job", "e.dataset.status");
    return st == "done" || st == "failed";
  }, 180000ms)) << app->log();
  ASSERT_EQ(app->attr("#gif-job", "e.dataset.status"), "done") << app->log();
  const fs::path from_link = out / "Party Clip_120_5.gif";
  ASSERT_TRUE(fs::exists(from_link)) << app->log();
  EXPECT_EQ(app->text("#gif-job h2"), from_link.filename().string());
  EXPECT_EQ(app->text("#gif-progress-text"), "100 %");
  // The GIF follows the umask like every other output, not the private mode of a temporary file.
  EXPECT_NE(fs::status(from_link).permissions() & fs::perms::others_read, fs::perms::none);
  app->click("#gif-open");
  EXPECT_TRUE(wait_opened(from_link)) << ::testing::PrintToString(opened());
  EXPECT_TRUE(temporaries(out.path()).empty()) << ::testing::PrintToString(temporaries(out.path()));

  app->click("#gif-source-file");
  app->set("#gif-input", local.string());
  app->click("#gif-start");
  ASSERT_TRUE(poll_until([&] { return app->text("#gif-job h2") == "Local Clip.gif" &&
                                      app->attr("#gif-job", "e.dataset.status") == "done"; }, 180000ms))
      << app->log();
  EXPECT_TRUE(fs::exists(out / "Local Clip.gif"));

  app->click("#gif-source-link");
  app->set("#gif-link", site.url("/watch/404"));
  app->click("#gif-start");
  ASSERT_TRUE(poll_until([&] { return app->attr("#gif-job", "e.dataset.status") == "failed"; }, 120000ms)) << app->log();
  EXPECT_EQ(app->text("#gif-progress-text"), "Failed");
  EXPECT_NE(app->attr("#gif-progress .progress-bar", "e.style.width"), "100%");
  Json items = history(3);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1]["title"], "Local Clip.gif");
  EXPECT_EQ(items[2]["title"], "Party Clip_120_5.gif");
}

// Closing during a download: the page asks, the job is cancelled and its partial file goes, and once the
// program runs again History holds the cancelled job.
TEST_F(Journeys, CloseDuringADownloadKeepsTheCancelledJobInHistory) {
  RealSite::File slow;
  slow.body = tarv::testing::read_file(media().long_clip());
  slow.chunk_delay_ms = 300;
  RealSite site({{"/files/Long Film.mp4", slow}}, {{"/watch/7", "/go/7"}, {"/go/7", "/files/Long%20Film.mp4"}});
  tarv::testing::write_file(data / "app_settings.json", R"({"minimizeToTray": false})");
  start();
  app->output_folder(out.path());
  app->queue(site.url("/watch/7"), "best");
  ASSERT_TRUE(poll_until([&] { return fs::exists(out / "Long Film.mp4.part"); }, 60000ms)) << app->log();
  app->post("close");
  ASSERT_TRUE(poll_until([&] { return app->eval("!!document.getElementById('confirm-yes')") == true; }, 10000ms));
  app->click("#confirm-yes");
  auto code = tarv::testing::wait_exit(app->pid(), 30000ms);
  ASSERT_TRUE(code.has_value()) << app->app_log();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(temporaries(out.path()).empty()) << ::testing::PrintToString(temporaries(out.path()));
  EXPECT_FALSE(fs::exists(out / "Long Film.mp4"));
  app.reset();
  start();
  Json items = history(1);
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["cancelled"], true);
  EXPECT_EQ(items[0]["title"], site.url("/watch/7"));
}

// The Player tab opens a file itself; after each of two seeks the clock follows what the engine plays; Space
// plays and pauses whatever button has the focus, and never presses that button.
TEST_F(Journeys, PlayerOpensSeeksTwiceAndSpaceTogglesPlay) {
  const fs::path film = media().make("film.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=40", "-f", "lavfi", "-i",
                                                  "sine=d=40", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                                  "-c:a", "aac", "-shortest"});
  start();
  app->tab("player");
  app->set("#pv-source", film.string());
  app->click("#pv-open");
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "shown"; }, 60000ms))
      << app->text("#player-view").dump() << app->app_log();
  ASSERT_TRUE(poll_until([&] { return app->clock_seconds() >= 1; }, 20000ms)) << app->text("#pv-time").dump();
  // Seeks as a person makes them: a click on the seek bar, through the X server.
  for (double fraction : {0.25, 0.55}) {
    Json at = app->attr("#pv-seek", "(function(r){ return [Math.round(window.screenX + r.left + r.width * " +
                                         std::to_string(fraction) + "), Math.round(window.screenY + r.top + r.height / 2)]; })"
                                         "(e.getBoundingClientRect())");
    ASSERT_TRUE(at.is_array()) << at.dump();
    tarv::testing::run_command({"xdotool", "mousemove", std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>()),
                                "click", "1"});
    const int target = static_cast<int>(fraction * 40) - 3;
    ASSERT_TRUE(poll_until([&] { return app->engine_state().value("position", 0.0) >= target; }, 20000ms))
        << "the click did not seek: " << app->engine_state().dump();
    ASSERT_TRUE(poll_until([&] { return app->clock_seconds() >= target; }, 20000ms))
        << app->text("#pv-time").dump() << " engine " << app->engine_state().dump();
    // The picture plays on, and so does the clock: it reads what the engine plays, second after second.
    int checked = 0;
    ASSERT_TRUE(poll_until([&] {
      Json st = app->engine_state();
      int shown = app->clock_seconds();
      if (!st.is_object()) return false;
      double engine = st.value("position", 0.0);
      EXPECT_LE(std::abs(engine - shown), 2.5) << "clock " << shown << " engine " << engine << " after a seek to " << target;
      if (engine >= target + 3) ++checked;
      return checked >= 2;
    }, 30000ms)) << app->text("#pv-time").dump();
    EXPECT_GE(app->attr("#pv-seek", "Number(e.value)").get<double>(), target + 2.0);
  }
  // Space with the Mute button focused: play and pause toggle, the sound stays on.
  app->eval("(document.getElementById('pv-mute').focus(), 1)");
  Json before = app->engine_state();
  ASSERT_TRUE(before.is_object());
  const bool was_paused = before.value("paused", false);
  tarv::testing::run_command({"xdotool", "key", "--clearmodifiers", "space"});
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("paused", was_paused) != was_paused; }, 10000ms))
      << "Space did not toggle play";
  EXPECT_EQ(app->engine_state().value("muted", true), false) << "Space pressed the focused Mute button";
  tarv::testing::run_command({"xdotool", "key", "--clearmodifiers", "space"});
  EXPECT_TRUE(poll_until([&] { return app->engine_state().value("paused", !was_paused) == was_paused; }, 10000ms));
}

// At 800x600 every tab is on screen and reachable: each one clicked shows its own heading, and the screen shows
// the tab marked as the chosen one.
TEST_F(Journeys, EveryTabIsReachableAt800x600) {
  fs::create_directories(TARV_ARTIFACT_DIR);
  start();
  auto win = tarv::testing::run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->pid())});
  std::istringstream ids(win.output);
  std::string id;
  while (ids >> id) tarv::testing::run_command({"xdotool", "windowsize", id, "800", "600"});
  ASSERT_TRUE(poll_until([&] { return app->eval("[window.innerWidth, window.innerHeight]") == Json::array({800, 600}); },
                         20000ms))
      << app->eval("[window.innerWidth, window.innerHeight]").dump() << win.output;
  Json tabs = app->eval("Array.from(document.querySelectorAll('#tabs .tab')).map(function(t){ return t.dataset.tab; })");
  ASSERT_GE(tabs.size(), 10u);
  // Each view's heading: its first h2, the player's title.
  const std::string heading = "(document.querySelector('#view-' + id + ' h2') || document.querySelector('#view-' + id + ' .pv-title'))";
  for (const auto& t : tabs) {
    const std::string tab = t.get<std::string>();
    const std::string idjs = "var id = " + js(tab) + ";";
    // The tab is fully in the window and nothing lies over it.
    EXPECT_EQ(app->eval("(function(){ " + idjs + " var b = document.querySelector('[data-tab=' + id + ']').getBoundingClientRect();"
                        " return b.left >= 0 && b.right <= window.innerWidth && b.top >= 0 && b.bottom <= window.innerHeight &&"
                        " document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2).closest('.tab').dataset.tab === id; })()"),
              true)
        << tab;
    app->tab(tab);
    ASSERT_TRUE(poll_until([&] { return app->eval("document.querySelector('.tab.active').dataset.tab") == tab; }, 5000ms));
    // Its heading is in view, below the title bar, and nothing covers it.
    EXPECT_TRUE(poll_until([&] {
      return app->eval("(function(){ " + idjs + " var h = " + heading + "; if (!h) return false;"
                       " var r = h.getBoundingClientRect(), bar = document.getElementById('titlebar').getBoundingClientRect();"
                       " var e = document.elementFromPoint(r.left + Math.min(r.width, 40) / 2, r.top + r.height / 2);"
                       " return r.width > 0 && r.top >= bar.bottom - 1 && r.bottom <= window.innerHeight && !!e && h.contains(e); })()") == true;
    }, 5000ms)) << tab << " " << app->eval("(function(){ " + idjs + " var h = " + heading + "; return h ? JSON.stringify(h.getBoundingClientRect()) : 'none'; })()").dump();
    // On screen: the accent line under the chosen tab.
    Json at = app->eval("(function(){ " + idjs + " var b = document.querySelector('[data-tab=' + id + ']').getBoundingClientRect();"
                        " return [Math.round(window.screenX + b.left + b.width / 2), Math.round(window.screenY + b.bottom - 1)]; })()");
    ASSERT_TRUE(at.is_array()) << at.dump();
    bool marked = poll_until([&] {
      auto shot = tarv::testing::root_screenshot(fs::path(TARV_ARTIFACT_DIR) / ("journey-800x600-" + tab + ".ppm"));
      auto c = shot.at(at[0].get<int>(), at[1].get<int>());
      return c[0] > 170 && c[1] > 90 && c[1] < 190 && c[2] < 90;
    }, 5000ms);
    EXPECT_TRUE(marked) << tab << " is not shown as the chosen tab at " << at.dump();
  }
}
