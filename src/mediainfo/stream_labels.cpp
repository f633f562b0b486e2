/*
 * Turns the JSON that ffprobe gives for a stream into text labels, numbers and label/value rows.
 * Values pass first through tolerant readers that answer none for what is missing or unreadable,
 * so one bad field costs its own row and not the report. On top of these sit the picture's shape
 * (pixel format, aspect, rotation, frame rate), the stream's timing and size, and its HDR side
 * data, where one dispatcher hands each entry to the builder for its type. The functions keep no
 * state between calls but constant tables and compiled patterns, so they can be called in any
 * order.
 */
#include "mediainfo/stream_labels.h"

#include <cmath>
#include <map>
#include <numeric>
#include <vector>

#include "foundation/pyfmt.h"
#include "foundation/regex.h"
#include "mediainfo/image_rows.h"
#include "mediainfo/json_util.h"
#include "mediainfo/text_util.h"

namespace tarv::mediainfo {

using foundation::format_f;
using foundation::format_g;

namespace {
// Euclid's algorithm on the absolute values, so the result is not negative. A zero operand gives
// the other one back: gcd(0, 5) is 5, which is how Fraction::make turns 0/5 into 0/1.
__int128 gcd128(__int128 a, __int128 b) {
  if (a < 0) a = -a;
  if (b < 0) b = -b;
  while (b != 0) {
    __int128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}
// Saturates instead of wrapping, so a value out of range keeps its sign and stays very large.
int64_t clamp64(__int128 v) {
  const __int128 hi = std::numeric_limits<int64_t>::max(), lo = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v > hi ? hi : v < lo ? lo : v);
}
// Under the default rounding mode a half goes to the even neighbour: 0.5 gives 0 and 1.5 gives 2.
// The caller bounds the value first, since the cast is undefined beyond 64 bits.
int64_t round_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }
}  // namespace

// Gives lowest terms with a positive denominator, and 0/1 for a zero denominator. The aspect table
// relies on this form, as it compares numerator and denominator for equality: 1920/1080 must
// arrive as 16/9.
Fraction Fraction::make(__int128 n, __int128 d) {
  if (d == 0) return Fraction{0, 1};
  if (d < 0) n = -n, d = -d;
  __int128 g = gcd128(n, d);
  if (g > 1) n /= g, d /= g;
  // Values beyond 64 bits are only reached by absurd inputs; scale both down to keep the ratio close.
  while (n > std::numeric_limits<int64_t>::max() || n < std::numeric_limits<int64_t>::min() ||
         d > std::numeric_limits<int64_t>::max()) {
    n /= 2;
    d /= 2;
    // A denominator much smaller than the numerator can be halved down to 0. Keeping it at 1
    // leaves a fraction that can still be divided by; a ratio scaled here may no longer be in
    // lowest terms.
    if (d == 0) d = 1;
  }
  return Fraction{clamp64(n), clamp64(d)};
}

Json media_row(const std::string& label, const std::string& value) { return Json{{"label", label}, {"value", value}}; }

// Accepts the forms a count can take in JSON: a boolean counts as 0 or 1, a fraction is cut
// towards zero (23.9 gives 23, -23.9 gives -23), and a string is parsed. Null, arrays and objects
// give none, as does a missing value (a null pointer).
std::optional<int64_t> read_int(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return clamp64(static_cast<__int128>(v->get<uint64_t>()));
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The bound lies just under the 64-bit maximum of about 9.22e18, so the cast below is defined.
    // NaN and the infinities have no integer and stop here too.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v->is_string()) return parse_int_text(v->get_ref<const std::string&>());
  return std::nullopt;
}

// A boolean gives none here, whereas read_int makes it 0 or 1.
std::optional<double> read_real(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return parse_float_text(v->get_ref<const std::string&>());
  return std::nullopt;
}

// Text of nothing but white space counts as absent, so callers need to test only whether there is
// a value.
std::optional<std::string> _media_info_clean(const Json* v) {
  auto t = json_text(v);
  if (!t) return std::nullopt;
  std::string s = strip_unicode(*t);
  if (s.empty()) return std::nullopt;
  return s;
}

// The case of the file's key is ignored, but `key` is compared as given and so must be in lower
// case. The loop runs on after a match: of two keys that differ only in case, the later one in the
// object's order counts.
std::optional<std::string> _media_info_tag(const Json* tags, const std::string& key) {
  if (!tags || !tags->is_object()) return std::nullopt;
  const Json* found = nullptr;
  for (auto it = tags->begin(); it != tags->end(); ++it)
    if (ascii_lower(it.key()) == key) found = &it.value();
  return _media_info_clean(found);
}

// Reads "30000/1001" as about 29.97 and a plain "25" as 25. A JSON number is refused: the value
// must be a string.
std::optional<double> _media_info_parse_rational(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& t = v->get_ref<const std::string&>();
  if (t.empty()) return std::nullopt;
  size_t slash = t.find('/');
  if (slash != std::string::npos) {
    auto n = parse_float_text(std::string_view(t).substr(0, slash));
    auto d = parse_float_text(std::string_view(t).substr(slash + 1));
    // ffprobe writes "0/0" for a rate it doesn't know, which becomes none here instead of NaN.
    if (!n || !d || *d == 0.0) return std::nullopt;
    return *n / *d;
  }
  return parse_float_text(t);
}

namespace {
// Drops the byte order mark at the end of a format's name, so that "yuv420p10le" and "yuv420p10be"
// both become "yuv420p10" and the callers' patterns can end at the digits.
std::string strip_endian(const std::string& pix_fmt) {
  std::string name = ascii_lower(pix_fmt);
  if (ends_with(name, "le") || ends_with(name, "be")) name.resize(name.size() - 2);
  return name;
}
}  // namespace

