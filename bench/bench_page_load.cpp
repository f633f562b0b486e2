// Start to page loaded: the staged program on a fresh data folder, from its start until its page has loaded
// (the start-up profile it writes at that moment appears), beside the smallest Qt WebEngine window loading the
// same built page from python3's http.server (its marker file appears when the page has loaded). Both children
// get the same web-engine flags; both ends are seen the same way (a file polled every 5 ms). Interleaved pairs;
// goal: ours at most the bare window + 150 ms. Needs a display (run under xvfb-run).
// Run: build/bench/bench_page_load
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/shell_app.h"
#include "support/test_support.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarv::bench;

namespace {

const std::vector<std::string> ENGINE_ENV = {"QTWEBENGINE_DISABLE_SANDBOX=1", "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu",
                                             "QT_QPA_PLATFORM=xcb"};

// Spawns argv and answers the seconds until `marker` exists; the child is then ended.
double until_file(const std::vector<std::string>& argv, std::vector<std::string> env, const fs::path& marker,
                  const fs::path& log) {
  fs::remove(marker);
  env.insert(env.end(), ENGINE_ENV.begin(), ENGINE_ENV.end());
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = tarv::testing::spawn(argv, env, log);
  double s = -1;
  while (std::chrono::steady_clock::now() - t0 < 60s) {
    if (fs::exists(marker)) {
      s = seconds_since(t0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGTERM);
  if (!tarv::testing::wait_exit(pid, 15000ms)) {
    ::kill(pid, SIGKILL);
    tarv::testing::wait_exit(pid, 5000ms);
  }
  if (s < 0) std::fprintf(stderr, "no page loaded: %s\n%s\n", argv[0].c_str(), tarv::testing::read_file(log).c_str());
  return s;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::puts("bench_page_load: needs a display (run under xvfb-run)");
    return 0;
  }
  const int pairs = pairs_from_env(7);
  print_start("bench_page_load", pairs);
  tarv::testing::TempDir work;
  const fs::path dist = fs::path(BENCH_STAGE_DIR) / "ui-react" / "dist";
  const fs::path http_log = work / "http.txt";
  pid_t server = tarv::testing::spawn(
      {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dist.string()}, {}, http_log);
  int port = 0;
  tarv::testing::poll_until(
      [&] {
        std::string t = tarv::testing::read_file(http_log);
        size_t p = t.find(" port ");
        if (p == std::string::npos) return false;
        port = std::atoi(t.c_str() + p + 6);
        return port > 0;
      },
      10000ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
  int n = 0;
  Pairs p = compare(
      "start to page loaded", pairs,
      Side{"staged tarv, fresh data folder, to its page loaded", {}, {},
           [&] {
             const fs::path data = work / ("data-" + std::to_string(n)), run = work / ("run-" + std::to_string(n));
             ++n;
             fs::create_directories(data);
             fs::create_directories(run);
             fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
             return until_file({(fs::path(BENCH_STAGE_DIR) / "tarv").string()},
                               {"TARV_DATA_DIR=" + data.string(), "XDG_RUNTIME_DIR=" + run.string()},
                               data / "startup_profile.txt", work / "tarv.log");
           }},
      Side{"bare Qt WebEngine window, same page from python3 http.server", {}, {},
           [&] { return until_file({BENCH_PAGE_LOADER, url, (work / "loaded").string()}, {}, work / "loaded", work / "bare.log"); }});
  const double gap = spread_of(p.ours).median - spread_of(p.theirs).median;
  std::printf("  difference %+.0f ms (goal <= +150 ms) %s\n", gap * 1000, gap <= 0.150 ? "ok" : "OVER");
  // The program's own marks of the last run, for reading the difference.
  std::printf("  last start-up profile:\n%s\n", tarv::testing::read_file(work / ("data-" + std::to_string(n - 1)) / "startup_profile.txt").c_str());
  ::kill(server, SIGTERM);
  tarv::testing::wait_exit(server, 5000ms);
  print_end();
  return 0;
}
