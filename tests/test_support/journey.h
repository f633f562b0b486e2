// The journeys' fixture: the staged program under Xvfb with a window manager, a recording desktop opener, a
// loopback site that behaves like real ones, and the page driven as a person drives it. Shared by the journey
// test files; header-only.
#pragma once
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
#include "test_support/loopback_media.h"
#include "test_support/real_site.h"
#include "test_support/root_screen.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace journeys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::js;
using tarv::testing::poll_until;
using tarv::testing::RealSite;

inline constexpr const char* HOOK_TOKEN = "e2e-journeys-token-0123456789abcdef";

inline tarv::testing::MadeMedia& media() {
  static tarv::testing::MadeMedia m;
  return m;
}

// A test film of `seconds` (640x360 at 25 fps, with a tone), made once under `name`.
inline std::filesystem::path test_film(const std::string& name, int seconds) {
  const std::string d = std::to_string(seconds);
  return media().make(
      name, {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=" + d, "-f", "lavfi", "-i", "sine=d=" + d, "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ',' || s.back() == '\r')) s.pop_back();
  return s;
}

inline std::string ffprobe(const fs::path& file, const std::string& entries) {
  return trimmed(
      tarv::testing::run_command({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", file.string()})
          .output);
}

// The stream types of a file, one a line.
inline std::string stream_types(const fs::path& file) { return ffprobe(file, "stream=codec_type"); }

// The files of a folder that a job left behind under a temporary name.
inline std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    if (n.rfind("__temp_", 0) == 0 || n.rfind("__tarv_", 0) == 0 || n.find(".part") != std::string::npos ||
        n.rfind(".tarv_", 0) == 0)
      out.push_back(n);
  }
  return out;
}

// xdotool with these arguments (real X input on the test's display).
inline void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  tarv::testing::run_command(argv);
}

// The visible top-level windows of a process, by X id.
inline std::vector<std::string> windows_of(pid_t pid) {
  std::istringstream ids(
      tarv::testing::run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}).output);
  std::vector<std::string> out;
  for (std::string id; ids >> id;) out.push_back(id);
  return out;
}

inline std::string staged_program() { return std::string(TARV_STAGE_DIR) + "/tarv"; }

class App : public tarv::testing::ShellApp {
 public:
  // `args`: the program's arguments; `launcher`: what starts it, when not itself (the staged program last).
  App(const fs::path& data, const std::vector<std::string>& env, const std::vector<std::string>& args = {},
      const std::vector<std::string>& launcher = {})
      : ShellApp(data, launcher.empty() ? staged_program() : launcher.front(), HOOK_TOKEN,
                 with_launcher(launcher, args), env) {}

