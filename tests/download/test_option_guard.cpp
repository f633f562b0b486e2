/*
 * Checks the functions that look through a yt-dlp argument list and return the argument to refuse,
 * or nothing when the list may pass. Two case tables go through them twice, once with the option
 * table parsed from the installed program's help and once with a null table, and both runs must
 * agree. Another test asks yt-dlp's own Python parser how it resolves abbreviations and holds the
 * guard to that, so yt-dlp is needed both as a command and as a Python package. The parsed table
 * is shared by the tests.
 */
#include <gtest/gtest.h>

#include "linkrules/option_guard.h"
#include "support/test_support.h"

using namespace tarv::download;

namespace {
// The installed yt-dlp's own option list, read from its help like the job runner does.
const YtdlpOptionTable& installed() {
  // A function-local static is built on the first call only, so yt-dlp starts once per test
  // process and the address passed to the guard stays valid in later tests.
  static const YtdlpOptionTable t = [] {
    auto r = tarv::testing::run_command({"yt-dlp", "--help"});
    return parse_ytdlp_help_options(r.output);
  }();
  return t;
}
}  // namespace

// The expected value is the offending argument as typed but trimmed, so "  --paths " gives
// "--paths" and "--exec=rm -rf x" comes back whole. With several bad options the first one wins:
// --batch-file is reported, not the --exec after it. Short options written together count too: -ia
// and -vU are refused, and so is -fbestaudio, while -f with its value as a separate argument
// passes.
TEST(OptionGuard, TableOfArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refused;
  } cases[] = {
      {{}, std::nullopt},
      {{"-f", "bestvideo", "-o", "%(title)s.%(ext)s", "https://e.org/v"}, std::nullopt},
      {{"-P"}, "-P"},
      {{"-a", "list.txt"}, "-a"},
      {{"-p", "secret"}, std::nullopt},
      {{"-A"}, std::nullopt},
      {{"  --paths "}, "--paths"},
      {{"--PATHS"}, std::nullopt},  // not an option yt-dlp knows in capitals; harmless
      {{"--PATHS=/tmp"}, "--PATHS=/tmp"},
      {{"-ia"}, "-ia"},
      {{"-P/tmp"}, "-P/tmp"},
      {{"-fbestaudio"}, "-fbestaudio"},
      {{"-10"}, std::nullopt},
      {{"--exec=rm -rf x"}, "--exec=rm -rf x"},
      {{"--EXEC-before-download"}, "--EXEC-before-download"},
      {{"--config-locations", "x"}, "--config-locations"},
      {{"--parse-metadata=a:b"}, "--parse-metadata=a:b"},
      {{"-f", "b", "--batch-file", "x", "--exec", "y"}, "--batch-file"},
      // Unique abbreviations that yt-dlp resolves to dangerous options.
      {{"--exe", "touch /tmp/x"}, "--exe"},
      {{"--config-loc", "x"}, "--config-loc"},
      {{"--ffmpeg-loc", "/tmp/evil"}, "--ffmpeg-loc"},
      {{"--batch", "x"}, "--batch"},
      {{"--load-info", "x"}, "--load-info"},
      {{"--path", "x"}, "--path"},
      {{"--pars", "a:b"}, "--pars"},
      // Options that run a program or write a chosen file.
      {{"--ffmpeg-location", "/tmp/evil"}, "--ffmpeg-location"},
      {{"--downloader", "aria2c"}, "--downloader"},
      {{"--external-downloader=aria2c"}, "--external-downloader=aria2c"},
      {{"--downloader-args", "aria2c:--on-download-complete=x"}, "--downloader-args"},
      {{"--ppa", "x"}, "--ppa"},
      {{"--postprocessor-args", "x"}, "--postprocessor-args"},
      {{"--use-postprocessor", "x"}, "--use-postprocessor"},
      {{"--print-to-file", "t", "/etc/x"}, "--print-to-file"},
      {{"--netrc-cmd", "x"}, "--netrc-cmd"},
      {{"--plugin-dirs", "x"}, "--plugin-dirs"},
      {{"--alias", "a", "b"}, "--alias"},
      // Real options that begin like a dangerous one stay allowed.
      {{"--print", "title"}, std::nullopt},
      {{"--netrc"}, std::nullopt},
      {{"--no-exec"}, std::nullopt},
      {{"--", "https://e.org/v"}, std::nullopt},
      {{"--no-cache-dir"}, std::nullopt},
      {{"--no-update"}, std::nullopt},
      {{"--cookies-from-browser", "firefox"}, std::nullopt},
      // Cookies come from the application itself; the cache and updates are the application's.
      {{"--cookies", "c.txt"}, "--cookies"},
      {{"--cookies=~/.profile"}, "--cookies=~/.profile"},
      {{"--cache-dir", "/tmp/c"}, "--cache-dir"},
      {{"--cache-d=/tmp/c"}, "--cache-d=/tmp/c"},
      {{"--rm-cache-dir"}, "--rm-cache-dir"},
      {{"--rm-cache"}, "--rm-cache"},
      {{"-U"}, "-U"},
      {{"-vU"}, "-vU"},
      {{"--update"}, "--update"},
      {{"--update-to", "nightly"}, "--update-to"},
      {{"--update-to=stable@2023"}, "--update-to=stable@2023"},
  };
  // The null table stands for help that could not be read. Abbreviations such as --exe must be
  // caught then as well, and --print must still pass although --print-to-file is refused.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(find_dangerous_ytdlp_arg(c.args, &installed()), c.refused) << "with help table: " << label;
    EXPECT_EQ(find_dangerous_ytdlp_arg(c.args, nullptr), c.refused) << "built-in only: " << label;
  }
}

