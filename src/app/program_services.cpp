// The program's shared wiring (program_services.h).
#include "app/program_services.h"

#include <chrono>
#include <tuple>
#include <cstdlib>
#include <memory>
#include <thread>

#include "account/account.h"
#include "app/config_startup.h"
#include "app/pageapi/account_page.h"
#include "app/pageapi/listeners.h"
#include "app/shell_common/shell_rules.h"
#include "app/shell_common/shutdown_cleanup.h"
#include "app/startup_debug.h"
#include "config/config.h"
#include "config/extension_browsers.h"
#include "config/runtime.h"
#include "desktop/desktop.h"
#include "download/link_probe.h"
#include "desktop/open_files.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/safe_json.h"
#include "foundation/settings.h"
#include "foundation/startup_marks.h"
#include "foundation/threads.h"
#include "foundation/version.h"
#include "ipc/bridge_install.h"
#include "ipc/extension_build.h"
#include "ipc/extension_dispatch.h"
#include "ipc/extension_server.h"
#include "ipc/handoff.h"
#include "ipc/single_instance.h"
#include "jobs/backend.h"
#include "jobs/seams.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_bureau.h"
#include "plateforme/plateforme_fenetre.h"
#include "plateforme/plateforme_process.h"
#include "player/held_engines.h"
#include "servers/image_server.h"
#include "servers/video_server.h"
#include "cookies/store.h"
#include "sessions/signin_hooks.h"
#include "support/crash_log.h"
#include "support/reports.h"
#include "boot/tarv_boot.h"
#include "support/telemetry.h"
#include "tools/auto_update.h"
#include "tools/linux_bins.h"
#include "update/app_update.h"
#include "update/update_hooks.h"
#include "update/update_page.h"

