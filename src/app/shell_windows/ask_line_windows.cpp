/*
 * Asks one question and returns the answer, from standard input when the process has a usable one,
 * otherwise from a small topmost window. The window runs its own message loop on the calling
 * thread, and its procedure signals that loop through the window's user data, which goes from 0 to
 * 1 on a close request. The typed text is read after the loop ends and before the window is
 * destroyed.
 */
#ifdef _WIN32
#include "app/shell_windows/ask_line_windows.h"

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <iostream>

namespace tarv::app::winshell {
using plateforme::detail::narrow;
using plateforme::detail::widen;

namespace {
constexpr wchar_t CLASS[] = L"TarvQuestion";
constexpr int EDIT_ID = 101;

LRESULT CALLBACK question_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // Only raises the flag: the default handling would destroy the window, and the edit field with
  // it, before its text is read.
  if (msg == WM_CLOSE) {
    // Closing answers with what was typed.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 1);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}
}  // namespace

std::string ask_line_window(const std::string& prompt, const std::string& title) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = question_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.lpszClassName = CLASS;
  // The result is not checked: on a second question the class already exists, the call fails and
  // the earlier registration serves.
  RegisterClassW(&wc);
  UINT dpi = GetDpiForSystem();
  if (dpi == 0) dpi = 96;
  // Sizes are written for 96 DPI; at 144 DPI px(420) gives 630.
  auto px = [dpi](int v) { return MulDiv(v, static_cast<int>(dpi), 96); };
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int w = px(420), h = px(150);
  HWND hwnd = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, CLASS, widen(title).c_str(),
                              WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, work.left + (work.right - work.left - w) / 2,
                              work.top + (work.bottom - work.top - h) / 2, w, h, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return {};
  HFONT font = reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  HWND label = CreateWindowExW(0, L"STATIC", widen(prompt).c_str(), WS_CHILD | WS_VISIBLE, px(12), px(12), px(390),
                               px(40), hwnd, nullptr, instance, nullptr);
  HWND edit =
      CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, px(12),
                      px(58), px(390), px(24), hwnd, reinterpret_cast<HMENU>(EDIT_ID), instance, nullptr);
  SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  ShowWindow(hwnd, SW_SHOW);
  SetForegroundWindow(hwnd);
  SetFocus(edit);
  MSG msg;
  while (GetWindowLongPtrW(hwnd, GWLP_USERDATA) == 0 && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Leaves before dispatch, so the edit field never receives the Enter key.
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // One extra character for the terminator: "abc" needs a buffer of 4, got is 3, and the resize
  // drops the null.
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
  const int got = GetWindowTextW(edit, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<size_t>(got > 0 ? got : 0));
  DestroyWindow(hwnd);
  return narrow(text);
}

std::optional<std::string> ask_line(const std::string& prompt) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  // A redirected file or pipe passes this test as well as a console.
  if (in != nullptr && in != INVALID_HANDLE_VALUE && GetFileType(in) != FILE_TYPE_UNKNOWN) {
    std::cout << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  return ask_line_window(prompt);
}

}  // namespace tarv::app::winshell
#endif
