// Splitting command texts: table cases for both platform rules, and a differential check of the POSIX
// rule against Python's shlex configured the same way (double quotes only, no comments).
#include <gtest/gtest.h>

#include <random>

#include "ffmpeg/tokenize.h"
#include "foundation/json.h"
#include "test_support/test_support.h"

using tarv::ffmpeg::ArgList;

namespace {

struct StripCase {
  const char* command;
  const char* token;
  const char* expected;
};

TEST(StripLeadingBinaryToken, Table) {
  const StripCase cases[] = {
      {"yt-dlp", "yt-dlp", ""},
      {"  \t yt-dlp \n", "yt-dlp", ""},
      {"\xE3\x80\x80yt-dlp\xC2\xA0", "yt-dlp", ""},  // ideographic space and no-break space
      {"ffmpeg -i ffmpeg_in.mp4 out_ffmpeg.mp4", "ffmpeg", "-i ffmpeg_in.mp4 out_ffmpeg.mp4"},
      {"  ffmpeg    -i a.mp4 b.mp4  ", "ffmpeg", "-i a.mp4 b.mp4"},
      {"FFMPEG -i a b", "ffmpeg", "FFMPEG -i a b"},
      {"ffmpeg.exe -i a b", "ffmpeg", "ffmpeg.exe -i a b"},
      {"ffmpeg\t-i a b", "ffmpeg", "ffmpeg\t-i a b"},
      {" -i ffmpeg b ", "ffmpeg", "-i ffmpeg b"},
      {"", "ffmpeg", ""},
      {"ffmpegx", "ffmpeg", "ffmpegx"},
      {"\xFF ffmpeg", "ffmpeg", "\xFF ffmpeg"},  // malformed byte is kept, never read past
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarv::ffmpeg::strip_leading_binary_token(c.command, c.token), c.expected) << c.command;
  }
}

struct SplitCase {
  const char* text;
  ArgList expected;
};

TEST(ParseArgsWindows, Table) {
  const SplitCase cases[] = {
      {R"(-i "C:\My Videos\clip 1.mp4" out.mp4)", {"-i", R"(C:\My Videos\clip 1.mp4)", "out.mp4"}},
      {"a    b   c", {"a", "b", "c"}},
      {"", {}},
      {"     ", {}},
      {R"(pre"quoted part"post)", {"prequoted part", "post"}},
      {R"(-metadata title="" x)", {"-metadata", "title=", "x"}},
      {R"(a "" b)", {"a", "b"}},
      {R"("C:\dir\" next)", {R"(C:\dir\)", "next"}},
      {R"(a "unterminated rest  of text)", {"a", "unterminated rest  of text"}},
      {"one\ttwo three", {"one\ttwo", "three"}},
      {"it's fine", {"it's", "fine"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tarv::ffmpeg::parse_args_windows(c.text), c.expected) << c.text;
}

TEST(ParseArgsPosix, Table) {
  const SplitCase cases[] = {
      {R"(a "" b)", {"a", "", "b"}},
      {R"(-vf 'scale=1:2, fps=3')", {"-vf", "'scale=1:2,", "fps=3'"}},
      {"$HOME ~ *.mp4 #x", {"$HOME", "~", "*.mp4", "#x"}},
      {R"(my\ file.mp4)", {"my file.mp4"}},
      {R"("say \"hi\"" "a\b" "c\\d")", {R"(say "hi")", R"(a\b)", R"(c\d)"}},
      {R"(word"quoted part"more)", {"wordquoted partmore"}},
      {" \t\r\n a \n\n b \t", {"a", "b"}},
      {"", {}},
      {R"("")", {""}},
      {R"(\"x)", {"\"x"}},
      {"a\xC2\xA0"
       "b",
       {"a\xC2\xA0"
        "b"}},  // no-break space belongs to the argument
      {R"(-i "/tmp/a b/in.mkv" -c copy "/tmp/out (1).mp4")",
       {"-i", "/tmp/a b/in.mkv", "-c", "copy", "/tmp/out (1).mp4"}},
  };
  for (const auto& c : cases) {
    auto r = tarv::ffmpeg::parse_args_posix(c.text);
    ASSERT_TRUE(r.ok) << c.text << ": " << r.error;
    EXPECT_EQ(r.args, c.expected) << c.text;
  }
}

TEST(ParseArgsPosix, RefusesWithoutPartialList) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(-i "open ended)", "No closing quotation"},
      {R"(a b ")", "No closing quotation"},
      {R"(a b\)", "No escaped character"},
      {R"(a "b\)", "No escaped character"},
  };
  for (const auto& [text, message] : cases) {
    auto r = tarv::ffmpeg::parse_args_posix(text);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_EQ(r.error, message) << text;
    EXPECT_TRUE(r.args.empty()) << text;
    auto s = tarv::ffmpeg::split_command_args(text);
    EXPECT_EQ(s.error, message);
  }
}

// Random texts over the characters that matter, split by us and by shlex; also the round trip
// quote -> split gives the original list back.
TEST(ParseArgsPosix, MatchesShlexOnRandomTexts) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ab \t\n\"\\'#$~*";
  tarv::Json texts = tarv::Json::array();
  for (int k = 0; k < 400; ++k) {
    std::string s;
    int len = static_cast<int>(rng() % 12);
    for (int j = 0; j < len; ++j) s.push_back(alphabet[rng() % alphabet.size()]);
    texts.push_back(s);
  }
  const std::string script = R"(
import json, shlex, sys
out = []
for s in json.load(sys.stdin):
    lex = shlex.shlex(s, posix=True)
    lex.whitespace_split = True
    lex.quotes = '"'
    lex.escapedquotes = '"'
    lex.commenters = ''
    lex.whitespace = ' \t\r\n'
    try:
        out.append({"ok": True, "args": list(lex)})
    except ValueError as e:
        out.append({"ok": False, "error": str(e)})
print(json.dumps(out))
)";
  auto expected = tarv::Json::parse(tarv::testing::python(script, texts.dump()));
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string text = texts[k];
    auto r = tarv::ffmpeg::parse_args_posix(text);
    ASSERT_EQ(r.ok, expected[k]["ok"].get<bool>()) << tarv::Json(text).dump();
    if (r.ok) {
      EXPECT_EQ(r.args, expected[k]["args"].get<ArgList>()) << tarv::Json(text).dump();
      auto again = tarv::ffmpeg::parse_args_posix(tarv::ffmpeg::quote_args_posix(r.args));
      ASSERT_TRUE(again.ok);
      EXPECT_EQ(again.args, r.args);
    } else {
      EXPECT_EQ(r.error, expected[k]["error"].get<std::string>()) << tarv::Json(text).dump();
    }
  }
}

}  // namespace
