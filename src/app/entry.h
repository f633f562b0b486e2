// The program entry: after the start-up sequence, decides what this process is (site sign-in popup, Linux
// tools installer, uninstaller, hand-off to the running instance, or the application) and ends every road
// with its exit code. Every outside service is a replaceable function so the decision table can be run in
// tests; main.cpp wires the real ones. Runs once, on the main thread.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace tarv::app {

// Exit code of a road whose subsystem is not part of this build yet.
inline constexpr int EXIT_MODE_UNAVAILABLE = 69;
// Exit code of a command line the program does not understand (an unknown option).
inline constexpr int EXIT_USAGE = 2;

// The first option of `argv` the program does not have ("--bogus"), or none. The roads that take options of
// their own (--auth, --setup-bin, --uninstall) and what follows "--" are not read.
std::optional<std::string> unknown_option(const std::vector<std::string>& argv);

// Thrown by a stand-in service whose subsystem is not built: ends the process with a clear message and
// EXIT_MODE_UNAVAILABLE, never through the fatal-error path.
struct ModeUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct EntryServices {
  // Step 1: the rule's test, and how a variable it sets reaches the process environment.
  std::function<bool()> gpu_linux_virtuel;
  std::function<void(const std::string& name, const std::string& value)> set_env;
  // Step 2: `popup_argv` is the label followed by the elements after "--auth".
  std::function<void(const std::vector<std::string>& popup_argv)> auth_popup_main;
  // Step 3.
  std::function<void()> lancer_installation_bin;
  // Steps 4 and 5 (single instance).
  std::function<bool()> single_instance_is_first;
  std::function<std::optional<Json>()> running_instance_info;  // {pid, version, appimage} or none
  std::function<bool(const Json& info)> close_running_tarv;
  std::function<int(const std::vector<std::string>& args_after_uninstall)> route_desinstallation;
  std::function<bool(const std::optional<Json>& info, const std::string& mine)> is_other_appimage;
  std::function<bool(const std::optional<std::string>& running_version)> ask_close_tarv_gui;
  std::function<std::optional<std::vector<std::string>>(const std::string& old_path, const std::string& mine,
                                                        const std::optional<std::string>& old_version)>
      replace_old_appimage;
  std::function<void(const std::vector<std::string>& argv)> spawn_detached;
  // Step 6.
  std::function<bool()> wait_and_focus_existing_main_window;
  std::function<bool(const std::string& path)> send_file_to_running_instance;
  // Step 7.
  std::function<void()> telemetry_start;
  // The session started at step 7 ends cleanly (a run that stops before the window is not a crash).
  std::function<void()> telemetry_end;
  // Step 8.
  std::function<bool()> bins_linux_requis;
  std::function<std::vector<std::string>()> launch_argv;
  std::function<void(const std::vector<std::string>& argv)> run_child_and_wait;
  // Step 9.
  std::function<std::vector<long>()> snapshot_webview_pids;
  std::function<void(std::vector<long> pids)> cleanup_specific_pids;  // runs on its own thread
  std::function<void(const std::string& label)> startup_mark;
  // Step 10.
  std::function<void(bool tray_start)> main;
  std::function<void(const std::string& message)> log_main;
  // Before the window: why no window can open here ("no display ..."), or none. Unset: nothing is checked.
  std::function<std::optional<std::string>()> display_problem;
  // Step 11 and logging.
  std::function<void(const std::string& message)> log_critical;
  std::function<void(const std::string& type, const std::string& what)> write_crash_log;  // place "main"
  std::function<void()> telemetry_crash_now;
  std::function<std::string()> log_file_path;  // LOG_FILE, for the fatal message
  // Console: the prompt is written without a line feed; none when the input has ended.
  std::function<std::optional<std::string>(const std::string& prompt)> ask_line;
  std::function<void(const std::string& line)> print_line;
  std::function<void(const std::string& line)> print_error;  // standard error; print_line when unset
};

struct EntryInput {
  std::vector<std::string> argv;            // the process's own, program path at position 0
  std::optional<std::string> startup_file;  // _STARTUP_FILE_PATH, read before the dispatch
  // Every file named on the command line, made absolute, in order: those found and those that are not (a
  // running instance is handed them all and says which it cannot open).
  std::vector<std::string> startup_files;
  std::vector<std::string> missing_files;             // the ones of startup_files that are not there
  std::string version;                                // the application's version, for --version
  std::map<std::string, std::string>* env = nullptr;  // the environment the rendering rule edits
  std::string appimage;                               // APPIMAGE or ""
};

// Runs the decision sequence and returns the process exit code. An error escaping step 1 or the fatal-error
// path itself propagates (the caller's crash hook ends the process with 1).
int program_entry(const EntryInput& input, EntryServices& services);

// The software-rendering rule: on Linux, when QTWEBENGINE_CHROMIUM_FLAGS is not set and every render node
// belongs to an emulated adapter (or there is none), sets it to "--disable-gpu". True when it set it.
bool rendu_logiciel_si_gpu_virtuel(std::map<std::string, std::string>& env, const std::function<bool()>& gpu_virtuel);

// The text `tarv --help` prints.
std::string usage_text();

// Whether an argument asks for the help or the version (those print and end before anything else starts).
bool is_help_or_version(const std::string& arg);

// The uninstall question's answer: false for "n"/"no" in any case with blanks around, true otherwise.
bool uninstall_answer_is_yes(const std::string& answer);

}  // namespace tarv::app
