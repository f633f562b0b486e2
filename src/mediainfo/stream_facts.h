// What ffprobe said about a file's first video stream (frame rates, pixel shape and format, transfer and
// primaries), remembered per (path, modification time, size) so that the frame picker's report, its
// thumbnails and the frame export of one file share one ffprobe run instead of each starting its own.
// Any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffmpeg/source_adapt.h"
#include "foundation/json.h"

namespace tarv::mediainfo {

// "key=value" pairs in ffprobe's own order, as `-show_entries stream=… -of default=nw=1` prints them.
using StreamFields = std::vector<std::pair<std::string, std::string>>;

// The fields of the file's first video stream remembered for it as it is now (unchanged time and size).
std::optional<StreamFields> remembered_stream_fields(const std::string& path);
void remember_stream_fields(const std::string& path, const StreamFields& fields);

// The same fields read from a JSON document of `ffprobe -show_streams` of the whole file (its first video
// stream); none when the document has no video stream.
std::optional<StreamFields> stream_fields_from_document(const Json& doc);

// The same fields as the first video track of an ISO media file (MP4, MOV) declares them in its own boxes,
// for starting work that ffprobe's answer is expected to confirm: the frame rate of a constant sample
// duration, the pixel shape ("pasp"), the transfer and primaries of an "nclx"/"nclc" colour box (else
// "unknown"), and "yuv420p" for the common codecs without alpha. None for anything else (another codec, a
// varying frame duration, no such track, a damaged or unreadable file). A guess only: ffprobe may disagree
// (a transfer given in the bitstream alone, a rate it measures otherwise), and the caller checks. Untrusted
// bytes: every read is bounded.
std::optional<StreamFields> iso_media_stream_guess(const std::string& path);
std::optional<StreamFields> iso_media_stream_guess_bytes(std::string_view file);

// How the first video track of an ISO media file (MP4, MOV) times its samples, from its "stts" box: the
// common sample duration as a rate (timescale over duration), and whether every sample lasts that long
// but the last one, whose duration only says where the track ends. None when there is no such track or
// the box cannot be read. Untrusted bytes: every read is bounded.
struct SampleTiming {
  std::string rate;  // "30/1", "30000/1001": the most common duration's rate
  bool constant = false;
  uint64_t samples = 0;
};
std::optional<SampleTiming> iso_video_timing(const std::string& path);
std::optional<SampleTiming> iso_video_timing_bytes(std::string_view file);

// What a job must know of the source before an ffmpeg run (its display rotation, whether it is HDR), read
// from an MP4 or MOV's own boxes instead of an ffprobe start: the one video track's "tkhd" matrix, and for
// H.264 its "colr" box and the colour description of its SPS. Answered only where that is the whole answer
// ffprobe would give: an SDR H.264 track turned by 0, 90, 180 or 270 degrees in a file whose movie matrix
// is plain. None for anything else (another codec, an HDR transfer, which needs ffprobe's mastering data,
// several video tracks, a matrix that mirrors or scales, a damaged file): the caller asks ffprobe.
// Untrusted bytes: every read is bounded.
std::optional<ffmpeg::SourceVideo> iso_source_video(const std::string& path);
std::optional<ffmpeg::SourceVideo> iso_source_video_bytes(std::string_view file);

// The same from a video stream's presentation timestamps (`pts`, in ticks of tick_num/tick_den seconds, in
// any order: frames are stored in decoding order), for containers without a sample table (Matroska, WebM,
// FLV, MPEG-TS...): constant when every interval between neighbouring timestamps is the same, give or take
// the one tick a container that rounds to whole ticks (Matroska's milliseconds) may add, where an interval is
// ten ticks or more; the rate is the mean interval's. The last frame's own duration is no interval: it only
// says where the stream ends. `samples` is the number of timestamps. None below three timestamps.
std::optional<SampleTiming> timing_from_timestamps(std::vector<int64_t> pts, int64_t tick_num, int64_t tick_den);

}  // namespace tarv::mediainfo
