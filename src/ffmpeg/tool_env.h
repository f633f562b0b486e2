#pragma once
// What this folder needs from its neighbours: the ffmpeg/ffprobe program paths (set by the tools
// manager at start-up) and a log sink for the application log (set by the foundation logger).
// Until they are set, the programs are looked up in PATH by name and log records go to stderr.
// Thread-safe: setters and getters may be called from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace tarv::ffmpeg {

// FFMPEG_PATH / FFPROBE_PATH as this folder reads them at each use.
std::string ffmpeg_path();
std::string ffprobe_path();
void set_ffmpeg_path(std::string path);
void set_ffprobe_path(std::string path);

enum class LogLevel { info, warning };
using LogSink = std::function<void(LogLevel, std::string_view)>;

// Installs the application-log sink; an empty function restores the stderr default.
void set_log_sink(LogSink sink);
void log_info(std::string_view text);
void log_warning(std::string_view text);

}  // namespace tarv::ffmpeg
