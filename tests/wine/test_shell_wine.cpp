// The Windows window shell run for real under wine, over the stand-in web-view runtime (WebView2Loader.dll
// beside this program): the web view's set-up in order on the UI thread, the frameless and cloaked window
// until the page's reveal, page calls answered through the message channel, callbacks reaching the page in
// order, dropped files, links and permissions, the close to the tray and the quit from the tray's menu, and
// a start in the tray. Each test runs one window in its own process (the window layer's state is
// process-wide): the test's thread runs the loop, a driver thread plays the page through the stand-in's
// control function and the findings are checked once the window has closed.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_common/shell_rules.h"
#include "batch_calls.h"
#include "app/shell_windows/webview_shell.h"
#include "config/config.h"
#include "foundation/pyjson.h"
#include "jobs/page_sink.h"
#include "plateforme/plateforme_fenetre.h"

namespace fs = std::filesystem;
namespace fw = tarv::plateforme::fenetre;
namespace ws = tarv::app::winshell;
using tarv::Json;

namespace {

fs::path exe_dir() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path();
}

// The stand-in's control function, from the same module the shell loads.
class StandIn {
 public:
  StandIn() {
    HMODULE m = LoadLibraryW((exe_dir() / "WebView2Loader.dll").wstring().c_str());
    fn_ = m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "tarv_standin_command"))) : nullptr;
  }
  bool loaded() const { return fn_ != nullptr; }
  Json cmd(const Json& c) {
    const std::string line = c.dump();
    std::string out(1 << 16, '\0');
    int n = fn_(line.c_str(), out.data(), static_cast<int>(out.size()));
    if (n >= static_cast<int>(out.size())) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      n = fn_(line.c_str(), out.data(), static_cast<int>(out.size()));
    }
    out.resize(static_cast<size_t>(n));
    return Json::parse(out);
  }
  Json journal() { return cmd({{"cmd", "journal"}})["records"]; }
  // The first record that `match` accepts, waiting up to `ms` (a loaded machine can keep wine's threads
  // waiting for seconds, so the default is well past that).
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (const auto& r : journal())
        if (match(r)) return r;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  using Fn = int (*)(const char*, char*, int);
  Fn fn_ = nullptr;
};

bool is(const Json& r, const std::string& what, const std::string& name) {
  return r.value("what", "") == what && r.value("name", "") == name;
}

