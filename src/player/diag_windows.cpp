// The fullscreen diagnostics' window-message hook and the process health read on Windows. Compiled by the
// Windows build only (scripts/build-windows, which runs before every test run).
#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include <string>

#include "player/diag_hook.h"

namespace tarv::player {

namespace {

// The process's one fullscreen hook. A hook procedure gets no context of its own, so what it reads lives
// here: set once on the UI thread before the hook exists, read by the hook on that same thread. Never
// destroyed: the hook lives as long as the process.
struct FullscreenHook {
  HWND window = nullptr;
  std::function<void(const std::string&)> sink;
  HHOOK handle = nullptr;
  bool armed = false;
};

FullscreenHook& fs_hook() {
  static auto* h = new FullscreenHook();
  return *h;
}

const char* message_name(UINT message) {
  switch (message) {
    case 5: return "WM_SIZE";
    case 71: return "WM_WINDOWPOSCHANGED";
    case 125: return "WM_STYLECHANGED";
    case 561: return "WM_ENTERSIZEMOVE";
    case 562: return "WM_EXITSIZEMOVE";
    default: return nullptr;
  }
}

LRESULT CALLBACK window_hook_procedure(int code, WPARAM wparam, LPARAM lparam) {
  if (code >= 0) {
    try {
      const HWND app_window = fs_hook().window;
      const auto* c = reinterpret_cast<const CWPSTRUCT*>(lparam);
      const char* nom = c ? message_name(c->message) : nullptr;
      if (nom && c->hwnd == app_window && fs_hook().sink) {
        RECT r{}, f{};
        GetClientRect(app_window, &r);
        GetWindowRect(app_window, &f);
        std::string ligne = std::string(nom) + " | client=" + std::to_string(r.right) + "x" + std::to_string(r.bottom) +
                            " | fenetre=(" + std::to_string(f.left) + "," + std::to_string(f.top) + "," +
                            std::to_string(f.right - f.left) + "," + std::to_string(f.bottom - f.top) +
                            ") | zoomed=" + (IsZoomed(app_window) ? "True" : "False");
        fs_hook().sink(ligne);
      }
    } catch (...) {
      // Diagnostic lines are optional; the hook must not throw into the system.
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

void install_fs_hook(intptr_t hwnd_app, std::function<void(const std::string&)> sortie) {
  FullscreenHook& h = fs_hook();
  if (h.armed) return;
  h.armed = true;
  h.window = reinterpret_cast<HWND>(hwnd_app);
  h.sink = std::move(sortie);
  h.handle = SetWindowsHookExW(WH_CALLWNDPROC, window_hook_procedure, nullptr, GetCurrentThreadId());
}

std::optional<ProcessHealth> process_health_windows() {
  DWORD handles = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &handles)) return std::nullopt;
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return std::nullopt;
  ProcessHealth s;
  s.handles = handles;
  s.rss_mo = static_cast<int64_t>(pmc.WorkingSetSize / 1048576);
  return s;
}

}  // namespace tarv::player
#endif
