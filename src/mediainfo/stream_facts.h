// What ffprobe said about a file's first video stream (frame rates, pixel shape and format, transfer and
// primaries), remembered per (path, modification time, size) so that the frame picker's report, its
// thumbnails and the frame export of one file share one ffprobe run instead of each starting its own.
// Any thread.
#pragma once
#include <atomic>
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
// but the first (a phone's, often long) and the last one, whose duration only says where the track ends. None
// when there is no such track or the box cannot be read. Untrusted bytes: every read is bounded.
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

// The same from a video stream's timestamps (`ts`, in ticks of tick_num/tick_den seconds, in storage order:
// presentation timestamps come in decoding order), for containers without a sample table (Matroska, WebM,
// FLV, MPEG-TS, ASF, Ogg...). The rate is the most common interval's, taken with its neighbours one tick away
// where an interval is ten ticks or more (a container that rounds to whole ticks, as Matroska's milliseconds);
// constant when no other interval occurs, but for one spanning frames whose timestamps are `missing` (a whole
// number of the common interval) or, at most one interval in twenty, frames dropped. A timestamp below every one of the
// previous sixteen starts the stream again: no interval joins the two runs. A variable rate is the mean interval's.
// `samples` counts the timestamps and the missing ones. None below three timestamps.
std::optional<SampleTiming> timing_from_timestamps(std::vector<int64_t> pts, int64_t tick_num, int64_t tick_den,
                                                   uint64_t missing = 0);

// Every block of a Matroska or WebM file, read from the elements' headers without the frames' bytes (a
// block's track, time and lacing are its first bytes; the rest is skipped): per track, in the order of the
// file's Tracks element, its number, type (1 video, 2 audio, 17 subtitle...) and codec, the bytes of its
// frames (what a demuxer hands on: the block less its header and lacing sizes) and their count, and for
// video tracks the blocks' timestamps in storage order, in ticks of `timestamp_scale` nanoseconds (frames of
// a laced block after its first have none of their own: `untimed`). The walk stops early, `complete` false,
// after `max_seconds`, or once `timing_only` is set and the first video track has MATROSKA_TIMING_BLOCKS
// timestamps, and also when every video and audio track's statistics tags state its bytes (read first where
// the Tags element comes before the clusters' walk: the hop from cluster to cluster reaches it at the end). None when
// the file is not Matroska or is damaged before its last cluster. Untrusted bytes: every read is bounded by the file.
struct MatroskaTrack {
  uint64_t number = 0;
  uint64_t type = 0;
  std::string codec;
  uint64_t transfer = 0;  // a video track's colour transfer as the file states it (16 PQ, 18 HLG), else 0
  // Its colour primaries and matrix coefficients as the file states them (ISO/IEC 23091-2 codes); 2
  // (unspecified) when it states none.
  uint64_t primaries = 2, matrix = 2;
  bool projection = false;    // a video track states a Projection (which newer ffmpegs read as a rotation)
  std::string codec_private;  // a video track's CodecPrivate (an avcC record for H.264), up to 64 KiB
  uint64_t uid = 0;
  // Its statistics tags (mkvmerge's NUMBER_OF_BYTES and NUMBER_OF_FRAMES), when the file has them.
  std::optional<uint64_t> stated_bytes, stated_frames;
  uint64_t bytes = 0;
  uint64_t frames = 0;
  std::vector<int64_t> timestamps;
  uint64_t untimed = 0;
  // What timing_from_timestamps makes of `timestamps`, where the caller worked it out already (the report does
  // so on the walk's own thread, beside its ffprobe run).
  std::optional<SampleTiming> timing;
};
struct MatroskaBlocks {
  uint64_t timestamp_scale = 1000000;
  std::vector<MatroskaTrack> tracks;
  bool complete = true;  // every block was read (a file cut off inside a cluster counts as read)
};
constexpr size_t MATROSKA_TIMING_BLOCKS = 2000;
std::optional<MatroskaBlocks> matroska_blocks(const std::string& path, double max_seconds,
                                              const std::atomic<bool>* timing_only = nullptr);
std::optional<MatroskaBlocks> matroska_blocks_bytes(std::string_view file);
// Only the tracks (their number, type, codec and transfer), read up to the first cluster (none when the
// Tracks element is not before it).
std::optional<MatroskaBlocks> matroska_tracks(const std::string& path);
// What a job must know of a Matroska or WebM source before an ffmpeg run (see iso_source_video), read from its
// Tracks element instead of an ffprobe start: answered only for one H.264 video track whose avcC SPS is read,
// SDR by both the SPS and the track's Colour element, with no Projection element (so no reader derives a
// rotation: it is upright). None for anything else: the caller asks ffprobe. Untrusted bytes: every read is
// bounded.
std::optional<ffmpeg::SourceVideo> matroska_source_video(const std::string& path);
std::optional<ffmpeg::SourceVideo> matroska_source_video_of(const MatroskaBlocks& tracks);

// ffprobe's codec name and long name of a Matroska codec that this ffmpeg reads as "unknown"
// (S_TEXT/WEBVTT, which mkvmerge writes for WebVTT subtitles); none for any other.
std::optional<std::pair<std::string, std::string>> matroska_codec_unknown_to_ffmpeg(const std::string& codec_id);

}  // namespace tarv::mediainfo
