/*
 * Turns the loosely typed fields of a GIF request into typed values, and those values into the
 * filter and option texts handed to ffmpeg. from_page reads the call's two arguments, letting
 * from_fields convert the fields one by one, either to a GifRequest or to the sentence for the
 * first that does not convert. Playback readers (speed, direction, crop) fall back to a default
 * instead of failing. The text builders insert most strings as given, so the valid_ and _list
 * checks have to run on job fields before their text reaches a command line. Apart from constant
 * regexes built once, nothing is kept between calls.
 */
#include "convert/gif_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "foundation/pyfmt.h"
#include "foundation/regex.h"
#include "foundation/text.h"

namespace tarv::convert {

namespace g = config::gif;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

using foundation::ascii_lower;

// A JSON value as the text the readers take: the text itself, a number's Python form, "" otherwise.
std::optional<double> number_of(const Json& raw) {
  // true reads as 1 and false as 0; a list, an object or null gives none.
  if (raw.is_boolean()) return raw.get<bool>() ? 1.0 : 0.0;
  if (raw.is_number()) return raw.get<double>();
  if (raw.is_string()) return parse_py_float(raw.get_ref<const std::string&>());
  return std::nullopt;
}

// Six significant digits: a crop fraction of one third is written 0.333333.
std::string g6(double v) { return foundation::format_g(v, 6); }

}  // namespace

