/*
 * Turns the tag texts and header facts of one picture into labelled report rows and technical
 * fields. Tags travel as a list of name and text pairs: tag_list_from_json builds it and can add
 * the ExifIFD/ and GPSInfo/ prefixes that the later lookups spell out, so bare names miss the
 * exposure and GPS rows. _media_info_image_metadata makes camera rows from the tags it knows and
 * advanced rows from the rest. _media_info_image_technical asks the file's own header first and
 * falls back to frame tags and side data. A value that cannot be read travels as an empty
 * optional, and the only shared state is constant tables.
 */
#include "mediainfo/image_rows.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "foundation/pyfmt.h"
#include "foundation/regex.h"
#include "mediainfo/json_util.h"
#include "mediainfo/stream_labels.h"
#include "mediainfo/text_util.h"

namespace tarv::mediainfo {

using foundation::format_f;
using foundation::format_g;

namespace {
// The UTF-8 bytes of the middle dot U+00B7 with a blank on each side; it joins the parts of one
// row value.
const char* const MIDDOT = " \xC2\xB7 ";

std::optional<double> read_decimal(std::string_view t) { return parse_float_text(t); }

// Whole number nearest to v (halves to even) as text, exact for any finite double (no integer overflow).
std::string round_text(double v) { return format_f(std::nearbyint(v), 0); }
// A density that fits a pair of integers; absurd values give none.
std::optional<int64_t> round_small(double v) {
  // Casting a double outside the range of int64_t is undefined, so the limit is tested before the
  // cast. Below 1e15 a double still holds every whole number exactly.
  if (!std::isfinite(v) || std::fabs(v) > 1e15) return std::nullopt;
  // In the default rounding mode a half goes to the even neighbour: 72.5 gives 72, 73.5 gives 74.
  return static_cast<int64_t>(std::nearbyint(v));
}

// False for infinities and NaN, which a division or a reciprocal of tag values can produce.
bool finite(double v) { return std::isfinite(v); }
}  // namespace

// ---------------------------------------------------------------- EXIF values

std::vector<std::optional<double>> _media_info_exif_numbers(const std::optional<std::string>& value) {
  // One entry per comma-separated part, in order. A part that cannot be read keeps its place as an
  // empty entry, so callers can tell an unreadable value from an absent one: "48:1, x, 0:1" gives
  // 48, empty, 0.
  std::vector<std::optional<double>> out;
  if (!value || value->empty()) return out;
  std::string_view s = *value;
  size_t start = 0;
  // With `<=` a trailing comma leads to one more pass at start == size(), where substr is still
  // valid and gives an empty part.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string part =
        strip_unicode(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Blank parts are dropped without an entry, so "1,,3" gives two entries and the 3 moves up to
    // second place.
    if (!part.empty()) {
      // A rational is written num:den by ffprobe, num/den by writers of ASCII values.
      size_t colon = part.find(':');
      if (colon == std::string::npos) colon = part.find('/');
      if (colon != std::string::npos) {
        auto num = read_decimal(std::string_view(part).substr(0, colon));
        auto den = read_decimal(std::string_view(part).substr(colon + 1));
        // A zero denominator gives an empty entry, not an infinity. A tiny one can still overflow
        // the quotient, so the exposure and GPS code tests finite() again.
        if (num && den && *den != 0.0) out.emplace_back(*num / *den);
        else out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(read_decimal(part));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Takes the first entry only: "400, 800" gives 400. An unreadable first entry gives none even when
// a later one could be read.
std::optional<double> _media_info_exif_number(const std::optional<std::string>& value) {
  auto list = _media_info_exif_numbers(value);
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::optional<std::string> _media_info_exposure_time(const std::optional<std::string>& value) {
  auto t = _media_info_exif_number(value);
  // Comparisons with NaN are false, so `*t <= 0` alone would let it through.
  if (!t || std::isnan(*t) || *t <= 0) return std::nullopt;
  // From one second up the time is a decimal; below that it is a rounded reciprocal. 1:250 is
  // 0.004, whose inverse 250 gives "1/250 s", and 0.3 gives "1/3 s".
  if (*t >= 1) return format_g(*t, 6) + " s";
  double inv = 1.0 / *t;
  // The reciprocal of a subnormal time overflows to infinity, which has no meaning as a fraction.
  if (!finite(inv)) return std::nullopt;
  return "1/" + round_text(inv) + " s";
}

// Fixed notation with at least one decimal, then cut back: with two digits, 2.8 goes through
// "2.80" to "2.8".
std::string _media_info_short_number(double value, int digits) {
  std::string s = format_f(value, std::max(1, digits));
  // Zeros are cut only behind a decimal point; in a text without one they belong to the whole
  // number.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    // 50 goes through "50.00" to "50." and loses its bare point here.
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// A zero on either axis is no usable density and gives no label. Equal axes are written once, "300
// dpi"; others as "300 × 150 dpi", the sign being UTF-8 bytes.
std::optional<std::string> _media_info_dpi_label(const std::optional<std::pair<int64_t, int64_t>>& dpi) {
  if (!dpi || dpi->first == 0 || dpi->second == 0) return std::nullopt;
  if (dpi->first == dpi->second) return std::to_string(dpi->first) + " dpi";
  return std::to_string(dpi->first) + " \xC3\x97 " + std::to_string(dpi->second) + " dpi";
}

namespace {
// The first entry whose whole name matches, case included. A tag that is present but blank gives
// an empty string rather than none, so callers test for both.
std::optional<std::string> tag_value(const TagList& tags, std::string_view key) {
  for (auto& [k, v] : tags)
    if (k == key) return v;
  return std::nullopt;
}
}  // namespace

// Needs both coordinates and gives none when either is missing or unreadable; the altitude is
// optional and is added only when it can be read.
std::optional<std::string> _media_info_gps_label(const TagList& tags) {
  // Degrees, minutes and seconds as three rationals; writers of ASCII values also give decimal degrees, or
  // degrees and decimal minutes, separated by commas or blanks.
  auto coord = [&](const char* name) -> std::optional<double> {
    auto text = tag_value(tags, std::string("GPSInfo/") + name);
    auto list = _media_info_exif_numbers(text);
    // One unreadable entry may be numbers parted by blanks, such as "48 51 29.5". Commas in place
    // of the blanks let the same parser read them as three entries; a run of blanks does no harm
    // because empty parts are dropped. A text that already gave numbers is not read again.
    if (text && list.size() == 1 && !list[0]) {
      std::string commas = *text;
      std::replace_if(
          commas.begin(), commas.end(), [](char c) { return c == ' ' || c == '\t'; }, ',');
      list = _media_info_exif_numbers(commas);
    }
    // A coordinate has one to three parts; a longer list is some other value.
    if (list.empty() || list.size() > 3) return std::nullopt;
    // One unreadable part voids the whole coordinate, since counting it as zero would silently
    // move the place.
    for (auto& e : list)
      if (!e || !finite(*e)) return std::nullopt;
    double v = *list[0];
    // Minutes are sixtieths and seconds 3600ths of a degree: 48, 51 and 29.52 give 48 + 0.85 +
    // 0.0082 = 48.8582.
    if (list.size() > 1) v += *list[1] / 60.0;
    if (list.size() > 2) v += *list[2] / 3600.0;
    return v;
  };
  auto lat = coord("GPSLatitude"), lon = coord("GPSLongitude");
  if (!lat || !lon) return std::nullopt;
  // The hemisphere letter comes from the reference tag; an absent, empty or blank one gives the
  // fallback.
  auto letter = [&](const char* key, const char* fallback) {
    auto v = tag_value(tags, key);
    std::string t = (v && !v->empty()) ? strip_unicode(*v) : std::string(fallback);
    if (t.empty()) return std::string(fallback);
    // first character (UTF-8 aware)
    size_t n = 1;
    // The lead byte of a UTF-8 character tells its length: two bytes from 0xC0, three from 0xE0,
    // four from 0xF0. Cutting after one byte could leave half a character in the label.
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    return t.substr(0, std::min(n, t.size()));
  };
  // A signed decimal degree (no hemisphere letter needed) names the other hemisphere when negative.
  auto side = [](double v, std::string l) {
    if (v >= 0) return l;
    // Only these four letters are swapped; another one stays as it is. The text prints the
    // absolute value, so the letter alone carries the sign: -33.86 without a reference tag gives
    // "33.860000° S".
    static const std::pair<const char*, const char*> OPPOSITE[] = {{"N", "S"}, {"S", "N"}, {"E", "W"}, {"W", "E"}};
    for (const auto& [a, b] : OPPOSITE)
      if (l == a) return std::string(b);
    return l;
  };
  std::string text = format_f(std::fabs(*lat), 6) + "\xC2\xB0 " + side(*lat, letter("GPSInfo/GPSLatitudeRef", "N")) +
                     ", " + format_f(std::fabs(*lon), 6) + "\xC2\xB0 " +
                     side(*lon, letter("GPSInfo/GPSLongitudeRef", "E"));
  auto alt = _media_info_exif_number(tag_value(tags, "GPSInfo/GPSAltitude"));
  if (alt) {
    auto ref = tag_value(tags, "GPSInfo/GPSAltitudeRef");
    // EXIF keeps the sign of an altitude in this separate tag: 1 means below sea level and puts a
    // minus before the number. A missing or empty reference counts as 0, above it.
    std::string r = (ref && !ref->empty()) ? strip_unicode(*ref) : "0";
    text += MIDDOT;
    if (r == "1") text += "-";
    text += _media_info_short_number(*alt) + " m";
  }
  return text;
}

// Bit 0 tells whether the flash fired, bits 3 and 4 hold its mode, and the other bits are ignored.
// 25 is binary 11001: mode 3 and bit 0 set, so "Auto, fired". 16 has mode 2 and bit 0 clear, so
// "Off, did not fire".
std::optional<std::string> _media_info_flash_label(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto v = parse_int_text(*value);
  if (!v) return std::nullopt;
  int64_t mode = (*v >> 3) & 3;
  std::string fired = (*v & 1) ? "fired" : "did not fire";
  if (mode == 0) {
    // With mode 0 the phrase stands alone and needs a capital; both phrases begin with a small
    // ASCII letter, so shifting the character code is enough.
    fired[0] = static_cast<char>(fired[0] - 'a' + 'A');
    return fired;
  }
  const char* m = mode == 1 ? "On" : mode == 2 ? "Off" : "Auto";
  return std::string(m) + ", " + fired;
}

// ---------------------------------------------------------------- tag names

std::string normalize_exif_tag_name(const std::string& name) {
  // Names that get the "ExifIFD/" prefix when they come without a directory: "FNumber" becomes
  // "ExifIFD/FNumber", while "Make" is not listed and stays bare. A new ExifIFD/ lookup by name
  // finds a bare tag only when its name is added here too.
  static const std::set<std::string> exif_ifd = {"ExposureTime",
                                                 "FNumber",
                                                 "ExposureProgram",
                                                 "SpectralSensitivity",
                                                 "ISOSpeedRatings",
                                                 "PhotographicSensitivity",
                                                 "OECF",
                                                 "ExifVersion",
                                                 "DateTimeOriginal",
                                                 "DateTimeDigitized",
                                                 "ComponentsConfiguration",
                                                 "CompressedBitsPerPixel",
                                                 "ShutterSpeedValue",
                                                 "ApertureValue",
                                                 "BrightnessValue",
                                                 "ExposureBiasValue",
                                                 "MaxApertureValue",
                                                 "SubjectDistance",
                                                 "MeteringMode",
                                                 "LightSource",
                                                 "Flash",
                                                 "FocalLength",
                                                 "SubjectArea",
                                                 "MakerNote",
                                                 "UserComment",
                                                 "SubSecTime",
                                                 "SubSecTimeOriginal",
                                                 "SubSecTimeDigitized",
                                                 "FlashpixVersion",
                                                 "ColorSpace",
                                                 "PixelXDimension",
                                                 "PixelYDimension",
                                                 "RelatedSoundFile",
                                                 "FlashEnergy",
                                                 "SpatialFrequencyResponse",
                                                 "FocalPlaneXResolution",
                                                 "FocalPlaneYResolution",
                                                 "FocalPlaneResolutionUnit",
                                                 "SubjectLocation",
                                                 "ExposureIndex",
                                                 "SensingMethod",
                                                 "FileSource",
                                                 "SceneType",
                                                 "CFAPattern",
                                                 "CustomRendered",
                                                 "ExposureMode",
                                                 "WhiteBalance",
                                                 "DigitalZoomRatio",
                                                 "FocalLengthIn35mmFilm",
                                                 "SceneCaptureType",
                                                 "GainControl",
                                                 "Contrast",
                                                 "Saturation",
                                                 "Sharpness",
                                                 "DeviceSettingDescription",
                                                 "SubjectDistanceRange",
                                                 "ImageUniqueID",
                                                 "LensModel",
                                                 "LensMake",
                                                 "LensSpecification",
                                                 "LensSerialNumber",
                                                 "BodySerialNumber",
                                                 "CameraOwnerName",
                                                 "InteroperabilityIndex",
                                                 "InteroperabilityVersion",
                                                 "Gamma"};
  // A name that already has a directory passes unchanged, so normalizing twice gives the same
  // result.
  if (name.find('/') != std::string::npos) return name;
  if (exif_ifd.count(name)) return "ExifIFD/" + name;
  // The bare name "GPS" is left alone; longer ones such as "GPSAltitude" become
  // "GPSInfo/GPSAltitude".
  if (starts_with(name, "GPS") && name != "GPS") return "GPSInfo/" + name;
  // Exactly four hexadecimal digits after the prefix are required, so std::stoul below can neither
  // throw for want of digits nor overflow.
  if (name.size() == 6 && (starts_with(name, "0x") || starts_with(name, "0X")) &&
      name.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
    // Tags without a name that ffprobe writes in hexadecimal: the Exif sub-IFD range.
    auto hex = std::stoul("0" + name.substr(2), nullptr, 16);
    // The digits are raised to capitals because the lookups and EXIF_HEX_NAMES are written that
    // way: "0xa434" becomes "ExifIFD/0xA434". "0x0132" is below the range and stays as it is.
    if (hex >= 0x8800 && hex <= 0xA4FF) return "ExifIFD/0x" + upper_ascii(name.substr(2));
  }
  return name;
}

TagList tag_list_from_json(const Json* tags, bool normalize_names) {
  TagList out;
  // A null pointer or a value that is no JSON object gives an empty list, not an error.
  if (!tags || !tags->is_object()) return out;
  for (auto it = tags->begin(); it != tags->end(); ++it) {
    auto v = json_text(&it.value());
    std::string name = it.key();
    // Two keys can become the same name here, "FNumber" and "ExifIFD/FNumber" for example. The
    // list keeps both: tag_value then finds the first, while _media_info_image_metadata keeps the
    // last value that is not blank.
    if (normalize_names) name = normalize_exif_tag_name(name);
    // A value without a text form keeps its name with an empty text, so tag_value still finds the
    // tag.
    out.emplace_back(name, v ? strip_unicode(*v) : std::string());
  }
  return out;
}

// ---------------------------------------------------------------- metadata rows

namespace {
// Tags about how the picture is stored, kept out of the advanced rows. They are compared with the
// last part of a name, after any directory prefix.
const std::set<std::string> EXIF_STRUCTURAL = {"BitsPerSample",
                                               "ComponentsConfiguration",
                                               "Compression",
                                               "ExifVersion",
                                               "ExtraSamples",
                                               "FillOrder",
                                               "FlashpixVersion",
                                               "GPSVersionID",
                                               "ImageLength",
                                               "ImageWidth",
                                               "InteroperabilityIndex",
                                               "InteroperabilityVersion",
                                               "JPEGInterchangeFormat",
                                               "JPEGInterchangeFormatLength",
                                               "MakerNote",
                                               "NewSubfileType",
                                               "Orientation",
                                               "PhotometricInterpretation",
                                               "PixelXDimension",
                                               "PixelYDimension",
                                               "PlanarConfiguration",
                                               "Predictor",
                                               "PrintImageMatching",
                                               "ResolutionUnit",
                                               "RowsPerStrip",
                                               "SampleFormat",
                                               "SamplesPerPixel",
                                               "StripByteCounts",
                                               "StripOffsets",
                                               "SubIFDs",
                                               "TileByteCounts",
                                               "TileLength",
                                               "TileOffsets",
                                               "TileWidth",
                                               "XResolution",
                                               "YCbCrPositioning",
                                               "YCbCrSubSampling",
                                               "YResolution"};
// Captions for tags known only by number. Keys have a small x and capital digits, the form that
// both normalize_exif_tag_name and the lookup produce.
const std::map<std::string, std::string> EXIF_HEX_NAMES = {{"0x8830", "Sensitivity type"},
                                                           {"0x8832", "Recommended exposure index"},
                                                           {"0x9010", "Offset time"},
                                                           {"0x9011", "Offset time original"},
                                                           {"0x9012", "Offset time digitized"},
                                                           {"0x9290", "Subsec time"},
                                                           {"0x9291", "Subsec time original"},
                                                           {"0x9292", "Subsec time digitized"},
                                                           {"0xA420", "Image unique ID"},
                                                           {"0xA430", "Camera owner"},
                                                           {"0xA431", "Body serial number"},
                                                           {"0xA432", "Lens specification"},
                                                           {"0xA433", "Lens make"},
                                                           {"0xA434", "Lens model"},
                                                           {"0xA435", "Lens serial number"}};
// Captions that replace the derived one: "DateTime" would otherwise read "Date time".
const std::map<std::string, std::string> EXIF_LABELS = {
    {"ColorSpace", "EXIF color space"}, {"DateTime", "Date modified"}, {"DateTimeDigitized", "Date digitized"}};
// Words for the numeric codes of some tags, by tag name without its directory and then by code. A
// code that is not listed is shown as its number.
const std::map<std::string, std::map<int64_t, std::string>> EXIF_VALUE_NAMES = {
    {"ColorSpace", {{1, "sRGB"}, {2, "Adobe RGB"}, {65535, "Uncalibrated"}}},
    {"ExposureMode", {{0, "Auto"}, {1, "Manual"}, {2, "Auto bracket"}}},
    {"ExposureProgram",
     {{0, "Not defined"},
      {1, "Manual"},
      {2, "Normal program"},
      {3, "Aperture priority"},
      {4, "Shutter priority"},
      {5, "Creative"},
      {6, "Action"},
      {7, "Portrait"},
      {8, "Landscape"}}},
    {"MeteringMode",
     {{0, "Unknown"},
      {1, "Average"},
      {2, "Center-weighted average"},
      {3, "Spot"},
      {4, "Multi-spot"},
      {5, "Pattern"},
      {6, "Partial"},
      {255, "Other"}}},
    {"SceneCaptureType", {{0, "Standard"}, {1, "Landscape"}, {2, "Portrait"}, {3, "Night"}}},
    {"SensingMethod",
     {{1, "Not defined"},
      {2, "One-chip color area"},
      {3, "Two-chip color area"},
      {4, "Three-chip color area"},
      {5, "Color sequential area"},
      {7, "Trilinear"},
      {8, "Color sequential linear"}}},
    {"WhiteBalance", {{0, "Auto"}, {1, "Manual"}}}};

// Rewrites only the colons of the date: "2024:05:01 12:30:00" becomes "2024-05-01 12:30:00".
// DOTALL lets the tail hold line breaks, and a text of another form comes back unchanged.
std::string date_form(const std::string& v) {
  static const foundation::Regex re(R"((\d{4}):(\d{2}):(\d{2})(.*))", foundation::Regex::DOTALL);
  auto m = re.match(v);
  if (!m) return v;
  return m->group(1) + "-" + m->group(2) + "-" + m->group(3) + m->group(4);
}

Json row(const std::string& label, const std::string& value) { return Json{{"label", label}, {"value", value}}; }

// These three tests cover ASCII alone and do not depend on the locale; the bytes of a multi-byte
// UTF-8 character match none of them.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Makes a caption from a joined tag name in passes: part off GPS, split at capitals, tidy the
// blanks, then set the case. "GPSImgDirection" goes through "GPS ImgDirection", "GPS Img
// Direction" and "Gps img direction" to "GPS img direction".
std::string derive_caption(const std::string& name) {
  std::string a;
  for (size_t i = 0; i < name.size(); ++i) {
    a += name[i];
    // The G is already written, so "PS " completes the word, and skipping two characters avoids
    // writing P and S again. The blank is needed because the next pass sees no word break between
    // two capitals.
    if (name.compare(i, 3, "GPS") == 0) {
      a += "PS ";
      i += 2;
    }
  }
  std::string b;
  for (size_t i = 0; i < a.size(); ++i) {
    // A capital starts a new word only after a small letter or a digit, so a run of capitals such
    // as "ISO" stays whole.
    if (i > 0 && is_upper(a[i]) && (is_lower(a[i - 1]) || is_digit(a[i - 1]))) b += ' ';
    b += a[i];
  }
  // collapse white space and trim
  std::string c;
  bool space = false;
  for (char ch : b) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
      space = true;
      continue;
    }
    // A blank is written only when another character follows and something stands before it, which
    // trims both ends and reduces each run to one blank.
    if (space && !c.empty()) c += ' ';
    space = false;
    c += ch;
  }
  bool has_letter = false, all_caps = true;
  for (char ch : c) {
    if (is_lower(ch)) has_letter = true, all_caps = false;
    if (is_upper(ch)) has_letter = true;
  }
  // A caption all in capitals, such as "ISO", is an abbreviation and keeps its case; any other
  // gets small letters after its first.
  if (!(has_letter && all_caps)) {
    c = ascii_lower(c);
    if (!c.empty() && is_lower(c[0])) c[0] = static_cast<char>(c[0] - 'a' + 'A');
  }
  // Lowering has turned a leading GPS into "Gps". The replacement does not contain the searched
  // text, so the loop ends.
  for (size_t pos; (pos = c.find("Gps")) != std::string::npos;) c.replace(pos, 3, "GPS");
  return c;
}
}  // namespace

// The order matters: repeated tags are merged, take() then marks what the camera rows use, and the
// last loop lists what is unmarked. A taken tag counts as used even when its value makes no row,
// so an FNumber of 0:1 appears in neither list.
ImageMetadata _media_info_image_metadata(const TagList& input) {
  ImageMetadata md;
  TagList tags;
  for (auto& [k, v] : input) {
    std::string t = strip_unicode(v);
    // With blank tags dropped, take() never returns an empty text, and a blank first choice does
    // not hide a later alternative.
    if (t.empty()) continue;
    bool replaced = false;
    // A repeated name keeps its first place in the list but takes the last value.
    for (auto& [k2, v2] : tags)
      if (k2 == k) {
        v2 = t;
        replaced = true;
      }
    if (!replaced) tags.emplace_back(k, t);
  }
  std::set<std::string> used;
  // Returns the first key that is present and marks only that one. With both Artist and Author
  // set, the Author row shows Artist and the other tag remains for the advanced rows.
  auto take = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* key : keys)
      if (auto v = tag_value(tags, key)) {
        used.insert(key);
        return v;
      }
    return std::nullopt;
  };
  auto& cam = md.camera;
  auto make = take({"Make"}), model = take({"Model"});
  {
    std::string value;
    // A model that already begins with the maker's name, case ignored, stands alone: "Acme" and
    // "ACME X1" give "ACME X1", while "Acme" and "X1" give "Acme X1".
    if (make && model && starts_with(ascii_lower(*model), ascii_lower(*make))) value = *model;
    else if (make && model) value = *make + " " + *model;
    else if (make) value = *make;
    else if (model) value = *model;
    if (!value.empty()) cam.push_back(row("Camera", value));
  }
  // The lens model under its number or under its name, whichever form the reader gave.
  if (auto lens = take({"ExifIFD/0xA434", "ExifIFD/LensModel"})) cam.push_back(row("Lens", *lens));
  if (auto taken = take({"ExifIFD/DateTimeOriginal"})) {
    std::string d = date_form(*taken);
    // The offset is taken only next to a date; without one it stays unmarked and appears among the
    // advanced rows.
    if (auto off = take({"ExifIFD/0x9011"})) d += " " + *off;
    cam.push_back(row("Date taken", d));
  }
  {
    std::vector<std::string> parts;
    // Each part is left out when its tag is missing or unusable, and the rest are joined in this
    // fixed order, as in "1/250 s · f/2.8 · ISO 400 · +0.3 EV".
    if (auto e = _media_info_exposure_time(take({"ExifIFD/ExposureTime"}))) parts.push_back(*e);
    auto fnum = _media_info_exif_number(take({"ExifIFD/FNumber"}));
    if (fnum && *fnum != 0) parts.push_back("f/" + _media_info_short_number(*fnum));
    if (auto iso = take({"ExifIFD/ISOSpeedRatings", "ExifIFD/PhotographicSensitivity"})) {
      // A list of speeds shows its first alone. Without a comma find() gives npos, and substr then
      // takes the whole text.
      std::string first = iso->substr(0, iso->find(','));
      parts.push_back("ISO " + strip_unicode(first));
    }
    auto bias = _media_info_exif_number(take({"ExifIFD/ExposureBiasValue"}));
    if (bias && *bias != 0) {
      // One decimal with the sign always written: 1:3 gives "+0.3 EV" and -2:3 gives "-0.7 EV".
      // Zero bias was passed over above.
      std::string b = format_f(*bias, 1);
      if (!starts_with(b, "-")) b = "+" + b;
      parts.push_back(b + " EV");
    }
    if (!parts.empty()) {
      std::string v;
      for (size_t i = 0; i < parts.size(); ++i) v += (i ? MIDDOT : "") + parts[i];
      cam.push_back(row("Exposure", v));
    }
  }
  {
    auto focal = _media_info_exif_number(take({"ExifIFD/FocalLength"}));
    if (focal && *focal != 0) {
      std::string text = _media_info_short_number(*focal) + " mm";
      // Taken only when there is a focal length to put it beside; otherwise the tag stays for the
      // advanced rows.
      auto eq = _media_info_exif_number(take({"ExifIFD/FocalLengthIn35mmFilm"}));
      // The equivalent is shown only when it differs after rounding: 4.2 and 26 give "4.2 mm (26
      // mm equiv.)", but 50 and 50 give "50 mm" alone. The finite() tests keep infinities out of
      // the comparison and the text.
      if (eq && *eq != 0 && finite(*eq) && finite(*focal) && std::nearbyint(*eq) != std::nearbyint(*focal))
        text += " (" + round_text(*eq) + " mm equiv.)";
      cam.push_back(row("Focal length", text));
    }
  }
  if (auto v = take({"Software"})) cam.push_back(row("Software", *v));
  if (auto v = take({"XMP/Title"})) cam.push_back(row("Title", *v));
  if (auto v = take({"Artist", "Author", "XMP/Creator"})) cam.push_back(row("Author", *v));
  if (auto v = take({"Copyright", "XMP/Rights"})) cam.push_back(row("Copyright", *v));
  // The first of these sources that is present fills the row; the others stay unmarked and can
  // still appear in the advanced rows.
  if (auto v = take({"ImageDescription", "Description", "XMP/Description", "Title", "Comment"}))
    cam.push_back(row("Description", *v));
  // The position tags are marked only after a label was made, so coordinates that could not be
  // read remain visible in their raw form. The prefix "GPSInfo/GPSL" covers latitude, longitude
  // and both their references.
  if (auto gps = _media_info_gps_label(tags)) {
    for (auto& [k, v] : tags)
      if (starts_with(k, "GPSInfo/GPSL") || starts_with(k, "GPSInfo/GPSAltitude")) used.insert(k);
    cam.push_back(row("GPS location", *gps));
    md.has_gps = true;
  }
  // One signed fraction of whole numbers; with fullmatch a list of fractions or a longer text does
  // not count.
  static const foundation::Regex rational(R"(-?\d+:\d+)");
  for (auto& [key, value] : tags) {
    if (used.count(key)) continue;
    // Skipping, captions and value names go by the part after the last slash, so the same tag is
    // treated alike with or without its directory.
    size_t slash = key.rfind('/');
    std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    if (EXIF_STRUCTURAL.count(name)) continue;
    std::string caption;
    if (starts_with(name, "0x")) {
      // Capital digits match the table's keys even when the list was built without normalized
      // names. A number missing from the table has no caption and gets no row.
      std::string up = "0x" + upper_ascii(name.substr(2));
      auto it = EXIF_HEX_NAMES.find(up);
      if (it == EXIF_HEX_NAMES.end()) continue;
      caption = it->second;
    } else {
      caption = derive_caption(name);
    }
    // The fixed labels come last and so override the caption chosen above.
    if (auto it = EXIF_LABELS.find(name); it != EXIF_LABELS.end()) caption = it->second;
    std::string shown = value;
    if (name == "UserComment") {
      auto text = _media_info_user_comment(value);
      if (!text) continue;  // empty, or of a character code the report does not read
      shown = *text;
    } else if (name == "Flash") {
      // A value that is no whole number gives no label and is shown as it stands.
      if (auto f = _media_info_flash_label(value)) shown = *f;
    } else if (starts_with(name, "DateTime")) {
      shown = date_form(value);
    } else if (auto vt = EXIF_VALUE_NAMES.find(name); vt != EXIF_VALUE_NAMES.end()) {
      // The raw text stays when the value is no whole number or its code has no name: MeteringMode
      // 5 shows "Pattern", 9 shows "9".
      if (auto code = parse_int_text(value))
        if (auto c = vt->second.find(*code); c != vt->second.end()) shown = c->second;
    } else {
      // Blanks are removed for the test only, so one beside the colon does not hide a fraction.
      // 1:3 shows as "0.3333", while 5:0 has no number and stays "5:0".
      std::string nospace;
      for (char c : value)
        if (c != ' ') nospace += c;
      if (rational.fullmatch(nospace)) {
        if (auto n = _media_info_exif_number(value)) shown = _media_info_short_number(*n, 4);
      }
    }
    md.advanced.push_back(row(caption, shown));
  }
  return md;
}

// Rebuilds the bytes when the value is a list of numbers, then decodes what follows the eight-byte
// character code. A value that is no such list is taken as text already decoded. None means that
// nothing is left to show or that the code is unknown.
std::optional<std::string> _media_info_user_comment(const std::string& value) {
  // The decoder writes an undefined-type field as its bytes in decimal, "65,  83,  67, ...".
  std::string bytes;
  bool listed = true;
  int digits = 0, number = 0;
  // The added comma closes the last number, which would otherwise never reach the branch that
  // stores it.
  for (char c : value + ",") {
    // A fourth digit falls through to the last branch and ends the list, so number stays below
    // 1000 and cannot overflow.
    if (c >= '0' && c <= '9' && digits < 3) {
      number = number * 10 + (c - '0');
      ++digits;
    } else if (c == ',' || c == ' ' || c == '\n' || c == '\r') {
      // A comma must come straight after a number: ",," or "65 ," makes the whole value plain
      // text. So does a number above 255, which is no byte.
      if (c == ',' && digits == 0) listed = false;
      if (digits && number > 255) listed = false;
      if (digits) bytes += static_cast<char>(number);
      digits = number = 0;
    } else {
      listed = false;
    }
    if (!listed) break;
  }
  // Fewer than eight bytes cannot hold the character code, so a real comment such as "12" is shown
  // as text and not read as one byte.
  if (!listed || bytes.size() < 8) {
    // Already text (a reader that decoded it).
    std::string t = strip_unicode(value);
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  }
  const std::string code = bytes.substr(0, 8);
  std::string body = bytes.substr(8), text;
  // The lengths are given because the codes contain zero bytes, at which a string built from the
  // literal alone would stop. A code of eight zero bytes is read like ASCII.
  if (code == std::string("ASCII\0\0\0", 8) || code == std::string(8, '\0')) {
    // The text ends at the first zero byte, which drops the padding; without one the whole body is
    // used.
    text = body.substr(0, body.find('\0'));
    text = utf8_replace(text);
  } else if (code == std::string("UNICODE\0", 8)) {
    // UCS-2 in the block's byte order, which the decoder does not pass on: the order whose first unit is not
    // a control character.
    const bool big = body.size() >= 2 && body[0] == 0 && body[1] != 0;
    // The bound i + 1 leaves out an odd last byte, which has no partner to form a unit.
    for (size_t i = 0; i + 1 < body.size(); i += 2) {
      // Bytes 0, 72 make `big` true and give 0 << 8 | 72 = 0x48, "H"; bytes 72, 0 give the same
      // unit through the other branch. Without the casts a byte above 0x7F could be negative and
      // fill the high bits.
      const unsigned u = big ? (static_cast<unsigned char>(body[i]) << 8 | static_cast<unsigned char>(body[i + 1]))
                             : (static_cast<unsigned char>(body[i + 1]) << 8 | static_cast<unsigned char>(body[i]));
      if (u == 0) break;
      // Writes the unit as UTF-8 in one, two or three bytes: 0xE9 becomes 0xC0 | 3 and 0x80 |
      // 0x29, that is C3 A9. Surrogate halves are no characters in themselves, so each becomes the
      // replacement character U+FFFD.
      if (u < 0x80) text += static_cast<char>(u);
      else if (u < 0x800) text += static_cast<char>(0xC0 | u >> 6), text += static_cast<char>(0x80 | (u & 0x3F));
      else if (u >= 0xD800 && u < 0xE000) text += "\xEF\xBF\xBD";
      else
        text += static_cast<char>(0xE0 | u >> 12), text += static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
            text += static_cast<char>(0x80 | (u & 0x3F));
    }
  } else {
    // Any other character code gives none, and the caller then leaves the row out.
    return std::nullopt;
  }
  text = strip_unicode(text);
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// ---------------------------------------------------------------- technical fields

std::optional<std::string> _media_info_color_mode(const std::string& pix_fmt, const std::string& codec_name) {
  // ffmpeg's pixel format names begin with their layout, so a prefix covers all depths and byte
  // orders: "yuv420p10le" is YCbCr and "gbrp" is RGB. A name that matches no prefix gives none.
  std::string pf = ascii_lower(pix_fmt);
  auto any = [&](std::initializer_list<const char*> ps) {
    for (const char* p : ps)
      if (starts_with(pf, p)) return true;
    return false;
  };
  // The codec is tested before the pixel format because a GIF may be decoded to RGB frames
  // although its file holds palette indices.
  if (codec_name == "gif" || any({"pal"})) return "Indexed (palette)";
  if (any({"gray", "ya", "y8", "y16"})) return "Grayscale";
  if (any({"yuv", "nv", "p01", "p21", "p41", "y2", "uyvy", "yuyv", "ayuv", "vuya"})) return "YCbCr";
  if (any({"rgb", "bgr", "gbr", "argb", "abgr", "0rgb", "0bgr", "x2"})) return "RGB";
  if (any({"cmyk"})) return "CMYK";
  return std::nullopt;
}

// The codec picks one branch for the header facts, and the shared steps after it fill only the
// gaps. The fields colorMode, compression, dpi and colorProfile are always present, null when
// unknown; declaredColorSpace, loop and frameDelay are added only when known. `frame` may be null.
Json _media_info_image_technical(const std::string& path, const std::string& codec_name, const std::string& pix_fmt,
                                 const std::optional<std::string>& profile, const Json* frame,
                                 const std::optional<WebpInfo>& webp, const std::optional<GifInfo>& gif) {
  // Names must be normalized here, or the lookup of "ExifIFD/ColorSpace" below would miss a bare
  // "ColorSpace".
  TagList tags = frame ? tag_list_from_json(member(*frame, "tags"), true) : TagList{};
  std::vector<std::string> side_types;
  if (frame)
    for (auto& e : array_or_empty(*frame, "side_data_list"))
      if (auto t = json_text(member(e, "side_data_type"))) side_types.push_back(*t);
  Json out = Json::object();
  auto cm = _media_info_color_mode(pix_fmt, codec_name);
  out["colorMode"] = cm ? Json(*cm) : Json(nullptr);
  std::optional<std::string> compression, profile_name, declared;
  std::optional<std::pair<int64_t, int64_t>> dpi;
  // A profile whose name cannot be read is still reported, as "Embedded".
  auto icc_or_embedded = [](const std::string& icc) { return _media_info_icc_name(icc).value_or("Embedded"); };
  if (codec_name == "mjpeg") {
    // A file without readable header facts goes on with an empty record: the label is then
    // "Lossy", followed by the caller's profile text if there is one.
    JpegInfo j = _media_info_jpeg_info(path).value_or(JpegInfo{});
    // The component count in the file overrides the mode guessed from the decoded pixel format.
    if (j.components && *j.components == 4) out["colorMode"] = "CMYK";
    std::vector<std::string> parts{j.sof && *j.sof == "Lossless" ? "Lossless" : "Lossy"};
    // The kind comes from the frame header or else from `profile`. "Lossless" is not repeated as a
    // kind, and a Progressive file of quality 85 reads "Lossy · Progressive · quality ~85".
    std::string kind = j.sof && !j.sof->empty() ? *j.sof : profile.value_or("");
    if (!kind.empty() && kind != "Lossless") parts.push_back(kind);
    if (j.quality && *j.quality != 0) parts.push_back("quality ~" + std::to_string(*j.quality));
    std::string c;
    for (size_t i = 0; i < parts.size(); ++i) c += (i ? MIDDOT : "") + parts[i];
    compression = c;
    dpi = j.dpi;
    if (j.icc && !j.icc->empty()) profile_name = icc_or_embedded(*j.icc);
  } else if (codec_name == "png") {
    PngInfo p = _media_info_png_info(path).value_or(PngInfo{});
    compression = p.interlaced ? "Lossless \xC2\xB7 Interlaced" : "Lossless";
    dpi = p.dpi;
    bool has_icc = p.icc && !p.icc->empty();
    bool has_name = p.iccName && !p.iccName->empty();
    // A name without profile data still counts as a profile. The name inside the profile is
    // preferred to the chunk's own, and "Embedded" is the last resort. The sRGB flag is looked at
    // only when there is neither.
    if (has_icc || has_name) {
      auto n = _media_info_icc_name(p.icc.value_or(""));
      if (n) profile_name = n;
      else if (has_name) profile_name = p.iccName;
      else profile_name = "Embedded";
    } else if (p.srgb) {
      declared = "sRGB";
    }
  } else if (codec_name == "webp" && webp) {
    // Unless the header says lossless, the label is "Lossy"; without any WebP facts this branch is
    // passed over and compression stays null.
    compression = webp->lossless.value_or(false) ? "Lossless" : "Lossy";
    if (webp->icc && !webp->icc->empty()) profile_name = icc_or_embedded(*webp->icc);
  } else if (codec_name == "gif") {
    compression = "Lossless \xC2\xB7 LZW";
  } else if (codec_name == "tiff") {
    // Keyed by the value of the TIFF Compression tag, number 259. A code that is not listed leaves
    // compression null.
    static const std::map<int64_t, std::string> TIFF = {{1, "Uncompressed"},
                                                        {2, "Lossless \xC2\xB7 CCITT"},
                                                        {3, "Lossless \xC2\xB7 CCITT G3"},
                                                        {4, "Lossless \xC2\xB7 CCITT G4"},
                                                        {5, "Lossless \xC2\xB7 LZW"},
                                                        {6, "Lossy \xC2\xB7 JPEG"},
                                                        {7, "Lossy \xC2\xB7 JPEG"},
                                                        {8, "Lossless \xC2\xB7 Deflate"},
                                                        {32773, "Lossless \xC2\xB7 PackBits"},
                                                        {32946, "Lossless \xC2\xB7 Deflate"},
                                                        {34925, "Lossless \xC2\xB7 LZMA"},
                                                        {50000, "Lossless \xC2\xB7 Zstandard"},
                                                        {50001, "WebP"}};
    std::string t = tag_value(tags, "Compression").value_or("");
    // ffprobe 5.1 gives TIFF frames no Compression tag: read it from the file's first directory.
    if (t.empty() && !tag_value(tags, "Compression"))
      if (auto c = tiff_ifd0_number(path, 259)) t = std::to_string(*c);
    // The TIFF standard makes 1, uncompressed, the default for an absent Compression tag.
    if (t.empty()) t = "1";
    if (auto code = parse_int_text(t))
      if (auto it = TIFF.find(*code); it != TIFF.end()) compression = it->second;
    // The colour mode is the file's photometric interpretation: the decoder hands a CMYK TIFF on as RGB.
    static const std::map<int64_t, std::string> PHOTOMETRIC = {{0, "Grayscale"},         {1, "Grayscale"}, {2, "RGB"},
                                                               {3, "Indexed (palette)"}, {5, "CMYK"},      {6, "YCbCr"},
                                                               {8, "CIE L*a*b*"}};
    // Tag 262 is PhotometricInterpretation. A value that is missing or not listed keeps the mode
    // derived from the pixel format.
    if (auto code = tiff_ifd0_number(path, 262))
      if (auto it = PHOTOMETRIC.find(*code); it != PHOTOMETRIC.end()) out["colorMode"] = it->second;
  } else if (codec_name == "bmp") {
    if (auto b = _media_info_bmp_info(path)) {
      compression = b->compression;
      dpi = b->dpi;
    }
  } else if (codec_name == "hevc" || codec_name == "av1") {
    compression = "Lossy";
  }
  if (!dpi) {
    auto xr = tag_value(tags, "XResolution");
    if (xr && !xr->empty()) {
      auto x = _media_info_exif_number(xr);
      auto y = _media_info_exif_number(tag_value(tags, "YResolution"));
      // A missing, unreadable or zero vertical density is taken as equal to the horizontal one.
      if (!y || *y == 0) y = x;
      std::string unit = strip_unicode(tag_value(tags, "ResolutionUnit").value_or(""));
      // An absent unit means 2, inches, which is the TIFF and EXIF default.
      if (unit.empty()) unit = "2";
      // Unit 1 means no absolute unit, so the two numbers give only a ratio and no density is
      // reported.
      if (x && *x != 0 && finite(*x) && y && finite(*y) && (unit == "2" || unit == "3")) {
        // Unit 3 counts per centimetre, and an inch has 2.54 of them: 118.11 * 2.54 = 299.9994,
        // which rounds to 300 dpi.
        double f = unit == "2" ? 1.0 : 2.54;
        auto rx = round_small(*x * f), ry = round_small(*y * f);
        if (rx && ry) dpi = std::make_pair(*rx, *ry);
      }
    }
  }
  // Side data is asked only when the header gave no profile; with several ICC entries the last one
  // names it.
  if (!profile_name && frame)
    for (auto& e : array_or_empty(*frame, "side_data_list"))
      if (json_text(member(e, "side_data_type")) == std::optional<std::string>("ICC profile"))
        profile_name = _media_info_clean(member(e, "name")).value_or("Embedded");
  // A file that only says it is sRGB (a PNG "sRGB" chunk, the EXIF colour space) embeds no profile.
  if (!declared && strip_unicode(tag_value(tags, "ExifIFD/ColorSpace").value_or("")) == "1") declared = "sRGB";
  out["compression"] = compression ? Json(*compression) : Json(nullptr);
  auto dl = _media_info_dpi_label(dpi);
  out["dpi"] = dl ? Json(*dl) : Json(nullptr);
  out["colorProfile"] = profile_name ? Json(*profile_name) : Json(nullptr);
  // An embedded profile outranks a mere declaration, so the declared space is given only when
  // there is no profile.
  if (!profile_name && declared) out["declaredColorSpace"] = *declared;
  std::optional<int> loop;
  std::vector<int64_t> delays;
  // A single frame is a still picture, whose loop count and delay say nothing.
  if (gif && gif->frames > 1) {
    loop = gif->loop;
    // GIF delays are in centiseconds and become milliseconds, 4 giving 40; the WebP durations
    // below already are.
    for (int d : gif->delays) delays.push_back(static_cast<int64_t>(d) * 10);
  } else if (webp && webp->frames > 1) {
    loop = webp->loop;
    delays = webp->durations;
  }
  if (!delays.empty()) {
    // No loop count means that the animation plays once, and 0 means forever; 3 gives "3 times".
    out["loop"] = !loop ? "Once" : *loop == 0 ? "Infinite" : std::to_string(*loop) + " times";
    // The list is known not to be empty here, which reading through both iterators needs. Equal
    // extremes give "40 ms", different ones a range such as "40-100 ms".
    auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
    out["frameDelay"] =
        *lo == *hi ? std::to_string(*lo) + " ms" : std::to_string(*lo) + "-" + std::to_string(*hi) + " ms";
  }
  return out;
}

}  // namespace tarv::mediainfo
