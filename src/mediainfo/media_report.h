// The media information report behind the page method get_media_details: one ffprobe run per file, the
// general, video, audio, subtitle, image and chapter sections with their labels, and the compact history
// detail. Callable from any thread; several reports may run at once (the ffprobe path is guarded).
#pragma once
#include "ffmpeg/source_adapt.h"
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ffmpeg/media_sniff.h"
#include "foundation/json.h"

namespace tarv::mediainfo {

// The ffprobe program: a path, or a bare name looked up in PATH ("ffprobe" until set).
void set_ffprobe_path(const std::string& path);
std::string ffprobe_path();
// A program as a path that exists: a bare name is looked up in PATH; none when not found.
std::optional<std::string> resolve_program(const std::string& prog);

// "video", "audio", "image", "subtitle", or none; `ext` with its dot, any case.
std::optional<std::string> _media_info_classify_ext(const std::string& ext);
// Extension of a file name: from the last dot, when that dot is neither the first nor the last character.
std::string media_info_extension(const std::string& file_name);

// A Matroska source whose first video track states its colour only in its Colour element (ffprobe reads the
// bitstream's "unknown"): its transfer, primaries and matrix set from there, `container_colour` set. False
// (nothing changed) when the stream states a transfer, the file is not Matroska or its track states none.
bool fill_colour_from_matroska_head(const std::string& path, ffmpeg::SourceVideo& v);

// Whether it is known, without running it, that the installed ffprobe has -show_stream_groups (its probed
// options, else the version its program tells); never runs or waits for ffprobe.
bool ffprobe_supports_stream_groups();

constexpr double MEDIA_INFO_PROBE_TIMEOUT_S = 10.0;

// What is said of a file that is no media file by its content (ffmpeg/media_sniff.h's sentence).
inline constexpr const char* NOT_MEDIA_FILE = ffmpeg::NOT_MEDIA_FILE;
// Whether `path` starts as no media file does (ffmpeg/media_sniff.h's allowlist); false when unreadable.
bool starts_as_no_media(const std::string& path);

// The whole report, or {ok: false, error}. Never throws.
Json get_media_details(const std::string& file_path);

// The sections from an already parsed ffprobe document (tests feed hand-written documents here).
// `first_frame_side_data(index)` is the HDR first-frame probe; `path` must name the file on disk for the
// general figures and the header readers.
using FirstFrameProbe = std::function<Json(int64_t stream_index)>;
Json media_details_from_document(const std::string& path, const Json& document, const FirstFrameProbe& probe);

// Fields the report adds to ffprobe's streams before building the sections: the bytes of the stream's
// packets (counted when the file states no size or rate of its own for a stream) and how the first video
// stream times its frames ({constant, rate}, and {frames} when every frame was counted): from the sample
// table of an MP4 or MOV, from every block of a Matroska file (its headers, read beside the ffprobe run),
// from the timestamps of the first TIMESTAMP_PACKETS_MAX packets (listed by the same ffprobe run) in other
// containers. No packet's payload is read for them.
constexpr const char* BYTE_COUNT_KEY = "tarv_packet_bytes";
constexpr const char* SAMPLE_TIMING_KEY = "tarv_sample_timing";
// A Matroska track's codec ID where ffprobe's codec name was "unknown" and the report names the codec.
constexpr const char* MATROSKA_CODEC_KEY = "tarv_matroska_codec";
constexpr int TIMESTAMP_PACKETS_MAX = 2000;
// Files other than Matroska larger than this get no listing of every packet for their streams' sizes.
constexpr uint64_t BYTE_COUNT_MAX_FILE_BYTES = 1ULL << 30;
constexpr double BYTE_COUNT_TIMEOUT_S = 15.0;
// (The walk of a Matroska file ends after BYTE_COUNT_TIMEOUT_S as well.)
// The bytes of each input stream's packets, by stream index, from the summary ffmpeg prints at the end of a
// run at the "verbose" level ("Input stream #0:1 (audio): 131 packets read (26296 bytes);").
std::map<int64_t, int64_t> parse_stream_byte_counts(std::string_view log);
// Whether the report counts the streams' bytes: a video or audio stream states neither a bit rate nor its
// size, or the file's one audio stream is Vorbis (whose stated rate is its encoder's nominal one).
bool needs_stream_byte_counts(const Json& document);

// Side data of the first decoded frame of one stream (a second, small ffprobe run); never fails.
Json _media_info_first_frame_side_data(const std::string& path, int64_t stream_index);

// The compact {general, video, audio} description stored with a history item.
Json _history_detail_from_media(const Json& md, const std::string& container, int64_t file_size, const Json& duration,
                                const Json& overall_bitrate, const std::string& complete_name, const Json& fmt_tags,
                                const Json& last_modified);

}  // namespace tarv::mediainfo
