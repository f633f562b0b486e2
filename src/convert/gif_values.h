// GIF option values and filter texts: playback speed, direction and crop readers, the filter chain every
// render shares, the palette filters, and the checks that keep job fields from adding tool options or
// filters. Pure functions: no files, no processes, no shared state; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/gif.h"
#include "foundation/json.h"
#include "foundation/page_request.h"
#include "jobs/progress_rules.h"

namespace tarv::convert {

using config::gif::GIF_STEP_ABORTED;

// Crop zone: fractions of the displayed picture (after the source's rotation).
struct Crop {
  double x = 0, y = 0, width = 1, height = 1;
};

// A decimal number read like Python's float(text): blanks around, sign, exponent, inf and nan allowed.
std::optional<double> parse_py_float(std::string_view text);
// A decimal integer read like Python's int(text): blanks around and a sign allowed, no fraction.
std::optional<long long> parse_py_int(std::string_view text);

using ProgressRange = jobs::ProgressRange;

// What the page asks of one video-to-GIF conversion, read once from its GifParams object. Numbers the page sends
// as text are read as Python's int()/float() would; the fields that reach tool command lines are checked
// later, against what the installed tools accept.
struct GifRequest {
  std::string input_path, output_path;
  // False when the page named the output with a value that is not text (a number is then read as its plain
  // form): the page's own output rule refuses it.
  bool output_path_is_text = true;
  std::string clip_args;
  long long fps = 15, height = 480, colors = 256, lossy = 0;  // fps or height 0 or less: the source's own
  double size_limit_mb = 0;                                   // 0: no limit
  std::string scale_algo = "lanczos", dither = "dither=sierra2_4a", loop_arg = "-loop 0", alpha_arg, optimize = "-O2";
  double speed = 1.0;
  std::string direction = "forward";
  std::optional<Crop> crop;
  bool palette_per_frame = false;
  // A GIF named after a title (a link's): made as output_path, then named `<title>_<height>_<fps>.gif` beside
  // it after the size and rate it was made at, which a size limit may have lowered. Empty: output_path stays.
  std::string name_title;

  // Where the GIF's progress runs within the job's bar (percent).
  ProgressRange progress_range;

  // The page's call: [gif_params, progress_range]. The request, or the sentence that tells the user why the
  // page's values do not make one (the progress range: two numbers, or null for 0..100).
  static foundation::PageRequest<GifRequest> from_page(const foundation::PageArgs& args);
  // The fields alone, as the page or a job's pipeline names them.
  static foundation::PageRequest<GifRequest> from_fields(const Json& fields);
};

double gif_speed_value(const Json& raw);
std::string gif_direction_value(const Json& raw);
std::optional<Crop> gif_crop_value(const Json& raw);
std::string gif_crop_filter(const Crop& crop);
double gif_output_duration(double source_duration, double speed, const std::string& direction);
double gif_reverse_memory_bytes(double source_duration, double speed, double fps, double short_side,
                                double long_over_short);
// `fps` 0 or less: no rate filter, every source frame kept at its own time (an animated picture's).
std::string gif_filter_chain(long long fps, long long height, const std::string& scale_algo, bool keep_alpha,
                             const std::string& color_fix = "", bool portrait = false, double speed = 1.0,
                             const std::string& direction = "forward", const std::optional<Crop>& crop = std::nullopt);
std::string gif_palettegen_filter(long long colors, bool keep_alpha);
std::string build_paletteuse_filter(const std::string& dither_opt, const std::string& alpha_opt = "");
// The palettegen text with its colour count raised to `min_colors` when the installed ffmpeg refuses fewer.
std::string palettegen_with_minimum(long long colors, bool keep_alpha, int min_colors);

// Clip length read from the clip options ("-t" followed by seconds or [h:]m:s); 0 when there is none.
double clip_duration_from_args(const std::string& clip_args);

// ---- Checks of job fields that reach tool command lines ----

// The clip options as arguments: only "-ss", "-t" and "-to", each followed by seconds or [h:]m:s[.f].
// None + error for anything else.
std::optional<std::vector<std::string>> clip_args_list(const std::string& clip_args, std::string* error);
// "-O1", "-O2" or "-O3".
bool valid_optimize(const std::string& optimize);
// "dither=<name>" with an installed ditherer (or "none"); bayer may carry ":bayer_scale=0..5".
bool valid_dither(const std::string& dither, const std::vector<std::string>& installed);
// One of the scaler's flag names.
bool valid_scale_algo(const std::string& algo);
// "-loop N" with N an integer of -1 or more; the argument list.
std::optional<std::vector<std::string>> loop_args_list(const std::string& loop_arg);
// Empty, or an alpha threshold option (filter or command-line form) with a value 0..255.
bool valid_alpha_arg(const std::string& alpha_arg);

}  // namespace tarv::convert
