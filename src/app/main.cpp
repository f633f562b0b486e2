// The tarv program: runs the start-up sequence (folders, log, install folder, tool paths), then the entry
// dispatch, which ends every road with its exit code.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/config_startup.h"
#ifdef TARV_HAS_WINDOW_SHELL
#include "app/auth_popup_qt.h"
#endif
#include "app/entry.h"
#include "app/shutdown_cleanup.h"
#include "config/config.h"
#include "config/extension_browsers.h"
#include "config/runtime.h"
#include "desktop/desktop.h"
#include "foundation/linux_env.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/startup_marks.h"
#include "foundation/version.h"
#include "app/startup.h"
#include "account/account.h"
#include "download/link_probe.h"
#include "download/open_files.h"
#include "foundation/safe_json.h"
#include "foundation/settings.h"
#include "ipc/bridge_install.h"
#include "ipc/extension_build.h"
#include "player/attente.h"
#include "sessions/core/store.h"
#include "ipc/extension_dispatch.h"
#include "ipc/extension_server.h"
#include "app/startup_debug.h"
#include "ipc/handoff.h"
#include "sessions/core/store.h"
#include "sessions/signin_hooks.h"
#include "servers/image_server.h"
#include "servers/video_server.h"
#include "jobs/backend.h"
#include "ipc/single_instance.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_bureau.h"
#include "plateforme/plateforme_fenetre.h"
#include "plateforme/plateforme_process.h"
#include "app/shell_rules.h"
#include "support/crash_log.h"
#include "support/reports.h"
#include "support/tarv_boot.h"
#include "support/telemetry.h"
#include "jobs/seams.h"
#include "foundation/threads.h"
#include "tools/linux_bins.h"
#include "tools/auto_update.h"
#include "update/app/app_update.h"
#include "update/app/update_hooks.h"
#ifdef TARV_HAS_WINDOW_SHELL
#include "app/shell/main_window.h"
#endif
#ifdef TARV_HAS_TOOLS_INSTALLER
#include "app/tools_installer_qt.h"
#endif

extern char** environ;

namespace {
namespace fs = std::filesystem;
using tarv::Json;

std::string now_text(bool micro) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (micro) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
    out += frac;
  }
  return out;
}

void append_line(const fs::path& file, const std::string& line) {
  // One write per line, appended, so concurrent writers never split a line.
  static std::mutex m;
  std::lock_guard lock(m);
  // Never through a link planted in its place; private even when an older file was not.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

void log_line(tarv::foundation::LogLevel level, const std::string& message) {
  tarv::foundation::log_record(level, message);
}

// Until the window shell exists, the application road ends where the window would open. A development
// switch keeps the instance serving hand-offs headless for a while (TARV_HEADLESS_HANDOFF_S seconds):
// each accepted path is printed as "handoff: PATH" and the first one ends the run.
void windowless_main(bool tray_start) {
  log_line(tarv::foundation::LogLevel::INFO, std::string("window shell not built; start-up complete") + (tray_start ? " (tray)" : ""));
  const char* hold = std::getenv("TARV_HEADLESS_HANDOFF_S");
  if (!hold || !*hold) return;
  double seconds = std::atof(hold);
  // The server outlives this function (it serves for the rest of the process), so its state is shared.
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool got = false;
  };
  auto w = std::make_shared<Waiter>();
  bool started = tarv::ipc::start_handoff_server([w](const std::string& text) {
    auto kind = tarv::ipc::classify_handoff(text);
    if (kind == tarv::ipc::HandoffKind::Show) {
      std::cout << "handoff-show" << std::endl;
      return;
    }
    if (kind == tarv::ipc::HandoffKind::Refused) {
      log_line(tarv::foundation::LogLevel::WARNING, "hand-off refused: not a media file");
      return;
    }
    std::cout << "handoff: " << tarv::ipc::handoff_path(text) << std::endl;
    std::lock_guard lock(w->m);
    w->got = true;
    w->cv.notify_all();
  });
  if (!started) throw std::runtime_error("the hand-off pipe could not be opened");
  // SIGTERM (logout, shutdown, a service manager) ends the session without sending, then the run ends.
  static int term_pipe[2] = {-1, -1};
  if (::pipe2(term_pipe, O_CLOEXEC) == 0) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      char c = 1;
      ssize_t n = ::write(term_pipe[1], &c, 1);
      (void)n;
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    tarv::foundation::start_thread("sigterm", [w] {
      char c;
      if (::read(term_pipe[0], &c, 1) != 1) return;
      log_line(tarv::foundation::LogLevel::INFO, "SIGTERM received: quitting");
      tarv::plateforme::fenetre::run_session_end_hook();
      std::lock_guard lock(w->m);
      w->got = true;
      w->cv.notify_all();
    }).detach();
  }
  std::cout << "ready" << std::endl;
  std::unique_lock lock(w->m);
  w->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return w->got; });
}

