// Main window rules without a window: opening size, first scheme, page address, tray lines, drop paths,
// the scripts sent to the page, the start-up debug log and the window commands without a window.
#include <gtest/gtest.h>

#include "config/runtime.h"

#include "app/shell_common/shell_methods.h"
#include "app/shell_common/shell_rules.h"
#include "app/shell_common/shutdown_cleanup.h"
#include "app/startup_debug.h"
#include "app/shell_common/window_host.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "jobs/backend.h"
#include "plateforme/plateforme_fenetre.h"
#include "test_support/test_support.h"

using namespace tarv;
using namespace tarv::app;

// The expected sizes match one scale for both sides, at most 1, that keeps the window within 92%
// of the work area, with fractions cut. For 1366x728, 0.92 * 728 / 800 is 0.8372, so 1280 becomes
// 1071 and 800 becomes 669. A zero or negative side means the work area is unknown, and the
// preferred 1280x800 is kept.
TEST(ShellRules, FitWindowSize) {
  struct Case {
    int work_w, work_h, want_w, want_h;
  } cases[] = {
      {1920, 1040, 1280, 800}, {1366, 728, 1071, 669}, {1092, 582, 856, 535}, {1280, 800, 1177, 736},
      {1000, 600, 883, 552},   {0, 0, 1280, 800},      {-5, 900, 1280, 800},  {1920, 0, 1280, 800},
  };
  for (const auto& c : cases) {
    auto [w, h] = fit_window_size(1280, 800, c.work_w, c.work_h);
    EXPECT_EQ(w, c.want_w) << c.work_w << "x" << c.work_h;
    EXPECT_EQ(h, c.want_h) << c.work_w << "x" << c.work_h;
  }
}

// The page is drawn in software only where there is no usable GPU and the user chose no backend.
TEST(ShellRules, SoftwareQuickRenderingWithoutAGpuUnlessChosen) {
  // QTWEBENGINE_CHROMIUM_FLAGS is in the table to show that it is not taken for a choice of
  // backend: with a virtual GPU the answer stays software.
  struct Case {
    std::vector<const char*> set;
    bool virtual_gpu, software;
  } cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{"QT_QUICK_BACKEND"}, true, false},  // the user's choice, even empty
      {{"QSG_RHI_BACKEND"}, true, false},
      {{"QTWEBENGINE_CHROMIUM_FLAGS"}, true, true},
  };
  for (const auto& c : cases) {
    int gpu_asked = 0;
    // This stands in for the environment lookup and reports only whether a name is set, never its
    // value. That is why a variable set to nothing still counts as chosen.
    auto has = [&](const char* n) {
      // The comparison goes through std::string because == on two const char* would compare
      // addresses.
      for (const char* s : c.set)
        if (std::string(s) == n) return true;
      return false;
    };
    EXPECT_EQ(tarv::app::software_quick_rendering(has,
                                                  [&] {
                                                    ++gpu_asked;
                                                    return c.virtual_gpu;
                                                  }),
              c.software);
  }
  // An empty GPU probe is accepted and leaves hardware drawing on, even when no variable is set.
  EXPECT_FALSE(tarv::app::software_quick_rendering([](const char*) { return false; }, nullptr));
}

// Only the exact strings "dark" and "light" override the second argument. Another case, a number,
// a missing key or settings that are not an object fall back to it.
TEST(ShellRules, StartupSchemeAndQuery) {
  EXPECT_EQ(startup_scheme(Json{{"appTheme", "dark"}}, "light"), "dark");
  EXPECT_EQ(startup_scheme(Json{{"appTheme", "light"}}, "dark"), "light");
  for (const Json& s : {Json{{"appTheme", "system"}}, Json{{"appTheme", "Dark"}}, Json{{"appTheme", 3}}, Json::object(),
                        Json::array({1, 2})}) {
    // Both fallbacks are tried for each input, so an implementation returning one fixed scheme
    // could not pass.
    EXPECT_EQ(startup_scheme(s, "dark"), "dark") << s.dump();
    EXPECT_EQ(startup_scheme(s, "light"), "light") << s.dump();
  }
  // When both flags are true the first one wins, giving tab=mediainfo. The second gives
  // tab=history only when the first is false, and with neither the tab parameter is left out.
  EXPECT_EQ(page_query(1700000000, true, true, "dark"), "?v=1700000000&tab=mediainfo&scheme=dark");
  EXPECT_EQ(page_query(5, false, true, "light"), "?v=5&tab=history&scheme=light");
  EXPECT_EQ(page_query(5, false, false, "light"), "?v=5&scheme=light");
}

