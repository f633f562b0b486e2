// The JobCommand grammar: form order, marker cuts, the pair rule and the option records.
#include <gtest/gtest.h>

#include "linkrules/jobcommand.h"

using namespace tarv::linkrules;
using tarv::Json;

// Follows a command string from recognition to finished records. job_form picks the form from the
// markers, cut_at_first and params_between_markers isolate the option text, and parse_pairs turns
// that text into a map. The GIF and image builders then fill JSON records or an output path from
// the map. The tests also cover the text helpers used for names and the rule that gives an
// embedded video its page's title. They share no state, so their order does not matter.
TEST(JobCommand, FormsAreTestedInOrder) {
  struct Case {
    const char* command;
    JobForm form;
  };
  // Rows holding two markers expect the GIF form. Blanks before yt-dlp are skipped, but the word
  // must be lowercase with a space after it: alone, or followed by a tab, it falls through to
  // PlainFfmpeg.
  const Case cases[] = {
      {"x|GIF_LOCAL_PIPELINE|input=a|IMAGE_LOCAL_PIPELINE|", JobForm::GifLocal},
      {"|IMAGE_LOCAL_PIPELINE|input=a", JobForm::ImageLocal},
      {"yt-dlp u|GIF_PIPELINE|a=1|URL_MEDIA_PIPELINE|", JobForm::GifUrl},
      {"yt-dlp u|URL_MEDIA_PIPELINE|ffmpeg -i x y", JobForm::UrlMedia},
      {"yt-dlp u|IMAGE_FRAMES_URL_PIPELINE|t=1", JobForm::ImageFramesUrl},
      {"yt-dlp u|IMAGE_CONVERSION_PIPELINE|container=png", JobForm::ImageConversion},
      {"  yt-dlp -f mp4 u", JobForm::PlainYtdlp},
      {"YT-DLP -f mp4 u", JobForm::PlainFfmpeg},
      {"yt-dlp", JobForm::PlainFfmpeg},
      {"yt-dlp\t-f u", JobForm::PlainFfmpeg},
      {"ffmpeg -i a b", JobForm::PlainFfmpeg},
  };
  for (const auto& c : cases) EXPECT_EQ(job_form(c.command), c.form) << c.command;
}

TEST(JobCommand, PairRuleAndMarkerCuts) {
  // Each piece splits at its first equals sign, so b keeps "x=y". The empty piece and "noequals"
  // are dropped, and the later a=3 replaces a=1. Keys are not trimmed and may be empty, which
  // leaves five: a, b, " c", "" and d.
  auto m = parse_pairs("a=1|b=x=y||noequals| c=2|a=3|=empty|d=");
  // A wrong count ends the test here, before the lookups below are dereferenced.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(*param(m, "a"), "3");
  EXPECT_EQ(*param(m, "b"), "x=y");
  EXPECT_EQ(*param(m, " c"), "2");
  EXPECT_FALSE(param(m, "c"));
  EXPECT_EQ(*param(m, ""), "empty");
  EXPECT_EQ(*param(m, "d"), "");

  // Only the text between the first marker and the next counts, so fps=20 is not reached.
  EXPECT_EQ(params_between_markers("x|GIF_LOCAL_PIPELINE|fps=10|GIF_LOCAL_PIPELINE|fps=20", GIF_LOCAL_MARKER),
            "fps=10");
  EXPECT_EQ(params_between_markers("x|GIF_LOCAL_PIPELINE|", GIF_LOCAL_MARKER), "");
  // Unlike the call above, a repeated marker stays in the remainder.
  auto [dl, rest] = cut_at_first("yt-dlp u|URL_MEDIA_PIPELINE|a|URL_MEDIA_PIPELINE|b", URL_MEDIA_MARKER);
  EXPECT_EQ(dl, "yt-dlp u");
  EXPECT_EQ(rest, "a|URL_MEDIA_PIPELINE|b");
}