namespace tarv::app {
namespace fs = std::filesystem;

namespace {

void install_program_hooks(const fs::path& data_dir) {
  boot::uninstall();
  support::install_crash_hooks(data_dir);
  support::telemetry_set_guard_close([] { boot::close(); });
  jobs::seams::set_telemetry_mark_ready([data_dir] { support::telemetry_mark_ready(data_dir); });
  // The end of the desktop session ends the telemetry session without sending.
  plateforme::fenetre::set_session_end_hook([data_dir] {
    try {
      support::telemetry_end(data_dir, false);
    } catch (...) {
      // The desktop session is ending; the marker left behind is handled on the next start.
    }
  });
  shutdown_hooks().telemetry_end = [data_dir] {
    support::telemetry_end(data_dir, true, config::TELEMETRY_END_TIMEOUT_S);
  };
  // The queue-done notification's buttons open the produced file or its folder as the page's own buttons do.
  desktop::set_notification_opener([](const std::string& path, bool reveal) {
    Json r = reveal ? desktop::open_file_location(Json(path)) : desktop::_open_with_default_app(Json(path), nullptr);
    if (!r.value("ok", false))
      foundation::log_warning("notification button: " + r.value("message", r.value("error", std::string("failed"))));
  });
}

}  // namespace

std::optional<std::string> settle_program(const std::vector<std::string>& args, const fs::path& data_dir) {
  install_program_hooks(data_dir);
  try {
    settle_install_and_tools(args, nullptr, [](const std::string& l) { foundation::startup_mark(l); });
  } catch (const std::exception& e) {
    foundation::log_critical(std::string("start-up failed: ") + e.what());
    return std::string(e.what());
  }
  return std::nullopt;
}

void connect_window_layer() {
  namespace fw = plateforme::fenetre;
  fw::set_startup_scheme_source([] { return startup_scheme(read_settings_object(), plateforme::system_theme()); });
}

void fill_common_entry_services(EntryServices& s, const fs::path& data_dir, const std::string& home,
                                const std::string& appimage, const fs::path& log_file) {
  const auto version = foundation::app_version();
  s.single_instance_is_first = [version, appimage] { return ipc::single_instance_is_first(version, appimage); };
  s.running_instance_info = ipc::running_instance_info;
  s.close_running_tarv = [](const Json& info) {
    // The instance about to be killed is not a crash for the next start's report.
    support::telemetry_mark_stopped(foundation::app_paths().documents_dir);
    return ipc::close_running_tarv(info, config::CLOSE_RUNNING_TARV_TIMEOUT_S);
  };
  s.is_other_appimage = ipc::is_other_appimage;
  // A newer AppImage started beside an older running one takes the older one's place through the
  // self-update's atomic install, so every entry naming the old path starts the new version.
  s.replace_old_appimage = [](const std::string& old, const std::string& mine,
                              const std::optional<std::string>& old_version) {
    return ipc::replace_old_appimage(old, mine, old_version, foundation::app_version(),
                                     [](const fs::path& n, const fs::path& t, std::string* error) {
                                       return update::install_appimage_update(n, t, error);
                                     });
  };
  s.send_file_to_running_instance = [](const std::string& path) {
    bool ok = ipc::send_to_handoff(path, config::HANDOFF_SEND_WAIT_MS);
    if (!ok) foundation::log_warning("file hand-off to the running instance failed");
    return ok;
  };
  s.bins_linux_requis = [] { return tools::bins_linux_requis(); };
  s.launch_argv = [] { return desktop::_launch_argv(); };
  s.run_child_and_wait = [](const std::vector<std::string>& cmd) {
    plateforme::ChildSpec spec;
    spec.argv = cmd;
    auto child = plateforme::ChildProcess::start(std::move(spec));
    if (child) child->wait();
  };
  s.snapshot_webview_pids = [] { return desktop::_snapshot_webview_pids(); };
  s.cleanup_specific_pids = [](std::vector<long> pids) {
    desktop::_cleanup_specific_pids(pids, [](const std::string& l) { startup_debug_plain(l); });
  };
  s.spawn_detached = [](const std::vector<std::string>& argv) {
    auto r = plateforme::spawn_detached(argv);
    if (!r.ok) foundation::log_warning("detached start failed: " + r.error);
  };
  s.log_main = [](const std::string& msg) { log_main(msg); };
  s.log_critical = [](const std::string& msg) { foundation::log_critical(msg); };
  s.startup_mark = [](const std::string& l) { foundation::startup_mark(l); };
  s.write_crash_log = [data_dir](const std::string& type, const std::string& what) {
    support::write_crash_log(data_dir, type, what, foundation::stack_lines(2), "main");
  };
  s.telemetry_start = [data_dir, home] { support::telemetry_start(data_dir, home); };
  s.telemetry_end = [data_dir] { support::telemetry_end(data_dir, true, config::TELEMETRY_END_TIMEOUT_S); };
  s.telemetry_crash_now = [data_dir, home] {
    support::telemetry_crash_now(data_dir, home, config::TELEMETRY_EARLY_FLUSH_S);
  };
  s.log_file_path = [log_file] { return foundation::path_to_utf8(log_file); };
}

#ifdef TARV_HAS_WINDOW_SHELL
// The browser extension's channel: the dispatcher answers through the page (the shell's evaluation, which
// awaits a Promise) and the back end; only the bridge copies may connect. A packaged start first registers
// the bridge with the browsers present, on a thread of its own.
void start_extension_channel() {
  const auto& paths = foundation::app_paths();
  // On Windows the bridge's keys are repaired with the other registry steps, once the window has its web view.
#ifndef _WIN32
  if (paths.frozen) foundation::start_thread("bridge-install", [] { ipc::install_bridge_at_startup(); }).detach();
#endif
  sessions::set_extension_outdated_hook([] { return ipc::extension_build_tracker().outdated(); });
  auto services = std::make_shared<ipc::ExtensionServices>();
  services->evaluate = [](const std::string& script, std::string* error) -> std::optional<Json> {
    Json r = app::evaluate_page_script(script, config::EXTENSION_PAGE_CALL_WAIT_MS);
    if (r.value("ok", false) == true) return r["value"];
    if (error) *error = r["error"].is_string() ? r["error"].get<std::string>() : "The page call failed";
    return std::nullopt;
  };
  services->show_app = [] { app::show_main_window(); };
  services->note_extension_build = [](const Json& raw) { return ipc::extension_build_tracker().note(raw); };
  services->link_state = [] { return ipc::extension_build_tracker().link_state(); };
  services->open_with_default_app = [](const std::string& path, const Json& alternates) {
    return desktop::_open_with_default_app(Json(path), alternates);
  };
  services->account_status = [] { return app::pageapi::to_page(account::session_payload(false)); };
  services->account_sign_out = [] { return app::pageapi::to_page(account::sign_out()); };
  services->export_diagnostic = [] { return support::export_diagnostic_report(true); };
  services->session_refusal_reason = [](const std::string& service, const std::string& cookies) {
    return cookies::browser_session_refusal_reason(service, cookies);
  };
  services->store_session = [](const std::string& service, const std::string& cookies,
                               const std::optional<std::string>& browser) {
    return cookies::store_browser_session(service, cookies, browser);
  };
  services->session_metadata = [](const std::string& service, const std::optional<std::string>& browser) {
    auto labels = cookies::browser_session_metadata(service, browser).value_or(cookies::SnapshotLabels{});
    return ipc::ExtensionServices::SessionLabels{labels.source, labels.synced_at};
  };
  services->probe_gallery = [](const std::string& url, const std::optional<std::string>& cookies) {
    return download::_probe_gallery_count(url, cookies);
  };
  services->probe_playlist = [](const std::string& url, const std::optional<std::string>& cookies) {
    return download::_probe_playlist_count(url, cookies);
  };
  services->data_dir = paths.documents_dir;
  ipc::ExtensionServerOptions o;
  o.pipe_name = std::string(config::EXTENSION_PIPE_NAME);
  o.handle = [services](const Json& message) { return ipc::handle_extension_message(*services, message); };
#ifdef _WIN32
  o.allowed_peers = {paths.base_dir / "bridge" / "tarv-bridge.exe"};
#else
  o.allowed_peers = {ipc::bridge_copy_path(ipc::bridge_home()), paths.base_dir / "bridge" / "tarv_bridge"};
#endif
  // Every reply tells the extension which services still lack a usable session, so it pushes them.
  o.services_needing_session = [] { return cookies::services_needing_session(); };
  o.ext_prefs_at = [] { return static_cast<long long>(foundation::read_ext_prefs_at()); };
  o.acceptors = config::EXTENSION_PIPE_ACCEPTORS;
  if (!ipc::start_extension_job_server(std::move(o)))
    foundation::log_error("the extension channel could not be started");
}

// How long the window may take to come forward before the hand-off answers a second launch.
constexpr int BRING_FORWARD_WAIT_MS = 4000;

MainWindowOptions main_window_options(bool tray_start, const fs::path& data_dir) {
  MainWindowOptions o;
  o.tray_start = tray_start;
  o.history_tab = config::startup_values().startup_history;
  o.startup_file = config::peek_startup_file();
  auto backend = std::make_shared<jobs::Backend>();
  o.start_servers = [page = std::weak_ptr<jobs::Backend>(backend)] {
    ipc::set_show_answer([] { return bring_window_forward(BRING_FORWARD_WAIT_MS); });
    ipc::start_handoff_server([page](const std::string& text) {
      if (auto paths = ipc::handoff_paths(text); paths.size() > 1) {
        // Several files: those that open go to the window together; each other one is said.
        std::string opened;
        for (const auto& p : paths) {
          if (ipc::classify_handoff(p) == ipc::HandoffKind::File) opened += (opened.empty() ? "" : "\n") + p;
          else if (auto why = ipc::handoff_refusal(p))
            if (auto b = page.lock()) b->_call_page_function("tarvNotice", Json::array({*why, true}));
        }
        hand_off_to_window(opened);
        return;
      }
      auto kind = ipc::classify_handoff(text);
      if (kind == ipc::HandoffKind::Show) {
        hand_off_to_window("");
      } else if (kind == ipc::HandoffKind::History) {
        hand_off_to_window("");
        if (auto b = page.lock()) b->_call_page_function("tarvShowTab", Json::array({"history"}));
      } else if (kind == ipc::HandoffKind::File) {
        hand_off_to_window(ipc::handoff_path(text));
      } else if (auto why = ipc::handoff_refusal(text)) {
        // Refused, but not in silence: the window comes forward and says why; the path never reaches the page.
        hand_off_to_window("");
        if (auto b = page.lock()) b->_call_page_function("tarvNotice", Json::array({*why, true}));
      }
    });
    start_extension_channel();
  };
  // An opener that fails after its call answered (Show in folder, Open, Get help) is said on the page.
  desktop::set_open_failure_reporter([page = std::weak_ptr<jobs::Backend>(backend)](const std::string& message) {
    if (auto b = page.lock()) b->_call_page_function("tarvNotice", Json::array({message, true}));
  });
  // Self-update: the tray's update line, the automatic check on the update loop, the quit after an install.
  o.backend = backend;
  o.app_update_state = [] {
    auto v = update::app_update_view();
    return std::make_pair(v.status, v.version.value_or(""));
  };
  o.run_app_update_check = [backend] {
    // A package's updates come with apt: the update panel opens on the line that says so.
    if (update::page::run_app_update_check(true, pageapi::app_update_listener(*backend)) ==
        update::page::PACKAGE_MANAGER_RESULT)
      backend->_call_react_callback("onAppUpdateOpen", Json::array({Json::object()}));
  };
  tools::set_app_update_check_hook(
      [backend] { update::page::auto_check_app_update(pageapi::app_update_listener(*backend)); });
  update::set_app_quit_hook([] { quit_main_window(); });
  // An install restarts the program: this run's session ends first, so it is not reported as a crash.
  update::set_before_install_hook(
      [data_dir] { support::telemetry_end(data_dir, false, config::TELEMETRY_END_TIMEOUT_S); });
  o.update_loop = [] {
    tools::start_auto_update_loop_once();
#ifndef _WIN32
    // The per-user tools are refreshed only where they were installed (an AppImage without system tools);
    // a package's system tools are the package manager's. Tests (TARV_DATA_DIR) check nothing.
    const char* data_env = std::getenv("TARV_DATA_DIR");
    if (!(data_env && *data_env) && !tools::bins_installes().empty()) tools::maj_bins_linux_en_arriere_plan();
#endif
  };
  // Hidden to the tray: held player engines go (on a thread of their own), and the remote previews with
  // them; an account or site-session change releases the engines held for that service.
  player::set_liberer_images_distantes([](const std::string& motif) { servers::image_viewer().release_remote(motif); });
  cookies::set_player_release([](const std::string& motif, const std::optional<std::string>& service) {
    player::_liberer_lecteur_en_attente(motif, service);
  });
  o.on_hidden_to_tray = [] { player::_liberer_lecteur_en_attente("tray"); };
  // Remote image previews go at shutdown after the player; the video server stops later in the sequence.
  auto& hooks = shutdown_hooks();
  hooks.cleanup_webviews = [] {
    desktop::cleanup_webview_zombies([](const std::string& l) { startup_debug_plain(l); });
  };
  hooks.close_player = [previous = hooks.close_player] {
    if (previous) previous();
    player::_fermer_lecteur_natif();
    servers::image_viewer().release_remote("fermeture");
  };
  if (!hooks.stop_video_server) hooks.stop_video_server = [] { servers::stop_video_server(); };
  return o;
}
#endif

bool wait_for_running_window(const std::function<bool()>& attempt) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  return plateforme::fenetre::wait_and_focus(
      config::WAIT_MAIN_WINDOW_TIMEOUT_S, config::WAIT_MAIN_WINDOW_INTERVAL_S, attempt,
      [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); },
      [t0] { return std::chrono::duration<double>(clock::now() - t0).count(); });
}