bool wait_until(const std::function<bool()>& done, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What the driver saw, checked on the test's thread once the loop has returned (the test framework here is
// built without thread support).
struct Findings {
  std::mutex m;
  std::vector<std::string> failures;
  void check(bool ok, const std::string& what) {
    if (ok) return;
    std::lock_guard l(m);
    failures.push_back(what);
  }
};

const std::string ORIGIN = "http://127.0.0.1:49777";
const std::string PREFIX = "/t0ken/";
const std::string PAGE = ORIGIN + PREFIX + "index.html?v=1&scheme=dark";

struct Fixture {
  StandIn standin;
  Findings findings;
  std::vector<std::string> opened;                   // addresses handed to the system browser
  std::vector<std::string> reports;                  // callbacks that did not reach the page
  std::vector<std::pair<std::string, DWORD>> calls;  // page methods and their threads
  std::vector<std::string> unanswered;               // page calls that got no answer, with what the view saw
  std::atomic<int> hidden{0};
  std::atomic<bool> job_running{false};
  std::atomic<bool> minimize{true};
  std::mutex m;
  DWORD ui_thread = GetCurrentThreadId();

  ws::ShellOptions options(const std::string& name, std::function<void()> drive) {
    ws::ShellOptions o;
    o.page_url = PAGE;
    o.origin = ORIGIN;
    o.page_prefix = PREFIX;
    o.scheme = "dark";
    o.width = 800;
    o.height = 520;
    o.loader = exe_dir() / "WebView2Loader.dll";
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    o.user_data_folder = fs::path(tmp) / ("tarv-shell-" + name);
    o.call_page = [this](const std::string& method, const Json& args) -> Json {
      {
        std::lock_guard l(m);
        calls.emplace_back(method, GetCurrentThreadId());
      }
      if (method == "window_reveal") return Json{{"ok", true}, {"revealed", fw::reveal_main()}};
      if (method == "echo") return Json{{"ok", true}, {"args", args}};
      return Json{{"ok", false}, {"error", "Unknown method: " + method}};
    };
    o.minimize_to_tray = [this] { return minimize.load(); };
    o.job_running = [this] { return job_running.load(); };
    o.tray_menu_items = [] { return tarv::app::tray_menu_items("idle", ""); };
    o.on_hidden_to_tray = [this] { ++hidden; };
    o.open_external = [this](const std::string& url) {
      std::lock_guard l(m);
      opened.push_back(url);
    };
    o.report = [this](const std::string& line) {
      std::lock_guard l(m);
      reports.push_back(line);
    };
    o.before_loop = [drive = std::move(drive)] { std::thread(drive).detach(); };
    return o;
  }

  // The page's bridge posts one call; the answer's text as the page would parse it.
  std::optional<Json> page_call(const std::string& id, const std::string& method, const std::string& args,
                                const std::string& source = "") {
    Json c{{"cmd", "post"}, {"message", {{"tarv", "call"}, {"id", id}, {"method", method}, {"args", args}}}};
    if (!source.empty()) c["source"] = source;
    const Json posted = standin.cmd(c);
    if (posted.value("ok", false) != true) {
      std::lock_guard l(m);
      unanswered.push_back(id + ": the stand-in did not post it: " + posted.dump());
      return std::nullopt;
    }
    auto r = standin.wait_for([&](const Json& r) {
      if (!is(r, "call", "ICoreWebView2::PostWebMessageAsJson")) return false;
      auto m = Json::parse(r["args"]["json"].get<std::string>());
      return m.value("tarv", "") == "answer" && m.value("id", "") == id;
    });
    if (!r) {
      // What the stand-in saw of it, for the failure's message: the last records of its journal.
      const Json all = standin.journal();
      std::string seen;
      for (size_t i = all.size() > 12 ? all.size() - 12 : 0; i < all.size(); ++i)
        seen += " | " + all[i].value("what", "") + " " + all[i].value("name", "");
      std::lock_guard l(m);
      unanswered.push_back(id + ":" + seen);
      return std::nullopt;
    }
    return Json::parse(Json::parse((*r)["args"]["json"].get<std::string>())["text"].get<std::string>());
  }

  bool page_loaded() {
    return standin.wait_for([](const Json& r) { return is(r, "event", "NavigationCompleted"); }).has_value();
  }

  void finish() { fw::quit_main_window(); }

  void expect_clean() {
    for (const auto& f : findings.failures) ADD_FAILURE() << f;
    for (const auto& u : unanswered) ADD_FAILURE() << "no answer to " << u;
  }
};

// The names of the calls and events of the journal, in order.
std::vector<std::string> names(const Json& journal) {
  std::vector<std::string> out;
  for (const auto& r : journal) out.push_back(r.value("name", ""));
  return out;
}

// Whether `wanted` appears in `all` in this order (other entries may come between).
bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  size_t i = 0;
  for (const auto& n : all)
    if (i < wanted.size() && n == wanted[i]) ++i;
  return i == wanted.size();
}

}  // namespace

