// The Windows window operations run for real (under wine in CI): the frameless procedure on a real
// window, the capture among candidate windows, the reveal, the web-view set-up on a recording stand-in,
// the tray driven by posted messages and its menu, and focus across processes.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plateforme/plateforme_fenetre.h"
#include "test_support/log_capture.h"

namespace fw = tarv::plateforme::fenetre;

namespace {
using fw::Handle;

// Runs this thread's message loop for about `ms` milliseconds. Windows made by the test thread
// receive their posted messages only while that thread pumps, so the tests call this instead of a
// plain sleep. The do-while drains the queue at least once, even for 0.
void pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Sleeps until input arrives or 10 ms pass. Without it the loop would spin at full speed, and
    // with no limit it could sleep past the deadline.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  } while (std::chrono::steady_clock::now() < end);
}

// Polls `done` and pumps between tries, so the awaited change may depend on this thread's own
// messages. The condition is tested before the clock: one that already holds returns true without
// pumping. `done` runs repeatedly, so any side effect in it must bear repetition.
bool wait_until(const std::function<bool()>& done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pump(10);
  }
  return true;
}

// Registers the window class on first use through the static initialiser, so repeated calls don't
// register it twice. DefWindowProcW gives its windows standard behaviour.
const wchar_t* test_class() {
  static const wchar_t* name = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TarvWineTestWnd";
    RegisterClassW(&wc);
    return L"TarvWineTestWnd";
  }();
  return name;
}

// The short pump lets the messages that follow creation be handled before the caller measures the
// window. The result is null on failure, and the window belongs to the calling thread, which must
// also be the one to destroy it.
HWND make_window(const wchar_t* title, DWORD style, int x, int y, int w, int h) {
  HWND hwnd =
      CreateWindowExW(0, test_class(), title, style, x, y, w, h, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  pump(30);
  return hwnd;
}

// Screen y of the client area's origin. Less the top of `window_rect`, it gives the height of the
// caption and top border; equal values mean the client area starts at the window's very top.
int client_top(HWND h) {
  POINT p{0, 0};
  ClientToScreen(h, &p);
  return p.y;
}

RECT window_rect(HWND h) {
  RECT rc{};
  GetWindowRect(h, &rc);
  return rc;
}

// The shell's web view as far as the frame needs it, recording every call.
struct RecordingView : fw::WebViewFrame {
  std::vector<std::string> calls;
  // Copied to the caller even when `handle_error` is set. An empty error stands for success, so a
  // handle of 0 with no error is a case of its own.
  Handle handle = 0;
  std::string handle_error;
  std::string native_handle(Handle& out) override {
    calls.push_back("native_handle");
    out = handle;
    return handle_error;
  }
  std::string enable_non_client_regions() override {
    calls.push_back("regions");
    return {};
  }
  // Any scheme other than Auto and Dark is recorded as Light.
  std::string set_preferred_color_scheme(fw::ColorScheme s) override {
    calls.push_back(s == fw::ColorScheme::Auto   ? "scheme Auto"
                    : s == fw::ColorScheme::Dark ? "scheme Dark"
                                                 : "scheme Light");
    return {};
  }
};
}  // namespace

