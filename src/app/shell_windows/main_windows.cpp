// tarv.exe: the Windows program. The early crash guard first, then the start-up sequence (folders, log,
// install folder and tools), then the entry dispatch: a later launch hands its file to the running instance
// over the hand-off pipe; the first one starts telemetry, clears web-view processes a dead run left, checks
// the web-view runtime and opens the window (servers and tray around it). Only once the window has its web
// view does the program write to the registry (toast identity, the packaged build's entries, the bridge's
// keys): a start that fails leaves nothing behind. `--auth` opens the site sign-in window instead. A Windows
// program has no console: the entry's questions are asked in a small window.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/config_startup.h"
#include "app/entry.h"
#include "app/program_services.h"
#include "app/shell_common/main_window.h"
#include "app/shell_windows/ask_line_windows.h"
#include "app/shell_windows/auth_popup_windows.h"
#include "app/shell_windows/desktop_windows.h"
#include "app/shell_windows/webview_environment.h"
#include "app/shell_common/shutdown_cleanup.h"
#include "app/startup.h"
#include "boot/tarv_boot.h"
#include "config/config.h"
#include "config/runtime.h"
#include "desktop/desktop.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/startup_marks.h"
#include "foundation/threads.h"
#include "plateforme/plateforme_fenetre.h"
#include "plateforme/plateforme_identite.h"
#include "support/telemetry.h"
#include "support/webview2.h"

namespace {
namespace fs = std::filesystem;
namespace fw = tarv::plateforme::fenetre;
using tarv::plateforme::detail::narrow;
using tarv::plateforme::detail::widen;

// The command line as UTF-8 texts, whatever the process's code page.
std::vector<std::string> utf8_arguments() {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
  LocalFree(w);
  return out;
}

fs::path own_folder() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return fs::path(path).parent_path();
}

// The install folder: the program's own, or, for a program run from the build folder, the stage beside it
// (the folder the build fills as an install folder).
fs::path install_folder(const fs::path& own) {
  std::error_code ec;
  if (!fs::is_directory(own / "ui-react", ec) && fs::is_directory(own / "stage" / "ui-react", ec)) return own / "stage";
  return own;
}

void message_box(const std::string& text) { MessageBoxW(nullptr, widen(text).c_str(), L"Tarv", MB_OK | MB_ICONERROR); }

void print_out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  // Before anything else: a failure from here on leaves a block in the crash log.
  tarv::boot::install();
  // One taskbar button for every start (a pin, the Run key's --tray, the Explorer verb): the identity of the
  // Start-menu shortcut, taken before any window exists, since a window keeps the identity it was made under.
  const bool app_id_set = tarv::plateforme::set_process_app_id(std::string(tarv::config::TOAST_AUMID));
  std::vector<std::string> args = utf8_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  const fs::path own = own_folder();
  tarv::app::StartupOptions startup_options;
  // The setup program leaves its packaged flag beside the installed program; any other copy is a
  // development run.
  std::error_code ec;
  startup_options.frozen = fs::exists(own / "packaged", ec);
  startup_options.base_dir = install_folder(own);
  if (argc > 1 && args[1] == "--uninstall") startup_options.adjust_streams = false;
  auto started = tarv::app::run_startup(argc, argv.data(), startup_options);
  if (!started.ok) {
    message_box("Tarv could not start: " + started.error);
    return 1;
  }
  // The data folder is settled: the application's own crash hooks take over from the guard's.
  const fs::path data_dir = tarv::foundation::app_paths().documents_dir;
  const std::string home_text = tarv::plateforme::home_dir().string();
  if (const auto error = tarv::app::settle_program(args, data_dir)) {
    message_box("Tarv could not start: " + *error);
    return 1;
  }

  if (!app_id_set) {
    tarv::foundation::log_warning("the taskbar identity could not be set");
  } else if (auto id = tarv::plateforme::process_app_id(); id && *id != tarv::config::TOAST_AUMID) {
    tarv::foundation::log_warning("the taskbar identity reads back as " + *id);
  }
  tarv::app::connect_window_layer();
  tarv::app::EntryServices s;
  tarv::app::fill_common_entry_services(s, data_dir, home_text, "", started.log_file);
  // The rendering rule is Linux's; there is no running instance's record on Windows (the window answers).
  s.gpu_linux_virtuel = [] { return false; };
  s.set_env = [](const std::string& k, const std::string& v) { _wputenv_s(widen(k).c_str(), widen(v).c_str()); };
  s.running_instance_info = []() -> std::optional<tarv::Json> { return std::nullopt; };
  s.wait_and_focus_existing_main_window = [] {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    return fw::wait_and_focus(
        tarv::config::WAIT_MAIN_WINDOW_TIMEOUT_S, tarv::config::WAIT_MAIN_WINDOW_INTERVAL_S,
        [] { return fw::focus_existing_main_window(); },
        [](double sec) { std::this_thread::sleep_for(std::chrono::duration<double>(sec)); },
        [t0] { return std::chrono::duration<double>(clock::now() - t0).count(); });
  };
  s.ask_line = [](const std::string& prompt) { return tarv::app::winshell::ask_line(prompt); };
  s.print_line = print_out;
  s.print_error = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    tarv::foundation::log_error(line);
  };
  s.route_desinstallation = [&s](const std::vector<std::string>& after) {
    return tarv::desktop::route_desinstallation(after, s.ask_line, s.print_line);
  };
  s.auth_popup_main = [](const std::vector<std::string>& popup_argv) {
    tarv::app::winshell::auth_popup_main(popup_argv);
  };
  s.main = [data_dir, &s](bool tray_start) {
    // Without the web-view runtime the window would stay blank: the user is told before it opens, by the
    // lookup the window's environment makes (the loader it would take, else a runtime of any channel).
    const auto gate =
        tarv::support::webview2_gate_before_window(s.log_main, tarv::app::winshell::loader_beside_program().string());
    if (gate.stop) return;
    tarv::app::MainWindowOptions o = tarv::app::main_window_options(tray_start, data_dir);
    o.runtime_offer_shown = gate.offered;
    // The window has its web view: the registry steps, on a thread of their own (the page loads meanwhile).
    o.on_window_ready = [] {
      tarv::foundation::start_thread("registry-steps", [] { tarv::app::winshell::registry_steps_windows(); }).detach();
    };
    tarv::app::run_main_window(std::move(o));
  };

  tarv::app::EntryInput in;
  in.argv = args;
  in.startup_file = tarv::config::peek_startup_file();
  std::map<std::string, std::string> env;
  in.env = &env;
  try {
    int code = tarv::app::program_entry(in, s);
    // A road that never started a telemetry session (a hand-off, the installer) leaves no fault file.
    if (!tarv::support::telemetry_snapshot().id) tarv::boot::close();
    // Not a return: detached workers may still run, and exit would destroy the statics they use.
    tarv::app::end_process(code);
  } catch (...) {
    // An error of the fatal path itself: one block in the crash log, then exit 1.
    s.write_crash_log(tarv::foundation::current_exception_type(), tarv::foundation::current_exception_message());
    tarv::app::end_process(1);
  }
}
#endif