// The depth the stream states wins when it is a plain number from 1 to 32. Otherwise the name
// decides, from the special names to the general rule, and the order matters: the digits at the
// end of a name are a depth only when no earlier test has claimed them.
std::optional<int64_t> _media_info_bit_depth_from_pix_fmt(const std::string& pix_fmt, const Json* bprs) {
  if (!json_empty(bprs)) {
    auto t = json_text(bprs);
    std::string s = t ? strip_unicode(*t) : "";
    // Fewer than ten digits keep std::stoll within range, so it can't throw here.
    if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 10) {
      int64_t n = std::stoll(s);
      if (n > 0 && n <= 32) return n;
    }
  }
  if (pix_fmt.empty()) return std::nullopt;
  std::string name = strip_endian(pix_fmt);
  if (ends_with(name, "f16")) return 16;
  if (ends_with(name, "f32")) return 32;
  if (name == "monob" || name == "monow") return 1;
  // The number in these names is not a depth. Left to the trailing digits below, nv12 would count
  // as 12 bits and nv16 as 16.
  if (name == "nv12" || name == "nv21" || name == "nv16" || name == "nv24" || name == "nv42") return 8;
  // Named here because the trailing digits would read 20, which is over the limit of 16, and end
  // at the default of 8.
  if (name == "nv20") return 10;
  // The first digit names the chroma layout and the last two the depth: p010 gives 10, y212 gives
  // 12 and p416 gives 16.
  static const foundation::Regex py(R"([py][0-4](\d\d))");
  if (auto m = py.fullmatch(name)) return std::stoll(m->group(1));
  if (name == "xv30") return 10;
  if (name == "xv36") return 12;
  // Packed RGB names end in the bits of a whole pixel or in the widths of its channels, so the
  // table turns them into bits per channel: rgb48 gives 16, rgb565 gives 5, x2rgb10 gives 10. No
  // digits, as in bgra or rgb0, means 8.
  static const foundation::Regex packed(R"((?:x2)?(?:(?:[0x]?(?:rgb|bgr)[a0x]?)|(?:a?(?:rgb|bgr)a?))(\d*))");
  if (auto m = packed.fullmatch(name)) {
    static const std::map<std::string, int64_t> table = {{"", 8},    {"8", 3},   {"4", 1},   {"444", 4},
                                                         {"555", 5}, {"565", 5}, {"24", 8},  {"32", 8},
                                                         {"48", 16}, {"64", 16}, {"10", 10}, {"12", 12}};
    auto it = table.find(m->group(1));
    return it == table.end() ? 8 : it->second;
  }
  // Takes the run of digits at the end: yuv420p10 gives 10 and gray12 gives 12. A larger number
  // belongs to the layout, as in yuyv422, and falls to 8, as does a name without final digits,
  // such as yuv420p.
  size_t k = name.size();
  while (k > 0 && name[k - 1] >= '0' && name[k - 1] <= '9') --k;
  if (k < name.size()) {
    std::string digits = name.substr(k);
    if (digits.size() <= 3 && std::stoll(digits) <= 16) return std::stoll(digits);
  }
  return 8;
}

std::optional<std::string> _media_info_chroma_from_pix_fmt(const std::string& pix_fmt) {
  if (pix_fmt.empty()) return std::nullopt;
  std::string name = strip_endian(pix_fmt);
  // The three digits after the prefix choose the label, with or without alpha ("yuva") or full
  // range ("yuvj"): yuv420p10 gives 4:2:0. Digits that fit the pattern but not the table, such as
  // 404, give none.
  static const foundation::Regex yuv(R"(yuva?j?(4[0-4][0-4]))");
  if (auto m = yuv.match(name)) {
    static const std::map<std::string, std::string> t = {{"420", "4:2:0"}, {"422", "4:2:2"}, {"444", "4:4:4"},
                                                         {"410", "4:1:0"}, {"411", "4:1:1"}, {"440", "4:4:0"}};
    auto it = t.find(m->group(1));
    if (it == t.end()) return std::nullopt;
    return it->second;
  }
  // For the semi-planar and packed names the digit after the letter tells the layout: p010 is
  // 4:2:0, y210 and p210 are 4:2:2, p416 is 4:4:4.
  static const foundation::Regex p0(R"(p0\d\d)"), p2(R"([py]2\d\d)"), p4(R"((?:p4|xv)\d\d)");
  if (name == "nv12" || name == "nv21" || p0.fullmatch(name)) return "4:2:0";
  if (name == "nv16" || name == "nv20" || p2.fullmatch(name) || starts_with(name, "yuyv422") ||
      starts_with(name, "uyvy422") || starts_with(name, "yvyu422"))
    return "4:2:2";
  if (name == "nv24" || name == "nv42" || name == "vuya" || name == "vuyx" || name == "ayuv" || name == "ayuv64" ||
      p4.fullmatch(name))
    return "4:4:4";
  if (starts_with(name, "uyyvyy411")) return "4:1:1";
  return std::nullopt;
}

// Only the start of the name is compared, so the byte order at its end needs no stripping. Grey
// with alpha (ya8, ya16) is told by a digit right after "ya".
bool _media_info_pix_fmt_has_alpha(const std::string& pix_fmt) {
  if (pix_fmt.empty()) return false;
  std::string n = ascii_lower(pix_fmt);
  for (const char* p : {"rgba", "bgra", "argb", "abgr", "yuva", "gbrap", "ayuv", "vuya", "rgbaf"})
    if (starts_with(n, p)) return true;
  return n.size() >= 3 && n[0] == 'y' && n[1] == 'a' && n[2] >= '0' && n[2] <= '9';
}

