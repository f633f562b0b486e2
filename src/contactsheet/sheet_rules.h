// The pure rules of a contact sheet: the grid chosen from the video's shape, text width estimates and fitting,
// the value formatters, the HDR tone-mapping segment, and the header fact lines and track groups made from a media
// report. No file, process or shared state; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace tarv::contactsheet {

// ---- Grid ----
struct Layout {
  int cols = 0, rows = 0, thumb_w = 0, thumb_h = 0;
  bool operator==(const Layout&) const = default;
};
// An even thumbnail height for `thumb_w`, from the entry's displayAspect (else width/height, else 16:9),
// kept within 7:3 .. 9:16. `video` may be null or an object.
int _cs_thumb_height(const Json& video, int thumb_w = 384);
Layout _cs_layout(const Json& video);

// ---- Text measures ----
bool is_east_asian_wide(char32_t cp);
double _cs_text_width_estimate(std::string_view text, double avg_char_px);
std::string _cs_fit_text(std::string_view text, double avg_char_px, double max_width_px);

// ---- Formatters (none where the value is missing or not positive) ----
std::optional<std::string> _cs_fmt_duration(const Json& seconds);
std::string _cs_hms(double seconds, bool show_hours);
// A cell's time stamp: _cs_hms, with tenths of a second ("00:01.5") when the cells are under a second apart,
// where whole seconds would repeat from one cell to the next.
std::string _cs_cell_time(double seconds, bool show_hours, double interval);
std::string _cs_fmt_size(const Json& num_bytes);
std::optional<std::string> _cs_fmt_bitrate(const Json& bps);
std::optional<std::string> _cs_fmt_samplerate(const Json& hz);
std::optional<std::string> _cs_fmt_channels(const Json& channels, const Json& layout);

// "" for SDR (and any HDR kind but HDR10 and HLG), else the tone-mapping filters ending with ",".
std::string _cs_tonemap_prefix(const Json& video);

// ---- Spec lines and track groups ----
std::string _cs_general_line(const Json& general);
std::string _cs_video_line(const Json& v);
std::string _cs_audio_line(const Json& a);
std::optional<std::string> _cs_subtitles_line(const Json& subtitles);
// Lists of {label, items}.
Json _cs_audio_groups(const Json& audio);
Json _cs_subtitle_groups(const Json& subtitles);

// ---- Decoding stretches ----
// The cells (their times, in order) of a clip whose keyframes lie farther apart than its cells, cut into
// stretches that one decoding run each takes from the keyframe before its first cell: a stretch ends where
// the next keyframe begins, from the keyframes read (`keyframes`, in order) and, past the last, every smallest
// gap seen between them. Stretches then share no decoding, and their runs may go at once. One stretch when
// fewer than two keyframes are known. The index of each stretch's first cell; empty for no cells.
std::vector<size_t> _cs_pass_stretches(const std::vector<double>& keyframes, const std::vector<double>& times);

}  // namespace tarv::contactsheet