TEST(JobCommand, GifParamsTable) {
  // The whole record is compared, so a field added, dropped or given another default fails here.
  // Numbers are held as strings.
  Json d = gif_params_from({});
  EXPECT_EQ(d, (Json{{"input_path", ""},
                     {"output_path", ""},
                     {"clip_args", ""},
                     {"fps", "15"},
                     {"height", "480"},
                     {"scale_algo", "lanczos"},
                     {"colors", "256"},
                     {"dither", "dither=sierra2_4a"},
                     {"loop_arg", "-loop 0"},
                     {"alpha_arg", ""},
                     {"optimize", "-O2"},
                     {"lossy", "0"},
                     {"size_limit_mb", "0"},
                     {"speed", "1"},
                     {"direction", "forward"},
                     {"palette", "global"},
                     {"crop", ""}}));
  struct Case {
    const char* text;
    const char* field;
    const char* value;
  };
  // A key that is present but empty still replaces the default: "fps=" gives "", not "15". Only
  // alpha=1 turns alpha on. The "dither=" prefix is added just when missing, so both bayer rows
  // agree. For ffmpeg's GIF output, -loop -1 plays once and -loop 0 repeats forever.
  const Case cases[] = {
      {"loop=0", "loop_arg", "-loop -1"},
      {"loop=1", "loop_arg", "-loop 0"},
      {"loop=", "loop_arg", "-loop 0"},
      {"alpha=1", "alpha_arg", "alpha_threshold=128"},
      {"alpha=true", "alpha_arg", ""},
      {"dither=bayer", "dither", "dither=bayer"},
      {"dither=dither=bayer", "dither", "dither=bayer"},
      {"dither=", "dither", "dither="},
      {"clip_args=-ss 1 -t 2", "clip_args", "-ss 1 -t 2"},
      {"res=0", "height", "0"},
      {"fps=", "fps", ""},
      {"sizelimit=5|sizelimit=8", "size_limit_mb", "8"},
  };
  for (const auto& c : cases) EXPECT_EQ(gif_params_from(parse_pairs(c.text))[c.field], c.value) << c.text;
}

TEST(JobCommand, ImageParamsAndOutputs) {
  // The single input becomes a one-element list, blank included. output_path is present even when
  // empty, while quality appears because it was given.
  Json p = image_params_local_from(parse_pairs("input=/a b.png|container=webp|quality=80"));
  EXPECT_EQ(p, (Json{{"input_paths", {"/a b.png"}}, {"output_path", ""}, {"container", "webp"}, {"quality", "80"}}));
  EXPECT_EQ(image_params_local_from({})["container"], "jpeg");
  // Keys only code may set never come from the command's pairs.
  p = image_params_local_from(parse_pairs(
      "input=/a.png|output=/o.png|cleanup_temp_dir=/home|output_dir=/x|output_stem=s|input_paths=/b|max_edge=9"));
  // input_paths holds only the path from "input"; "/b" does not replace or join it. The ordinary
  // option max_edge still passes through.
  EXPECT_EQ(p,
            (Json{{"input_paths", {"/a.png"}}, {"output_path", "/o.png"}, {"container", "jpeg"}, {"max_edge", "9"}}));

  // The path is taken from a double-quoted -o value, with its extension template left unexpanded;
  // an unquoted one yields nothing.
  EXPECT_EQ(*output_path_of(R"(yt-dlp -f mp4 -o "/tmp/My clip.%(ext)s" https://h/v)"), "/tmp/My clip.%(ext)s");
  EXPECT_FALSE(output_path_of("yt-dlp -o /tmp/x https://h/v"));

  // A plus sign is not a blank here, and malformed or cut-off escapes stay as written.
  EXPECT_EQ(percent_decode("caf%C3%A9+%zz%4"), "caf\xC3\xA9+%zz%4");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
  // As Python's UTF-8 decode with replacement: one U+FFFD per byte of a sequence that is overlong, a
  // surrogate or above U+10FFFF.
  const std::string R = "\xEF\xBF\xBD";
  // The last row holds well-formed three-byte and four-byte sequences, which must survive
  // unchanged.
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"%C0%80", R + R},
                                                        {"%ED%A0%80", R + R + R},
                                                        {"%F4%90%80%80", R + R + R + R},
                                                        {"%E2%82%AC%F0%9F%98%80", "\xE2\x82\xAC\xF0\x9F\x98\x80"}})
    EXPECT_EQ(percent_decode(in), want) << in;
  // The limit counts characters, not bytes: two of these take four bytes.
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 5), "ab");

  // The name is title, height and fps joined by underscores, where a zero reads "copy". The slash
  // and colon become underscores and the trailing blank goes.
  EXPECT_EQ(gif_pipeline_output(parse_pairs("res=0|fps=0"), "/out", std::string("a/b: c "), "/v.mp4"),
            "/out/a_b_ c_copy_copy.gif");
  // A blank title leaves an empty stem before the default 480 and 15.
  EXPECT_EQ(gif_pipeline_output({}, "/out", std::string("   "), "/v.mp4"), "/out/_480_15.gif");
  EXPECT_EQ(gif_pipeline_output(parse_pairs("output=/o/x.gif"), "/o", std::nullopt, "/v.mp4"), "/o/x.gif");
  // Only the file's own extension changes, and the output is never the downloaded file itself.
  EXPECT_EQ(gif_pipeline_output({}, ".", std::nullopt, "/d.mp4/v.mp4"), "/d.mp4/v.gif");
  EXPECT_EQ(gif_pipeline_output({}, ".", std::nullopt, "/d/v.webm"), "/d/v.gif");
  // Swapping the extension would give the input path itself, so a second .gif is appended.
  EXPECT_EQ(gif_pipeline_output({}, ".", std::nullopt, "/d/v.gif"), "/d/v.gif.gif");
  // CON is a reserved device name on Windows, hence the leading underscore.
  EXPECT_EQ(gif_pipeline_output({}, "/o", std::string("CON"), "/v.mp4"), "/o/_CON_480_15.gif");
}

