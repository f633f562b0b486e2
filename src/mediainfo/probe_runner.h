// ffprobe runs of the media report on top of the shared child-process layer: the JSON document is read
// from ffprobe's standard output, kept apart from its standard error (the error text).
// Any thread; nothing shared between runs.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace tarv::mediainfo {

struct ProbeRun {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed at the time-out
  bool capped = false;     // the document passed the size cap
  int exit_code = -1;
  std::string out;  // the JSON document (raw bytes)
  std::string err;  // console output (decoded lines, each followed by LF)
};

constexpr size_t PROBE_OUTPUT_CAP_BYTES = 64 * 1024 * 1024;

// `args` are ffprobe's arguments without the program; the document is its standard output (at most
// `cap` bytes kept).
ProbeRun run_ffprobe_document(const std::string& program, const std::vector<std::string>& args, double timeout_s,
                              const std::string& cwd = "", size_t cap = PROBE_OUTPUT_CAP_BYTES);

}  // namespace tarv::mediainfo
