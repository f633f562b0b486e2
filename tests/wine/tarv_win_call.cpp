// tarv-win-call.exe: drives the Windows window operations of the platform layer from a shell (under wine in
// CI). One JSON object per line on standard output.
//   window SECONDS [--maximize]   a window titled "Tarv" standing in for the shell's, set up by the
//                                 before-show handlers; {"event": "ready", ...}, {"event": "revealed", "by"}
//   focus                         one attempt to bring the "Tarv" window forward
//   wait-focus TIMEOUT            the wait loop around that attempt
//   taskbar PROGRESS STATE        the taskbar progress of the "Tarv" window
//   flash                         taskbar attention for the "Tarv" window
//   tray SECONDS                  the tray: {"event": "tray", "hwnd"}, then show/quit/update/session_end
//   post HWND MSG WPARAM LPARAM   posts one message
// Exit 0 when the command ran, 2 on a usage error.
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "plateforme/plateforme_fenetre.h"

namespace fw = tarv::plateforme::fenetre;

namespace {
std::mutex g_out;

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void emit(const std::string& json) {
  std::lock_guard lock(g_out);
  std::fputs((json + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string answer(const fw::Answer& a, const char* key = "error") {
  if (a.ok) return "{\"ok\": true}";
  return std::string("{\"ok\": false, \"") + key + "\": " + quoted(a.error) + "}";
}

int usage() {
  std::fputs(
      "usage: tarv-win-call window SECONDS [--maximize] | focus | wait-focus TIMEOUT | taskbar PROGRESS STATE"
      " | flash | tray SECONDS | post HWND MSG WPARAM LPARAM\n",
      stderr);
  return 2;
}

DWORD lock_timeout() {
  DWORD v = 0;
  SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &v, 0);
  return v;
}

// Runs the window's message loop for `seconds`.
void pump_for(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

constexpr UINT REVEAL_BY_PAGE_MSG = WM_APP + 1;  // what the page's first render would ask

LRESULT CALLBACK stand_in_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == REVEAL_BY_PAGE_MSG) {
    if (fw::reveal_main()) emit("{\"event\": \"revealed\", \"by\": \"page\"}");
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

int cmd_window(double seconds, bool maximize) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = stand_in_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = L"TarvShellStandIn";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Tarv", WS_OVERLAPPEDWINDOW, 100, 100, 800, 500, nullptr, nullptr,
                              wc.hInstance, nullptr);
  if (!hwnd) {
    emit("{\"event\": \"error\", \"error\": \"CreateWindowExW failed\", \"code\": " + std::to_string(GetLastError()) +
         "}");
    return 1;
  }
  const auto handle = reinterpret_cast<fw::Handle>(hwnd);
  // Before-show handlers, in the shell's order: frameless set-up, then the cloak of a normal start.
  const bool frameless = fw::install_frameless(handle);
  fw::cloak_until_ready(handle);
  const bool armed = fw::reveal_slot().peek() != 0;
  ShowWindow(hwnd, maximize ? SW_MAXIMIZE : SW_SHOW);
  UpdateWindow(hwnd);
  pump_for(0.2);
  fw::capture_main_hwnd(nullptr);
  RECT rc{};
  GetWindowRect(hwnd, &rc);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  emit("{\"event\": \"ready\", \"hwnd\": " + std::to_string(handle) +
       ", \"frameless\": " + (frameless ? "true" : "false") + ", \"window\": [" + std::to_string(rc.left) + ", " +
       std::to_string(rc.top) + ", " + std::to_string(rc.right) + ", " + std::to_string(rc.bottom) +
       "], \"client_top\": " + std::to_string(origin.y) +
       ", \"captured\": " + std::to_string(fw::captured_main_hwnd()) + "}");
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool reported = !armed;
  while (std::chrono::steady_clock::now() < end) {
    pump_for(0.05);
    // The safety timer took the pending reveal without the page asking.
    if (!reported && fw::reveal_slot().peek() == 0) {
      reported = true;
      emit("{\"event\": \"revealed\", \"by\": \"timer\"}");
    }
    if (!IsWindow(hwnd)) break;
  }
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  emit("{\"event\": \"end\"}");
  return 0;
}

int cmd_tray(double seconds) {
  fw::TrayHooks hooks;
  hooks.menu_items = [] {
    return std::vector<std::pair<int, std::string>>{{1, "Open Tarv"}, {3, "Check for updates"}, {2, "Quit"}};
  };
  hooks.show = [] { emit("{\"event\": \"show\"}"); };
  hooks.quit = [] { emit("{\"event\": \"quit\"}"); };
  hooks.update = [] { emit("{\"event\": \"update\"}"); };
  fw::set_session_end_hook([] { emit("{\"event\": \"session_end\"}"); });
  const DWORD before = lock_timeout();
  fw::start_tray(hooks);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fw::tray_hwnd() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (fw::tray_hwnd() == 0) {
    emit("{\"event\": \"error\", \"error\": \"no tray window\"}");
    return 1;
  }
  emit("{\"event\": \"tray\", \"hwnd\": " + std::to_string(fw::tray_hwnd()) +
       ", \"lock_timeout\": " + std::to_string(before) + "}");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  fw::remove_tray_icon();
  emit("{\"event\": \"end\", \"lock_timeout\": " + std::to_string(lock_timeout()) + "}");
  return 0;
}

long long number(const char* s) { return std::strtoll(s, nullptr, 0); }
}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // one "\n" per line, as on Linux
  tarv::foundation::set_log_sink([](tarv::foundation::LogLevel level, std::string_view line, std::string_view) {
    emit("{\"log\": " + quoted(std::string(line)) + ", \"level\": " + std::to_string(static_cast<int>(level)) + "}");
  });
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  const std::string& cmd = a[0];
  if (cmd == "window" && (a.size() == 2 || (a.size() == 3 && a[2] == "--maximize")))
    return cmd_window(std::atof(a[1].c_str()), a.size() == 3);
  if (cmd == "focus" && a.size() == 1) {
    emit(std::string("{\"ok\": ") + (fw::focus_existing_main_window() ? "true" : "false") + "}");
    return 0;
  }
  if (cmd == "wait-focus" && a.size() == 2) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = fw::wait_and_focus(
        std::atof(a[1].c_str()), 0.25, [] { return fw::focus_existing_main_window(); },
        [](double s) { Sleep(static_cast<DWORD>(s * 1000)); },
        [t0] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); });
    emit(std::string("{\"ok\": ") + (ok ? "true" : "false") + "}");
    return 0;
  }
  if (cmd == "taskbar" && a.size() == 3) {
    emit(answer(fw::set_taskbar_progress(fw::progress_from_text(a[1]), a[2]), "reason"));
    return 0;
  }
  if (cmd == "flash" && a.size() == 1) {
    emit(answer(fw::flash_taskbar_icon(0), "reason"));
    return 0;
  }
  if (cmd == "tray" && a.size() == 2) return cmd_tray(std::atof(a[1].c_str()));
  if (cmd == "post" && a.size() == 5) {
    const BOOL ok = PostMessageW(reinterpret_cast<HWND>(static_cast<intptr_t>(number(a[1].c_str()))),
                                 static_cast<UINT>(number(a[2].c_str())), static_cast<WPARAM>(number(a[3].c_str())),
                                 static_cast<LPARAM>(number(a[4].c_str())));
    emit(std::string("{\"ok\": ") + (ok ? "true" : "false") + "}");
    return 0;
  }
  return usage();
}