TEST(WineFrame, FramelessProcedureOnARealWindow) {
  LogCapture log;
  HWND h = make_window(L"Tarv frame test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 60, 640, 420);
  ASSERT_NE(h, nullptr);
  // Kept for the end of the test, where the restored window must have this width and height again.
  const RECT before = window_rect(h);
  ASSERT_GT(client_top(h), before.top) << "a standard window has a caption";

  ASSERT_TRUE(fw::install_frameless(reinterpret_cast<Handle>(h)));
  pump(50);
  EXPECT_EQ(fw::cadre().hwnd.load(), reinterpret_cast<Handle>(h));
  EXPECT_TRUE(log.has("_install_frameless : barre de titre retiree"));
  RECT rc = window_rect(h);
  EXPECT_EQ(client_top(h), rc.top) << "the caption and top border became client area";
  POINT origin{0, 0};
  ClientToScreen(h, &origin);
  EXPECT_GT(origin.x, rc.left) << "the side borders stay";

  auto state = fw::window_state();
  EXPECT_TRUE(state.ok);
  EXPECT_TRUE(state.frameless);
  EXPECT_FALSE(state.maximized);

  // Active while it is the foreground window; another program's window in front makes it inactive.
  SetForegroundWindow(h);
  ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == h; }));
  EXPECT_TRUE(fw::window_state().active);
  // This window belongs to the test process too, so the check covers a different foreground
  // handle, not a different process.
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 300, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  SetForegroundWindow(other);
  ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == other; }));
  EXPECT_FALSE(fw::window_state().active);
  DestroyWindow(other);
  SetForegroundWindow(h);
  ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == h; }));
  EXPECT_TRUE(fw::window_state().active);

  // Maximised with its sizing frame: the client top sits below the frame Windows puts off-screen.
  ShowWindow(h, SW_MAXIMIZE);
  ASSERT_TRUE(wait_until([&] { return IsZoomed(h) != 0; }));
  pump(50);
  UINT dpi = GetDpiForWindow(h);
  // GetDpiForWindow gives 0 on failure; 96 is the standard unscaled DPI.
  if (dpi == 0) dpi = 96;
  rc = window_rect(h);
  EXPECT_EQ(client_top(h) - rc.top, GetSystemMetricsForDpi(33, dpi) + GetSystemMetricsForDpi(92, dpi));
  EXPECT_TRUE(fw::cadre().etat_reduit_ou_agrandi.load());
  EXPECT_TRUE(fw::window_state().maximized);
  EXPECT_EQ(fw::window_start_resize("top").error, "Window is maximized");
  // Asked while the window is still maximised, yet the answer is about the edge: the name is
  // checked before the maximised state.
  EXPECT_EQ(fw::window_start_resize("bottom").error, "Unknown edge: bottom");

  // Restore: the state flag follows, the guard holds only during the restore and the size comes back.
  ShowWindow(h, SW_RESTORE);
  ASSERT_TRUE(wait_until([&] { return IsZoomed(h) == 0; }));
  pump(50);
  EXPECT_FALSE(fw::cadre().etat_reduit_ou_agrandi.load());
  EXPECT_FALSE(fw::unpack_guard(fw::cadre().garde.load()).has_value());
  rc = window_rect(h);
  EXPECT_EQ(rc.right - rc.left, before.right - before.left);
  EXPECT_EQ(rc.bottom - rc.top, before.bottom - before.top);
  EXPECT_EQ(client_top(h), rc.top);

  // The border call reaches DWM (wine answers S_OK), and the page's scheme is recorded.
  EXPECT_TRUE(fw::set_frame_scheme("dark"));
  // "dark" is stored as 2. The refused "system" below must leave that 2 in place rather than reset
  // it.
  EXPECT_EQ(fw::cadre().scheme_page.load(), 2);
  EXPECT_FALSE(fw::set_frame_scheme("system"));
  EXPECT_EQ(fw::cadre().scheme_page.load(), 2);

  DestroyWindow(h);
  // Checked before the stored handle is cleared below, so the 0 can't come from that reset.
  EXPECT_EQ(fw::window_hwnd(), 0) << "a destroyed window is no longer a usable handle";
  // This state is shared by the whole process and outlives the test, so both values are put back
  // for the tests that follow.
  fw::cadre().hwnd.store(0);
  fw::cadre().scheme_page.store(0);
}