// The fallback passed is true throughout, so a false can only have come from the file. The file is
// rewritten between calls without touching the paths, which requires each read to see the current
// contents.
TEST(ShellRules, SettingsReadFromDataFolder) {
  tarv::testing::TempDir dir;
  foundation::AppPaths p;
  p.documents_dir = dir.path();
  foundation::set_app_paths(p);
  EXPECT_TRUE(read_setting_bool("minimizeToTray", true));  // no file
  tarv::testing::write_file(dir / "app_settings.json", R"({"minimizeToTray": false, "appTheme": "dark"})");
  EXPECT_FALSE(read_setting_bool("minimizeToTray", true));
  EXPECT_EQ(read_settings_object().value("appTheme", ""), "dark");
  // A file that does not parse behaves like an absent one: the caller's fallback for a single
  // setting, an empty object for the whole.
  tarv::testing::write_file(dir / "app_settings.json", "{not json");
  EXPECT_TRUE(read_setting_bool("minimizeToTray", true));
  EXPECT_TRUE(read_settings_object().empty());
  // This is valid JSON but not an object, so there is no key to look up and the fallback applies
  // again.
  tarv::testing::write_file(dir / "app_settings.json", "[1]");
  EXPECT_TRUE(read_setting_bool("minimizeToTray", true));
  // The paths are shared by the process, so they are cleared to keep later tests from reading this
  // temporary folder.
  foundation::set_app_paths({});
}

TEST(ShellRules, TrayMenuLines) {
  // "checking" and "uptodate" show the same label but act differently: a click during a check does
  // nothing, so a second check is not started. An unknown version state, such as the empty status,
  // offers a check, and the version is left out of the label.
  struct Case {
    const char* status;
    const char* label;
    TrayUpdateAction action;
  } cases[] = {
      {"ready", "Update to Tarv 2.5.0", TrayUpdateAction::open_update_popup},
      {"available", "Download Tarv 2.5.0", TrayUpdateAction::start_check},
      {"downloading", "Downloading Tarv 2.5.0...", TrayUpdateAction::nothing},
      {"checking", "Check for updates", TrayUpdateAction::nothing},
      {"uptodate", "Check for updates", TrayUpdateAction::start_check},
      {"failed", "Check for updates", TrayUpdateAction::start_check},
      {"", "Check for updates", TrayUpdateAction::start_check},
  };
  for (const auto& c : cases) {
    auto lines = tray_menu_items(c.status, "2.5.0");
    // The three lines are indexed next, so a wrong count must end the test here.
    ASSERT_EQ(lines.size(), 3u);
    // The number in each pair is the item's id, not its position: the update line has id 3 but
    // sits second, before Quit with id 2.
    EXPECT_EQ(lines[0], (std::pair<int, std::string>{1, "Open Tarv"}));
    EXPECT_EQ(lines[1], (std::pair<int, std::string>{3, c.label}));
    EXPECT_EQ(lines[2], (std::pair<int, std::string>{2, "Quit"}));
    EXPECT_EQ(tray_update_action(c.status), c.action) << c.status;
  }
}