TEST(OptionGuard, HelpTableHoldsRealOptions) {
  const auto& t = installed();
  EXPECT_TRUE(t.long_options.count("--exec"));
  EXPECT_TRUE(t.long_options.count("--config-locations"));
  EXPECT_TRUE(t.long_options.count("--external-downloader"));
  EXPECT_TRUE(t.long_options.count("--print"));
  // Ties the test to the installed release: one whose help lists this option fails here.
  EXPECT_FALSE(t.long_options.count("--js-runtimes"));  // Debian's yt-dlp 2023.03.04
}

// Differential check against yt-dlp's own option parser: whatever it resolves an abbreviation to, a
// dangerous resolution is always refused by the guard.
TEST(OptionGuard, AbbreviationsAgreeWithYtdlpParser) {
  // Prefixes start at three characters because the first two are the bare dashes. get_opt_string
  // gives an option's first long name, so aliases come out under one name, and an abbreviation the
  // parser rejects, for instance as ambiguous, becomes null.
  std::string script = R"PY(
import sys, json
from yt_dlp.options import create_parser
p = create_parser()
names = sorted(p._long_opt)
out = {}
for n in names:
    for k in range(3, len(n) + 1):
        ab = n[:k]
        try:
            out[ab] = p._long_opt[p._match_long_opt(ab)].get_opt_string()
        except Exception:
            out[ab] = None
print(json.dumps(out))
)PY";
  // The system interpreter holds Debian's yt-dlp package.
  std::string text = tarv::testing::run_command({"/usr/bin/python3", "-c", script}).output;
  ASSERT_FALSE(text.empty());
  auto pos = text.find('{');
  ASSERT_NE(pos, std::string::npos);
  // A tiny reader for {"abbr": "name" | null, ...}.
  size_t i = pos + 1, checked = 0;
  // Leaves i just past the closing quote. Escapes are not handled, which is enough for option
  // names. A quote must still lie ahead: a failed find returns npos, and adding 1 wraps i to 0,
  // back to the start of the text.
  auto read_str = [&](std::string& s) {
    s.clear();
    i = text.find('"', i) + 1;
    while (text[i] != '"') s.push_back(text[i++]);
    ++i;
  };
  // Compared with the name the parser reports, not with the abbreviation. An option missing here
  // is taken as harmless, and the test then demands that the guard lets it through.
  const std::vector<std::string> dangerous = {
      "--paths", "--exec", "--exec-before-download", "--config-locations", "--parse-metadata", "--batch-file",
      "--load-info-json", "--ffmpeg-location", "--downloader", "--external-downloader", "--downloader-args",
      "--external-downloader-args", "--netrc-cmd", "--print-to-file", "--plugin-dirs", "--use-postprocessor",
      "--postprocessor-args", "--ppa", "--alias", "--cookies", "--cache-dir", "--rm-cache-dir", "--update",
      "--update-to"};
  // Looking for another quote ends the loop after the last pair, when only the closing brace is
  // left, and keeps read_str from wrapping round.
  while (i < text.size() && text.find('"', i) != std::string::npos) {
    std::string abbr, name;
    read_str(abbr);
    i = text.find(':', i) + 1;
    while (text[i] == ' ') ++i;
    // Only null starts with n here, since names are quoted. Skipping its four letters puts i at
    // the comma before the next pair, and the entry is not counted.
    if (text[i] == 'n') {
      i += 4;
      continue;
    }
    read_str(name);
    bool is_dangerous = std::find(dangerous.begin(), dangerous.end(), name) != dangerous.end();
    // The two calls differ in spelling as well as in table: a separate value with the help table,
    // then "=x" attached with the built-in knowledge alone.
    if (is_dangerous) {
      EXPECT_TRUE(find_dangerous_ytdlp_arg({abbr, "x"}, &installed()).has_value()) << abbr << " -> " << name;
      EXPECT_TRUE(find_dangerous_ytdlp_arg({abbr + "=x"}, nullptr).has_value()) << abbr << " -> " << name;
    } else {
      // Keeps the guard from refusing too much. This direction is asked only of the guard that
      // holds the help table.
      EXPECT_FALSE(find_dangerous_ytdlp_arg({abbr, "x"}, &installed()).has_value()) << abbr << " -> " << name;
    }
    ++checked;
  }
  // Without a floor, a reader that lost its place or a script that resolved almost nothing would
  // let the test pass having compared little.
  EXPECT_GT(checked, 1000u);
}