TEST(WineShell, WebViewSetUpFramelessCloakAndPageCalls) {
  Fixture f;
  ASSERT_TRUE(f.standin.loaded());
  fw::Handle armed_at_show = 0;
  const int rc = ws::run(f.options("setup", [&f, &armed_at_show] {
    auto& c = f.findings;
    c.check(f.page_loaded(), "the page's navigation never completed");
    const auto hwnd = reinterpret_cast<HWND>(ws::window_handle());
    // Before-show: subclassed (no caption) and cloaked, the reveal pending for the page.
    armed_at_show = fw::reveal_slot().peek();
    c.check(fw::cadre().hwnd.load() == reinterpret_cast<fw::Handle>(hwnd), "the frameless procedure is not installed");
    RECT rc{};
    GetWindowRect(hwnd, &rc);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    c.check(origin.y == rc.top, "the client area does not start at the window's top");
    c.check(wait_until([hwnd] { return IsWindowVisible(hwnd) != 0; }), "the window was never shown");

    // The page's first render reveals the window once, through its page call.
    auto revealed = f.page_call("c1", "window_reveal", "[]");
    c.check(revealed && *revealed == Json{{"ok", true}, {"revealed", true}},
            "window_reveal: " + (revealed ? revealed->dump() : std::string("no answer")));
    c.check(fw::reveal_slot().peek() == 0, "the reveal is still pending");
    auto again = f.page_call("c2", "window_reveal", "[]");
    c.check(again && (*again)["revealed"] == false, "a second reveal found a window");

    // Arguments as the page sends them; refusals of bad arguments and of other pages.
    auto echo = f.page_call("c3", "echo", R"([1, "\u00e9t\u00e9", null])");
    c.check(echo && *echo == Json{{"ok", true}, {"args", Json::array({1, "\u00e9t\u00e9", nullptr})}},
            "echo: " + (echo ? echo->dump() : std::string("no answer")));
    auto bad = f.page_call("c4", "echo", "{}");
    c.check(bad && (*bad)["error"] == "Arguments must be a JSON array.", "bad arguments were not refused");
    for (const std::string& other : {std::string("https://elsewhere.example/t0ken/x"), ORIGIN + "/other/index.html",
                                     std::string("http://127.0.0.1:4977") + PREFIX + "index.html"}) {
      auto refused = f.page_call("c5", "echo", "[]", other);
      c.check(refused && (*refused)["error"] == "This page may not call the application",
              "a call from " + other + " was answered");
    }
    f.finish();
  }));
  EXPECT_EQ(rc, 0);
  f.expect_clean();
  EXPECT_NE(armed_at_show, 0) << "the window was not cloaked until the page's reveal";

  const Json journal = f.standin.journal();
  for (const auto& r : journal) {
    EXPECT_TRUE(r.value("ui", false) || r.value("what", "") == "event") << "off the UI thread: " << r.dump();
    EXPECT_NE(r.value("what", ""), "wrong_thread") << r.dump();
  }
  // The set-up in order: a private controller on the window, the page's background, the bridge before the
  // page, drag areas and the start-up scheme before the first navigation, the scheme left to the system after.
  EXPECT_TRUE(in_order(
      names(journal),
      {"CreateCoreWebView2EnvironmentWithOptions", "environment created",
       "ICoreWebView2Environment10::CreateCoreWebView2ControllerOptions",
       "ICoreWebView2ControllerOptions::put_IsInPrivateModeEnabled",
       "ICoreWebView2Environment10::CreateCoreWebView2ControllerWithOptions", "controller created",
       "ICoreWebView2Controller2::put_DefaultBackgroundColor", "ICoreWebView2Controller::put_Bounds",
       "ICoreWebView2Controller::put_IsVisible", "ICoreWebView2::add_WebMessageReceived",
       "ICoreWebView2::AddScriptToExecuteOnDocumentCreated",
       "ICoreWebView2Settings::put_IsNonClientRegionSupportEnabled", "ICoreWebView2Profile::put_PreferredColorScheme",
       "ICoreWebView2::Navigate", "NavigationStarting", "NavigationCompleted",
       "ICoreWebView2Profile::put_PreferredColorScheme", "ICoreWebView2Controller::Close"}))
      << journal.dump(1);
  for (const auto& r : journal) {
    const std::string n = r.value("name", "");
    if (n == "CreateCoreWebView2EnvironmentWithOptions")
      EXPECT_NE(r["args"]["user_data_folder"].get<std::string>().find("tarv-shell-setup"), std::string::npos);
    if (n == "ICoreWebView2Environment10::CreateCoreWebView2ControllerWithOptions")
      EXPECT_TRUE(r["args"]["in_private"]);
    if (n == "ICoreWebView2Controller2::put_DefaultBackgroundColor")
      EXPECT_EQ(r["args"]["argb"], Json::array({255, 0x1a, 0x1a, 0x18})) << "the dark background";
    if (n == "ICoreWebView2::Navigate") EXPECT_EQ(r["args"]["uri"], PAGE);
    if (n == "ICoreWebView2::AddScriptToExecuteOnDocumentCreated") {
      const std::string script = r["args"]["script"];
      EXPECT_NE(script.find("chrome.webview"), std::string::npos);
      EXPECT_NE(script.find(tarv::foundation::py_dumps(Json(ORIGIN))), std::string::npos);
    }
  }
  std::vector<int> schemes;
  for (const auto& r : journal)
    if (r.value("name", "") == "ICoreWebView2Profile::put_PreferredColorScheme") schemes.push_back(r["args"]["value"]);
  EXPECT_EQ(schemes, (std::vector<int>{2, 0})) << "dark for the first load, then the system's";
  for (const auto& [method, thread] : f.calls) EXPECT_NE(thread, f.ui_thread) << method << " ran on the UI thread";
  EXPECT_EQ(f.calls.size(), 3u) << "two reveals and the echo; never bad arguments nor the other pages' calls";
}

