// The Linux tarv program: the crash guard, then the start-up sequence both systems share
// (app::run_program: folders, log, install folder, tool paths, then the entry dispatch, which ends every
// road with its exit code), given what only Linux has: the environment, the terminal, the AppImage, the
// Qt window and its display check, the headless hand-off road.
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
#include <tuple>
#include <vector>

#include "app/config_startup.h"
#ifdef TARV_HAS_WINDOW_SHELL
#include "app/shell/auth_popup_qt.h"
#endif
#ifdef TARV_HAS_TEST_DOOR
#include "app/shell/test_door.h"
#endif
#include "app/entry.h"
#include "app/program_services.h"
#include "app/shell_common/shutdown_cleanup.h"
#include "config/config.h"
#include "config/extension_browsers.h"
#include "config/runtime.h"
#include "desktop/desktop.h"
#include "foundation/linux_env.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/startup_marks.h"
#include "foundation/version.h"
#include "app/startup.h"
#include "account/account.h"
#include "download/link_probe.h"
#include "desktop/open_files.h"
#include "foundation/safe_json.h"
#include "foundation/settings.h"
#include "ipc/bridge_install.h"
#include "ipc/extension_build.h"
#include "player/held_engines.h"
#include "cookies/store.h"
#include "ipc/extension_dispatch.h"
#include "ipc/extension_server.h"
#include "app/startup_debug.h"
#include "ipc/handoff.h"
#include "cookies/store.h"
#include "sessions/signin_hooks.h"
#include "servers/image_server.h"
#include "servers/video_server.h"
#include "jobs/backend.h"
#include "ipc/single_instance.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_bureau.h"
#include "plateforme/plateforme_fenetre.h"
#include "plateforme/plateforme_process.h"
#include "app/shell_common/shell_rules.h"
#include "support/crash_log.h"
#include "support/reports.h"
#include "boot/tarv_boot.h"
#include "support/telemetry.h"
#include "jobs/seams.h"
#include "foundation/threads.h"
#include "tools/linux_bins.h"
#include "tools/auto_update.h"
#include "update/app_update.h"
#include "update/update_hooks.h"
#ifdef TARV_HAS_WINDOW_SHELL
#include <xcb/xcb.h>

#include "app/shell_common/main_window.h"
#endif
#ifdef TARV_HAS_TOOLS_INSTALLER
#include "app/shell/tools_installer_qt.h"
#endif

extern char** environ;