int run_program(ProgramHalf& half) {
  auto started = run_startup(half.argc, half.argv, half.startup);
  if (!started.ok) {
    if (half.tell_failure) half.tell_failure("Tarv could not start: " + started.error);
    return 1;
  }
  // The data folder is settled: the application's own crash hooks take over from the guard's.
  const fs::path data_dir = foundation::app_paths().documents_dir;
  const std::string home_text = foundation::path_to_utf8(plateforme::home_dir());
  if (const auto error = settle_program(half.args, data_dir)) {
    if (half.tell_settle_failure && half.tell_failure) half.tell_failure("Tarv could not start: " + *error);
    return 1;
  }
  if (half.after_settle) half.after_settle();

  connect_window_layer();
  EntryServices s;
  fill_common_entry_services(s, data_dir, home_text, half.appimage, started.log_file);
  if (half.fill_services) half.fill_services(s, data_dir);

  EntryInput in;
  in.argv = half.args;
  in.startup_file = config::peek_startup_file();
  // Every file named on the command line (a later launch hands them all to the running window), and the
  // version --version prints: the same on both systems.
  std::tie(in.startup_files, in.missing_files) = config::peek_startup_files();
  in.version = foundation::app_version().value_or("");
  in.env = &half.env;
  in.appimage = half.appimage;
  if (half.fill_input) half.fill_input(in);
  try {
    int code = program_entry(in, s);
    // A road that never started a telemetry session (a hand-off, the installer) leaves no fault file.
    if (!support::telemetry_snapshot().id) boot::close();
    // Not a return: detached workers may still run, and exit would destroy the statics they use.
    end_process(code);
  } catch (...) {
    // An error of the fatal path itself: one block in the crash log, then exit 1.
    s.write_crash_log(foundation::current_exception_type(), foundation::current_exception_message());
    end_process(1);
  }
}

}  // namespace tarv::app