// A page's one embedded video, as yt-dlp's generic reader records it, goes by the page's title; a page of
// several videos, a site's own reader or a video named otherwise keep theirs.
TEST(JobCommand, APagesOneEmbedGoesByThePagesTitle) {
  using tarv::Json;
  using tarv::linkrules::single_page_embed_id;
  using tarv::linkrules::single_page_embed_title;
  // The id is the page address's last part plus "-1", and the title ends in " (1)"; the rule
  // strips both. Each case below changes or adds one field of this record.
  const Json one = {{"_type", "video"},
                    {"id", "walk-1"},
                    {"title", "Evening Walk (1)"},
                    {"extractor_key", "HTML5MediaEmbed"},
                    {"webpage_url", "http://127.0.0.1:8765/walk"}};
  EXPECT_EQ(single_page_embed_id(one), std::optional<std::string>("walk"));
  EXPECT_EQ(single_page_embed_title(one), std::optional<std::string>("Evening Walk"));
  struct Case {
    const char* key;
    Json value;
    std::optional<std::string> title;
  } cases[] = {
      {"webpage_url", "http://h/a%20b/walk.html", "Evening Walk"},  // its extension goes, as the reader's id
      {"webpage_url", "http://h/walk/", "Evening Walk"},
      {"extractor_key", "Generic", "Evening Walk"},
      {"id", "walk-2", std::nullopt},  // the second of several
      {"n_entries", 3, std::nullopt},  // the first of several
      {"playlist_count", 2, std::nullopt},
      {"n_entries", 1, "Evening Walk"},
      {"extractor_key", "Youtube", std::nullopt},
      {"_type", "playlist", std::nullopt},
      {"title", "Evening Walk", std::nullopt},
      {"webpage_url", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh copy keeps one case's change from reaching the next.
    Json r = one;
    r[c.key] = c.value;
    EXPECT_EQ(single_page_embed_title(r), c.title) << r.dump();
  }
  // A record that is not an object gives no title instead of throwing.
  EXPECT_EQ(single_page_embed_title(Json::array()), std::nullopt);
}