namespace {
// Python's Fraction(x).limit_denominator(max_den) for the exact value n/d.
Fraction limit_denominator(unsigned __int128 n, unsigned __int128 d, int64_t max_den) {
  // A denominator already within the limit needs no approximation.
  if (d <= static_cast<unsigned __int128>(max_den))
    return Fraction::make(static_cast<__int128>(n), static_cast<__int128>(d));
  // Walks the continued fraction of n/d: p1/q1 is the latest convergent, p0/q0 the one before, and
  // nn/dd what is left to expand. For 355/113 with a limit of 10 the convergents are 3/1 and 22/7;
  // the next would have the denominator 113, so the loop stops at 22/7.
  unsigned __int128 p0 = 0, q0 = 1, p1 = 1, q1 = 0, nn = n, dd = d;
  while (true) {
    unsigned __int128 a = nn / dd;
    unsigned __int128 q2 = q0 + a * q1;
    if (q2 > static_cast<unsigned __int128>(max_den)) break;
    unsigned __int128 np1 = p0 + a * p1;
    p0 = p1;
    q0 = q1;
    p1 = np1;
    q1 = q2;
    unsigned __int128 r = nn - a * dd;
    nn = dd;
    dd = r;
    if (dd == 0) break;
  }
  // Nothing is left over, so the convergent is the value itself. This happens because
  // exact_positive passes unreduced powers of two: 1.5 comes as 3*2^51 over 2^52 and ends here as
  // 3/2.
  if (dd == 0) return Fraction::make(static_cast<__int128>(p1), static_cast<__int128>(q1));
  // The second candidate adds p1/q1 to p0/q0 as often as the limit allows. In the example k is (10
  // - 1) / 7 = 1, which gives 25/8; the test below finds 2 * 1 * 8 <= 113, so 22/7 is nearer and
  // wins.
  unsigned __int128 k = (static_cast<unsigned __int128>(max_den) - q0) / q1;
  // The nearer of the two candidates; on a tie the convergent p1/q1 wins.
  if (2 * dd * (q0 + k * q1) <= d) return Fraction::make(static_cast<__int128>(p1), static_cast<__int128>(q1));
  return Fraction::make(static_cast<__int128>(p0 + k * p1), static_cast<__int128>(q0 + k * q1));
}

// Gives a JSON number as a fraction, exact for integers and the nearest with a denominator up to a
// million for other values. Strings, zero, negatives, NaN and infinity give none.
std::optional<Fraction> exact_positive(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    auto i = read_int(&v);
    if (!i || *i <= 0) return std::nullopt;
    return Fraction{*i, 1};
  }
  if (!v.is_number_float()) return std::nullopt;
  double x = v.get<double>();
  if (!std::isfinite(x) || x <= 0) return std::nullopt;
  int exp = 0;
  double mant = std::frexp(x, &exp);  // x = mant * 2^exp, 0.5 <= mant < 1
  // A double holds 53 significant bits, so m is a whole number and x equals m * 2^e without loss.
  auto m = static_cast<uint64_t>(std::ldexp(mant, 53));
  int e = exp - 53;
  // With e at most 9 the shifted m stays below 2^62 and so fits the fraction's 64 bits.
  if (e >= 0) {
    if (e > 9) return std::nullopt;  // beyond any real picture size
    return Fraction::make(static_cast<__int128>(m) << e, 1);
  }
  // Keeps the power of two, and twice its size in limit_denominator's last test, within 128 bits.
  if (-e > 120) return std::nullopt;
  return limit_denominator(m, static_cast<unsigned __int128>(1) << (-e), 1000000);
}
}  // namespace

// The ratio must equal a named one exactly: 1920x1080 gives "16:9", but 1366x768 reduces to
// 683/384 and gives "1.78:1". A picture taller than wide puts the 1 first, so 816x1920 gives
// "1:2.35".
std::optional<std::string> _media_info_aspect_label(const Json& width, const Json& height) {
  auto w = exact_positive(width), h = exact_positive(height);
  // A tiny positive size can be rounded to 0/1 by the limit on denominators, so the sign is
  // checked again before the division.
  if (!w || !h || w->num <= 0 || h->num <= 0) return std::nullopt;
  Fraction r = Fraction::make(static_cast<__int128>(w->num) * h->den, static_cast<__int128>(w->den) * h->num);
  static const std::map<std::pair<int64_t, int64_t>, std::string> named = [] {
    std::map<std::pair<int64_t, int64_t>, std::string> m;
    for (auto [a, b] : std::vector<std::pair<int64_t, int64_t>>{
             {1, 1}, {4, 3}, {3, 2}, {16, 9}, {16, 10}, {5, 4}, {2, 1}, {5, 3}, {4, 5}}) {
      int64_t g = std::gcd(a, b);
      // The key is in lowest terms while the label keeps the usual spelling: 1280x800 reduces to
      // 8/5 and is found as "16:10". The second entry serves the same shape upright; for 1:1 both
      // write the same entry.
      m[{a / g, b / g}] = std::to_string(a) + ":" + std::to_string(b);
      m[{b / g, a / g}] = std::to_string(b) + ":" + std::to_string(a);
    }
    return m;
  }();
  if (auto it = named.find({r.num, r.den}); it != named.end()) return it->second;
  double v = r.value();
  if (v >= 1) return format_f(v, 2) + ":1";
  return "1:" + format_f(1.0 / v, 2);
}

