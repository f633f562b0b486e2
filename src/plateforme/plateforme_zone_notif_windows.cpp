// The Windows notification-area icon: its own thread with a small window "TarvTrayWnd" and message loop,
// the icon, the menu at the pointer (the foreground lock lifted only while it is open) and the end of the
// desktop session. The actions chosen run on the tray thread through the caller's hooks.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <shellapi.h>

#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "plateforme/plateforme_fenetre.h"

namespace tarv::plateforme::fenetre {
using detail::widen;

namespace {
constexpr wchar_t TRAY_CLASS[] = L"TarvTrayWnd";

std::atomic<bool> g_started{false};
std::atomic<Handle> g_tray_hwnd{0};
std::atomic<bool> g_nid_set{false};
NOTIFYICONDATAW g_nid{};  // published by g_nid_set once complete
std::mutex g_hooks_mutex;
TrayHooks g_hooks;

TrayHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

HICON load_icon() {
  try {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), 32768);
    path.resize(n);
    if (!path.empty()) {
      HICON large = nullptr, small = nullptr;
      const UINT got = ExtractIconExW(path.c_str(), 0, &large, &small, 1);
      if (got > 0 && got != UINT_MAX && small) return small;
      if (got > 0 && got != UINT_MAX && large) return large;
    }
  } catch (...) {
    // No icon in the program file: the default icon below is used.
  }
  return LoadIconW(nullptr, IDI_APPLICATION);
}

void show_menu(HWND hwnd) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  // Lifted only when the current value could be read, so that it can be set back exactly.
  DWORD saved = 0;
  const bool changed = SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &saved, 0) != 0;
  if (changed) SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, 0);
  auto restore = [&] {
    DestroyMenu(menu);
    if (changed)
      SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<PVOID>(static_cast<uintptr_t>(saved)), 0);
  };
  try {
    const TrayHooks h = hooks();
    if (h.menu_items)
      for (const auto& [id, label] : h.menu_items())
        AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(id), widen(label).c_str());
    POINT pt{};
    GetCursorPos(&pt);
    SetForegroundWindow(hwnd);
    const int choice = static_cast<int>(
        TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD, pt.x, pt.y, 0, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    if (choice == config::TRAY_MENU_OPEN && h.show) h.show();
    else if (choice == config::TRAY_MENU_QUIT && h.quit) h.quit();
    else if (choice == config::TRAY_MENU_UPDATE && h.update) h.update();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

LRESULT CALLBACK tray_wndproc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  try {
    switch (tray_message_action(msg, wparam, lparam)) {
      case TrayAction::show:
        if (auto h = hooks(); h.show) h.show();
        return 0;
      case TrayAction::menu: show_menu(hwnd); return 0;
      case TrayAction::nothing: return 0;
      case TrayAction::quit_loop: PostQuitMessage(0); return 0;
      case TrayAction::session_end: run_session_end_hook(); return 0;
      case TrayAction::default_proc: break;
    }
  } catch (...) {
    // Nothing leaves the window procedure: the message gets the default handling.
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void tray_thread() {
  try {
    foundation::log_info("_tray_thread: demarrage");
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = tray_wndproc;
    wc.hInstance = instance;
    wc.lpszClassName = TRAY_CLASS;
    RegisterClassW(&wc);
    foundation::log_info("_tray_thread: classe enregistree, creation fenetre");
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_CLASS, TRAY_CLASS, WS_POPUP | WS_VISIBLE, -30000, -30000, 1, 1,
                                nullptr, nullptr, instance, nullptr);
    if (!hwnd) {
      foundation::log_error("_tray_thread: CreateWindowExW -> 0 (GetLastError=" + std::to_string(GetLastError()) + ")");
      return;
    }
    g_tray_hwnd.store(reinterpret_cast<Handle>(hwnd));
    foundation::log_info("_tray_thread: fenetre " + std::to_string(reinterpret_cast<Handle>(hwnd)) +
                         ", ajout de l'icone");
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = config::TRAY_ICON_CALLBACK_MSG;
    nid.hIcon = load_icon();
    const std::wstring tip = widen(std::string(config::APP_WINDOW_TITLE));
    wcsncpy(nid.szTip, tip.c_str(), sizeof nid.szTip / sizeof nid.szTip[0] - 1);
    const BOOL added = Shell_NotifyIconW(NIM_ADD, &nid);
    g_nid = nid;
    g_nid_set.store(true);
    foundation::log_info("_tray_thread: Shell_NotifyIcon(NIM_ADD) -> " + std::to_string(added ? 1 : 0) +
                         ", pump demarre");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  } catch (const std::exception& e) {
    foundation::log_error(std::string("Tray thread crashed: ") + e.what());
  } catch (...) {
    foundation::log_error("Tray thread crashed: unknown error");
  }
}
}  // namespace

void start_tray(TrayHooks h) {
  if (g_started.exchange(true)) return;
  {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
  }
  try {
    foundation::start_thread("tray", tray_thread).detach();
  } catch (const std::exception& e) {
    foundation::log_error(std::string("Failed to start tray thread: ") + e.what());
  }
}

Handle tray_hwnd() { return g_tray_hwnd.load(); }

void remove_tray_icon() {
  try {
    if (g_nid_set.load()) Shell_NotifyIconW(NIM_DELETE, &g_nid);
    if (Handle h = g_tray_hwnd.load()) PostMessageW(reinterpret_cast<HWND>(h), WM_CLOSE, 0, 0);
  } catch (...) {
    // Removing the icon at exit is best effort; the system drops it with the process.
  }
}

}  // namespace tarv::plateforme::fenetre
#endif
