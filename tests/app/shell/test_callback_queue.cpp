// The window's callback queue without a window: order, batches, the pump handshake, merging of progress
// and the byte bound when the page stops answering; the batch script run by node against a recording page.
#include <gtest/gtest.h>

#include <thread>

#include "app/shell_common/callback_queue.h"
#include "foundation/pyjson.h"
#include "jobs/page_sink.h"
#include "test_support/test_support.h"

using namespace tarv;
using namespace tarv::app;

namespace {
std::string cb(const std::string& name, const Json& args) { return jobs::react_callback_script(name, args); }

// Names of the calls in the batches taken until the queue is empty.
std::vector<std::string> drain_names(CallbackQueue& q) {
  std::vector<std::string> out;
  for (;;) {
    size_t gen = 0;
    auto b = q.take_batch(CALLBACK_BATCH_MAX_BYTES, &gen);
    if (b.empty()) break;
    for (auto& c : b) out.push_back(c.name + (c.dropped_before ? "+" + std::to_string(c.dropped_before) : ""));
    q.batch_done(gen);
  }
  return out;
}
}  // namespace

TEST(CallbackQueue, OrderBatchesAndPumpHandshake) {
  CallbackQueue q;
  EXPECT_TRUE(q.push("onLog", cb("onLog", {"a"})));                   // first push asks for a pump
  EXPECT_FALSE(q.push("onProgress", cb("onProgress", {1, "", ""})));  // one is already scheduled
  EXPECT_FALSE(q.push("onLog", cb("onLog", {"b"})));
  size_t gen = 0;
  auto batch = q.take_batch(CALLBACK_BATCH_MAX_BYTES, &gen);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].name, "onLog");
  EXPECT_EQ(batch[1].name, "onProgress");
  EXPECT_EQ(batch[2].name, "onLog");
  // While a batch is in flight nothing else is taken and a push asks for no pump.
  EXPECT_FALSE(q.push("onComplete", cb("onComplete", {true, "", false})));
  EXPECT_TRUE(q.take_batch().empty());
  EXPECT_FALSE(q.batch_done(gen + 7));  // a stale answer changes nothing
  EXPECT_TRUE(q.batch_done(gen));       // entries wait: pump again
  auto next = q.take_batch(CALLBACK_BATCH_MAX_BYTES, &gen);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].name, "onComplete");
  EXPECT_FALSE(q.batch_done(gen));  // nothing waits
  EXPECT_TRUE(q.push("onLog", cb("onLog", {"c"})));
  // A pump that found the page not loaded: the next push schedules again.
  q.pump_idle();
  EXPECT_TRUE(q.push("onLog", cb("onLog", {"d"})));
  // A page load abandons the batch in flight; the queue goes on.
  q.take_batch(CALLBACK_BATCH_MAX_BYTES, &gen);
  q.abandon_in_flight();
  EXPECT_FALSE(q.batch_done(gen));
  EXPECT_TRUE(q.take_batch().empty());  // everything was in the abandoned batch
  // Batches are cut by size, never below one entry.
  for (int i = 0; i < 10; ++i) q.push("onLog", cb("onLog", {std::string(1000, 'x')}));
  q.abandon_in_flight();
  auto small = q.take_batch(2500);
  EXPECT_EQ(small.size(), 2u);
  q.abandon_in_flight();
  EXPECT_EQ(q.take_batch(10).size(), 1u);
}

TEST(CallbackQueue, BoundMergesProgressThenDropsOldestLogLines) {
  // Under the bound every call stays as it was.
  {
    CallbackQueue q(1 << 20);
    for (int i = 0; i < 100; ++i) q.push("onProgress", cb("onProgress", {i, "", ""}));
    EXPECT_EQ(q.stats().merged_progress, 0u);
    EXPECT_EQ(drain_names(q).size(), 100u);
  }
  struct Case {
    const char* what;
    std::vector<std::string> pushes;  // names, in order
    size_t bound;
    std::vector<std::string> want;  // names left, "+N" when N log lines were dropped before
  };
  const std::vector<std::string> mixed = {"onLog",      "onProgress", "onProgress",         "onOutputDetected",
                                          "onProgress", "onProgress", "tarvDownloadPaused", "onProgress",
                                          "onLog",      "onComplete"};
  const Case cases[] = {
      {"roomy", mixed, 1 << 20, mixed},
      {"progress runs merged, everything else kept",
       mixed,
       1300,
       {"onLog", "onProgress", "onOutputDetected", "onProgress", "tarvDownloadPaused", "onProgress", "onLog",
        "onComplete"}},
      {"then the oldest log line, counted on the next entry",
       mixed,
       1150,
       {"onProgress+1", "onOutputDetected", "onProgress", "tarvDownloadPaused", "onProgress", "onLog", "onComplete"}},
      {"then the next one",
       mixed,
       800,
       {"onProgress+1", "onOutputDetected", "onProgress", "tarvDownloadPaused", "onProgress", "onComplete+1"}},
      {"never a job end, output path or pause state",
       {"onOutputDetected", "tarvDownloadPaused", "onComplete"},
       10,
       {"onOutputDetected", "tarvDownloadPaused", "onComplete"}},
  };
  for (const auto& c : cases) {
    CallbackQueue q(c.bound);
    for (const auto& n : c.pushes) q.push(n, cb(n, {std::string(40, 'x')}));
    EXPECT_EQ(drain_names(q), c.want) << c.what;
  }
}

