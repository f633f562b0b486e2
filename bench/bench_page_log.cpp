// The page's log under load: one job printing about 2,000 lines (a copy of a file of 340 chapters, each told by
// ffmpeg for the input and for the output: a job the page builds, which its allowlist lets through),
// started from the staged program's page (timed by the page's clock, from the call until the page has handled
// onComplete, every line before it) against the same job through tarv-call (from its start until it prints
// onComplete), in interleaved pairs, goal at most 1.05; and the tarv-call job against the bare ffmpeg with the
// same argv, and the window's job against it, goal at most 1.1. Needs a display (run under xvfb-run).
// BENCH_PAIRS sets the pairs (default 5). Run: build/bench/bench_page_log
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/json.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"
#include "bench_runs.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using namespace tarv::bench;

namespace {
// The job: `source` (340 chapters) copied into `out_dir`.
std::string chapters_job(const fs::path& dir) {
  std::string chapters = ";FFMETADATA1\n";
  for (int i = 0; i < 340; ++i)
    chapters += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(i * 10) + "\nEND=" + std::to_string(i * 10 + 10) +
                "\ntitle=Chapter " + std::to_string(i) + "\n";
  tarv::testing::write_file(dir / "chapters.txt", chapters);
  const fs::path source = dir / "chapters.mkv", out_dir = dir / "out";
  fs::create_directories(out_dir);
  tarv::testing::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=32x32:rate=25:duration=4", "-i", (dir / "chapters.txt").string(),
                              "-map_metadata", "1", "-map_chapters", "1", "-c:v", "libx264", "-preset", "ultrafast",
                              source.string()});
  return "ffmpeg -y -i \"" + source.string() + "\" -c:v copy \"" + (out_dir / "lines.mkv").string() + "\"";
}
}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::puts("bench_page_log: needs a display (run under xvfb-run)");
    return 0;
  }
  const int pairs = pairs_from_env(5);
  print_start("bench_page_log", pairs);
  tarv::testing::TempDir data_call, data_window, media;
  const std::string JOB = chapters_job(media.path());
  const fs::path run = data_window.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  tarv::testing::ShellApp app(data_window.path() / "data", std::string(TARV_STAGE_DIR) + "/tarv",
                              "bench-page-log-token-0123456789", {}, {"XDG_RUNTIME_DIR=" + run.string()});
  if (!window_ready(app)) {
    std::fprintf(stderr, "bench_page_log: the window did not start\n%s", app.output().c_str());
    return 1;
  }
  // Warm-up of both sides: the tools' facts and the caches.
  window_call(app, "start_download", Json::array({JOB}), "onComplete");
  std::string out;
  tarv_call_job(TARV_CALL_PATH, data_call.path(), "start_download", Json::array({JOB}), &out);
  size_t call_lines = 0;
  for (size_t at = 0; (at = out.find("\"onLog\"", at)) != std::string::npos; ++at) ++call_lines;
  compare("a job printing " + std::to_string(call_lines) + " log lines", pairs,
          Side{"window start_download, to the page's onComplete (log shown)",
               {},
               {},
               [&] { return window_call(app, "start_download", Json::array({JOB}), "onComplete"); }},
          Side{"tarv-call start_download, to onComplete",
               [&] { tarv_call_job(TARV_CALL_PATH, data_call.path(), "start_download", Json::array({JOB})); }},
          Goal::at_most(1.05));
  // The same copy by the bare tool, the argv the page's command line gives: what tarv-call adds to ffmpeg's own
  // time (its start, the source read for the rotation check, the log lines relayed).
  const fs::path source = media.path() / "chapters.mkv", copy = media.path() / "out" / "bare.mkv";
  const Side bare{
      "bare ffmpeg -y -i SOURCE -c:v copy OUT.mkv", [&] {
        tarv::testing::run_command({"ffmpeg", "-y", "-i", source.string(), "-c:v", "copy", copy.string()}, "", true);
      }};
  compare("the same copy", pairs,
          Side{"tarv-call start_download, to onComplete (its own start counted)",
               [&] { tarv_call_job(TARV_CALL_PATH, data_call.path(), "start_download", Json::array({JOB})); }},
          bare, Goal::at_most(1.1));
  compare("the same copy from the window", pairs,
          Side{"window start_download, to the page's onComplete (log shown)",
               {},
               {},
               [&] { return window_call(app, "start_download", Json::array({JOB}), "onComplete"); }},
          bare, Goal::at_most(1.1));
  print_end();
  return 0;
}
