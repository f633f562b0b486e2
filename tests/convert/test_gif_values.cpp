// GIF option readers, filter texts and the checks on job fields, as tables.
#include <gtest/gtest.h>

#include <cmath>

#include "convert/gif_values.h"

using namespace tarv;
using namespace tarv::convert;
using tarv::foundation::request_of;
using tarv::foundation::sentence_of;

// Text that is no plain decimal number, and a value that is zero, negative or not finite, falls
// back to 1.0. A usable value is held between 0.25 and 4, so "0.1" becomes 0.25 and "8" becomes
// 4.0 rather than being refused.
TEST(gif_values, Speed) {
  struct Case {
    Json raw;
    double want;
  };
  // Text and bare JSON numbers are both read, with spaces and a plus sign allowed around the text.
  // "0x2" gives 1.0, not 2, so hexadecimal is not taken, and an array falls back instead of
  // throwing.
  const std::vector<Case> cases = {
      {"abc", 1.0},   {"0", 1.0},    {"-2", 1.0},   {"inf", 1.0},   {"nan", 1.0},        {"", 1.0},
      {nullptr, 1.0}, {"0.1", 0.25}, {"8", 4.0},    {" 1.5 ", 1.5}, {"1", 1.0},          {2, 2.0},
      {"1e0", 1.0},   {"0x2", 1.0},  {"+2.5", 2.5}, {"1.5.2", 1.0}, {Json::array(), 1.0}};
  for (const auto& c : cases) EXPECT_EQ(gif_speed_value(c.raw), c.want) << c.raw.dump();
}

// The match is exact, case and spaces included, unlike the speed, which accepts " 1.5 ". Anything
// else, a number too, plays forward.
TEST(gif_values, Direction) {
  EXPECT_EQ(gif_direction_value("reverse"), "reverse");
  EXPECT_EQ(gif_direction_value("boomerang"), "boomerang");
  EXPECT_EQ(gif_direction_value("Reverse"), "forward");
  EXPECT_EQ(gif_direction_value(" reverse"), "forward");
  EXPECT_EQ(gif_direction_value(3), "forward");
}

// The text is x:y:width:height as fractions of the frame. Exactly four numbers are needed, none
// negative or NaN, with a width above zero. The whole frame, "0:0:1:1", also reads as no crop,
// since it would cut nothing.
TEST(gif_values, Crop) {
  struct Case {
    Json raw;
    std::optional<std::array<double, 4>> want;
  };
  // A tiny overshoot is trimmed and a real one refused: 0.5 + 0.50005 = 1.00005 passes with its
  // width cut back to 0.5, while 0.5 + 0.6 = 1.1 gives no crop.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {"0:0:1:1", std::nullopt},
      {"0.1:0.1:0.5", std::nullopt},
      {"0.1:0.1:0.5:0.5:0", std::nullopt},
      {"0.5:0:0.6:0.5", std::nullopt},
      {"-0.1:0:0.5:0.5", std::nullopt},
      {"0:0:0:0.5", std::nullopt},
      {"nan:0:0.5:0.5", std::nullopt},
      {"0.5:0:0.50005:0.5", std::array<double, 4>{0.5, 0, 0.5, 0.5}},
      {"0:0:1:0.99", std::array<double, 4>{0, 0, 1, 0.99}},
      {"0.1:0.2:0.5:0.6", std::array<double, 4>{0.1, 0.2, 0.5, 0.6}},
  };
  for (const auto& c : cases) {
    auto got = gif_crop_value(c.raw);
    // A mismatch has to end the test here: the lines below dereference both optionals, and one of
    // them would be empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.raw.dump();
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->x, (*c.want)[0]);
    EXPECT_DOUBLE_EQ(got->y, (*c.want)[1]);
    EXPECT_DOUBLE_EQ(got->width, (*c.want)[2]);
    EXPECT_DOUBLE_EQ(got->height, (*c.want)[3]);
  }
  // ffmpeg's crop takes the size before the position, so the order differs from the
  // x:y:width:height that was read.
  EXPECT_EQ(gif_crop_filter(*gif_crop_value("0:0:1:0.99")), "crop=iw*1:ih*0.99:iw*0:ih*0");
  // Numbers are written with six significant digits, going to exponent form when small: 1/3
  // becomes 0.333333 and 0.00005 becomes 5e-05.
  EXPECT_EQ(gif_crop_filter(Crop{0.00005, 1.0 / 3, 0.5, 0.5}), "crop=iw*0.5:ih*0.5:iw*5e-05:ih*0.333333");
}