TEST(WineFrame, CaptureChoosesAmongThisProcessWindows) {
  LogCapture log;
  HWND small = make_window(L"Tarv", WS_POPUP | WS_VISIBLE, 10, 10, 200, 200);
  HWND other = make_window(L"Other", WS_POPUP | WS_VISIBLE, 10, 10, 150, 150);
  // The hidden window (360000 pixels) and the untitled one (490000) are the largest, so either
  // would win if visibility or title were ignored.
  HWND hidden = make_window(L"Tarv", WS_POPUP, 10, 10, 600, 600);
  HWND untitled = make_window(L"", WS_POPUP | WS_VISIBLE, 10, 10, 700, 700);
  ASSERT_TRUE(small && other && hidden && untitled);

  // No titled candidate (200 x 200 is not above 40000): the largest visible titled window of any title.
  fw::capture_main_hwnd(nullptr);
  // `small` covers 40000 pixels and `other` 22500, so the fallback takes `small` for its size, not
  // its title.
  EXPECT_EQ(fw::captured_main_hwnd(), reinterpret_cast<Handle>(small));

  // 201 x 200 is 40200, just above the limit of 40000, so this window now counts as a titled
  // candidate. It must beat the 160000 pixels of `bigger_other`, which shows that title comes
  // before size.
  HWND main = make_window(L"Tarv", WS_POPUP | WS_VISIBLE, 10, 10, 201, 200);
  HWND bigger_other = make_window(L"Other", WS_POPUP | WS_VISIBLE, 10, 10, 400, 400);
  fw::capture_main_hwnd(nullptr);
  EXPECT_EQ(fw::captured_main_hwnd(), reinterpret_cast<Handle>(main));
  EXPECT_TRUE(log.has("_capture_main_hwnd: _MAIN_HWND=" + std::to_string(reinterpret_cast<Handle>(main))));
  EXPECT_EQ(fw::resolve_main_hwnd(), reinterpret_cast<Handle>(main));

  // The view's native handle wins; a handle of 0 goes to the search without the failure line.
  RecordingView view;
  // The search would not choose this window, so capturing it shows that the handle came from the
  // view.
  view.handle = reinterpret_cast<Handle>(bigger_other);
  fw::capture_main_hwnd(&view);
  EXPECT_EQ(fw::captured_main_hwnd(), reinterpret_cast<Handle>(bigger_other));
  EXPECT_TRUE(log.has("_capture_main_hwnd: via webview native = "));
  view.handle = 0;
  fw::capture_main_hwnd(&view);
  EXPECT_EQ(fw::captured_main_hwnd(), reinterpret_cast<Handle>(main));
  // Must run before the error case below, which writes this very line to the log.
  EXPECT_FALSE(log.has("_capture_main_hwnd: native indispo"));
  view.handle_error = "no form";
  fw::capture_main_hwnd(&view);
  EXPECT_TRUE(log.has("_capture_main_hwnd: native indispo (no form) -> enum"));

  // Hide is confirmed by the window's visibility; show brings it back.
  EXPECT_TRUE(fw::hide_main_window());
  EXPECT_FALSE(IsWindowVisible(main));
  fw::show_main_window();
  EXPECT_TRUE(IsWindowVisible(main));

  for (HWND h : {small, other, hidden, untitled, main, bigger_other}) DestroyWindow(h);
}

TEST(WineFrame, RevealTakesTheCloakedWindowOnce) {
  HWND h = make_window(L"Tarv reveal", WS_OVERLAPPEDWINDOW, 0, 0, 300, 300);
  const auto handle = reinterpret_cast<Handle>(h);
  EXPECT_FALSE(fw::dwm_cloak(0, true));
  fw::cloak_until_ready(handle);
  // The slot holds the handle that waits to be revealed. Peeking doesn't take it, so the race
  // below still has something to win.
  EXPECT_EQ(fw::reveal_slot().peek(), handle) << "wine's compositor stand-in accepts the cloak";
  std::atomic<int> winners{0};
  // Two threads race for one pending reveal. Exactly one may get true, and the later call finds
  // the slot empty.
  std::thread a([&] { winners += fw::reveal_main() ? 1 : 0; });
  std::thread b([&] { winners += fw::reveal_main() ? 1 : 0; });
  a.join();
  b.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(fw::reveal_main());
  // A start in the tray is cloaked without a pending reveal.
  fw::cloak_main_before_show(handle);
  EXPECT_EQ(fw::reveal_slot().peek(), 0);
  DestroyWindow(h);
}

TEST(WineFrame, WebViewSetUpOrderOnTheStandIn) {
  RecordingView view;
  // With false, neither this call nor the navigation after it may touch the view.
  fw::on_webview_core_ready(view, false);
  fw::on_navigation_completed(view);
  EXPECT_TRUE(view.calls.empty());
  fw::cadre().scheme.store(2);
  fw::on_webview_core_ready(view, true);
  fw::on_navigation_completed(view);
  fw::on_navigation_completed(view);
  // Scheme 2 gives Dark when the core is ready, and the first completed navigation switches to
  // Auto. The second navigation adds nothing, hence three entries.
  EXPECT_EQ(view.calls, (std::vector<std::string>{"regions", "scheme Dark", "scheme Auto"}));
  fw::cadre().scheme.store(0);
}