TEST(ShellRules, DroppedPaths) {
  // Builds the part of a drop event that dropped_paths reads, an object with dataTransfer.files.
  auto files = [](Json list) { return Json{{"dataTransfer", {{"files", list}}}}; };
  EXPECT_EQ(dropped_paths(files(Json::array({{{"path", "/a b/x.mp4"}}, {{"path", "/c/é.mkv"}}}))),
            (std::vector<std::string>{"/a b/x.mp4", "/c/é.mkv"}));
  // Bad entries are skipped one by one: no path, an empty path, a path that is a number, an entry
  // that is not an object. The valid one after them is still returned.
  EXPECT_EQ(dropped_paths(files(
                Json::array({{{"name", "web.png"}}, {{"path", ""}}, {{"path", 5}}, "x", {{"path", "/only.png"}}}))),
            (std::vector<std::string>{"/only.png"}));
  // Each level of the event can have the wrong type or be absent. The answer is then an empty
  // list, not an exception.
  for (const Json& bad : {Json(), Json("x"), Json::array(), Json{{"dataTransfer", 3}}, Json{{"dataTransfer", nullptr}},
                          Json{{"dataTransfer", {{"files", "nope"}}}}, Json{{"dataTransfer", Json::object()}}})
    EXPECT_TRUE(dropped_paths(bad).empty()) << bad.dump();
}

// Links dragged from a browser: the URL list when it has web links, else the lines of the text; only http and
// https, each once, trimmed; files, other schemes and comment lines are not links.
TEST(ShellRules, DroppedLinks) {
  using V = std::vector<std::string>;
  struct Case {
    V urls;
    std::string text;
    V links;
  };
  const Case cases[] = {
      {{"https://x.org/v?a=1"}, "", {"https://x.org/v?a=1"}},
      {{"HTTP://X.org/a", "https://x.org/b", "https://x.org/b"}, "", {"HTTP://X.org/a", "https://x.org/b"}},
      {{"file:///tmp/a.mp4", "ftp://x/y", "javascript:alert(1)"}, "", {}},
      {{}, "# a comment\r\nhttps://x.org/1\r\n  http://x.org/2  \nnot a link\n", {"https://x.org/1", "http://x.org/2"}},
      {{"https://x.org/list"}, "https://x.org/text", {"https://x.org/list"}},
      {{}, "https://x.org/a b", {}},
      {{}, "https://", {}},
      {{}, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dropped_links(c.urls, c.text), c.links) << c.text;
  V many;
  // The addresses are all different, so the drop from 80 to 50 comes from the limit on links, not
  // from removing duplicates.
  for (int i = 0; i < 80; ++i) many.push_back("https://x.org/" + std::to_string(i));
  EXPECT_EQ(dropped_links(many, "").size(), 50u);
}

// Each script tests that the page's function exists before calling it, so one that runs before the
// page has defined its handlers does nothing instead of throwing.
TEST(ShellRules, PageScripts) {
  EXPECT_EQ(link_drop_script({"https://x.org/\"a\"\xe2\x80\xa8"}),
            R"(window.tarvOnLinkDrop && window.tarvOnLinkDrop(["https://x.org/\"a\"\u2028"]))");
  EXPECT_EQ(drag_state_script(true), "window.tarvDragState && window.tarvDragState(true)");
  EXPECT_EQ(quit_confirm_script(), "window.tarvConfirmQuit && window.tarvConfirmQuit()");
  EXPECT_EQ(file_drop_script({"/tmp/\xc3\xa9\"q\".mp4"}),
            R"(window.tarvOnFileDrop && window.tarvOnFileDrop(["/tmp/\u00e9\"q\".mp4"]))");
  EXPECT_EQ(
      settings_push_script(Json{{"appTheme", "dark"}, {"minimizeToTray", true}}),
      R"(window.applyInitialSettings && window.applyInitialSettings({"appTheme": "dark", "minimizeToTray": true}))");
  // One path goes to openMediaFile, whereas a newline between paths switches to the drop handler.
  // Only part of the script is compared here.
  EXPECT_NE(handoff_script("/x.mp4").find(R"(window.openMediaFile("/x.mp4"))"), std::string::npos);
  // Several files of one later launch go to the page together, as a drop of them.
  EXPECT_EQ(handoff_script("/x.mp4\n/y.mkv"),
            R"(window.tarvOnFileDrop && window.tarvOnFileDrop(["/x.mp4", "/y.mkv"]))");
  EXPECT_TRUE(is_resize_edge("bottomright"));
  // Edge names are matched exactly, in lower case.
  EXPECT_FALSE(is_resize_edge("Top"));
  EXPECT_FALSE(is_resize_edge(""));
}

