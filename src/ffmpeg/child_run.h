#pragma once
// Short tool runs of this folder (ffprobe probes, one-frame encoder probes): argv only, never a shell,
// stdout and stderr captured apart, a time limit after which the whole process group is killed.
// TEMPORARY: private to this folder. The shared child-process layer of plateforme/ merges stdout and
// stderr, while these probes must read them apart (ffprobe's JSON/CSV on stdout, ffmpeg's first error
// line on stderr). Once that layer offers separate capture, make run_captured() call it and keep this
// interface. Any thread may call it.

#include <optional>
#include <string>
#include <vector>

namespace tarv::ffmpeg {

struct CapturedRun {
  bool started = false;     // false: the program could not be started (see start_error)
  std::string start_error;  // the operating system's text for a failed start
  bool timed_out = false;   // the limit passed; the process group was killed and reaped
  int exit_code = -1;       // exit status, or 128 + signal number
  std::string out;          // standard output, raw bytes
  std::string err;          // standard error, raw bytes
};

// Runs argv[0] (a path, or a name looked up in PATH) with argv; stdin is the null device.
// `cwd`: working folder of the child, none = ours. `timeout_s` <= 0 means no limit.
CapturedRun run_captured(const std::vector<std::string>& argv, double timeout_s,
                         const std::optional<std::string>& cwd = std::nullopt);

// Decodes bytes as UTF-8, each undecodable byte becoming U+FFFD.
std::string utf8_replace_invalid(const std::string& bytes);

}  // namespace tarv::ffmpeg