// Each codec packs its level into one number in its own way; another codec's level is shown as it
// stands.
std::optional<std::string> _media_info_level_label(const std::string& codec_name, const Json* level) {
  auto l = read_int(level);
  if (!l || *l <= 0) return std::nullopt;
  std::string c = ascii_lower(codec_name);
  int64_t v = *l;
  // Tenths of a level: 41 gives "4.1". The value 9 stands for level 1b.
  if (c == "h264") {
    if (v == 9) return "1b";
    return std::to_string(v / 10) + "." + std::to_string(v % 10);
  }
  // Thirty times the level: 153 gives 5, and the remaining 3 gives 1, so "5.1".
  if (c == "hevc") return std::to_string(v / 30) + "." + std::to_string((v % 30) / 3);
  // Four steps to a major level, counted from 2.0: 13 gives "5.1".
  if (c == "av1") return std::to_string(2 + v / 4) + "." + std::to_string(v % 4);
  if (c == "mpeg2video") {
    static const std::map<int64_t, std::string> t = {{4, "High"}, {6, "High 1440"}, {8, "Main"}, {10, "Low"}};
    if (auto it = t.find(v); it != t.end()) return it->second;
  }
  return std::to_string(v);
}

// A profile that already contains the codec's name replaces it (AAC with "HE-AAC" gives "HE-AAC");
// any other follows it ("AAC LC"). Atmos and HE-AACv2 are tested first, because the general rule
// would return their profile text unchanged whenever it contains the codec's name.
std::string _media_info_audio_label(const std::optional<std::string>& codec_in,
                                    const std::optional<std::string>& profile_in) {
  std::string codec = codec_in && !codec_in->empty() ? *codec_in : "Unknown";
  std::string profile = profile_in ? strip_unicode(*profile_in) : "";
  if (profile.empty()) return codec;
  std::string lp = ascii_lower(profile);
  if (contains(lp, "atmos")) return codec + " Atmos";
  if (profile == "HE-AACv2") return "HE-AAC v2";
  if (contains(lp, ascii_lower(codec))) return profile;
  return codec + " " + profile;
}

// The stream's own bit rate comes first, then the BPS statistic that Matroska files carry as a
// tag, its plain key before the one with a language suffix. A value that is zero, negative or
// unreadable doesn't end the search.
std::optional<int64_t> _media_info_stream_bitrate(const Json& stream) {
  const Json* br = member(stream, "bit_rate");
  if (!json_empty(br))
    if (auto v = read_int(br); v && *v > 0) return v;
  const Json& tags = object_or_empty(stream, "tags");
  std::map<std::string, const Json*> low;
  for (auto it = tags.begin(); it != tags.end(); ++it) low[ascii_lower(it.key())] = &it.value();
  for (const char* k : {"bps", "bps-eng"}) {
    auto it = low.find(k);
    if (it == low.end() || json_empty(it->second)) continue;
    if (auto v = read_int(it->second); v && *v > 0) return v;
  }
  return std::nullopt;
}

// The longer side decides, so a cropped or upright picture keeps the badge of its class: 1920x800
// and 1080x1920 are both "1080p". Below 1280 the shorter side is the name: 720x576 gives "576p".
std::optional<std::string> _resolution_badge(const Json& width, const Json& height) {
  auto rd = [](const Json& v) -> std::optional<int64_t> {
    if (json_empty(&v)) return 0;
    return read_int(&v);
  };
  auto w = rd(width), h = rd(height);
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  int64_t lo = std::min(*w, *h), hi = std::max(*w, *h);
  if (hi >= 3840) return "4K";
  if (hi >= 2560) return "1440p";
  if (hi >= 1920) return "1080p";
  if (hi >= 1280) return "720p";
  return std::to_string(lo) + "p";
}

// "und", "zxx" and "mis" are the standard codes for undetermined, no linguistic content and
// uncoded, so they name no language. A code outside the table comes back with its case unchanged,
// which _media_info_track_language_name relies on to tell a miss from a hit.
std::optional<std::string> _media_info_language_name(const std::optional<std::string>& code) {
  if (!code || code->empty()) return std::nullopt;
  std::string l = ascii_lower(*code);
  if (l == "und" || l == "zxx" || l == "mis") return std::nullopt;
  static const std::map<std::string, std::string> t = {
      {"eng", "English"}, {"fre", "French"},     {"fra", "French"},   {"spa", "Spanish"}, {"ger", "German"},
      {"deu", "German"},  {"ita", "Italian"},    {"jpn", "Japanese"}, {"kor", "Korean"},  {"chi", "Chinese"},
      {"zho", "Chinese"}, {"por", "Portuguese"}, {"rus", "Russian"}};
  if (auto it = t.find(l); it != t.end()) return it->second;
  return *code;
}

std::optional<std::string> _media_info_track_language_name(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  const std::string text = strip_unicode(*code);
  if (text.empty()) return std::nullopt;
  // Only the part before the region or script is looked up: "pt-BR" becomes "pt", then "por", then
  // "Portuguese". "nl-NL" is looked up as "nl", which comes back unchanged, so the whole "nl-NL"
  // is returned.
  std::string primary = ascii_lower(text.substr(0, text.find_first_of("-_")));
  static const std::map<std::string, std::string> two_letter = {
      {"en", "eng"}, {"fr", "fre"}, {"es", "spa"}, {"de", "ger"}, {"it", "ita"},
      {"ja", "jpn"}, {"ko", "kor"}, {"zh", "chi"}, {"pt", "por"}, {"ru", "rus"}};
  if (auto it = two_letter.find(primary); it != two_letter.end()) primary = it->second;
  auto name = _media_info_language_name(primary);
  if (!name) return std::nullopt;
  // Not a language of the table: the code as the file gives it.
  return *name == primary ? text : *name;
}