TEST(StartupDebugLog, AppendsTaggedLinesAndSwallowsFailures) {
  tarv::testing::TempDir dir;
  set_startup_debug_path(dir / "startup_debug.txt");
  log_main("Starting main()...");
  trace("Initializing Backend...");
  trace("Fenêtre");
  startup_debug_plain("webview cleanup");
  const std::string text = tarv::testing::read_file(dir / "startup_debug.txt");
  // The time stamp must carry six digits of fractional seconds. It varies from run to run, so the
  // script below checks its form and strips it, leaving text that can be compared.
  const std::string re = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] )";
  // The last piece after splitting is the empty one behind the final newline, hence [:-1]. A line
  // without a valid stamp comes out with BAD: in front and so fails the comparison with its text
  // visible.
  auto lines =
      tarv::testing::python("import re,sys\nfor l in sys.stdin.read().split('\\n')[:-1]:\n  m=re.fullmatch(r'" + re +
                                "(.*)',l)\n  print(m.group(1) if m else 'BAD:'+l)\n",
                            text);
  EXPECT_EQ(lines, "[MAIN] Starting main()...\n[TRACE] Initializing Backend...\n[TRACE] Fenêtre\nwebview cleanup\n");
  // The parent folders are not created on demand, so this path cannot be opened.
  set_startup_debug_path(dir / "missing" / "folder" / "startup_debug.txt");
  trace("lost");  // no folder: skipped without a failure
  // Clears the shared path so that later tests do not write into this folder.
  set_startup_debug_path({});
}

namespace {
// Stands in for the real window: it records what the commands ask for and gives back whatever the
// test put in answer. An empty answer plays the part of a cancelled dialog.
class FakeHost : public WindowHost {
 public:
  Json window_action(const std::string& action, const std::string& edge) override {
    // Action and edge are joined with a colon, so an action without an edge ends in one, as in
    // "toggle_maximize:".
    actions.push_back(action + ":" + edge);
    return Json{{"ok", true}};
  }
  Json window_state() override { return Json{{"ok", true}, {"maximized", false}}; }
  std::vector<std::string> file_dialog(DialogKind kind, bool multiple, const std::string& directory,
                                       const std::string& filename, const std::vector<std::string>&) override {
    dialogs.push_back({kind, multiple, directory, filename});
    return answer;
  }
  struct Dialog {
    DialogKind kind;
    bool multiple;
    std::string directory, filename;
  };
  std::vector<std::string> actions;
  std::vector<Dialog> dialogs;
  std::vector<std::string> answer;
};
}  // namespace

