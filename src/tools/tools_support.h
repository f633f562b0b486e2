// Small services the tools manager needs from lower layers: its log sink, the state-file reader/writer, and
// a time-limited child run with captured output. Any thread.
// The log sink is set once by the start-up sequence (to the application logger); until then lines go nowhere.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace tarv::tools {

enum class LogLevel { Info, Warning, Error };
using LogSink = std::function<void(LogLevel, const std::string&)>;
void set_log_sink(LogSink sink);
void log_line(LogLevel level, const std::string& text);

// The value of an environment variable, none when unset.
std::optional<std::string> env_value(const char* name);
// Set and not empty.
bool env_set(const char* name);

// The parsed JSON of a file, `fallback` when missing, empty, unreadable or invalid (an invalid file is moved
// aside as <stem>.corrupted-<ns><suffix>). Never throws.
Json read_json_file_safe(const std::filesystem::path& path, const Json& fallback);
// Whole-file replace: unique temp sibling, fsync, rename; mode 0600. Returns an empty text or the error.
std::string write_json_file_safe(const std::filesystem::path& path, const Json& content);
// Same for raw bytes with a chosen mode.
std::string write_file_atomic(const std::filesystem::path& path, const std::string& data, unsigned mode = 0600);

struct RunResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // -1 when killed by a signal or not started
  std::string out;     // stdout, UTF-8 with invalid bytes replaced
  std::string err;     // stderr (or merged output when merge_stderr)
  std::string error;   // why it did not start / ended abnormally
};

// Runs argv (no shell) with stdin from the null device, stdout and stderr captured separately (or merged),
// in its own process group; on time-out the whole group is killed. Output beyond max_output bytes per stream
// is dropped.
RunResult run_capture(const std::vector<std::string>& argv, double timeout_s, bool merge_stderr = false,
                      size_t max_output = 4 * 1024 * 1024);

// Replace invalid UTF-8 sequences by U+FFFD.
std::string utf8_replace_invalid(const std::string& in);

// Random lowercase hexadecimal digits from the system's random source.
std::string random_hex(size_t digits);

// Local wall-clock "now" in the ISO form with microseconds (fraction dropped when zero).
std::string iso_now_local();

// Lower-case hexadecimal SHA-256 of bytes / of a file (none when unreadable).
std::string sha256_hex(const std::string& data);
std::optional<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace tarv::tools