std::optional<std::string> _media_info_clean_codec_tag(const Json* tag) {
  if (json_empty(tag)) return std::nullopt;
  auto t = _media_info_clean(tag);
  if (!t) return std::nullopt;
  // ffprobe puts bytes that can't be printed in brackets, as in "[0][0][0][0]", so a bracket means
  // there is no readable tag.
  if (contains(*t, "[")) return std::nullopt;
  // Text made of nothing but 0 and x, such as "0x0000", is an empty tag number.
  if (t->find_first_not_of("0x") == std::string::npos) return std::nullopt;
  return t;
}

// A known name is followed by ffprobe's own, as in "BT.709 (bt709)"; an unknown kind or value is
// returned as it stands. The table is split by kind because one name can need different words:
// smpte170m is "BT.601 NTSC" as primaries but "BT.601" as a transfer.
std::optional<std::string> _media_info_color_label(const std::string& kind, const Json* value) {
  auto v = _media_info_clean(value);
  if (!v) return std::nullopt;
  static const std::map<std::string, std::map<std::string, std::string>> names = {
      {"primaries",
       {{"bt709", "BT.709"},
        {"bt2020", "BT.2020"},
        {"smpte432", "Display P3"},
        {"smpte431", "DCI-P3"},
        {"bt470bg", "BT.601 PAL"},
        {"smpte170m", "BT.601 NTSC"},
        {"bt470m", "BT.470 M"},
        {"smpte240m", "SMPTE 240M"},
        {"film", "Film"},
        {"jedec-p22", "EBU 3213"}}},
      {"transfer",
       {{"bt709", "BT.709"},
        {"smpte2084", "PQ"},
        {"arib-std-b67", "HLG"},
        {"iec61966-2-1", "sRGB"},
        {"bt2020-10", "BT.2020"},
        {"bt2020-12", "BT.2020"},
        {"smpte170m", "BT.601"},
        {"gamma22", "Gamma 2.2"},
        {"gamma28", "Gamma 2.8"},
        {"linear", "Linear"},
        {"log100", "Log"},
        {"log316", "Log"},
        {"smpte428", "SMPTE 428"}}},
      {"matrix",
       {{"bt709", "BT.709"},
        {"bt2020nc", "BT.2020 non-constant"},
        {"bt2020c", "BT.2020 constant"},
        {"bt470bg", "BT.601"},
        {"smpte170m", "BT.601"},
        {"gbr", "RGB"},
        {"ycgco", "YCgCo"},
        {"smpte240m", "SMPTE 240M"},
        {"fcc", "FCC"},
        {"ictcp", "ICtCp"}}}};
  if (auto k = names.find(kind); k != names.end())
    if (auto it = k->second.find(ascii_lower(*v)); it != k->second.end()) return it->second + " (" + *v + ")";
  return v;
}

// Shows about three significant digits: 1536 gives "1.5 KiB" and 12345678 gives "11.8 MiB".
// Rounding to fixed decimals and reading the result back lets format_g drop the zeros at the end.
// The unit stops at TiB, the last of the array, so larger sizes just get a larger number.
std::string _media_info_fmt_bytes(double n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = n;
  int i = 0;
  while (v >= 1024 && i < 4) {
    v /= 1024;
    ++i;
  }
  int decimals = i == 0 ? 0 : v < 10 ? 2 : v < 100 ? 1 : 0;
  double rounded = parse_float_text(format_f(v, decimals)).value_or(v);
  return format_g(rounded, 6) + " " + units[i];
}

// ---------------------------------------------------------------- geometry

int _media_info_rotation(const Json& stream, const Json* frame) {
  // Candidates in order of preference: the stream's side data, the frame's, then the "rotate" tag.
  // The first that can be read as a finite number decides, even when it is 0; an unreadable one
  // passes the choice on.
  std::vector<const Json*> cands;
  auto gather = [&](const Json& obj) {
    for (auto& e : array_or_empty(obj, "side_data_list"))
      if (e.is_object() && e.contains("rotation")) cands.push_back(&e["rotation"]);
  };
  gather(stream);
  if (frame) gather(*frame);
  const Json& tags = object_or_empty(stream, "tags");
  cands.push_back(member(tags, "rotate"));
  for (const Json* c : cands) {
    if (!c) continue;
    std::optional<double> v;
    if (c->is_number()) v = c->get<double>();
    else if (c->is_string()) v = parse_float_text(c->get_ref<const std::string&>());
    if (!v || !std::isfinite(*v) || std::fabs(*v) > 1e15) continue;
    int64_t r = round_even(*v);
    // The remainder of a negative number is negative in C++, so 360 is added before the second
    // one: -90 becomes 270.
    r = ((r % 360) + 360) % 360;
    // Snaps to the nearest quarter turn. The last remainder brings a full turn back to 0: 359
    // rounds to 4 quarters, or 360, and ends as 0.
    int64_t q = round_even(static_cast<double>(r) / 90.0) * 90 % 360;
    return static_cast<int>(q);
  }
  return 0;
}

