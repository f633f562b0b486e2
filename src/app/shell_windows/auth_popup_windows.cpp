// The site sign-in window on Windows (auth_popup_windows.h): a framed Win32 window, its own web view with a
// lasting profile in AuthProfile, the sign-in page, and the end when the window closes.
#ifdef _WIN32
#include "app/shell_windows/auth_popup_windows.h"

#include "app/shell_windows/com_objects.h"
// windows.h first
#include <cstdio>
#include <stdexcept>

#include "app/shell_windows/webview_environment.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/safe_json.h"
#include "sessions/signin.h"

namespace tarv::app::winshell {
using namespace wv2;
using plateforme::detail::widen;

namespace {

// One sign-in window per process; everything here lives on the main thread.
struct Popup {
  HWND hwnd = nullptr;
  std::string title;
  std::string url;
  Ref<ICoreWebView2Environment> environment;
  Ref<ICoreWebView2Controller> controller;
  Ref<ICoreWebView2> webview;
  EnvironmentStart start;
  std::string failure;  // why the web view could not start (thrown once the loop ends)
};
Popup* g_popup = nullptr;

void fit(Popup& p) {
  if (!p.controller) return;
  RECT rc{};
  GetClientRect(p.hwnd, &rc);
  p.controller->put_Bounds(rc);
}

void fail(Popup& p, EnvironmentStart start) {
  if (start.version.empty()) start.version = p.start.version;
  ShowWindow(p.hwnd, SW_HIDE);
  p.failure = tell_environment_failure(reinterpret_cast<std::intptr_t>(p.hwnd), p.title, start, false);
  DestroyWindow(p.hwnd);
}

void fail(Popup& p, const std::string& what) {
  EnvironmentStart failed;
  failed.error = what;
  fail(p, failed);
}

void on_controller(Popup& p, ICoreWebView2Controller* controller) {
  p.controller = Ref<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller->get_CoreWebView2(p.webview.put())) || !p.webview) {
    fail(p, "no web view in its controller");
    return;
  }
  fit(p);
  p.controller->put_IsVisible(TRUE);
  // The site's page only: no door to the application, no messages to it.
  Ref<ICoreWebView2Settings> settings;
  if (SUCCEEDED(p.webview->get_Settings(settings.put())) && settings) {
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
  }
  const HRESULT hr = p.webview->Navigate(widen(p.url).c_str());
  if (FAILED(hr)) foundation::log_error("sign-in window: Navigate refused: " + hr_text(hr));
}

void on_environment(Popup& p, ICoreWebView2Environment* env) {
  p.environment = Ref<ICoreWebView2Environment>::share(env);
  Popup* pp = &p;
  auto* done = ControllerCompleted::make([pp](HRESULT hr, ICoreWebView2Controller* controller) {
    if (FAILED(hr) || !controller) fail(*pp, "controller " + hr_text(hr));
    else on_controller(*pp, controller);
    return S_OK;
  });
  // A lasting profile: the plain controller (not in private mode) keeps the site's cookies on disk.
  const HRESULT hr = p.environment->CreateCoreWebView2Controller(p.hwnd, done);
  done->Release();
  if (FAILED(hr)) fail(p, "CreateCoreWebView2Controller " + hr_text(hr));
}

LRESULT CALLBACK popup_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Popup* p = g_popup;
  if (!p || (p->hwnd && p->hwnd != hwnd)) return DefWindowProcW(hwnd, msg, wparam, lparam);
  switch (msg) {
    case WM_SIZE: fit(*p); return 0;
    case WM_MOVE:
      if (p->controller) p->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (p->controller) p->controller->MoveFocus(MOVE_FOCUS_PROGRAMMATIC);
      return 0;
    case WM_DESTROY:
      // The controller closes first, so the runtime writes the profile out before the process ends.
      if (p->controller) p->controller->Close();
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

void auth_popup_main(const std::vector<std::string>& popup_argv) {
  std::string error;
  auto parsed = sessions::popup_args_from_entry(popup_argv, &error);
  if (!parsed) {
    if (!error.empty()) throw std::runtime_error(error);
    std::fputs((std::string(sessions::POPUP_USAGE) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  const auto& paths = foundation::app_paths();
  const auto profile_dir = paths.auth_profile_dir;
  if (!foundation::create_private_dirs(profile_dir, &error)) throw std::runtime_error(error);
  // The runtime keeps this window's profile in the sign-in folder; the main window's browser arguments
  // (an older program set them in the environment) never reach a window that shows other sites.
  SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", profile_dir.wstring().c_str());
  SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", nullptr);

  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Popup p;
  p.title = sessions::popup_title(parsed->service);
  p.url = parsed->url;
  g_popup = &p;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = popup_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = SIGNIN_WINDOW_CLASS;
  RegisterClassExW(&wc);
  UINT dpi = GetDpiForSystem();
  if (dpi == 0) dpi = 96;
  const int w = MulDiv(sessions::POPUP_WIDTH, static_cast<int>(dpi), 96);
  const int h = MulDiv(sessions::POPUP_HEIGHT, static_cast<int>(dpi), 96);
  // The position comes in logical pixels, as the main window's geometry is given (centred there at any DPI).
  const bool placed = parsed->x && parsed->y;
  const int x = placed ? MulDiv(*parsed->x, static_cast<int>(dpi), 96) : CW_USEDEFAULT;
  const int y = placed ? MulDiv(*parsed->y, static_cast<int>(dpi), 96) : CW_USEDEFAULT;
  p.hwnd = CreateWindowExW(0, SIGNIN_WINDOW_CLASS, widen(p.title).c_str(), WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr,
                           nullptr, instance, nullptr);
  if (!p.hwnd) {
    g_popup = nullptr;
    if (SUCCEEDED(com)) CoUninitialize();
    throw std::runtime_error("the sign-in window could not be created (" + std::to_string(GetLastError()) + ")");
  }

  Popup* pp = &p;
  auto* done = EnvironmentCompleted::make([pp](HRESULT hr, ICoreWebView2Environment* env) {
    if (FAILED(hr) || !env) fail(*pp, "environment " + hr_text(hr));
    else on_environment(*pp, env);
    return S_OK;
  });
  EnvironmentRequest request;
  request.loader = loader_beside_program();
  request.user_data_folder = profile_dir;
  p.start = start_environment(request, done);
  done->Release();
  if (p.start.status != EnvironmentStart::Status::started) fail(p, p.start);
  else ShowWindow(p.hwnd, SW_SHOWNORMAL);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  p.webview.reset();
  p.controller.reset();
  p.environment.reset();
  g_popup = nullptr;
  if (SUCCEEDED(com)) CoUninitialize();
  if (!p.failure.empty()) throw std::runtime_error(p.failure);
}

}  // namespace tarv::app::winshell
#endif
