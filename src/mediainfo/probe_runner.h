// A small child-process runner for the probes of the media report: argv only (no shell), stdin from the
// null device, stdout and stderr captured apart with a size cap, a time-out after which the whole process
// group is killed and reaped. Any thread; nothing shared between runs.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace tarv::mediainfo {

struct ProbeRun {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed at the time-out
  bool capped = false;     // an output stream passed the cap (the run is then killed)
  int exit_code = -1;
  std::string out, err;  // raw bytes
};

constexpr size_t PROBE_OUTPUT_CAP_BYTES = 64 * 1024 * 1024;

// argv[0] is a path or a program name looked up in PATH; cwd empty = the current folder.
ProbeRun run_probe(const std::vector<std::string>& argv, double timeout_s, const std::string& cwd = "",
                   size_t cap = PROBE_OUTPUT_CAP_BYTES);

}  // namespace tarv::mediainfo