// The window host is shared by the process, so the test sets it to null, then to a fake, and back
// to null at the end. The commands look it up at each call, which is why the same functions answer
// differently in the two halves.
TEST(WindowCommands, WithoutAndWithAWindow) {
  set_window_host(nullptr);
  for (const Json& r :
       {tarv::app::window_minimize(), tarv::app::window_toggle_maximize(), tarv::app::window_close(),
        tarv::app::window_state(), tarv::app::window_start_move(), tarv::app::window_start_resize("top")})
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", "Window not found"}}));
  EXPECT_EQ(tarv::app::browse_input(), Json());
  // Not every command needs a window: revealing reports ok with revealed false, and a resize
  // request is simply accepted.
  EXPECT_EQ(tarv::app::window_reveal(), (Json{{"ok", true}, {"revealed", false}}));
  EXPECT_EQ(tarv::app::resize_window("logs"), (Json{{"ok", true}}));
  // The default of true makes a reply without "ok" fail this check.
  EXPECT_EQ(tarv::app::set_taskbar_progress(0.5, "paused").value("ok", true), false);
  EXPECT_TRUE(tarv::app::flash_taskbar_icon().contains("reason"));
  EXPECT_EQ(tarv::app::get_desktop_shell(), (Json{{"ok", true}, {"available", true}}));
  // The frame's page methods record the page's scheme and veil; Linux has no native border to colour.
  auto& cadre = plateforme::fenetre::cadre();
  // Unrecognised schemes must leave the recorded value alone, so it is still 0 after the loop.
  for (const Json& scheme : {Json("system"), Json("Dark"), Json(3), Json()})
    EXPECT_EQ(tarv::app::set_frame_scheme(scheme), (Json{{"ok", false}})) << scheme.dump();
  EXPECT_EQ(cadre.scheme_page.load(), 0);
  // ok is false because there is no native border to change, yet the scheme is still recorded.
  // Callers cannot read ok as a sign that nothing was stored.
  EXPECT_EQ(tarv::app::set_frame_scheme("dark"), (Json{{"ok", false}}));
  EXPECT_EQ(cadre.scheme_page.load(), 2);
  EXPECT_EQ(tarv::app::set_dark_frame(true), (Json{{"ok", false}}));
  EXPECT_EQ(cadre.voile_page.load(), 0x2C2D2Eu);
  // The number 0 is taken as false and clears the veil colour recorded by the call before.
  EXPECT_EQ(tarv::app::set_dark_frame(0), (Json{{"ok", false}}));
  EXPECT_EQ(cadre.voile_page.load(), 0u);
  // cadre() hands out a shared object, so the scheme is put back for later tests.
  cadre.scheme_page.store(0);
  // A value that is not a number gives the ordinary "not available" reply, not an exception.
  EXPECT_EQ(tarv::app::set_taskbar_progress("abc", "normal"),
            (Json{{"ok", false}, {"reason", "Taskbar progress is not available on Linux"}}));

  auto host = std::make_shared<FakeHost>();
  set_window_host(host);
  // The edge is checked before the host is called, and the message repeats the input, with null
  // written as None.
  EXPECT_EQ(tarv::app::window_start_resize("Bottom"), (Json{{"ok", false}, {"error", "Unknown edge: Bottom"}}));
  EXPECT_EQ(tarv::app::window_start_resize(nullptr), (Json{{"ok", false}, {"error", "Unknown edge: None"}}));
  EXPECT_EQ(tarv::app::window_start_resize("bottomright"), (Json{{"ok", true}}));
  tarv::app::window_toggle_maximize();
  // Just two entries: the two refused edges never reached the window.
  EXPECT_EQ(host->actions, (std::vector<std::string>{"resize:bottomright", "toggle_maximize:"}));

  // Dialog answers as the page receives them.
  host->answer = {"/home/me/a.mp4"};
  EXPECT_EQ(tarv::app::browse_input(), Json("/home/me/a.mp4"));
  host->answer = {"/a", "/b", "/c"};
  // The shape of the reply depends on the count: one file is a plain string, several are an array.
  // The page has to handle both, and null for a cancelled dialog.
  EXPECT_EQ(tarv::app::browse_input(), Json::array({"/a", "/b", "/c"}));
  host->answer = {"/home/me/Videos"};
  // With no file name the folder dialog is used, and the folder comes back with a slash at the end
  // so that a name can be appended directly.
  EXPECT_EQ(tarv::app::browse_output(nullptr, "/ignored"), Json("/home/me/Videos/"));
  EXPECT_EQ(host->dialogs.back().kind, WindowHost::DialogKind::folder);
  host->answer = {"/"};
  // An empty name counts as no name, and the root keeps its single slash instead of becoming "//".
  EXPECT_EQ(tarv::app::browse_output("", nullptr), Json("/"));
  host->answer = {"/out/name.mp4"};
  // With a file name the save dialog opens instead, in the given directory, and its path is
  // returned unchanged.
  EXPECT_EQ(tarv::app::browse_output("name.mp4", "/out"), Json("/out/name.mp4"));
  EXPECT_EQ(host->dialogs.back().kind, WindowHost::DialogKind::save);
  EXPECT_EQ(host->dialogs.back().directory, "/out");
  host->answer = {"/media"};
  // Unlike browse_output, this returns the folder without a slash at the end.
  EXPECT_EQ(tarv::app::browse_media_folder(), Json("/media"));
  host->answer = {};
  EXPECT_EQ(tarv::app::browse_output("x.mp4", nullptr), Json());
  EXPECT_EQ(tarv::app::browse_media_folder(), Json());
  set_window_host(nullptr);
}