// Gives the picture as displayed. For 1440x1080 with 4:3 pixels the display ratio is 5760/3240, or
// 16:9; a quarter turn swaps width and height and inverts the ratio to 9:16, while the pixel shape
// stays as stored.
Geometry _media_info_geometry(const Json& stream, const Json* frame) {
  Geometry g;
  auto dim = [](const Json* v) -> std::optional<int64_t> {
    if (!v || v->is_null()) return 0;
    if (v->is_string() && v->get_ref<const std::string&>().empty()) return 0;
    return read_int(v);
  };
  auto w = dim(member(stream, "width")), h = dim(member(stream, "height"));
  int64_t width = 0, height = 0;
  // One unreadable side leaves both at 0, while a missing or empty side reads as 0 by itself.
  if (w && h) width = *w, height = *h;
  auto sar_text = json_text(member(stream, "sample_aspect_ratio")).value_or("");
  if (size_t c = sar_text.find(':'); c != std::string::npos) {
    auto a = parse_int_text(std::string_view(sar_text).substr(0, c));
    auto b = parse_int_text(std::string_view(sar_text).substr(c + 1));
    // Both parts must be positive. ffprobe's "0:1" for an unknown shape therefore leaves the value
    // that Geometry starts with.
    if (a && b && *a > 0 && *b > 0) g.sar = Fraction::make(*a, *b);
  }
  g.rotation = _media_info_rotation(stream, frame);
  // Without both sides there is no ratio: a single known side is kept as stored, not swapped for
  // the rotation, and the display ratio is left alone.
  if (width == 0 || height == 0) {
    if (width != 0) g.width = width;
    if (height != 0) g.height = height;
    return g;
  }
  Fraction dar = Fraction::make(static_cast<__int128>(width) * g.sar.num, static_cast<__int128>(height) * g.sar.den);
  if (g.rotation == 90 || g.rotation == 270) {
    std::swap(width, height);
    dar = Fraction::make(dar.den, dar.num);
  }
  g.width = width;
  g.height = height;
  g.dar = dar;
  return g;
}

// The average rate is preferred as fps, with the base rate as fallback. The mode compares the two,
// so it stays unset when either is missing or zero.
FrameRate _media_info_frame_rate(const Json& stream) {
  FrameRate fr;
  auto r = _media_info_parse_rational(member(stream, "r_frame_rate"));
  auto a = _media_info_parse_rational(member(stream, "avg_frame_rate"));
  if (a && *a > 0) fr.fps = a;
  else if (r && *r > 0) fr.fps = r;
  if (!r || !a || *r == 0 || *a == 0) return fr;
  auto fo = json_text(member(stream, "field_order")).value_or("");
  bool interlaced = fo == "tt" || fo == "bb" || fo == "tb" || fo == "bt";
  // The tolerance absorbs rounding but still separates 29.97 from 30. An interlaced stream may
  // give its field rate as the base rate, so 50 against an average of 25 is constant there, while
  // the same pair in a progressive stream is "VFR".
  if (std::fabs(*r - *a) < 0.01) fr.mode = "CFR";
  else if (interlaced) fr.mode = std::fabs(*r - 2 * *a) < 0.01 ? "CFR" : "VFR";
  else fr.mode = "VFR";
  return fr;
}

// Angles count counter-clockwise, so a side data rotation of -90, normalised to 270, reads as a
// quarter turn clockwise. 0 has no label.
std::optional<std::string> _media_info_rotation_label(int degrees) {
  if (degrees == 90) return "90\xC2\xB0 counter-clockwise";
  if (degrees == 180) return "180\xC2\xB0";
  if (degrees == 270) return "90\xC2\xB0 clockwise";
  return std::nullopt;
}

// ---------------------------------------------------------------- timing, size, disposition

std::pair<std::optional<double>, std::optional<int64_t>> _media_info_stream_duration_bitrate(
    const Json& stream, std::optional<double> container_duration) {
  // Three sources, each overriding the one before when it can be read: the container's duration,
  // the stream's own, and its duration tag.
  std::optional<double> d = container_duration;
  const Json* dur = member(stream, "duration");
  if (dur && !dur->is_null() && !(dur->is_string() && dur->get_ref<const std::string&>().empty())) {
    if (auto v = read_real(dur)) d = v;
  }
  // A Matroska track's own DURATION statistic (mkvmerge's, and ffmpeg's) is its length; ffprobe gives its
  // subtitle streams the file's length instead.
  if (auto tagged = matroska_duration_tag(stream)) d = tagged;
  std::optional<int64_t> br;
  const Json* b = member(stream, "bit_rate");
  // Reads only the stream's own field; the BPS tags are left to _media_info_stream_bitrate.
  if (b && !b->is_null() && !(b->is_string() && b->get_ref<const std::string&>().empty())) br = read_int(b);
  return {d, br};
}

std::optional<double> matroska_duration_tag(const Json& stream) {
  const Json& tags = object_or_empty(stream, "tags");
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    const std::string k = ascii_lower(it.key());
    if (k != "duration" && k != "duration-eng") continue;
    // HH:MM:SS.fraction
    static const foundation::Regex re(R"(\s*(\d+):(\d{1,2}):(\d{1,2}(?:\.\d+)?)\s*)");
    auto m = re.match(json_text(&it.value()).value_or(""));
    // Both tests are needed: match gives the groups but accepts text that merely begins with a
    // time, and fullmatch rejects what follows it. A tag that fails is passed over for the next.
    if (!m || !re.fullmatch(json_text(&it.value()).value_or(""))) continue;
    // "00:01:30.500000000" gives 0 * 3600 + 1 * 60 + 30.5 = 90.5 seconds.
    auto h = parse_float_text(m->group(1)), mi = parse_float_text(m->group(2)), se = parse_float_text(m->group(3));
    if (h && mi && se) return *h * 3600 + *mi * 60 + *se;
  }
  return std::nullopt;
}

