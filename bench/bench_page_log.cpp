// The page's log under load: one job printing 2,000 lines (ffmpeg's showinfo filter, one line a frame),
// started from the real window's page, against the same job through tarv-call. Prints both wall times and
// their ratio (goal: at most 1.1). Needs a display (run under xvfb-run).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "support/shell_app.h"
#include "support/test_support.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;

using tarv::bench::seconds_of;
using tarv::bench::seconds_since;

namespace {

constexpr int LINES = 2000;
const std::string JOB = "ffmpeg -hide_banner -nostats -f lavfi -i testsrc2=s=32x32:r=1000:d=" + std::to_string(LINES / 1000) +
                        " -vf showinfo -f null -";

// Through tarv-call: the process from start to its exit after onComplete.
double through_tarv_call(const fs::path& data, int* lines) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = tarv::testing::run_command({"env", "TARV_DATA_DIR=" + data.string(), TARV_CALL_PATH, "start_download",
                                       tarv::foundation::py_dumps(Json::array({JOB}))});
  const double s = seconds_since(t0);
  *lines = 0;
  for (size_t at = 0; (at = r.output.find("\"onLog\"", at)) != std::string::npos; ++at) ++*lines;
  return s;
}

// From the page: the call made in the page until the page has handled onComplete (every line before it).
double through_window(tarv::testing::ShellApp& app, int* lines, double* first_line_s) {
  // The page's own callbacks are wrapped once; later runs only reset the counters.
  app.eval("(function(){ var cbs = window.reactCallbacks; if (!window.__wrapped) { window.__wrapped = true;"
           " var done = cbs.onComplete, log = cbs.onLog;"
           " cbs.onLog = function(){ if (!window.__n++) window.__tf = performance.now(); return log.apply(null, arguments); };"
           " cbs.onComplete = function(){ window.__t1 = performance.now(); return done.apply(null, arguments); }; }"
           " window.__n = 0; window.__t1 = 0; window.__tf = 0; window.__t0 = performance.now();"
           " window.tarv.api.start_download(" + tarv::foundation::py_dumps(Json(JOB)) + "); return 1; })()");
  if (!tarv::testing::poll_until([&] { return app.eval("window.__t1 > 0") == true; }, 300000ms)) return -1;
  *lines = app.eval("window.__n").get<int>();
  *first_line_s = app.eval("(window.__tf - window.__t0) / 1000").get<double>();
  return app.eval("(window.__t1 - window.__t0) / 1000").get<double>();
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::puts("bench_page_log: needs a display (run under xvfb-run)");
    return 0;
  }
  tarv::testing::TempDir data_call, data_window;
  int call_lines = 0, window_lines = 0;
  through_tarv_call(data_call.path(), &call_lines);  // warm-up: tool probes and caches
  const double call_s = through_tarv_call(data_call.path(), &call_lines);

  tarv::testing::ShellApp app(data_window.path(), TARV_SHELL_PATH, "bench-page-log-token-0123456789");
  if (!app.connect() ||
      !tarv::testing::poll_until([&] { return app.eval("!!(window.tarv && window.reactCallbacks)") == true; }, 40000ms)) {
    std::fprintf(stderr, "bench_page_log: the window did not start\n%s", app.output().c_str());
    return 1;
  }
  double first_line_s = 0;
  through_window(app, &window_lines, &first_line_s);  // warm-up
  const double window_s = through_window(app, &window_lines, &first_line_s);
  if (window_s < 0) {
    std::fprintf(stderr, "bench_page_log: the job did not end in the window\n");
    return 1;
  }
  std::printf("job printing %d lines (window saw %d, tarv-call %d)\n", LINES, window_lines, call_lines);
  std::printf("  started from the window: %.3f s (first line after %.3f s)\n", window_s, first_line_s);
  std::printf("  through tarv-call:       %.3f s\n", call_s);
  std::printf("  ratio window / tarv-call: %.2fx (goal: at most 1.10x)\n", window_s / call_s);
  return 0;
}