TEST(WineShell, CallbacksDropsLinksAndPermissions) {
  Fixture f;
  ASSERT_TRUE(f.standin.loaded());
  std::vector<std::string> scripts;
  const int rc = ws::run(f.options("callbacks", [&f] {
    auto& c = f.findings;
    c.check(f.page_loaded(), "the page's navigation never completed");
    auto channel = ws::page_channel();
    auto sink = channel->sink();
    // A job's callbacks from a job thread, in order, without waiting for the page.
    const std::vector<std::pair<std::string, Json>> job = {
        {"onLog", Json::array({"[download] first"})},
        {"onProgress", Json::array({12.5, "1.0MiB/s", "00:03"})},
        {"onOutputDetected", Json::array({"C:\\Out\\clip.mp4"})},
        {"onLog", Json::array({"[download] second"})},
        {"onComplete", Json::array({true, "", false, nullptr, nullptr})}};
    std::thread worker([&] {
      for (const auto& [name, args] : job) sink->deliver_callback(name, args);
    });
    worker.join();
    std::vector<std::string> wanted;
    for (const auto& [name, args] : job) wanted.push_back(tarv::jobs::react_callback_script(name, args));
    c.check(f.standin
                .wait_for([&](const Json& r) {
                  return is(r, "call", "ICoreWebView2::ExecuteScript") &&
                         tarv::testing::written_out_calls(r["args"]["script"].get<std::string>(),
                                                          tarv::jobs::react_callback_script)
                                 .find(wanted.back()) != std::string::npos;
                })
                .has_value(),
            "onComplete never reached the page");
    std::string all;
    for (const auto& r : f.standin.journal())
      if (is(r, "call", "ICoreWebView2::ExecuteScript"))
        all += tarv::testing::written_out_calls(r["args"]["script"].get<std::string>(),
                                                tarv::jobs::react_callback_script) +
               "\n";
    size_t at = 0;
    for (const auto& w : wanted) {
      const size_t p = all.find(w, at);
      c.check(p != std::string::npos, "out of order or missing: " + w);
      if (p != std::string::npos) at = p + w.size();
    }

    // Evaluations wait for the page's answer: its value, or its error.
    f.standin.cmd({{"cmd", "answer"}, {"contains", "__probe__"}, {"result", Json("{\"v\": 42}").dump()}});
    f.standin.cmd({{"cmd", "answer"}, {"contains", "__boom__"}, {"result", Json("{\"e\": \"boom\"}").dump()}});
    auto probe = channel->evaluate("window.__probe__");
    c.check(probe.ok && probe.value == 42, "evaluation value: " + probe.value.dump() + " " + probe.error);
    auto boom = channel->evaluate("window.__boom__()");
    c.check(!boom.ok && boom.error == "boom", "evaluation error: " + boom.error);

    // Files dropped on the window reach the page with their full paths; a file without one is skipped.
    f.standin.cmd({{"cmd", "drop"}, {"paths", {"C:\\Media\\clip one.mp4", "", "D:\\\u00e9t\u00e9.png"}}});
    const std::string drop = tarv::app::file_drop_script({"C:\\Media\\clip one.mp4", "D:\\\u00e9t\u00e9.png"});
    c.check(f.standin
                .wait_for([&](const Json& r) {
                  return is(r, "call", "ICoreWebView2::ExecuteScript") && r["args"]["script"] == drop;
                })
                .has_value(),
            "the drop did not reach the page");
    f.standin.cmd({{"cmd", "drop"}, {"paths", {"C:\\x.mp4"}}, {"source", "https://elsewhere.example/"}});

    // The page stays on its own origin: a link elsewhere opens outside, a new window too.
    auto nav = f.standin.cmd({{"cmd", "navigate"}, {"uri", "https://example.org/page"}, {"user", true}});
    c.check(nav["source"] == PAGE, "a link elsewhere left the page");
    f.standin.cmd({{"cmd", "navigate"}, {"uri", "https://example.org/script"}, {"user", false}});
    auto win = f.standin.cmd({{"cmd", "new_window"}, {"uri", "https://example.org/new"}});
    c.check(win["handled"] == true, "a new window was not handled");
    // Permissions: the page's own origin gets the clipboard and capture, nothing else, nobody else.
    struct P {
      std::string uri;
      int kind, state;
    };
    for (const P& p : {P{PAGE, 6, 1}, P{PAGE, 1, 1}, P{PAGE, 3, 2}, P{"https://elsewhere.example/", 6, 2}}) {
      auto r = f.standin.cmd({{"cmd", "permission"}, {"uri", p.uri}, {"kind", p.kind}});
      c.check(r["state"] == p.state, "permission " + std::to_string(p.kind) + " for " + p.uri + ": " + r.dump());
    }
    f.finish();
  }));
  EXPECT_EQ(rc, 0);
  f.expect_clean();
  EXPECT_EQ(f.opened, (std::vector<std::string>{"https://example.org/page", "https://example.org/new"}));
  for (const auto& r : f.standin.journal())
    if (is(r, "call", "ICoreWebView2::ExecuteScript"))
      EXPECT_EQ(r["args"]["script"].get<std::string>().find("C:\\\\x.mp4"), std::string::npos) << "another page's drop";
  // Once the window is gone a callback is reported, never sent.
  tarv::app::winshell::page_channel()->sink()->deliver_callback("onLog", Json::array({"late"}));
  EXPECT_EQ(f.reports, (std::vector<std::string>{"Error calling React callback onLog: Main window is closed"}));
}

