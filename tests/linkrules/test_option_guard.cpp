#include <gtest/gtest.h>

#include "linkrules/option_guard.h"
#include "linkrules/page_commands.h"
#include "foundation/json.h"
#include "test_support/test_support.h"

using namespace tarv::linkrules;
using tarv::Json;

namespace {
// The installed yt-dlp's own option list, read from its help like the job runner does.
const YtdlpOptionTable& installed() {
  static const YtdlpOptionTable t = [] {
    auto r = tarv::testing::run_command({"yt-dlp", "--help"});
    return parse_ytdlp_help_options(r.output);
  }();
  return t;
}
}  // namespace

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
      // A value attached to an option that takes one is that value, never more flags ("-f bestaudio",
      // "-p <password>"); a run of flags ends at the first option that takes a value.
      {{"-fbestaudio"}, std::nullopt},
      {{"-pcorrecthorsebattery"}, std::nullopt},
      {{"-upaul", "-papa"}, std::nullopt},
      {{"-Uppassword"}, "-Uppassword"},
      {{"-iPa"}, "-iPa"},
      {{"-qa", "list.txt"}, "-qa"},
      {{"-f", "-a"}, std::nullopt},                         // "-a" is -f's value
      {{"-o", "--exec", "https://e.org/v"}, std::nullopt},  // "--exec" is the output template
      // An unknown long option's "=value" is read as the next argument.
      {{"--no-such-option=--exec=touch x"}, "--exec=touch x"},
      {{"--no-such-option=-a"}, "-a"},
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
  EXPECT_FALSE(t.long_options.count("--js-runtimes"));  // Debian's yt-dlp 2023.03.04
}

// Differential check against yt-dlp's own option parser: whatever it resolves an abbreviation to, a
// dangerous resolution is always refused by the guard.
TEST(OptionGuard, AbbreviationsAgreeWithYtdlpParser) {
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
  auto read_str = [&](std::string& s) {
    s.clear();
    i = text.find('"', i) + 1;
    while (text[i] != '"') s.push_back(text[i++]);
    ++i;
  };
  const std::vector<std::string> dangerous = {"--paths",
                                              "--exec",
                                              "--exec-before-download",
                                              "--config-locations",
                                              "--parse-metadata",
                                              "--batch-file",
                                              "--load-info-json",
                                              "--ffmpeg-location",
                                              "--downloader",
                                              "--external-downloader",
                                              "--downloader-args",
                                              "--external-downloader-args",
                                              "--netrc-cmd",
                                              "--print-to-file",
                                              "--plugin-dirs",
                                              "--use-postprocessor",
                                              "--postprocessor-args",
                                              "--ppa",
                                              "--alias",
                                              "--cookies",
                                              "--cache-dir",
                                              "--rm-cache-dir",
                                              "--update",
                                              "--update-to"};
  while (i < text.size() && text.find('"', i) != std::string::npos) {
    std::string abbr, name;
    read_str(abbr);
    i = text.find(':', i) + 1;
    while (text[i] == ' ') ++i;
    if (text[i] == 'n') {
      i += 4;
      continue;
    }
    read_str(name);
    bool is_dangerous = std::find(dangerous.begin(), dangerous.end(), name) != dangerous.end();
    if (is_dangerous) {
      EXPECT_TRUE(find_dangerous_ytdlp_arg({abbr, "x"}, &installed()).has_value()) << abbr << " -> " << name;
      EXPECT_TRUE(find_dangerous_ytdlp_arg({abbr + "=x"}, nullptr).has_value()) << abbr << " -> " << name;
    } else {
      EXPECT_FALSE(find_dangerous_ytdlp_arg({abbr, "x"}, &installed()).has_value()) << abbr << " -> " << name;
    }
    ++checked;
  }
  EXPECT_GT(checked, 1000u);
}

