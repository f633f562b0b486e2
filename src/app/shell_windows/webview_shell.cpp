// The Windows window shell (webview_shell.h): the Win32 main window, the web view's creation (a loader
// beside the program, else the installed runtime: webview_environment.h), the bridge over the message
// channel, the page channel's host and the window events.
#ifdef _WIN32
#include "app/shell_windows/webview_shell.h"

#include "app/shell_windows/com_objects.h"
// windows.h first
#include <dwmapi.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "app/shell_common/shell_rules.h"
#include "app/shell_windows/file_dialogs.h"
#include "app/shell_windows/webview_environment.h"
#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "foundation/threads.h"
#include "plateforme/plateforme_fenetre.h"

namespace tarv::app::winshell {
namespace fw = plateforme::fenetre;
using plateforme::detail::narrow;
using plateforme::detail::widen;
using namespace wv2;
using namespace std::chrono_literals;

namespace {
constexpr wchar_t WINDOW_CLASS[] = L"TarvMainWindow";
constexpr UINT RUN_MESSAGE = WM_APP + 0x31;  // lParam: a heap std::function<void()> to run and delete
// A second close this soon after asking the page goes through (the page could not ask, or the person insists).
constexpr auto QUIT_CONFIRM_WINDOW = 15s;
constexpr double TRAY_START_HIDE_DELAY_S = 0.15;
constexpr double CENTER_DELAY_S = 0.3;
// What the page may be granted, and only on its own origin.
bool granted_to_own_page(int kind) {
  return kind == PERMISSION_MICROPHONE || kind == PERMISSION_CAMERA || kind == PERMISSION_CLIPBOARD_READ;
}

uint32_t hex_colorref(const char* hex) {
  // "#rrggbb" to 0x00BBGGRR.
  unsigned r = 0, g = 0, b = 0;
  std::sscanf(hex, "#%02x%02x%02x", &r, &g, &b);
  return fw::colorref(r, g, b);
}

struct Shell;
std::atomic<Shell*> g_shell{nullptr};

// The web view as the frame code sees it (drag areas and colour scheme), over the controller's core.
class Frame : public fw::WebViewFrame {
 public:
  explicit Frame(Shell& s) : s_(s) {}
  std::string native_handle(fw::Handle& out) override;
  std::string enable_non_client_regions() override;
  std::string set_preferred_color_scheme(fw::ColorScheme scheme) override;

 private:
  Shell& s_;
};

class Host : public PageHost {
 public:
  explicit Host(Shell& s) : s_(s) {}
  bool on_ui_thread() const override;
  void post(std::function<void()> fn) override;
  bool run_script(const std::string& script, std::function<void(std::optional<std::string>)> done) override;

 private:
  Shell& s_;
};

class WinWindowHost : public WindowHost {
 public:
  Json window_action(const std::string& action, const std::string& edge) override;
  Json window_state() override;
  std::vector<std::string> file_dialog(DialogKind kind, bool multiple, const std::string& directory,
                                       const std::string& filename, const std::vector<std::string>& filters) override;
};

// Everything the shell shares between the UI thread, bridge threads and timers. COM objects and the window
// are touched on the UI thread only; the rest is atomic or behind its mutex. One per run, never freed
// (detached threads may outlive the loop by a moment).
struct Shell {
  ShellOptions o;
  DWORD ui_thread = 0;
  HWND hwnd = nullptr;
  std::atomic<bool> running{false};  // the loop runs: posts are delivered
  std::atomic<bool> failed{false};   // the web view could not start: the window was closed
  HBRUSH background = nullptr;
  std::atomic<uint32_t> background_colour{0};
  HWND previous_foreground = nullptr;

  std::shared_ptr<PageChannel> channel;
  std::shared_ptr<WinWindowHost> host_window;
  Host* page_host = nullptr;
  Frame* frame = nullptr;

  // UI thread only.
  EnvironmentStart start;  // how the environment was asked for (the runtime's version for the messages)
  Ref<ICoreWebView2Environment> environment;
  Ref<ICoreWebView2Controller> controller;
  Ref<ICoreWebView2> webview;
  bool first_show_done = false;
  std::chrono::steady_clock::time_point quit_asked_at{};
  std::atomic<int> closing_calls{0};