TEST(gif_values, DurationAndMemory) {
  // Speed divides the length and boomerang then doubles it: 10 / 2 = 5, and 10 / 0.5 = 20, played
  // both ways, makes 40.
  EXPECT_DOUBLE_EQ(gif_output_duration(10, 2, "forward"), 5);
  EXPECT_DOUBLE_EQ(gif_output_duration(10, 0.5, "boomerang"), 40);
  // The need is frames x height x width x 4.5 bytes: 10 s at 15 fps is 150 frames, each 480 by
  // 853.33 pixels, which comes to 276.48 million bytes.
  double need = gif_reverse_memory_bytes(10, 1, 15, 480, 16.0 / 9);
  EXPECT_NEAR(need, 150 * 480 * 853.333333 * 4.5, 1000);
  EXPECT_NEAR(need / 1e6, 276.48, 0.01);
  EXPECT_DOUBLE_EQ(gif_reverse_memory_bytes(0, 1, 15, 10, 1), 450);  // at least one frame
}

// The whole text is compared because the order of filters matters. Speed comes before fps, so the
// rate asked for is that of the output; crop comes before scale, so the height is that of the
// cropped picture; reversing comes after both, since ffmpeg's reverse holds the entire clip in
// memory and should get the reduced frames.
TEST(gif_values, FilterChains) {
  struct Case {
    long long fps, height;
    bool alpha, portrait;
    double speed;
    std::string direction;
    std::optional<Crop> crop;
    std::string color_fix, want;
  };
  // Each trim drops one frame so that neither turning point shows twice. With frames 0 1 2 3 4,
  // the second copy loses 0, is reversed to 4 3 2 1, then loses 4; joined, that plays 0 1 2 3 4 3
  // 2 1 and loops back to 0. The timestamps are reset because concat expects each segment to start
  // at zero.
  const std::string boom =
      "split[tarvaller][tarvretour];[tarvretour]trim=start_frame=1,reverse,trim=start_frame=1,setpts=PTS-STARTPTS"
      "[tarvinverse];[tarvaller][tarvinverse]concat=n=2:v=1:a=0";
  // A step with nothing to do leaves no trace, not even a comma: speed 1.0, height 0, no crop, an
  // empty color_fix. With alpha, format=rgb24 is left out, as that format has no alpha channel. In
  // portrait the height value goes to the width (480:-1), so it sets the short side.
  const std::vector<Case> cases = {
      {15, 480, false, false, 1.0, "forward", {}, "", "fps=15:eof_action=pass,scale=-1:480:flags=lanczos,format=rgb24"},
      {15, 480, true, false, 1.0, "forward", {}, "", "fps=15:eof_action=pass,scale=-1:480:flags=lanczos"},
      {15, 480, false, true, 1.0, "forward", {}, "", "fps=15:eof_action=pass,scale=480:-1:flags=lanczos,format=rgb24"},
      {15, 480, false, false, 2.0, "reverse", Crop{0.1, 0.2, 0.5, 0.6}, "",
       "setpts=PTS/2,crop=iw*0.5:ih*0.6:iw*0.1:ih*0.2,fps=15:eof_action=pass,scale=-1:480:flags=lanczos,reverse,"
       "format=rgb24"},
      {15,
       480,
       true,
       false,
       0.5,
       "boomerang",
       {},
       "",
       "setpts=PTS/0.5,fps=15:eof_action=pass,scale=-1:480:flags=lanczos," + boom},
      {15, 0, false, false, 1.0, "forward", {}, "", "fps=15:eof_action=pass,format=rgb24"},
      {10, 240, false, false, 1.23456789, "reverse", Crop{0.1, 0.1, 0.5, 0.5}, "setparams=colorspace=bt709",
       "setparams=colorspace=bt709,setpts=PTS/1.23457,crop=iw*0.5:ih*0.5:iw*0.1:ih*0.1,fps=10:eof_action=pass,"
       "scale=-1:240:flags=lanczos,reverse,format=rgb24"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        gif_filter_chain(c.fps, c.height, "lanczos", c.alpha, c.color_fix, c.portrait, c.speed, c.direction, c.crop),
        c.want);
}

TEST(gif_values, PaletteFilters) {
  EXPECT_EQ(gif_palettegen_filter(256, true), "palettegen=max_colors=256");
  EXPECT_EQ(gif_palettegen_filter(256, false), "palettegen=max_colors=256");
  // palettegen sets one entry aside for transparency by default. With two colours and no alpha
  // that would leave a single usable one, so the reservation is turned off.
  EXPECT_EQ(gif_palettegen_filter(2, false), "palettegen=max_colors=2:reserve_transparent=0");
  // With alpha the reserved entry is needed, so the count goes up to 3 to keep two real colours
  // beside it.
  EXPECT_EQ(gif_palettegen_filter(2, true), "palettegen=max_colors=3");
  // Counts under 2 are raised to 2 and then treated as 2.
  EXPECT_EQ(gif_palettegen_filter(1, false), "palettegen=max_colors=2:reserve_transparent=0");
  EXPECT_EQ(gif_palettegen_filter(0, false), "palettegen=max_colors=2:reserve_transparent=0");
  // ffmpeg 5.1 takes at least 4: the count is raised, the rest kept.
  EXPECT_EQ(palettegen_with_minimum(2, false, 4), "palettegen=max_colors=4:reserve_transparent=0");
  // The minimum applies after the entry for transparency is added: 2 becomes 3, then 4.
  EXPECT_EQ(palettegen_with_minimum(2, true, 4), "palettegen=max_colors=4");
  EXPECT_EQ(palettegen_with_minimum(64, false, 4), "palettegen=max_colors=64");
  EXPECT_EQ(palettegen_with_minimum(2, false, 2), "palettegen=max_colors=2:reserve_transparent=0");

  // The alpha argument may come as name=value or as an option with a dash and a space; both end up
  // as the same filter option.
  EXPECT_EQ(build_paletteuse_filter("dither=sierra2_4a", ""), "paletteuse=dither=sierra2_4a");
  EXPECT_EQ(build_paletteuse_filter("dither=sierra2_4a", "alpha_threshold=128"),
            "paletteuse=dither=sierra2_4a:alpha_threshold=128");
  EXPECT_EQ(build_paletteuse_filter("dither=sierra2_4a", "-alpha_threshold 128"),
            "paletteuse=dither=sierra2_4a:alpha_threshold=128");
  EXPECT_EQ(build_paletteuse_filter("", ""), "paletteuse");
  // Blank text counts as empty, so no dangling "=" or ":" follows the filter name.
  EXPECT_EQ(build_paletteuse_filter(" ", " "), "paletteuse");
  // Leading dashes go and only the first space becomes "="; the second space stays in the value.
  EXPECT_EQ(build_paletteuse_filter("", "--alpha_threshold  128"), "paletteuse=alpha_threshold= 128");
}

// Only -t gives a length, as seconds, M:S or H:M:S: 00:01:05.5 is 60 + 5.5 = 65.5. Four parts, a
// lone -ss or a -to give 0, which stands for no length read.
TEST(gif_values, ClipDuration) {
  EXPECT_DOUBLE_EQ(clip_duration_from_args("-ss 10 -t 00:01:05.5 "), 65.5);
  EXPECT_DOUBLE_EQ(clip_duration_from_args("-ss 10 "), 0);
  EXPECT_DOUBLE_EQ(clip_duration_from_args("-t 1:2:3:4 "), 0);
  EXPECT_DOUBLE_EQ(clip_duration_from_args("-t 2:30 "), 150);
  EXPECT_DOUBLE_EQ(clip_duration_from_args("-t 4.5 "), 4.5);
  EXPECT_DOUBLE_EQ(clip_duration_from_args("-to 9 "), 0);
  EXPECT_DOUBLE_EQ(clip_duration_from_args(""), 0);
}

// The whole text must convert once outer spaces are removed, as with Python's int() and float(). A
// trailing remainder, an inner space or a decimal comma gives no value instead of the part read so
// far.
TEST(gif_values, NumbersReadLikePython) {
  EXPECT_EQ(parse_py_int(" 15 "), 15);
  EXPECT_EQ(parse_py_int("+3"), 3);
  EXPECT_EQ(parse_py_int("-1"), -1);
  EXPECT_FALSE(parse_py_int("15.5"));
  EXPECT_FALSE(parse_py_int("abc"));
  EXPECT_FALSE(parse_py_int(""));
  EXPECT_FALSE(parse_py_int("1 5"));
  EXPECT_EQ(parse_py_float(" 4.5 "), 4.5);
  EXPECT_EQ(parse_py_float("1e3"), 1000);
  EXPECT_EQ(parse_py_float(".5"), 0.5);
  EXPECT_EQ(parse_py_float("5."), 5.0);
  // Infinity is a valid float here, so a caller that needs a finite number must check for it, as
  // the speed reader's results show.
  EXPECT_TRUE(std::isinf(*parse_py_float("-Infinity")));
  EXPECT_FALSE(parse_py_float("0x10"));
  EXPECT_FALSE(parse_py_float("1,5"));
  EXPECT_FALSE(parse_py_float("--1"));
}

// Job fields that reach the tools: only the forms the page offers pass.
TEST(gif_values, FieldChecks) {
  struct ClipCase {
    std::string text;
    bool ok;
  };
  // Only -ss, -t and -to pass, each followed by a plain time. An option without its value is
  // refused, and so is "1e3", although parse_py_float would read it.
  const std::vector<ClipCase> clips = {
      {"", true},
      {"-ss 10 -t 5 ", true},
      {"-ss 00:00:01.5 -to 1:02:03 ", true},
      {"-ss 10 -t 5 -y /tmp/x.gif", false},
      {"-i /etc/passwd", false},
      {"-ss 10;rm", false},
      {"-ss \"10\"", false},
      {"-t", false},
      {"-filter_complex movie=/etc/passwd", false},
      {"-ss 1e3", false},
  };
  for (const auto& c : clips) {
    std::string error;
    auto got = clip_args_list(c.text, &error);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(error.find("Invalid clip_args"), std::string::npos);
    }
  }
  // The error pointer may be null. The trailing space adds no empty argument to the list.
  EXPECT_EQ(*clip_args_list("-ss 10 -t 5 ", nullptr), (std::vector<std::string>{"-ss", "10", "-t", "5"}));

  for (const char* o : {"-O1", "-O2", "-O3"}) EXPECT_TRUE(valid_optimize(o));
  for (const char* o : {"-O4", "--batch", "-O2 -o /tmp/x", "", "-o"}) EXPECT_FALSE(valid_optimize(o)) << o;

  // A dither name must be in this list, except none, which passes without being there. sierra3
  // fails below only because it is not listed.
  const std::vector<std::string> installed = {"bayer", "heckbert", "floyd_steinberg", "sierra2", "sierra2_4a"};
  for (const char* d : {"dither=sierra2_4a", "dither=bayer", "dither=bayer:bayer_scale=5", "dither=none"})
    EXPECT_TRUE(valid_dither(d, installed)) << d;
  // bayer_scale goes with bayer alone and stops at 5. The rest of the text must match as well,
  // since a comma or semicolon would begin another filter in ffmpeg's syntax.
  for (const char* d : {"dither=sierra3", "dither=bayer:bayer_scale=6", "dither=sierra2:bayer_scale=1",
                        "dither=none,movie=/etc/passwd", "dither=a\"b", "sierra2", "dither=x;[a]null"})
    EXPECT_FALSE(valid_dither(d, installed)) << d;

  // The name is written into the scale filter's flags, so it must equal a known one exactly, case
  // included.
  for (const char* s : {"lanczos", "bicubic", "neighbor", "spline"}) EXPECT_TRUE(valid_scale_algo(s));
  for (const char* s : {"lanczos,movie=x", "Lanczos", "", "lanczos\""}) EXPECT_FALSE(valid_scale_algo(s)) << s;

  EXPECT_EQ(*loop_args_list("-loop 0"), (std::vector<std::string>{"-loop", "0"}));
  EXPECT_EQ(*loop_args_list("-loop -1"), (std::vector<std::string>{"-loop", "-1"}));
  // The loop field must be there and hold nothing more than -loop and its number, whereas the
  // alpha field below may be empty.
  EXPECT_FALSE(loop_args_list("-loop 0 -y /tmp/x"));
  EXPECT_FALSE(loop_args_list(""));

  for (const char* a : {"", "alpha_threshold=128", "-alpha_threshold 128", "alpha_threshold=0"})
    EXPECT_TRUE(valid_alpha_arg(a)) << a;
  for (const char* a : {"alpha_threshold=999", "alpha_threshold=1,movie=x", "use_alpha=1", "x"})
    EXPECT_FALSE(valid_alpha_arg(a)) << a;
}

