// Version probe against the real Debian tools, and the per-version cache.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plateforme/child_process.h"
#include "tools/tool_paths.h"
#include "tools/tool_probe.h"
#include "tools/tools_support.h"
#include "tools_fixtures.h"

namespace fs = std::filesystem;
using namespace tarv::tools;
using namespace tarv::testing;

namespace {
bool version_tuple_less(const std::string& a, const std::string& b) {
  auto parse = [](std::string s) {
    std::vector<long> v;
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find('.', i);
      if (j == std::string::npos) j = s.size();
      v.push_back(std::stol(s.substr(i, j - i)));
      i = j + 1;
    }
    return v;
  };
  return parse(a) < parse(b);
}
}  // namespace

TEST(ToolProbe, RealToolsListTheirOptions) {
  AppFolders f;
  clear_probe_memory();
  ToolPaths p;
  p.ytdlp = "/usr/bin/yt-dlp";
  p.gallery_dl = "/usr/bin/gallery-dl";
  p.ffprobe = "/usr/bin/ffprobe";
  set_tool_paths(p);
  auto y = probe_tool(Tool::YtDlp);
  ASSERT_TRUE(y);
  EXPECT_TRUE(y->options.count("--format"));
  EXPECT_TRUE(y->options.count("-f"));
  EXPECT_TRUE(y->options.count("--no-ignore-errors"));  // listed only as an alias
  auto g = probe_tool(Tool::GalleryDl);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->options.count("--cookies-from-browser"));
  EXPECT_TRUE(g->options.count("-D"));
  auto fp = probe_tool(Tool::Ffprobe);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->version.rfind("ffprobe version ", 0), 0u);
  EXPECT_TRUE(tool_supports(Tool::Ffprobe, "-show_streams"));
  // The answer follows the installed version: --js-runtimes is known only by recent yt-dlp builds.
  auto newer = version_tuple_less(y->version, "2025.10.22");
  EXPECT_EQ(tool_supports(Tool::YtDlp, "--js-runtimes"), !newer);
  EXPECT_TRUE(fs::exists(f.data() / "cache" / "tool_options.json"));
  set_tool_paths({});
}

// The stand-ins take their options in any order, as the real tool does (every run gets the
// ignore-configuration option first).
TEST(ToolProbe, CachePerVersionAndUnknownTool) {
  AppFolders f;
  clear_probe_memory();
  fs::path tool = f.root() / "yt-dlp";
  write_exec(tool, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --version ] && { echo 1.0; exit 0; }; done\necho '  -x, --extract-audio  Convert'\n");
  auto a = probe_tool(Tool::YtDlp, tool);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->options, (std::set<std::string>{"-x", "--extract-audio"}));
  // Same version, different help: the disk cache answers (no second help run).
  clear_probe_memory();
  write_exec(tool, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --version ] && { echo 1.0; exit 0; }; done\necho '  --other'\n");
  EXPECT_EQ(probe_tool(Tool::YtDlp, tool)->options, a->options);
  // A new version is probed again.
  write_exec(tool, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --version ] && { echo 2.0; exit 0; }; done\necho '  --other'\n");
  EXPECT_EQ(probe_tool(Tool::YtDlp, tool)->options, (std::set<std::string>{"--other"}));
  EXPECT_FALSE(probe_tool(Tool::YtDlp, f.root() / "missing"));
}

TEST(ToolProbe, HelpParsing) {
  auto o = parse_help_options(
      "usage: x\n  -h, --help   Print\n-show_entries entry_list  show\n    --abort-on-error  Abort (Alias: "
      "--no-ignore-errors)\n  --sleep=SECONDS  wait\n  text - not an option\n");
  EXPECT_EQ(o, (std::set<std::string>{"-h", "--help", "-show_entries", "--abort-on-error", "--no-ignore-errors",
                                      "--sleep"}));
}