  void trace(const std::string& line) {
    if (o.trace) o.trace(line);
  }
  bool is_own_page(const std::string& url) const {
    if (o.origin.empty() || url.compare(0, o.origin.size(), o.origin) != 0) return false;
    return url.compare(o.origin.size(), o.page_prefix.size(), o.page_prefix) == 0;
  }
};

bool Host::on_ui_thread() const { return GetCurrentThreadId() == s_.ui_thread; }

void Host::post(std::function<void()> fn) {
  if (!s_.running.load() || !s_.hwnd) return;
  auto* heap = new std::function<void()>(std::move(fn));
  if (!PostMessageW(s_.hwnd, RUN_MESSAGE, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

bool Host::run_script(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  if (!s_.webview) return false;
  ICoreWebView2ExecuteScriptCompletedHandler* handler = nullptr;
  if (done) {
    handler = ScriptCompleted::make([done](HRESULT hr, LPCWSTR result) -> HRESULT {
      // The runtime answers the script's value as JSON: a string value is a JSON string.
      std::optional<std::string> text;
      if (SUCCEEDED(hr) && result) {
        auto v = foundation::parse_json(narrow(result));
        if (v && v->is_string()) text = v->get<std::string>();
      }
      done(std::move(text));
      return S_OK;
    });
  }
  const HRESULT hr = s_.webview->ExecuteScript(widen(script).c_str(), handler);
  if (handler) handler->Release();
  if (FAILED(hr)) {
    foundation::log_error("ExecuteScript refused: " + hr_text(hr));
    if (done) done(std::nullopt);
  }
  return true;
}

std::string Frame::native_handle(fw::Handle& out) {
  out = reinterpret_cast<fw::Handle>(s_.hwnd);
  return {};
}

std::string Frame::enable_non_client_regions() {
  if (!s_.webview) return "no web view";
  Ref<ICoreWebView2Settings> settings;
  HRESULT hr = s_.webview->get_Settings(settings.put());
  if (FAILED(hr) || !settings) return "get_Settings " + hr_text(hr);
  auto nine = settings.as<ICoreWebView2Settings9>(IID_ICoreWebView2Settings9);
  if (!nine) return "ICoreWebView2Settings9 unavailable";
  hr = nine->put_IsNonClientRegionSupportEnabled(TRUE);
  return FAILED(hr) ? "put_IsNonClientRegionSupportEnabled " + hr_text(hr) : std::string();
}

std::string Frame::set_preferred_color_scheme(fw::ColorScheme scheme) {
  if (!s_.webview) return "no web view";
  auto thirteen = s_.webview.as<ICoreWebView2_13>(IID_ICoreWebView2_13);
  if (!thirteen) return "ICoreWebView2_13 unavailable";
  Ref<ICoreWebView2Profile> profile;
  HRESULT hr = thirteen->get_Profile(profile.put());
  if (FAILED(hr) || !profile) return "get_Profile " + hr_text(hr);
  const int value = scheme == fw::ColorScheme::Dark    ? COLOR_SCHEME_DARK
                    : scheme == fw::ColorScheme::Light ? COLOR_SCHEME_LIGHT
                                                       : COLOR_SCHEME_AUTO;
  hr = profile->put_PreferredColorScheme(value);
  return FAILED(hr) ? "put_PreferredColorScheme " + hr_text(hr) : std::string();
}

Shell* shell() { return g_shell.load(); }

// ---------------------------------------------------------------- the bridge

void post_answer(Shell& s, const std::string& id, const std::string& text) {
  Json message{{"tarv", "answer"}, {"id", id}, {"text", text}};
  const std::string json = foundation::py_dumps(message);
  s.page_host->post([&s, json] {
    if (!s.webview) return;
    const HRESULT hr = s.webview->PostWebMessageAsJson(widen(json).c_str());
    if (FAILED(hr)) foundation::log_error("PostWebMessageAsJson refused: " + hr_text(hr));
  });
}

// The full paths of the files the page posted with its message; none when the runtime gave no files.
std::vector<std::string> posted_file_paths(ICoreWebView2WebMessageReceivedEventArgs* args) {
  std::vector<std::string> paths;
  auto two = Ref<ICoreWebView2WebMessageReceivedEventArgs>::share(args).as<ICoreWebView2WebMessageReceivedEventArgs2>(
      IID_WebMessageReceivedEventArgs2);
  if (!two) return paths;
  Ref<ICoreWebView2ObjectCollectionView> objects;
  if (FAILED(two->get_AdditionalObjects(objects.put())) || !objects) return paths;
  UINT32 count = 0;
  if (FAILED(objects->get_Count(&count))) return paths;
  Json files = Json::array();
  for (UINT32 i = 0; i < count; ++i) {
    Ref<IUnknown> item;
    if (FAILED(objects->GetValueAtIndex(i, item.put())) || !item) continue;
    auto file = item.as<ICoreWebView2File>(IID_ICoreWebView2File);
    Json entry = Json::object();
    LPWSTR path = nullptr;
    if (file && SUCCEEDED(file->get_Path(&path))) entry["path"] = take_string(path);
    files.push_back(entry);
  }
  return dropped_paths(Json{{"dataTransfer", {{"files", files}}}});
}

HRESULT on_message(Shell& s, ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr, json = nullptr;
  args->get_Source(&source);
  const std::string from = take_string(source);
  if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
  auto message = foundation::parse_json(take_string(json));
  if (!message || !message->is_object()) return S_OK;
  const std::string kind = message->value("tarv", std::string());
  const bool own = s.is_own_page(from);
  if (kind == "call") {
    const std::string id = message->value("id", std::string());
    if (!own) {
      post_answer(s, id, "{\"ok\": false, \"error\": \"This page may not call the application\"}");
      return S_OK;
    }
    const std::string method = message->value("method", std::string());
    const std::string args_text = message->value("args", std::string());
    Shell* sp = &s;
    foundation::start_thread("page-call", [sp, id, method, args_text] {
      std::string text;
      try {
        Json result;
        auto parsed = foundation::parse_json(args_text);
        if (!parsed || !parsed->is_array()) {
          result = Json{{"ok", false}, {"error", "Arguments must be a JSON array."}};
        } else if (!sp->o.call_page) {
          result = Json{{"ok", false}, {"error", "Unknown method: " + method}};
        } else {
          result = sp->o.call_page(method, *parsed);
        }
        text = foundation::py_dumps(result);
      } catch (...) {
        text = "{\"ok\": false, \"error\": \"Internal error\"}";
      }
      post_answer(*sp, id, text);
    }).detach();
  } else if (kind == "drop" && own) {
    const auto paths = posted_file_paths(args);
    // UI thread: started, not waited for; the page function does nothing when the page lacks it.
    if (!paths.empty() && s.channel) s.channel->evaluate(file_drop_script(paths));
  }
  return S_OK;
}

void open_outside(Shell& s, const std::string& url) {
  const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 || url.rfind("mailto:", 0) == 0;
  if (!web) return;
  if (s.o.open_external) {
    s.o.open_external(url);
    return;
  }
  ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// ---------------------------------------------------------------- the web view's creation

void fit_controller(Shell& s) {
  if (!s.controller) return;
  RECT rc{};
  GetClientRect(s.hwnd, &rc);
  s.controller->put_Bounds(rc);
}

// The web view could not start: the person is told what is true (no runtime, too old, or the runtime's own
// failure) and the window closes; the run then ends without any of the steps that follow a started window.
void fail_webview(Shell& s, EnvironmentStart start) {
  s.failed.store(true);
  if (start.version.empty()) start.version = s.start.version;
  s.trace("Web view failed to start: " + (start.error.empty() ? std::string("no usable runtime") : start.error));
  fw::on_webview_core_ready(*s.frame, false);
  fw::reveal_main();
  ShowWindow(s.hwnd, SW_HIDE);
  foundation::log_error(
      tell_environment_failure(reinterpret_cast<std::intptr_t>(s.hwnd), s.o.title, start, s.o.runtime_offer_shown));
  DestroyWindow(s.hwnd);
}

void fail_webview(Shell& s, const std::string& what) {
  EnvironmentStart failed;
  failed.error = what;
  fail_webview(s, failed);
}

void on_controller(Shell& s, ICoreWebView2Controller* controller) {
  s.controller = Ref<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller->get_CoreWebView2(s.webview.put())) || !s.webview) {
    fail_webview(s, "no web view in its controller");
    return;
  }
  // The page's background before it paints, as the window's.
  if (auto two = s.controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
    const uint32_t c = s.background_colour.load();
    two->put_DefaultBackgroundColor(Color{255, static_cast<BYTE>(c & 0xFF), static_cast<BYTE>((c >> 8) & 0xFF),
                                          static_cast<BYTE>((c >> 16) & 0xFF)});
  }
  fit_controller(s);
  s.controller->put_IsVisible(TRUE);
  // The window has its web view: the steps that only a started program may take (the registry's entries).
  if (s.o.on_webview_ready) {
    try {
      s.o.on_webview_ready();
    } catch (...) {
      foundation::log_error("web view ready: its steps failed");
    }
  }

  Ref<ICoreWebView2Settings> settings;
  if (SUCCEEDED(s.webview->get_Settings(settings.put())) && settings) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_AreDevToolsEnabled(std::getenv("TARV_PAGE_CONSOLE") != nullptr);
    settings->put_IsWebMessageEnabled(TRUE);
  }
  Shell* sp = &s;
  EventToken token;
  auto* starting = NavigationStarting::make([sp](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
    LPWSTR uri = nullptr;
    a->get_Uri(&uri);
    const std::string url = take_string(uri);
    if (sp->is_own_page(url)) {
      if (sp->channel) sp->channel->load_started();
      return S_OK;
    }
    // The page stays on its own origin; links elsewhere open in the system browser.
    a->put_Cancel(TRUE);
    BOOL user = FALSE;
    a->get_IsUserInitiated(&user);
    if (user) open_outside(*sp, url);
    return S_OK;
  });
  s.webview->add_NavigationStarting(starting, &token);
  starting->Release();
  auto* completed = NavigationCompleted::make([sp](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
    fw::on_navigation_completed(*sp->frame);
    if (sp->channel) sp->channel->load_finished();
    if (sp->o.on_loaded) foundation::start_thread("window-loaded", [sp] { sp->o.on_loaded(); }).detach();
    return S_OK;
  });
  s.webview->add_NavigationCompleted(completed, &token);
  completed->Release();
  auto* message = MessageReceived::make(
      [sp](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) { return on_message(*sp, a); });
  s.webview->add_WebMessageReceived(message, &token);
  message->Release();
  auto* new_window = NewWindowRequested::make([sp](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
    LPWSTR uri = nullptr;
    a->get_Uri(&uri);
    a->put_Handled(TRUE);
    open_outside(*sp, take_string(uri));
    return S_OK;
  });
  s.webview->add_NewWindowRequested(new_window, &token);
  new_window->Release();
  auto* permission = PermissionRequested::make([sp](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* a) {
    LPWSTR uri = nullptr;
    int kind = PERMISSION_UNKNOWN;
    a->get_Uri(&uri);
    a->get_PermissionKind(&kind);
    const bool allow = sp->is_own_page(take_string(uri)) && granted_to_own_page(kind);
    a->put_State(allow ? PERMISSION_STATE_ALLOW : PERMISSION_STATE_DENY);
    return S_OK;
  });
  s.webview->add_PermissionRequested(permission, &token);
  permission->Release();

  auto* added = AddScriptCompleted::make([sp](HRESULT hr, LPCWSTR) {
    if (FAILED(hr)) foundation::log_error("the page bridge could not be installed: " + hr_text(hr));
    return S_OK;
  });
  const std::string bridge = page_bridge_script(s.o.origin, s.o.page_prefix, webview_bridge_transport());
  s.webview->AddScriptToExecuteOnDocumentCreated(widen(bridge).c_str(), added);
  added->Release();

  // Drag areas and the first load's colour scheme apply from the next navigation: before the first one.
  fw::on_webview_core_ready(*s.frame, true);
  const HRESULT hr = s.webview->Navigate(widen(s.o.page_url).c_str());
  if (FAILED(hr)) foundation::log_error("Navigate refused: " + hr_text(hr));
}

void on_environment(Shell& s, ICoreWebView2Environment* env) {
  s.environment = Ref<ICoreWebView2Environment>::share(env);
  Shell* sp = &s;
  auto* done = ControllerCompleted::make([sp](HRESULT hr, ICoreWebView2Controller* controller) {
    if (FAILED(hr) || !controller) {
      fail_webview(*sp, "controller " + hr_text(hr));
      return S_OK;
    }
    on_controller(*sp, controller);
    return S_OK;
  });
  // A private profile: the page's cookies and storage are not kept between runs.
  HRESULT hr = E_NOINTERFACE;
  if (auto ten = s.environment.as<ICoreWebView2Environment10>(IID_ICoreWebView2Environment10)) {
    Ref<ICoreWebView2ControllerOptions> options;
    if (SUCCEEDED(ten->CreateCoreWebView2ControllerOptions(options.put())) && options) {
      options->put_IsInPrivateModeEnabled(TRUE);
      hr = ten->CreateCoreWebView2ControllerWithOptions(s.hwnd, options.get(), done);
    }
  }
  if (FAILED(hr)) hr = s.environment->CreateCoreWebView2Controller(s.hwnd, done);
  done->Release();
  if (FAILED(hr)) fail_webview(s, "CreateCoreWebView2Controller " + hr_text(hr));
}

// Asks for the environment (the loader beside the program, else the installed runtime); the answer comes on
// this thread's loop.
EnvironmentStart start_webview(Shell& s) {
  Shell* sp = &s;
  auto* done = EnvironmentCompleted::make([sp](HRESULT hr, ICoreWebView2Environment* env) {
    if (FAILED(hr) || !env) {
      fail_webview(*sp, "environment " + hr_text(hr));
      return S_OK;
    }
    on_environment(*sp, env);
    return S_OK;
  });
  EnvironmentRequest request;
  request.loader = s.o.loader;
  request.user_data_folder = s.o.user_data_folder;
  request.browser_arguments = s.o.browser_arguments;
  EnvironmentStart started = start_environment(request, done);
  done->Release();
  const std::string environment_line =
      "web view environment: " + (started.source.empty() ? std::string("no runtime library") : started.source) +
      (started.version.empty() ? std::string() : " (runtime " + started.version + ")") +
      (started.error.empty() ? std::string() : ": " + started.error);
  if (started.status == EnvironmentStart::Status::started) foundation::log_info(environment_line);
  else foundation::log_error(environment_line);
  return started;
}

// ---------------------------------------------------------------- window events

// Start in the tray: hidden, centred while hidden, uncloaked, the foreground given back.
void hide_and_restore_focus(Shell& s) {
  if (fw::hide_main_window() && s.o.on_hidden_to_tray) s.page_host->post([&s] { s.o.on_hidden_to_tray(); });
  fw::center_main_window_hidden();
  fw::dwm_cloak(fw::resolve_main_hwnd(), false);
  if (s.previous_foreground) SetForegroundWindow(s.previous_foreground);
}

void on_shown(Shell& s) {
  if (s.first_show_done) return;
  s.first_show_done = true;
  Shell* sp = &s;
  foundation::start_thread("window-shown", [sp] {
    if (sp->o.on_shown) sp->o.on_shown();
    fw::capture_main_hwnd(sp->frame);
    if (const fw::Handle h = fw::cadre().hwnd.load(); h != 0 && !fw::retirer_bordure_dwm(h))
      foundation::log_error("_on_webview_shown : bordure DWM non retiree");
    if (sp->o.tray_start) {
      std::this_thread::sleep_for(std::chrono::duration<double>(TRAY_START_HIDE_DELAY_S));
      hide_and_restore_focus(*sp);
    }
  }).detach();
  if (!s.o.tray_start) {
    foundation::start_thread("window-centre", [] {
      std::this_thread::sleep_for(std::chrono::duration<double>(CENTER_DELAY_S));
      for (int i = 0; i < 30 && fw::captured_main_hwnd() == 0; ++i) std::this_thread::sleep_for(100ms);
      if (!fw::center_main_window_hidden()) foundation::log_warning("center_window_on_start: centrage impossible");
    }).detach();
  }
}

// True to cancel the close: the window went to the tray, or the page is asked to confirm a quit first.
bool on_close(Shell& s) {
  ClosingSteps st;
  st.call_number = ++s.closing_calls;
  st.thread_id = std::to_string(GetCurrentThreadId());
  st.tray_quitting = fw::tray_quitting();
  st.minimize_to_tray = s.o.minimize_to_tray;
  st.hide = [&s] {
    const bool hidden = fw::hide_main_window();
    if (hidden && s.o.on_hidden_to_tray) s.o.on_hidden_to_tray();
    return hidden;
  };
  if (closing_cancels(st)) return true;
  // A real close while a job runs: the page asks "Stop the running job and quit?" and, when the person agrees,
  // stops the job and closes again.
  if (!st.tray_quitting && s.o.job_running && s.o.job_running()) {
    const auto now = std::chrono::steady_clock::now();
    if (s.quit_asked_at == std::chrono::steady_clock::time_point{} || now - s.quit_asked_at > QUIT_CONFIRM_WINDOW) {
      s.quit_asked_at = now;
      foundation::log_info("Close requested while a job runs: asking the page");
      if (s.channel) s.channel->evaluate(quit_confirm_script());
      return true;
    }
  }
  return false;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Shell* s = shell();
  if (!s || (s->hwnd && s->hwnd != hwnd)) return DefWindowProcW(hwnd, msg, wparam, lparam);
  try {
    switch (msg) {
      case RUN_MESSAGE: {
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
        try {
          if (fn && *fn) (*fn)();
        } catch (...) {
          // A queued UI task that fails must not unwind into the window procedure.
        }
        return 0;
      }
      case WM_SHOWWINDOW:
        if (wparam) on_shown(*s);
        break;
      case WM_SIZE: fit_controller(*s); return 0;
      case WM_MOVE:
      case WM_MOVING:
        if (s->controller) s->controller->NotifyParentWindowPositionChanged();
        break;
      case WM_SETFOCUS:
        if (s->controller) s->controller->MoveFocus(MOVE_FOCUS_PROGRAMMATIC);
        return 0;
      case WM_GETMINMAXINFO: {
        UINT dpi = GetDpiForWindow(hwnd);
        if (dpi == 0) dpi = 96;
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        info->ptMinTrackSize.x = MulDiv(s->o.min_width, static_cast<int>(dpi), 96);
        info->ptMinTrackSize.y = MulDiv(s->o.min_height, static_cast<int>(dpi), 96);
        return 0;
      }
      case WM_DPICHANGED: {
        const RECT* r = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_QUERYENDSESSION: return TRUE;
      case WM_ENDSESSION:
        // A setup or uninstaller asks the program to close (the close-application request): a real quit,
        // with the shutdown's clean-up, not a hide to the tray.
        if (wparam && (static_cast<DWORD>(lparam) & ENDSESSION_CLOSEAPP)) {
          foundation::log_info("close requested by an installer");
          fw::quit_main_window();
          // Also when the frame code has not captured the window yet (a start still under way).
          PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
        return 0;
      case WM_CLOSE:
        if (on_close(*s)) return 0;
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        if (s->controller) s->controller->Close();
        PostQuitMessage(0);
        return 0;
      default: break;
    }
  } catch (const std::exception& e) {
    foundation::log_error(std::string("window procedure: ") + e.what());
  } catch (...) {
    foundation::log_error("window procedure: unknown error");
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// ---------------------------------------------------------------- window host

Json not_found() { return Json{{"ok", false}, {"error", "Window not found"}}; }

}  // namespace

Json WinWindowHost::window_action(const std::string& action, const std::string& edge) {
  fw::Answer a;
  if (action == "minimize") a = fw::window_syscommand(SC_MINIMIZE);
  else if (action == "toggle_maximize") a = fw::window_toggle_maximize();
  else if (action == "close") a = fw::window_syscommand(SC_CLOSE);
  else if (action == "resize") a = fw::window_start_resize(edge);
  else if (action == "move") return Json{{"ok", false}, {"error", "Native drag on Windows"}};
  else return not_found();
  return a.ok ? Json{{"ok", true}} : Json{{"ok", false}, {"error", a.error}};
}

Json WinWindowHost::window_state() {
  const auto st = fw::window_state();
  if (!st.ok) return Json{{"ok", false}, {"error", st.error}};
  return Json{{"ok", true},          {"maximized", st.maximized},
              {"active", st.active}, {"frameless", st.frameless},
              {"drag", "app"},       {"edges", "top"}};
}

std::vector<std::string> WinWindowHost::file_dialog(DialogKind kind, bool multiple, const std::string& directory,
                                                    const std::string& filename,
                                                    const std::vector<std::string>& filters) {
  Shell* s = shell();
  if (!s || !s->running.load()) return {};
  std::vector<std::string> out;
  try {
    on_ui_thread([&] {
      DialogRequest r;
      r.kind = kind == DialogKind::open   ? DialogRequest::Kind::open
               : kind == DialogKind::save ? DialogRequest::Kind::save
                                          : DialogRequest::Kind::folder;
      r.multiple = multiple;
      r.directory = directory;
      r.filename = filename;
      r.filters = filters;
      out = show_file_dialog(reinterpret_cast<std::intptr_t>(s->hwnd), r);
    });
  } catch (const std::exception& e) {
    foundation::log_error(std::string("file dialog: ") + e.what());
    return {};
  }
  return out;
}

// ---------------------------------------------------------------- public

bool is_ui_thread() {
  Shell* s = shell();
  return s && GetCurrentThreadId() == s->ui_thread;
}

void on_ui_thread(const std::function<void()>& f) {
  Shell* s = shell();
  if (s && GetCurrentThreadId() == s->ui_thread) {
    f();
    return;
  }
  if (!s || !s->running.load()) throw std::runtime_error("No window");
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  auto w = std::make_shared<Wait>();
  auto* heap = new std::function<void()>([w, f] {
    try {
      f();
    } catch (...) {
      w->error = std::current_exception();
    }
    std::lock_guard l(w->m);
    w->done = true;
    w->cv.notify_all();
  });
  if (!PostMessageW(s->hwnd, RUN_MESSAGE, 0, reinterpret_cast<LPARAM>(heap))) {
    delete heap;
    throw std::runtime_error("No window");
  }
  std::unique_lock lock(w->m);
  while (!w->done) {
    if (w->cv.wait_for(lock, 100ms) == std::cv_status::timeout && !s->running.load())
      throw std::runtime_error("No window");
  }
  if (w->error) std::rethrow_exception(w->error);
}

std::shared_ptr<PageChannel> page_channel() {
  Shell* s = shell();
  return s ? s->channel : nullptr;
}

std::shared_ptr<WindowHost> window_host() {
  Shell* s = shell();
  return s ? s->host_window : nullptr;
}

std::intptr_t window_handle() {
  Shell* s = shell();
  return s ? reinterpret_cast<std::intptr_t>(s->hwnd) : 0;
}

void hand_off(const std::string& path) {
  Shell* s = shell();
  if (!s || !s->running.load()) return;
  fw::show_main_window();
  if (path.empty() || !s->channel) return;
  EvalResult r = s->channel->evaluate(handoff_script(path));
  if (!r.ok && s->o.report) s->o.report("Error handing over " + path + ": " + r.error);
}

std::string make_webview_transparent() {
  Shell* s = shell();
  if (!s || !s->controller) return "no web view";
  auto two = s->controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2);
  if (!two) return "ICoreWebView2Controller2 unavailable";
  const HRESULT hr = two->put_DefaultBackgroundColor(Color{0, 0, 0, 0});
  return FAILED(hr) ? "put_DefaultBackgroundColor " + hr_text(hr) : std::string();
}

uint32_t background_colour() {
  Shell* s = shell();
  return s ? s->background_colour.load() : 0;
}

void set_background_colour(uint32_t colorref) {
  Shell* s = shell();
  if (!s || !s->hwnd) return;
  HBRUSH brush = CreateSolidBrush(colorref);
  HBRUSH old =
      reinterpret_cast<HBRUSH>(SetClassLongPtrW(s->hwnd, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(brush)));
  s->background = brush;
  s->background_colour.store(colorref);
  InvalidateRect(s->hwnd, nullptr, TRUE);
  if (old) DeleteObject(old);
}

std::pair<int, int> work_area_logical() {
  RECT work{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return {0, 0};
  UINT dpi = GetDpiForSystem();
  if (dpi == 0) dpi = 96;
  const double k = dpi / 96.0;
  return {static_cast<int>((work.right - work.left) / k), static_cast<int>((work.bottom - work.top) / k)};
}

int run(ShellOptions options) {
  Shell& s = *new Shell();
  s.o = std::move(options);
  s.ui_thread = GetCurrentThreadId();
  // The web view and the shell's dialogs need a single-threaded apartment on the UI thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (s.o.tray_start) s.previous_foreground = GetForegroundWindow();
  g_shell.store(&s);

  // The start-up scheme in the frame state: the border's colour and the first load's colour scheme.
  fw::cadre().scheme.store(fw::scheme_code(s.o.scheme));
  s.trace("Creating window...");
  HINSTANCE instance = GetModuleHandleW(nullptr);
  const uint32_t colour = hex_colorref(s.o.scheme == "dark" ? BACKGROUND_DARK : BACKGROUND_LIGHT);
  s.background_colour.store(colour);
  s.background = CreateSolidBrush(colour);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hbrBackground = s.background;
  wc.lpszClassName = WINDOW_CLASS;
  RegisterClassExW(&wc);

  UINT dpi = GetDpiForSystem();
  if (dpi == 0) dpi = 96;
  const int w = MulDiv(s.o.width, static_cast<int>(dpi), 96);
  const int h = MulDiv(s.o.height, static_cast<int>(dpi), 96);
  int x = -32000, y = -32000;
  if (!s.o.tray_start) {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    std::tie(x, y) = fw::centred_position(work.left, work.top, work.right, work.bottom, w, h);
  }
  s.hwnd = CreateWindowExW(0, WINDOW_CLASS, widen(s.o.title).c_str(), WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr, nullptr,
                           instance, nullptr);
  if (!s.hwnd) {
    foundation::log_error("the main window could not be created (" + std::to_string(GetLastError()) + ")");
    g_shell.store(nullptr);
    if (SUCCEEDED(com)) CoUninitialize();
    return 1;
  }
  s.running.store(true);
  s.page_host = new Host(s);
  s.frame = new Frame(s);
  s.channel = PageChannel::create(*s.page_host, s.o.queue_bytes, s.o.report);
  s.host_window = std::make_shared<WinWindowHost>();

  // Before the first show: the frameless procedure, then the cloak of this kind of start.
  const auto handle = reinterpret_cast<fw::Handle>(s.hwnd);
  fw::install_frameless(handle);
  if (s.o.tray_start) fw::cloak_main_before_show(handle);
  else fw::cloak_until_ready(handle);

  s.start = start_webview(s);
  if (s.start.status != EnvironmentStart::Status::started) {
    // Nothing of a running program starts (servers, tray): the loop only sees the window go.
    fail_webview(s, s.start);
  } else {
    if (s.o.before_loop) s.o.before_loop();
    // The Windows tray: Open and Quit act on the window; the update line is the caller's.
    fw::TrayHooks tray;
    tray.menu_items = s.o.tray_menu_items;
    tray.show = [] { fw::show_main_window(); };
    tray.quit = [] { fw::quit_main_window(); };
    tray.update = s.o.on_update_line;
    fw::start_tray(std::move(tray));
  }

  s.trace("Starting webview loop...");
  if (IsWindow(s.hwnd)) ShowWindow(s.hwnd, s.o.tray_start ? SW_SHOWNOACTIVATE : SW_SHOW);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The window has really closed: nothing waits for the page any more.
  s.running.store(false);
  s.channel->close();
  s.webview.reset();
  s.controller.reset();
  s.environment.reset();
  if (SUCCEEDED(com)) CoUninitialize();
  return s.failed.load() ? 1 : 0;
}

}  // namespace tarv::app::winshell
#endif
