#pragma once
// Rewrites of a failed ffmpeg run's argument list for its retry: stream copy refused by the muxer,
// hardware encoder failed (software rerun), encoder setting refused, invalid colour tags.
// Every builder takes the failed run's argument list (output path last) and its output lines in lower
// case, never changes its input, never fails, and returns the retry's list or no value.
// Pure apart from the ffprobe probes of the colour-tag functions; any thread may call them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffmpeg/build_encoders.h"
#include "ffmpeg/tokenize.h"
#include "foundation/json.h"

namespace tarv::ffmpeg {

using Lines = std::vector<std::string>;

// Stream copy refused by the output container: re-encode only the refused kind of stream.
std::optional<ArgList> stream_copy_reencode_args(const ArgList& cmd, const Lines& lines_lower);

// ---- Colour tags ----

// A frame/stream colour tag as lower-case text when usable, else none.
std::optional<std::string> _valid_color_tag(const std::optional<std::string>& value, bool rgb_ok);

// "setparams=..." overwriting the invalid frame tags with the stream's valid ones (or "unknown").
// `stream_tags`: the first video stream's ffprobe entry (a JSON object; may be null or empty).
std::optional<std::string> color_tags_setparams(const std::optional<std::string>& fmt,
                                                const std::optional<std::string>& csp,
                                                const std::optional<std::string>& prim,
                                                const std::optional<std::string>& trc,
                                                const Json& stream_tags = Json());

// The fix for the scaler's "unsupported input" refusal found in the output, if any.
std::optional<std::string> invalid_color_setparams(const Lines& lines_lower, const Json& stream_tags = Json());

inline constexpr double COLOR_PROBE_TIMEOUT_S = 10;

// ffprobe: the first video stream's color_space/color_primaries/color_transfer; {} on any failure.
Json stream_color_tags(const std::string& path, double timeout_s = COLOR_PROBE_TIMEOUT_S);

// The fix for the first decoded frame of a file, or "" when nothing to correct or the probe failed.
std::string source_color_tags_fix(const std::string& path, double timeout_s = COLOR_PROBE_TIMEOUT_S);
// The same from what a probe already read: the first video stream's first frame (its pix_fmt and colour
// fields; "" when it is empty) and that stream's own colour fields.
std::string color_tags_fix_of(const Json& first_frame, const Json& stream);

// Retry list with the fix at the head of the first video filter chain; none when nothing to retry.
std::optional<ArgList> invalid_color_tags_fix_args(const ArgList& cmd, const Lines& lines_lower);

// True when the run ended with 0 and the thumbnail file exists with a size above 0.
bool _thumb_written(int exit_code, const std::string& path);

// ---- Hardware encoder to software ----

struct GpuEncoderAt {
  std::optional<std::string> name;
  std::optional<size_t> position;
};

// The last "-c:v"/"-vcodec" value of the command that is a known hardware encoder.
GpuEncoderAt gpu_encoder_of(const ArgList& cmd);

// The first output line in which encoder `enc` reports an error.
std::optional<std::string> gpu_encoder_failure_line(const std::string& enc, const Lines& lines_lower);

// The software rerun of a command whose hardware encoder failed, with the closest software encoder the
// build holds (`have`); none when it holds none of them.
std::optional<ArgList> gpu_encoder_cpu_fallback_args_for(const ArgList& cmd, const Lines& lines_lower,
                                                         const BuildEncoders& have);
// The same for a build whose encoders are not known (the first choice).
std::optional<ArgList> gpu_encoder_cpu_fallback_args(const ArgList& cmd, const Lines& lines_lower);

// The software encoder the build holds that replaces a known hardware encoder ("" when the encoder is not
// known, or the build holds none of its software encoders).
std::string gpu_software_replacement(const std::string& gpu_encoder, const BuildEncoders& have = {});
// The software encoders that could replace it, in their order, for a message ("libx265 or libx264").
std::string gpu_software_wanted(const std::string& gpu_encoder);

// ---- Encoder settings ----

// Bitrate out of range, encoder without alpha, DNxHD frame size, then colour tags; none when unchanged.
std::optional<ArgList> encoder_settings_fallback_args(const ArgList& cmd, const Lines& lines_lower);

// Splits a run's output into lines (CR, LF or CRLF) and lower-cases them (ASCII letters: the keywords
// and log prefixes these rules look for are ASCII).
Lines lines_lower_of(const std::string& output);

}  // namespace tarv::ffmpeg
