// Windows forms of the fullscreen switch and of the monitor snapshot laid over it.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <dwmapi.h>

#include <chrono>
#include <cmath>
#include <exception>

#include "foundation/log.h"
#include "foundation/threads.h"
#include "plateforme/plateforme_fenetre.h"
#include "plateforme/plateforme_plein_ecran.h"

namespace tarv::plateforme::plein_ecran {

namespace {
HWND as_hwnd(Handle h) { return reinterpret_cast<HWND>(h); }
Handle as_handle(HWND h) { return reinterpret_cast<Handle>(h); }

// Rethrows the stored exception to reach its message, so that `catch (...)` handlers can log a
// text whatever was thrown.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "erreur inconnue";
  }
}

// The nearest monitor is taken even when the window lies outside them all. `rcMonitor` is the full
// screen area, taskbar included, and `cbSize` must be filled in before the call.
RECT monitor_of(HWND hwnd) {
  HMONITOR hmon = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(hmon, &mi);
  return mi.rcMonitor;
}

// The scope of au_changement_de_fenetre on this thread: the hook procedure has no user data of its own.
struct HookScope {
  Handle hwnd;
  // Borrowed from the caller of au_changement_de_fenetre, whose stack frame outlives the scope.
  const std::function<void()>* rappel;
  bool done;
  // The enclosing scope on this thread, put back when a nested call ends.
  HookScope* previous;
};
thread_local HookScope* t_scope = nullptr;

// Runs for every message sent to a window of this thread, so it filters on the message and the
// handle. No exception may cross back into the system, and the message is passed down the hook
// chain in every case.
LRESULT CALLBACK change_hook_proc(int code, WPARAM wparam, LPARAM lparam) {
  HookScope* p = t_scope;
  if (p != nullptr && code >= 0 && !p->done) {
    try {
      const auto* cwp = reinterpret_cast<const CWPSTRUCT*>(lparam);
      if (cwp->message == WM_WINDOWPOSCHANGED && as_handle(cwp->hwnd) == p->hwnd) {
        // Marked before the call: if `rappel` moves the window itself, the nested message finds
        // `done` set and does not call it again.
        p->done = true;
        (*p->rappel)();
      }
    } catch (...) {
      foundation::log_info("_au_changement_de_fenetre : " + error_text(std::current_exception()));
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}
}  // namespace

BOOL CALLBACK record_monitor(HMONITOR, HDC, LPRECT rc, LPARAM data) {
  try {
    reinterpret_cast<std::vector<std::pair<int, int>>*>(data)->emplace_back(rc->right - rc->left, rc->bottom - rc->top);
  } catch (...) {
    // A screen that cannot be recorded is left out; the callback must not throw into the system.
  }
  return TRUE;
}

std::pair<int, int> plus_grand_ecran() {
  std::vector<std::pair<int, int>> sizes;
  EnumDisplayMonitors(nullptr, nullptr, record_monitor, reinterpret_cast<LPARAM>(&sizes));
  if (auto r = largest_of(sizes)) return *r;
  return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

double echelle_fenetre(Handle hwnd) {
  const UINT dpi = GetDpiForWindow(as_hwnd(hwnd));
  // 96 DPI is the scale 1.0, so 144 DPI gives 1.5.
  return dpi == 0 ? 1.0 : dpi / 96.0;
}

bool dwm_flush() { return DwmFlush() == S_OK; }

WindowRect window_rect(Handle hwnd) {
  RECT rc{};
  GetWindowRect(as_hwnd(hwnd), &rc);
  return {rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top};
}

// ---------------------------------------------------------------- snapshot

Gel::Gel(UiRunner sur_interface, DiagFs diag) : sur_interface_(std::move(sur_interface)), diag_(std::move(diag)) {}

// The flag is set under the mutex so that no guard can miss the wake-up between testing it and
// sleeping. The lock is released before the joins because a waking guard has to take it again.
Gel::~Gel() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& g : guards_)
    if (g.thread.joinable()) g.thread.join();
}