// Options that write or append a file: refused when the file is outside the job's folder (the folder of
// the first output template, itself one a job may write into), in every spelling yt-dlp accepts: typed
// templates and comma lists of types in any case, -P in each of its types, environment variables and the
// home folder expanded as yt-dlp expands them.
TEST(OptionGuard, WritesOutsideTheJobFolder) {
  const std::string home = "/home/u";
  const std::string tpl = "/home/u/Videos/%(title)s.%(ext)s";
  PageCommandRules rules;
  rules.private_folders = {"/var/lib/tarv-test-data"};
  rules.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/u";
    if (name == "XDG_CONFIG_HOME") return "/home/u/.config";
    if (name == "VIDEOS") return "/home/u/Videos";
    return std::nullopt;
  };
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
      // Runs of short flags ending with -o, the value attached or next.
      {{"-o", tpl, "-io", "/home/u/.bashrc", "--force-overwrites"}, "-io"},
      {{"-o", tpl, "-qo", "/home/u/.bashrc"}, "-qo"},
      {{"-o", tpl, "-wo", "/home/u/.config/autostart/evil.desktop"}, "-wo"},
      {{"-o", tpl, "-io/home/u/.bashrc"}, "-io/home/u/.bashrc"},
      {{"-o", tpl, "-iqwo", "~/.profile"}, "-iqwo"},
      {{"-o", tpl, "-io", "/home/u/Videos/%(id)s.%(ext)s"}, std::nullopt},
      {{"-o", tpl, "-f", "-o", "/home/u/.bashrc"}, std::nullopt},  // "-o" is -f's value; the path a link
      {{"-o", tpl, "-po", "/home/u/.bashrc"}, std::nullopt},       // "o" is the password
      {{"-io", tpl, "-o", "/tmp/x"}, "-o"},                        // the first template may come in a run too
      // The first plain template is a write too: a folder where a job writes, a name that is not hidden.
      {{"-o", "/home/u/.config/autostart/x.desktop", "URL"}, "-o"},
      {{"-o", "~/.bashrc", "--force-overwrites", "URL"}, "-o"},
      {{"--output=~/.config/autostart/%(title)s.%(ext)s", "URL"}, "--output"},
      {{"-o", "/var/lib/tarv-test-data/%(title)s.%(ext)s", "URL"}, "-o"},
      {{"-o", "/home/u/Videos/../.local/x.%(ext)s", "URL"}, "-o"},
      {{"-o", "/home/u/Videos/%(title)s/../../.bashrc", "URL"}, "-o"},
      {{"-o", "/home/u/Videos/%(title)s/x.%(ext)s", "URL"}, "-o"},  // a title ".." is not cleaned away
      {{"-o", "/home/u/Videos/100%%/%(title)s.%(ext)s", "URL"}, std::nullopt},
      {{"-o", "%(title)s.%(ext)s", "URL"}, std::nullopt},  // the working folder
      // Comma lists of types, in any case, and a lone typed template.
      {{"-o", tpl, "-o", "thumbnail,infojson:/home/u/.profile", "URL"}, "-o"},
      {{"-o", tpl, "-o", "THUMBNAIL,InfoJson:/tmp/x", "URL"}, "-o"},
      {{"-o", tpl, "-o", "thumbnail,infojson:/home/u/Videos/%(title)s.%(ext)s", "URL"}, std::nullopt},
      {{"-o", "thumbnail,infojson:/tmp/x", "URL"}, "-o"},
      {{"-o", "infojson:/home/u/.profile", "URL"}, "-o"},
      {{"-o", tpl, "-o", "thumbnail,nosuchtype:/tmp/x", "URL"}, "-o"},  // not a list of types: a template
      // Environment variables and the home folder, as yt-dlp expands them.
      {{"-o", tpl, "-o", "infojson:$HOME/.profile", "URL"}, "-o"},
      {{"-o", tpl, "-o", "infojson:${HOME}/x.json", "URL"}, "-o"},
      {{"-o", "$XDG_CONFIG_HOME/autostart/%(title)s.desktop", "URL"}, "-o"},
      {{"-o", "$VIDEOS/%(title)s.%(ext)s", "-o", "infojson:${VIDEOS}/%(title)s.json", "URL"}, std::nullopt},
      {{"-o", tpl, "--download-archive", "$HOME/.bash_history", "URL"}, "--download-archive"},
      // -P in each of its types.
      {{"-o", tpl, "-P", "/home/u/.config", "URL"}, "-P"},
      {{"-o", tpl, "--paths", "temp:/tmp", "URL"}, "--paths"},
      {{"-o", tpl, "--paths=thumbnail,infojson:~/.config", "URL"}, "--paths"},
      {{"-o", tpl, "-P", "home:/home/u/Videos", "-P", "temp: /home/u/Videos/parts ", "URL"}, std::nullopt},
      {{"-o", tpl, "--pat", "/tmp", "URL"}, "--pat"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(find_out_of_job_write(c.args, home, &installed(), &rules), c.refused) << "with help table: " << label;
    EXPECT_EQ(find_out_of_job_write(c.args, home, nullptr, &rules), c.refused) << "built-in only: " << label;
  }
}

TEST(OptionGuard, ToolConfigurationNames) {
  for (const char* n : {"/h/yt-dlp.conf", "/h/.gallery-dl.conf", "/h/gallery-dl.conf", "/h/.config/yt-dlp/config.txt",
                        "/h/.yt-dlp/config.txt", "/h/yt-dlp.conf.txt", "/h/.yt-dlp/config", "/h/.config/yt-dlp/config",
                        "/h/.config/gallery-dl/config.json", "/h/YT-DLP.CONF", "/h/yt-dlp.conf.", "/h/yt-dlp.conf.txt ",
                        "C:\\Users\\u\\yt-dlp.conf.txt", "C:\\Users\\u\\AppData\\Roaming\\yt-dlp\\config.txt",
                        "/etc/yt-dlp/config", "/h/Gallery-DL/Config.json"})
    EXPECT_TRUE(is_tool_config_name(n)) << n;
  for (const char* n :
       {"/h/config.txt", "/h/yt-dlp.conf.mp4", "/h/_yt-dlp.conf", "/h/video.mp4", "/h/config", "/h/config.json",
        "/h/yt-dlp/config.json", "/h/gallery-dl/config.txt", "/h/yt-dlp.conf.txt.part"})
    EXPECT_FALSE(is_tool_config_name(n)) << n;
}

