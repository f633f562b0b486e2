// Callbacks from a job reach the real page without holding the job: a job printing 2,000 lines started in
// the window under Xvfb gives the page the same lines, in the same order, and the same job end as tarv-call
// prints; a page stuck in a script does not stop the job, the queue stays within its bound, and once the page
// answers again it gets the newest lines and the job end last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::poll_until;

namespace {

const char* HOOK_TOKEN = "sink-e2e-token-0123456789abcdef";

// An ffmpeg job whose output is exactly two lines per frame ("frame:N pts:..." and the frame's mean),
// written to its standard output, nothing else (no addresses, speeds or times that differ between runs).
std::string lines_job(int frames) {
  return "-hide_banner -nostdin -v error -f lavfi -i testsrc=size=32x32:rate=25 -frames:v " + std::to_string(frames) +
         " -vf \"signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=/dev/stdout\" -f null -";
}

// Records every callback the page receives, in place of the page's own handlers (what is measured here is
// what reaches the page, not how fast the page lays its log out).
const char* RECORDER =
    "(function(){window.__rec=[];"
    "window.reactCallbacks=new Proxy({},{get:function(t,n){return function(){"
    "window.__rec.push([n].concat([].slice.call(arguments)));};}});return 1;})()";

const char* ENDED = "(window.__rec.length>0&&window.__rec[window.__rec.length-1][0]==='onComplete')";

std::vector<std::string> log_lines(const Json& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c[0] == "onLog") out.push_back(c[1].get<std::string>());
  return out;
}

struct TarvCallRun {
  std::vector<std::string> lines;
  Json end;  // onComplete's arguments
  std::vector<std::string> names;
};

TarvCallRun tarv_call(const fs::path& data, const std::string& method, const Json& args) {
  // The job is one of the program's own runs (its text is no command the page builds).
  auto r = tarv::testing::run_command(
      {"env", "TARV_DATA_DIR=" + data.string(), TARV_CALL_PATH, "--own-run", method, tarv::foundation::py_dumps(args)});
  TarvCallRun out;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    auto j = tarv::foundation::parse_json(r.output.substr(start, end - start));
    start = end + 1;
    if (!j || !j->contains("callback")) continue;
    const std::string name = (*j)["callback"];
    out.names.push_back(name);
    if (name == "onLog") out.lines.push_back((*j)["args"][0].get<std::string>());
    if (name == "onComplete") out.end = (*j)["args"];
  }
  return out;
}

}  // namespace

TEST(SinkE2E, WindowGetsTheSameCallbacksAsTarvCallAndAStuckPageNeverHoldsTheJob) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::TempDir data;
  tarv::testing::ShellApp app(data.path(), TARV_SHELL_PATH, HOOK_TOKEN);
  ASSERT_TRUE(app.page_ready("document.readyState === 'complete'")) << app.output();
  ASSERT_EQ(app.eval(RECORDER), 1);

  // 1. 2,000 lines from the window and from tarv-call: same lines, same order, same job end.
  const std::string job = lines_job(1000);
  Json started = app.post("own_ffmpeg", {{"args", job}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  ASSERT_TRUE(poll_until([&] { return app.eval(ENDED) == true; }, 60000ms)) << app.output();
  const Json calls = app.eval("window.__rec");
  ASSERT_TRUE(calls.is_array());
  const auto window_lines = log_lines(calls);

  tarv::testing::TempDir call_data;
  const auto reference = tarv_call(call_data.path(), "run_ffmpeg", Json::array({job}));
  size_t frames = 0;
  for (const auto& l : reference.lines) frames += l.rfind("frame:", 0) == 0;
  EXPECT_EQ(frames, 1000u);
  EXPECT_EQ(window_lines, reference.lines);
  Json window_end = calls.back();
  window_end.erase(window_end.begin());
  EXPECT_EQ(window_end, reference.end);
  std::vector<std::string> window_names;
  for (const auto& c : calls) window_names.push_back(c[0]);
  EXPECT_EQ(window_names, reference.names);
  Json stats = app.post("sink");
  EXPECT_EQ(stats.value("merged_progress", 1), 0) << stats.dump();
  EXPECT_EQ(stats.value("dropped_logs", 1), 0) << stats.dump();

  // 2. The page stops answering (a script stuck in a loop): the job still ends, the queue keeps to its
  // bound; when the page answers again it gets the newest lines in order and the job end last.
  const size_t bound = 64 * 1024;
  ASSERT_EQ(app.post("sink", {{"max_bytes", bound}}).value("ok", false), true);
  ASSERT_EQ(app.eval("(window.__rec=[],1)"), 1);
  std::atomic<bool> stuck_done{false};
  std::thread stuck([&] {
    app.post("eval", {{"script", "(function(){var t=Date.now();while(Date.now()-t<25000){}return 1;})()"}});
    stuck_done = true;
  });
  std::this_thread::sleep_for(1000ms);
  const std::string big_job = lines_job(5000);
  started = app.post("own_ffmpeg", {{"args", big_job}});
  EXPECT_EQ(started.value("ok", false), true) << started.dump();
  // The job's end is in the log while the page is still stuck.
  const bool job_ended = poll_until(
      [&] {
        const std::string log = app.app_log();
        size_t n = 0;
        for (size_t p = log.find("job end"); p != std::string::npos; p = log.find("job end", p + 1)) ++n;
        return n >= 2;
      },
      22000ms);  // a loaded two-core machine runs the 5,000 frames in well under that
  const bool was_stuck = !stuck_done;
  stats = app.post("sink");
  stuck.join();
  EXPECT_TRUE(job_ended) << app.app_log();
  EXPECT_TRUE(was_stuck) << "the page answered before the job ended: the test proves nothing";
  EXPECT_LE(stats.value("peak_bytes", size_t(0)), bound + 1024) << stats.dump();
  EXPECT_GT(stats.value("dropped_logs", 0), 0) << stats.dump();

  ASSERT_TRUE(poll_until([&] { return app.eval(ENDED) == true; }, 30000ms)) << app.output();
  const Json after = app.eval("window.__rec");
  const auto kept = log_lines(after);
  ASSERT_FALSE(kept.empty());
  const auto full = tarv_call(call_data.path(), "run_ffmpeg", Json::array({big_job}));
  // What the page was shown is the run's lines in order with one "not shown" line in place of the dropped.
  size_t i = 0, notes = 0;
  for (const auto& line : kept) {
    if (line.find("not shown: the window was not answering") != std::string::npos) {
      ++notes;
      continue;
    }
    while (i < full.lines.size() && full.lines[i] != line) ++i;
    ASSERT_LT(i, full.lines.size()) << "line out of order or unknown: " << line;
    ++i;
  }
  EXPECT_GE(notes, 1u);
  EXPECT_EQ(kept.back(), full.lines.back());
}
