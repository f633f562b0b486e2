#pragma once
// What this folder needs from its neighbours: the ffmpeg/ffprobe program paths (set by the tools
// manager at start-up). Until the paths are set, the programs are looked up in PATH by name.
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

// Tool output (raw bytes of a probe's stdout or stderr) as UTF-8 text, each undecodable byte becoming
// U+FFFD.
std::string utf8_replace_invalid(const std::string& bytes);

// An input path for a probe: a relative one made absolute against our own working folder (a probe may run
// in another folder); unchanged when it is empty, absolute already, or cannot be resolved.
std::string absolute_input(const std::string& path);

}  // namespace tarv::ffmpeg
