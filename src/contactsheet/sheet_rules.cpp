/*
 * Turns the JSON report of a video into the texts and sizes a contact sheet needs: grid, spec
 * lines, track groups, a tone-mapping filter prefix and the split of sample times by keyframe. The
 * small readers at the top absorb missing or oddly typed values. The formatters build on them and
 * return nothing for a value they cannot use, and the line builders join whatever is left with
 * SEP. A value that is present but of a kind that cannot be printed raises a runtime_error, so
 * callers of the line and group builders must expect exceptions. Nothing here keeps state between
 * calls, so functions can be called in any order.
 */
#include "contactsheet/sheet_rules.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

#include "config/config.h"
#include "contactsheet/east_asian_width_table.h"
#include "foundation/pyfmt.h"
#include "foundation/utf8.h"
#include "mediainfo/json_util.h"
#include "mediainfo/stream_labels.h"
#include "mediainfo/text_util.h"

namespace tarv::contactsheet {

using foundation::format_f;
using foundation::format_g;
using foundation::py_round;
using mediainfo::member;

namespace {

const char* SEP = " \xC2\xB7 ";  // " · "

// Round half to even, as an integer.
long long round_even(double v) { return static_cast<long long>(py_round(v)); }

// Python float(x) of a report value: numbers, and texts that read as numbers.
std::optional<double> to_double(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return mediainfo::parse_float_text(v->get<std::string>());
  return std::nullopt;
}

// Python int(x): reals truncated, integer texts read; anything else fails.
std::optional<long long> to_int(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // NaN and infinity have no integer value and casting them is undefined behaviour, so they are
    // rejected before the cast. Finite reals lose their fraction toward zero: 5.9 gives 5 and -5.9
    // gives -5.
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v->is_string()) return mediainfo::parse_int_text(v->get<std::string>());
  return std::nullopt;
}

// Present: the key exists and the value is not null, false, zero, an empty text or an empty list.
bool present(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}
// A missing key yields a shared constant null, so callers can test the kind without a pointer
// check. Otherwise the result refers to the member itself and must not be kept longer than `obj`.
const Json& value_of(const Json& obj, const char* key) {
  static const Json null_json;
  const Json* v = member(obj, key);
  return v ? *v : null_json;
}
// Callers check `present` first, because null throws here. A boolean, list or object that passes
// `present` still throws, which stops the whole line rather than printing a wrong word.
std::string text_of(const Json& obj, const char* key) {
  const Json& v = value_of(obj, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) return foundation::float_repr(v.get<double>());
  throw std::runtime_error(std::string("unexpected value for ") + key);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? SEP : "") + parts[i];
  return out;
}

std::u32string rstrip(std::u32string s) {
  while (!s.empty() && foundation::is_python_space(s.back())) s.pop_back();
  return s;
}

// Estimated width in pixels: each code point counts `px`, an East Asian wide one 1.9 times that.
// With px = 10, one Latin letter and one wide character make 10 + 19 = 29.
double width_of(const std::u32string& s, double px) {
  double w = 0;
  for (char32_t c : s) w += px * (is_east_asian_wide(c) ? 1.9 : 1.0);
  return w;
}