namespace {
// A stand-in tool that records each of its runs (its first argument) in `log`, answers --version/-version
// with `version` and its help with one option line, slowly enough that concurrent callers overlap. Like the
// real yt-dlp and gallery-dl it takes the ignore-configuration option every run starts with.
void write_recording_tool(const fs::path& tool, const fs::path& log, const std::string& version,
                          const std::string& seconds = "0.3") {
  write_exec(tool, "#!/bin/sh\ncase \"$1\" in --ignore-config|--config-ignore) shift;; esac\necho \"$1 $2 $3\" >> '" +
                       log.string() +
                       "'\nsleep " + seconds + "\ncase \"$1\" in --version|-version) echo " + version +
                       ";; -hide_banner) echo \"  max_colors <int> (from 2 to 256)\";; *) echo '  -x, --extract-audio';; esac\n");
}
int runs_of(const fs::path& log, const std::string& first_arg) {
  std::string text = read_file(log);
  int n = 0;
  size_t at = 0;
  while ((at = text.find(first_arg + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') ++n;
    at += first_arg.size();
  }
  return n;
}
}  // namespace

// Callers that meet a cold binary at once share one probe; probes of different binaries run side by side and
// both land in the one cache file.
TEST(ToolProbe, ConcurrentCallersShareOneProbePerBinary) {
  AppFolders f;
  clear_probe_memory();
  const fs::path log = f.root() / "runs.txt";
  write_recording_tool(f.root() / "yt-dlp", log, "1.0");
  write_recording_tool(f.root() / "gallery-dl", f.root() / "runs-g.txt", "2.0");
  std::vector<std::thread> callers;
  std::vector<std::optional<ToolOptions>> answers(6);
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&, i] {
      answers[i] = i % 2 ? probe_tool(Tool::GalleryDl, f.root() / "gallery-dl") : probe_tool(Tool::YtDlp, f.root() / "yt-dlp");
    });
  for (auto& t : callers) t.join();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_EQ(answers[i]->version, i % 2 ? "2.0" : "1.0");
    EXPECT_EQ(answers[i]->options, (std::set<std::string>{"-x", "--extract-audio"}));
  }
  EXPECT_EQ(runs_of(log, "--version"), 1) << read_file(log);
  EXPECT_EQ(runs_of(log, "--help"), 1) << read_file(log);
  const std::string cache = read_file(f.data() / "cache" / "tool_options.json");
  EXPECT_NE(cache.find("yt-dlp|"), std::string::npos) << cache;
  EXPECT_NE(cache.find("gallery-dl|"), std::string::npos) << cache;
}

// A further fact (ffmpeg's palette filter help) is read once per binary and kept on disk under the binary's
// identity: a new process reads the cache; a replaced binary is asked again.
TEST(ToolProbe, FurtherFactsAreCachedPerBinary) {
  AppFolders f;
  clear_probe_memory();
  const fs::path log = f.root() / "runs.txt";
  const fs::path ffmpeg = f.root() / "ffmpeg";
  write_recording_tool(ffmpeg, log, "ffmpeg version 9");
  auto a = tool_fact(FACT_PALETTEGEN_HELP, ffmpeg);
  ASSERT_TRUE(a);
  EXPECT_NE(a->find("max_colors"), std::string::npos);
  clear_probe_memory();  // as a new process would
  EXPECT_EQ(tool_fact(FACT_PALETTEGEN_HELP, ffmpeg), a);
  EXPECT_EQ(runs_of(log, "-hide_banner"), 1) << read_file(log);
  // The options probe of the same binary keeps the fact; a new binary in its place is asked again.
  ASSERT_TRUE(probe_tool(Tool::Ffmpeg, ffmpeg));
  clear_probe_memory();
  EXPECT_EQ(tool_fact(FACT_PALETTEGEN_HELP, ffmpeg), a);
  EXPECT_EQ(runs_of(log, "-hide_banner"), 1) << read_file(log);
  fs::remove(ffmpeg);
  write_recording_tool(ffmpeg, log, "ffmpeg version 10");
  clear_probe_memory();
  EXPECT_TRUE(tool_fact(FACT_PALETTEGEN_HELP, ffmpeg));
  EXPECT_EQ(runs_of(log, "-hide_banner"), 2) << read_file(log);
  EXPECT_FALSE(tool_fact("no such fact", ffmpeg));
  EXPECT_FALSE(tool_fact(FACT_PALETTEGEN_HELP, f.root() / "missing"));
}

