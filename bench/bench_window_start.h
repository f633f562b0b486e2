// Start to page loaded, shared by bench_page_load and bench_job_overhead: the staged program on a fresh data
// folder, from its start until its page has loaded (the start-up profile it rewrites at that moment holds the
// page's load mark; the profile first appears when the window is shown, about 100 ms before the page is there),
// beside the smallest Qt WebEngine window loading the same built page the fastest way it can (webengine_page_loader:
// an in-process URL scheme handler, its marker file appears when the page has loaded). Both children get the
// same web-engine flags; both ends are seen the same way (a file polled every 5 ms). Bench code only (POSIX).
#pragma once
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace tarv::bench {

inline const std::vector<std::string>& window_engine_env() {
  static const std::vector<std::string> env = {"QTWEBENGINE_DISABLE_SANDBOX=1",
                                               "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu", "QT_QPA_PLATFORM=xcb"};
  return env;
}

// Spawns argv and answers the seconds until `marker` exists and, when `marker_text` is given, holds it (-1 when it
// never does); the child is then ended. The marker is written whole (a rename), so a read never sees half of it.
inline double until_file(const std::vector<std::string>& argv, std::vector<std::string> env,
                         const std::filesystem::path& marker, const std::filesystem::path& log,
                         const std::string& marker_text = {}) {
  using namespace std::chrono_literals;
  std::filesystem::remove(marker);
  env.insert(env.end(), window_engine_env().begin(), window_engine_env().end());
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = testing::spawn(argv, env, log);
  double s = -1;
  while (std::chrono::steady_clock::now() - t0 < 60s) {
    if (std::filesystem::exists(marker) &&
        (marker_text.empty() || testing::read_file(marker).find(marker_text) != std::string::npos)) {
      s = seconds_since(t0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGTERM);
  if (!testing::wait_exit(pid, 15000ms)) {
    ::kill(pid, SIGKILL);
    testing::wait_exit(pid, 5000ms);
  }
  if (s < 0) std::fprintf(stderr, "no page loaded: %s\n%s\n", argv[0].c_str(), testing::read_file(log).c_str());
  return s;
}

// The comparison row; `work` holds the runs' data folders. Answers the pairs.
inline Pairs compare_window_start(const std::string& row, const std::filesystem::path& work, int pairs,
                                  const std::string& stage_dir, const std::string& page_loader) {
  namespace fs = std::filesystem;
  int n = 0;
  const fs::path dist = fs::path(stage_dir) / "ui-react" / "dist";
  Pairs p =
      compare(row, pairs,
              Side{"staged tarv, fresh data folder, to its page loaded",
                   {},
                   {},
                   [&] {
                     const fs::path data = work / ("start-data-" + std::to_string(n)),
                                    run = work / ("start-run-" + std::to_string(n));
                     ++n;
                     fs::create_directories(data);
                     fs::create_directories(run);
                     fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
                     return until_file({(fs::path(stage_dir) / "tarv").string()},
                                       {"TARV_DATA_DIR=" + data.string(), "XDG_RUNTIME_DIR=" + run.string()},
                                       data / "startup_profile.txt", work / "start-tarv.log", "webview_dom_loaded");
                   }},
              Side{"bare Qt WebEngine window, same page from an in-process scheme handler", {}, {}, [&] {
                     const double s = until_file({page_loader, dist.string(), (work / "loaded").string()}, {},
                                                 work / "loaded", work / "start-bare.log");
                     if (s >= 0 && testing::read_file(work / "loaded").rfind("loaded", 0) != 0) {
                       std::fprintf(stderr, "the bare window failed to load the page\n");
                       return -1.0;
                     }
                     return s;
                   }});
  const double gap = spread_of(p.ours).median - spread_of(p.theirs).median;
  std::printf("  difference %+.0f ms (goal <= +150 ms) %s\n", gap * 1000, gap <= 0.150 ? "ok" : "OVER");
  std::printf("  last start-up profile:\n%s\n",
              testing::read_file(work / ("start-data-" + std::to_string(n - 1)) / "startup_profile.txt").c_str());
  std::fflush(stdout);
  return p;
}

}  // namespace tarv::bench