std::string capitalize(const std::string& s) {
  std::string out = mediainfo::ascii_lower(s);
  // The cast to unsigned char is needed because toupper is undefined for the negative values a
  // UTF-8 byte can have as a plain char.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

// ---- Grid ----

int _cs_thumb_height(const Json& video, int thumb_w) {
  // The aspect comes from displayAspect, then from width / height, then from 16:9, moving on when
  // a source is missing, unreadable or not positive. For a 320 pixel thumbnail at 16:9 the height
  // is 320 / 1.778 = 180, provided the clamp below allows it.
  std::optional<double> aspect;
  if (video.is_object()) {
    const Json* da = member(video, "displayAspect");
    bool given = da && !da->is_null() && !(da->is_number() && da->get<double>() == 0) &&
                 !(da->is_string() && da->get<std::string>().empty());
    if (given) aspect = to_double(da);
  }
  if (!aspect || *aspect <= 0) {
    long long w = 0, h = 0;
    if (video.is_object()) {
      auto wi = to_int(member(video, "width")), hi = to_int(member(video, "height"));
      if (wi && hi) {
        w = *wi;
        h = *hi;
      }
    }
    aspect = (w > 0 && h > 0) ? static_cast<double>(w) / static_cast<double>(h) : 16.0 / 9.0;
  }
  long long h = round_even(thumb_w / *aspect);
  // The widest allowed aspect gives the smallest height, so the maximum aspect sets the lower
  // bound and the minimum aspect the upper one.
  long long lo = round_even(thumb_w / config::CONTACT_SHEET_MAX_ASPECT);
  long long hi = round_even(thumb_w / config::CONTACT_SHEET_MIN_ASPECT);
  h = std::max(lo, std::min(hi, h));
  // An odd height goes up by one, 181 to 182, because 4:2:0 video stores chroma at half the
  // height. This comes after the clamp, so the result can be one above `hi`.
  return static_cast<int>(h + (h % 2 + 2) % 2);
}

// The shape is judged on a 1600 pixel wide thumbnail, which keeps rounding error small and
// includes the aspect clamp. 16:9 gives 1600 / 900 = 1.78 and so 5 by 4 cells, a square gives 6 by
// 3, and tall video gets ten narrow columns in two rows.
Layout _cs_layout(const Json& video) {
  int h16 = _cs_thumb_height(video, 1600);
  double aspect = 1600.0 / h16;
  Layout l;
  if (aspect >= 1.2) {
    l.cols = 5;
    l.rows = 4;
  } else if (aspect >= 0.8) {
    l.cols = 6;
    l.rows = 3;
  } else {
    l.cols = 10;
    l.rows = 2;
  }
  l.thumb_w = config::CONTACT_SHEET_W / l.cols;
  // The height is worked out again from the real cell width instead of scaled from `h16`, so it
  // gets its own rounding and stays even.
  l.thumb_h = _cs_thumb_height(video, l.thumb_w);
  return l;
}

// ---- Text measures ----

bool is_east_asian_wide(char32_t cp) {
  // upper_bound finds the first range that starts after `cp`, so only the range before it can hold
  // `cp`. This needs the table sorted by start and free of overlaps; both ends of a range are
  // inclusive.
  auto it = std::upper_bound(EAST_ASIAN_WIDE_RANGES.begin(), EAST_ASIAN_WIDE_RANGES.end(), cp,
                             [](char32_t c, const std::pair<char32_t, char32_t>& r) { return c < r.first; });
  if (it == EAST_ASIAN_WIDE_RANGES.begin()) return false;
  --it;
  return cp >= it->first && cp <= it->second;
}

double _cs_text_width_estimate(std::string_view text, double avg_char_px) {
  return width_of(foundation::utf8_to_u32(text), avg_char_px);
}

// Cuts the text to the longest prefix that leaves room for an ellipsis, measured without trailing
// spaces. With 10 pixels a character and a limit of 50, "abc defgh" has a budget of 40: four
// characters fit, the space is stripped and the result is "abc…". A limit too small for any
// character gives the ellipsis alone.
std::string _cs_fit_text(std::string_view text, double avg_char_px, double max_width_px) {
  std::u32string s = foundation::utf8_to_u32(text);
  if (s.empty() || width_of(s, avg_char_px) <= max_width_px) return std::string(text);
  double budget = max_width_px - avg_char_px;
  size_t lo = 0, hi = s.size();
  while (lo < hi) {
    // Rounding the middle up is what ends the loop: with lo = 3 and hi = 4, rounding down would
    // give 3 again and `lo = mid` would never advance.
    size_t mid = (lo + hi + 1) / 2;
    if (width_of(rstrip(s.substr(0, mid)), avg_char_px) <= budget) lo = mid;
    else hi = mid - 1;
  }
  if (lo < s.size()) return foundation::u32_to_utf8(rstrip(s.substr(0, lo))) + "\xE2\x80\xA6";
  // Reached when the whole text fits once its trailing spaces are ignored; nothing visible would
  // be cut, so no ellipsis is added.
  return std::string(text);
}

// ---- Formatters ----

std::optional<std::string> _cs_fmt_duration(const Json& seconds) {
  // Hours appear only when they are not zero: 3725.9 gives "1:02:05" and 65 gives "01:05". Zero is
  // a valid duration and gives "00:00"; only an unreadable or non-finite value gives nothing.
  auto v = to_double(&seconds);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  double s = *v;
  // Remainder with the sign of the divisor, as in Python, where C's fmod would follow the
  // dividend.
  auto fmod_floor = [](double a, double b) { return a - b * std::floor(a / b); };
  long long h = static_cast<long long>(std::floor(s / 3600));
  long long m = static_cast<long long>(std::floor(fmod_floor(s, 3600) / 60));
  long long sec = static_cast<long long>(std::floor(fmod_floor(s, 60)));
  char buf[64];
  if (h != 0) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, sec);
  else std::snprintf(buf, sizeof buf, "%02lld:%02lld", m, sec);
  return std::string(buf);
}