void Gel::figer_ecran(Handle hwnd_app) {
  if (fige_.load() != 0) return;
  const auto t0 = std::chrono::steady_clock::now();
  HDC screen = nullptr, mem = nullptr;
  HBITMAP bmp = nullptr;
  try {
    const RECT m = monitor_of(as_hwnd(hwnd_app));
    const int x = m.left, y = m.top, l = m.right - m.left, h = m.bottom - m.top;
    screen = GetDC(nullptr);
    if (screen == nullptr) throw std::runtime_error("GetDC refuse");
    mem = CreateCompatibleDC(screen);
    if (mem == nullptr) throw std::runtime_error("CreateCompatibleDC refuse");
    bmp = CreateCompatibleBitmap(screen, l, h);
    if (bmp == nullptr) throw std::runtime_error("CreateCompatibleBitmap refuse");
    // From here `mem` draws into `bmp`, so the BitBlt below copies the monitor's pixels, offset by
    // its origin (x, y), into the bitmap's top left corner.
    SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, l, h, screen, x, y, SRCCOPY);
    HWND fige = CreateWindowExW(SNAPSHOT_STYLE_EX, L"STATIC", nullptr, SNAPSHOT_STYLE, x, y, l, h, nullptr, nullptr,
                                nullptr, nullptr);
    if (fige != nullptr) {
      POINT dst{x, y}, src{0, 0};
      SIZE size{l, h};
      // The picture is handed over while the window is still hidden, so it already holds the
      // copied screen when it is shown.
      UpdateLayeredWindow(fige, screen, &dst, &size, mem, &src, 0, nullptr, ULW_OPAQUE);
      ShowWindow(fige, SW_SHOWNOACTIVATE);
      // Published before the guard starts, since the guard removes only a window that matches this
      // value.
      fige_.store(as_handle(fige));
      // Waits for the compositor, so that the snapshot has had its frame before the caller goes on
      // to change the window underneath.
      DwmFlush();
      {
        std::lock_guard lock(m_);
        // Guards that have finished are joined here, so only the ones still waiting are kept.
        for (auto it = guards_.begin(); it != guards_.end();) {
          // `finished` is the last thing a guard's thread sets, so this join does not hold up the
          // UI thread for a waiting guard.
          if (it->finished->load()) {
            it->thread.join();
            it = guards_.erase(it);
          } else {
            ++it;
          }
        }
        // Shared between the thread and its entry in the list, so the flag stays valid when the
        // vector moves its elements.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        guards_.push_back({foundation::start_thread("freeze-guard",
                                                    [this, finished, f = as_handle(fige)] {
                                                      garde(f);
                                                      finished->store(true);
                                                    }),
                           finished});
      }
      if (diag_) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        diag_("fige", "pose | " + std::to_string(l) + "x" + std::to_string(h) + " | " +
                          std::to_string(static_cast<long long>(std::nearbyint(ms))) + " ms");
      }
    }
  } catch (...) {
    foundation::log_info("_figer_ecran : " + error_text(std::current_exception()));
  }
  // The memory DC goes first: a bitmap cannot be deleted while it is still selected into a DC.
  if (mem != nullptr) DeleteDC(mem);
  if (bmp != nullptr) DeleteObject(bmp);
  if (screen != nullptr) ReleaseDC(nullptr, screen);
}

// The load and the later store are separate steps, which holds because snapshots are placed and
// removed on the UI thread alone; DestroyWindow also works only on the thread that created the
// window.
bool Gel::degeler_sur_interface(std::optional<Handle> seulement) {
  const Handle fige = fige_.load();
  if (fige == 0 || (seulement && *seulement != fige)) return false;
  fige_.store(0);
  DestroyWindow(as_hwnd(fige));
  return true;
}