#ifdef TARV_HAS_WINDOW_SHELL
// The browser extension's channel: the dispatcher answers through the page (the shell's evaluation, which
// awaits a Promise) and the back end; only the bridge copies may connect. A packaged start first registers
// the bridge with the browsers present, on a thread of its own.
void start_extension_channel() {
  const auto& paths = tarv::foundation::app_paths();
#ifdef _WIN32
  // The setup program placed the bridge; its registry keys are rewritten in case one was lost.
  if (paths.frozen)
    tarv::foundation::start_thread("bridge-repair", [] {
      tarv::ipc::repair_bridge_windows(tarv::plateforme::system_registry());
    }).detach();
#else
  if (paths.frozen) tarv::foundation::start_thread("bridge-install", [] { tarv::ipc::install_bridge_at_startup(); }).detach();
#endif
  tarv::sessions::set_extension_outdated_hook([] { return tarv::ipc::extension_build_tracker().outdated(); });
  auto services = std::make_shared<tarv::ipc::ExtensionServices>();
  services->evaluate = [](const std::string& script, std::string* error) -> std::optional<Json> {
    Json r = tarv::app::evaluate_page_script(script, tarv::config::EXTENSION_PAGE_CALL_WAIT_MS);
    if (r.value("ok", false) == true) return r["value"];
    if (error) *error = r["error"].is_string() ? r["error"].get<std::string>() : "The page call failed";
    return std::nullopt;
  };
  services->show_app = [] { tarv::app::show_main_window(); };
  services->note_extension_build = [](const Json& raw) { return tarv::ipc::extension_build_tracker().note(raw); };
  services->link_state = [] { return tarv::ipc::extension_build_tracker().link_state(); };
  services->open_with_default_app = [](const std::string& path, const Json& alternates) {
    return tarv::download::_open_with_default_app(Json(path), alternates);
  };
  services->account_status = [] { return tarv::account::session_payload(false); };
  services->account_sign_out = [] { return tarv::account::sign_out(); };
  services->export_diagnostic = [] { return tarv::support::export_diagnostic_report(true); };
  services->session_refusal_reason = [](const std::string& service, const std::string& cookies) {
    return tarv::sessions::browser_session_refusal_reason(service, cookies);
  };
  services->store_session = [](const std::string& service, const std::string& cookies,
                               const std::optional<std::string>& browser) {
    return tarv::sessions::store_browser_session(service, cookies, browser);
  };
  services->session_metadata = [](const std::string& service, const std::optional<std::string>& browser) {
    return tarv::sessions::browser_session_metadata(service, browser);
  };
  services->probe_gallery = [](const std::string& url, const std::optional<std::string>& cookies) {
    return tarv::download::_probe_gallery_count(url, cookies);
  };
  services->probe_playlist = [](const std::string& url, const std::optional<std::string>& cookies) {
    return tarv::download::_probe_playlist_count(url, cookies);
  };
  services->data_dir = paths.documents_dir;
  tarv::ipc::ExtensionServerOptions o;
  o.pipe_name = std::string(tarv::config::EXTENSION_PIPE_NAME);
  o.handle = [services](const Json& message) { return tarv::ipc::handle_extension_message(*services, message); };
#ifdef _WIN32
  o.allowed_peers = {paths.base_dir / "bridge" / "tarv-bridge.exe"};
#else
  o.allowed_peers = {tarv::ipc::bridge_copy_path(tarv::ipc::bridge_home()), paths.base_dir / "bridge" / "tarv_bridge"};
#endif
  // Every reply tells the extension which services still lack a usable session, so it pushes them.
  o.services_needing_session = [] { return tarv::sessions::services_needing_session(); };
  o.ext_prefs_at = [] {
    return tarv::ipc::ext_prefs_at_of(
        tarv::foundation::read_json_file_safe(tarv::foundation::settings_file_path(), Json::object()));
  };
  o.acceptors = tarv::config::EXTENSION_PIPE_ACCEPTORS;
  if (!tarv::ipc::start_extension_job_server(std::move(o)))
    log_line(tarv::foundation::LogLevel::ERROR, "the extension channel could not be started");
}
#endif