TEST(WineShell, CloseHidesToTheTrayAndTheTrayQuits) {
  Fixture f;
  ASSERT_TRUE(f.standin.loaded());
  const int rc = ws::run(f.options("tray", [&f] {
    auto& c = f.findings;
    c.check(f.page_loaded(), "the page's navigation never completed");
    const auto hwnd = reinterpret_cast<HWND>(ws::window_handle());
    c.check(wait_until([hwnd] { return IsWindowVisible(hwnd) != 0; }), "the window was never shown");
    // The close button hides to the tray while the setting is on; the tray's Open brings it back.
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    c.check(wait_until([hwnd] { return IsWindowVisible(hwnd) == 0; }), "the close did not hide the window");
    c.check(wait_until([&f] { return f.hidden.load() == 1; }), "the held engines were not released at the hide");
    c.check(IsWindow(hwnd) != 0, "the close destroyed the window");
    c.check(wait_until([] { return fw::tray_hwnd() != 0; }), "no tray window");
    const auto tray = reinterpret_cast<HWND>(fw::tray_hwnd());
    PostMessageW(tray, tarv::config::TRAY_ICON_CALLBACK_MSG, 1, WM_LBUTTONDBLCLK);
    c.check(wait_until([hwnd] { return IsWindowVisible(hwnd) != 0; }), "the tray's double click did not show it");
    // With the setting off and a job running, the page is asked to confirm before anything closes.
    f.minimize = false;
    f.job_running = true;
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    c.check(f.standin
                .wait_for([](const Json& r) {
                  return is(r, "call", "ICoreWebView2::ExecuteScript") &&
                         r["args"]["script"].get<std::string>().find(tarv::app::quit_confirm_script()) !=
                             std::string::npos;
                })
                .has_value(),
            "the page was not asked to confirm the quit");
    c.check(IsWindow(hwnd) != 0, "the window closed while a job ran");
    // Quit from the tray's menu (Open, the update line, Quit): the window closes for good.
    f.minimize = true;
    PostMessageW(tray, tarv::config::TRAY_ICON_CALLBACK_MSG, 1, WM_RBUTTONUP);
    HWND menu = nullptr;
    c.check(
        wait_until([&menu] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); }),
        "the tray's menu did not open");
    for (int i = 0; i < 3; ++i) PostMessageW(tray, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(tray, WM_KEYDOWN, VK_RETURN, 0);
    if (!wait_until([hwnd] { return IsWindow(hwnd) == 0; })) {
      c.check(false, "Quit from the tray's menu did not close the window");
      f.finish();
    }
  }));
  EXPECT_EQ(rc, 0);
  f.expect_clean();
  EXPECT_TRUE(fw::tray_quitting());
  fw::remove_tray_icon();
}