namespace {
namespace fs = std::filesystem;
using tarv::Json;

// Until the window shell exists, the application road ends where the window would open. A development
// switch keeps the instance serving hand-offs headless for a while (TARV_HEADLESS_HANDOFF_S seconds):
// each accepted path is printed as "handoff: PATH" and the first one ends the run.
void windowless_main(bool tray_start) {
  tarv::foundation::log_info(std::string("window shell not built; start-up complete") + (tray_start ? " (tray)" : ""));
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
    if (kind == tarv::ipc::HandoffKind::Show || kind == tarv::ipc::HandoffKind::History) {
      std::cout << "handoff-show" << std::endl;
      return;
    }
    if (kind == tarv::ipc::HandoffKind::Refused) {
      tarv::foundation::log_warning("hand-off refused: not a media file");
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
      tarv::foundation::log_info("SIGTERM received: quitting");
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

// Without a window system to search, the running instance is asked over its hand-off socket to bring its
// window forward; it counts as having a usable window only when it answers that the window is shown (an
// instance that is closing answers no, and the wait goes on until it is gone).
constexpr int SHOW_ANSWER_WAIT_MS = 8000;  // the window's own wait to come forward is shorter

bool wait_for_running_instance() {
  return tarv::app::wait_for_running_window(
      [] { return tarv::ipc::ask_running_instance_to_show(SHOW_ANSWER_WAIT_MS); });
}

// The entry services only Linux has, after the shared ones. `argc` and `argv` are main's.
void fill_linux_services(tarv::app::EntryServices& s, const fs::path& data_dir, int& argc, char** argv) {
  s.gpu_linux_virtuel = [] { return tarv::foundation::gpu_linux_virtuel(); };
  s.set_env = [](const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); };
#ifdef TARV_HAS_WINDOW_SHELL
  s.ask_close_tarv_gui = [&argc, argv](const std::optional<std::string>& running_version) {
    return tarv::app::ask_close_tarv_gui(running_version, &argc, argv);
  };
#endif
  s.wait_and_focus_existing_main_window = wait_for_running_instance;
#ifdef TARV_HAS_WINDOW_SHELL
  s.display_problem = []() -> std::optional<std::string> {
    auto set = [](const char* name) {
      const char* v = std::getenv(name);
      return v && *v;
    };
    // The windowless development road and a platform other than the desktop's own (offscreen...) need none.
    if (const char* hold = std::getenv("TARV_HEADLESS_HANDOFF_S"); hold && *hold) return std::nullopt;
    if (const char* qpa = std::getenv("QT_QPA_PLATFORM");
        qpa && *qpa && std::string(qpa).rfind("xcb", 0) != 0 && std::string(qpa).rfind("wayland", 0) != 0)
      return std::nullopt;
    if (set("WAYLAND_DISPLAY")) return std::nullopt;
    if (!set("DISPLAY"))
      return std::string("no display: the window needs a graphical session (DISPLAY and WAYLAND_DISPLAY are unset)");
    // A DISPLAY left from a session that is gone would make the window's platform abort: the server is tried
    // first, as the window would reach it (socket and authorisation).
    const std::string display = std::getenv("DISPLAY");
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const int failure = xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (failure == 0) return std::nullopt;
    return "no display: the window needs a graphical session (the X display " + display + " cannot be reached)";
  };
#endif
#ifdef TARV_HAS_WINDOW_SHELL
  s.auth_popup_main = [](const std::vector<std::string>& popup_argv) { tarv::app::auth_popup_main(popup_argv); };
#endif
#ifdef TARV_HAS_TOOLS_INSTALLER
  s.lancer_installation_bin = [argc, argv] { tarv::app::lancer_installation_bin(argc, argv); };
#endif
  s.route_desinstallation = [&s](const std::vector<std::string>& after) {
    // The uninstall removes the extension bridge's registration through the bridge installer.
    tarv::desktop::set_bridge_uninstaller(
        {[] { return tarv::ipc::uninstall_linux(tarv::ipc::bridge_home()); },
         [] { return tarv::ipc::uninstall_firefox_xpi_linux(tarv::ipc::bridge_home()); }});
    return tarv::desktop::route_desinstallation(after, s.ask_line, s.print_line);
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
    tarv::app::MainWindowOptions o = tarv::app::main_window_options(tray_start, data_dir);
    o.argc = argc;
    o.argv = argv;
    // The packaged build's desktop entries and autostart alignment, before the window exists.
    tarv::desktop::startup_linux(tarv::desktop::WINDOW_CLASS);
#ifdef TARV_HAS_TEST_DOOR
    tarv::app::install_test_door();
#endif
    tarv::app::run_main_window(std::move(o));
  };
#else
  s.main = [data_dir](bool tray_start) {
    windowless_main(tray_start);
    tarv::support::telemetry_end(data_dir, true, tarv::config::TELEMETRY_END_TIMEOUT_S);
  };
#endif
  s.ask_line = [](const std::string& prompt) -> std::optional<std::string> {
    std::cout << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  // A packaged run's streams are silenced; what is said to the person at the terminal still reaches it.
  s.print_line = [](const std::string& line) {
    if (!tarv::foundation::write_terminal_line(line, false)) std::cout << line << std::endl;
  };
  s.print_error = [](const std::string& line) {
    if (!tarv::foundation::write_terminal_line(line, true)) std::cerr << line << std::endl;
    tarv::foundation::log_error(line);
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a failure from here on leaves a block in the crash log.
  tarv::boot::install();
  // A peer that closes a socket early must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  tarv::app::ProgramHalf half;
  half.argc = argc;
  half.argv = argv;
  half.args.assign(argv, argv + argc);
  // The uninstall talks to the terminal it was started from, also in the packaged program.
  if (argc > 1 && std::string(argv[1]) == "--uninstall") half.startup.adjust_streams = false;
  half.tell_failure = [](const std::string& text) { std::cerr << text << "\n"; };
  const char* appimage = std::getenv("APPIMAGE");
  half.appimage = appimage ? appimage : "";
  half.fill_services = [&argc, argv](tarv::app::EntryServices& s, const fs::path& data_dir) {
    fill_linux_services(s, data_dir, argc, argv);
  };
  half.fill_input = [&half](tarv::app::EntryInput& in) {
    // The environment as the start-up left it.
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      if (auto eq = kv.find('='); eq != std::string::npos) half.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  };
  return tarv::app::run_program(half);
}