// Without a window system to search, the running instance counts as having a usable window when its
// hand-off socket answers; the show marker asks it to come to the front.
bool wait_for_running_instance() {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  return tarv::plateforme::fenetre::wait_and_focus(
      tarv::config::WAIT_MAIN_WINDOW_TIMEOUT_S, tarv::config::WAIT_MAIN_WINDOW_INTERVAL_S,
      [] { return tarv::ipc::send_to_handoff(std::string(tarv::config::HANDOFF_SHOW_MARKER), 0); },
      [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); },
      [t0] { return std::chrono::duration<double>(clock::now() - t0).count(); });
}

// The window layer's lines go to app.log; the border follows the start-up scheme read anew while the page
// has not reported its own.
void connect_window_layer() {
  namespace fw = tarv::plateforme::fenetre;
  fw::set_log_sink([](int level, const std::string& line) {
    log_line(level >= 40 ? tarv::foundation::LogLevel::ERROR
                         : level >= 30 ? tarv::foundation::LogLevel::WARNING : tarv::foundation::LogLevel::INFO,
             line);
  });
  fw::set_startup_scheme_source([] {
    return tarv::app::startup_scheme(tarv::app::read_settings_object(), tarv::plateforme::system_theme());
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a failure from here on leaves a block in the crash log.
  tarv::boot::install();
  // A peer that closes a socket early must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  // The uninstall talks to the terminal it was started from, also in the packaged program.
  tarv::app::StartupOptions startup_options;
  if (argc > 1 && std::string(argv[1]) == "--uninstall") startup_options.adjust_streams = false;
  auto started = tarv::app::run_startup(argc, argv, startup_options);
  if (!started.ok) {
    std::cerr << "Tarv could not start: " << started.error << "\n";
    return 1;
  }
  // The data folder is settled: the application's own crash hooks take over from the guard's.
  const fs::path data_dir = tarv::foundation::app_paths().documents_dir;
  const std::string home_text = tarv::plateforme::home_dir().string();
  tarv::boot::uninstall();
  tarv::support::install_crash_hooks(data_dir);
  tarv::support::telemetry_set_guard_close([] { tarv::boot::close(); });
  tarv::jobs::seams::set_telemetry_mark_ready([data_dir] { tarv::support::telemetry_mark_ready(data_dir); });
  // The end of the desktop session ends the telemetry session without sending.
  tarv::plateforme::fenetre::set_session_end_hook([data_dir] {
    try {
      tarv::support::telemetry_end(data_dir, false);
    } catch (...) {
    }
  });
  tarv::app::shutdown_hooks().telemetry_end = [data_dir] {
    tarv::support::telemetry_end(data_dir, true, tarv::config::TELEMETRY_END_TIMEOUT_S);
  };
  try {
    tarv::app::settle_install_and_tools(args, nullptr,
                                        [](const std::string& l) { tarv::foundation::startup_mark(l); });
  } catch (const std::exception& e) {
    tarv::foundation::log_critical(std::string("start-up failed: ") + e.what());
    return 1;
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }

  connect_window_layer();
  const auto version = tarv::foundation::app_version();
  tarv::app::EntryServices s;
  s.gpu_linux_virtuel = [] { return tarv::foundation::gpu_linux_virtuel(); };
  s.set_env = [](const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); };
  s.single_instance_is_first = [&] {
    const char* ai = std::getenv("APPIMAGE");
    return tarv::ipc::single_instance_is_first(version, ai ? ai : "");
  };
  s.running_instance_info = tarv::ipc::running_instance_info;
  s.close_running_tarv = [](const Json& info) {
    // The instance about to be killed is not a crash for the next start's report.
    tarv::support::telemetry_mark_stopped(tarv::foundation::app_paths().documents_dir);
    return tarv::ipc::close_running_tarv(info, tarv::config::CLOSE_RUNNING_TARV_TIMEOUT_S);
  };
  s.is_other_appimage = tarv::ipc::is_other_appimage;
  // A newer AppImage started beside an older running one takes the older one's place through the
  // self-update's atomic install, so every entry naming the old path starts the new version.
  s.replace_old_appimage = [](const std::string& old, const std::string& mine,
                              const std::optional<std::string>& old_version) {
    return tarv::ipc::replace_old_appimage(
        old, mine, old_version, tarv::foundation::app_version(),
        [](const std::filesystem::path& n, const std::filesystem::path& t, std::string* error) {
          return tarv::update::install_appimage_update(n, t, error);
        });
  };
#ifdef TARV_HAS_WINDOW_SHELL
  s.ask_close_tarv_gui = [&argc, argv](const std::optional<std::string>& running_version) {
    return tarv::app::ask_close_tarv_gui(running_version, &argc, argv);
  };
#endif
  s.wait_and_focus_existing_main_window = wait_for_running_instance;
  s.send_file_to_running_instance = [](const std::string& path) {
    bool ok = tarv::ipc::send_to_handoff(path, tarv::config::HANDOFF_SEND_WAIT_MS);
    if (!ok) log_line(tarv::foundation::LogLevel::WARNING, "file hand-off to the running instance failed");
    return ok;
  };
  s.bins_linux_requis = [] { return tarv::tools::bins_linux_requis(); };
  s.launch_argv = [] { return tarv::desktop::_launch_argv(); };
  s.run_child_and_wait = [](const std::vector<std::string>& cmd) {
    tarv::plateforme::ChildSpec spec;
    spec.argv = cmd;
    auto child = tarv::plateforme::ChildProcess::start(std::move(spec));
    if (child) child->wait();
  };
#ifdef TARV_HAS_WINDOW_SHELL
  s.auth_popup_main = [](const std::vector<std::string>& popup_argv) { tarv::app::auth_popup_main(popup_argv); };
#endif
#ifdef TARV_HAS_TOOLS_INSTALLER
  s.lancer_installation_bin = [argc, argv] { tarv::app::lancer_installation_bin(argc, argv); };
#endif
  s.snapshot_webview_pids = [] { return tarv::desktop::_snapshot_webview_pids(); };
  s.cleanup_specific_pids = [](std::vector<long> pids) {
    tarv::desktop::_cleanup_specific_pids(pids, [](const std::string& l) { tarv::app::startup_debug_plain(l); });
  };
  s.route_desinstallation = [&s](const std::vector<std::string>& after) {
    // The uninstall removes the extension bridge's registration through the bridge installer.
    tarv::desktop::set_bridge_uninstaller(
        {[] { return tarv::ipc::uninstall_linux(tarv::ipc::bridge_home()); },
         [] { return tarv::ipc::uninstall_firefox_xpi_linux(tarv::ipc::bridge_home()); }});
    return tarv::desktop::route_desinstallation(after, s.ask_line, s.print_line);
  };
  s.spawn_detached = [](const std::vector<std::string>& argv) {
    auto r = tarv::plateforme::spawn_detached(argv);
    if (!r.ok) log_line(tarv::foundation::LogLevel::WARNING, "detached start failed: " + r.error);
  };
#ifdef TARV_HAS_WINDOW_SHELL
  s.main = [&, argc, argv](bool tray_start) {
    // The development switch keeps a windowless instance for hand-off tests.
    if (const char* hold = std::getenv("TARV_HEADLESS_HANDOFF_S"); hold && *hold) {
      windowless_main(tray_start);
      // The windowless road ends the session as the window's shutdown would.
      tarv::support::telemetry_end(data_dir, true, tarv::config::TELEMETRY_END_TIMEOUT_S);
      return;
    }
    tarv::app::MainWindowOptions o;
    o.argc = argc;
    o.argv = argv;
    o.tray_start = tray_start;
    o.history_tab = tarv::config::startup_values().startup_history;
    o.startup_file = tarv::config::peek_startup_file();
    o.start_servers = [] {
      tarv::ipc::start_handoff_server([](const std::string& text) {
        auto kind = tarv::ipc::classify_handoff(text);
        if (kind == tarv::ipc::HandoffKind::Show) tarv::app::hand_off_to_window("");
        else if (kind == tarv::ipc::HandoffKind::File) tarv::app::hand_off_to_window(tarv::ipc::handoff_path(text));
      });
      start_extension_channel();
    };
    // Self-update: the tray's update line, the automatic check on the update loop, the quit after an install.
    auto backend = std::make_shared<tarv::jobs::Backend>();
    o.backend = backend;
    o.app_update_state = [] {
      auto v = tarv::update::app_update_view();
      return std::make_pair(v.status, v.version.value_or(""));
    };
    o.run_app_update_check = [backend] { backend->_run_app_update_check(true); };
    tarv::tools::set_app_update_check_hook([backend] { backend->_auto_check_app_update(); });
    tarv::update::set_app_quit_hook([] { tarv::app::quit_main_window(); });
    // An install restarts the program: this run's session ends first, so it is not reported as a crash.
    tarv::update::set_before_install_hook(
        [data_dir] { tarv::support::telemetry_end(data_dir, false, tarv::config::TELEMETRY_END_TIMEOUT_S); });
    o.update_loop = [] { tarv::tools::start_auto_update_loop_once(); };
    // Remote image previews go when the window hides to the tray and at shutdown, after the player; the
    // video server stops later in the same sequence.
    // Hidden to the tray: held player engines go (on a thread of their own), and the remote previews with
    // them; an account or site-session change releases the engines held for that service.
    tarv::player::set_liberer_images_distantes(
        [](const std::string& motif) { tarv::servers::image_viewer().release_remote(motif); });
    tarv::sessions::set_player_release([](const std::string& motif, const std::optional<std::string>& service) {
      tarv::player::_liberer_lecteur_en_attente(motif, service);
    });
    o.on_hidden_to_tray = [] { tarv::player::_liberer_lecteur_en_attente("tray"); };
    auto& hooks = tarv::app::shutdown_hooks();
    hooks.cleanup_webviews = [] {
      tarv::desktop::cleanup_webview_zombies([](const std::string& l) { tarv::app::startup_debug_plain(l); });
    };
    // The packaged build's desktop entries and autostart alignment, before the window exists.
    tarv::desktop::startup_linux(tarv::desktop::WINDOW_CLASS);
    hooks.close_player = [player = hooks.close_player] {
      if (player) player();
      tarv::player::_fermer_lecteur_natif();
      tarv::servers::image_viewer().release_remote("fermeture");
    };
    if (!hooks.stop_video_server) hooks.stop_video_server = [] { tarv::servers::stop_video_server(); };
#ifdef _WIN32
    // Without the web-view runtime the window would stay blank: the user is told before it opens.
    if (tarv::support::webview2_gate_before_window(s.log_main)) return;
#endif
    tarv::app::run_main_window(std::move(o));
  };
#else
  s.main = [data_dir](bool tray_start) {
    windowless_main(tray_start);
    tarv::support::telemetry_end(data_dir, true, tarv::config::TELEMETRY_END_TIMEOUT_S);
  };
#endif
  s.log_main = [](const std::string& msg) {
    append_line(tarv::foundation::app_paths().documents_dir / std::string(tarv::config::STARTUP_DEBUG_FILE),
                "[" + now_text(true) + "] [MAIN] " + msg);
  };
  s.log_critical = [](const std::string& msg) { tarv::foundation::log_critical(msg); };
  s.startup_mark = [](const std::string& l) { tarv::foundation::startup_mark(l); };
  s.write_crash_log = [data_dir](const std::string& type, const std::string& what) {
    tarv::support::write_crash_log(data_dir, type, what, tarv::foundation::stack_lines(2), "main");
  };
  s.telemetry_start = [data_dir, home_text] { tarv::support::telemetry_start(data_dir, home_text); };
  s.telemetry_crash_now = [data_dir, home_text] {
    tarv::support::telemetry_crash_now(data_dir, home_text, tarv::config::TELEMETRY_EARLY_FLUSH_S);
  };
  s.log_file_path = [started] { return started.log_file.string(); };
  s.ask_line = [](const std::string& prompt) -> std::optional<std::string> {
    std::cout << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  s.print_line = [](const std::string& line) { std::cout << line << std::endl; };
  s.print_error = [](const std::string& line) {
    std::cerr << line << std::endl;
    log_line(tarv::foundation::LogLevel::ERROR, line);
  };

  tarv::app::EntryInput in;
  in.argv = args;
  in.startup_file = tarv::config::peek_startup_file();
  in.env = &env;
  const char* ai = std::getenv("APPIMAGE");
  in.appimage = ai ? ai : "";
  try {
    int code = tarv::app::program_entry(in, s);
    // A road that never started a telemetry session (a hand-off, the installer) leaves no fault file.
    if (!tarv::support::telemetry_snapshot().id) tarv::boot::close();
    std::cout.flush();
    return code;
  } catch (...) {
    // An error of the fatal path itself: one block in the crash log, then exit 1.
    s.write_crash_log(tarv::foundation::current_exception_type(), tarv::foundation::current_exception_message());
    return 1;
  }
}
