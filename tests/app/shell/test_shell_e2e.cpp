// The window shell end to end under Xvfb: the real page in the real window, driven through a token-protected
// loopback test hook. A bridge call answers JSON, a callback reaches the page, a dropped file's full path
// reaches window.tarvOnFileDrop, closing hides to the tray, the tray's Quit and SIGTERM run the shutdown.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;

namespace {

const char* HOOK_TOKEN = "e2e-test-token-0123456789abcdef";

using tarv::testing::poll_until;
using tarv::testing::spawn;
using tarv::testing::wait_exit;

std::string which(const std::string& name) {
  auto r = tarv::testing::run_command({"sh", "-c", "command -v " + name});
  std::string p = r.output;
  while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
  return r.exit_code == 0 ? p : "";
}

// The shell harness by default; the staged program when a test names it.
struct App : tarv::testing::ShellApp {
  App(const fs::path& data, const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
      const std::string& program = TARV_SHELL_PATH)
      : ShellApp(data, program, HOOK_TOKEN, args, env) {}
};

// SIGTERM runs the orderly shutdown: the program ends with 0 and logs the signal and the cleanup.
::testing::AssertionResult ends_cleanly_on_sigterm(App& app) {
  ::kill(app.pid(), SIGTERM);
  auto code = wait_exit(app.pid(), 20000ms);
  if (!code) return ::testing::AssertionFailure() << "still running 20 s after SIGTERM";
  const std::string log = app.app_log();
  if (*code != 0) {
    // The cleanup steps report on standard output: its end says how far the shutdown got.
    const std::string out = app.output();
    return ::testing::AssertionFailure() << "exit code " << *code << "\n"
                                         << log << "\nits output's end:\n"
                                         << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  }
  for (const char* line : {"SIGTERM received", "Main window closed, starting shutdown cleanup"})
    if (log.find(line) == std::string::npos)
      return ::testing::AssertionFailure() << "no \"" << line << "\" in\n" << log;
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ShellE2E, PageBridgeCallbacksDropTrayAndShutdown) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  pid_t tray_host = -1;
  struct Reaper {
    pid_t& pid;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        wait_exit(pid, 3000ms);
      }
    }
  } reaper{tray_host};
  tarv::testing::TempDir data;
  if (auto trayer = which("trayer"); !trayer.empty()) {
    tray_host = spawn({trayer, "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}, {},
                      data / "trayer.txt");
    std::this_thread::sleep_for(500ms);
  }
  tarv::testing::write_file(data / "app_settings.json", R"({"minimizeToTray": true, "appTheme": "dark"})");
  tarv::testing::write_file(data / "clip é.mp4", "not really a video");
  // No browser here: the desktop opener records what it was asked to open.
  App app(data.path(), {}, {tarv::testing::recording_desktop(data.path(), false)});
  ASSERT_TRUE(app.page_ready("window.reactCallbacks && window.tarvOnFileDrop")) << app.output();

  // The page's address: loopback, a per-run path prefix, the scheme of the settings.
  Json where = app.eval("[location.hostname, location.pathname, new URLSearchParams(location.search).get('scheme')]");
  EXPECT_EQ(where[0], "127.0.0.1");
  EXPECT_EQ(where[1].get<std::string>().size(), 1 + 32 + 1 + std::string("index.html").size());
  EXPECT_EQ(where[2], "dark");

  // A bridge call resolves with the method's JSON answer; an unknown method answers {ok:false}.
  app.eval("(window.__r = null, window.tarv.api.window_state().then(function(r){ window.__r = r; }), 1)");
  ASSERT_TRUE(poll_until([&] { return app.eval("window.__r").is_object(); }, 20000ms));
  Json state = app.eval("window.__r");
  EXPECT_EQ(state.value("ok", false), true) << state.dump();
  EXPECT_EQ(state.value("drag", ""), "api");
  app.eval("(window.__u = null, window.tarv.api.no_such_method(1).then(function(r){ window.__u = r; }), 1)");
  ASSERT_TRUE(poll_until([&] { return app.eval("window.__u").is_object(); }, 20000ms));
  EXPECT_EQ(app.eval("window.__u").value("ok", true), false);
  app.eval("(window.__s = null, window.tarv.api.get_settings().then(function(r){ window.__s = r; }), 1)");
  ASSERT_TRUE(poll_until([&] { return app.eval("window.__s").is_object(); }, 20000ms));
  EXPECT_EQ(app.eval("window.__s").value("appTheme", ""), "dark") << app.eval("window.__s").dump();
  // The settings pushed at start-up reached the page (applyInitialSettings) whatever get_settings answers.
  ASSERT_TRUE(
      poll_until([&] { return app.eval("document.getElementById('set-minimizeToTray').checked") == true; }, 20000ms));
  EXPECT_EQ(app.eval("document.documentElement.dataset.theme"), "dark");

  // A callback from the back end reaches the page's handler, text kept exact (quotes, non-ASCII, U+2028).
  const std::string line = "[Info] \"quoted\" \xc3\xa9t\xc3\xa9 \xe2\x80\xa8 <b>not html</b>";
  app.post("callback", {{"name", "onLog"}, {"args", Json::array({line})}});
  app.post("callback", {{"name", "onProgress"}, {"args", Json::array({42.5, "1.2MiB/s", "00:10"})}});
  // The log is drawn once per animation frame.
  auto log_text = [&] { return app.eval("document.getElementById('log').textContent"); };
  EXPECT_TRUE(poll_until([&] { return log_text() == line + "\n"; }, 5000ms)) << log_text().dump();
  EXPECT_EQ(app.eval("document.getElementById('log').getElementsByTagName('b').length"), 0);
  EXPECT_EQ(app.eval("document.getElementById('progress-bar').style.width"), "42.5%");
  // A progress update is drawn once: no transition or animation redraws the window frame by frame (every such
  // frame costs a software-drawn window without a GPU).
  EXPECT_EQ(app.eval("getComputedStyle(document.getElementById('progress-bar')).transitionDuration"), "0s");
  EXPECT_EQ(app.eval("document.getAnimations().length"), 0);

  // A handler that throws is reported on standard output; the sender goes on and later calls still arrive.
  app.eval("(window.reactCallbacks.onBoom = function(){ throw new Error('kaboom'); }, 1)");
  app.post("callback", {{"name", "onBoom"}, {"args", Json::array()}});
  app.post("callback", {{"name", "onLog"}, {"args", Json::array({"after"})}});
  EXPECT_TRUE(poll_until([&] { return log_text() == line + "\nafter\n"; }, 5000ms)) << log_text().dump();
  EXPECT_TRUE(poll_until(
      [&] { return app.output().find("Error calling React callback onBoom: kaboom") != std::string::npos; }, 5000ms))
      << app.output();

  // A file dropped on the window: the page receives its full path.
  const std::string dropped = (data / "clip é.mp4").string();
  app.post("drop", {{"paths", Json::array({dropped})}});
  ASSERT_TRUE(poll_until([&] { return app.eval("window.__tarvLastDrop || null").is_array(); }, 10000ms));
  EXPECT_EQ(app.eval("window.__tarvLastDrop"), Json::array({dropped}));
  EXPECT_EQ(app.eval("location.pathname.endsWith('/index.html')"), true);  // no navigation to the file

  // Window commands run on the GUI thread; the state follows.
  auto maximized = [&] { return app.post("window", {{"method", "window_state"}}).value("maximized", false); };
  EXPECT_EQ(app.post("window", {{"method", "window_toggle_maximize"}}), (Json{{"ok", true}}));
  EXPECT_TRUE(poll_until([&] { return maximized(); }, 5000ms));
  EXPECT_EQ(app.post("window", {{"method", "window_start_resize"}, {"args", {"middle"}}}),
            (Json{{"ok", false}, {"error", "Unknown edge: middle"}}));
  app.post("window", {{"method", "window_toggle_maximize"}});
  EXPECT_TRUE(poll_until([&] { return !maximized(); }, 5000ms));

  // Links away from the page open in the system browser; the page stays where it is.
  app.eval(
      "(function(){ var a = document.createElement('a'); a.href = 'http://127.0.0.1:9/elsewhere';"
      " document.body.appendChild(a); a.click(); window.open('https://127.0.0.1:9/popup'); return 1; })()");
  EXPECT_TRUE(poll_until(
      [&] {
        return fs::exists(data / "opened.txt") &&
               tarv::testing::read_file(data / "opened.txt").find("popup") != std::string::npos;
      },
      10000ms));
  EXPECT_TRUE(poll_until(
      [&] {
        return tarv::testing::read_file(data / "opened.txt").find("http://127.0.0.1:9/elsewhere\n") !=
               std::string::npos;
      },
      5000ms))
      << tarv::testing::read_file(data / "opened.txt");
  EXPECT_EQ(app.eval("location.pathname.endsWith('/index.html') && !!window.tarv"), true);

  // A path handed over by a later launch opens in the media-information view.
  app.post("handoff", {{"path", dropped}});
  ASSERT_TRUE(poll_until([&] { return app.eval("document.getElementById('mi-path').value") == dropped; }, 10000ms));
  EXPECT_EQ(app.eval("document.querySelector('.tab.active').dataset.tab"), "mediainfo");
  app.eval("(document.querySelector('[data-tab=downloads]').click(), 1)");

  // A screenshot of the window, kept with the build's artefacts.
  fs::create_directories(TARV_ARTIFACT_DIR);
  const fs::path shot = fs::path(TARV_ARTIFACT_DIR) / "shell-window.png";
  tarv::testing::run_command({"import", "-window", "root", shot.string()});
  EXPECT_TRUE(fs::exists(shot));

  // Closing hides to the tray when there is one; the process keeps running.
  if (tray_host > 0 && poll_until([&] { return app.post("state").value("tray_available", false); }, 5000ms)) {
    app.post("close");
    ASSERT_TRUE(poll_until([&] { return app.post("state").value("visible", true) == false; }, 10000ms));
    EXPECT_FALSE(wait_exit(app.pid(), 500ms).has_value());
    EXPECT_NE(app.app_log().find("masquee dans le tray, fermeture annulee"), std::string::npos) << app.app_log();
    // The tray's Quit ends the process with the shutdown lines.
    EXPECT_EQ(app.post("tray", {{"id", 2}}).value("ok", false), true);
  } else {
    ADD_FAILURE() << "no notification area host (install trayer): the tray part is not tested";
    app.post("close");
  }
  auto code = wait_exit(app.pid(), 20000ms);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_NE(app.app_log().find("Main window closed, starting shutdown cleanup"), std::string::npos);
  EXPECT_NE(app.output().find("[Cleanup] Native player window destroyed."), std::string::npos) << app.output();
}

