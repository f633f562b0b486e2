// The report's value rules: EXIF formatting, metadata rows, technical fields, stream labels, geometry,
// HDR rows and the sections built from hand-written ffprobe documents (what this ffprobe cannot produce).
#include <gtest/gtest.h>

#include "foundation/pyfmt.h"
#include "mediainfo/avc_sps.h"
#include "mediainfo/image_rows.h"
#include "mediainfo/media_report.h"
#include "mediainfo/stream_facts.h"
#include "mediainfo/stream_labels.h"
#include "test_support/test_support.h"

using namespace tarv::mediainfo;
using std::string;
using tarv::Json;
using OS = std::optional<string>;

// Five formatters are checked one after another through tables of input and exact output. In the
// tables and in the density checks, an empty optional means that no text is produced, which the
// report tells apart from an empty string.
TEST(ExifValues, Tables) {
  struct N {
    OS in;
    std::vector<std::optional<double>> out;
  };
  // Commas separate the numbers and a colon divides, so 2440:100 becomes 24.4. A part that can't
  // be read, such as abc, 1:0 or 1:2:3, keeps its place as an empty entry, so that later numbers
  // don't move up. Blank parts between commas are skipped instead, which is why ", 3:2 ," gives
  // just 1.5.
  for (auto& c : std::vector<N>{{"48:1 , 51:1 , 2440:100", {48, 51, 24.4}},
                                {"0.004", {0.004}},
                                {"1:0", {std::nullopt}},
                                {"abc, 5", {std::nullopt, 5}},
                                {", 3:2 ,", {1.5}},
                                {"1:2:3", {std::nullopt}},
                                {"-5:2", {-2.5}},
                                {"", {}},
                                {std::nullopt, {}}})
    EXPECT_EQ(_media_info_exif_numbers(c.in), c.out) << c.in.value_or("null");
  struct E {
    const char* in;
    OS out;
  };
  // Below one second the label is 1 over the rounded reciprocal: 0.3 gives 3.33 and so 1/3, and
  // 0.8 gives 1.25 and so 1/1. The value 0.4 gives exactly 2.5, which goes to the even neighbour,
  // 1/2. From one second up the value is printed as seconds, so 15:10 is 1.5 s. Zero, negative and
  // unreadable times have no label.
  for (auto& c : std::vector<E>{{"1:250", "1/250 s"},
                                {"0.004", "1/250 s"},
                                {"1:8000", "1/8000 s"},
                                {"0.3", "1/3 s"},
                                {"0.4", "1/2 s"},
                                {"0.8", "1/1 s"},
                                {"1:1", "1 s"},
                                {"15:10", "1.5 s"},
                                {"30:1", "30 s"},
                                {"0", std::nullopt},
                                {"-1:50", std::nullopt},
                                {"1:0", std::nullopt},
                                {"", std::nullopt}})
    EXPECT_EQ(_media_info_exposure_time(string(c.in)), c.out) << c.in;
  struct S {
    double v;
    int d;
    const char* out;
  };
  // The second member is the number of decimals kept before trailing zeros are cut, so 35.04
  // becomes 35.0 and then 35. The value 2.25 is an exact tie in binary and goes to the even digit,
  // 2.2, while 0.05 is stored slightly above its decimal value and so rounds up to 0.1.
  for (auto& c : std::vector<S>{{2.8, 1, "2.8"},
                                {4.0, 1, "4"},
                                {35.04, 1, "35"},
                                {100.0, 1, "100"},
                                {0.04, 1, "0"},
                                {2.25, 1, "2.2"},
                                {0.05, 1, "0.1"},
                                {0.33333, 4, "0.3333"},
                                {24.0, 4, "24"}})
    EXPECT_EQ(_media_info_short_number(c.v, c.d), c.out);
  // The bytes C3 97 are the UTF-8 multiplication sign. Two different densities are both shown,
  // equal ones collapse into one number, and a zero on either axis would make the pair
  // meaningless, so it yields no label.
  EXPECT_EQ(_media_info_dpi_label(std::pair<int64_t, int64_t>{300, 72}), "300 \xC3\x97 72 dpi");
  EXPECT_EQ(_media_info_dpi_label(std::pair<int64_t, int64_t>{300, 300}), "300 dpi");
  EXPECT_FALSE(_media_info_dpi_label(std::pair<int64_t, int64_t>{0, 72}));
  struct F {
    OS in;
    OS out;
  };
  // The EXIF flash value is a set of bits: bit 0 says whether it fired, bits 3 and 4 hold the
  // mode. So 13 is 8+4+1, mode 1 and fired, and 89 is 64+16+8+1, mode 3 and fired. With mode 0, as
  // in 65 or 32, the label tells the firing alone. Blanks around the number are accepted, but a
  // decimal point or a hex prefix is not.
  for (auto& c : std::vector<F>{{"0", "Did not fire"},
                                {"65", "Fired"},
                                {"13", "On, fired"},
                                {"16", "Off, did not fire"},
                                {" 24 ", "Auto, did not fire"},
                                {"89", "Auto, fired"},
                                {"32", "Did not fire"},
                                {"16.0", std::nullopt},
                                {"0x10", std::nullopt},
                                {std::nullopt, std::nullopt}})
    EXPECT_EQ(_media_info_flash_label(c.in), c.out);
}

