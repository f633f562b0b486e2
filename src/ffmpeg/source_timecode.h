// Whether an ISO media file (MP4, MOV, M4V, 3GP) can carry a start time code at all, read from its own boxes:
// ffmpeg gives a file a time code only from a time-code track ("tmcd", or Sony's "rtmd") or a metadata entry
// named "timecode", all of which sit in the boxes around the media data. A file without any of them needs no
// ffprobe run to know that it has no time code. Untrusted bytes: every read is bounded. Any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarv::ffmpeg {

// The most bytes of boxes (everything but the media data) read from one file.
constexpr uint64_t TIMECODE_SCAN_MAX_BYTES = 64ULL * 1024 * 1024;

// false: an ISO media file with no time-code track and no "timecode" entry; true: one that may have a time code;
// none: not an ISO media file, or not read to the end of its boxes (the caller asks ffprobe).
std::optional<bool> iso_media_may_carry_timecode(const std::string& path);
// The same over a whole file held in memory (tests, fuzzing).
std::optional<bool> iso_media_may_carry_timecode_bytes(std::string_view file);

}  // namespace tarv::ffmpeg