// The page's fields read into a request: defaults, Python's number forms, and the sentence naming the first
// field that does not convert.
TEST(gif_values, RequestFromPage) {
  // An absent field takes its default; a field present but empty, such as colors "" in the table
  // below, is an error.
  const auto plain = GifRequest::from_fields(Json::object());
  ASSERT_TRUE(request_of(plain));
  EXPECT_EQ(request_of(plain)->fps, 15);
  EXPECT_EQ(request_of(plain)->height, 480);
  EXPECT_EQ(request_of(plain)->colors, 256);
  EXPECT_EQ(request_of(plain)->optimize, "-O2");
  EXPECT_EQ(request_of(plain)->dither, "dither=sierra2_4a");
  EXPECT_EQ(request_of(plain)->loop_arg, "-loop 0");
  EXPECT_EQ(request_of(plain)->size_limit_mb, 0);
  EXPECT_TRUE(request_of(plain)->output_path_is_text);

  // Numbers may arrive as JSON numbers or as text, and each text goes through the Python-style
  // readers, so " 12 " and "+64" convert.
  const auto full = GifRequest::from_fields(Json{{"input_path", "/a/in.mp4"},
                                                 {"output_path", "/a/o.gif"},
                                                 {"fps", " 12 "},
                                                 {"height", 360},
                                                 {"colors", "+64"},
                                                 {"lossy", "30"},
                                                 {"size_limit_mb", "2.5"},
                                                 {"speed", "2"},
                                                 {"direction", "reverse"},
                                                 {"crop", "0.1:0.2:0.5:0.6"},
                                                 {"palette", "frame"},
                                                 {"clip_args", "-ss 1 -t 2"}});
  ASSERT_TRUE(request_of(full)) << sentence_of(full);
  const GifRequest& r = *request_of(full);
  EXPECT_EQ(r.input_path, "/a/in.mp4");
  EXPECT_EQ(r.fps, 12);
  EXPECT_EQ(r.height, 360);
  EXPECT_EQ(r.colors, 64);
  EXPECT_EQ(r.lossy, 30);
  EXPECT_EQ(r.size_limit_mb, 2.5);
  EXPECT_EQ(r.speed, 2.0);
  EXPECT_EQ(r.direction, "reverse");
  ASSERT_TRUE(r.crop);
  EXPECT_EQ(r.crop->width, 0.5);
  EXPECT_TRUE(r.palette_per_frame);
  EXPECT_EQ(r.clip_args, "-ss 1 -t 2");

  struct Bad {
    Json fields;
    std::string error;
  };
  // The sentence quotes the value as Python would print it, so true appears as 'True'. A JSON 15.5
  // is refused like the text "15.5", not cut down to 15.
  const std::vector<Bad> bad = {
      {Json("x"), "GIF parameters must be an object"},
      {Json::array(), "GIF parameters must be an object"},
      {Json{{"fps", "15.5"}}, "invalid literal for int() with base 10: '15.5'"},
      {Json{{"fps", 15.5}}, "invalid literal for int() with base 10: '15.5'"},
      {Json{{"height", "abc"}, {"fps", "x"}}, "invalid literal for int() with base 10: 'x'"},  // fps comes first
      {Json{{"colors", ""}}, "invalid literal for int() with base 10: ''"},
      {Json{{"lossy", true}}, "invalid literal for int() with base 10: 'True'"},
      {Json{{"size_limit_mb", "x"}}, "could not convert string to float: 'x'"},
  };
  for (const auto& b : bad) {
    const auto read = GifRequest::from_fields(b.fields);
    EXPECT_FALSE(request_of(read)) << b.fields.dump();
    EXPECT_EQ(sentence_of(read), b.error) << b.fields.dump();
  }
  // An output named by a number is read in its plain form, and marked for the page's output rule.
  const auto numbered = GifRequest::from_fields(Json{{"output_path", 3}});
  ASSERT_TRUE(request_of(numbered));
  EXPECT_EQ(request_of(numbered)->output_path, "3");
  // The flag records the JSON type that came in, not whether a path was given: it is true above,
  // where output_path was absent.
  EXPECT_FALSE(request_of(numbered)->output_path_is_text);

  struct Range {
    Json raw;
    std::optional<std::pair<double, double>> want;
  };
  // A null range means the full 0 to 100. Otherwise it must be an array of exactly two JSON
  // numbers; the text "0" is not converted here, unlike in the fields.
  const std::vector<Range> ranges = {
      {Json(nullptr), std::pair{0.0, 100.0}}, {Json::array({30, 60.5}), std::pair{30.0, 60.5}},
      {Json::array({30}), std::nullopt},      {Json::array({"0", 100}), std::nullopt},
      {Json("0-100"), std::nullopt},          {Json::array({1, 2, 3}), std::nullopt}};
  // The fields are read first: a call wrong in both ways names its fields.
  EXPECT_EQ(sentence_of(GifRequest::from_page({Json("x"), Json("x")})), "GIF parameters must be an object");
  for (const auto& c : ranges) {
    // The page's call: the fields and the range, the range read by the one reader every job call shares.
    const auto read = GifRequest::from_page({Json::object(), c.raw});
    // request_of gives null when the reading failed. Stopping here on a mismatch keeps the
    // dereference below to requests that exist.
    ASSERT_EQ(request_of(read) != nullptr, c.want.has_value()) << c.raw.dump();
    if (c.want)
      EXPECT_EQ(std::pair(request_of(read)->progress_range.start, request_of(read)->progress_range.end), *c.want);
    else EXPECT_EQ(sentence_of(read), "The progress range must be two numbers");
  }
}
