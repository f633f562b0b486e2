// The program's wiring that the Linux and the Windows entries share (main.cpp, shell_windows/main_windows.cpp):
// the start-up sequence itself (run_program), the application's hooks once the folders are settled, the window layer's
// log and border scheme, the browser extension's channel, the entry services that do not depend on the system, and the
// main window's options with the back end's hooks around it. Built into each program (it calls the window shell's
// functions of app/shell_common/main_window.h). Main thread, during start-up.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/shell_common/main_window.h"
#include "app/startup.h"

namespace tarv::app {

// What one system's entry brings to the start-up sequence both share.
struct ProgramHalf {
  int argc = 0;  // the command line for run_startup and the window (kept alive by the caller)
  char** argv = nullptr;
  std::vector<std::string> args;  // the same as UTF-8 texts, program path first
  StartupOptions startup;
  std::string appimage;                    // the AppImage the program runs from, "" elsewhere
  std::map<std::string, std::string> env;  // the environment the rendering rule edits (fill_input fills it)
  // Says a failed start to the person ("Tarv could not start: ..."); a failure of the settling step too
  // when `tell_settle_failure` (it is already logged as critical).
  std::function<void(const std::string&)> tell_failure;
  bool tell_settle_failure = false;
  // Once the folders are settled and the application's hooks exist, before the window layer is connected.
  std::function<void()> after_settle;
  // The system's own entry services and input, after the shared ones.
  std::function<void(EntryServices&, const std::filesystem::path& data_dir)> fill_services;
  std::function<void(EntryInput&)> fill_input;
};

// The whole program after the crash guard: start-up, settling, the entry services, then the entry dispatch,
// which ends the process with its exit code (never returns then); 1 when the start failed.
int run_program(ProgramHalf& half);

// A later launch's wait for the running instance's window: `attempt` asked every interval until it answers
// true or the wait's time is over. True when the window came forward.
bool wait_for_running_window(const std::function<bool()>& attempt);

// Once the folders are settled: the application's crash hooks take over from the early guard (with
// telemetry's session end and ready mark), then the install and tool steps run. None when the program may go
// on, else why it cannot start (already logged as critical).
std::optional<std::string> settle_program(const std::vector<std::string>& args, const std::filesystem::path& data_dir);

// The window layer's border follows the start-up scheme read anew while the page has not reported its own.
void connect_window_layer();

// The browser extension's channel: the dispatcher answers through the page and the back end; only the
// install folder's bridge (and on Linux its per-user copy) may connect. A packaged Linux start first
// registers the bridge on a thread of its own (Windows repairs its keys with the window's registry steps).
void start_extension_channel();

// The entry services that are the same on every system. `appimage` is the AppImage the program runs from
// ("" elsewhere); `log_file` is the application log's path for the fatal message.
void fill_common_entry_services(EntryServices& s, const std::filesystem::path& data_dir, const std::string& home,
                                const std::string& appimage, const std::filesystem::path& log_file);

// The main window's options and the back end's hooks around it (self-update, the player's releases, the
// shutdown's steps), with the hand-off and extension servers started once the window exists.
MainWindowOptions main_window_options(bool tray_start, const std::filesystem::path& data_dir);

}  // namespace tarv::app