TEST(WineTray, PostedMessagesAndTheMenu) {
  LogCapture log;
  // Atomic so that a hook may count on another thread while the test thread reads.
  std::atomic<int> shows{0}, quits{0}, updates{0}, session_ends{0};
  fw::TrayHooks hooks;
  hooks.menu_items = [] {
    // The ids don't follow the display order: the second line has id 3. The keyboard steps below
    // depend on the order, with "Open Tarv" first.
    return std::vector<std::pair<int, std::string>>{{1, "Open Tarv"}, {3, "Check for updates"}, {2, "Quit"}};
  };
  hooks.show = [&] { ++shows; };
  hooks.quit = [&] { ++quits; };
  hooks.update = [&] { ++updates; };
  fw::set_session_end_hook([&] { ++session_ends; });
  fw::start_tray(hooks);
  fw::start_tray(hooks);  // once per process
  ASSERT_TRUE(wait_until([] { return fw::tray_hwnd() != 0; }));
  HWND tray = reinterpret_cast<HWND>(fw::tray_hwnd());
  wchar_t cls[64] = {};
  GetClassNameW(tray, cls, 64);
  EXPECT_EQ(std::wstring(cls), L"TarvTrayWnd");
  ASSERT_TRUE(wait_until([&] { return log.has("_tray_thread: Shell_NotifyIcon(NIM_ADD) -> "); }));

  // The message that carries icon events to the tray window, with the mouse event in lParam.
  const UINT icon = 1025;
  // Single clicks and a session end with wParam 0 do nothing; a double click shows.
  PostMessageW(tray, icon, 1, WM_LBUTTONDOWN);
  PostMessageW(tray, icon, 1, WM_LBUTTONUP);
  PostMessageW(tray, WM_ENDSESSION, 0, 0);
  // Posted last on purpose. Messages are taken in the order posted, so once this one has counted,
  // the clicks and the session end before it have been handled and the zero below is not merely
  // early.
  PostMessageW(tray, icon, 1, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(wait_until([&] { return shows.load() == 1; }));
  EXPECT_EQ(session_ends.load(), 0);
  // The end of the session runs the hook once, however many times it comes.
  PostMessageW(tray, WM_ENDSESSION, 1, 0);
  PostMessageW(tray, WM_ENDSESSION, 1, 0);
  PostMessageW(tray, icon, 1, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(wait_until([&] { return shows.load() == 2; }));
  EXPECT_EQ(session_ends.load(), 1);

  // The menu: the foreground lock is lifted while it is open and set back after the chosen action.
  DWORD set_value = 123456;
  // For this setting the pointer argument carries the value itself. A known non-zero timeout makes
  // the 0 expected during the menu distinguishable, and it is read back into `before` rather than
  // assumed to have been accepted.
  SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<PVOID>(static_cast<uintptr_t>(set_value)), 0);
  DWORD before = 0;
  SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &before, 0);
  PostMessageW(tray, icon, 1, WM_RBUTTONUP);
  HWND menu = nullptr;
  // #32768 is the system's class for popup menus. The condition also stores the handle in `menu`.
  ASSERT_TRUE(wait_until([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); }));
  // Starts at 99 so that a failed query can't pass for the expected 0.
  DWORD during = 99;
  SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &during, 0);
  EXPECT_EQ(during, 0u);
  // An open menu runs its own message loop on its owner's thread, so keys posted to the tray
  // window reach it. Down selects the first line and Enter chooses it.
  PostMessageW(tray, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(tray, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(wait_until([&] { return shows.load() == 3; })) << "Open is the first line";
  // Polled, since the action may be counted before the timeout is set back.
  ASSERT_TRUE(wait_until([&] {
    DWORD now = 0;
    SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &now, 0);
    return now == before;
  }));
  // Dismissed: no action.
  PostMessageW(tray, icon, 1, WM_RBUTTONUP);
  ASSERT_TRUE(wait_until([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); }));
  PostMessageW(tray, WM_KEYDOWN, VK_ESCAPE, 0);
  // Follows Escape in the queue: `shows` going from 3 to 4 accounts for this double click alone,
  // so the dismissed menu chose nothing.
  PostMessageW(tray, icon, 1, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(wait_until([&] { return shows.load() == 4; }));
  EXPECT_EQ(quits.load() + updates.load(), 0);
  DWORD after = 0;
  SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &after, 0);
  EXPECT_EQ(after, before);

  fw::remove_tray_icon();
  EXPECT_TRUE(wait_until([&] { return !IsWindow(tray); }));
}

namespace {
// Starts tarv-win-call.exe (beside this program) with `args`; its standard output comes through `out`.
struct Child {
  // Zeroed, so a null hProcess tells the destructor that no child was started.
  PROCESS_INFORMATION pi{};
  HANDLE out = nullptr;
  // Output read but not yet returned, including a partial last line; it carries over between
  // calls.
  std::string buffer;