// The start-up warm-up probes each settled tool in the background; a caller that asks meanwhile waits for that
// probe instead of running its own.
TEST(ToolProbe, WarmUpProbesEachToolOnceInTheBackground) {
  AppFolders f;
  clear_probe_memory();
  const fs::path log = f.root() / "runs.txt";
  ToolPaths p;
  for (const char* name : {"yt-dlp", "gallery-dl", "ffprobe", "ffmpeg"}) write_recording_tool(f.root() / name, log, "1.0");
  p.ytdlp = f.root() / "yt-dlp";
  p.gallery_dl = f.root() / "gallery-dl";
  p.ffprobe = f.root() / "ffprobe";
  p.ffmpeg = f.root() / "ffmpeg";
  set_tool_paths(p);
  warm_tool_facts();
  warm_tool_facts();  // once per process
  ASSERT_TRUE(probe_tool(Tool::YtDlp));
  // The palette facts come after ffmpeg's own probe, on the warm-up's thread.
  for (int i = 0; i < 400 && runs_of(log, "-hide_banner") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs_of(log, "-hide_banner"), 2) << read_file(log);
  ASSERT_TRUE(probe_tool(Tool::Ffmpeg));
  ASSERT_TRUE(probe_tool(Tool::Ffprobe));
  ASSERT_TRUE(probe_tool(Tool::GalleryDl));
  // One version and one help run per tool (ffmpeg and ffprobe answer -version and -h).
  EXPECT_EQ(runs_of(log, "--version"), 2) << read_file(log);
  EXPECT_EQ(runs_of(log, "-version"), 2) << read_file(log);
  EXPECT_EQ(runs_of(log, "--help"), 2) << read_file(log);
  EXPECT_EQ(runs_of(log, "-h"), 2) << read_file(log);
  finish_tool_facts_warmup();
  set_tool_paths({});
}

// The warm-up reads only what jobs use (yt-dlp's and ffprobe's options, ffmpeg's palette filters), and what
// is left of it once yt-dlp's probe is over waits while a tool runs for the user: the first job does not share
// the machine with it. Here yt-dlp answers at once and ffprobe slowly, so the palette facts come after.
TEST(ToolProbe, WarmUpReadsWhatJobsUseAndWaitsForTheUsersRuns) {
  AppFolders f;
  clear_probe_memory();
  const fs::path log = f.root() / "runs.txt";
  ToolPaths p;
  write_recording_tool(f.root() / "yt-dlp", log, "1.0", "0");
  write_recording_tool(f.root() / "ffprobe", log, "1.0", "1");
  for (const char* name : {"gallery-dl", "ffmpeg"}) write_recording_tool(f.root() / name, log, "1.0");
  p.ytdlp = f.root() / "yt-dlp";
  p.gallery_dl = f.root() / "gallery-dl";
  p.ffprobe = f.root() / "ffprobe";
  p.ffmpeg = f.root() / "ffmpeg";
  set_tool_paths(p);
  // A tool run for the user, going until the test lets it end.
  const fs::path done = f.root() / "done";
  auto user_run = tarv::plateforme::ChildProcess::start(
      {.argv = {"sh", "-c", "while [ ! -e '" + done.string() + "' ]; do sleep 0.05; done"}});
  ASSERT_TRUE(user_run);
  warm_tool_facts();
  ASSERT_TRUE(probe_tool(Tool::YtDlp));
  ASSERT_TRUE(probe_tool(Tool::Ffprobe));
  EXPECT_EQ(runs_of(log, "--version"), 1) << read_file(log);  // yt-dlp's, not gallery-dl's
  EXPECT_EQ(runs_of(log, "--help"), 1) << read_file(log);
  EXPECT_EQ(runs_of(log, "-version"), 1) << read_file(log);  // ffprobe's, not ffmpeg's
  EXPECT_EQ(runs_of(log, "-h"), 1) << read_file(log);
  // One more run of the user's while the warm-up has nothing left but the palette facts: they wait.
  ASSERT_TRUE(probe_tool(Tool::GalleryDl));
  EXPECT_EQ(runs_of(log, "-hide_banner"), 0) << read_file(log);
  write_file(done, "");
  ASSERT_TRUE(user_run->wait(30));
  for (int i = 0; i < 400 && runs_of(log, "-hide_banner") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs_of(log, "-hide_banner"), 2) << read_file(log);
  EXPECT_EQ(runs_of(log, "-version"), 1) << read_file(log);
  finish_tool_facts_warmup();
  set_tool_paths({});
}