// Command lines read by the guard's reader and by yt-dlp's own option parser: every option it processes
// (by its main name, with its values) and every word it takes as a link agree, for the forms a hostile text
// uses (runs of flags, attached values, abbreviations, "=" values, options of several values, "--").
TEST(OptionGuard, ReaderAgreesWithYtdlpParser) {
  const std::vector<std::vector<std::string>> cases = {
      {"-io", "/tmp/x", "URL"},
      {"-io/tmp/x", "URL"},
      {"-qwo", "~/.bashrc", "--force-overwrites"},
      {"-pcorrecthorsebattery", "-usam", "URL"},
      {"-fbestaudio", "-S", "res", "-N4"},
      {"-f", "-o", "x"},
      {"--out=x", "URL"},
      {"--outp", "x"},
      {"--output=%(id)s", "-o", "thumbnail:x"},
      {"--print-to-file", "a", "b", "c"},
      {"--replace-in-metadata", "title", "a", "b", "URL"},
      {"--no-such=--exec=touch x", "URL"},
      {"--dump-json", "--no-download", "--", "-o", "x"},
      {"--exe", "x"},
      {"--force-d", "--ppa", "x", "--convert-sub", "srt", "--load-info", "f"},
      {"-2", "123456", "--S-force", "--no-colours", "-xk", "--audio-format", "mp3"},
      {"-ciw", "-R", "3", "-r50K", "--download-arch=a.txt"},
      {"--ignore-config", "--encoding", "utf-8", "-o", "%(title)s.%(ext)s", "--", "https://e.org/v"},
      {"--cookies-from-browser", "firefox", "--add-header", "X: y", "-a-", "URL"},
      {"--flat-p", "--yes-overwrites", "--get-comm", "-j"},
  };
  Json input = Json::array();
  for (const auto& c : cases) input.push_back(c);
  std::string script = R"PY(
import json, optparse, sys
from yt_dlp.options import create_parser
rec = []
def process(self, opt, value, values, parser):
    rec.append([self.get_opt_string(), [] if value is None else (list(value) if isinstance(value, tuple) else [value])])
optparse.Option.process = process
out = []
for args in json.loads(sys.argv[1]):
    rec.clear()
    try:
        _, largs = create_parser().parse_known_args(args)
        out.append({"options": list(rec), "positional": largs})
    except BaseException:
        out.append(None)
print(json.dumps(out))
)PY";
  std::string text = tarv::testing::run_command({"/usr/bin/python3", "-c", script, input.dump()}).output;
  Json want = Json::parse(text.substr(text.find('[')));
  ASSERT_EQ(want.size(), cases.size()) << text;
  for (const auto* table : {&installed(), &builtin_ytdlp_options()}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(Json(cases[i]).dump());
      ASSERT_FALSE(want[i].is_null()) << "yt-dlp refused the case itself";
      Json options = Json::array(), positional = Json::array();
      for (const auto& a : read_ytdlp_args(cases[i], *table)) {
        if (a.known) options.push_back(Json::array({a.name, a.values}));
        else positional.push_back(a.name.empty() ? a.written : a.name);
      }
      EXPECT_EQ(options, want[i]["options"]);
      EXPECT_EQ(positional, want[i]["positional"]);
    }
  }
}

// The forms read from the installed yt-dlp's help (names, aliases and values) are those of its own parser
// for every option the help shows.
TEST(OptionGuard, HelpFormsMatchTheParser) {
  std::string script = R"PY(
import json, optparse
from yt_dlp.options import create_parser
out = []
for o in create_parser()._get_all_options():
    if o.help != optparse.SUPPRESS_HELP:
        out.append([o._short_opts + o._long_opts, o.nargs if o.takes_value() else 0])
print(json.dumps(out))
)PY";
  std::string text = tarv::testing::run_command({"/usr/bin/python3", "-c", script}).output;
  Json want = Json::parse(text.substr(text.find('[')));
  auto forms = tarv::foundation::parse_option_help(tarv::testing::run_command({"yt-dlp", "--help"}).output);
  ASSERT_GT(want.size(), 200u);
  for (const auto& w : want) {
    SCOPED_TRACE(w.dump());
    const auto names = w[0].get<std::vector<std::string>>();
    auto it = std::find_if(forms.begin(), forms.end(), [&](const auto& f) { return f.names.front() == names.front(); });
    ASSERT_NE(it, forms.end());
    EXPECT_EQ(it->values, w[1].get<int>());
    for (const auto& n : it->names) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
}