// A UserComment as the decoder lists its bytes: an 8-byte character code, then the text.
TEST(ExifValues, UserComment) {
  // Writes bytes as decimal numbers, sixteen to a row, each row opened by a line break and its
  // numbers parted by commas. No comma stands at the end of a row, so a reader has to split at
  // line breaks too. The cast to unsigned char keeps a byte such as E9 at 233 where plain char is
  // signed.
  auto listed = [](const string& bytes) {
    string out;
    for (size_t i = 0; i < bytes.size(); ++i)
      out += (i ? (i % 16 ? ", " : "\n") : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
    return out;
  };
  // Strings with zero bytes are built with an explicit length, because a plain literal would end
  // at the first zero. The two UNICODE cases carry no byte order mark and store H as 48 00 and as
  // 00 48, so the order must be found from the text. Trailing zeros are cut, and text that is
  // blank or in the JIS code gives nothing. The list starting with 300 can't be bytes, so it comes
  // back unchanged.
  const std::pair<string, std::optional<string>> cases[] = {
      {listed(string("ASCII\0\0\0", 8) + "Shot at dawn"), "Shot at dawn"},
      {listed(string("ASCII\0\0\0", 8) + "Padded" + string(6, '\0')), "Padded"},
      {listed(string(8, '\0') + "Undefined code"), "Undefined code"},
      {listed(string("UNICODE\0", 8) + string("H\0i\0\xE9\0", 6)), "Hi\xC3\xA9"},
      {listed(string("UNICODE\0", 8) + string("\0H\0i", 4)), "Hi"},
      {listed(string("JIS\0\0\0\0\0", 8) + "\x1B$B"), std::nullopt},
      {listed(string("ASCII\0\0\0", 8) + string(4, ' ')), std::nullopt},
      {"Already text", "Already text"},
      {"300, 1, 2", "300, 1, 2"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(_media_info_user_comment(value), expected) << value;
}

TEST(ExifValues, GpsLabel) {
  // The latitude is 48 + 51/60 + 24.4/3600 = 48.856778 and the longitude 2 + 21/60 + 3/3600 =
  // 2.350833. Neither has a hemisphere letter here, so each case below decides what the references
  // say.
  TagList base = {{"GPSInfo/GPSLatitude", "48:1, 51:1, 2440:100"}, {"GPSInfo/GPSLongitude", "2:1, 21:1, 300:100"}};
  struct G {
    TagList extra;
    OS out;
  };
  // A missing or blank reference counts as N or E, and blanks around a letter are ignored. An
  // altitude reference of 1 means below sea level and turns 12 into -12 m; without that reference
  // the altitude stays positive. With no altitude tag the label ends after the longitude.
  std::vector<G> cases = {
      {{{"GPSInfo/GPSLatitudeRef", "N"},
        {"GPSInfo/GPSLongitudeRef", "W"},
        {"GPSInfo/GPSAltitude", "355:10"},
        {"GPSInfo/GPSAltitudeRef", "0"}},
       "48.856778\xC2\xB0 N, 2.350833\xC2\xB0 W \xC2\xB7 35.5 m"},
      {{{"GPSInfo/GPSLongitudeRef", "W"}, {"GPSInfo/GPSAltitude", "12:1"}, {"GPSInfo/GPSAltitudeRef", "1"}},
       "48.856778\xC2\xB0 N, 2.350833\xC2\xB0 W \xC2\xB7 -12 m"},
      {{{"GPSInfo/GPSLongitudeRef", " W "}}, "48.856778\xC2\xB0 N, 2.350833\xC2\xB0 W"},
      {{{"GPSInfo/GPSLatitudeRef", " "}, {"GPSInfo/GPSLongitudeRef", ""}, {"GPSInfo/GPSAltitude", "355:10"}},
       "48.856778\xC2\xB0 N, 2.350833\xC2\xB0 E \xC2\xB7 35.5 m"},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh copy of the base position, so tags added by one case can't
    // reach the next.
    TagList t = base;
    t.insert(t.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(_media_info_gps_label(t), c.out);
  }
  // Positions written as ASCII text: decimal degrees (signed or with a letter), degrees and decimal minutes,
  // rationals with a slash, numbers apart by blanks.
  struct A {
    const char* lat;
    const char* lon;
    const char* lon_ref;
    OS out;
  };
  // The first four rows are one place in four notations: 48 + 51.49332/60 and 48 + 51/60 +
  // 29.6/3600 both give 48.858222. A minus sign selects S when no letter is given, and the number
  // is then printed without its sign. A coordinate of four parts or one that isn't a number
  // removes the whole label, even though the longitude is readable.
  for (auto& a :
       std::vector<A>{{"48.858222", "2.294481", "E", "48.858222\xC2\xB0 N, 2.294481\xC2\xB0 E"},
                      {"48, 51.49332", "2, 17.66886", "E", "48.858222\xC2\xB0 N, 2.294481\xC2\xB0 E"},
                      {"48/1,51/1,2960/100", "2/1,17/1,4013/100", "E", "48.858222\xC2\xB0 N, 2.294481\xC2\xB0 E"},
                      {"48 51 29.6", "2 17 40.13", "E", "48.858222\xC2\xB0 N, 2.294481\xC2\xB0 E"},
                      {"-33.8688", "151.2093", "", "33.868800\xC2\xB0 S, 151.209300\xC2\xB0 E"},
                      {"48:1, 51:1, 1:1, 1:1", "2:1", "E", std::nullopt},
                      {"north", "2:1", "E", std::nullopt}})
    EXPECT_EQ(
        _media_info_gps_label(
            {{"GPSInfo/GPSLatitude", a.lat}, {"GPSInfo/GPSLongitude", a.lon}, {"GPSInfo/GPSLongitudeRef", a.lon_ref}}),
        a.out)
        << a.lat;
}

namespace {
// Turns report rows into ordered pairs of label and value, so that one comparison checks the
// texts, the order of the rows and that there are no extra ones.
std::vector<std::pair<string, string>> rows_of(const Json& rows) {
  std::vector<std::pair<string, string>> out;
  for (auto& r : rows) out.emplace_back(r["label"].get<string>(), r["value"].get<string>());
  return out;
}
using Rows = std::vector<std::pair<string, string>>;
}  // namespace

TEST(ImageMetadata, CameraAndAdvancedRows) {
  // ffprobe 5.1 names (bare) mapped to the prefixed ones, as the report does.
  TagList raw = {{"Make", "Canon"},
                 {"Model", "Canon EOS R5"},
                 {"ExposureTime", "      1:250    "},
                 {"FNumber", "28:10"},
                 {"ISOSpeedRatings", "100, 0"},
                 {"ExposureBiasValue", "2:3"},
                 {"DateTimeOriginal", "2024:05:17 14:03:22"},
                 {"0x9011", "+02:00"},
                 {"FocalLength", "50:1"},
                 {"FocalLengthIn35mmFilm", "75"},
                 {"0xa434", "RF 50mm"},
                 {"GPSVersionID", "2, 3, 0, 0"},
                 {"GPSLatitude", "48:1, 51:1, 2440:100"},
                 {"GPSLongitude", "2:1, 21:1, 300:100"},
                 {"GPSLongitudeRef", "W"},
                 {"GPSTimeStamp", "12:1, 0:1, 0:1"},
                 {"DateTime", "2023:01:02 03:04:05"},
                 {"ColorSpace", "1"},
                 {"ExposureProgram", "9"},
                 {"Orientation", "6"},
                 {"XResolution", "72:1"},
                 {"MakerNote", "xx"},
                 {"0xA436", "dropped"},
                 {"0xa433", "Canon"},
                 {"Blank", "   "},
                 {"CompressedBitsPerPixel", "1:3"},
                 {"FocalPlaneXResolution", "72:1"},
                 {"XMP", "<x/>"}};
  // Bare and hexadecimal tag names have to pass through the normalizer first, because the metadata
  // function looks tags up by names with a group in front, such as ExifIFD/FNumber. The order of
  // the raw tags is kept.
  TagList tags;
  for (auto& [k, v] : raw) tags.emplace_back(normalize_exif_tag_name(k), v);
  auto md = _media_info_image_metadata(tags);
  // Several tags merge into one row here. The make is left out because the model already begins
  // with it, the date takes its offset from tag 0x9011, and the exposure row joins 28:10 as f/2.8,
  // the first number of "100, 0" as the ISO value and 2:3 as +0.7 EV. The latitude has no
  // reference and so reads N.
  EXPECT_EQ(rows_of(md.camera), (Rows{{"Camera", "Canon EOS R5"},
                                      {"Lens", "RF 50mm"},
                                      {"Date taken", "2024-05-17 14:03:22 +02:00"},
                                      {"Exposure", "1/250 s \xC2\xB7 f/2.8 \xC2\xB7 ISO 100 \xC2\xB7 +0.7 EV"},
                                      {"Focal length", "50 mm (75 mm equiv.)"},
                                      {"GPS location", "48.856778\xC2\xB0 N, 2.350833\xC2\xB0 W"}}));
  EXPECT_TRUE(md.has_gps);
  // Tags that the camera rows did not use end up here, in their original order. Blank values, the
  // maker note, the orientation, the resolution, the GPS version and tag 0xA436 are left out.
  // Known values get names, such as color space 1 as sRGB, and a plain ratio keeps four decimals,
  // so 1:3 is 0.3333. Tags without a label of their own get one from splitting the tag name, which
  // explains "Focal plane xresolution".
  EXPECT_EQ(rows_of(md.advanced), (Rows{{"GPS time stamp", "12:1, 0:1, 0:1"},
                                        {"Date modified", "2023-01-02 03:04:05"},
                                        {"EXIF color space", "sRGB"},
                                        {"Exposure program", "9"},
                                        {"Lens make", "Canon"},
                                        {"Compressed bits per pixel", "0.3333"},
                                        {"Focal plane xresolution", "72"},
                                        {"XMP", "<x/>"}}));
  // The model begins with NIKON but not with the full make, so both are printed. The time offset
  // and the 35 mm focal length normally complete a date row and a focal length row; with neither
  // of those present they must not vanish, so they move to the advanced rows.
  auto nikon = _media_info_image_metadata({{"Make", "NIKON CORPORATION"},
                                           {"Model", "NIKON D850"},
                                           {"ExifIFD/0x9011", "+01:00"},
                                           {"ExifIFD/FocalLengthIn35mmFilm", "50"},
                                           {"ExifIFD/FNumber", "28:10"}});
  EXPECT_EQ(rows_of(nikon.camera), (Rows{{"Camera", "NIKON CORPORATION NIKON D850"}, {"Exposure", "f/2.8"}}));
  EXPECT_EQ(rows_of(nikon.advanced), (Rows{{"Offset time original", "+01:00"}, {"Focal length in35mm film", "50"}}));
  // An image without tags gives no camera rows and no position, and is not an error.
  auto empty = _media_info_image_metadata({});
  EXPECT_TRUE(empty.camera.empty());
  EXPECT_FALSE(empty.has_gps);
}

TEST(ImageTechnical, ColorModeAndFallbacks) {
  struct C {
    const char* pf;
    const char* codec;
    OS out;
  };
  // The colour mode ignores alpha and bit depth, so ya16be is still grayscale. For a GIF the codec
  // decides: bgra is the form in which its frames are decoded, while the stored picture uses a
  // palette. One-bit monob and an unknown format get no mode.
  for (auto& c : std::vector<C>{{"ya16be", "png", "Grayscale"},
                                {"yuva444p", "png", "YCbCr"},
                                {"gbrap", "png", "RGB"},
                                {"x2rgb10le", "png", "RGB"},
                                {"monob", "png", std::nullopt},
                                {"pal8", "png", "Indexed (palette)"},
                                {"bgra", "gif", "Indexed (palette)"},
                                {"", "png", std::nullopt},
                                {"cmyk", "tiff", "CMYK"}})
    EXPECT_EQ(_media_info_color_mode(c.pf, c.codec), c.out) << c.pf;
  // Builds the frame part of an ffprobe document from a set of tags and, if given, a side data
  // list that is otherwise empty.
  auto frame = [](Json tags, Json side = Json::array()) { return Json{{"tags", tags}, {"side_data_list", side}}; };
  struct T {
    const char* codec;
    Json frame;
    Json expect;
  };
  // Each expectation lists just the keys that matter for its case, and null means that the key is
  // there without a value. A TIFF without a compression tag counts as uncompressed, while an
  // unknown or unreadable one gives null. Resolution unit 3 means centimetres: 118 × 2.54 = 299.7,
  // shown as 300 dpi. Unit 1 names no length, so no density follows from it, and a missing unit is
  // taken as inches.
  std::vector<T> cases = {
      {"tiff", frame({{"Compression", "7"}}), {{"compression", "Lossy \xC2\xB7 JPEG"}, {"dpi", nullptr}}},
      {"tiff", frame(Json::object()), {{"compression", "Uncompressed"}}},
      {"tiff", frame({{"Compression", "34712"}}), {{"compression", nullptr}}},
      {"tiff", frame({{"Compression", "x"}, {"XResolution", "300:1"}}), {{"compression", nullptr}, {"dpi", "300 dpi"}}},
      {"tiff", frame({{"XResolution", "118:1"}, {"ResolutionUnit", "3"}}), {{"dpi", "300 dpi"}}},
      {"tiff", frame({{"XResolution", "300:1"}, {"ResolutionUnit", "1"}}), {{"dpi", nullptr}}},
      {"hevc",
       frame(Json::object(), Json::array({{{"side_data_type", "ICC profile"}}})),
       {{"compression", "Lossy"}, {"colorProfile", "Embedded"}}},
      // A file that only declares sRGB embeds no profile.
      {"av1",
       frame({{"ColorSpace", "1"}}),
       {{"compression", "Lossy"}, {"colorProfile", nullptr}, {"declaredColorSpace", "sRGB"}}},
      {"hevc",
       frame(Json::object(), Json::array({{{"side_data_type", "ICC profile"}, {"name", "Display P3"}}})),
       {{"colorProfile", "Display P3"}}},
      {"jpeg2000", frame({{"ColorSpace", "65535"}}), {{"compression", nullptr}, {"colorProfile", nullptr}}},
  };
  // The path leads to no file, so the fields can come from the codec, the pixel format and the
  // frame alone.
  for (auto& c : cases) {
    Json t = _media_info_image_technical("/nonexistent", c.codec, "rgb24", std::nullopt, &c.frame, std::nullopt,
                                         std::nullopt);
    // The four keys must exist before they are compared. Indexing a JSON object that isn't const
    // adds a null for a missing key, so without this check an expectation of null would also pass
    // when the field was never written.
    ASSERT_TRUE(t.contains("colorMode") && t.contains("compression") && t.contains("dpi") &&
                t.contains("colorProfile"));
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
      EXPECT_EQ(t[it.key()], it.value()) << c.codec << " " << it.key();
  }
  // A JPEG whose reader finds nothing still says Lossy, with the stream's profile.
  Json j = _media_info_image_technical("/nonexistent", "mjpeg", "yuvj420p", string("Baseline"), nullptr, std::nullopt,
                                       std::nullopt);
  EXPECT_EQ(j["compression"], "Lossy \xC2\xB7 Baseline");
  // A GIF stores its delays in hundredths of a second, so 2 and 10 are shown as the range 20-100
  // ms. The last member is the loop count; when the file has none, the animation plays once.
  GifInfo g{2, {2, 10}, std::nullopt};
  Json a = _media_info_image_technical("/nonexistent", "gif", "bgra", std::nullopt, nullptr, std::nullopt, g);
  EXPECT_EQ(a["loop"], "Once");
  EXPECT_EQ(a["frameDelay"], "20-100 ms");
  // With a single frame there is nothing to repeat, so the loop field is left out even though the
  // file gives a loop count of 0.
  GifInfo one{1, {10}, 0};
  EXPECT_FALSE(_media_info_image_technical("/x", "gif", "", std::nullopt, nullptr, std::nullopt, one).contains("loop"));
  // WebP durations are already in milliseconds, unlike the GIF delays above. A loop count of 0
  // stands for endless repetition, and equal durations are shown as one value in place of a range.
  WebpInfo w;
  w.frames = 3;
  w.loop = 0;
  w.durations = {100, 100, 100};
  w.lossless = false;
  Json wa = _media_info_image_technical("/x", "webp", "", std::nullopt, nullptr, w, std::nullopt);
  EXPECT_EQ(wa["loop"], "Infinite");
  EXPECT_EQ(wa["frameDelay"], "100 ms");
  EXPECT_EQ(wa["compression"], "Lossy");
}

TEST(StreamLabels, PixelFormats) {
  struct D {
    const char* pf;
    Json bprs;
    std::optional<int64_t> out;
  };
  // The second column is the depth ffprobe reports, and it wins over the name when it is a
  // plausible whole number written as text: "10" beats yuv420p. The values "0" and "33" and the
  // number 10.0 are refused, and the name decides. Digits in a name can't be used directly: 420 is
  // the subsampling, the 64 in rgba64le is spread over four channels of 16 bits, and the 20 in
  // nv20le belongs to a 10-bit format.
  for (auto& c : std::vector<D>{{"yuv420p", "10", 10},
                                {"yuv420p", "0", 8},
                                {"yuv420p", "33", 8},
                                {"yuv420p", 10.0, 8},
                                {"", "12", 12},
                                {"", nullptr, std::nullopt},
                                {"yuv420p10le", nullptr, 10},
                                {"yuv444p12le", nullptr, 12},
                                {"nv12", nullptr, 8},
                                {"nv20le", nullptr, 10},
                                {"p010le", nullptr, 10},
                                {"y212", nullptr, 12},
                                {"xv36", nullptr, 12},
                                {"rgb24", nullptr, 8},
                                {"rgba64le", nullptr, 16},
                                {"rgb48be", nullptr, 16},
                                {"bgr8", nullptr, 3},
                                {"rgb4", nullptr, 1},
                                {"rgb4_byte", nullptr, 8},
                                {"rgb565le", nullptr, 5},
                                {"x2rgb10le", nullptr, 10},
                                {"grayf32le", nullptr, 32},
                                {"rgbaf16", nullptr, 16},
                                {"monob", nullptr, 1},
                                {"gbrap12", nullptr, 12},
                                {"pal8", nullptr, 8},
                                {"gray", nullptr, 8},
                                {"ayuv64le", nullptr, 8}})
    EXPECT_EQ(_media_info_bit_depth_from_pix_fmt(c.pf, &c.bprs), c.out) << c.pf;
  struct Ch {
    const char* pf;
    OS out;
  };
  // Some names spell out the subsampling, as yuv410p does, but nv21, p016, y210le or xv30le don't
  // and need to be known by name. RGB and gray formats have no subsampled chroma and get no label.
  for (auto& c : std::vector<Ch>{{"yuvj420p", "4:2:0"},
                                 {"yuva444p10le", "4:4:4"},
                                 {"yuv410p", "4:1:0"},
                                 {"yuv440p", "4:4:0"},
                                 {"nv21", "4:2:0"},
                                 {"p016", "4:2:0"},
                                 {"nv20le", "4:2:2"},
                                 {"y210le", "4:2:2"},
                                 {"uyvy422", "4:2:2"},
                                 {"nv42", "4:4:4"},
                                 {"xv30le", "4:4:4"},
                                 {"ayuv64le", "4:4:4"},
                                 {"uyyvyy411", "4:1:1"},
                                 {"rgb24", std::nullopt},
                                 {"gray10le", std::nullopt},
                                 {"", std::nullopt}})
    EXPECT_EQ(_media_info_chroma_from_pix_fmt(c.pf), c.out) << c.pf;
  // An alpha channel has to be recognised by its letter whatever the case of the name. In rgb0,
  // 0rgb and vuyx the fourth component is padding, so a count of components would give the wrong
  // answer.
  for (const char* yes : {"yuva420p", "rgba64le", "gbrap12", "ya16be", "vuya", "RGBA"})
    EXPECT_TRUE(_media_info_pix_fmt_has_alpha(yes)) << yes;
  for (const char* no : {"rgb0", "0rgb", "vuyx", "yuv420p", "pal8", ""})
    EXPECT_FALSE(_media_info_pix_fmt_has_alpha(no)) << no;
}

TEST(StreamLabels, AspectLevelAudioBadgeLanguage) {
  struct A {
    Json w, h;
    OS out;
  };
  // Familiar ratios keep their usual names, so 1280x800 is 16:10 and not the reduced 8:5. Others
  // are printed with two decimals against 1: 2560/1080 gives 2.37:1. For upright pictures the
  // sides change places, so 1080x2560 reads 1:2.37. The last row has a width of 1820.44 and still
  // matches 16:9, so sizes may be fractions; a side that is null, zero or negative gives no label.
  for (auto& c : std::vector<A>{{1920, 1080, "16:9"},
                                {1080, 1920, "9:16"},
                                {1280, 800, "16:10"},
                                {800, 1280, "10:16"},
                                {720, 576, "5:4"},
                                {720, 480, "3:2"},
                                {640, 480, "4:3"},
                                {2560, 1080, "2.37:1"},
                                {1080, 2560, "1:2.37"},
                                {3840, 1600, "2.40:1"},
                                {4096, 2160, "1.90:1"},
                                {1, 3, "1:3.00"},
                                {0, 3, std::nullopt},
                                {3, -1, std::nullopt},
                                {nullptr, 3, std::nullopt},
                                {1024.0 * 16 / 9, 1024, "16:9"}})
    EXPECT_EQ(_media_info_aspect_label(c.w, c.h), c.out) << c.w << "x" << c.h;
  struct L {
    const char* codec;
    Json level;
    OS out;
  };
  // Every codec numbers its levels differently. H.264 stores tenths, with 9 standing for 1b; HEVC
  // stores thirtieths, so 153/30 = 5.1; AV1 counts four steps to a major level from 2.0, so 12 is
  // 2 + 12/4 = 5.0. A number without a known meaning is shown as it is, like 31 for vp9. Levels
  // given as text work too, while negative or unreadable ones give nothing.
  for (auto& c : std::vector<L>{{"h264", 41, "4.1"},
                                {"h264", 9, "1b"},
                                {"H264", 51, "5.1"},
                                {"h264", "41", "4.1"},
                                {"hevc", 153, "5.1"},
                                {"av1", 12, "5.0"},
                                {"av1", 0, std::nullopt},
                                {"mpeg2video", 8, "Main"},
                                {"mpeg2video", 5, "5"},
                                {"vp9", 31, "31"},
                                {"h264", -99, std::nullopt},
                                {"h264", "abc", std::nullopt}})
    EXPECT_EQ(_media_info_level_label(c.codec, &c.level), c.out);
  struct Au {
    OS codec, profile;
    const char* out;
  };
  // The profile is added to the codec when it says something more. A profile that repeats the
  // codec, such as DTS with DTS, or that is blank changes nothing, and one that already contains
  // the codec name replaces it, as DTS-HD MA does.
  for (auto& c : std::vector<Au>{{"TrueHD", "Dolby TrueHD + Dolby Atmos", "TrueHD Atmos"},
                                 {"DTS", "DTS", "DTS"},
                                 {"DTS", "DTS-HD MA", "DTS-HD MA"},
                                 {"AAC", "LC", "AAC LC"},
                                 {"AAC", "HE-AACv2", "HE-AAC v2"},
                                 {"AAC", "HE-AAC", "HE-AAC"},
                                 {"Opus", std::nullopt, "Opus"},
                                 {std::nullopt, std::nullopt, "Unknown"},
                                 {"AAC", "  ", "AAC"}})
    EXPECT_EQ(_media_info_audio_label(c.codec, c.profile), c.out);
  struct B {
    Json w, h;
    OS out;
  };
  // The badge can't follow the height alone, since a cropped film loses height: 1920x800 is still
  // 1080p, and 2560x1080 counts as 1440p by its width. Turning the picture changes nothing. A size
  // that matches no class is named after its own number, as 1000x1000 shows. Text is accepted if
  // it is a whole number, so "1920.0" gives no badge.
  for (auto& c : std::vector<B>{{3840, 2160, "4K"},
                                {2560, 1080, "1440p"},
                                {1920, 800, "1080p"},
                                {1080, 1920, "1080p"},
                                {1280, 720, "720p"},
                                {854, 480, "480p"},
                                {1000, 1000, "1000p"},
                                {"1920", "1080", "1080p"},
                                {"1920.0", 1080, std::nullopt},
                                {0, 1080, std::nullopt}})
    EXPECT_EQ(_resolution_badge(c.w, c.h), c.out);
  // Codes are matched without regard to case. The code for an undetermined language gives nothing,
  // while a code that has no name in the table comes back exactly as written.
  EXPECT_EQ(_media_info_language_name(string("eng")), "English");
  EXPECT_EQ(_media_info_language_name(string("FRA")), "French");
  EXPECT_FALSE(_media_info_language_name(string("UND")));
  EXPECT_EQ(_media_info_language_name(string("Nld")), "Nld");
  // All of these forms mean that the container gave no codec tag: zero bytes in brackets, a zero
  // number, blanks or null. They must not appear in the report as if they were a tag.
  for (Json t : {Json("[0][0][0][0]"), Json("0x0000"), Json("0"), Json("   "), Json(nullptr)})
    EXPECT_FALSE(_media_info_clean_codec_tag(&t));
  Json avc = " avc1 ";
  EXPECT_EQ(_media_info_clean_codec_tag(&avc), "avc1");
  // A known transfer function gets its common name with the original text, in its original case,
  // in brackets. An unknown value is passed through and not dropped.
  Json pq = "SMPTE2084", unk = "unknown";
  EXPECT_EQ(_media_info_color_label("transfer", &pq), "PQ (SMPTE2084)");
  EXPECT_EQ(_media_info_color_label("transfer", &unk), "unknown");
  struct Sz {
    double n;
    const char* out;
  };
  // The unit is chosen before rounding, so 1023.6 bytes are shown as 1024 B and 1073427251.2
  // bytes, which are 1023.7 MiB, as 1024 MiB and not as 1 GiB. A decimal is kept for 10.5 KiB, but
  // 160000 bytes, or 156.25 KiB, lose theirs. TiB is the largest unit, so a huge size stays in it
  // with an exponent.
  for (auto& c : std::vector<Sz>{{0, "0 B"},
                                 {1023, "1023 B"},
                                 {1023.6, "1024 B"},
                                 {1024, "1 KiB"},
                                 {1536, "1.5 KiB"},
                                 {10752, "10.5 KiB"},
                                 {160000, "156 KiB"},
                                 {10238.976, "10 KiB"},
                                 {1073427251.2, "1024 MiB"},
                                 {2e6 * 1099511627776.0, "2e+06 TiB"}})
    EXPECT_EQ(_media_info_fmt_bytes(c.n), c.out) << c.n;
  // When the stream's own bit rate is not a number, the statistics tag steps in, here with a
  // language suffix on its name. A tag value that isn't a whole number is refused.
  Json br = Json{{"bit_rate", "N/A"}, {"tags", {{"BPS-eng", "1536000"}}}};
  EXPECT_EQ(_media_info_stream_bitrate(br), 1536000);
  EXPECT_FALSE(_media_info_stream_bitrate(Json{{"tags", {{"BPS", "12.5"}}}}));
}

TEST(StreamLabels, GeometryAndFrameRate) {
  // Gives a 1920x1080 stream to which each check adds the fields it is about; a field with the
  // same name would replace the default.
  auto s = [](Json extra) {
    Json st = {{"width", 1920}, {"height", 1080}};
    st.update(extra);
    return st;
  };
  // A rotation of -90 is brought into the range from 0 to 359 and becomes 270. As that is a
  // quarter turn, width and height change places and the display ratio turns from 16:9 into 9:16.
  Geometry g =
      _media_info_geometry(s({{"side_data_list", {{{"side_data_type", "Display Matrix"}, {"rotation", -90}}}}}));
  EXPECT_EQ(g.rotation, 270);
  EXPECT_EQ(g.width, 1080);
  EXPECT_EQ(g.height, 1920);
  EXPECT_EQ(g.dar, (Fraction{9, 16}));
  // The display matrix comes first and the rotate tag is the fallback. A null rotation in the side
  // data counts as absent, so the tag's 180 is used, but in the next check a rotation of 0 is a
  // real answer and the tag's 90 is ignored. The tag name has to be in lower case.
  EXPECT_EQ(_media_info_rotation(s({{"side_data_list", {{{"rotation", nullptr}}}}, {"tags", {{"rotate", "180"}}}})),
            180);
  EXPECT_EQ(_media_info_rotation(s({{"side_data_list", {{{"rotation", 0}}}}, {"tags", {{"rotate", "90"}}}})), 0);
  EXPECT_EQ(_media_info_rotation(s({{"tags", {{"ROTATE", "90"}}}})), 0);
  // Angles snap to quarter turns, with ties going to the even number of turns: 45/90 = 0.5 becomes
  // 0, 135/90 = 1.5 becomes 2 and so 180, and 225/90 = 2.5 also becomes 2. The value 315/90 = 3.5
  // becomes 4, a full turn, which is reported as 0.
  for (auto [deg, out] : std::vector<std::pair<double, int>>{
           {44, 0}, {45, 0}, {46, 90}, {135, 180}, {225, 180}, {315, 0}, {-45, 0}, {89.5, 90}})
    EXPECT_EQ(_media_info_rotation(s({{"tags", {{"rotate", tarv::foundation::float_repr(deg)}}}})), out) << deg;
  // The display ratio is the size multiplied by the shape of a pixel: 720/576 × 64/45 = 16/9. The
  // pixel shape is kept next to it in the result.
  Geometry ana = _media_info_geometry(Json{{"width", 720}, {"height", 576}, {"sample_aspect_ratio", "64:45"}});
  EXPECT_EQ(ana.dar, (Fraction{16, 9}));
  EXPECT_EQ(ana.sar, (Fraction{64, 45}));
  // With one side unknown the quarter turn swaps nothing, so the known height stays a height, and
  // no display ratio can be worked out.
  Geometry half = _media_info_geometry(Json{{"height", 1080}, {"tags", {{"rotate", "90"}}}});
  EXPECT_FALSE(half.width);
  EXPECT_EQ(half.height, 1080);
  EXPECT_FALSE(half.dar);
  // Where the two rates differ, the average is reported as the frame rate and the stream counts as
  // variable.
  auto fr = _media_info_frame_rate(Json{{"r_frame_rate", "60/1"}, {"avg_frame_rate", "45/1"}});
  EXPECT_EQ(fr.fps, 45);
  EXPECT_EQ(fr.mode, "VFR");
  // Twice the average rate is no sign of variation in an interlaced stream, because 50 fields a
  // second make 25 frames. The field order is what tells the two apart.
  EXPECT_EQ(
      _media_info_frame_rate(Json{{"r_frame_rate", "50/1"}, {"avg_frame_rate", "25/1"}, {"field_order", "tt"}}).mode,
      "CFR");
  // An average of 0/0 means that it is unknown. The other rate then supplies the number, but with
  // nothing to compare it to the mode stays open.
  auto unknown = _media_info_frame_rate(Json{{"r_frame_rate", "25/1"}, {"avg_frame_rate", "0/0"}});
  EXPECT_EQ(unknown.fps, 25);
  EXPECT_FALSE(unknown.mode);
}

// Constant or variable from a stream's timestamps: rounding to whole ticks is no variation where an interval
// is many ticks, and is where it is one or two; frames arrive in decoding order.
TEST(StreamLabels, TimingFromTimestamps) {
  // Frame i gets the tick nearest to i × den / fps; at 30 fps in milliseconds that gives 0, 33,
  // 67, 100, with intervals of 33 and 34. Swapping positions 1 and 2, 4 and 5, and so on makes the
  // list unsorted, so code that takes differences between neighbours without ordering them first
  // would see negative intervals.
  auto at_rate = [](double fps, int n, int64_t den) {  // timestamps rounded to 1/den, B-frame order
    std::vector<int64_t> pts;
    for (int i = 0; i < n; ++i) pts.push_back(std::llround(i * den / fps));
    for (size_t i = 1; i + 1 < pts.size(); i += 3) std::swap(pts[i], pts[i + 1]);
    return pts;
  };
  // One tick lasts num/den seconds. The missing member counts frames known to exist that carry no
  // timestamp, and an empty expectation means that there are too few timestamps to judge.
  struct Case {
    const char* what;
    std::vector<int64_t> pts;
    int64_t den;
    std::optional<std::pair<bool, string>> expected;  // constant, rate
    int64_t num = 1;
    uint64_t missing = 0;
  };
  std::vector<int64_t> stepping;  // 40 ms and 20 ms by turns of ten
  // The step is chosen after i has been raised, so the first run has nine steps of 40 ms and every
  // later run has ten. That makes 49 × 40 + 40 × 20 = 2760 ms for 89 intervals, and 89000/2760 is
  // the 2225/69 expected below.
  for (int64_t i = 0, t = 0; i < 90; ++i, t += (i / 10) % 2 ? 20 : 40) stepping.push_back(t);
  // A stream whose timestamps start again from zero halfway (25 fps in milliseconds, B-frame order).
  std::vector<int64_t> restarting = at_rate(25, 50, 1000);
  for (int64_t t : at_rate(25, 50, 1000)) restarting.push_back(t);
  // 29.97 fps at 90 kHz where every fifth frame has no timestamp (a program stream writes none for a frame
  // that does not start a packet).
  std::vector<int64_t> sparse;
  for (int i = 0; i < 100; ++i)
    if (i % 5 != 4) sparse.push_back(i * 3003LL);
  std::vector<int64_t> gap = {0, 40, 80, 120, 160, 400, 440, 480};  // 240 ms between two frames
  std::vector<int64_t> dropped;  // an AVI whose second frame is an empty chunk, in ticks of 1/24 s
  for (int i = 0; i < 91; ++i)
    if (i != 1) dropped.push_back(i);
  std::vector<int64_t> frames;  // ticks of one frame (1001/30000 s)
  for (int i = 0; i < 90; ++i) frames.push_back(i);
  // A variable rate is the number of intervals over the time they span: {0, 1, 3, 4, 6, 7} has 5
  // intervals in 7 ticks of 1/30 s, so 150/7. In the gap list the 240 ms hold six steps of 40 ms,
  // so exactly five missing frames explain it and the stream is constant at 25. With four, or
  // none, it is variable, at 7 intervals in 480 ms, or 175/12. One double step among 90 frames is
  // still accepted as constant without any count of missing frames.
  const Case cases[] = {
      {"30 fps in milliseconds", at_rate(30, 90, 1000), 1000, std::make_pair(true, string("30/1"))},
      {"29.97 fps in milliseconds", at_rate(30000.0 / 1001, 300, 1000), 1000,
       std::make_pair(true, string("30000/1001"))},
      {"25 fps at 90 kHz", at_rate(25, 50, 90000), 90000, std::make_pair(true, string("25/1"))},
      {"one and two ticks of 1/30 s", {0, 1, 3, 4, 6, 7}, 30, std::make_pair(false, string("150/7"))},
      {"20 and 40 ms", stepping, 1000, std::make_pair(false, string("2225/69"))},
      {"a repeated timestamp", {0, 40, 40, 80, 120}, 1000, std::make_pair(false, string("100/3"))},
      {"two timestamps", {0, 40}, 1000, std::nullopt},
      {"timestamps starting again", restarting, 1000, std::make_pair(true, string("25/1"))},
      {"one in five timestamps missing", sparse, 90000, std::make_pair(true, string("30000/1001")), 1, 20},
      {"the same gaps, no timestamp missing", sparse, 90000, std::make_pair(false, string("1185000/49049"))},
      {"a gap of five frames", gap, 1000, std::make_pair(false, string("175/12"))},
      {"a gap of five frames, four missing", gap, 1000, std::make_pair(false, string("175/12")), 1, 4},
      {"a gap of five frames, five missing", gap, 1000, std::make_pair(true, string("25/1")), 1, 5},
      {"one tick per frame of 1001/30000 s", frames, 30000, std::make_pair(true, string("30000/1001")), 1001},
      {"a frame dropped in 90", dropped, 24, std::make_pair(true, string("24/1"))},
  };
  for (const auto& c : cases) {
    auto t = timing_from_timestamps(c.pts, c.num, c.den, c.missing);
    // Both sides have to agree on whether there is an answer before either is read. Where both are
    // empty, the loop goes on to the next case, as there is nothing more to compare.
    ASSERT_EQ(t.has_value(), c.expected.has_value()) << c.what;
    if (!t) continue;
    EXPECT_EQ(t->constant, c.expected->first) << c.what;
    EXPECT_EQ(t->rate, c.expected->second) << c.what;
    // The sample count includes the frames without a timestamp, so it describes the stream and not
    // just the length of the list.
    EXPECT_EQ(t->samples, c.pts.size() + c.missing) << c.what;
  }
}

// A Matroska file's blocks from their headers: plain, EBML-, Xiph- and fixed-laced blocks, a block group, a
// cluster of unknown size, and a file cut off inside its last cluster (its whole blocks still count).
TEST(StreamFacts, MatroskaBlocksFromHeaders) {
  // Writes one EBML element as its id, its size and its data. The highest set bit of the size
  // gives the length of the size field: 0x80 marks one byte, 0x40 two. A length of 127 already
  // takes two bytes, since 0xFF in a single byte is reserved for an unknown size. Two bytes are
  // enough for every element built here.
  auto el = [](const string& id, const string& data) {
    const size_t n = data.size();
    const string size = n < 127 ? string(1, static_cast<char>(0x80 | n))
                                : string{static_cast<char>(0x40 | (n >> 8)), static_cast<char>(n & 0xFF)};
    return id + size + data;
  };
  // The same reserved value in eight bytes, with all value bits set. It lets the segment run to
  // the end of the file without a stated length.
  const string unknown_size = "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
  // A block starts with its track number, a signed 16-bit time relative to its cluster with the
  // high byte first, and a flags byte. In the flags 0x80 marks a key frame, and the two bits 0x06
  // choose the lacing: 0x02 is Xiph, 0x04 fixed size and 0x06 EBML.
  auto block = [](char track, int16_t time, char flags, const string& rest) {
    return string{static_cast<char>(0x80 | track), static_cast<char>(time >> 8), static_cast<char>(time & 0xFF),
                  flags} +
           rest;
  };
  const string simple = "\xA3", cluster_id = "\x1F\x43\xB6\x75", stamp = "\xE7";
  const string ebml = el("\x1A\x45\xDF\xA3", "\x42\x86\x81\x01");
  // The timestamp scale is 0F4240, which is 1000000 nanoseconds, so every time in the clusters
  // below counts milliseconds.
  const string info = el("\x15\x49\xA9\x66", el("\x2A\xD7\xB1", string("\x0F\x42\x40", 3)));
  // Two track entries, each with its number, its type and its codec id. Type 1 is video and type 2
  // audio, and the blocks refer to a track by its number.
  const string tracks =
      el("\x16\x54\xAE\x6B", el("\xAE", el("\xD7", "\x01") + el("\x83", "\x01") + el("\x86", "V_TEST")) +
                                 el("\xAE", el("\xD7", "\x02") + el("\x83", "\x02") + el("\x86", "A_TEST")));
  // Cluster 1, open-ended: a frame of 10 bytes; three EBML-laced frames (3, 3, 4 bytes).
  const string first = cluster_id + "\xFF" + el(stamp, string(1, '\0')) +
                       el(simple, block(1, 0, '\x80', string(10, 'v'))) +
                       el(simple, block(2, 5, '\x06', string("\x02\x83\xBF", 3) + string(10, 'a')));
  // Cluster 2: a block group of 7 bytes; two Xiph-laced frames (265 and 5 bytes); four fixed-laced (8 bytes).
  const string second = el(
      cluster_id, el(stamp, "\x28") + el("\xA0", el("\xA1", block(1, 0, '\0', string(7, 'v'))) + el("\x9B", "\x28")) +
                      el(simple, block(2, 0, '\x02', string("\x01\xFF\x0A", 3) + string(270, 'a'))) +
                      el(simple, block(2, 20, '\x04', string("\x03", 1) + string(8, 'a'))));
  // Cluster 3, cut off: a whole block of 3 bytes, then one that the file ends inside.
  const string third = cluster_id + "\x40\x64" + el(stamp, "\x50") + el(simple, block(1, 0, '\x80', "vvv")) + simple +
                       "\xB2" + block(1, 40, '\x80', "v");
  // The laced blocks begin with the number of frames less one. In the EBML case 02 means three
  // frames: 83 is a size of 3, BF a difference of 0, and the last frame takes the remaining 4 of
  // 10 bytes. In the Xiph case FF 0A adds up to 255 + 10 = 265 and leaves 5 of 270. Fixed lacing
  // stores no sizes, so four frames share 8 bytes equally. The final block claims 50 bytes, far
  // more than the file still has.
  const string file = ebml + "\x18\x53\x80\x67" + unknown_size + info + tracks + first + second + third;
  auto mkv = matroska_blocks_bytes(file);
  ASSERT_TRUE(mkv);
  EXPECT_EQ(mkv->timestamp_scale, 1000000u);
  ASSERT_EQ(mkv->tracks.size(), 2u);
  const auto& v = mkv->tracks[0];
  EXPECT_EQ(v.number, 1u);
  EXPECT_EQ(v.type, 1u);
  EXPECT_EQ(v.codec, "V_TEST");
  // The video bytes are 10 + 7 + 3 from three whole blocks; the block that is cut off adds neither
  // bytes nor a frame. The times are those of the clusters, 0, 40 and 80, each with a block offset
  // of 0.
  EXPECT_EQ(v.bytes, 20u);
  EXPECT_EQ(v.frames, 3u);
  EXPECT_EQ(v.timestamps, (std::vector<int64_t>{0, 40, 80}));
  const auto& a = mkv->tracks[1];
  EXPECT_EQ(a.codec, "A_TEST");
  // The audio bytes are 10 + 270 + 8 = 288 in 3 + 2 + 4 = 9 frames. Lacing headers are not counted
  // as stream data, and a block adds as many frames as it is laced with.
  EXPECT_EQ(a.bytes, 288u);
  EXPECT_EQ(a.frames, 9u);
  // Times are collected for the video track, where they decide between constant and variable frame
  // rate; the audio track is left without any.
  EXPECT_TRUE(a.timestamps.empty());
  // Not Matroska, a lacing header longer than its block, and every cut of the file: no answer or a partial
  // one, never a read past the end.
  EXPECT_FALSE(matroska_blocks_bytes("RIFF\x10\0\0\0WAVE"));
  string damaged = file;
  // Raising the frame count from 02 to 7F announces 128 frames, whose sizes can't fit in the
  // block. The search needs all three bytes of the lacing header, as 02 alone also appears
  // earlier, for example as a track number.
  damaged[damaged.find(string("\x02\x83\xBF", 3))] = '\x7F';
  EXPECT_FALSE(matroska_blocks_bytes(damaged));
  // The result is thrown away because both outcomes are allowed at a cut: a short prefix may have
  // no answer and a longer one a partial answer. What counts is that every length can be read
  // without a crash.
  for (size_t n = 0; n < file.size(); ++n) (void)matroska_blocks_bytes(std::string_view(file).substr(0, n));
}

TEST(StreamLabels, TimingDispositionAndHdr) {
  // 128000 bits a second for 10 seconds are 160000 bytes, or 156 KiB, and 16.0% of a file of
  // 1000000 bytes. With a file size of zero the share is left out so as not to divide by it, and
  // without a bit rate there are no rows at all.
  EXPECT_EQ(rows_of(_media_info_stream_size_fields(128000.0, 10.0, 1000000.0)),
            (Rows{{"Stream size", "156 KiB"}, {"Stream size proportion", "16.0%"}}));
  EXPECT_EQ(rows_of(_media_info_stream_size_fields(128000.0, 10.0, 0.0)).size(), 1u);
  EXPECT_TRUE(_media_info_stream_size_fields(std::nullopt, 10.0, 1.0).empty());
  // A start time is worth a row from a tenth of a second on; 0.099 is hidden and 0.1 is shown. The
  // sign doesn't count for this limit, so -1.5 is shown as well.
  for (auto [st, out] : std::vector<std::pair<Json, OS>>{
           {"0.000000", std::nullopt}, {"0.099", std::nullopt}, {"0.1", "0.100 s"}, {"-1.5", "-1.500 s"}}) {
    auto rows = _media_info_stream_start_time(Json{{"start_time", st}});
    EXPECT_EQ(rows.empty() ? OS{} : OS{rows[0]["value"].get<string>()}, out);
  }
  // With the second argument true, Default and Forced are listed even when they are off, so Forced
  // reads No. Other flags get a row when they are set. With the argument false and every flag at
  // zero there are no rows.
  Json disp = {{"default", 1}, {"forced", 0}, {"hearing_impaired", 1}, {"captions", 1}};
  EXPECT_EQ(rows_of(_media_info_disposition_fields(&disp, true)),
            (Rows{{"Default", "Yes"}, {"Forced", "No"}, {"Hearing impaired", "Yes"}, {"Captions", "Yes"}}));
  Json zero = {{"default", 0}, {"forced", 0}};
  EXPECT_TRUE(_media_info_disposition_fields(&zero, false).empty());
  struct H {
    const char* trc;
    Json side;
    OS out;
  };
  // Three Dolby Vision records that differ in profile and in the compatibility id, which tells
  // what a player without Dolby Vision sees: 4 stands for HLG, 1 for HDR10 and 0 for nothing
  // compatible.
  Json dovi84 = {{"side_data_type", "DOVI configuration record"},
                 {"dv_profile", 8},
                 {"dv_bl_signal_compatibility_id", 4},
                 {"dv_level", 6},
                 {"bl_present_flag", 1},
                 {"rpu_present_flag", 1}};
  Json dovi81 = {
      {"side_data_type", "DOVI configuration record"}, {"dv_profile", 8}, {"dv_bl_signal_compatibility_id", 1}};
  Json dovi5 = {
      {"side_data_type", "DOVI configuration record"}, {"dv_profile", 5}, {"dv_bl_signal_compatibility_id", 0}};
  Json plus = {{"side_data_type", "HDR Dynamic Metadata SMPTE2094-40 (HDR10+)"}};
  // A Dolby Vision record leads the label, with its profile and compatibility id joined as 8.4 or
  // 8.1 and the base format after the slash. HDR10+ metadata raises HDR10 to HDR10+ and counts
  // even where the transfer is bt709, but it doesn't displace HLG. A compatibility id of 0 is not
  // printed, and a record without a profile gives the bare name.
  for (auto& c : std::vector<H>{{"smpte2084", Json::array(), "HDR10"},
                                {"arib-std-b67", Json::array(), "HLG"},
                                {"smpte2084", {plus}, "HDR10+"},
                                {"bt709", {plus}, "HDR10+"},
                                {"arib-std-b67", {plus}, "HLG"},
                                {"arib-std-b67", {dovi84}, "Dolby Vision 8.4 / HLG"},
                                {"smpte2084", {dovi81, plus}, "Dolby Vision 8.1 / HDR10+"},
                                {"bt709", {dovi5}, "Dolby Vision 5"},
                                {"bt709", {{{"side_data_type", "DOVI configuration record"}}}, "Dolby Vision"},
                                {"bt709", Json::array(), std::nullopt}})
    EXPECT_EQ(_media_info_hdr_label(Json{{"color_transfer", c.trc}, {"side_data_list", c.side}}), c.out);
  // The list mixes known kinds with an unknown one and one without a type. Zeros are placed where
  // they must vanish, in the content light level and the CPB bit rate, and where they must stay,
  // in the field of the unknown kind.
  Json side = {{"side_data_list",
                {{{"side_data_type", "Mastering display metadata"},
                  {"red_x", "35400/50000"},
                  {"red_y", "14600/50000"},
                  {"green_x", "8500/50000"},
                  {"green_y", "39850/50000"},
                  {"blue_x", "6550/50000"},
                  {"blue_y", "2300/50000"},
                  {"min_luminance", "50/10000"},
                  {"max_luminance", "10000000/10000"}},
                 {{"side_data_type", "Content light level metadata"}, {"max_content", 0}, {"max_average", 400}},
                 {{"side_data_type", "CPB properties"}, {"max_bitrate", 0}},
                 dovi84,
                 {{"side_data_type", "Odd kind"}, {"some_field", 0}, {"blank", "  "}},
                 {{"some_value", "x"}}}}};
  // The red point 35400/50000 and 14600/50000 is (0.708, 0.292), which together with green and
  // blue identifies BT.2020. Light level zero means not given, so MaxCLL has no row. Unknown
  // entries are listed field by field with underscores turned into blanks; there a zero is kept
  // because its meaning is not known, while a blank text is dropped.
  EXPECT_EQ(rows_of(_media_info_side_data_fields(side)),
            (Rows{{"Mastering display primaries", "BT.2020"},
                  {"Mastering display luminance", "min 0.005 cd/m\xC2\xB2, max 1000 cd/m\xC2\xB2"},
                  {"MaxFALL", "400 cd/m\xC2\xB2"},
                  {"Dolby Vision", "Profile 8.4, Level 6"},
                  {"Dolby Vision layers", "BL+RPU"},
                  {"Odd kind - some field", "0"},
                  {"Side data - some value", "x"}}));
  // These points are (0.68, 0.32), (0.265, 0.69) and (0.15, 0.06), the Display P3 primaries. A
  // maximum luminance of zero means that none was given, so the luminance row is left out.
  Json p3 = {{"red_x", "34000/50000"},     {"red_y", "16000/50000"},    {"green_x", "13250/50000"},
             {"green_y", "34500/50000"},   {"blue_x", "7500/50000"},    {"blue_y", "3000/50000"},
             {"min_luminance", "0/10000"}, {"max_luminance", "0/10000"}};
  EXPECT_EQ(rows_of(_media_info_mastering_fields(p3)), (Rows{{"Mastering display primaries", "Display P3"}}));
  // Moving red from 0.68 to 0.70 is enough to lose the match, and the coordinates are then printed
  // with three decimals. The new values are plain decimals and not fractions, so both notations
  // must be read. Once a maximum is there, a minimum of 0 is a valid value and is shown.
  p3["red_x"] = "0.700";
  p3["max_luminance"] = "1000";
  EXPECT_EQ(rows_of(_media_info_mastering_fields(p3)),
            (Rows{{"Mastering display primaries", "R(0.700, 0.320) G(0.265, 0.690) B(0.150, 0.060)"},
                  {"Mastering display luminance", "min 0 cd/m\xC2\xB2, max 1000 cd/m\xC2\xB2"}}));
}

// Sections built from hand-written documents: what the installed ffprobe cannot produce (Dolby Vision,
// HDR10+, bitmap subtitles, tile grids, phone metadata) and the failure of an unexpected value type.
TEST(MediaDocuments, SectionsFromDocuments) {
  tarv::testing::TempDir tmp;
  auto file = tmp / "movie.mkv";
  // The content is meaningless, but the size matters: 1000000 bytes is what the report must give
  // as the file size when the document says nothing.
  tarv::testing::write_file(file, string(1000000, 'x'));
  Json doc = {{"format",
               {{"format_name", "matroska,webm"},
                {"format_long_name", "Matroska / WebM"},
                {"duration", "10.000000"},
                {"bit_rate", "800000"},
                {"nb_streams", 6},
                {"tags",
                 {{"make", "Acme"},
                  {"model", "Acme X1"},
                  {"location", "+48.8566+002.3522+035/"},
                  {"creation_time", "2021-06-01T08:15:30.000000Z"},
                  {"TITLE", "My film"},
                  {"track", "3/12"},
                  {"date", "2019-05-03"},
                  {"ENCODER", "Lavf59"}}}}},
              {"streams",
               {{{"index", 0},
                 {"codec_type", "video"},
                 {"codec_name", "mjpeg"},
                 {"width", 600},
                 {"height", 600},
                 {"disposition", {{"attached_pic", 1}}}},
                {{"index", 1},
                 {"codec_type", "video"},
                 {"codec_name", "hevc"},
                 {"profile", "Main 10"},
                 {"width", 1920},
                 {"height", 1080},
                 {"pix_fmt", "yuv420p10le"},
                 {"color_transfer", "smpte2084"},
                 {"color_primaries", "bt2020"},
                 {"color_space", "bt2020nc"},
                 {"color_range", "tv"},
                 {"field_order", "progressive"},
                 {"level", 153},
                 {"r_frame_rate", "24000/1001"},
                 {"avg_frame_rate", "24000/1001"},
                 {"refs", 1},
                 {"tags", {{"BPS", "5000000"}, {"NUMBER_OF_FRAMES", "240"}, {"language", "eng"}}},
                 {"side_data_list",
                  {{{"side_data_type", "DOVI configuration record"},
                    {"dv_profile", 8},
                    {"dv_bl_signal_compatibility_id", 1}}}}},
                {{"index", 2},
                 {"codec_type", "audio"},
                 {"codec_name", "truehd"},
                 {"profile", "Dolby TrueHD + Dolby Atmos"},
                 {"channels", 8},
                 {"sample_rate", "48000"},
                 {"bits_per_raw_sample", "24"},
                 {"disposition", {{"default", 1}}}},
                {{"index", 3},
                 {"codec_type", "audio"},
                 {"codec_name", "dts"},
                 {"profile", "DTS"},
                 {"bit_rate", "1536000"},
                 {"sample_rate", "44100.0"}},
                {{"index", 4},
                 {"codec_type", "subtitle"},
                 {"codec_name", "hdmv_pgs_subtitle"},
                 {"tags", {{"language", "und"}}},
                 {"disposition", {{"default", 0}, {"forced", 0}}}},
                {{"index", 5},
                 {"codec_type", "attachment"},
                 {"tags", {{"filename", "FONT.OTF"}, {"mimetype", "application/vnd.ms-opentype"}}}}}},
              {"chapters", {{{"start_time", "N/A"}, {"end_time", "5.0"}, {"tags", {{"title", " "}}}}}}};
  int probes = 0;
  // The callback stands in for reading side data from the stream's first frames. It must run once,
  // for stream 1, and not for the cover picture in stream 0. It returns mastering data that the
  // container lacks and a Dolby Vision record that contradicts the container's, so that the merge
  // of both sources is tested below.
  Json md = media_details_from_document(file.string(), doc, [&](int64_t idx) {
    ++probes;
    EXPECT_EQ(idx, 1);
    return Json::array({{{"side_data_type", "Mastering display metadata"},
                         {"min_luminance", "50/10000"},
                         {"max_luminance", "10000000/10000"}},
                        {{"side_data_type", "DOVI configuration record"}, {"dv_profile", 5}}});
  });
  EXPECT_EQ(probes, 1);
  const Json& g = md["general"];
  EXPECT_EQ(g["container"], "MKV");
  // The make is dropped as the model repeats it, and the tag names are matched in either case. The
  // location is one string of signed numbers, +48.8566+002.3522+035/, which holds latitude,
  // longitude and altitude without separators.
  EXPECT_EQ(rows_of(g["tags"]), (Rows{{"Device", "Acme X1"},
                                      {"Recorded", "2021-06-01 08:15:30 UTC"},
                                      {"GPS location", "48.856600\xC2\xB0 N, 2.352200\xC2\xB0 E \xC2\xB7 35 m"},
                                      {"Title", "My film"},
                                      {"Track", "3 / 12"},
                                      {"Date", "2019-05-03"}}));
  EXPECT_EQ(g["attachments"], "1 font");
  Rows graw = rows_of(g["raw"]);
  EXPECT_NE(std::find(graw.begin(), graw.end(), std::pair<string, string>{"Writing application", "Lavf59"}),
            graw.end());
  // The creation time is already shown as Recorded, so the raw rows must not list it a second
  // time.
  for (auto& [l, v] : graw) EXPECT_NE(l, "Encoded date");
  ASSERT_EQ(md["video"].size(), 2u);
  EXPECT_EQ(md["video"][0]["attachedPic"], true);
  EXPECT_EQ(md["video"][0]["frameRate"], nullptr);
  const Json& v = md["video"][1];
  EXPECT_EQ(v["codec"], "H.265");
  // The container's record is profile 8 with compatibility 1, hence 8.1, and HDR10 follows from
  // the smpte2084 transfer. If the frame's record had won, the label would name profile 5.
  EXPECT_EQ(v["hdr"], "Dolby Vision 8.1 / HDR10");
  EXPECT_EQ(v["frameRate"], 23.976);
  EXPECT_EQ(v["bitDepth"], 10);
  // The stream has no bit rate of its own, so the value comes from its BPS tag.
  EXPECT_EQ(v["bitrate"], 5000000);
  Rows vraw = rows_of(v["raw"]);
  auto has = [](const Rows& r, const string& l, const string& val) {
    return std::find(r.begin(), r.end(), std::pair{l, val}) != r.end();
  };
  // The stream order counts from 1, while ffprobe's index for the same stream is 1 counted from 0.
  EXPECT_TRUE(has(vraw, "Stream order", "2"));
  EXPECT_TRUE(has(vraw, "Level", "5.1"));
  EXPECT_TRUE(has(vraw, "Frame count", "240"));
  EXPECT_TRUE(has(vraw, "Scan type", "Progressive"));
  EXPECT_TRUE(has(vraw, "Color range", "Limited"));
  EXPECT_TRUE(has(vraw, "Mastering display luminance", "min 0.005 cd/m\xC2\xB2, max 1000 cd/m\xC2\xB2"));
  EXPECT_TRUE(has(vraw, "Dolby Vision", "Profile 8.1"));  // the container's record wins over the frame's
  // This is the bit rate shared among all pixels of a second: 5000000 / (1920 × 1080 × 23.976) =
  // 0.1006, printed as 0.101.
  EXPECT_TRUE(has(vraw, "Bits/(Pixel*Frame)", "0.101"));
  ASSERT_EQ(md["audio"].size(), 2u);
  EXPECT_EQ(md["audio"][0]["label"], "TrueHD Atmos");
  EXPECT_EQ(md["audio"][0]["bitDepth"], 24);
  EXPECT_EQ(md["audio"][1]["compression"], "Lossy");
  // A sample rate written as 44100.0 is not a whole number and becomes null; it does not fail the
  // report as a wrong type does further down.
  EXPECT_EQ(md["audio"][1]["sampleRate"], nullptr);
  EXPECT_TRUE(has(rows_of(md["audio"][0]["raw"]), "Default", "Yes"));
  ASSERT_EQ(md["subtitles"].size(), 1u);
  EXPECT_EQ(md["subtitles"][0]["format"], "PGS");
  EXPECT_EQ(md["subtitles"][0]["language"], nullptr);
  // The subtitle stream states no duration, so the row shows the 10 seconds of the container.
  EXPECT_TRUE(has(rows_of(md["subtitles"][0]["raw"]), "Duration", "10.00 s"));
  EXPECT_TRUE(has(rows_of(md["subtitles"][0]["raw"]), "Forced", "No"));
  // Chapters are numbered from 1. A start of N/A and a title of blanks both become null, and the
  // chapter itself is still listed.
  EXPECT_EQ(md["chapters"], Json::parse(R"([{"index":1,"start":null,"end":5.0,"title":null}])"));
  // The history record is built from the finished report and from values handed in beside it, not
  // from the ffprobe document.
  Json hd =
      _history_detail_from_media(md, "mkv", 1000000, 10.0, 800000, file.string(), Json{{"encoder", "Lavf59"}}, 123.0);
  EXPECT_EQ(hd["general"]["cover"], "JPEG 600 \xC3\x97 600");
  // The container counts 6 streams, but the cover picture and the attached font are left out, so
  // one video, two audio and one subtitle stream remain. The cover gets a field of its own
  // instead.
  EXPECT_EQ(hd["general"]["streamCount"], 4);
  EXPECT_EQ(hd["general"]["formatLong"], "Matroska / WebM");
  // The same 24000/1001 is kept with three decimals in the report and with two in the history.
  EXPECT_EQ(hd["video"]["fps"], 23.98);
  EXPECT_EQ(hd["video"]["resolutionBadge"], "1080p");
  EXPECT_EQ(hd["video"]["level"], "5.1");
  EXPECT_EQ(hd["audio"]["bitrateMode"], "VBR");
  // An unexpected value type fails the whole report.
  Json bad = doc;
  // A number where a text belongs must raise an exception and not be skipped, so the caller never
  // gets a report that is silently incomplete. A document that isn't an object fails in the same
  // way.
  bad["streams"][2]["codec_name"] = 5;
  EXPECT_THROW(media_details_from_document(file.string(), bad, nullptr), std::exception);
  EXPECT_THROW(media_details_from_document(file.string(), Json::array(), nullptr), std::exception);
  // Without format or streams the report still builds from the file itself.
  Json empty_md = media_details_from_document(file.string(), Json::object(), nullptr);
  EXPECT_EQ(empty_md["ok"], true);
  EXPECT_EQ(empty_md["general"]["size"], 1000000);
}

TEST(MediaDocuments, HistoryDetailEdges) {
  // The smallest report the history accepts: every section is there but empty, and the image is
  // null. The later cases copy it and fill in one section each.
  Json failed = {{"general", {{"raw", Json::array()}}},
                 {"video", Json::array()},
                 {"audio", Json::array()},
                 {"subtitles", Json::array()},
                 {"image", nullptr}};
  Json hd = _history_detail_from_media(failed, "mp4", 10, 1.5, nullptr, "/x.mp4", Json::object(), nullptr);
  EXPECT_EQ(hd["general"]["formatLong"], nullptr);
  // With no streams in the report the count is null, meaning unknown, and not zero. The same goes
  // for the video and audio parts.
  EXPECT_EQ(hd["general"]["streamCount"], nullptr);
  EXPECT_EQ(hd["video"], nullptr);
  EXPECT_EQ(hd["audio"], nullptr);
  Json anim = failed;
  // An animated image has no video stream, so the video part is built from the image. Its own
  // duration of 1.2 s wins over the 9.0 handed in, its format serves as the long name, and the
  // frame count is stored as text.
  anim["image"] = {{"format", "GIF"}, {"frameCount", 12}, {"duration", 1.2}, {"raw", Json::array()}};
  Json ha = _history_detail_from_media(anim, "gif", 10, 9.0, nullptr, "/x.gif", Json::object(), nullptr);
  EXPECT_EQ(ha["general"]["duration"], 1.2);
  EXPECT_EQ(ha["general"]["formatLong"], "GIF");
  EXPECT_EQ(ha["video"]["isAnimation"], true);
  EXPECT_EQ(ha["video"]["frameCount"], "12");
  struct M {
    const char* codec;
    const char* comp;
    Json bitrate;
    Json mode;
  };
  // The mode is worked out from the codec, the compression and the bit rate. FLAC is variable even
  // without a known rate, and WAV is constant. MP3 at 320000 is constant, but with no bit rate
  // nothing can be said and the mode is null.
  for (auto& c : std::vector<M>{{"FLAC", "Lossless", nullptr, "VBR"},
                                {"WAV", "Lossless", 1411200, "CBR"},
                                {"AAC", "Lossy", 128000, "VBR"},
                                {"MP3", "Lossy", 320000, "CBR"},
                                {"MP3", "Lossy", nullptr, nullptr}}) {
    Json md = failed;
    md["audio"] = Json::array({{{"codec", c.codec},
                                {"compression", c.comp},
                                {"bitrate", c.bitrate},
                                {"raw", {{{"label", "Stream size"}, {"value", "1 MiB"}}}}}});
    Json h = _history_detail_from_media(md, "x", 1, nullptr, nullptr, "/x", Json::object(), nullptr);
    EXPECT_EQ(h["audio"]["bitrateMode"], c.mode) << c.codec;
    // The stream size is not a field of the audio section; it is found among the raw rows by its
    // label.
    EXPECT_EQ(h["audio"]["streamSize"], "1 MiB");
  }
}

// Inputs the fuzzers found; each once crashed (undefined behaviour under the sanitizers).
TEST(FuzzRegressions, HugeNumbersInExifTexts) {
  // exposure 1/(2e51) s: the nearest whole number of 1/t no longer fits a 64-bit integer.
  auto e = _media_info_exposure_time(string("1:2e51"));
  // The checks below read through the optional, so the test has to stop here if it is empty.
  ASSERT_TRUE(e);
  // A double can't hold 2e51 exactly, and the value computed here lies just below it, so its
  // digits start with 1999. Only the beginning and the unit are compared, since the digits between
  // them are a very long whole number.
  EXPECT_EQ(e->substr(0, 6), "1/1999");  // the exact whole number nearest to 1/t
  EXPECT_EQ(e->substr(e->size() - 2), " s");
  auto md = _media_info_image_metadata({{"ExifIFD/ExposureTime", "1:2e51"},
                                        {"ExifIFD/FocalLength", "1e300"},
                                        {"ExifIFD/FocalLengthIn35mmFilm", "-1e300"}});
  // The exposure and the focal length each give a row; huge and negative values must not stop the
  // others from being reported.
  EXPECT_EQ(md.camera.size(), 2u);
  // A density of 1e300 fits no integer, so the field is null and not a converted number.
  Json frame = {{"tags", {{"XResolution", "1e300"}}}};
  EXPECT_EQ(_media_info_image_technical("/x", "tiff", "", std::nullopt, &frame, std::nullopt, std::nullopt)["dpi"],
            nullptr);
}

namespace {
// An H.264 SPS written bit by bit, with the emulation prevention bytes a stored NAL unit carries.
struct SpsWriter {
  // One entry for each bit, in writing order. The fields of an SPS don't start at byte borders, so
  // bits are grouped into bytes only at the end.
  std::vector<int> bits;
  // Appends the lowest n bits of v, highest first. With n = 0 nothing is written, which ue relies
  // on for the value 0.
  void u(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  }
  // Unsigned Exp-Golomb code: v + 1 in binary, with one zero in front for each bit after its
  // first. For v = 4 that is 5, or 101, so two zeros go first and the result is 00101. The value 0
  // is the single bit 1.
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> (n + 1)) != 0) ++n;
    u(0, n);
    u(static_cast<uint32_t>(x), n + 1);
  }
  // Signed values are mapped to unsigned ones by turns: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4. So 3
  // is written as 5 and -2 as 4.
  void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
  string nal() {
    string payload;
    // The padding is added to a copy, so calling this does not change the bits written so far.
    std::vector<int> b = bits;
    b.push_back(1);  // stop bit
    while (b.size() % 8) b.push_back(0);
    for (size_t i = 0; i < b.size(); i += 8) {
      int byte = 0;
      for (size_t k = 0; k < 8; ++k) byte = (byte << 1) | b[i + k];
      payload.push_back(static_cast<char>(byte));
    }
    // The byte 67 is the NAL header of a sequence parameter set, whose type 7 is in the lowest
    // five bits.
    string out(1, '\x67');
    int zeros = 0;
    for (char c : payload) {
      // Two zero bytes followed by a byte of 3 or less would look like a start code or an escape,
      // so 03 goes in between: 00 00 01 is stored as 00 00 03 01. The count starts again after the
      // inserted byte, and the next line then counts the current byte. The cast matters because
      // bytes from 80 up are negative where char is signed and would pass as small.
      if (zeros >= 2 && static_cast<unsigned char>(c) <= 3) out.push_back('\x03'), zeros = 0;
      zeros = c == 0 ? zeros + 1 : 0;
      out.push_back(c);
    }
    return out;
  }
};
}  // namespace

// The colour description at the end of an SPS, reached through every field before it that ffmpeg's own
// encoders never write: scaling lists, a picture order cycle, cropping, an extended aspect ratio.
TEST(AvcSps, ColourAfterEveryEarlierField) {
  struct Case {
    const char* name;
    uint32_t profile;
    bool scaling, poc_cycle, cropping, extended_aspect, described, fields = false;
  };
  // The flags switch on optional parts that stand before the colour description. None of them has
  // a length in the stream, so a reader that misjudges one part reads every later field from the
  // wrong bit, and the colour values come out wrong.
  for (const Case& c : std::vector<Case>{{"baseline", 66, false, false, false, false, true},
                                         {"high, scaling lists", 100, true, false, false, false, true},
                                         {"high 4:4:4, poc cycle, cropping", 244, true, true, true, true, true},
                                         {"main, no colour description", 77, false, true, false, false, false},
                                         {"high, fields coded (MBAFF)", 100, false, false, true, false, true, true}}) {
    SCOPED_TRACE(c.name);
    SpsWriter w;
    w.u(c.profile, 8);
    w.u(0, 8);
    w.u(40, 8);
    w.ue(0);
    // The high profiles insert chroma format, bit depths and scaling matrix here, while 66 and 77
    // go straight on. Chroma format 3, which is 4:4:4, adds one more flag for separate colour
    // planes and raises the number of scaling lists from 8 to 12.
    if (c.profile >= 100) {
      const uint32_t chroma = c.profile == 244 ? 3 : 1;
      w.ue(chroma);
      if (chroma == 3) w.u(0, 1);
      w.ue(2);
      w.ue(2);
      w.u(0, 1);
      w.u(c.scaling, 1);
      if (c.scaling)
        for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i) {
          const bool present = i % 3 == 0;  // 4x4 lists 0 and 3, 8x8 lists 6 and 9
          w.u(present, 1);
          if (!present) continue;
          const int size = i < 6 ? 16 : 64;
          // A list that is present has 16 or 64 signed differences, according to its size. They
          // are codes of varying length, so they have to be decoded one by one to find where the
          // list ends.
          for (int j = 0; j < size; ++j) w.se(j == size - 1 ? -8 : (j % 2 ? 3 : -2));  // ends in a zero scale
        }
    }
    w.ue(4);
    // Picture order type 1 carries a flag, two signed offsets, a count and then that many signed
    // offsets, here three. Type 2 in the other branch has no further fields.
    if (c.poc_cycle) {
      w.ue(1);
      w.u(0, 1);
      w.se(-3);
      w.se(2);
      w.ue(3);
      for (int v : {5, -7, 0}) w.se(v);
    } else {
      w.ue(2);
    }
    w.ue(4);
    w.u(0, 1);
    // Sizes are stored in macroblocks of 16 pixels, less one: (119 + 1) × 16 = 1920.
    w.ue(119);  // 1920 wide
    w.ue(67);   // 1088 high
    w.u(!c.fields, 1);
    // The extra flag is in the stream only when the flag before it says that pictures may be coded
    // as fields.
    if (c.fields) w.u(1, 1);  // macroblock-adaptive frame/field
    w.u(1, 1);
    w.u(c.cropping, 1);
    if (c.cropping)
      for (uint32_t v : {0u, 0u, 0u, 4u}) w.ue(v);
    w.u(1, 1);  // VUI
    w.u(1, 1);
    // The value 255 announces that the pixel shape follows as two numbers of 16 bits, here 4 and
    // 3, written together as one 32-bit field. Any other value is an index into a fixed table and
    // has nothing after it.
    w.u(c.extended_aspect ? 255 : 1, 8);
    if (c.extended_aspect) w.u((4u << 16) | 3u, 32);
    w.u(0, 1);
    // The video signal part is present in every case, with its format and range. Whether the three
    // colour bytes follow is a separate flag, so a stream can have this part and still describe no
    // colour.
    w.u(1, 1);
    w.u(5, 3);
    w.u(0, 1);
    w.u(c.described, 1);
    // Primaries 9, transfer 16 and matrix 9 stand for BT.2020 with PQ. Primaries and transfer
    // differ, so a reader that mixed up their order would be noticed.
    if (c.described) w.u(9, 8), w.u(16, 8), w.u(9, 8);
    w.u(0, 1);  // chroma location (the rest is not read)
    const string nal = w.nal();
    auto colour = avc_sps_colour(nal);
    // An SPS without a colour description still gives a result. Its values are then 2, the code
    // for unspecified, and an empty result is left for data that can't be read.
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->described, c.described);
    EXPECT_EQ(colour->transfer, c.described ? 16u : 2u);
    EXPECT_EQ(colour->primaries, c.described ? 9u : 2u);
    EXPECT_EQ(colour->frames_only, !c.fields);
    // A cut into the colour description or before it is no answer, never a read past the end.
    for (size_t n = 0; n + 1 < nal.size(); ++n) EXPECT_FALSE(avc_sps_colour(std::string_view(nal).substr(0, n))) << n;
  }
  EXPECT_FALSE(avc_sps_colour(string("\x68\x00", 2)));  // a PPS
  EXPECT_FALSE(avc_sps_colour(""));
}
