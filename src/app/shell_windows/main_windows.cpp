// tarv.exe: the Windows program. The early crash guard first, then the start-up sequence both systems share
// (app::run_program: folders, log, install folder and tools, then the entry dispatch), given what only
// Windows has (the taskbar identity, the install folder beside the program, message boxes): a later launch hands its
// file to the running instance over the hand-off pipe; the first one starts telemetry, clears web-view processes a dead
// run left, checks the web-view runtime and opens the window (servers and tray around it). Only once the window has its
// web view does the program write to the registry (toast identity, the packaged build's entries, the bridge's keys): a
// start that fails leaves nothing behind. `--auth` opens the site sign-in window instead. A Windows program has no
// console: the entry's questions are asked in a small window.
#ifdef _WIN32
#include "foundation/os_files.h"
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
  return fs::path(std::wstring_view(path)).parent_path();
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

// The entry services only Windows has, after the shared ones.
void fill_windows_services(tarv::app::EntryServices& s, const fs::path& data_dir) {
  // The rendering rule is Linux's; there is no running instance's record on Windows (the window answers).
  s.gpu_linux_virtuel = [] { return false; };
  s.set_env = [](const std::string& k, const std::string& v) { _wputenv_s(widen(k).c_str(), widen(v).c_str()); };
  s.running_instance_info = []() -> std::optional<tarv::Json> { return std::nullopt; };
  s.wait_and_focus_existing_main_window = [] {
    return tarv::app::wait_for_running_window([] { return fw::focus_existing_main_window(); });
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
    const auto gate = tarv::support::webview2_gate_before_window(
        s.log_main, tarv::foundation::path_to_utf8(tarv::app::winshell::loader_beside_program()));
    if (gate.stop) return;
    tarv::app::MainWindowOptions o = tarv::app::main_window_options(tray_start, data_dir);
    o.runtime_offer_shown = gate.offered;
    // The window has its web view: the registry steps, on a thread of their own (the page loads meanwhile).
    o.on_window_ready = [] {
      tarv::foundation::start_thread("registry-steps", [] { tarv::app::winshell::registry_steps_windows(); }).detach();
    };
    tarv::app::run_main_window(std::move(o));
  };
}

}  // namespace

int main() {
  // Before anything else: a failure from here on leaves a block in the crash log.
  tarv::boot::install();
  // One taskbar button for every start (a pin, the Run key's --tray, the Explorer verb): the identity of the
  // Start-menu shortcut, taken before any window exists, since a window keeps the identity it was made under.
  const bool app_id_set = tarv::plateforme::set_process_app_id(std::string(tarv::config::TOAST_AUMID));
  tarv::app::ProgramHalf half;
  half.args = utf8_arguments();
  std::vector<char*> argv;
  for (auto& a : half.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  half.argc = static_cast<int>(half.args.size());
  half.argv = argv.data();

  const fs::path own = own_folder();
  // The setup program leaves its packaged flag beside the installed program; any other copy is a
  // development run.
  std::error_code ec;
  half.startup.frozen = fs::exists(own / "packaged", ec);
  half.startup.base_dir = install_folder(own);
  if (half.argc > 1 && half.args[1] == "--uninstall") half.startup.adjust_streams = false;
  half.tell_failure = message_box;
  half.tell_settle_failure = true;
  half.after_settle = [app_id_set] {
    if (!app_id_set) {
      tarv::foundation::log_warning("the taskbar identity could not be set");
    } else if (auto id = tarv::plateforme::process_app_id(); id && *id != tarv::config::TOAST_AUMID) {
      tarv::foundation::log_warning("the taskbar identity reads back as " + *id);
    }
  };
  half.fill_services = fill_windows_services;
  return tarv::app::run_program(half);
}
#endif
