// Interpreters of ffprobe stream fields for the media report: pixel-format depth and chroma, aspect labels,
// levels, audio labels, bit rates, badges, languages, colour labels, byte sizes, geometry and frame rate,
// timing/size/disposition rows and the HDR signalling. Pure functions over JSON values; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace tarv::mediainfo {

// An exact ratio of two integers in lowest terms with a positive denominator.
struct Fraction {
  int64_t num = 0;
  int64_t den = 1;
  static Fraction make(__int128 n, __int128 d);
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
  bool operator==(const Fraction&) const = default;
};

// Reading rules: integers and reals from texts or numbers.
std::optional<int64_t> read_int(const Json* v);
std::optional<double> read_real(const Json* v);
// _media_info_clean: text form trimmed, none when empty.
std::optional<std::string> _media_info_clean(const Json* v);
inline std::optional<std::string> _media_info_clean(const Json& v) { return _media_info_clean(&v); }
// Case-insensitive tag lookup, later duplicate wins.
std::optional<std::string> _media_info_tag(const Json* tags, const std::string& key);

std::optional<double> _media_info_parse_rational(const Json* v);
std::optional<int64_t> _media_info_bit_depth_from_pix_fmt(const std::string& pix_fmt, const Json* bits_per_raw_sample);
std::optional<std::string> _media_info_chroma_from_pix_fmt(const std::string& pix_fmt);
bool _media_info_pix_fmt_has_alpha(const std::string& pix_fmt);
std::optional<std::string> _media_info_aspect_label(const Json& width, const Json& height);
std::optional<std::string> _media_info_level_label(const std::string& codec_name, const Json* level);
std::string _media_info_audio_label(const std::optional<std::string>& codec, const std::optional<std::string>& profile);
std::optional<int64_t> _media_info_stream_bitrate(const Json& stream);
std::optional<std::string> _resolution_badge(const Json& width, const Json& height);
std::optional<std::string> _media_info_language_name(const std::optional<std::string>& code);
// The name a player track's language reads by, one rule for every form a file gives it: an ISO 639-2 code
// ("eng"), its ISO 639-1 form ("en"), either with a region or script ("en-US", "eng_GB"), any case; the
// code as given when the language is not known, none for an empty or undetermined one.
std::optional<std::string> _media_info_track_language_name(const std::optional<std::string>& code);
std::optional<std::string> _media_info_clean_codec_tag(const Json* tag);
std::optional<std::string> _media_info_color_label(const std::string& kind, const Json* value);
std::string _media_info_fmt_bytes(double n);

// ---- geometry and frame rate ----
int _media_info_rotation(const Json& stream, const Json* frame = nullptr);
struct Geometry {
  std::optional<int64_t> width, height;
  std::optional<Fraction> dar;
  int rotation = 0;
  Fraction sar{1, 1};
};
Geometry _media_info_geometry(const Json& stream, const Json* frame = nullptr);
struct FrameRate {
  std::optional<double> fps;
  std::optional<std::string> mode;
};
FrameRate _media_info_frame_rate(const Json& stream);
std::optional<std::string> _media_info_rotation_label(int degrees);

// ---- timing, size, disposition rows ----
// The stream's duration: its Matroska DURATION statistic, else its own duration, else the container's.
std::pair<std::optional<double>, std::optional<int64_t>> _media_info_stream_duration_bitrate(
    const Json& stream, std::optional<double> container_duration);
// A stream's DURATION tag (HH:MM:SS.fraction) in seconds.
std::optional<double> matroska_duration_tag(const Json& stream);
// "Stream size" and its share of the file: `bytes` when the stream's size is known exactly (a Matroska
// NUMBER_OF_BYTES statistic, a count of its packets), else bit rate x duration.
Json _media_info_stream_size_fields(std::optional<double> bit_rate, std::optional<double> duration,
                                    std::optional<double> file_size, std::optional<double> bytes = std::nullopt);
Json _media_info_stream_start_time(const Json& stream);
Json _media_info_disposition_fields(const Json* disposition, bool several = true);

// ---- HDR ----
std::optional<std::string> _media_info_hdr_label(const Json& stream);
std::optional<std::string> _media_info_dovi_profile(const Json& entry);
Json _media_info_side_data_fields(const Json& stream);
Json _media_info_mastering_fields(const Json& entry);
Json _media_info_dovi_fields(const Json& entry);
std::string _media_info_fmt_nits(double value);

Json media_row(const std::string& label, const std::string& value);

}  // namespace tarv::mediainfo
