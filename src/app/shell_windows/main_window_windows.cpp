// The Windows form of the main window's start-up and end (app/shell_common/main_window.h) over the Windows shell:
// the back end and its page channel, the page's loopback server, the window's options, the player's window
// host, the events' start-up marks, and after the loop the shutdown clean-up.
#ifdef _WIN32
#include "app/shell_common/main_window.h"

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "app/pageapi/page_api.h"
#include "download/link_probes.h"
#include "sessions/sign_in.h"
#include "sessions/signin_hooks.h"
#include "app/shell_common/page_server.h"
#include "app/shell_common/shell_actions.h"
#include "app/shell_common/shell_rules.h"
#include "app/shell_windows/notification_card.h"
#include "app/shell_windows/player_host_windows.h"
#include "app/shell_windows/webview_environment.h"
#include "app/shell_windows/webview_shell.h"
#include "app/shell_common/shutdown_cleanup.h"
#include "app/startup_debug.h"
#include "app/shell_common/window_host.h"
#include "desktop/desktop.h"
#include "foundation/paths.h"
#include "foundation/presets.h"
#include "foundation/startup_marks.h"
#include "foundation/threads.h"
#include "jobs/backend.h"
#include "plateforme/plateforme_bureau.h"
#include "plateforme/plateforme_fenetre.h"
#include "player/composition.h"
#include "player/video_layer.h"
#include "servers/video_server.h"
#include "tools/tool_probe.h"
#include "tools/update_calls.h"