// Options that write or append a file: refused when the file is outside the job's folder (the folder of
// the first output template), in every spelling yt-dlp accepts.
TEST(OptionGuard, WritesOutsideTheJobFolder) {
  const std::string home = "/home/u";
  // Makes /home/u/Videos the job's folder. Paths are judged after resolving "..":
  // /home/u/Videos/../.bashrc begins with that folder but means /home/u/.bashrc, so it is refused.
  const std::string tpl = "/home/u/Videos/%(title)s.%(ext)s";
  // Here a long option is reported without its value: "--output=/tmp/x" gives "--output", whereas
  // "-o/tmp/x" comes back whole. A template with a type prefix does not set the job's folder even
  // when it comes first: if thumbnail:/home/u/.profile did, the folder would be /home/u and both
  // templates would lie inside it, yet the row expects a refusal.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refused;
  } cases[] = {
      {{"-o", tpl, "URL"}, std::nullopt},
      {{"-o", tpl, "--download-archive", "/home/u/Videos/archive.txt", "URL"}, std::nullopt},
      {{"-o", tpl, "--download-archive", "/home/u/.bashrc", "URL"}, "--download-archive"},
      {{"-o", tpl, "--download-archive=/home/u/.bashrc"}, "--download-archive"},
      {{"-o", tpl, "--download-arch", "../.bashrc"}, "--download-arch"},
      {{"-o", tpl, "--download-archive", "/home/u/Videos/../.bashrc"}, "--download-archive"},
      {{"--download-archive", "a.txt", "URL"}, std::nullopt},  // no template: the working folder
      {{"--download-archive", "/etc/x", "URL"}, "--download-archive"},
      {{"-o", tpl, "-o", "/home/u/.config/autostart/x.desktop", "URL"}, "-o"},
      {{"-o", tpl, "--output", "/home/u/Videos/sub/%(id)s.%(ext)s"}, std::nullopt},
      {{"-o", tpl, "--output=/tmp/x"}, "--output"},
      {{"-o", tpl, "-o/tmp/x"}, "-o/tmp/x"},
      {{"-o", tpl, "--out", "/tmp/x"}, "--out"},
      {{"-o", tpl, "-o", "infojson:/home/u/.profile"}, "-o"},
      {{"-o", tpl, "-o", "thumbnail:/home/u/Videos/%(title)s.%(ext)s"}, std::nullopt},
      {{"-o", "thumbnail:/home/u/.profile", "-o", tpl}, "-o"},
      {{"-o", tpl, "--force-overwrites", "-o", "/home/u/.bashrc"}, "-o"},
      {{"-o", tpl, "--output-na-placeholder", "/x"}, std::nullopt},
      {{"-o", tpl, "--", "--download-archive", "/etc/x"}, std::nullopt},  // after "--": the link
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // Both runs must resolve --out to the output option and still leave the full name
    // --output-na-placeholder alone, whose value is no path.
    EXPECT_EQ(find_out_of_job_write(c.args, home, &installed()), c.refused) << "with help table: " << label;
    EXPECT_EQ(find_out_of_job_write(c.args, home, nullptr), c.refused) << "built-in only: " << label;
  }
}

// The name config.txt counts only inside a yt-dlp or .yt-dlp folder, while the .conf names count
// in the folder they are found in.
TEST(OptionGuard, ToolConfigurationNames) {
  for (const char* n : {"/h/yt-dlp.conf", "/h/.gallery-dl.conf", "/h/gallery-dl.conf", "/h/.config/yt-dlp/config.txt",
                        "/h/.yt-dlp/config.txt"})
    EXPECT_TRUE(is_tool_config_name(n)) << n;
  // The whole file name has to match, so an extra ending or a leading underscore makes it an
  // ordinary file.
  for (const char* n : {"/h/config.txt", "/h/yt-dlp.conf.mp4", "/h/_yt-dlp.conf", "/h/video.mp4"})
    EXPECT_FALSE(is_tool_config_name(n)) << n;
}