TEST(ShellE2E, TrayStartAndSigtermRunsTheShutdown) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::TempDir data;
  // A start in the tray hides the window only where a notification area can bring it back.
  pid_t tray_host = -1;
  struct Reaper {
    pid_t& pid;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        wait_exit(pid, 3000ms);
      }
    }
  } reaper{tray_host};
  const std::string trayer = which("trayer");
  ASSERT_FALSE(trayer.empty()) << "no notification area host (install trayer)";
  tray_host = spawn({trayer, "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}, {},
                    data / "trayer.txt");
  ASSERT_TRUE(poll_until(
      [] {
        return tarv::testing::run_command({"xdotool", "search", "--classname", "trayer"})
                   .output.find_first_of("0123456789") != std::string::npos;
      },
      10000ms));
  App app(data.path(), {"--history", "--tray"});
  ASSERT_TRUE(app.page_ready("true")) << app.output();
  EXPECT_EQ(app.eval("document.querySelector('.tab.active').dataset.tab"), "history");
  // Started in the tray: hidden shortly after the first show; the tray's Open line brings it back.
  EXPECT_TRUE(poll_until([&] { return app.post("state").value("visible", true) == false; }, 10000ms));
  EXPECT_EQ(app.post("tray", {{"id", 1}}).value("ok", false), true);
  EXPECT_TRUE(poll_until([&] { return app.post("state").value("visible", false) == true; }, 10000ms));
  ASSERT_TRUE(ends_cleanly_on_sigterm(app));
  const std::string log = app.app_log();
  EXPECT_NE(log.find("_TRAY_QUITTING -> fermeture autorisee"), std::string::npos) << log;
  const std::string debug = tarv::testing::read_file(data / "startup_debug.txt");
  const auto a = debug.find("[TRACE] Initializing Backend..."), b = debug.find("[TRACE] Creating window..."),
             c = debug.find("[TRACE] Window size: "), d = debug.find("[TRACE] Starting webview loop...");
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c < d && d != std::string::npos) << debug;
}

