// The window's callback queue without a window: order, batches, the pump handshake, merging of progress
// and the byte bound when the page stops answering; the batch script run by node against a recording page.
#include <gtest/gtest.h>

#include <thread>

#include "app/callback_queue.h"
#include "foundation/pyjson.h"
#include "jobs/page_sink.h"
#include "support/test_support.h"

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
  EXPECT_TRUE(q.push("onLog", cb("onLog", {"a"})));  // first push asks for a pump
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
  const std::vector<std::string> mixed = {"onLog", "onProgress", "onProgress", "onOutputDetected", "onProgress",
                                          "onProgress", "tarvDownloadPaused", "onProgress", "onLog", "onComplete"};
  const Case cases[] = {
      {"roomy", mixed, 1 << 20, mixed},
      {"progress runs merged, everything else kept", mixed, 1300,
       {"onLog", "onProgress", "onOutputDetected", "onProgress", "tarvDownloadPaused", "onProgress", "onLog",
        "onComplete"}},
      {"then the oldest log line, counted on the next entry", mixed, 1150,
       {"onProgress+1", "onOutputDetected", "onProgress", "tarvDownloadPaused", "onProgress", "onLog", "onComplete"}},
      {"then the next one", mixed, 800,
       {"onProgress+1", "onOutputDetected", "onProgress", "tarvDownloadPaused", "onProgress", "onComplete+1"}},
      {"never a job end, output path or pause state", {"onOutputDetected", "tarvDownloadPaused", "onComplete"}, 10,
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
  std::vector<QueuedCall> batch = {
      {"onLog", cb("onLog", {"first \"quoted\" \xe2\x80\xa8 line"}), 0},
      {"onProgress", cb("onProgress", {50, "1.0MiB/s", "00:10"}), 0},
      {"onOutputDetected", cb("onOutputDetected", {"/tmp/x.mp4"}), 3},
      {"tarvBoom", jobs::page_function_script("tarvBoom", {1}), 0},
      {"tarvMissing", jobs::page_function_script("tarvMissing", {1}), 0},
      {"onComplete", cb("onComplete", {true, "", false}), 0},
  };
  const std::string js =
      "var rec=[];var window={tarvBoom:function(){throw new Error('boom')},"
      "reactCallbacks:new Proxy({},{get:function(t,n){return function(){rec.push([n].concat([].slice.call(arguments)))}}})};"
      "var errs=" +
      batch_script(batch) + ";console.log(JSON.stringify({rec:rec,errs:JSON.parse(errs)}));";
  auto r = tarv::testing::run_command({"node", "-e", js});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto j = foundation::parse_json(r.output);
  ASSERT_TRUE(j) << r.output;
  const Json want_rec = Json::array({Json::array({"onLog", "first \"quoted\" \xe2\x80\xa8 line"}),
                                     Json::array({"onProgress", 50, "1.0MiB/s", "00:10"}),
                                     Json::array({"onLog", dropped_lines_message(3)}),
                                     Json::array({"onOutputDetected", "/tmp/x.mp4"}),
                                     Json::array({"onComplete", true, "", false})});
  EXPECT_EQ((*j)["rec"], want_rec);
  EXPECT_EQ((*j)["errs"], Json::array({Json::array({3, "boom"})}));
}