  // Starts the child with its standard output on a pipe whose read end stays in `out`. False means
  // that the pipe or the process could not be made.
  bool start(const std::wstring& args) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self);
    dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
    // Quoted because the folder may contain spaces; `dir` keeps its trailing separator.
    std::wstring cmd = L"\"" + dir + L"tarv-win-call.exe\" " + args;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&out, &write, &sa, 0)) return false;
    // Both ends were made inheritable; the child needs only the write end.
    SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // The command line is passed as a writable buffer because CreateProcessW may modify it.
    const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The child has its own copy. If this one stayed open, the pipe would not break when the child
    // exits, and `line_with` would wait out its full time instead of returning early.
    CloseHandle(write);
    return ok != 0;
  }
  // The next line that contains `needle`, or "" after `ms`.
  std::string line_with(const std::string& needle, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      if (std::chrono::steady_clock::now() > end) return {};
      DWORD avail = 0;
      // ReadFile would block on an empty pipe and overrun `ms`, so the available bytes are checked
      // first. Peeking fails once the child is gone and its output is used up, which ends the
      // wait.
      if (!PeekNamedPipe(out, nullptr, 0, nullptr, &avail, nullptr)) return {};
      if (avail == 0) {
        Sleep(20);
        continue;
      }
      char buf[4096];
      DWORD got = 0;
      if (!ReadFile(out, buf, sizeof buf, &got, nullptr)) return {};
      buffer.append(buf, got);
    }
  }
  // Also runs when an ASSERT leaves the test early, so the long-lived child doesn't stay behind.
  // The bounded wait lets its window disappear before later tests look for one.
  ~Child() {
    if (pi.hProcess) {
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 5000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    if (out) CloseHandle(out);
  }
};

// Reads a whole number after `"key": `, written with exactly one space; the first match counts.
// The 4 skips two quotes, the colon and the space, so for hwnd the number starts 8 characters in.
// A missing key gives -1.
long long field(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return -1;
  return std::atoll(json.c_str() + at + key.size() + 4);
}
}  // namespace

TEST(WineFocus, BringsAnotherProcessWindowForward) {
  Child child;
  // The stand-in window lives until the child is ended at the test's end, however slow a loaded machine is.
  ASSERT_TRUE(child.start(L"window 3600"));
  const std::string ready = child.line_with("\"ready\"", 120000);
  ASSERT_FALSE(ready.empty());
  EXPECT_NE(ready.find("\"frameless\": true"), std::string::npos) << ready;
  const HWND target = reinterpret_cast<HWND>(static_cast<intptr_t>(field(ready, "hwnd")));
  long long left = 0, top = 0;
  // The 11 is the length of `"window": [`, which leaves the scan at the first coordinate.
  std::sscanf(ready.c_str() + ready.find("\"window\": [") + 11, "%lld, %lld", &left, &top);
  EXPECT_EQ(field(ready, "client_top"), top) << "the client area starts at the window's top";
  EXPECT_EQ(field(ready, "captured"), field(ready, "hwnd")) << "the stand-in captured its own window";
  EXPECT_FALSE(child.line_with("\"revealed\", \"by\": \"timer\"", 60000).empty()) << "the 4 s safety reveal";

  // Another window of this process takes the foreground; the attempt hands it to the child's window.
  HWND mine = make_window(L"Someone else", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200);
  SetForegroundWindow(mine);
  pump(100);
  // Makes sure the child's window isn't already in front, or the focus check below would prove
  // nothing.
  ASSERT_EQ(GetForegroundWindow(), mine);
  const double started = GetTickCount64() / 1000.0;
  // Limit and pause are in seconds, as is the clock; the sleeper turns them into milliseconds, so
  // 0.25 becomes 250.
  EXPECT_TRUE(fw::wait_and_focus(
      5.0, 0.25, [] { return fw::focus_existing_main_window(); }, [](double s) { Sleep(static_cast<DWORD>(s * 1000)); },
      [] { return GetTickCount64() / 1000.0; }));
  // Success must come from an attempt within the limit, not from running the time out.
  EXPECT_LT(GetTickCount64() / 1000.0 - started, 5.0);
  EXPECT_TRUE(wait_until([&] { return GetForegroundWindow() == target; }));
  DestroyWindow(mine);
}

TEST(WineFocus, NoWindowMeansFalseAfterTheWait) {
  int attempts = 0;
  EXPECT_FALSE(fw::wait_and_focus(
      0.5, 0.1,
      [&] {
        ++attempts;
        return FindWindowW(nullptr, L"Tarv no such window") != nullptr;
      },
      [](double s) { Sleep(static_cast<DWORD>(s * 1000)); }, [] { return GetTickCount64() / 1000.0; }));
  // Half a second at 0.1 s steps leaves room for about five tries; asking for three tolerates a
  // slow machine.
  EXPECT_GE(attempts, 3);
  // Depends on the earlier tests having destroyed their windows and ended the child, since a main
  // window left open could be found here.
  EXPECT_FALSE(fw::focus_existing_main_window());
  EXPECT_EQ(fw::set_taskbar_progress(fw::progress_from_text("0.5"), "normal").error, "Window handle not found");
}