TEST(CallbackQueue, StuckPageKeepsMemoryBoundedAndTheJobEnd) {
  // A producer that never waits, a page that never answers: the queue stays near its bound, the lines it
  // keeps are in order and the job end is there.
  const size_t bound = 64 * 1024;
  CallbackQueue q(bound);
  std::thread producer([&] {
    for (int i = 0; i < 20000; ++i) {
      q.push("onLog", cb("onLog", {"line " + std::to_string(i)}));
      q.push("onProgress", cb("onProgress", {i % 100, "", ""}));
    }
    q.push("onComplete", cb("onComplete", {true, "", false}));
  });
  producer.join();
  auto st = q.stats();
  EXPECT_LE(st.peak_bytes, bound + 512);
  EXPECT_GT(st.dropped_logs, 0u);
  EXPECT_GT(st.merged_progress, 0u);
  auto all = q.take_all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "onComplete");
  int last = -1;
  size_t counted = 0;
  for (const auto& c : all) {
    counted += c.dropped_before;
    if (c.name != "onLog") continue;
    size_t p = c.script.find("line ");
    int n = std::stoi(c.script.substr(p + 5));
    EXPECT_GT(n, last);
    last = n;
  }
  EXPECT_EQ(last, 19999);  // the newest lines are the ones kept
  EXPECT_EQ(counted, st.dropped_logs);
}

TEST(CallbackQueue, BatchScriptRunsEveryCallInOrderAndReportsThrows) {
  auto node = tarv::testing::run_command({"sh", "-c", "command -v node"});
  if (node.exit_code != 0) GTEST_SKIP() << "node is not installed";
  // The same calls written out as script and given by their arguments (runs of one name go as data): the
  // page sees the same calls in the same order, and a throw is reported by the call's own index.
  struct Call {
    std::string name;
    Json args;
    size_t dropped_before;
    bool page_function;
  };
  const std::vector<Call> calls = {
      {"onLog", {"first \"quoted\" \xe2\x80\xa8 line \\ back\nslash"}, 0, false},
      {"onLog", {"second"}, 0, false},
      {"onProgress", {50, "1.0MiB/s", "00:10"}, 0, false},
      {"onOutputDetected", {"/tmp/x.mp4"}, 3, false},
      {"onLog", {"after \u00e9t\u00e9"}, 0, false},
      {"onBoom", {"in a run"}, 0, false},
      {"onBoom", {"thrown again"}, 0, false},
      {"onLog", {"dropped before me"}, 2, false},
      {"onLog", {"and me in the same run"}, 0, false},
      {"tarvBoom", {1}, 0, true},
      {"tarvMissing", {1}, 0, true},
      {"onComplete", {true, "", false, nullptr, nullptr}, 0, false},
  };
  const Json want_rec =
      Json::array({Json::array({"onLog", "first \"quoted\" \xe2\x80\xa8 line \\ back\nslash"}),
                   Json::array({"onLog", "second"}), Json::array({"onProgress", 50, "1.0MiB/s", "00:10"}),
                   Json::array({"onLog", dropped_lines_message(3)}), Json::array({"onOutputDetected", "/tmp/x.mp4"}),
                   Json::array({"onLog", "after \u00e9t\u00e9"}), Json::array({"onBoom", "in a run"}),
                   Json::array({"onBoom", "thrown again"}), Json::array({"onLog", dropped_lines_message(2)}),
                   Json::array({"onLog", "dropped before me"}), Json::array({"onLog", "and me in the same run"}),
                   Json::array({"onComplete", true, "", false, nullptr, nullptr})});
  const Json want_errs =
      Json::array({Json::array({5, "boom in a run"}), Json::array({6, "boom thrown again"}), Json::array({9, "boom"})});
  for (const bool as_data : {false, true}) {
    SCOPED_TRACE(as_data ? "arguments as data" : "written out");
    std::vector<QueuedCall> batch;
    for (const auto& c : calls) {
      if (c.page_function) batch.push_back({c.name, jobs::page_function_script(c.name, c.args), c.dropped_before, {}});
      else if (as_data) batch.push_back({c.name, {}, c.dropped_before, foundation::py_dumps(c.args)});
      else batch.push_back({c.name, cb(c.name, c.args), c.dropped_before, {}});
    }
    const std::string js =
        "var rec=[];var window={tarvBoom:function(){throw new Error('boom')},"
        "reactCallbacks:new Proxy({},{get:function(t,n){return function(){var a=[].slice.call(arguments);"
        "rec.push([n].concat(a));if(n==='onBoom')throw new Error('boom '+a[0]);}}})};"
        "var errs=" +
        batch_script(batch) + ";console.log(JSON.stringify({rec:rec,errs:JSON.parse(errs)}));";
    auto r = tarv::testing::run_command({"node", "-e", js});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto j = foundation::parse_json(r.output);
    ASSERT_TRUE(j) << r.output;
    EXPECT_EQ((*j)["rec"], want_rec);
    EXPECT_EQ((*j)["errs"], want_errs);
  }
}
