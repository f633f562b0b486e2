// The fuzz builds start no process: the report's probes answer "not started".
#include "mediainfo/probe_runner.h"

namespace tarv::mediainfo {
ProbeRun run_ffprobe_document(const std::string&, const std::vector<std::string>&, double, const std::string&, size_t) {
  return {};
}
ProbeRun run_plain(const std::vector<std::string>&, double, const std::string&) { return {}; }
}  // namespace tarv::mediainfo