std::optional<double> parse_py_float(std::string_view text) {
  std::string_view s = trim_blanks(text);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  // The sign is taken off by hand because from_chars refuses a leading '+'. A second sign then
  // fails the form below, so "+-1" gives none.
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string l = ascii_lower(s);
  // Infinity and NaN are valid results here, so a caller that needs a usable number has to test
  // isfinite itself, as the speed and crop readers do.
  if (l == "inf" || l == "infinity") return negative ? -INFINITY : INFINITY;
  if (l == "nan") return NAN;
  // Digits, one optional point, an optional exponent: no hex, no second sign.
  static const foundation::Regex form(R"(^(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$)");
  if (!form.match(s)) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Python gives inf for overflow and 0 for underflow.
    bool big = l.find('e') != std::string::npos && l[l.find('e') + 1] != '-';
    // from_chars leaves v untouched when the value is out of range, so the exponent's sign
    // decides: "1e999" becomes infinity and "1e-999" becomes 0.
    v = big ? INFINITY : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<long long> parse_py_int(std::string_view text) {
  std::string_view s = trim_blanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign alone, a second sign, "1.5" and "15.0" all end here as none.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits too large for a long long give none rather than a wrapped value. The magnitude is read
  // before the sign is applied, so the type's lowest value is refused too.
  if (r.ec != std::errc()) return std::nullopt;
  return negative ? -v : v;
}

double gif_speed_value(const Json& raw) {
  auto v = number_of(raw);
  // Zero, negative, non-finite and unreadable speeds mean normal speed; they are not pulled to the
  // nearest bound. Only a finite positive speed is clamped, so -2 gives 1.0 and not the minimum.
  if (!v || !std::isfinite(*v) || *v <= 0) return 1.0;
  return std::min(g::GIF_SPEED_MAX, std::max(g::GIF_SPEED_MIN, *v));
}

std::string gif_direction_value(const Json& raw) {
  if (raw.is_string() &&
      config::gif::GIF_DIRECTIONS.end() !=
          std::find(g::GIF_DIRECTIONS.begin(), g::GIF_DIRECTIONS.end(), raw.get_ref<const std::string&>()))
    return raw.get<std::string>();
  return "forward";
}

// Reads "x:y:w:h" as four fractions of the picture; none means no crop, whether the text is
// absent, malformed or covers the whole picture.
std::optional<Crop> gif_crop_value(const Json& raw) {
  if (!raw.is_string()) return std::nullopt;
  const std::string& text = raw.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  std::vector<double> n;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    auto v = parse_py_float(
        std::string_view(text).substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    // An empty piece does not parse, so "0:0:1" followed by a stray colon is refused here, before
    // the count is checked.
    if (!v) return std::nullopt;
    n.push_back(*v);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (n.size() != 4) return std::nullopt;
  // NaN would pass the range checks below, since each of its comparisons is false, so it has to be
  // stopped first.
  for (double v : n)
    if (!std::isfinite(v)) return std::nullopt;
  double x = n[0], y = n[1], w = n[2], h = n[3];
  // The 0.0001 of slack lets through fractions whose sum exceeds 1 only by rounding.
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 1.0001 || y + h > 1.0001) return std::nullopt;
  // A zone this close to the full picture is treated as no crop, which keeps a useless filter out
  // of the chain.
  if (w >= 0.9999 && h >= 0.9999) return std::nullopt;
  // Cuts off what the slack let through: x 0.5 with width 0.50005 gives width 0.5.
  return Crop{x, y, std::min(w, 1 - x), std::min(h, 1 - y)};
}

// The filter wants the size first and the position after, unlike the request's order. Crop{0.25,
// 0, 0.5, 1} gives "crop=iw*0.5:ih*1:iw*0.25:ih*0".
std::string gif_crop_filter(const Crop& c) {
  return "crop=iw*" + g6(c.width) + ":ih*" + g6(c.height) + ":iw*" + g6(c.x) + ":ih*" + g6(c.y);
}

// Speed must not be 0. A 10 s source at speed 2 lasts 5 s, or 10 s as a boomerang, which plays it
// forth and back.
double gif_output_duration(double source_duration, double speed, const std::string& direction) {
  double d = source_duration / speed;
  return direction == "boomerang" ? 2 * d : d;
}

double gif_reverse_memory_bytes(double source_duration, double speed, double fps, double short_side,
                                double long_over_short) {
  // ffmpeg's reverse filter holds all its input frames in memory, so the estimate counts frames
  // after the speed change: 10 s at speed 2 and 15 fps is 75 frames. With a short side of 480 and
  // a ratio of 1.5, each has 480 x 720 pixels.
  double frames = std::max(1.0, fps * source_duration / speed);
  return frames * short_side * (short_side * long_over_short) * g::GIF_REVERSE_BYTES_PER_PIXEL;
}

std::string gif_filter_chain(long long fps, long long height, const std::string& scale_algo, bool keep_alpha,
                             const std::string& color_fix, bool portrait, double speed, const std::string& direction,
                             const std::optional<Crop>& crop) {
  std::vector<std::string> parts;
  if (fps > 0) parts.push_back("fps=" + std::to_string(fps) + ":eof_action=pass");
  // These three go to the front one after another, so the last inserted runs first: colour fix,
  // speed, crop, then rate. Speed must precede the rate filter, so that fps counts frames of the
  // sped-up clip.
  if (crop) parts.insert(parts.begin(), gif_crop_filter(*crop));
  if (speed != 1.0) parts.insert(parts.begin(), "setpts=PTS/" + g6(speed));
  if (!color_fix.empty()) parts.insert(parts.begin(), color_fix);
  if (height > 0) {
    std::string h = std::to_string(height);
    // The requested height applies to the short side, so a portrait picture gets it as its width;
    // -1 lets ffmpeg derive the other side from the aspect ratio.
    parts.push_back(portrait ? "scale=" + h + ":-1:flags=" + scale_algo : "scale=-1:" + h + ":flags=" + scale_algo);
  }
  // Reversal comes after the rate and scale filters, so the frames it buffers are already the
  // reduced ones.
  if (direction == "reverse") {
    parts.push_back("reverse");
  } else if (direction == "boomerang") {
    // The return copy loses its first frame, is reversed, then loses its first frame again: frames
    // 1 2 3 4 play as 1 2 3 4 3 2, and the loop restarts at 1 with neither end shown twice.
    // Resetting its timestamps makes the second part start at zero, as concat expects.
    parts.push_back(
        "split[tarvaller][tarvretour];[tarvretour]trim=start_frame=1,reverse,trim=start_frame=1,"
        "setpts=PTS-STARTPTS[tarvinverse];[tarvaller][tarvinverse]concat=n=2:v=1:a=0");
  }
  if (!keep_alpha) parts.push_back("format=rgb24");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

std::string gif_palettegen_filter(long long colors, bool keep_alpha) {
  // palettegen keeps one entry for transparency by default. With two colours or fewer, either a
  // third entry is asked for to hold it, or the reservation is turned off so that both entries are
  // real colours.
  if (colors >= 3) return "palettegen=max_colors=" + std::to_string(colors);
  if (keep_alpha) return "palettegen=max_colors=3";
  return "palettegen=max_colors=" + std::to_string(std::max(2LL, colors)) + ":reserve_transparent=0";
}

std::string palettegen_with_minimum(long long colors, bool keep_alpha, int min_colors) {
  std::string text = gif_palettegen_filter(colors, keep_alpha);
  static const foundation::Regex count(R"(max_colors=([0-9]+))");
  auto m = count.search(text);
  if (!m) return text;
  long long n = std::stoll(m->group(1));
  if (n >= min_colors) return text;
  // Only the digits are replaced, so a suffix survives: 2 colours without alpha and a minimum of 4
  // give "palettegen=max_colors=4:reserve_transparent=0".
  return text.substr(0, m->start(1)) + std::to_string(min_colors) + text.substr(m->end(1));
}

std::string build_paletteuse_filter(const std::string& dither_opt, const std::string& alpha_opt) {
  std::vector<std::string> opts;
  std::string d(trim_blanks(dither_opt));
  if (!d.empty()) opts.push_back(d);
  std::string a(trim_blanks(alpha_opt));
  if (!a.empty()) {
    // Turns the command-line form into the filter form: "-alpha_threshold 128" becomes
    // "alpha_threshold=128".
    if (a.front() == '-') {
      a.erase(0, a.find_first_not_of('-'));
      auto blank = a.find(' ');
      if (blank != std::string::npos) a[blank] = '=';
    }
    opts.push_back(a);
  }
  if (opts.empty()) return "paletteuse";
  std::string out = "paletteuse=";
  for (size_t i = 0; i < opts.size(); ++i) out += (i ? ":" : "") + opts[i];
  return out;
}

double clip_duration_from_args(const std::string& clip_args) {
  if (clip_args.empty()) return 0;
  static const foundation::Regex t(R"(-t\s+([\d:.]+))");
  // A blank must follow "-t", so "-to" does not match, and a clip bounded only by "-to" reports 0.
  auto m = t.search(clip_args);
  if (!m) return 0;
  std::string value = m->group(1);
  if (value.find(':') == std::string::npos) return parse_py_float(value).value_or(0);
  std::vector<double> parts;
  size_t start = 0;
  for (;;) {
    size_t c = value.find(':', start);
    auto v = parse_py_float(value.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (!v) return 0;
    parts.push_back(*v);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  // "1:02:03" gives 3723 and "1:30.5" gives 90.5; more than three parts count as no length.
  if (parts.size() == 3) return parts[0] * 3600 + parts[1] * 60 + parts[2];
  if (parts.size() == 2) return parts[0] * 60 + parts[1];
  return 0;
}

// Empty clip options give an empty list, which is a success and not the none of a refusal. `error`
// may be null.
std::optional<std::vector<std::string>> clip_args_list(const std::string& clip_args, std::string* error) {
  static const foundation::Regex time_value(R"(^(?:[0-9]+(?:\.[0-9]+)?|(?:[0-9]+:)?[0-9]+:[0-9]+(?:\.[0-9]+)?)$)");
  std::vector<std::string> words;
  std::string cur;
  for (char c : clip_args) {
    if (is_blank(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  auto fail = [&](const std::string& why) -> std::optional<std::vector<std::string>> {
    if (error) *error = "Invalid clip_args: " + why;
    return std::nullopt;
  };
  if (words.size() % 2 != 0) return fail("every option needs a time value");
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& opt = words[i];
    // Words are checked in pairs, option then value, so any other option is refused before it can
    // reach the command line.
    if (opt != "-ss" && opt != "-t" && opt != "-to") return fail("only -ss, -t and -to are accepted");
    if (!time_value.match(words[i + 1])) return fail("a time is seconds or [h:]m:s");
  }
  return words;
}

bool valid_optimize(const std::string& optimize) { return optimize == "-O1" || optimize == "-O2" || optimize == "-O3"; }

bool valid_dither(const std::string& dither, const std::vector<std::string>& installed) {
  static const foundation::Regex form(R"(^dither=([a-z0-9_]+)(?::bayer_scale=([0-5]))?$)");
  auto m = form.match(dither);
  if (!m) return false;
  std::string name = m->group(1);
  // The scale belongs to bayer alone: "dither=sierra2:bayer_scale=3" is refused even when sierra2
  // is installed.
  if (m->matched(2) && name != "bayer") return false;
  if (name == "none") return true;
  return std::find(installed.begin(), installed.end(), name) != installed.end();
}

bool valid_scale_algo(const std::string& algo) {
  static const char* const FLAGS[] = {"fast_bilinear", "bilinear", "bicubic", "experimental", "neighbor", "area",
                                      "bicublin",      "gauss",    "sinc",    "lanczos",      "spline"};
  // The name is pasted unescaped into the scale filter, so only an exact match is accepted; a
  // comma or colon could otherwise add filters or options.
  for (const char* f : FLAGS)
    if (algo == f) return true;
  return false;
}

std::optional<std::vector<std::string>> loop_args_list(const std::string& loop_arg) {
  static const foundation::Regex form(R"(^\s*-loop\s+(-1|[0-9]{1,5})\s*$)");
  auto m = form.match(loop_arg);
  if (!m) return std::nullopt;
  // The arguments are rebuilt from the captured number, so surrounding blanks are not passed on.
  return std::vector<std::string>{"-loop", m->group(1)};
}

bool valid_alpha_arg(const std::string& alpha_arg) {
  if (trim_blanks(alpha_arg).empty()) return true;
  // The check runs on the text the filter builder produces, so both accepted spellings meet one
  // pattern. Three digits at most keep stoi within range; 256 is then refused by the comparison.
  std::string normal = build_paletteuse_filter("", alpha_arg);
  static const foundation::Regex form(R"(^paletteuse=alpha_threshold=([0-9]{1,3})$)");
  auto m = form.match(normal);
  return m && std::stoi(m->group(1)) <= 255;
}

// ---- The page's request ----

namespace {

// A GifParams value as text: texts as they are, numbers in their plain form, anything else absent.
std::optional<std::string> field_text(const Json& fields, const char* key) {
  auto it = fields.find(key);
  // A null is treated like a missing key, so the caller's default applies in both cases.
  if (it == fields.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return foundation::float_repr(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  // Lists and objects come back as their JSON text, which an integer field then rejects with its
  // error sentence.
  return it->dump();
}

}  // namespace

foundation::PageRequest<GifRequest> GifRequest::from_fields(const Json& fields) {
  if (!fields.is_object()) return std::string("GIF parameters must be an object");
  GifRequest r;
  r.input_path = field_text(fields, "input_path").value_or("");
  r.output_path = field_text(fields, "output_path").value_or("");
  // field_text has already turned such a value into text, so its original type has to be noted
  // here.
  if (auto it = fields.find("output_path"); it != fields.end() && !it->is_null() && !it->is_string())
    r.output_path_is_text = false;
  r.clip_args = field_text(fields, "clip_args").value_or("");
  r.name_title = field_text(fields, "name_title").value_or("");
  // In the order the page lists them: the first field that does not convert is the one named.
  struct IntField {
    const char* key;
    long long* into;
  };
  auto read_int = [&](const IntField& f) -> std::optional<std::string> {
    auto t = field_text(fields, f.key);
    // An absent field leaves the request's default in place; only a value that is present and
    // unreadable is an error.
    if (!t) return std::nullopt;
    auto v = parse_py_int(*t);
    if (!v) return "invalid literal for int() with base 10: '" + *t + "'";
    *f.into = *v;
    return std::nullopt;
  };
  for (const IntField& f : {IntField{"fps", &r.fps}, IntField{"height", &r.height}})
    if (auto e = read_int(f)) return std::string(*e);
  r.scale_algo = field_text(fields, "scale_algo").value_or(r.scale_algo);
  if (auto e = read_int({"colors", &r.colors})) return std::string(*e);
  r.dither = field_text(fields, "dither").value_or(r.dither);
  r.loop_arg = field_text(fields, "loop_arg").value_or(r.loop_arg);
  r.alpha_arg = field_text(fields, "alpha_arg").value_or("");
  r.optimize = field_text(fields, "optimize").value_or(r.optimize);
  if (auto e = read_int({"lossy", &r.lossy})) return std::string(*e);
  if (auto t = field_text(fields, "size_limit_mb")) {
    auto v = parse_py_float(*t);
    if (!v) return std::string("could not convert string to float: '" + *t + "'");
    r.size_limit_mb = *v;
  }
  // `fields` is const, so indexing cannot create a missing key; contains has to be tested first.
  r.speed = gif_speed_value(fields.contains("speed") ? fields["speed"] : Json("1"));
  r.direction = gif_direction_value(fields.contains("direction") ? fields["direction"] : Json("forward"));
  r.crop = gif_crop_value(fields.contains("crop") ? fields["crop"] : Json(nullptr));
  r.palette_per_frame = field_text(fields, "palette").value_or("") == "frame";
  return r;
}

foundation::PageRequest<GifRequest> GifRequest::from_page(const foundation::PageArgs& args) {
  auto read = from_fields(foundation::page_arg(args, 0));
  auto* request = std::get_if<GifRequest>(&read);
  // On failure `read` already holds the sentence and is returned unchanged, so an error in the
  // fields wins over one in the progress range.
  if (!request) return read;
  auto range = foundation::page_range(foundation::page_arg(args, 1));
  if (const auto* sentence = std::get_if<std::string>(&range)) return *sentence;
  // `request` points into `read`, so the range set here is part of what is returned.
  request->progress_range = std::get<ProgressRange>(range);
  return read;
}

}  // namespace tarv::convert