TEST(ShellE2E, CloseButtonEndsTheAppWhenTrayIsOff) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::TempDir data;
  tarv::testing::write_file(data / "app_settings.json", R"({"minimizeToTray": false, "appTheme": "light"})");
  const fs::path startup_file = data / "start.mkv";
  tarv::testing::write_file(startup_file, "x");
  App app(data.path(), {startup_file.string()});
  ASSERT_TRUE(app.page_ready("true")) << app.output();
  EXPECT_EQ(app.eval("document.documentElement.dataset.theme"), "light");
  // A file given on the command line opens in the media-information view (get_startup_file, once).
  EXPECT_EQ(app.eval("new URLSearchParams(location.search).get('tab')"), "mediainfo");
  EXPECT_TRUE(poll_until([&] { return app.eval("document.getElementById('mi-path').value") == startup_file.string(); },
                         10000ms));
  EXPECT_EQ(app.post("window", {{"method", "get_startup_file"}}),
            (Json{{"path", nullptr}, {"paths", Json::array()}, {"missing", Json::array()}}));

  // The media-information view renders any report of sections with {label, value} rows, as text.
  const std::string report = R"({"ok": true,
    "general": {"fileName": "a.mp4", "raw": [{"label": "Format", "value": "MPEG-4"}, {"label": "Title", "value": "<img src=x onerror=alert(1)>"}]},
    "video": [{"codec": "H.264", "raw": [{"label": "Width", "value": "320 pixels"}]}],
    "audio": [{"label": "AAC LC", "raw": [{"label": "Channels", "value": "2"}]}, {"label": "AC-3", "raw": [{"label": "Channels", "value": "6"}]}],
    "subtitles": [], "image": null, "chapters": null})";
  app.eval(
      "(function(){ var real = window.tarv.api; window.tarv.api = new Proxy({}, {get: function(_, n) {"
      " return n === 'get_media_details' ? function(){ return Promise.resolve(" +
      report +
      "); } : real[n]; }});"
      " window.openMediaFile('/x/a.mp4'); return 1; })()");
  // Each section shows its own fields (the file, the codec) and its rows; an audio track's "label" field
  // is its display name, not a list of rows.
  ASSERT_TRUE(poll_until(
      [&] { return app.eval("document.querySelectorAll('#mi-sections table.rows tr').length") == 7; }, 10000ms))
      << app.eval("document.getElementById('mi-sections').textContent").dump();
  EXPECT_EQ(
      app.eval("Array.from(document.querySelectorAll('#mi-sections h2')).map(function(h){return h.textContent;})"),
      Json::array({"General", "Video", "Audio #1", "Audio #2"}));
  EXPECT_EQ(app.eval("document.querySelectorAll('#mi-sections img').length"), 0);
  EXPECT_EQ(
      app.eval(
          "Array.from(document.querySelectorAll('#mi-sections tr')).filter(function(r){"
          " return r.querySelector('td.label').textContent === 'Title'; })[0].querySelector('td.value').textContent"),
      "<img src=x onerror=alert(1)>");
  fs::create_directories(TARV_ARTIFACT_DIR);
  tarv::testing::run_command(
      {"import", "-window", "root", (fs::path(TARV_ARTIFACT_DIR) / "shell-mediainfo-light.png").string()});

  // The page's own close button goes through window_close and the closing rule.
  app.eval("(document.getElementById('btn-close').click(), 1)");
  auto code = wait_exit(app.pid(), 20000ms);
  ASSERT_TRUE(code.has_value()) << app.app_log();
  EXPECT_EQ(*code, 0);
  const std::string log = app.app_log();
  EXPECT_NE(log.find("_on_closing [1] : thread="), std::string::npos) << log;
  EXPECT_EQ(log.find("fermeture annulee"), std::string::npos) << log;
  EXPECT_NE(log.find("Main window closed, starting shutdown cleanup"), std::string::npos) << log;
}

