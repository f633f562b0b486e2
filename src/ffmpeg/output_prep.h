#pragma once
// Preparing the output of an ffmpeg run and tidying after one: empty outputs of failed runs found, the
// fallback output name replaced by the real title, and the edit-safe re-encode of link downloads.
// No shared state; any thread may call these.

#include <optional>
#include <string>
#include <vector>

#include "ffmpeg/tokenize.h"

namespace tarv::ffmpeg {

inline constexpr std::string_view EDIT_SAFE_MARKER = "|EDIT_SAFE|";
inline constexpr std::string_view EDIT_SAFE_CPU_ARGS = "-c:v libx264 -crf 18 -preset medium -pix_fmt yuv420p";

// The output file of a run (its last argument) when it is a regular file of exactly 0 bytes, never a link;
// none otherwise. Whether it may go is the caller's (the one path rule, and only a file the run made).
std::optional<std::string> empty_ffmpeg_output(const ArgList& cmd);
// The output file of a run (its last argument) when it is a regular file of any size, never a link; none
// otherwise. A failed run's partial output is unreadable or cut short: the caller removes it when the run
// made it.
std::optional<std::string> ffmpeg_output_file(const ArgList& cmd);

// The line that says why an ffmpeg run failed: its last error line (by its level, "[error]", when the run
// names levels; else by ffmpeg's words for a failure), never progress, the closing statistics ("video:25kB
// audio:0kB ... muxing overhead"), "Last message repeated N times", a closing "Conversion failed!" or an error
// whose reason is empty ("Error initializing output stream 0:2 -- "). ffmpeg's follow-up lines that restate
// the error above them ("Error while filtering: ...", "av_interleaved_write_frame(): ...") give way to it.
// With no error line, the last line that is none of those nor the stream listing. The "[matroska @ 0x55d0...]"
// context's address and the level tag are left out; none when there is no such line.
std::optional<std::string> ffmpeg_error_line(const std::vector<std::string>& lines);

// The last argument of a command text under the Windows rule ("" when none).
std::string _last_arg(const std::optional<std::string>& ffmpeg_cmd);

// True when the output's stem is exactly "video" (the name written before the title was known).
bool is_fallback_output(const std::optional<std::string>& ffmpeg_cmd);

// The command with its fallback output renamed after the cleaned title (" (n)" when taken).
std::string retitle_fallback_output(const std::string& ffmpeg_cmd, const std::optional<std::string>& title);

struct EditSafeSplit {
  std::string command;
  bool edit_safe = false;
  std::optional<std::string> gpu_encoder;
};
EditSafeSplit split_edit_safe_marker(const std::string& ffmpeg_cmd);

// Replaces "-c:v copy"/"-c:a copy" by an editing-friendly encode when the source codec needs it.
std::string edit_safe_ffmpeg_args(const std::string& ffmpeg_args, const std::optional<std::string>& vcodec,
                                  const std::optional<std::string>& acodec,
                                  const std::optional<std::string>& gpu_encoder = std::nullopt);

}  // namespace tarv::ffmpeg