TEST(WineShell, TrayStartHidesAfterTheFirstShowWithoutReveal) {
  Fixture f;
  ASSERT_TRUE(f.standin.loaded());
  RECT centred{};
  const int rc = ws::run([&] {
    auto o = f.options("traystart", [&f, &centred] {
      auto& c = f.findings;
      c.check(f.page_loaded(), "the page's navigation never completed");
      const auto hwnd = reinterpret_cast<HWND>(ws::window_handle());
      c.check(fw::reveal_slot().peek() == 0, "a start in the tray waits for no reveal");
      c.check(wait_until([hwnd] {
                RECT r{};
                GetWindowRect(hwnd, &r);
                return IsWindowVisible(hwnd) == 0 && r.left > -10000;
              }),
              "the window was not hidden and centred after its first show");
      GetWindowRect(hwnd, &centred);
      auto revealed = f.page_call("c1", "window_reveal", "[]");
      c.check(revealed && (*revealed)["revealed"] == false, "window_reveal found a window in a start in the tray");
      f.finish();
    });
    o.tray_start = true;
    return o;
  }());
  EXPECT_EQ(rc, 0);
  f.expect_clean();
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_GE(centred.left, work.left);
  EXPECT_GE(centred.top, work.top);
  EXPECT_EQ(f.hidden.load(), 1);
  fw::remove_tray_icon();
}

namespace {
// The dialog the shell shows for the window, once it is up.
HWND wait_dialog(HWND owner) {
  HWND found = nullptr;
  std::pair<HWND, HWND*> search(owner, &found);
  wait_until([&] {
    found = nullptr;
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* pair = reinterpret_cast<std::pair<HWND, HWND*>*>(p);
          wchar_t cls[16] = {};
          GetClassNameW(w, cls, 16);
          if (std::wstring(cls) == L"#32770" && GetWindow(w, GW_OWNER) == pair->first && IsWindowVisible(w)) {
            *pair->second = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return found != nullptr;
  });
  return found;
}
}  // namespace

TEST(WineShell, DialogsAnswerThePickedFileAndNothingWhenCancelled) {
  Fixture f;
  ASSERT_TRUE(f.standin.loaded());
  const fs::path picked = fs::temp_directory_path() / "tarv dialog \u00e9.mp4";
  { std::ofstream(picked) << "x"; }
  std::vector<std::string> first, second;
  const int rc = ws::run(f.options("dialogs", [&] {
    auto& c = f.findings;
    c.check(f.page_loaded(), "the page's navigation never completed");
    const auto hwnd = reinterpret_cast<HWND>(ws::window_handle());
    auto host = ws::window_host();
    // A bridge thread waits for the person; the dialog is the window's, on its UI thread.
    std::thread asker([&] { first = host->file_dialog(tarv::app::WindowHost::DialogKind::open, false, "", ""); });
    HWND dialog = wait_dialog(hwnd);
    c.check(dialog != nullptr, "no open dialog over the window");
    if (dialog) {
      HWND edit = FindWindowExW(dialog, nullptr, L"Edit", nullptr);
      for (HWND combo = nullptr; !edit && (combo = FindWindowExW(dialog, combo, L"ComboBoxEx32", nullptr));)
        edit = FindWindowExW(combo, nullptr, L"Edit", nullptr);
      c.check(edit != nullptr, "no file name field");
      SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(picked.wstring().c_str()));
      PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    }
    asker.join();
    std::thread canceller(
        [&] { second = host->file_dialog(tarv::app::WindowHost::DialogKind::folder, false, "", ""); });
    dialog = wait_dialog(hwnd);
    c.check(dialog != nullptr, "no folder dialog over the window");
    if (dialog) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    canceller.join();
    f.finish();
  }));
  EXPECT_EQ(rc, 0);
  f.expect_clean();
  EXPECT_EQ(first, (std::vector<std::string>{tarv::plateforme::detail::narrow(picked.wstring())}));
  EXPECT_TRUE(second.empty());
  fs::remove(picked);
}
