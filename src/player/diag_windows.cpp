// The fullscreen diagnostics' window-message hook and the process health read on Windows. Compiled by the
// Windows build only (scripts/build-windows, which runs before every test run).
#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include <string>

#include "player/diag_crochet.h"

namespace tarv::player {

namespace {

// Set once on the UI thread before the hook exists; read by the hook on the same thread.
HWND app_window = nullptr;
std::function<void(const std::string&)>* hook_sink = nullptr;
HHOOK crochet = nullptr;
bool armed = false;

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

LRESULT CALLBACK procedure_crochet(int code, WPARAM wparam, LPARAM lparam) {
  if (code >= 0) {
    try {
      const auto* c = reinterpret_cast<const CWPSTRUCT*>(lparam);
      const char* nom = c ? message_name(c->message) : nullptr;
      if (nom && c->hwnd == app_window && hook_sink) {
        RECT r{}, f{};
        GetClientRect(app_window, &r);
        GetWindowRect(app_window, &f);
        std::string ligne = std::string(nom) + " | client=" + std::to_string(r.right) + "x" + std::to_string(r.bottom) +
                            " | fenetre=(" + std::to_string(f.left) + "," + std::to_string(f.top) + "," +
                            std::to_string(f.right - f.left) + "," + std::to_string(f.bottom - f.top) +
                            ") | zoomed=" + (IsZoomed(app_window) ? "True" : "False");
        (*hook_sink)(ligne);
      }
    } catch (...) {
      // Diagnostic lines are optional; the hook must not throw into the system.
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

void install_fs_hook(intptr_t hwnd_app, std::function<void(const std::string&)> sortie) {
  if (armed) return;
  armed = true;
  app_window = reinterpret_cast<HWND>(hwnd_app);
  // Lives as long as the hook, that is the process.
  hook_sink = new std::function<void(const std::string&)>(std::move(sortie));
  crochet = SetWindowsHookExW(WH_CALLWNDPROC, procedure_crochet, nullptr, GetCurrentThreadId());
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
