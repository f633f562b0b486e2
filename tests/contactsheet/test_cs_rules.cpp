// The contact sheet's pure rules: grid, text measures, formatters, tone-mapping segment, spec lines and
// track groups, checked against the worked tables (and python3 for the East Asian Width data).
#include <gtest/gtest.h>

#include "contactsheet/contact_sheet.h"
#include "contactsheet/sheet_rules.h"
#include "foundation/utf8.h"
#include "test_support/test_support.h"

using namespace tarv::contactsheet;
using tarv::Json;

namespace {
// Gives the ratio as a number; the cases that pass it as text build their own object.
Json video_aspect(double a) { return Json{{"displayAspect", a}}; }
}  // namespace

TEST(cs_layout, WorkedShapes) {
  // In each expected shape the first number times the third is 1920: 5 x 384, 6 x 320 and 10 x
  // 192. The shape changes between 1.25 and 1.2 and between 0.8 and 0.79, with 1.2 and 0.8
  // themselves both in the middle one. Heights come out even: 720 x 576 is 1.25, 384 / 1.25 is
  // 307.2, and the cell gets 308. Ratios are held between 9:16 and 21:9, so 0.3 gives the same 342
  // as 9:16. The text "1.0" does read as a number, unlike "4:3".
  struct Case {
    Json video;
    Layout expect;
  } cases[] = {
      {video_aspect(16.0 / 9), {5, 4, 384, 216}},
      {Json(), {5, 4, 384, 216}},
      {Json::object(), {5, 4, 384, 216}},
      {video_aspect(4.0 / 3), {5, 4, 384, 288}},
      {video_aspect(1.85), {5, 4, 384, 208}},
      {video_aspect(2.0), {5, 4, 384, 192}},
      {video_aspect(2.39), {5, 4, 384, 166}},
      {video_aspect(21.0 / 9), {5, 4, 384, 166}},
      {video_aspect(1.2), {6, 3, 320, 268}},
      {video_aspect(1.0), {6, 3, 320, 320}},
      {video_aspect(0.8), {6, 3, 320, 400}},
      {video_aspect(0.79), {10, 2, 192, 244}},
      {video_aspect(9.0 / 16), {10, 2, 192, 342}},
      {video_aspect(0.3), {10, 2, 192, 342}},
      {Json{{"width", 720}, {"height", 576}}, {5, 4, 384, 308}},
      // A ratio text is no number: the storage size decides; an unreadable size gives 16:9.
      {Json{{"displayAspect", "4:3"}, {"width", 1000}, {"height", 1000}}, {6, 3, 320, 320}},
      {Json{{"displayAspect", "1.0"}}, {6, 3, 320, 320}},
      {Json{{"width", "abc"}, {"height", 500}}, {5, 4, 384, 216}},
      {Json{{"width", 1000.7}, {"height", 1000}}, {6, 3, 320, 320}},
  };
  for (const auto& c : cases) EXPECT_EQ(_cs_layout(c.video), c.expect) << c.video.dump();
  EXPECT_EQ(_cs_thumb_height(video_aspect(2.39)), 166);  // 161 -> clamped 165 -> even 166
  // The second argument replaces the usual cell width of 384: 1600 / 1.2 is 1333.3, which becomes
  // the even 1334.
  EXPECT_EQ(_cs_thumb_height(video_aspect(6.0 / 5), 1600), 1334);
}

