// Windows forms of the main window's operations: the frameless subclass procedure and the border colour,
// the compositor cloak and the reveal, the main window's handle, hide/show/quit, bringing a running
// instance's window forward, the window commands and the taskbar button.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <commctrl.h>
#include <dwmapi.h>
#include <shobjidl.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "plateforme/plateforme_fenetre.h"

namespace tarv::plateforme::fenetre {
using detail::narrow;
using detail::widen;

namespace {
constexpr DWORD CLOAK_ATTRIBUTE = 13;  // DWMWA_CLOAK
// Filled by capture_main_hwnd and separate from the frame state's handle, which install_frameless
// sets. It stays 0 until a capture succeeds, and the users below then fall back to a search by
// title.
std::atomic<Handle> g_main_hwnd{0};
std::atomic<bool> g_tray_quitting{false};

HWND as_hwnd(Handle h) { return reinterpret_cast<HWND>(h); }
Handle as_handle(HWND h) { return reinterpret_cast<Handle>(h); }
std::wstring app_title() { return widen(std::string(config::APP_WINDOW_TITLE)); }

std::string hex_message(UINT msg) {
  // Sixteen bytes are enough: "0x", at most eight digits for a 32-bit message and the final zero
  // take eleven.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", msg);
  return buf;
}

// Subclass procedure of the main window. Messages it does not answer itself go on to
// DefSubclassProc at the end, including those it only adjusts or reacts to. Exceptions are caught
// and logged here because they must not cross into the Win32 caller.
LRESULT CALLBACK cadre_wndproc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  FrameState& c = cadre();
  try {
    if (msg == WM_NCCALCSIZE && wparam != 0) {
      auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
      // The proposed top must be read before the default handling, which overwrites the rectangle
      // with a client area below the title bar. Putting the top back afterwards gives the title
      // bar's height to the client area, while the left, right and bottom borders stay as the
      // system computed them.
      const int saved_top = params->rgrc[0].top;
      const LRESULT r = DefSubclassProc(hwnd, msg, wparam, lparam);
      const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
      const bool zoomed = IsZoomed(hwnd) != 0;
      const int inset =
          zoomed ? maximised_top_inset(GetDpiForWindow(hwnd),
                                       [](int index, unsigned dpi) { return GetSystemMetricsForDpi(index, dpi); })
                 : 0;
      params->rgrc[0].top = nccalcsize_top(saved_top, zoomed, style, inset);
      return r;
    }
    // The low word is 0 when the window is being deactivated. On an activation the colour is
    // worked out again, so a changed start-up scheme is picked up while the page has reported
    // none.
    if (msg == WM_ACTIVATE && LOWORD(wparam) != 0) retirer_bordure_dwm(as_handle(hwnd));
    if (msg == WM_WINDOWPOSCHANGING) {
      // A guard is held only while the end of a restore is being handled below. Size changes asked
      // for during that time are rewritten in place, and the default handling then sees the
      // corrected WINDOWPOS.
      if (auto garde = unpack_guard(c.garde.load())) {
        auto* p = reinterpret_cast<WINDOWPOS*>(lparam);
        int cx = p->cx, cy = p->cy;
        if (hold_to_guard(garde, p->flags, cx, cy)) {
          p->cx = cx;
          p->cy = cy;
        }
      }
    }
    if (msg == WM_WINDOWPOSCHANGED) {
      const bool zoomed = IsZoomed(hwnd) != 0;
      const bool now = min_or_max(zoomed, !zoomed && IsIconic(hwnd) != 0);
      // The exchange stores the new state and gives the old one in a single step, so the end of a
      // restore is seen once, on the move from reduced or maximised to normal.
      const bool previous = c.etat_reduit_ou_agrandi.exchange(now);
      if (ends_restore(previous, now)) {
        const auto* p = reinterpret_cast<const WINDOWPOS*>(lparam);
        // The size just reached becomes the guard while the default handling runs. That handling
        // can resize the window again through nested messages, which come back to this procedure
        // as WM_WINDOWPOSCHANGING and are held to this size.
        c.garde.store(pack_guard(p->cx, p->cy));
        LRESULT r = 0;
        try {
          r = DefSubclassProc(hwnd, msg, wparam, lparam);
        } catch (...) {
          // The guard must be dropped on this path too, otherwise every later resize would be
          // forced back to the old size.
          c.garde.store(0);
          throw;
        }
        c.garde.store(0);
        return r;
      }
    }
  } catch (const std::exception& e) {
    foundation::log_error("_cadre_wndproc (" + hex_message(msg) + ") : " + e.what());
  } catch (...) {
    foundation::log_error("_cadre_wndproc (" + hex_message(msg) + ") : unknown error");
  }
  return DefSubclassProc(hwnd, msg, wparam, lparam);
}

// Top-level windows of this process that are visible and titled.
struct EnumState {
  DWORD pid = 0;
  std::vector<Candidate> candidates;
};

BOOL CALLBACK collect_candidate(HWND hwnd, LPARAM lparam) {
  auto* state = reinterpret_cast<EnumState*>(lparam);
  try {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // Returning TRUE means "go on to the next window", so skipped windows do not end the
    // enumeration.
    if (pid != state->pid) return TRUE;
    if (!IsWindowVisible(hwnd)) return TRUE;
    const int length = GetWindowTextLengthW(hwnd);
    if (length <= 0) return TRUE;
    // One extra character leaves room for the terminating zero that GetWindowTextW writes. The
    // string is then cut to the length really read, as the title may have changed between the two
    // calls.
    std::wstring title(static_cast<size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(hwnd, title.data(), length + 1);
    title.resize(static_cast<size_t>(std::max(0, got)));
    RECT rc{};
    GetWindowRect(hwnd, &rc);
    state->candidates.push_back({as_handle(hwnd), narrow(title), window_area(rc.left, rc.top, rc.right, rc.bottom)});
  } catch (...) {
    // A window that cannot be read is left out of the candidates.
  }
  return TRUE;
}
}  // namespace

bool dwm_cloak(Handle hwnd, bool on) {
  if (hwnd == 0) return false;
  BOOL value = on ? TRUE : FALSE;
  return DwmSetWindowAttribute(as_hwnd(hwnd), CLOAK_ATTRIBUTE, &value, sizeof value) == S_OK;
}

bool has_native_frame() { return true; }

// Despite its name it sets the border's colour, which is "none" only when border_colour finds no
// other. It reads the shared frame state anew, so callers store their change first and then call
// it.
bool retirer_bordure_dwm(Handle hwnd) {
  try {
    const FrameState& c = cadre();
    DWORD colour = border_colour(c.bordure_lecteur.load(), c.voile_page.load(), border_scheme());
    return DwmSetWindowAttribute(as_hwnd(hwnd), config::DWMWA_BORDER_COLOR, &colour, sizeof colour) == S_OK;
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_retirer_bordure_dwm : ") + e.what());
    return false;
  }
}

bool install_frameless(Handle hwnd) {
  try {
    HWND h = as_hwnd(hwnd);
    // The procedure must be in place before the SetWindowPos below: SWP_FRAMECHANGED makes Windows
    // send WM_NCCALCSIZE, and it is cadre_wndproc's answer to it that removes the title bar.
    if (!SetWindowSubclass(h, cadre_wndproc, config::CADRE_ID, 0)) {
      foundation::log_error("_install_frameless : SetWindowSubclass refuse");
      return false;
    }
    FrameState& c = cadre();
    c.hwnd.store(hwnd);
    // Sets the starting state from the window as it is, so that the first position change is not
    // taken for the end of a restore, nor a real one missed.
    c.etat_reduit_ou_agrandi.store(IsZoomed(h) ? true : IsIconic(h) != 0);
    SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
    retirer_bordure_dwm(hwnd);
    foundation::log_info("_install_frameless : barre de titre retiree");
    return true;
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_install_frameless failed: ") + e.what());
    return false;
  }
}

void cloak_until_ready(Handle hwnd) {
  try {
    // If the cloak is refused the window is simply visible: nothing is armed and no timer is
    // started, so reveal_main finds no handle.
    if (!dwm_cloak(hwnd, true)) return;
    reveal_slot().arm(hwnd);
    // The slot is armed before the thread starts, so the timer has a handle to take unless the
    // page came first. If starting the thread throws, the slot stays armed for the page's call.
    foundation::start_thread("window-reveal", [] {
      std::this_thread::sleep_for(std::chrono::duration<double>(config::REVEAL_DELAI));
      reveal_main();
    }).detach();
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_cloak_until_ready failed: ") + e.what());
  }
}

void cloak_main_before_show(Handle hwnd) {
  try {
    // The reveal slot is not armed here, so neither the page's call nor a timer uncloaks the
    // window on account of this start.
    dwm_cloak(hwnd, true);
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_cloak_main_before_show failed: ") + e.what());
  }
}

void capture_main_hwnd(WebViewFrame* view) {
  if (view) {
    Handle h = 0;
    const std::string err = view->native_handle(h);
    // Both an error and an empty handle lead to the search below; only the error is logged.
    if (!err.empty()) {
      foundation::log_info("_capture_main_hwnd: native indispo (" + err + ") -> enum");
    } else if (h != 0) {
      g_main_hwnd.store(h);
      foundation::log_info("_capture_main_hwnd: via webview native = " + std::to_string(h));
      return;
    }
  }
  try {
    EnumState state;
    state.pid = GetCurrentProcessId();
    // EnumWindows calls back before it returns, so handing it the address of a local is sound.
    EnumWindows(collect_candidate, reinterpret_cast<LPARAM>(&state));
    // Without a candidate the handle captured earlier, if any, is kept.
    if (auto pick = choose_main_window(state.candidates, config::APP_WINDOW_TITLE)) g_main_hwnd.store(*pick);
    const Handle now = g_main_hwnd.load();
    foundation::log_info("_capture_main_hwnd: _MAIN_HWND=" + (now ? std::to_string(now) : std::string()) +
                         " candidates=" + candidates_text(state.candidates));
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_capture_main_hwnd failed: ") + e.what());
  }
}

Handle captured_main_hwnd() { return g_main_hwnd.load(); }

Handle resolve_main_hwnd() {
  if (Handle h = g_main_hwnd.load()) return h;
  try {
    // The handle found by title is returned but not stored, so the search is repeated on each call
    // until a capture succeeds.
    return as_handle(FindWindowW(nullptr, app_title().c_str()));
  } catch (...) {
    return 0;
  }
}

Handle window_hwnd() {
  Handle h = cadre().hwnd.load();
  if (h == 0) h = resolve_main_hwnd();
  if (h == 0) return 0;
  // A handle outlives its window as a plain number, so it is checked before use. A dead one
  // answers 0 without a further search by title.
  return IsWindow(as_hwnd(h)) ? h : 0;
}

bool center_main_window_hidden() {
  try {
    const Handle h = resolve_main_hwnd();
    if (h == 0) return false;
    RECT rc{};
    if (!GetWindowRect(as_hwnd(h), &rc)) return false;
    // The point (0, 0) belongs to the primary monitor, so the window goes there whatever screen it
    // is on. The work area used below leaves out the taskbar.
    HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return false;
    const auto [x, y] = centred_position(info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom,
                                         rc.right - rc.left, rc.bottom - rc.top);
    return SetWindowPos(as_hwnd(h), nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE) != 0;
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_center_main_window_hidden failed: ") + e.what());
    return false;
  }
}

bool hide_main_window() {
  try {
    const Handle h = resolve_main_hwnd();
    if (h == 0) {
      foundation::log_error("_hide_main_window: HWND introuvable");
      return false;
    }
    const bool before = IsWindowVisible(as_hwnd(h)) != 0;
    ShowWindow(as_hwnd(h), SW_HIDE);
    // ShowWindow returns the earlier visibility, not success, so the state is read again and the
    // answer is whether the window is really hidden.
    const bool after = IsWindowVisible(as_hwnd(h)) != 0;
    foundation::log_info(
        "_hide_main_window: hwnd=" + std::to_string(h) + " thread=" + std::to_string(GetCurrentThreadId()) +
        " visible_avant=" + (before ? "True" : "False") + " visible_apres=" + (after ? "True" : "False"));
    return !after;
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_hide_main_window failed: ") + e.what());
    return false;
  }
}

void show_main_window() {
  try {
    const Handle h = resolve_main_hwnd();
    if (h == 0) {
      focus_existing_main_window();
      return;
    }
    ShowWindow(as_hwnd(h), SW_SHOW);
    // SW_SHOW leaves a minimised window minimised, hence the separate restore.
    if (IsIconic(as_hwnd(h))) ShowWindow(as_hwnd(h), SW_RESTORE);
    SetForegroundWindow(as_hwnd(h));
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_tray_show_window failed: ") + e.what());
  }
}

void quit_main_window() {
  // Raised before WM_CLOSE is posted, so code handling the close can tell by tray_quitting() that
  // it comes from a quit. Nothing here lowers it again.
  g_tray_quitting.store(true);
  try {
    const Handle h = resolve_main_hwnd();
    if (h == 0) return;
    // The cloak comes before the show, so a window hidden in the tray becomes visible to the
    // system without appearing on screen while it closes.
    dwm_cloak(h, true);
    ShowWindow(as_hwnd(h), SW_SHOW);
    PostMessageW(as_hwnd(h), WM_CLOSE, 0, 0);
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_tray_quit failed: ") + e.what());
  }
}

bool tray_quitting() { return g_tray_quitting.load(); }

bool focus_existing_main_window() {
  try {
    HWND hwnd = FindWindowW(nullptr, app_title().c_str());
    if (!hwnd) return false;
    ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    const DWORD fg_thread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    const DWORD my_thread = GetCurrentThreadId();
    // Windows limits which process may take the foreground. Sharing the input state of the
    // foreground window's thread for a moment helps the request through; `attached` makes sure
    // that only a successful attachment is undone.
    const bool attached = fg_thread != 0 && fg_thread != my_thread && AttachThreadInput(my_thread, fg_thread, TRUE);
    BringWindowToTop(hwnd);
    SetForegroundWindow(hwnd);
    if (attached) AttachThreadInput(my_thread, fg_thread, FALSE);
    if (GetForegroundWindow() == hwnd) return true;
    // When the foreground was not granted, the window is made topmost and at once normal again,
    // which lifts it above the other ordinary windows. True then means it was found and raised,
    // not that it has the focus.
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
    SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
    return true;
  } catch (...) {
    return false;
  }
}

Answer window_syscommand(unsigned command) {
  const Handle h = window_hwnd();
  if (h == 0) return {false, "Window not found"};
  try {
    // The command is posted, not sent: an ok answer means it was queued, and the window may not
    // have changed yet.
    if (PostMessageW(as_hwnd(h), WM_SYSCOMMAND, command, 0)) return {true, ""};
    return {false, "PostMessage failed"};
  } catch (const std::exception& e) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", command);
    foundation::log_error(std::string("_window_syscommand(") + code + ") : " + e.what());
    return {false, e.what()};
  }
}