std::string _cs_hms(double seconds, bool show_hours) {
  // Unlike `_cs_fmt_duration` this always returns a text, with negative and non-finite times shown
  // as zero. Without `show_hours` whole hours are dropped, so 3725 reads "02:05"; the caller must
  // ask for hours when the times can reach one.
  long long s = std::isfinite(seconds) ? static_cast<long long>(std::trunc(seconds)) : 0;
  if (s < 0) s = 0;
  long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  char buf[64];
  if (show_hours) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, sec);
  else std::snprintf(buf, sizeof buf, "%02lld:%02lld", m, sec);
  return buf;
}

std::string _cs_cell_time(double seconds, bool show_hours, double interval) {
  // Tenths are added only when cells lie less than a second apart, where neighbours could
  // otherwise show the same time. Written as a negation, the test also sends a NaN interval to the
  // plain form.
  if (!(interval < 1.0)) return _cs_hms(seconds, show_hours);
  const double s = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
  // The small addition makes up for binary fractions: 0.1 + 0.7 times ten is 7.999999999999999 and
  // would truncate to 7 instead of 8. Seconds and the digit both come from this one integer, so a
  // carry reaches both: 59.99999999 gives 600 tenths and "01:00.0".
  const long long tenths = static_cast<long long>(std::trunc(s * 10 + 1e-6));
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%lld", tenths % 10);
  return _cs_hms(static_cast<double>(tenths / 10), show_hours) + buf;
}

std::string _cs_fmt_size(const Json& num_bytes) {
  auto n = to_double(&num_bytes);
  if (!n || !(*n > 0)) return "0 B";
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = *n;
  int i = 0;
  while (value >= 1024 && i < 4) {
    value /= 1024;
    ++i;
  }
  // Keeps about three significant digits, and format_g then drops trailing zeros: 1536 bytes give
  // "1.5 KiB" and 5000000000 give "4.66 GiB".
  int decimals = i == 0 ? 0 : (value < 10 ? 2 : (value < 100 ? 1 : 0));
  return format_g(py_round(value, decimals), 6) + " " + units[i];
}

std::optional<std::string> _cs_fmt_bitrate(const Json& bps_json) {
  auto bps = to_double(&bps_json);
  if (!bps || !(*bps > 0)) return std::nullopt;
  // Rates step by 1000, not by 1024 as sizes do: 4500000 gives "4.5 Mb/s" and 128000 gives "128
  // kb/s". Zero, negative and unreadable rates were dropped above.
  if (*bps >= 1000000) return format_f(*bps / 1000000, 1) + " Mb/s";
  if (*bps >= 1000) return std::to_string(round_even(*bps / 1000)) + " kb/s";
  if (bps_json.is_number_integer()) return std::to_string(bps_json.get<long long>()) + " b/s";
  return format_g(*bps, 17) + " b/s";
}

std::optional<std::string> _cs_fmt_samplerate(const Json& hz_json) {
  auto hz = to_double(&hz_json);
  if (!hz || !(*hz > 0)) return std::nullopt;
  // Three decimals are always written, so the point stops the zero trimming before it reaches the
  // whole number: 44100 gives "44.1 kHz", 48000 gives "48 kHz" and 100000 keeps its "100".
  std::string t = format_f(*hz / 1000, 3);
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t + " kHz";
}

