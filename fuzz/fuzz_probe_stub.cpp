// The fuzz builds start no process: the report's probes answer "not started" and no tool is probed.
#include "mediainfo/probe_runner.h"
#include "tools/tool_probe.h"

namespace tarv::mediainfo {
ProbeRun run_ffprobe_document(const std::string&, const std::vector<std::string>&, double, const std::string&, size_t) {
  return {};
}
}  // namespace tarv::mediainfo

namespace tarv::tools {
std::optional<ToolOptions> probe_tool(Tool, const std::filesystem::path&) { return std::nullopt; }
}  // namespace tarv::tools