TEST(cs_text, WidthEstimateAndFit) {
  EXPECT_DOUBLE_EQ(_cs_text_width_estimate("", 10), 0.0);
  // Each ordinary character is taken as one full font size wide, so three at size 10 make 30.
  EXPECT_DOUBLE_EQ(_cs_text_width_estimate("abc", 10), 30.0);
  // A wide character counts 1.9 font sizes: 2 x 1.9 x 10 = 38.
  EXPECT_DOUBLE_EQ(_cs_text_width_estimate("\xE6\x97\xA5\xE6\x9C\xAC", 10), 38.0);  // two wide ideographs
  EXPECT_DOUBLE_EQ(_cs_text_width_estimate("\xEF\xBC\xA1", 10), 19.0);              // fullwidth A
  EXPECT_DOUBLE_EQ(_cs_text_width_estimate("e\xCC\x81", 10), 20.0);                 // combining mark counts 1
  // Five characters fit into 50 and the ellipsis takes one of them. That leaves "abc ", whose
  // trailing blank is dropped before the ellipsis goes on.
  EXPECT_EQ(_cs_fit_text("abc def", 10, 50), "abc\xE2\x80\xA6");
  // A text exactly as wide as the room is not cut.
  EXPECT_EQ(_cs_fit_text("abc", 10, 30), "abc");
  // The ellipsis alone is 10 wide and does not fit into 5, yet it is returned as the least a cut
  // text can be.
  EXPECT_EQ(_cs_fit_text("abcdef", 10, 5), "\xE2\x80\xA6");
  // A text of blanks comes back unchanged, although its 60 is wider than the 20 allowed.
  EXPECT_EQ(_cs_fit_text("      ", 10, 20), "      ");
  EXPECT_EQ(_cs_fit_text("", 10, 0), "");
  std::string long_name(120, 'x');
  std::string fitted = _cs_fit_text(long_name, 14.5, 1668);
  EXPECT_LE(_cs_text_width_estimate(fitted, 14.5), 1668);
  // At 14.5 per character 115 of them take 1667.5 and 116 would take 1682. So 114 letters and the
  // ellipsis fill the room, and the next check shows 115 letters passing uncut.
  EXPECT_EQ(fitted, std::string(114, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(_cs_fit_text(std::string(115, 'x'), 14.5, 1668), std::string(115, 'x'));
}

TEST(cs_text, WideTableAgreesWithPython) {
  // Every code point of a sample from each plane, judged by python3's unicodedata (assigned characters).
  std::string got;
  // Unassigned code points are skipped because two Unicode versions may judge them differently,
  // and surrogates because they are no characters. Python's classes W and F both count as wide;
  // ambiguous ones do not.
  std::string script =
      "import unicodedata,sys\n"
      "bad=[]\n"
      "for cp in list(range(0,0x3400,7))+list(range(0x3400,0x10000,13))+list(range(0x1F000,0x1FB00,3)):\n"
      "  c=chr(cp)\n"
      "  if unicodedata.category(c)=='Cn': continue\n"
      "  if 0xD800<=cp<=0xDFFF: continue\n"
      "  print(cp, 1 if unicodedata.east_asian_width(c) in 'WF' else 0)\n";
  std::string out = tarv::testing::python(script);
  std::istringstream lines(out);
  long cp;
  int wide;
  int checked = 0;
  while (lines >> cp >> wide) {
    // Stops at the first mismatch, so a wrong table does not flood the output.
    ASSERT_EQ(is_east_asian_wide(static_cast<char32_t>(cp)), wide == 1) << std::hex << cp;
    ++checked;
  }
  // If python printed nothing, the loop would compare nothing and pass; this floor makes that a
  // failure.
  EXPECT_GT(checked, 3000);
}

TEST(cs_format, WorkedValues) {
  EXPECT_EQ(_cs_fmt_duration(65.4), "01:05");
  EXPECT_EQ(_cs_fmt_duration(3725), "1:02:05");
  EXPECT_EQ(_cs_fmt_duration(0), "00:00");
  // Seconds are cut, not rounded, so a time is never shown before it is reached.
  EXPECT_EQ(_cs_fmt_duration(59.99), "00:59");
  // Missing or unreadable values give no text at all, whereas a true zero above is printed as
  // 00:00.
  EXPECT_EQ(_cs_fmt_duration(Json()), std::nullopt);
  EXPECT_EQ(_cs_fmt_duration("abc"), std::nullopt);
  EXPECT_EQ(_cs_hms(3725, true), "1:02:05");
  // The flag decides whether the hour is shown, not the value: without it 3725 s loses its hour
  // and reads 02:05.
  EXPECT_EQ(_cs_hms(3725, false), "02:05");
  EXPECT_EQ(_cs_hms(59.9, false), "00:59");
  // Negative times are held at zero.
  EXPECT_EQ(_cs_hms(-3, true), "0:00:00");
  // Cells under a second apart (a short clip) show tenths, so no two stamps repeat; others stay as they were.
  EXPECT_EQ(_cs_cell_time(1.56, false, 0.25), "00:01.5");
  EXPECT_EQ(_cs_cell_time(0.1, false, 0.25), "00:00.1");
  EXPECT_EQ(_cs_cell_time(3725.35, true, 0.5), "1:02:05.3");
  EXPECT_EQ(_cs_cell_time(1.56, false, 1.0), "00:01");
  // Steps of 1024 with about three significant digits and no trailing zeros: 5.25, 12.3, 123. The
  // unit is chosen before rounding, so 999.6 MiB becomes 1000 MiB and not 0.98 GiB. TiB is the
  // largest unit, hence 2048 TiB for 2 PiB. Negative sizes count as zero.
  struct {
    double bytes;
    const char* text;
  } sizes[] = {{512, "512 B"},
               {1023, "1023 B"},
               {1024, "1 KiB"},
               {1536, "1.5 KiB"},
               {5.25 * 1048576, "5.25 MiB"},
               {12.34 * 1048576, "12.3 MiB"},
               {123.4 * 1073741824.0, "123 GiB"},
               {2.0 * 1125899906842624.0, "2048 TiB"},
               {999.6 * 1048576, "1000 MiB"},
               {0, "0 B"},
               {-5, "0 B"}};
  for (auto& s : sizes) EXPECT_EQ(_cs_fmt_size(s.bytes), s.text) << s.bytes;
  EXPECT_EQ(_cs_fmt_size(Json()), "0 B");
  // Steps of 1000 here. The unit again comes before rounding, so 999999 reads 1000 kb/s. Halves go
  // to the even number: 1.5 and 2.5 both give 2. Mb/s keeps its one decimal even when it is zero.
  struct {
    long long bps;
    const char* text;
  } rates[] = {{4500000, "4.5 Mb/s"}, {1000000, "1.0 Mb/s"}, {12345678, "12.3 Mb/s"},
               {128000, "128 kb/s"},  {999999, "1000 kb/s"}, {1500, "2 kb/s"},
               {2500, "2 kb/s"},      {999, "999 b/s"},      {500, "500 b/s"}};
  for (auto& r : rates) EXPECT_EQ(_cs_fmt_bitrate(r.bps), r.text) << r.bps;
  EXPECT_EQ(_cs_fmt_bitrate(0), std::nullopt);
  EXPECT_EQ(_cs_fmt_bitrate(-3), std::nullopt);
  EXPECT_EQ(_cs_fmt_samplerate(44100), "44.1 kHz");
  EXPECT_EQ(_cs_fmt_samplerate(48000), "48 kHz");
  // Up to three decimals are kept and trailing zeros go, so 22050 gives 22.05 and 11025 gives
  // 11.025.
  EXPECT_EQ(_cs_fmt_samplerate(22050), "22.05 kHz");
  EXPECT_EQ(_cs_fmt_samplerate(11025), "11.025 kHz");
  EXPECT_EQ(_cs_fmt_samplerate(0), std::nullopt);
  EXPECT_EQ(_cs_fmt_channels(2, "stereo"), "Stereo");
  EXPECT_EQ(_cs_fmt_channels(6, "5.1(side)"), "5.1(side)");
  EXPECT_EQ(_cs_fmt_channels(1, "mono"), "Mono");
  // The layout name wins over the count. Without a name the count is spelled out, except that one
  // channel is still called Mono; a count of zero or less gives nothing.
  EXPECT_EQ(_cs_fmt_channels(6, ""), "6 channels");
  EXPECT_EQ(_cs_fmt_channels(6, "5.1"), "5.1");
  EXPECT_EQ(_cs_fmt_channels(0, ""), std::nullopt);
  EXPECT_EQ(_cs_fmt_channels(-2, Json()), std::nullopt);
  EXPECT_EQ(_cs_fmt_channels(1, Json()), "Mono");
}

TEST(cs_format, ToneMapSegment) {
  const std::string tail =
      ",zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
      "zscale=t=bt709:m=bt709:r=tv,format=yuv420p,";
  // Missing primaries and matrix are taken as BT.2020, while the transfer curve follows from the
  // hdr label.
  EXPECT_EQ(_cs_tonemap_prefix(Json{{"hdr", "HDR10"}}),
            "setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc" + tail);
  // Primaries and matrix named in the file replace those defaults; the HLG label brings its own
  // curve.
  EXPECT_EQ(_cs_tonemap_prefix(Json{{"hdr", "HLG"}, {"colorPrimaries", "bt709"}, {"colorSpace", "bt709"}}),
            "setparams=color_primaries=bt709:color_trc=arib-std-b67:colorspace=bt709" + tail);
  // The label has to match as a whole. HDR10+ and a Dolby Vision label that merely contains HLG
  // get no tone mapping.
  EXPECT_EQ(_cs_tonemap_prefix(Json{{"hdr", "HDR10+"}}), "");
  EXPECT_EQ(_cs_tonemap_prefix(Json{{"hdr", "Dolby Vision 8.4 / HLG"}}), "");
  EXPECT_EQ(_cs_tonemap_prefix(Json::object()), "");
  // Backslashes have to become slashes before the colon is escaped, or the escape's own backslash
  // would be turned as well. The colon needs it because ffmpeg separates filter options with
  // colons.
  EXPECT_EQ(_cs_escape_filter_path("C:\\Windows\\Fonts\\segoeuib.ttf"), "C\\:/Windows/Fonts/segoeuib.ttf");
}

TEST(cs_lines, FilmExample) {
  // 07 Oct 2025 at noon UTC stays on the 7th in every time zone within 11 hours.
  setenv("TZ", "UTC", 1);
  tzset();
  // Worked values: 6127 s is 1 h 42 min 7 s, 4509715660 / 1024^3 is 4.2, and 5893000 rounds to 5.9
  // Mb/s.
  Json general = {{"container", "MKV"},
                  {"duration", 6127.0},
                  {"size", 4509715660LL},
                  {"bitrate", 5893000},
                  {"modifiedAt", 1759838400.0}};
  Json video = {{"codec", "H.265"},      {"profile", "Main 10"},       {"width", 3840},          {"height", 2160},
                {"aspectRatio", "16:9"}, {"frameRate", 23.976},        {"frameRateMode", "CFR"}, {"bitDepth", 10},
                {"chroma", "4:2:0"},     {"colorPrimaries", "bt2020"}, {"hdr", "HDR10"}};
  auto ac3 = [](const char* lang) {
    return Json{{"codec", "AC-3"},     {"label", "AC-3"},   {"channels", 6},   {"channelLayout", "5.1(side)"},
                {"sampleRate", 48000}, {"bitrate", 640000}, {"language", lang}};
  };
  Json audio = Json::array({ac3("German"), ac3("French"), ac3("Spanish"),
                            Json{{"codec", "AAC"},
                                 {"profile", "LC"},
                                 {"label", "AAC LC"},
                                 {"channels", 2},
                                 {"channelLayout", "stereo"},
                                 {"language", "English"},
                                 {"title", "Commentary"}}});
  Json subs = Json::array({Json{{"language", "English"}, {"format", "SRT"}, {"forced", false}},
                           Json{{"language", "English"}, {"format", "SRT"}, {"title", "SDH"}, {"forced", false}},
                           Json{{"language", "French"}, {"format", "SRT"}, {"forced", true}},
                           Json{{"format", "PGS"}, {"forced", false}}});
  const char* D = " \xC2\xB7 ";
  EXPECT_EQ(_cs_general_line(general),
            std::string("MKV") + D + "1:42:07" + D + "4.2 GiB" + D + "5.9 Mb/s" + D + "Modified 07 Oct 2025");
  // The literal is split after the multiplication sign because a hex escape takes in all hex
  // digits that follow, and "2160" would become part of it.
  EXPECT_EQ(_cs_video_line(video), std::string("H.265 (Main 10)") + D +
                                       "3840\xC3\x97"
                                       "2160" +
                                       D + "16:9" + D + "23.976 fps (CFR)" + D + "10-bit" + D + "4:2:0" + D +
                                       "BT.2020 HDR10");
  EXPECT_EQ(_cs_audio_line(audio[0]), std::string("AC-3") + D + "5.1(side)" + D + "48 kHz" + D + "640 kb/s");
  // This line leaves titles out, so the SDH track reads like the plain one; the groups below tell
  // them apart.
  EXPECT_EQ(_cs_subtitles_line(subs),
            std::string("English (SRT)") + D + "English (SRT)" + D + "French (SRT, Forced)" + D + "Unknown (PGS)");
  // Tracks with the same format and channels share a group. "Commentary" is not shown, because a
  // title is added only where a language occurs more than once within its group.
  EXPECT_EQ(
      _cs_audio_groups(audio),
      Json::parse(
          R"j([{"label":"AC-3 5.1(side)","items":["German","French","Spanish"]}, {"label":"AAC LC Stereo","items":["English"]}])j"));
  // The two English tracks need telling apart, so the titled one shows SDH and the untitled one
  // stays bare. "Forced" is shown without such a need.
  EXPECT_EQ(
      _cs_subtitle_groups(subs),
      Json::parse(
          R"j([{"label":"SRT","items":["English","English (SDH)","French (Forced)"]}, {"label":"PGS","items":["Unknown"]}])j"));
  // Two English tracks titled Main and Director's commentary.
  Json audio2 = audio;
  audio2[0]["language"] = "English";
  audio2[0]["title"] = "Main";
  audio2[1]["language"] = "English";
  audio2[1]["title"] = "Director's commentary";
  // Both English tracks now carry titles and show them, while Spanish stays alone and bare.
  EXPECT_EQ(_cs_audio_groups(audio2)[0]["items"],
            Json::parse(R"j(["English (Main)","English (Director's commentary)","Spanish"])j"));
}

TEST(cs_lines, MissingValues) {
  const char* D = " \xC2\xB7 ";
  // A missing size is still printed, as 0 B, while the other missing fields drop out with their
  // separators.
  EXPECT_EQ(_cs_general_line(Json{{"container", "MP4"}}), std::string("MP4") + D + "0 B");
  // A time of 1e30 lies beyond any calendar date, so the modified part is left out instead of
  // failing the line.
  EXPECT_EQ(_cs_general_line(Json{{"size", 1536}, {"bitrate", 128000}, {"modifiedAt", 1e30}}),
            std::string("1.5 KiB") + D + "128 kb/s");
  // The profile is shown only beside a codec, so "High" disappears. With no ratio given, 640 x 480
  // is reduced to 4:3.
  EXPECT_EQ(_cs_video_line(Json{{"profile", "High"}, {"width", 640}, {"height", 480}}), std::string("640\xC3\x97"
                                                                                                    "480") +
                                                                                            D + "4:3");
  // A width without a height gives no size, but the given ratio is kept.
  EXPECT_EQ(_cs_video_line(Json{{"codec", "AV1"}, {"width", 640}, {"aspectRatio", "16:9"}}),
            std::string("AV1") + D + "16:9");
  EXPECT_EQ(_cs_video_line(Json{{"frameRate", 25.0}}), "25.0 fps");
  // The mode belongs to the rate and goes with it when the rate is zero.
  EXPECT_EQ(_cs_video_line(Json{{"frameRate", 0}, {"frameRateMode", "CFR"}}), "");
  EXPECT_EQ(_cs_video_line(Json{{"colorPrimaries", "BT709"}}), "BT.709");
  // Known primaries have a readable name, whatever their case; an unknown one is shown in
  // capitals.
  EXPECT_EQ(_cs_video_line(Json{{"colorPrimaries", "bt470m"}}), "BT470M");
  EXPECT_EQ(_cs_video_line(Json{{"hdr", "HLG"}}), "HLG");
  EXPECT_EQ(_cs_video_line(Json{{"colorPrimaries", "smpte432"}, {"hdr", "HDR10"}}), "Display P3 HDR10");
  // The line reads the codec and not the label, so without a codec just the channels remain.
  EXPECT_EQ(_cs_audio_line(Json{{"label", "AAC LC"}, {"channels", 2}}), "Stereo");
  // No tracks means no line, whereas one track without any details still counts and reads Unknown.
  EXPECT_EQ(_cs_subtitles_line(Json::array()), std::nullopt);
  EXPECT_EQ(_cs_subtitles_line(Json()), std::nullopt);
  EXPECT_EQ(_cs_subtitles_line(Json::array({Json::object()})), "Unknown");
  EXPECT_EQ(_cs_subtitles_line(Json::array({Json{{"language", "French"}, {"forced", true}}})), "French (Forced)");
  EXPECT_EQ(_cs_audio_groups(Json()), Json::array());
  EXPECT_EQ(_cs_subtitle_groups(Json::array()), Json::array());
  // Without a label the codec names the group. An audio track without a language adds no item, yet
  // its group stays; a subtitle track in that position is listed as Unknown.
  EXPECT_EQ(_cs_audio_groups(Json::array({Json{{"codec", "AAC"}, {"channels", 2}}})),
            Json::parse(R"([{"label":"AAC Stereo","items":[]}])"));
  EXPECT_EQ(_cs_audio_groups(Json::array({Json::object()})), Json::parse(R"([{"label":"","items":[]}])"));
  // Groups keep the order of first appearance; case counts.
  Json t =
      Json::array({Json{{"format", "SRT"}, {"language", "English"}}, Json{{"format", "ASS"}, {"language", "english"}},
                   Json{{"format", "SRT"}, {"language", "english"}}});
  // "English" and "english" stay separate items, and the third track joins the first group
  // although another format came between them.
  EXPECT_EQ(_cs_subtitle_groups(t),
            Json::parse(R"([{"label":"SRT","items":["English","english"]}, {"label":"ASS","items":["english"]}])"));
  // Blank titles count as none; untitled twins repeat the name.
  Json twins = Json::array({Json{{"codec", "AAC"}, {"language", "German"}, {"title", "  "}},
                            Json{{"codec", "AAC"}, {"language", "German"}}});
  EXPECT_EQ(_cs_audio_groups(twins)[0]["items"], Json::parse(R"(["German","German"])"));
}

TEST(cs_stretches, CellsCutWhereKeyframesBegin) {
  std::vector<double> every3;  // 20 cells of a minute
  // Each time is the middle of a 3 s cell: 1.5, 4.5 and so on up to 58.5.
  for (int i = 0; i < 20; ++i) every3.push_back(3.0 * i + 1.5);
  // The starts are indexes into times, each the first cell at or after a keyframe. For the regular
  // GOP, keyframe 10 leads to 10.5 at index 3 and keyframe 20 to 22.5 at index 7. The assumed
  // keyframe at 30 leads to 31.5 at index 10. If there are cells at all, the first stretch begins
  // at 0.
  struct Case {
    const char* what;
    std::vector<double> keyframes, times;
    std::vector<size_t> starts;
  } cases[] = {
      {"no cells", {0, 10}, {}, {}},
      {"no keyframe read", {}, every3, {0}},
      {"one keyframe read: its gap is not known", {0}, every3, {0}},
      // Keyframes at 0, 10 and 20 read; 30, 40 and 50 assumed from the gap.
      {"a regular GOP of 10 s", {0, 10, 20}, every3, {0, 3, 7, 10, 13, 17}},
      // The smallest gap (4 s) goes on past the last keyframe read (12): 16, 20.
      {"irregular gaps", {0, 4, 12}, {1, 2, 5, 6, 13, 15, 17, 21}, {0, 2, 4, 6, 7}},
      {"cells before the first keyframe decode with the first stretch", {0.5, 10.5}, {0.2, 5, 11}, {0, 2}},
      {"a keyframe listed twice has no gap", {0, 0}, every3, {0}},
      {"a cell on a keyframe starts its stretch", {0, 5}, {4.9, 5.0, 9.9, 10.0}, {0, 1, 3}},
  };
  // Passing the description along names the failing row, since the vectors alone would not.
  for (const auto& c : cases) EXPECT_EQ(_cs_pass_stretches(c.keyframes, c.times), c.starts) << c.what;
}
