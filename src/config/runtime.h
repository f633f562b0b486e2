// Values the start-up settles once for the whole process: the install folder's page, the file and history
// switch given on the command line, and the browser-detection cache (the tool paths live with the tools
// manager). Written on the
// main thread before the mode dispatch; read from any thread afterwards (the few writable cells are locked).
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarv::config {

struct StartupValues {
  std::filesystem::path html_path;  // HTML_PATH
  bool startup_history = false;     // _STARTUP_HISTORY
};

StartupValues startup_values();
void set_startup_values(const StartupValues& values);

// _STARTUP_FILE_PATH: the file given on the command line. take_startup_file hands it out once, then null.
void set_startup_file(std::optional<std::string> path);
std::optional<std::string> peek_startup_file();
std::optional<std::string> take_startup_file();
// All the files named on the command line and those of them not found (the window opens the first
// instance's set together); taken once, like the start-up file.
void set_startup_files(std::vector<std::string> files, std::vector<std::string> missing);
std::pair<std::vector<std::string>, std::vector<std::string>> peek_startup_files();
std::pair<std::vector<std::string>, std::vector<std::string>> take_startup_files();

// _DETECTED_BROWSER / _DETECTED_BROWSER_RESOLVED: detection runs once, on first use, under a lock (two
// first callers do not both detect).
std::optional<std::string> detected_browser(const std::function<std::optional<std::string>()>& detect);
void reset_detected_browser();

// Reading of the start-up arguments (everything after the program's own path): "--history" anywhere sets
// the history flag; the first argument that names an existing regular file (not "--tray"/"--history")
// becomes the start-up file, made absolute lexically against `cwd`. Errors stop the scan silently.
struct StartupArguments {
  std::optional<std::string> file;
  bool history = false;
  // Every argument that is not an option ("-..."), made absolute, in order; and those not found.
  std::vector<std::string> files;
  std::vector<std::string> missing;
};
StartupArguments scan_startup_arguments(const std::vector<std::string>& args_after_program,
                                        const std::filesystem::path& cwd);

// The new value of PATH: `first_dir`, then the platform's list separator and the old value when there is one.
std::string path_with_first(const std::filesystem::path& first_dir, const char* old_path);

}  // namespace tarv::config