std::optional<std::string> _cs_fmt_channels(const Json& channels, const Json& layout) {
  // A layout text wins over the count, since it says more than a number; "stereo" becomes
  // "Stereo". Without one, 6 channels read "6 channels", and a missing, zero or negative count
  // gives nothing.
  if (layout.is_string() && !layout.get<std::string>().empty()) return capitalize(layout.get<std::string>());
  auto c = to_int(&channels);
  if (!c || *c == 0) return std::nullopt;
  if (*c < 0) return std::nullopt;
  if (*c == 1) return "Mono";
  if (*c == 2) return "Stereo";
  return std::to_string(*c) + " channels";
}

std::string _cs_tonemap_prefix(const Json& video) {
  std::string hdr =
      video.is_object() && value_of(video, "hdr").is_string() ? value_of(video, "hdr").get<std::string>() : "";
  std::string transfer;
  for (auto& [k, v] : config::CONTACT_SHEET_HDR_TRANSFER)
    if (hdr == k) transfer = v;
  // A video whose `hdr` is not in the table needs no conversion, and the empty prefix leaves the
  // filter chain as it was.
  if (transfer.empty()) return "";
  auto text_or = [&](const char* k, const char* dflt) {
    const Json& v = value_of(video, k);
    return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : std::string(dflt);
  };
  // setparams only labels the frames, so that zscale knows what it converts from. The order
  // matters: tonemap works on linear light in floating point, so the picture is made linear first,
  // and the BT.709 curve and 8-bit format are applied after it. The trailing comma lets the caller
  // append the next filter directly.
  return "setparams=color_primaries=" + text_or("colorPrimaries", "bt2020") + ":color_trc=" + transfer +
         ":colorspace=" + text_or("colorSpace", "bt2020nc") +
         ",zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
         "zscale=t=bt709:m=bt709:r=tv,format=yuv420p,";
}

// ---- Spec lines ----

std::string _cs_general_line(const Json& general) {
  std::vector<std::string> f;
  if (present(general, "container")) f.push_back(text_of(general, "container"));
  if (auto d = _cs_fmt_duration(value_of(general, "duration")); d && !d->empty()) f.push_back(*d);
  // The size is the one entry that is always there, as "0 B" when the report has none; the others
  // vanish when missing.
  f.push_back(_cs_fmt_size(present(general, "size") ? value_of(general, "size") : Json(0)));
  if (auto b = _cs_fmt_bitrate(value_of(general, "bitrate")); b && !b->empty()) f.push_back(*b);
  if (present(general, "modifiedAt")) {
    const Json& t = value_of(general, "modifiedAt");
    if (!t.is_number()) throw std::runtime_error("modifiedAt is not a number");
    if (auto date = foundation::strftime_local_english(t.get<double>(), "%d %b %Y")) f.push_back("Modified " + *date);
  }
  return join(f);
}

std::string _cs_video_line(const Json& v) {
  std::vector<std::string> f;
  if (present(v, "codec")) {
    std::string c = text_of(v, "codec");
    if (present(v, "profile")) c += " (" + text_of(v, "profile") + ")";
    f.push_back(c);
  }
  if (present(v, "width") && present(v, "height")) f.push_back(text_of(v, "width") + "\xC3\x97" + text_of(v, "height"));
  // The reported aspect ratio is preferred; otherwise a label is derived from width and height,
  // and the entry is left out if that gives nothing.
  if (present(v, "aspectRatio")) {
    f.push_back(text_of(v, "aspectRatio"));
  } else if (auto a = mediainfo::_media_info_aspect_label(value_of(v, "width"), value_of(v, "height"));
             a && !a->empty()) {
    f.push_back(*a);
  }
  if (present(v, "frameRate")) {
    const Json& fr = value_of(v, "frameRate");
    std::string t = fr.is_number_float() ? foundation::float_repr(fr.get<double>()) : text_of(v, "frameRate");
    t += " fps";
    if (present(v, "frameRateMode")) t += " (" + text_of(v, "frameRateMode") + ")";
    f.push_back(t);
  }
  if (present(v, "bitDepth")) f.push_back(text_of(v, "bitDepth") + "-bit");
  if (present(v, "chroma")) f.push_back(text_of(v, "chroma"));
  // Primaries and HDR kind share one entry, separated by a space. Primaries are looked up in lower
  // case, and a name the table lacks is shown in upper case instead of being dropped.
  bool p = present(v, "colorPrimaries"), h = present(v, "hdr");
  if (p || h) {
    std::optional<std::string> label;
    if (p) {
      const Json& pv = value_of(v, "colorPrimaries");
      if (!pv.is_string()) throw std::runtime_error("colorPrimaries is not a text");
      std::string low = mediainfo::ascii_lower(pv.get<std::string>());
      for (auto& [k, name] : config::CS_COLOR_PRIMARIES_LABELS)
        if (low == k) label = std::string(name);
      if (!label) label = mediainfo::upper_ascii(pv.get<std::string>());
    }
    if (label && h) f.push_back(*label + " " + text_of(v, "hdr"));
    else if (label) f.push_back(*label);
    else f.push_back(text_of(v, "hdr"));
  }
  return join(f);
}

