// The fuzz builds start no process: the report's probes answer "not started" and no tool is probed.
#include "ffmpeg/tool_env.h"
#include "mediainfo/probe_runner.h"
#include "plateforme/child_process.h"
#include "tools/tool_probe.h"

namespace tarv::mediainfo {
ProbeRun run_ffprobe_document(const std::string&, const std::vector<std::string>&, double, const std::string&, size_t) {
  return {};
}
}  // namespace tarv::mediainfo

namespace tarv::tools {
std::optional<ToolOptions> probe_tool(Tool, const std::filesystem::path&) { return std::nullopt; }
Knowledge tool_knows(Tool, const std::string&, const std::filesystem::path&) { return Knowledge::Unknown; }
}  // namespace tarv::tools

namespace tarv::ffmpeg {
std::string ffmpeg_path() { return ""; }
}  // namespace tarv::ffmpeg

namespace tarv::plateforme {
SplitCaptureResult run_capture_split(const std::vector<std::string>&, double, const SplitCaptureOptions&) { return {}; }
}  // namespace tarv::plateforme
