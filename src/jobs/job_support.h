// Small services the job runner needs from below, each behind one function so that the real owner's
// version can replace it when merged: tool paths, command tokenising, secret masking, the application
// log, and the yt-dlp option probe. Thread-safe.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/rules/option_guard.h"

namespace tarv::jobs {

// A manual-reset event (set / clear / wait with a time-out).
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  bool wait_for(double seconds) const;
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Path of a tool: "yt-dlp" honours TARV_YTDLP_BIN, "gallery-dl" TARV_GALLERY_DL_BIN; otherwise the bare
// name, found on PATH at start.
std::string tool_path(std::string_view name);

// POSIX shell-word splitting of a command text; none + error on an unbalanced quote or a trailing escape.
std::optional<std::vector<std::string>> split_command_args(std::string_view text, std::string* error);

// The command text with secret values replaced by "***", cut to max_len characters followed by "...".
std::string command_for_log(std::string_view command, size_t max_len = 2000);
// One readable line of an argument list, cookie options dropped and secrets masked.
std::string format_run_argv(const std::vector<std::string>& argv);
// Consecutive lines of the same program keep only their last line.
std::vector<std::string> collapse_retry_commands(const std::vector<std::string>& lines);

// The application log ("tarv" logger): INFO, WARNING, ERROR.
enum class LogLevel { INFO, WARNING, ERROR };
void app_log(LogLevel level, std::string_view message);

// The long options of the yt-dlp at `path`, read once per program file (its --help); none when the
// program cannot be asked.
std::optional<download::YtdlpOptionTable> ytdlp_options(const std::string& path);

}  // namespace tarv::jobs
