// The services the job runner takes from the layers below, in the shape it uses them: tool paths, command
// tokenising, secret masking and run-command records, the application log, the yt-dlp option list, and a
// small manual-reset event. Thread-safe.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linkrules/option_guard.h"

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

// Path of a tool: the path settled at start-up, or (before that) the tool search with its overrides.
std::string tool_path(std::string_view name);
// The same for a run outside the job slot (a link probe, a session check): a yt-dlp or gallery-dl missing on
// Windows is installed first (its first use, its progress in the application log; a caller waits for an
// installation under way). When it cannot be, `error` says why ("yt-dlp is not installed and could not be
// installed: <reason>", for the caller's answer) and `path` is the plain path, whose run fails as a missing
// program does.
struct InstalledTool {
  std::string path;
  std::string error;
};
InstalledTool tool_path_installed(std::string_view name);
// The tool command made to write UTF-8 (yt-dlp --encoding, gallery-dl output encodings); copies the list.
std::vector<std::string> with_utf8_output(const std::vector<std::string>& cmd);
// A yt-dlp command given the option that makes a title a plain name: its leading dots and spaces dropped
// before any file is named from it (a site's ".bashrc" or ".." would name a hidden or misleading file); copies
// the list. yt-dlp says when a title had none: that line (`PLAIN_TITLE_UNCHANGED_LINE`) is not the job's.
std::vector<std::string> with_plain_titles(const std::vector<std::string>& cmd);
extern const char* const PLAIN_TITLE_UNCHANGED_LINE;
// The tool command with the options that make it ignore its configuration files (the process layer adds
// them to every run too; added here so that the recorded run command shows them).
std::vector<std::string> with_ignored_config(const std::vector<std::string>& cmd);
// An argument holds `part` (compared in lower case with `lower`).
bool any_arg_contains(const std::vector<std::string>& cmd, std::string_view part, bool lower = false);

// The platform's command-text split; none + error on an unbalanced quote or a trailing escape.
std::optional<std::vector<std::string>> split_command_args(std::string_view text, std::string* error);

// The command text with secret values replaced by "***", cut to max_len characters followed by "...".
std::string command_for_log(std::string_view command, size_t max_len = 2000);
// One readable line of an argument list, cookie options dropped and secrets masked.
std::string format_run_argv(const std::vector<std::string>& argv);
// Consecutive lines of the same program keep only their last line.
std::vector<std::string> collapse_retry_commands(const std::vector<std::string>& lines);

// The options of the yt-dlp at `path` as far as they are known without running it (its help, probed once per
// binary in the background); none while they are not known, and callers then read commands with the built-in
// table of the version Debian ships.
std::optional<linkrules::YtdlpOptionTable> ytdlp_options(const std::string& path);

}  // namespace tarv::jobs