// The real program: start-up, single instance and entry, then the window with the page; a second launch with
// a file hands it to the running window, whose media-information view shows the real report; SIGTERM ends it
// with the shutdown.
TEST(ShellE2E, ProgramOpensThePageTakesASecondLaunchsFileAndEndsOnSigterm) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::TempDir box;
  const fs::path data = box / "data", home = box / "home", run = box / "run";
  fs::create_directories(data);
  fs::create_directories(home);
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path clip = box / "clip one.mp4";
  ASSERT_EQ(tarv::testing::run_command({"ffmpeg",
                                        "-v",
                                        "error",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "testsrc2=size=160x120:rate=10",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "sine=frequency=440",
                                        "-t",
                                        "1",
                                        "-c:v",
                                        "libx264",
                                        "-pix_fmt",
                                        "yuv420p",
                                        "-c:a",
                                        "aac",
                                        clip.string()})
                .exit_code,
            0);
  const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + run.string(),
                                        "XDG_DATA_HOME=" + (home / ".local/share").string()};
  App app(data, {}, env, std::string(TARV_STAGE_DIR) + "/tarv");
  ASSERT_TRUE(app.page_ready("window.reactCallbacks")) << app.output();
  fs::create_directories(TARV_ARTIFACT_DIR);
  const fs::path shot = fs::path(TARV_ARTIFACT_DIR) / "tarv-window.png";
  tarv::testing::run_command({"import", "-window", "root", shot.string()});
  EXPECT_TRUE(fs::exists(shot));

  // The second launch hands its file over and ends at once.
  std::vector<std::string> second_env = env;
  second_env.push_back("TARV_DATA_DIR=" + data.string());
  pid_t second = spawn({std::string(TARV_STAGE_DIR) + "/tarv", clip.string()}, second_env, box / "second.txt");
  auto second_code = wait_exit(second, 30000ms);
  ASSERT_TRUE(second_code.has_value()) << tarv::testing::read_file(box / "second.txt");
  EXPECT_EQ(*second_code, 0) << tarv::testing::read_file(box / "second.txt");
  ASSERT_TRUE(
      poll_until([&] { return app.eval("document.getElementById('mi-path').value") == clip.string(); }, 20000ms))
      << app.output();
  // The report of the real file appears, section by section.
  ASSERT_TRUE(poll_until(
      [&] {
        Json heads = app.eval(
            "Array.from(document.querySelectorAll('#mi-sections h2')).map(function(h){return h.textContent;})");
        return heads.is_array() && heads.size() >= 3;
      },
      30000ms))
      << app.eval("document.getElementById('mi-sections').textContent").dump();
  const std::string shown = app.eval("document.getElementById('mi-sections').textContent").get<std::string>();
  EXPECT_NE(shown.find("H.264"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Frame count10"), std::string::npos) << shown;

  ASSERT_TRUE(ends_cleanly_on_sigterm(app));
}