namespace {
// Used by both the audio line and the audio groups, so a track is named the same in both. A track
// without a codec gets no name even if it has a `label`.
std::optional<std::string> audio_codec_label(const Json& a) {
  if (!present(a, "codec")) return std::nullopt;
  if (present(a, "label")) return text_of(a, "label");
  const Json& prof = value_of(a, "profile");
  return mediainfo::_media_info_audio_label(
      text_of(a, "codec"), prof.is_string() ? std::optional<std::string>(prof.get<std::string>()) : std::nullopt);
}
}  // namespace

std::string _cs_audio_line(const Json& a) {
  std::vector<std::string> f;
  if (auto l = audio_codec_label(a)) f.push_back(*l);
  if (auto c = _cs_fmt_channels(value_of(a, "channels"), value_of(a, "channelLayout")); c && !c->empty())
    f.push_back(*c);
  if (auto s = _cs_fmt_samplerate(value_of(a, "sampleRate")); s && !s->empty()) f.push_back(*s);
  if (auto b = _cs_fmt_bitrate(value_of(a, "bitrate")); b && !b->empty()) f.push_back(*b);
  return join(f);
}

std::optional<std::string> _cs_subtitles_line(const Json& subtitles) {
  if (!subtitles.is_array() || subtitles.empty()) return std::nullopt;
  std::vector<std::string> segs;
  for (const Json& t : subtitles) {
    std::string name = present(t, "language") ? text_of(t, "language") : "Unknown";
    // Only a JSON true counts as forced; the number 1 or the text "true" does not. A forced
    // English SRT track reads "English (SRT, Forced)".
    bool forced = value_of(t, "forced") == Json(true);
    if (present(t, "format")) segs.push_back(name + " (" + text_of(t, "format") + (forced ? ", Forced)" : ")"));
    else segs.push_back(forced ? name + " (Forced)" : name);
  }
  return join(segs);
}

// ---- Track groups ----

namespace {
using KeyFn = std::function<std::optional<std::string>(const Json&)>;
using NameFn = std::function<std::optional<std::string>(const Json&)>;

// Groups tracks by the key's text, in order of first appearance, which is why a vector is searched
// instead of using a sorted map. Tracks without a key share the group with the empty label. The
// groups hold pointers into `tracks`, valid only during this call.
Json group_tracks(const Json& tracks, const KeyFn& key_fn, const NameFn& name_fn) {
  std::vector<std::pair<std::string, std::vector<const Json*>>> groups;
  if (tracks.is_array())
    for (const Json& t : tracks) {
      std::string label = key_fn(t).value_or("");
      auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == label; });
      if (it == groups.end()) {
        groups.push_back({label, {}});
        // push_back may move the vector's storage, so the iterator is taken again after it.
        it = groups.end() - 1;
      }
      it->second.push_back(&t);
    }
  Json out = Json::array();
  for (auto& [label, raw] : groups) {
    std::vector<std::pair<std::optional<std::string>, const Json*>> pairs;
    // Names are counted over the whole group before any item is written, since the first of two
    // equal names must already know about the second. Two English tracks titled "Main" and
    // "Commentary" become "English (Main)" and "English (Commentary)", while a single one stays
    // "English".
    std::map<std::string, int> counts;
    for (const Json* t : raw) {
      auto name = name_fn(*t);
      if (name) counts[*name]++;
      pairs.push_back({name, t});
    }
    Json items = Json::array();
    for (auto& [name, t] : pairs) {
      // A track without a name adds no item, but its group is still listed, possibly with an empty
      // list.
      if (!name) continue;
      const Json& title_v = value_of(*t, "title");
      std::string title = title_v.is_string() ? mediainfo::strip_unicode(title_v.get<std::string>()) : "";
      if (counts[*name] > 1 && !title.empty()) items.push_back(*name + " (" + title + ")");
      else items.push_back(*name);
    }
    out.push_back(Json{{"label", label}, {"items", items}});
  }
  return out;
}
}  // namespace