  bool ready() { return page_ready(); }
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
    poll_until(
        [&] {
          auto s = job_state();
          return s == "Done" || s == "Failed" || s == "Cancelled";
        },
        limit);
    return job_state();
  }
  // Waits for the GIF tab's job to end; its status ("done", "failed"...).
  Json wait_gif_end(std::chrono::milliseconds limit) {
    poll_until(
        [&] {
          Json st = attr("#gif-job", "e.dataset.status");
          return st == "done" || st == "failed";
        },
        limit);
    return attr("#gif-job", "e.dataset.status");
  }
  // Opens `file` from the Player tab's own field.
  void open_in_player(const std::filesystem::path& file) {
    tab("player");
    set("#pv-source", file.string());
    click("#pv-open");
  }
  Json statuses() {
    return eval(
        "Array.from(document.querySelectorAll('#queue .job-card')).map(function(c){ return c.dataset.status; })");
  }
  // Waits until the queue holds `n` jobs and every one of them has ended (done, failed or cancelled).
  bool wait_queue_end(size_t n, std::chrono::milliseconds limit = 240000ms) {
    return poll_until(
        [&] {
          Json s = statuses();
          if (!s.is_array() || s.size() != n) return false;
          for (const auto& x : s)
            if (x != "done" && x != "failed" && x != "cancelled") return false;
          return true;
        },
        limit);
  }
  // Answers the native file dialogs the page would open (they cannot be answered under Xvfb).
  void answer_browse_input(const std::vector<std::string>& paths) {
    Json list = paths;
    eval(
        "(function(){ var real = window.__realApi || window.tarv.api; window.__realApi = real;"
        " window.tarv.api = new Proxy({}, {get: function(_, n){"
        " if (n === 'browse_input') return function(){ return Promise.resolve(" +
        foundation_dump(list) +
        "); };"
        " return real[n]; }}); return 1; })()");
  }
  // The history as the page lists it: [title, status class, path-bearing Open button] per item, newest first.
  Json history_items() {
    return eval(
        "Array.from(document.querySelectorAll('#history-list .history-item')).map(function(li){ return {"
        " title: li.querySelector('.title').textContent, done: li.classList.contains('is-done'),"
        " cancelled: li.classList.contains('is-cancelled'), failed: li.classList.contains('is-failed'),"
        " not_started: li.classList.contains('is-notstarted'),"
        " open: !!li.querySelector('.act-open') }; })");
  }
  // The player engine's own state (player_state), read through the page's bridge.
  Json engine_state() {
    eval("(window.__ps = null, window.tarv.api.player_state().then(function(r){ window.__ps = r; }), 1)");
    Json r;
    poll_until(
        [&] {
          r = eval("window.__ps");
          return r.is_object();
        },
        10000ms);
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
  // A page method's answer: started in the page, read back once it came (null after 30 s).
  Json call(const std::string& method, const Json& args = Json::array()) {
    std::string list;
    for (const auto& a : args) list += (list.empty() ? "" : ", ") + foundation_dump(a);
    eval("(window.__answer = undefined, window.tarv.api." + method + "(" + list +
         ").then(function(r){ window.__answer = r; }), 1)");
    Json answer;
    poll_until([&] { return !(answer = eval("window.__answer === undefined ? null : window.__answer")).is_null(); },
               30000ms);
    return answer;
  }
  // The page's notice line, "" when none shows.
  std::string notice() {
    Json n = text("#notice");
    return n.is_string() ? n.get<std::string>() : "";
  }

 private:
  static std::vector<std::string> with_launcher(const std::vector<std::string>& launcher,
                                                const std::vector<std::string>& args) {
    if (launcher.empty()) return args;
    std::vector<std::string> out(launcher.begin() + 1, launcher.end());
    out.push_back(staged_program());
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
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
  void start(const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {},
             const std::vector<std::string>& launcher = {}) {
    app = std::make_unique<App>(data.path(), environment(env), args, launcher);
    ASSERT_TRUE(app->ready()) << app->output();
  }
  // The program's environment here: the recording desktop first on PATH, a runtime folder of the test's own.
  std::vector<std::string> environment(const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars = {path, tarv::testing::own_runtime_dir(data / "run")};
    vars.insert(vars.end(), env.begin(), env.end());
    return vars;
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
    return poll_until(
        [&] {
          size_t n = 0;
          for (const auto& o : opened()) n += o == path.string();
          return n >= times;
        },
        20000ms);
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
  // A local file through Convert with a preset, as a person adds it (the file dialog answered) and starts it.
  void convert_file(const fs::path& file, const std::string& preset) {
    app->answer_browse_input({file.string()});
    app->tab("convert");
    app->click("#convert-add");
    ASSERT_TRUE(poll_until(
        [&] { return app->eval("document.querySelectorAll('#convert-files .file-card').length") == 1; }, 20000ms));
    app->set("#convert-preset", preset, "change");
    app->click("#convert-start");
  }
  // The program started on the output folder, and a local clip (out/Beach.mp4) converted there to MP3, done.
  void start_and_convert_a_local_clip_to_mp3() {
    const fs::path clip = out / "Beach.mp4";
    fs::copy_file(media().clip(), clip);
    start();
    app->output_folder(out.path());
    ASSERT_NO_FATAL_FAILURE(convert_file(clip, "MP3 audio"));
    ASSERT_EQ(app->wait_end(), "Done") << app->log();
  }
  // "Stop and quit" answered: the program ends with 0 leaving nothing temporary; started again, History holds
  // the cancelled job `title` and below it the `waiting` links (in queue order) as not started, and only them.
  void stop_and_quit_then_history_holds_the_cancelled(const std::string& title,
                                                      const std::vector<std::string>& waiting = {}) {
    app->click("#confirm-yes");
    auto code = tarv::testing::wait_exit(app->pid(), 30000ms);
    ASSERT_TRUE(code.has_value()) << app->app_log();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(temporaries(out.path()).empty()) << ::testing::PrintToString(temporaries(out.path()));
    app.reset();
    start();
    Json items = history(1 + waiting.size());
    ASSERT_EQ(items.size(), 1 + waiting.size()) << items.dump();
    EXPECT_EQ(items[0]["cancelled"], true);
    EXPECT_EQ(items[0]["title"], title);
    for (size_t i = 0; i < waiting.size(); ++i) {
      const Json& kept = items[waiting.size() - i];
      EXPECT_EQ(kept["not_started"], true) << kept.dump();
      EXPECT_EQ(kept["title"], waiting[i]) << kept.dump();
    }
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
inline RealSite::File clip_file(bool chunked = false, int delay_ms = 15) {
  RealSite::File f;
  f.body = tarv::testing::read_file(media().clip());
  f.chunked = chunked;
  f.chunk_delay_ms = delay_ms;
  return f;
}

}  // namespace journeys
