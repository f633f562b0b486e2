// Version probe against the real Debian tools, and the per-version cache.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "foundation/json.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_process.h"
#include "tools/node_runtime.h"
#include "tools/tool_paths.h"
#include "tools/tool_probe.h"
#include "tools/tool_version_file.h"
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
  write_exec(tool,
             "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --version ] && { echo 1.0; exit 0; }; done\necho '  -x, "
             "--extract-audio  Convert'\n");
  auto a = probe_tool(Tool::YtDlp, tool);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->options, (std::set<std::string>{"-x", "--extract-audio"}));
  // Same version, different help: the disk cache answers (no second help run).
  clear_probe_memory();
  write_exec(
      tool, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --version ] && { echo 1.0; exit 0; }; done\necho '  --other'\n");
  EXPECT_EQ(probe_tool(Tool::YtDlp, tool)->options, a->options);
  // A new version is probed again.
  write_exec(
      tool, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --version ] && { echo 2.0; exit 0; }; done\necho '  --other'\n");
  EXPECT_EQ(probe_tool(Tool::YtDlp, tool)->options, (std::set<std::string>{"--other"}));
  EXPECT_FALSE(probe_tool(Tool::YtDlp, f.root() / "missing"));
}

TEST(ToolProbe, HelpParsing) {
  auto o = parse_help_options(
      "usage: x\n  -h, --help   Print\n-show_entries entry_list  show\n    --abort-on-error  Abort (Alias: "
      "--no-ignore-errors)\n  --sleep=SECONDS  wait\n  text - not an option\n");
  EXPECT_EQ(
      o, (std::set<std::string>{"-h", "--help", "-show_entries", "--abort-on-error", "--no-ignore-errors", "--sleep"}));
}