Json _media_info_stream_size_fields(std::optional<double> bit_rate, std::optional<double> duration,
                                    std::optional<double> file_size, std::optional<double> bytes) {
  Json rows = Json::array();
  double size = 0;
  // Counted bytes are preferred to the estimate below, which holds only as far as the bit rate is
  // a true average.
  if (bytes && *bytes > 0 && std::isfinite(*bytes)) {
    size = *bytes;
  } else {
    if (!bit_rate || !duration || *bit_rate <= 0 || *duration <= 0) return rows;
    // NaN passes the comparisons above, since any comparison with it is false, so it needs this
    // test of its own.
    if (!std::isfinite(*bit_rate) || !std::isfinite(*duration)) return rows;
    // Bits to bytes: 128000 b/s over 60 s is 960000 bytes.
    size = *bit_rate * *duration / 8;
  }
  rows.push_back(media_row("Stream size", _media_info_fmt_bytes(size)));
  if (file_size && *file_size != 0)
    rows.push_back(media_row("Stream size proportion", format_f(size / *file_size * 100, 1) + "%"));
  return rows;
}

Json _media_info_stream_start_time(const Json& stream) {
  Json rows = Json::array();
  auto st = read_real(member(stream, "start_time"));
  // An offset under a tenth of a second, either way, is not worth a row. A negative start beyond
  // that is shown with its sign.
  if (!st || std::isnan(*st) || std::fabs(*st) < 0.1) return rows;
  rows.push_back(media_row("Start time", format_f(*st, 3) + " s"));
  return rows;
}

Json _media_info_disposition_fields(const Json* disposition, bool several) {
  Json rows = Json::array();
  if (!disposition || !disposition->is_object() || disposition->empty()) return rows;
  auto set = [&](const char* k) { return !json_empty(member(*disposition, k)); };
  // Default and Forced tell tracks apart, so they appear, with an explicit "No" too, only when
  // there are several. The flags below get a row only when set, in the table's order.
  if (several) {
    rows.push_back(media_row("Default", set("default") ? "Yes" : "No"));
    rows.push_back(media_row("Forced", set("forced") ? "Yes" : "No"));
  }
  static const std::pair<const char*, const char*> labels[] = {{"hearing_impaired", "Hearing impaired"},
                                                               {"visual_impaired", "Visual impaired"},
                                                               {"original", "Original"},
                                                               {"dub", "Dub"},
                                                               {"comment", "Comment track"},
                                                               {"lyrics", "Lyrics"},
                                                               {"karaoke", "Karaoke"},
                                                               {"captions", "Captions"},
                                                               {"descriptions", "Descriptions"},
                                                               {"metadata", "Metadata track"},
                                                               {"dependent", "Dependent"},
                                                               {"still_image", "Still image"},
                                                               {"clean_effects", "Clean effects"},
                                                               {"attached_pic", "Attached picture"},
                                                               {"timed_thumbnails", "Timed thumbnails"}};
  for (auto& [flag, caption] : labels)
    if (set(flag)) rows.push_back(media_row(caption, "Yes"));
  return rows;
}

// ---------------------------------------------------------------- HDR

namespace {
std::optional<int64_t> dovi_profile_int(const Json& entry) {
  const Json* p = member(entry, "dv_profile");
  // A boolean is refused here because read_int would turn it into profile 0 or 1.
  if (!p || p->is_null() || p->is_boolean()) return std::nullopt;
  return read_int(p);
}
std::optional<std::string> dovi_text(const Json& entry) {
  auto p = dovi_profile_int(entry);
  if (!p) return std::nullopt;
  const Json* c = member(entry, "dv_bl_signal_compatibility_id");
  if (json_empty(c)) return std::to_string(*p);
  // The compatibility id follows the profile after a dot: profile 8 with id 1 is "8.1".
  return std::to_string(*p) + "." + json_text(c).value_or("");
}
}  // namespace

std::optional<std::string> _media_info_dovi_profile(const Json& entry) { return dovi_text(entry); }

std::optional<std::string> _media_info_hdr_label(const Json& stream) {
  std::string transfer = ascii_lower(json_text(member(stream, "color_transfer")).value_or(""));
  std::optional<std::string> base;
  if (transfer == "smpte2084") base = "HDR10";
  else if (transfer == "arib-std-b67") base = "HLG";
  const Json& list = array_or_empty(stream, "side_data_list");
  for (auto& e : list) {
    auto t = json_text(member(e, "side_data_type"));
    // HDR10+ metadata refines HDR10 or stands alone when the transfer says nothing; an HLG stream
    // keeps its label.
    if (t && contains(*t, "2094-40") && (!base || *base == "HDR10")) base = "HDR10+";
  }
  // A second pass, because the Dolby Vision label ends with the base, as in "Dolby Vision 8.1 /
  // HDR10+", and an HDR10+ entry may come after the Dolby Vision record in the list.
  for (auto& e : list) {
    auto t = json_text(member(e, "side_data_type"));
    if (t && *t == "DOVI configuration record") {
      auto p = dovi_text(e);
      std::string name = p ? "Dolby Vision " + *p : "Dolby Vision";
      return base ? name + " / " + *base : name;
    }
  }
  return base;
}

std::string _media_info_fmt_nits(double value) { return _media_info_short_number(value, 4) + " cd/m\xC2\xB2"; }