namespace tarv::app {
namespace fs = std::filesystem;
namespace fw = plateforme::fenetre;

namespace {

// The page's browser's extra arguments, given to this window's environment only (never through the process
// environment, which the sign-in window would inherit: it shows other sites' pages).
constexpr const char* BROWSER_ARGUMENTS =
    "--disable-features=msSmartScreenProtection,msSmartScreen --disable-gpu-shader-disk-cache "
    "--disable-backgrounding-occluded-windows --disable-renderer-backgrounding "
    "--disable-background-timer-throttling --no-first-run";

void stdout_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The runtime's own files for this user (the page's storage is private to each run).
fs::path webview_data_folder() {
  wchar_t local[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return fs::path(std::wstring(local, n)) / "Tarv" / "WebView2";
  return foundation::app_paths().user_data_root / "WebView2";
}

// The main window's outer rectangle in logical pixels (the sign-in window is centred on it and scales the
// position back with the same system DPI); none before the window exists or while it is minimised (its
// rectangle is then the off-screen parking place).
std::optional<sessions::WindowGeometry> main_window_geometry() {
  const auto hwnd = reinterpret_cast<HWND>(winshell::window_handle());
  RECT r{};
  if (!hwnd || !IsWindow(hwnd) || IsIconic(hwnd) || !GetWindowRect(hwnd, &r)) return std::nullopt;
  UINT dpi = GetDpiForSystem();
  if (dpi == 0) dpi = 96;
  const int k = static_cast<int>(dpi);
  return sessions::WindowGeometry{MulDiv(r.left, 96, k), MulDiv(r.top, 96, k), MulDiv(r.right - r.left, 96, k),
                                  MulDiv(r.bottom - r.top, 96, k)};
}

}  // namespace

int run_main_window(MainWindowOptions options) {
  trace("Initializing Backend...");
  foundation::startup_mark("main_entered");
  auto backend = options.backend ? options.backend : std::make_shared<jobs::Backend>();
  // The tools' update pass waits while a job holds the slot.
  tools::set_job_running_hook([b = std::weak_ptr<jobs::Backend>(backend)] {
    auto bk = b.lock();
    return bk && bk->_job_running();
  });
  foundation::startup_mark("backend_created");
  set_startup_file(options.startup_file);

  const std::string system = options.system_theme ? options.system_theme() : plateforme::system_theme();
  const std::string scheme = startup_scheme(read_settings_object(), system);
  const long long seconds = static_cast<long long>(std::time(nullptr));
  const std::string query = page_query(seconds, options.startup_file.has_value(), options.history_tab, scheme);

  // The page's server: bound once, kept bound (no gap in which another program could take the port).
  const std::string token = page_token();
  auto server = std::make_shared<shell::PageServer>(foundation::app_paths().base_dir / "ui-react" / "dist", token);
  if (!server->bind()) {
    trace("Page server failed to start");
    return 1;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
  servers::set_video_page_origin(origin);
  server->start();

  winshell::ShellOptions so;
  so.title = APP_WINDOW_TITLE;
  so.origin = origin;
  so.page_prefix = "/" + token + "/";
  so.page_url = origin + so.page_prefix + "index.html" + query;
  so.scheme = scheme;
  so.tray_start = options.tray_start;
  const auto [work_w, work_h] = winshell::work_area_logical();
  std::tie(so.width, so.height) = fit_window_size(WINDOW_W, WINDOW_H, work_w, work_h);
  trace("Window size: " + std::to_string(so.width) + "x" + std::to_string(so.height));
  so.min_width = WINDOW_MIN_W;
  so.min_height = WINDOW_MIN_H;
  so.loader = winshell::loader_beside_program();
  so.user_data_folder = webview_data_folder();
  so.browser_arguments = BROWSER_ARGUMENTS;
  so.runtime_offer_shown = options.runtime_offer_shown;
  so.on_webview_ready = options.on_window_ready;
  if (const char* b = std::getenv("TARV_SINK_QUEUE_BYTES"))
    so.queue_bytes = std::max<size_t>(4096, std::strtoull(b, nullptr, 10));
  so.call_page = [backend](const std::string& method, const Json& args) {
    return call_page_method(*backend, method, args);
  };
  so.minimize_to_tray = [] { return read_setting_bool("minimizeToTray", true); };
  so.job_running = [backend] { return backend->_job_running(); };
  auto update_state = [f = options.app_update_state]() -> std::pair<std::string, std::string> {
    if (f) {
      try {
        return f();
      } catch (...) {
        // Without an answer the tray shows the update line as idle.
      }
    }
    return {"idle", ""};
  };
  so.tray_menu_items = [update_state] {
    auto [status, version] = update_state();
    return tray_menu_items(status, version);
  };
  so.on_update_line = [backend, update_state, check = options.run_app_update_check] {
    run_tray_update_line(
        *backend, update_state().first, [] { fw::show_main_window(); }, check);
  };
  so.on_hidden_to_tray = options.on_hidden_to_tray;
  so.trace = [](const std::string& l) { trace(l); };
  so.report = stdout_line;
  auto loop_started = std::make_shared<std::atomic<bool>>(false);
  so.on_shown = [loop_started, loop = options.update_loop] {
    foundation::startup_mark("webview_window_shown");
    foundation::write_startup_profile(foundation::app_paths().documents_dir);
    bool expected = false;
    if (loop && loop_started->compare_exchange_strong(expected, true)) {
      foundation::start_thread("update-loop", [loop] {
        try {
          loop();
        } catch (...) {
          // The loop logs its own failures; a thread must never end the program.
        }
      }).detach();
    }
  };
  so.on_loaded = [] {
    foundation::startup_mark("webview_dom_loaded");
    foundation::write_startup_profile(foundation::app_paths().documents_dir);
    // The tools' facts are read once the page is there, in the background and below the window's priority:
    // nothing competes with the start, and no job waits for them (jobs answer from what is already known).
    tools::warm_tool_facts();
  };
  so.before_loop = [backend, start_servers = options.start_servers] {
    // The page callback channel opens once the window exists.
    auto channel = winshell::page_channel();
    backend->set_sink(channel->sink());
    foundation::startup_mark("window_object_created");
    auto host = winshell::window_host();
    set_window_host(host);
    foundation::set_save_dialog([host](const foundation::SaveDialogRequest& req) -> Json {
      auto paths =
          host->file_dialog(WindowHost::DialogKind::save, false, req.start_folder, req.proposed_name, req.filters);
      return paths.empty() ? Json() : Json(paths[0]);
    });
    // A notification the system cannot show is drawn by the window's own card; a click brings the window up.
    desktop::set_card_presenter([](const std::string& headline, const std::string& sub) {
      return winshell::show_notification_card(headline, sub, [] { fw::show_main_window(); });
    });
    // The player reaches the window (its layer under the web view, fullscreen, freeze) through its own host.
    player::set_window_host(winshell::make_player_host());
    sessions::set_main_window_geometry_hook(main_window_geometry);
    if (start_servers) start_servers();
    foundation::start_thread("settings-push", [backend, channel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(SETTINGS_PUSH_DELAY_MS));
      push_settings_to_page(*backend, *channel, stdout_line);
    }).detach();
    foundation::startup_mark("before_webview_start");
  };
  const int rc = winshell::run(std::move(so));

  // The window has really closed: nothing may wait for the page any more.
  sessions::set_main_window_geometry_hook(nullptr);
  backend->set_sink(nullptr);
  desktop::set_card_presenter({});
  set_window_host(nullptr);
  foundation::set_save_dialog(nullptr);
  ShutdownSteps steps = shutdown_hooks();
  // The player goes first in its step: its threads stop, the layer is detached and destroyed, then the engine
  // closes.
  steps.close_player = [then = steps.close_player] {
    player::close_native_player();
    if (then) then();
  };
  steps.remove_tray_icon = [] { fw::remove_tray_icon(); };
  if (!steps.stop_running_job) steps.stop_running_job = [backend] { return backend->_stop_running_job(); };
  if (!steps.stop_auth_popup) steps.stop_auth_popup = [] { return sign_in().stop_auth_popups(); };
  run_shutdown_cleanup(steps);
  link_probes().stop();  // no probe outlives the Backend it calls back
  player::set_window_host(nullptr);
  tools::finish_tool_facts_warmup();
  server->stop();
  return rc;
}

Json evaluate_page_script(const std::string& script, int wait_ms) {
  auto channel = winshell::page_channel();
  if (!channel || channel->closed()) return Json{{"ok", false}, {"value", nullptr}, {"error", "Main window is closed"}};
  if (winshell::is_ui_thread())
    return Json{{"ok", false}, {"value", nullptr}, {"error", "Not callable on the GUI thread"}};
  EvalResult r = channel->evaluate(script, wait_ms, true);
  return Json{{"ok", r.ok}, {"value", r.ok ? r.value : Json()}, {"error", r.ok ? Json() : Json(r.error)}};
}

void hand_off_to_window(const std::string& path) { winshell::hand_off(path); }

bool bring_window_forward(int wait_ms) {
  if (winshell::is_ui_thread() || fw::tray_quitting()) return false;
  const auto hwnd = reinterpret_cast<HWND>(winshell::window_handle());
  if (!hwnd) return false;
  fw::show_main_window();
  auto on_screen = [hwnd] { return IsWindow(hwnd) && IsWindowVisible(hwnd) && !IsIconic(hwnd); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (fw::tray_quitting() || !IsWindow(hwnd)) return false;
    if (on_screen() && GetForegroundWindow() == hwnd) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (on_screen()) {
    trace("bring_window_forward: fenetre affichee, focus refuse par le systeme");
    return true;
  }
  return false;
}

void show_main_window() { fw::show_main_window(); }

void quit_main_window() { fw::quit_main_window(); }

}  // namespace tarv::app
#endif