Json _cs_audio_groups(const Json& audio) {
  return group_tracks(
      audio,
      [](const Json& a) -> std::optional<std::string> {
        std::vector<std::string> parts;
        if (auto l = audio_codec_label(a)) parts.push_back(*l);
        if (auto c = _cs_fmt_channels(value_of(a, "channels"), value_of(a, "channelLayout")); c && !c->empty())
          parts.push_back(*c);
        std::string key;
        // The label is codec and channels only, so tracks that differ in bitrate or sample rate
        // fall into one group.
        for (size_t i = 0; i < parts.size(); ++i) key += (i ? " " : "") + parts[i];
        return key;
      },
      [](const Json& a) -> std::optional<std::string> {
        // An audio track without a language stays unnamed and is skipped, whereas a subtitle track
        // is listed as "Unknown".
        if (!present(a, "language")) return std::nullopt;
        return text_of(a, "language");
      });
}

Json _cs_subtitle_groups(const Json& subtitles) {
  return group_tracks(
      subtitles,
      [](const Json& t) -> std::optional<std::string> {
        if (!present(t, "format")) return std::nullopt;
        return text_of(t, "format");
      },
      [](const Json& t) -> std::optional<std::string> {
        std::string name = present(t, "language") ? text_of(t, "language") : "Unknown";
        if (value_of(t, "forced") == Json(true)) name += " (Forced)";
        return name;
      });
}

// Returns the indexes in `times` where a new stretch begins; neighbouring times behind the same
// keyframe stay together. Keyframes 0, 2, 4 and times 0.5, 1.5, 3, 9, 9.5 give keyframe numbers 0,
// 0, 1, 4, 4 and so the starts 0, 2, 3. `keyframes` must be in ascending order for the binary
// search.
std::vector<size_t> _cs_pass_stretches(const std::vector<double>& keyframes, const std::vector<double>& times) {
  std::vector<size_t> starts;
  if (times.empty()) return starts;
  starts.push_back(0);
  double step = 0;
  // The step is the smallest positive gap, so repeated keyframes are ignored and the guess past
  // the last one read leans toward more stretches, not fewer.
  for (size_t k = 1; k < keyframes.size(); ++k)
    if (const double gap = keyframes[k] - keyframes[k - 1]; gap > 0 && (step == 0 || gap < step)) step = gap;
  // Fewer than two distinct keyframes give no step, and everything stays in one stretch. This
  // return also guarantees that `keyframes` is not empty when `back()` is called below.
  if (!(step > 0) || !std::isfinite(step)) return starts;
  // The number of the keyframe at or before `t`: those read, then one every `step` past the last. A time
  // before the first keyframe decodes from the start of the clip, as the first stretch does.
  auto keyframe_before = [&](double t) -> double {
    if (t >= keyframes.back())
      return static_cast<double>(keyframes.size() - 1) + std::floor((t - keyframes.back()) / step);
    return static_cast<double>(
        std::max<std::ptrdiff_t>(0, std::upper_bound(keyframes.begin(), keyframes.end(), t) - keyframes.begin() - 1));
  };
  for (size_t i = 1; i < times.size(); ++i)
    if (keyframe_before(times[i]) != keyframe_before(times[i - 1])) starts.push_back(i);
  return starts;
}

}  // namespace tarv::contactsheet
