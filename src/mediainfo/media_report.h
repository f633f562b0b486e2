// The media information report behind the page method get_media_details: one ffprobe run per file, the
// general, video, audio, subtitle, image and chapter sections with their labels, and the compact history
// detail. Callable from any thread; several reports may run at once (the ffprobe path is guarded).
#pragma once
#include <functional>
#include <optional>
#include <string>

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

// Whether the installed ffprobe knows -show_stream_groups (asked once per program path, then cached).
bool ffprobe_supports_stream_groups();

constexpr double MEDIA_INFO_PROBE_TIMEOUT_S = 10.0;

// The whole report, or {ok: false, error}. Never throws.
Json get_media_details(const std::string& file_path);

// The sections from an already parsed ffprobe document (tests feed hand-written documents here).
// `first_frame_side_data(index)` is the HDR first-frame probe; `path` must name the file on disk for the
// general figures and the header readers.
using FirstFrameProbe = std::function<Json(int64_t stream_index)>;
Json media_details_from_document(const std::string& path, const Json& document, const FirstFrameProbe& probe);

// Side data of the first decoded frame of one stream (a second, small ffprobe run); never fails.
Json _media_info_first_frame_side_data(const std::string& path, int64_t stream_index);

// The compact {general, video, audio} description stored with a history item.
Json _history_detail_from_media(const Json& md, const std::string& container, int64_t file_size, const Json& duration,
                                const Json& overall_bitrate, const std::string& complete_name, const Json& fmt_tags,
                                const Json& last_modified);

}  // namespace tarv::mediainfo