Answer window_toggle_maximize() {
  const Handle h = window_hwnd();
  if (h == 0) return {false, "Window not found"};
  return window_syscommand(IsZoomed(as_hwnd(h)) ? SC_RESTORE : SC_MAXIMIZE);
}

WindowState window_state() {
  const Handle h = window_hwnd();
  if (h == 0) return {false, "Window not found", false, false, false};
  // Active while the foreground window is the main window or one it owns (its dialogs): another program's
  // window in front makes it inactive even though the page inside keeps its own focus.
  const HWND front = GetForegroundWindow();
  // GA_ROOTOWNER follows parents and owners up to the last one, so a dialog opened from another
  // dialog of the main window counts as well.
  const bool active = front && (front == as_hwnd(h) || GetAncestor(front, GA_ROOTOWNER) == as_hwnd(h));
  return {true, "", IsZoomed(as_hwnd(h)) != 0, cadre().hwnd.load() != 0, active};
}

Answer window_start_resize(std::string_view edge) {
  const auto code = resize_hit_test(edge);
  if (!code) return {false, "Unknown edge: " + std::string(edge)};
  const Handle h = window_hwnd();
  if (h == 0) return {false, "Window not found"};
  try {
    // The system does not size a maximised window by its edge, so the request is refused before
    // the mouse capture is touched.
    if (IsZoomed(as_hwnd(h))) return {false, "Window is maximized"};
    POINT pt{};
    GetCursorPos(&pt);
    // The press began in the web view, which may hold the mouse. Releasing the capture lets the
    // system's own sizing loop take over when the posted press on the frame arrives; for "top" its
    // code is 12.
    ReleaseCapture();
    if (PostMessageW(as_hwnd(h), WM_NCLBUTTONDOWN, static_cast<WPARAM>(*code), point_lparam(pt.x, pt.y)))
      return {true, ""};
    return {false, "PostMessage failed"};
  } catch (const std::exception& e) {
    foundation::log_error("window_start_resize(" + std::string(edge) + ") : " + e.what());
    return {false, e.what()};
  }
}