namespace {
// A stand-in tool that records each of its runs (its first argument) in `log`, answers --version/-version
// with `version` and its help with one option line, slowly enough that concurrent callers overlap. Like the
// real yt-dlp and gallery-dl it takes the ignore-configuration option every run starts with.
void write_recording_tool(const fs::path& tool, const fs::path& log, const std::string& version,
                          const std::string& seconds = "0.3") {
  write_exec(
      tool,
      "#!/bin/sh\ncase \"$1\" in --ignore-config|--config-ignore) shift;; esac\necho \"$1 $2 $3\" >> '" + log.string() +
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
      answers[i] =
          i % 2 ? probe_tool(Tool::GalleryDl, f.root() / "gallery-dl") : probe_tool(Tool::YtDlp, f.root() / "yt-dlp");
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
  for (const char* name : {"yt-dlp", "gallery-dl", "ffprobe", "ffmpeg"})
    write_recording_tool(f.root() / name, log, "1.0");
  p.ytdlp = f.root() / "yt-dlp";
  p.gallery_dl = f.root() / "gallery-dl";
  p.ffprobe = f.root() / "ffprobe";
  p.ffmpeg = f.root() / "ffmpeg";
  set_tool_paths(p);
  warm_tool_facts();
  warm_tool_facts();  // once per process
  ASSERT_TRUE(probe_tool(Tool::YtDlp));
  // The palette facts come after ffmpeg's own probe, on the warm-up's thread.
  for (int i = 0; i < 400 && runs_of(log, "-hide_banner") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  for (int i = 0; i < 400 && runs_of(log, "-hide_banner") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs_of(log, "-hide_banner"), 2) << read_file(log);
  EXPECT_EQ(runs_of(log, "-version"), 1) << read_file(log);
  finish_tool_facts_warmup();
  set_tool_paths({});
}

namespace {
// A stand-in yt-dlp that records every run in `log` (its nice value first) and answers its version and a help
// listing --js-runtimes after `seconds`, or fails its help when `help_fails`.
void write_slow_ytdlp(const fs::path& tool, const fs::path& log, const std::string& seconds, bool help_fails = false) {
  write_exec(
      tool,
      "#!/bin/sh\ncase \"$1\" in --ignore-config) shift;; esac\necho \"$(cut -d' ' -f19 /proc/$$/stat) $1\" >> '" +
          log.string() + "'\nsleep " + seconds + "\ncase \"$1\" in --version) echo 2030.01.01;; *) " +
          (help_fails ? "exit 3" : "echo '  --js-runtimes RUNTIMES  Runtimes'") + ";; esac\n");
}
int lines_of(const fs::path& log) {
  std::string t = read_file(log);
  return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}
}  // namespace

// A job asks what is known and never waits: a tool not probed yet is not run, and its option is left out; a
// probe that fails (as one that times out under load) is not remembered and never leads to the option either.
TEST(ToolProbe, JobsAskWithoutRunningAndPassAnOptionOnlyWhenKnown) {
  AppFolders f;
  clear_probe_memory();
  const fs::path log = f.root() / "runs.txt";
  const fs::path tool = f.root() / "yt-dlp";
  write_slow_ytdlp(tool, log, "0", /*help_fails=*/true);
  ToolPaths p;
  p.ytdlp = tool;
  set_tool_paths(p);
  EXPECT_FALSE(known_tool_options(Tool::YtDlp));
  EXPECT_EQ(tool_knows(Tool::YtDlp, "--js-runtimes"), Knowledge::Unknown);
  EXPECT_FALSE(tool_supports(Tool::YtDlp, "--js-runtimes"));
  EXPECT_EQ(lines_of(log), 0) << read_file(log);  // nothing ran
  // The help fails: no facts, nothing remembered, still no option.
  EXPECT_FALSE(probe_tool(Tool::YtDlp));
  EXPECT_FALSE(tool_supports(Tool::YtDlp, "--js-runtimes"));
  // The same binary answering now is probed again, and from then on known without a run.
  fs::remove(tool);
  write_slow_ytdlp(tool, log, "0");
  ASSERT_TRUE(probe_tool(Tool::YtDlp));
  const int runs = lines_of(log);
  EXPECT_EQ(tool_knows(Tool::YtDlp, "--js-runtimes"), Knowledge::Yes);
  EXPECT_EQ(tool_knows(Tool::YtDlp, "--no-such-option"), Knowledge::No);
  clear_probe_memory();  // as a new process would: the cache of the same binary answers
  EXPECT_TRUE(tool_supports(Tool::YtDlp, "--js-runtimes"));
  EXPECT_EQ(lines_of(log), runs) << read_file(log);
  set_tool_paths({});
}

// Once the window has started the warm-up, a binary a job met unknown is probed in the background, below the
// application's priority; before that (tarv-call, a window still starting) nothing runs behind a job's back.
TEST(ToolProbe, UnknownBinariesAreProbedInTheBackgroundAtLowPriority) {
  AppFolders f;
  clear_probe_memory();
  const fs::path log = f.root() / "runs.txt";
  ToolPaths p;
  for (const char* name : {"yt-dlp", "ffprobe", "ffmpeg", "gallery-dl"})
    write_recording_tool(f.root() / name, log, "1.0", "0");
  p.ytdlp = f.root() / "yt-dlp";
  p.ffprobe = f.root() / "ffprobe";
  p.ffmpeg = f.root() / "ffmpeg";
  p.gallery_dl = f.root() / "gallery-dl";
  set_tool_paths(p);
  const fs::path other = f.root() / "other" / "yt-dlp";
  const fs::path other_log = f.root() / "other-runs.txt";
  write_slow_ytdlp(other, other_log, "0");
  EXPECT_FALSE(known_tool_options(Tool::YtDlp, other));
  EXPECT_EQ(lines_of(other_log), 0);
  warm_tool_facts();
  ASSERT_TRUE(probe_tool(Tool::YtDlp));                  // the warm-up's own probe
  EXPECT_FALSE(known_tool_options(Tool::YtDlp, other));  // asks for it, and answers at once
  for (int i = 0; i < 1200 && !known_tool_options(Tool::YtDlp, other); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(known_tool_options(Tool::YtDlp, other)) << read_file(other_log);
  EXPECT_EQ(tool_knows(Tool::YtDlp, "--js-runtimes", other), Knowledge::Yes);
  // Both runs of the background probe were niced below this process.
  const int mine = ::getpriority(PRIO_PROCESS, 0);
  std::istringstream runs(read_file(other_log));
  int nice = 0, seen = 0;
  std::string what;
  while (runs >> nice >> what) {
    ++seen;
    EXPECT_GT(nice, mine) << what;
  }
  EXPECT_EQ(seen, 2) << read_file(other_log);
  finish_tool_facts_warmup();
  set_tool_paths({});
}

namespace {
// What the Python that runs `script` imports as yt_dlp's version (the oracle for the file reading).
std::string python_says(const fs::path& script) {
  auto r = run_command({script.string()});
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
void write_package(const fs::path& site, const std::string& version) {
  fs::create_directories(site / "yt_dlp");
  write_file(site / "yt_dlp" / "__init__.py", "");
  write_file(site / "yt_dlp" / "version.py",
             "# Autogenerated\n\n__version__ = '" + version + "'\n\nRELEASE_GIT_HEAD = 'x'\n");
}
const char* SCRIPT_BODY = "import sys\nfrom yt_dlp.version import __version__\nprint(__version__)\n";
}  // namespace

// yt-dlp's version read from its files agrees with what its Python imports: the script's folder, PYTHONPATH,
// the user's site folder, a virtual environment, and Debian's own installation.
TEST(ToolVersionFile, ScriptInstallationsAgreeWithPython) {
  TempDir d;
  const fs::path python = fs::canonical("/usr/bin/python3");
  EnvGuard no_path("PYTHONPATH", std::nullopt);
  EnvGuard no_base("PYTHONUSERBASE", (d.path() / "nobody").string());
  {
    // The package beside the script wins over everything else.
    const fs::path script = d.path() / "beside" / "yt-dlp";
    write_exec(script, "#!" + python.string() + "\n" + SCRIPT_BODY);
    write_package(script.parent_path(), "2031.01.01");
    EXPECT_EQ(ytdlp_version_from_files(script), "2031.01.01");
    EXPECT_EQ(python_says(script), "2031.01.01");
  }
  {
    // PYTHONPATH, then the user's site folder (which hides the system's package).
    const fs::path script = d.path() / "bin" / "yt-dlp";
    write_exec(script, "#!" + python.string() + "\n" + SCRIPT_BODY);
    const fs::path base = d.path() / "userbase";
    const std::string xy = python.filename().string().substr(6);
    write_package(base / "lib" / ("python" + xy) / "site-packages", "2032.02.02");
    EnvGuard user("PYTHONUSERBASE", base.string());
    EXPECT_EQ(ytdlp_version_from_files(script), "2032.02.02");
    EXPECT_EQ(python_says(script), "2032.02.02");
    write_package(d.path() / "pp", "2033.03.03");
    EnvGuard pp("PYTHONPATH", (d.path() / "pp").string());
    EXPECT_EQ(ytdlp_version_from_files(script), "2033.03.03");
    EXPECT_EQ(python_says(script), "2033.03.03");
  }
  {
    // A .pth file of the user's site folder names a folder holding the package: it comes before the system's.
    const fs::path script = d.path() / "bin2" / "yt-dlp";
    write_exec(script, "#!" + python.string() + "\n" + SCRIPT_BODY);
    const std::string xy = python.filename().string().substr(6);
    const fs::path site = d.path() / "userbase2" / "lib" / ("python" + xy) / "site-packages";
    fs::create_directories(site);
    write_file(site / "aaa.pth", "# a comment\nimport os\n" + (d.path() / "elsewhere").string() + "\n");
    write_package(d.path() / "elsewhere", "2035.05.05");
    EnvGuard user("PYTHONUSERBASE", (d.path() / "userbase2").string());
    EXPECT_EQ(ytdlp_version_from_files(script), "2035.05.05");
    EXPECT_EQ(python_says(script), "2035.05.05");
    // One that runs a finder of an editable yt-dlp: unsure, so nothing is told.
    write_file(site / "bbb.pth", "import __editable___yt_dlp_finder; __editable___yt_dlp_finder.install('x')\n");
    fs::remove_all(d.path() / "elsewhere");
    EXPECT_FALSE(ytdlp_version_from_files(script));
  }
  {
    // A virtual environment: its own site folder, and no user site.
    const fs::path venv = d.path() / "venv";
    fs::create_directories(venv / "bin");
    fs::create_symlink(python, venv / "bin" / "python3");
    write_file(venv / "pyvenv.cfg",
               "home = " + python.parent_path().string() + "\ninclude-system-site-packages = false\n");
    const std::string xy = python.filename().string().substr(6);
    write_package(venv / "lib" / ("python" + xy) / "site-packages", "2034.04.04");
    const fs::path script = venv / "bin" / "yt-dlp";
    write_exec(script, "#!" + (venv / "bin" / "python3").string() + "\n" + SCRIPT_BODY);
    EXPECT_EQ(ytdlp_version_from_files(script), "2034.04.04");
    EXPECT_EQ(python_says(script), "2034.04.04");
  }
  // Debian's yt-dlp, as it tells its own version.
  if (fs::exists("/usr/bin/yt-dlp")) {
    auto r = run_command({"/usr/bin/yt-dlp", "--version"});
    std::string v = r.output.substr(0, r.output.find('\n'));
    EXPECT_EQ(ytdlp_version_from_files("/usr/bin/yt-dlp"), v);
  }
}

// The single-file build (a "#!" line and a zip archive, offsets counted from the file or from the archive) and the
// Windows build's version resource; files that tell nothing give nothing.
TEST(ToolVersionFile, SingleFileAndWindowsBuilds) {
  TempDir d;
  const std::string main_py = "import yt_dlp.version\nprint(yt_dlp.version.__version__)\n";
  const std::string version_py = "__version__ = '2025.11.12'\n";
  // Offsets from the file's start (Python's zipapp)...
  const fs::path pkg = d.path() / "pkg";
  fs::create_directories(pkg);
  write_file(pkg / "__main__.py", main_py);
  write_package(pkg, "2025.11.12");
  const fs::path zipapp = d.path() / "zipapp" / "yt-dlp";
  fs::create_directories(zipapp.parent_path());
  ASSERT_EQ(run_command({"python3", "-m", "zipapp", pkg.string(), "-o", zipapp.string(), "-p", "/usr/bin/env python3"})
                .exit_code,
            0);
  EXPECT_EQ(ytdlp_version_from_files(zipapp), "2025.11.12");
  EXPECT_EQ(python_says(zipapp), "2025.11.12");
  // ...and an archive put after the "#!" line as it is (offsets from the archive's start).
  const fs::path zip = d.path() / "a.zip";
  make_zip(zip, {{"__main__.py", main_py}, {"yt_dlp/__init__.py", ""}, {"yt_dlp/version.py", version_py}});
  const fs::path cat = d.path() / "cat" / "yt-dlp";
  write_exec(cat, "#!/usr/bin/env python3\n" + read_file(zip));
  EXPECT_EQ(ytdlp_version_from_files(cat), "2025.11.12");
  EXPECT_EQ(python_says(cat), "2025.11.12");
  // A Windows program with a version resource, built by the cross compiler when it is there.
  if (fs::exists("/usr/bin/x86_64-w64-mingw32-windres") && fs::exists("/usr/bin/x86_64-w64-mingw32-gcc")) {
    write_file(d.path() / "v.rc",
               "1 VERSIONINFO\nFILEVERSION 2025,11,12,0\nPRODUCTVERSION 2025,11,12,0\nBEGIN\n BLOCK "
               "\"StringFileInfo\"\n BEGIN\n"
               "  BLOCK \"040904B0\"\n  BEGIN\n   VALUE \"FileVersion\", \"2025.11.12\"\n  END\n END\nEND\n");
    write_file(d.path() / "m.c", "int main(void) { return 0; }\n");
    ASSERT_EQ(run_command({"x86_64-w64-mingw32-windres", (d.path() / "v.rc").string(), "-O", "coff", "-o",
                           (d.path() / "v.o").string()})
                  .exit_code,
              0);
    ASSERT_EQ(run_command({"x86_64-w64-mingw32-gcc", (d.path() / "m.c").string(), (d.path() / "v.o").string(), "-o",
                           (d.path() / "yt-dlp.exe").string()})
                  .exit_code,
              0);
    EXPECT_EQ(ytdlp_version_from_files(d.path() / "yt-dlp.exe"), "2025.11.12");
    EXPECT_EQ(pe_fixed_version(read_file(d.path() / "yt-dlp.exe")), "2025.11.12");
  }
  // Nothing to tell: a shell script, a Python script importing something else, an empty file, a missing one.
  write_exec(d.path() / "sh", "#!/bin/sh\necho 1\n");
  write_exec(d.path() / "other", "#!/usr/bin/python3\nimport os\n");
  write_file(d.path() / "empty", "");
  for (const char* name : {"sh", "other", "empty", "missing"})
    EXPECT_FALSE(ytdlp_version_from_files(d.path() / name)) << name;
  EXPECT_FALSE(version_py_value("__version__ = get()\n"));
  EXPECT_EQ(version_py_value("x = 1\n__version__ = \"2023.03.04\"\n"), "2023.03.04");
  EXPECT_FALSE(zip_start_offset("PK\5\6 too short", 0));
}

// The version a single-file build's files tell answers a job without running the tool: an option known from
// that version on is passed, and the cached facts of another copy of the same version are used.
TEST(ToolProbe, VersionFilesAnswerWithoutARun) {
  AppFolders f;
  clear_probe_memory();
  auto build = [&](const fs::path& at, const std::string& version) {
    const fs::path zip = f.root() / "z.zip";
    make_zip(zip, {{"__main__.py", "import sys\nopen('" + (f.root() / "ran").string() + "', 'a').write('x')\n"},
                   {"yt_dlp/__init__.py", ""},
                   {"yt_dlp/version.py", "__version__ = '" + version + "'\n"}});
    write_exec(at, "#!/usr/bin/env python3\n" + read_file(zip));
  };
  build(f.root() / "new" / "yt-dlp", "2025.11.12");
  EXPECT_EQ(tool_knows(Tool::YtDlp, "--js-runtimes", f.root() / "new" / "yt-dlp"), Knowledge::Yes);
  build(f.root() / "old" / "yt-dlp", "2023.03.04");
  EXPECT_EQ(tool_knows(Tool::YtDlp, "--js-runtimes", f.root() / "old" / "yt-dlp"), Knowledge::Unknown);
  // Another copy of 2023.03.04 was probed before: its facts serve this one.
  tarv::Json cache = {{"yt-dlp|/elsewhere/yt-dlp",
                       {{"version", "2023.03.04"},
                        {"options", {"-f", "--format"}},
                        {"size", 1},
                        {"mtime_ns", 1},
                        {"inode", 1},
                        {"facts", tarv::Json::object()},
                        {"forms", tarv::Json::array()}}}};
  fs::create_directories(f.data() / "cache");
  write_file(f.data() / "cache" / "tool_options.json", cache.dump());
  clear_probe_memory();
  auto known = known_tool_options(Tool::YtDlp, f.root() / "old" / "yt-dlp");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->options, (std::set<std::string>{"-f", "--format"}));
  EXPECT_EQ(tool_knows(Tool::YtDlp, "--js-runtimes", f.root() / "old" / "yt-dlp"), Knowledge::No);
  EXPECT_FALSE(fs::exists(f.root() / "ran"));  // neither program was ever run
}

// ffmpeg's and ffprobe's banner version, read from the program's bytes: it agrees with what the real programs
// print, and a banner cut by the reader's chunks, another banner's format and a version that is no release are
// told apart.
TEST(ToolVersionFile, FfmpegBannerAgreesWithTheProgram) {
  for (const char* prog : {"/usr/bin/ffmpeg", "/usr/bin/ffprobe"}) {
    std::string first = run_command({prog, "-version"}).output;
    first = first.substr(0, first.find('\n'));
    const std::string key = " version ";
    const size_t at = first.find(key) + key.size();
    EXPECT_EQ(ffmpeg_version_from_files(prog), first.substr(at, first.find(' ', at) - at)) << first;
  }
  const std::string nul(1, '\0');
  const struct {
    std::string bytes;
    std::optional<std::string> version;
  } cases[] = {
      {"ELF" + nul + "%s version 7.1.1" + nul + "more", "7.1.1"},
      {"LAME %s version %s (%s)" + nul + "%s version 6.0" + nul, "6.0"},
      {"%s version 5.1.9-0+deb12u1" + nul, "5.1.9-0+deb12u1"},
      {"%s version N-112233-gabcdef" + nul, std::nullopt},  // a git build: no release
      {"%s version 7.1.1", std::nullopt},                   // no end: cut
      {"%s version " + nul, std::nullopt},
      {"%s version 7.1.1\n", std::nullopt},  // text, not the program's string
  };
  for (const auto& c : cases) EXPECT_EQ(banner_version(c.bytes), c.version) << c.bytes;
  // Around the reader's 4 MiB chunks: a banner cut anywhere across the boundary is still read whole.
  TempDir d;
  constexpr size_t chunk = 4 * 1024 * 1024;
  for (size_t before : {size_t{0}, size_t{1}, size_t{5}, size_t{11}, size_t{14}, size_t{17}, size_t{40}}) {
    write_file(d.path() / "ffmpeg", std::string(chunk - before, 'x') + nul + "%s version 7.1.1" + nul + "tail");
    EXPECT_EQ(ffmpeg_version_from_files(d.path() / "ffmpeg"), "7.1.1") << before;
  }
  EXPECT_FALSE(ffmpeg_version_from_files(d.path() / "missing"));
  // A Windows program: its read-only data section alone is read, and it holds the banner.
  if (fs::exists("/usr/bin/x86_64-w64-mingw32-gcc")) {
    write_file(d.path() / "m.c",
               "#include <stdio.h>\nint main(int c, char** v) { printf(\"%s version 7.1.1\", v[0]); return c; }\n");
    ASSERT_EQ(
        run_command({"x86_64-w64-mingw32-gcc", (d.path() / "m.c").string(), "-o", (d.path() / "ffmpeg.exe").string()})
            .exit_code,
        0);
    EXPECT_EQ(ffmpeg_version_from_files(d.path() / "ffmpeg.exe"), "7.1.1");
  }
}

// ffprobe's and ffmpeg's facts known without a run: from the version the program's bytes tell (the programs
// here cannot even run), or from the probed facts of another copy of that release.
TEST(ToolProbe, FfmpegAndFfprobeAnswerFromTheirVersionWithoutARun) {
  AppFolders f;
  clear_probe_memory();
  const std::string nul(1, '\0');
  auto program = [&](const std::string& name, const std::string& release) {
    const fs::path p = f.root() / release / name;
    fs::create_directories(p.parent_path());
    write_file(p, "ELF" + nul + "%s version " + release + nul);  // not executable: any run would fail
    return p;
  };
  const fs::path new_probe = program("ffprobe", "7.1.1"), old_probe = program("ffprobe", "5.1.9-0+deb12u1");
  EXPECT_EQ(known_tool_version(Tool::Ffprobe, new_probe), "7.1.1");
  EXPECT_EQ(tool_knows(Tool::Ffprobe, "-show_stream_groups", new_probe), Knowledge::Yes);
  EXPECT_EQ(tool_knows(Tool::Ffprobe, "-show_stream_groups", old_probe), Knowledge::Unknown);
  // ffmpeg's filters' help is a cached fact or nothing: never a run.
  const fs::path ffmpeg = program("ffmpeg", "5.1.9-0+deb12u1");
  EXPECT_EQ(known_tool_version(Tool::Ffmpeg, ffmpeg), "5.1.9-0+deb12u1");
  EXPECT_FALSE(known_tool_fact(FACT_PALETTEGEN_HELP, ffmpeg));
  // Another copy of ffprobe 7.1.1 was probed before and lists no stream groups: its facts serve this one.
  tarv::Json cache = {{"ffprobe|/elsewhere/ffprobe",
                       {{"version", "ffprobe version 7.1.1 Copyright (c) 2007-2025 the FFmpeg developers"},
                        {"options", {"-show_streams"}},
                        {"size", 1},
                        {"mtime_ns", 1},
                        {"inode", 1},
                        {"facts", tarv::Json::object()}}}};
  fs::create_directories(f.data() / "cache");
  write_file(f.data() / "cache" / "tool_options.json", cache.dump());
  clear_probe_memory();
  EXPECT_EQ(tool_knows(Tool::Ffprobe, "-show_stream_groups", new_probe), Knowledge::No);
  EXPECT_EQ(tool_knows(Tool::Ffprobe, "-show_streams", new_probe), Knowledge::Yes);
}

// Every yt-dlp run the process layer starts is handed its JavaScript runtime: a run that extracts gets the
// runtime's option when this yt-dlp is known to take it (by the version its files tell), a bare "node" of a
// command built before Node.js was found names the program found now, and a run that only asks for its version,
// its help or an update goes as it is. The program here prints the arguments it was started with.
TEST(ToolProbe, YtdlpRunsAreHandedTheRuntime) {
  AppFolders f;
  clear_probe_memory();
  auto build = [&](const fs::path& at, const std::string& version) {
    const fs::path zip = f.root() / "z.zip";
    make_zip(zip, {{"__main__.py", "import json, sys\nprint(json.dumps(sys.argv[1:]))\n"},
                   {"yt_dlp/__init__.py", ""},
                   {"yt_dlp/version.py", "__version__ = '" + version + "'\n"}});
    write_exec(at, "#!/usr/bin/env python3\n" + read_file(zip));
  };
  const std::string fresh = (f.root() / "new" / "yt-dlp").string(), old = (f.root() / "old" / "yt-dlp").string();
  build(fresh, "2025.11.12");
  build(old, "2023.03.04");
  write_exec(f.persistent_bin() / "node", fake_tool("v24.24.0"));
  const std::string node = "node:" + (f.persistent_bin() / "node").string();
  ASSERT_EQ(js_runtimes_value(), node);
  tarv::plateforme::set_ytdlp_runtime_hook(with_js_runtime);
  using Argv = std::vector<std::string>;
  const struct {
    const char* what;
    Argv argv, runs;
  } cases[] = {
      {"a probe",
       {fresh, "--dump-json", "--", "https://example.invalid/v"},
       {"--ignore-config", "--js-runtimes", node, "--dump-json", "--", "https://example.invalid/v"}},
      {"an old yt-dlp",
       {old, "--dump-json", "--", "https://example.invalid/v"},
       {"--ignore-config", "--dump-json", "--", "https://example.invalid/v"}},
      {"a bare node",
       {fresh, "--js-runtimes", "node", "-f", "best", "--", "u"},
       {"--ignore-config", "--js-runtimes", node, "-f", "best", "--", "u"}},
      {"a bare node joined",
       {fresh, "--js-runtimes=node", "--", "u"},
       {"--ignore-config", "--js-runtimes=" + node, "--", "u"}},
      {"a runtime named",
       {fresh, "--js-runtimes", "deno", "--", "u"},
       {"--ignore-config", "--js-runtimes", "deno", "--", "u"}},
      {"its version", {fresh, "--version"}, {"--ignore-config", "--version"}},
      {"its help", {fresh, "--help"}, {"--ignore-config", "--help"}},
      {"an update", {fresh, "--update-to=nightly"}, {"--ignore-config", "--update-to=nightly"}},
      {"a link named like an option",
       {fresh, "--", "--version"},
       {"--ignore-config", "--js-runtimes", node, "--", "--version"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarv::plateforme::tool_command(c.argv), [&] {
      Argv whole = c.runs;
      whole.insert(whole.begin(), c.argv.front());
      return whole;
    }()) << c.what;
    if (std::string(c.what) == "a probe") {
      // The real start runs what the builder made.
      auto run = tarv::plateforme::run_capture(c.argv, 30);
      ASSERT_TRUE(run.started) << run.error;
      EXPECT_EQ(tarv::Json::parse(run.output), tarv::Json(c.runs));
    }
  }
  // Other programs pass unchanged.
  EXPECT_EQ(tarv::plateforme::tool_command({"/usr/bin/ffmpeg", "-version"}), (Argv{"/usr/bin/ffmpeg", "-version"}));
  tarv::plateforme::set_ytdlp_runtime_hook({});
  EXPECT_EQ(tarv::plateforme::tool_command({fresh, "--", "u"}), (Argv{fresh, "--ignore-config", "--", "u"}));
}