// Sleeps until the deadline or the destructor's signal, then asks the UI thread to remove this one
// window. The mutex is released before that hand-over: figer_ecran takes it on the UI thread, and
// holding it here could leave both threads waiting for each other.
void Gel::garde(Handle fige) {
  {
    std::unique_lock lock(m_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(FIGE_MAX_S);
    cv_.wait_until(lock, deadline, [this] { return stopping_; });
    if (stopping_) return;
  }
  try {
    bool removed = false;
    // `removed` is captured by reference, which relies on the runner returning only after the
    // function has run.
    if (sur_interface_) sur_interface_([&] { removed = degeler_sur_interface(fige); });
    if (removed && diag_) diag_("fige", "retiree par le garde-fou");
  } catch (...) {
    // The window stays frozen only until the next paint; the guard must not end its thread.
  }
}

// ---------------------------------------------------------------- switch

void au_changement_de_fenetre(Handle hwnd, const std::function<void()>& rappel, const std::function<void()>& bloc) {
  if (!rappel) {
    bloc();
    return;
  }
  // The scope lives on this stack frame and is set before the hook is installed, so the hook
  // procedure finds it from its first message.
  HookScope scope{hwnd, &rappel, false, t_scope};
  t_scope = &scope;
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, change_hook_proc, nullptr, GetCurrentThreadId());
  std::exception_ptr error;
  try {
    bloc();
  } catch (...) {
    // Kept aside so that the hook is removed and the previous scope restored before the error goes
    // on.
    error = std::current_exception();
  }
  if (hook != nullptr) UnhookWindowsHookEx(hook);
  t_scope = scope.previous;
  // Also covers a hook that could not be installed: `rappel` then runs here, after `bloc`, even if
  // `bloc` failed.
  if (!scope.done) {
    scope.done = true;
    rappel();
  }
  if (error) std::rethrow_exception(error);
}

void WindowFullscreen::basculer_fenetre(Handle hwnd, bool on, const std::function<void()>& pendant_changement) {
  HWND h = as_hwnd(hwnd);
  if (on) {
    const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
    const WindowRect before = window_rect(hwnd);
    {
      std::lock_guard lock(m_);
      prior_ = PriorState{static_cast<std::intptr_t>(style), before};
    }
    const RECT m = monitor_of(h);
    // Clears the frame bits and keeps the others: a style of 0x14CF0000 becomes 0x14000000. The
    // new frame takes effect only with the SetWindowPos that follows, through SWP_FRAMECHANGED.
    SetWindowLongPtrW(h, GWL_STYLE, style & static_cast<LONG_PTR>(NO_FRAME_MASK));
    SetWindowPos(h, nullptr, m.left, m.top, m.right - m.left, m.bottom - m.top, SWITCH_FLAGS);
  } else {
    const std::optional<PriorState> saved = prior();
    // An exit without an entry has nothing to give back: the window stays as it is.
    if (saved) {
      SetWindowLongPtrW(h, GWL_STYLE, static_cast<LONG_PTR>(saved->style));
      // Only the move runs inside the hooked block, so `pendant_changement` falls at the moment
      // the window takes its old rectangle.
      au_changement_de_fenetre(hwnd, pendant_changement, [&] {
        SetWindowPos(h, nullptr, saved->rect.x, saved->rect.y, saved->rect.width, saved->rect.height, SWITCH_FLAGS);
      });
    } else if (pendant_changement) {
      // The caller's step still runs on an exit that has nothing to restore.
      pendant_changement();
    }
  }
  try {
    // 1 asks for square corners, 0 leaves the choice to the system.
    const DWORD corner = on ? 1 : 0;
    DwmSetWindowAttribute(h, DWMWA_WINDOW_CORNER_PREFERENCE, &corner, sizeof corner);
    fenetre::retirer_bordure_dwm(hwnd);
  } catch (...) {
    // Corner and border styles are cosmetic; older systems refuse them.
  }
}

std::optional<PriorState> WindowFullscreen::prior() const {
  std::lock_guard lock(m_);
  return prior_;
}

}  // namespace tarv::plateforme::plein_ecran
#endif