// The captured handle of this program's window comes first: a window of another program that happens to
// bear the same title is addressed only when this process has none.
Answer flash_taskbar_icon(Handle shell_handle) {
  try {
    Handle h = g_main_hwnd.load();
    if (h == 0) h = shell_handle;
    if (h == 0) h = as_handle(FindWindowW(nullptr, app_title().c_str()));
    if (h == 0) return {false, "Window handle not found"};
    FLASHWINFO info{};
    info.cbSize = sizeof info;
    info.hwnd = as_hwnd(h);
    // FLASHW_TIMERNOFG keeps the flashing going until the window comes to the foreground.
    info.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    info.uCount = 5;
    info.dwTimeout = 0;
    // The return value tells whether the window was active before the call, not whether it worked,
    // so it does not enter the answer.
    FlashWindowEx(&info);
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

Answer set_taskbar_progress(const TaskbarProgress& progress, std::string_view state) {
  try {
    Handle h = g_main_hwnd.load();
    if (h == 0) h = as_handle(FindWindowW(nullptr, app_title().c_str()));
    if (h == 0) return {false, "Window handle not found"};
    const unsigned flag = taskbar_flag(state);
    CoInitialize(nullptr);
    ITaskbarList3* list = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                        reinterpret_cast<void**>(&list));
    if (hr != S_OK || !list) return {false, "CoCreateInstance failed: " + std::to_string(static_cast<long>(hr))};
    list->HrInit();
    // The state is applied before the value is looked at: an unreadable progress answers false,
    // yet the button already shows the new state.
    list->SetProgressState(as_hwnd(h), static_cast<TBPFLAG>(flag));
    Answer answer{true, ""};
    if (taskbar_sets_value(state)) {
      if (!progress.value) {
        answer = {false, progress.error};
      } else if (auto completed = taskbar_completed(*progress.value)) {
        // The total of 1000 must match the scale used in taskbar_completed: a progress of 0.5 is
        // sent as 500 of 1000.
        list->SetProgressValue(as_hwnd(h), *completed, 1000);
      } else {
        answer = {false, "cannot convert float NaN to integer"};
      }
    }
    list->Release();
    return answer;
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

std::string declare_dpi_awareness() {
  // Looked up by name: user32 before Windows 10 1703 has not the newest calls, and a missing one falls back.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  using GetContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)();
  using AwarenessFn = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
  using EqualFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);
  auto find = [&](const char* name) {
    return user32 ? reinterpret_cast<void*>(GetProcAddress(user32, name)) : nullptr;
  };
  auto set_context = reinterpret_cast<SetContextFn>(find("SetProcessDpiAwarenessContext"));
  auto get_context = reinterpret_cast<GetContextFn>(find("GetThreadDpiAwarenessContext"));
  auto awareness_of = reinterpret_cast<AwarenessFn>(find("GetAwarenessFromDpiAwarenessContext"));
  auto equal = reinterpret_cast<EqualFn>(find("AreDpiAwarenessContextsEqual"));
  // The second call is tried when version 2 is refused, either because the system does not know it
  // or because the awareness is already fixed. In that last case it fails as well and the earlier
  // setting stays.
  if (set_context && !set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
    set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  if (!set_context) SetProcessDPIAware();
  if (get_context && awareness_of) {
    // The result is read back instead of being inferred from the calls above, so it is right even
    // when the declaration was refused.
    DPI_AWARENESS_CONTEXT now = get_context();
    // Version 2 needs its own test: GetAwarenessFromDpiAwarenessContext gives the same value for
    // both per-monitor versions. Contexts are opaque handles and must be compared through the
    // system's function, not with ==.
    if (equal && equal(now, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return "per-monitor-v2";
    switch (awareness_of(now)) {
      case DPI_AWARENESS_PER_MONITOR_AWARE: return "per-monitor";
      case DPI_AWARENESS_SYSTEM_AWARE: return "system";
      default: return "unaware";
    }
  }
  // Without the context functions only a yes or no can be read, so per-monitor awareness is not
  // told apart here.
  return IsProcessDPIAware() ? "system" : "unaware";
}

}  // namespace tarv::plateforme::fenetre
#endif