TEST(StartupFile, TakenOnce) {
  set_startup_file(std::string("/tmp/clip.mp4"));
  // Reading hands the file over and clears it, so a page that asks again, as after a reload, does
  // not open it twice. "paths" stays empty because only set_startup_files fills it.
  EXPECT_EQ(tarv::app::get_startup_file(),
            (Json{{"path", "/tmp/clip.mp4"}, {"paths", Json::array()}, {"missing", Json::array()}}));
  EXPECT_EQ(tarv::app::get_startup_file(),
            (Json{{"path", nullptr}, {"paths", Json::array()}, {"missing", Json::array()}}));
  // Every file of the command line, those found and those that are not, for the page to open and to say.
  set_startup_file(std::string("/tmp/a.mp4"));
  // The first list holds the whole command line and the second the files not found. "paths" is the
  // first without the second, in the same order: a.mp4 and b.mp4.
  tarv::config::set_startup_files({"/tmp/a.mp4", "/tmp/gone.mp4", "/tmp/b.mp4"}, {"/tmp/gone.mp4"});
  EXPECT_EQ(tarv::app::get_startup_file(), (Json{{"path", "/tmp/a.mp4"},
                                                 {"paths", Json::array({"/tmp/a.mp4", "/tmp/b.mp4"})},
                                                 {"missing", Json::array({"/tmp/gone.mp4"})}}));
  EXPECT_EQ(tarv::app::get_startup_file()["paths"], Json::array());
}

// One failing step must not keep the later ones from running. Each step notes its name before it
// throws or returns, so order shows what was reached, not what succeeded.
TEST(Shutdown, StepsInOrderWithTheirLines) {
  tarv::testing::TempDir dir;
  foundation::AppPaths p;
  p.documents_dir = dir.path();
  foundation::set_app_paths(p);
  ASSERT_TRUE(foundation::setup_app_logger(dir / "app.log"));
  std::vector<std::string> order;
  ShutdownSteps steps;
  steps.telemetry_end = [&] { order.push_back("telemetry"); };
  // A std::exception is caught and its text printed, which gives the "boom" line in the output.
  steps.stop_running_job = [&]() -> std::optional<int> {
    order.push_back("job");
    throw std::runtime_error("boom");
  };
  steps.stop_auth_popup = [&] {
    order.push_back("auth");
    return false;
  };
  steps.close_player = [&] { order.push_back("player"); };
  // An int is not a std::exception, so this checks that the cleanup catches other thrown types
  // too. It leaves no line on standard output, and the tray and web views are still handled.
  steps.stop_video_server = [&] {
    order.push_back("video");
    throw 1;
  };
  steps.remove_tray_icon = [&] { order.push_back("tray"); };
  steps.cleanup_webviews = [&] { order.push_back("webviews"); };
  ::testing::internal::CaptureStdout();
  run_shutdown_cleanup(steps);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(order, (std::vector<std::string>{"telemetry", "job", "auth", "player", "video", "tray", "webviews"}));
  // The exact match also shows which steps stay silent: the popup step returned false, meaning
  // nothing to report, and adds no line.
  EXPECT_EQ(out, "[Cleanup] Error terminating active process: boom\n[Cleanup] Native player window destroyed.\n");
  EXPECT_NE(tarv::testing::read_file(dir / "app.log").find("[INFO] Main window closed, starting shutdown cleanup"),
            std::string::npos);
  // The logger and paths are shared by the process and point into this temporary folder, so both
  // are reset before it goes away.
  foundation::reset_app_logger();
  foundation::set_app_paths({});
}