Json _media_info_mastering_fields(const Json& entry) {
  Json rows = Json::array();
  static const char* fields[] = {"red_x", "red_y", "green_x", "green_y", "blue_x", "blue_y"};
  double pts[6];
  // All six coordinates are needed for the primaries row. The first unreadable one ends the
  // reading, and the part of `pts` left unset is then not used; the luminance row doesn't depend
  // on it.
  bool ok = true;
  for (int i = 0; i < 6; ++i) {
    auto v = _media_info_parse_rational(member(entry, fields[i]));
    if (!v) {
      ok = false;
      break;
    }
    pts[i] = *v;
  }
  if (ok) {
    struct Gamut {
      const char* name;
      double c[6];
    };
    static const Gamut gamuts[] = {{"BT.2020", {0.708, 0.292, 0.170, 0.797, 0.131, 0.046}},
                                   {"Display P3", {0.680, 0.320, 0.265, 0.690, 0.150, 0.060}},
                                   {"BT.709", {0.640, 0.330, 0.300, 0.600, 0.150, 0.060}}};
    std::optional<std::string> value;
    // The red x values (0.708, 0.680, 0.640) lie much further apart than the tolerance, so at most
    // one gamut can match and the table's order doesn't matter.
    for (auto& g : gamuts) {
      bool match = true;
      for (int i = 0; i < 6; ++i)
        if (!(std::fabs(pts[i] - g.c[i]) < 0.005)) match = false;
      if (match) {
        value = g.name;
        break;
      }
    }
    // Primaries of no known gamut are written out with three decimals for each of R, G and B.
    if (!value) {
      std::string s;
      const char* letters = "RGB";
      for (int k = 0; k < 3; ++k) {
        if (k) s += " ";
        s += std::string(1, letters[k]) + "(" + format_f(pts[2 * k], 3) + ", " + format_f(pts[2 * k + 1], 3) + ")";
      }
      value = s;
    }
    rows.push_back(media_row("Mastering display primaries", *value));
  }
  auto lum = [&](const char* k) -> std::optional<double> {
    const Json* v = member(entry, k);
    if (json_empty(v)) return std::nullopt;
    return _media_info_parse_rational(v);
  };
  auto mn = lum("min_luminance"), mx = lum("max_luminance");
  // The two limits are shown together or not at all. A maximum of 0 says nothing about the
  // display, while a minimum of 0 is a valid black level.
  if (mn && mx && *mx != 0)
    rows.push_back(media_row("Mastering display luminance",
                             "min " + _media_info_fmt_nits(*mn) + ", max " + _media_info_fmt_nits(*mx)));
  return rows;
}

// Without a readable profile there are no rows, whatever the layer flags say. The level is tested
// only for being absent or null, so a level of 0 is still added.
Json _media_info_dovi_fields(const Json& entry) {
  Json rows = Json::array();
  auto p = dovi_text(entry);
  if (!p) return rows;
  std::string text = "Profile " + *p;
  const Json* level = member(entry, "dv_level");
  if (level && !level->is_null()) text += ", Level " + json_text(level).value_or("");
  rows.push_back(media_row("Dolby Vision", text));
  std::vector<std::string> layers;
  if (!json_empty(member(entry, "bl_present_flag"))) layers.push_back("BL");
  if (!json_empty(member(entry, "el_present_flag"))) layers.push_back("EL");
  if (!json_empty(member(entry, "rpu_present_flag"))) layers.push_back("RPU");
  if (!layers.empty()) {
    std::string s;
    // Joins the layers present in a fixed order: a base layer with its metadata gives "BL+RPU".
    for (size_t i = 0; i < layers.size(); ++i) s += (i ? "+" : "") + layers[i];
    rows.push_back(media_row("Dolby Vision layers", s));
  }
  return rows;
}

Json _media_info_side_data_fields(const Json& stream) {
  Json rows = Json::array();
  for (auto& e : array_or_empty(stream, "side_data_list")) {
    if (!e.is_object()) continue;
    std::string kind = _media_info_clean(member(e, "side_data_type")).value_or("Side data");
    // These types get no rows of their own. The display matrix's angle, for one, is read by
    // _media_info_rotation.
    if (kind == "Display Matrix" || kind == "3x3 displaymatrix" || kind == "CPB properties" ||
        kind == "Dolby Vision RPU Data" || kind == "Dolby Vision Metadata" || contains(kind, "User Data Unregistered"))
      continue;
    if (contains(kind, "2094-40")) {
      rows.push_back(media_row("HDR10+", "Dynamic metadata (SMPTE ST 2094-40)"));
    } else if (kind == "Mastering display metadata") {
      for (auto& r : _media_info_mastering_fields(e)) rows.push_back(r);
    } else if (kind == "Content light level metadata") {
      for (auto [k, label] : {std::pair{"max_content", "MaxCLL"}, std::pair{"max_average", "MaxFALL"}}) {
        const Json* v = member(e, k);
        if (json_empty(v)) continue;
        rows.push_back(media_row(label, json_text(v).value_or("") + " cd/m\xC2\xB2"));
      }
    } else if (kind == "DOVI configuration record") {
      for (auto& r : _media_info_dovi_fields(e)) rows.push_back(r);
    } else {
      // An entry of any other type is listed field by field, so a type unknown here still appears:
      // ambient_illuminance of "Ambient viewing environment" becomes "Ambient viewing environment
      // - ambient illuminance". Fields without text are left out.
      for (auto it = e.begin(); it != e.end(); ++it) {
        if (it.key() == "side_data_type") continue;
        auto v = _media_info_clean(&it.value());
        if (!v) continue;
        std::string field = it.key();
        for (char& c : field)
          if (c == '_') c = ' ';
        rows.push_back(media_row(kind + " - " + field, *v));
      }
    }
  }
  return rows;
}

}  // namespace tarv::mediainfo
