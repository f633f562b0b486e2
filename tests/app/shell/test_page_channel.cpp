// The shells' shared pieces without a window: the page channel over a host whose "page" is a test function
// run on a UI thread of the test's own, the closing decision, and the Windows shell's page bridge run in
// node with the message channel the page sees.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/shell_common/page_channel.h"
#include "app/shell_common/shell_rules.h"
#include "foundation/pyjson.h"
#include "jobs/page_sink.h"
#include "test_support/log_capture.h"
#include "test_support/test_support.h"

using namespace tarv;
using namespace tarv::app;

namespace {

// A UI thread with a queue; the page answers each script through `page` (none: it did not run it).
class FakeHost : public PageHost {
 public:
  // Runs on the UI thread inside run_script. The returned text is the page's JSON answer; an empty
  // optional means the script never ran, which is the default.
  std::function<std::optional<std::string>(const std::string&)> page = [](const std::string&) {
    return std::optional<std::string>();
  };
  // No lock guards this, so the tests read it inside sync, or after a sync or an answered
  // evaluation has put the UI thread's writes behind them.
  std::vector<std::string> scripts;  // as they ran, UI thread
  // When false, run_script returns false without recording the script or ever calling `done`.
  bool has_page = true;

  FakeHost() : thread_([this] { loop(); }) {}
  ~FakeHost() override {
    {
      // The flag is set under the lock, so the loop cannot miss it between testing its condition
      // and going to sleep.
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool on_ui_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  void post(std::function<void()> fn) override {
    {
      std::lock_guard l(m_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  // False means nothing was started and `done` will not be called. On true the page has already
  // answered, but `done` comes through the queue, so it never runs inside this call.
  bool run_script(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
    if (!has_page) return false;
    scripts.push_back(script);
    auto answer = page(script);
    // The page answers later, as a real one does.
    if (done) post([done, answer] { done(answer); });
    return true;
  }
  // Runs `fn` on the UI thread and waits.
  void sync(const std::function<void()>& fn) {
    // Must not be called from the UI thread: the task could never run while that thread waits for
    // it. The wait is also what makes capturing `p` and `fn` by reference valid.
    std::promise<void> p;
    post([&] {
      fn();
      p.set_value();
    });
    // The queue is first in, first out, so everything posted before this call has run by now; a
    // sync with an empty function serves as a barrier.
    p.get_future().wait();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
        // Stopping waits for an empty queue, so work posted before the destructor still runs, and
        // so do the answers that work posts in turn.
        if (stop_ && queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the lock released, because the task may itself post, as run_script does, and
      // would deadlock on a mutex this thread already held.
      fn();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Declared last so that the mutex, the condition, the queue and the flag exist before the thread
  // starts using them.
  std::thread thread_;
};

// The page's answer to a wrapped evaluation whose value is `v` (a JSON text inside a JSON string).
std::optional<std::string> value_answer(const Json& v) { return Json{{"v", v}}.dump(); }

}  // namespace

TEST(PageChannel, EvaluationsWaitForTheLoadThenAnswerValueErrorOrPromise) {
  FakeHost host;
  std::vector<std::string> reports;
  auto channel =
      PageChannel::create(host, CALLBACK_QUEUE_MAX_BYTES, [&](const std::string& l) { reports.push_back(l); });
  // The markers are found because the wrapped script still contains the caller's expression. The
  // answer's key tells the outcome: `v` a value, `e` an error's text, `p` a promise.
  host.page = [](const std::string& script) -> std::optional<std::string> {
    if (script.find("__value__") != std::string::npos) return value_answer(Json::array({1, "\u00e9"}));
    if (script.find("__throws__") != std::string::npos) return Json{{"e", "bad thing"}}.dump();
    if (script.find("__promise__") != std::string::npos) return Json{{"p", true}}.dump();
    return std::nullopt;  // the page did not run it
  };
  // Before the page has loaded, the caller waits; the load lets it through.
  std::atomic<bool> answered{false};
  EvalResult first;
  // Needs a thread of its own: evaluate blocks until load_finished, which this test thread calls
  // further down, so a direct call here would wait on itself.
  std::thread caller([&] {
    first = channel->evaluate("window.__value__");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered.load());
  host.sync([&] { channel->load_finished(); });
  caller.join();
  EXPECT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, Json::array({1, "\u00e9"}));
  // The first script to run is the wrapped form of the expression, which also shows that nothing
  // was sent to the page ahead of it.
  EXPECT_EQ(host.scripts.front(), wrap_script("window.__value__"));

  auto thrown = channel->evaluate("window.__throws__()");
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.error, "bad thing");
  // Without the third argument a promise is only flagged, not waited for; the parked-promise test
  // passes true and gets the settled value.
  auto promise = channel->evaluate("window.__promise__()");
  EXPECT_TRUE(promise.ok && promise.promise);
  auto silent = channel->evaluate("window.__nothing__");
  EXPECT_EQ(silent.error, "The page did not run the script");
  // Here run_script itself refuses, whereas the call above ran and got an empty answer; the caller
  // sees the same error for both.
  host.has_page = false;
  EXPECT_EQ(channel->evaluate("1").error, "The page did not run the script");

  // On the UI thread the script is only started.
  host.has_page = true;
  // Waiting here would block the very thread that delivers the answer, so evaluate reports ok at
  // once, even though the page answers this script with nothing.
  host.sync([&] { EXPECT_TRUE(channel->evaluate("window.__nothing__").ok); });
  // The script goes out as written, without the wrapper seen in the first evaluation, since nobody
  // reads its result.
  EXPECT_EQ(host.scripts.back(), "window.__nothing__");

  host.sync([&] { channel->close(); });
  EXPECT_EQ(channel->evaluate("1").error, "Main window is closed");
  // Failed evaluations are told to their caller through EvalResult and do not reach the report
  // function, which the callback tests use.
  EXPECT_TRUE(reports.empty());
}

TEST(PageChannel, ParkedPromisesAreFetchedUntilTheySettle) {
  FakeHost host;
  auto channel = PageChannel::create(host, CALLBACK_QUEUE_MAX_BYTES, nullptr);
  int fetches = 0;
  // The first evaluation is answered with a parked id, `p1`. Fetches 1 and 2 give a null value,
  // meaning not settled yet; fetch 3 gives a JSON text holding {"v": "settled"}, so the result is
  // unpacked twice and the count ends at 3.
  host.page = [&](const std::string& script) -> std::optional<std::string> {
    if (script.find("__tarvPending;var r=") != std::string::npos)  // a fetch of the parked value
      return ++fetches < 3 ? value_answer(nullptr) : value_answer(Json{{"v", "settled"}}.dump());
    return Json{{"w", "p1"}}.dump();
  };
  host.sync([&] { channel->load_finished(); });
  auto r = channel->evaluate("window.slow()", 5000, true);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "settled");
  EXPECT_EQ(fetches, 3);
}

TEST(PageChannel, CallbacksGoInOrderInBatchesAndNothingAfterTheClose) {
  FakeHost host;
  std::vector<std::string> reports;
  auto channel =
      PageChannel::create(host, CALLBACK_QUEUE_MAX_BYTES, [&](const std::string& l) { reports.push_back(l); });
  // The answer to a batch lists its failures as pairs of position and message. [0, "no such
  // handler"] blames the first call of the batch, so the expected report needs onBroken to lead
  // its own; that is why it is delivered only after the load has been handled.
  host.page = [](const std::string& script) -> std::optional<std::string> {
    // The page's batch: one callback threw.
    if (script.find("onBroken") != std::string::npos) return Json::array({Json::array({0, "no such handler"})}).dump();
    return std::string("[]");
  };
  auto sink = channel->sink();
  // Before the load: queued, nothing sent.
  for (int i = 0; i < 3; ++i) {
    const Json args = Json::array({"line " + std::to_string(i)});
    sink->deliver_callback("onLog", args);
  }
  // A barrier: whatever the sink may have posted has run by now, so an empty script list means the
  // calls were held back and not merely late.
  host.sync([] {});
  EXPECT_TRUE(host.scripts.empty());
  host.sync([&] { channel->load_finished(); });
  sink->deliver_callback("onBroken", Json::array());
  for (int i = 3; i < 6; ++i) {
    const Json args = Json::array({"line " + std::to_string(i)});
    sink->deliver_callback("onLog", args);
  }
  std::string all;
  // Polls for up to about 2 s (200 rounds of 10 ms), rebuilding the text on the UI thread each
  // round, until the last line has been sent.
  for (int i = 0; i < 200 && all.find("line 5") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    host.sync([&] {
      all.clear();
      for (const auto& s : host.scripts) all += s;
    });
  }
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    // Each search starts at the previous hit, so a line sent ahead of its predecessor is not found
    // and the test stops there.
    const size_t p = all.find("line " + std::to_string(i), at);
    ASSERT_NE(p, std::string::npos) << i;
    at = p;
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"Error calling React callback onBroken: no such handler"}));
  // Seven callbacks were delivered, six lines and onBroken; one script for each would make seven,
  // so fewer proves that some shared a script.
  EXPECT_LT(host.scripts.size(), 7u) << "callbacks travel in batches";

  host.sync([&] { channel->close(); });
  sink->deliver_callback("onLog", Json::array({"late"}));
  // Read without a sync, so it counts on the report being made before deliver_callback returns.
  EXPECT_EQ(reports.back(), "Error calling React callback onLog: Main window is closed");
}

TEST(PageChannel, CallbackArgumentsReachThePageUnchangedWhateverTheirForm) {
  auto node = tarv::testing::run_command({"sh", "-c", "command -v node"});
  if (node.exit_code != 0) GTEST_SKIP() << "node is not installed";
  FakeHost host;
  auto channel = PageChannel::create(host, CALLBACK_QUEUE_MAX_BYTES, nullptr);
  host.page = [](const std::string&) -> std::optional<std::string> { return std::string("[]"); };
  auto sink = channel->sink();
  // A speed JSON cannot carry (NaN) beside ordinary lines and a page function: all in order, as sent.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"onLog", Json::array({"one \u2028 \"two\""})},
      {"onProgress", Json::array({std::nan(""), 1.5, "00:01"})},
      {"onLog", Json::array({"three"})},
      {"tarvAppendLog", Json::array({"four"})},
      {"onComplete", Json::array({true, "", false, nullptr, nullptr})},
  };
  for (const auto& [name, args] : calls) {
    // A name starting with "tarv" is a function of the page itself and brings its own script; the
    // others are looked up among the React callbacks. Both kinds go through one sink, so their
    // order relative to each other is tested too.
    if (name.rfind("tarv", 0) == 0) sink->deliver(name, args, jobs::page_function_script(name, args));
    else sink->deliver_callback(name, args);
  }
  host.sync([&] { channel->load_finished(); });
  std::string all;
  for (int i = 0; i < 200; ++i) {
    host.sync([&] {
      all.clear();
      for (const auto& s : host.scripts) all += s + ";\n";
    });
    // onComplete was sent last, so once it shows up the earlier calls should be in the text as
    // well.
    if (all.find("onComplete") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Plays the page: the proxy supplies a recorder for whatever handler name is asked for. NaN is
  // noted as the string 'NaN', because JSON.stringify would turn it into null and hide a lost
  // value.
  const std::string js =
      "var rec=[];function note(n,a){rec.push([n].concat(a.map(function(x){return Number.isNaN(x)?'NaN':x;})));}"
      "var window={tarvAppendLog:function(){note('tarvAppendLog',[].slice.call(arguments));},"
      "reactCallbacks:new Proxy({},{get:function(t,n){return function(){note(n,[].slice.call(arguments));}}})};" +
      all + "console.log(JSON.stringify(rec));";
  auto r = tarv::testing::run_command({"node", "-e", js});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto j = foundation::parse_json(r.output);
  ASSERT_TRUE(j) << r.output;
  EXPECT_EQ(*j,
            Json::array({Json::array({"onLog", "one \u2028 \"two\""}), Json::array({"onProgress", "NaN", 1.5, "00:01"}),
                         Json::array({"onLog", "three"}), Json::array({"tarvAppendLog", "four"}),
                         Json::array({"onComplete", true, "", false, nullptr, nullptr})}));
}

TEST(ShellRules, ClosingCancelsOnlyAConfirmedHide) {
  struct Case {
    // `hides` is what the hide step returns, that is, whether the window really went away; the
    // other three are the conditions consulted before it.
    bool quitting, setting, tray, hides;
    bool cancels;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {true,
       true,
       true,
       true,
       false,
       {"_on_closing [1] : thread=7 tray_quitting=True", "_on_closing [1]: _TRAY_QUITTING -> fermeture autorisee"}},
      {false, false, true, true, false, {"_on_closing [1] : thread=7 tray_quitting=False"}},
      {false,
       true,
       false,
       true,
       false,
       {"_on_closing [1] : thread=7 tray_quitting=False",
        "_on_closing [1]: pas de zone de notification -> fermeture autorisee"}},
      {false,
       true,
       true,
       true,
       true,
       {"_on_closing [1] : thread=7 tray_quitting=False", "_on_closing [1]: masquee dans le tray, fermeture annulee"}},
      {false,
       true,
       true,
       false,
       false,
       {"_on_closing [1] : thread=7 tray_quitting=False", "_on_closing [1]: masquage ECHOUE -> fermeture autorisee"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    int hides = 0;
    ClosingSteps st;
    st.call_number = 1;
    st.thread_id = "7";
    st.tray_quitting = c.quitting;
    st.minimize_to_tray = [&] { return c.setting; };
    st.tray_available = [&] { return c.tray; };
    st.hide = [&] {
      ++hides;
      return c.hides;
    };
    EXPECT_EQ(closing_cancels(st), c.cancels) << log.messages().back();
    EXPECT_EQ(log.messages(), c.lines);
    // Hiding is tried once, and only when not quitting, with the setting on and a tray present.
    // The last row therefore counts 1 although its hide fails.
    EXPECT_EQ(hides, (!c.quitting && c.setting && c.tray) ? 1 : 0);
  }
  ClosingSteps failing;
  failing.call_number = 2;
  // The return type must be spelled out: a lambda that only throws would be deduced as void and
  // not fit a step returning bool. An exception while hiding must let the window close, as a
  // failed hide does.
  failing.hide = []() -> bool { throw std::runtime_error("gone"); };
  LogCapture log;
  EXPECT_FALSE(closing_cancels(failing));
  EXPECT_EQ(log.numbered().back(), "40 _on_closing [2] failed: gone");
}

// The Windows page bridge in a JavaScript engine, with the message channel a page gets from the web view.
TEST(ShellRules, WebViewBridgeCarriesCallsAnswersAndDroppedFiles) {
  if (tarv::testing::run_command({"node", "--version"}).exit_code != 0) GTEST_SKIP() << "node is not installed";
  const std::string bridge = page_bridge_script("http://127.0.0.1:50000", "/tok/", webview_bridge_transport());
  const std::string harness = R"JS(
const posted = [], listeners = {}, winListeners = {}, events = [];
function makeWindow(origin, path) {
  const w = {
    location: {origin, pathname: path},
    addEventListener: (n, f, capture) => { (winListeners[n] = winListeners[n] || []).push({f, capture}); },
    dispatchEvent: (e) => events.push(e.type),
    chrome: {webview: {
      postMessage: (m) => posted.push(JSON.parse(JSON.stringify(m))),
      postMessageWithAdditionalObjects: (m, objs) => posted.push({message: m, objects: Array.from(objs)}),
      addEventListener: (n, f) => { (listeners[n] = listeners[n] || []).push(f); },
    }},
  };
  return w;
}
global.Event = class { constructor(t) { this.type = t; } };
function load(origin, path) {
  const window = makeWindow(origin, path);
  const location = window.location;
  new Function('window', 'location', BRIDGE)(window, location);
  return window;
}
(async () => {
  const out = {};
  out.foreign = load('http://127.0.0.1:50001', '/tok/index.html').tarv === undefined;
  const w = load('http://127.0.0.1:50000', '/tok/index.html');
  out.ready = await w.tarv.ready;
  const p = w.tarv.api.echo(1, 'two');
  out.posted = posted.slice();
  listeners.message.forEach((f) => f({data: {tarv: 'answer', id: posted[0].id, text: '{"ok": true, "n": NaN}'}}));
  out.bad = await p;
  const q = w.tarv.call('get_settings');
  listeners.message.forEach((f) => f({data: {tarv: 'answer', id: posted[1].id, text: '{"ok": true}'}}));
  out.answer = await q;
  let prevented = 0;
  const files = [{name: 'a.mp4'}, {name: 'b.mp4'}];
  winListeners.drop.forEach((l) => l.f({dataTransfer: {files}, preventDefault: () => prevented++}));
  winListeners.drop.forEach((l) => l.f({dataTransfer: {files: []}, preventDefault: () => prevented++}));
  out.drop = posted[2];
  out.prevented = prevented;
  out.capture = winListeners.drop[0].capture;
  out.events = events;
  console.log(JSON.stringify(out));
})();
)JS";
  tarv::testing::TempDir dir;
  const auto script = dir / "bridge.js";
  // The bridge is embedded as a quoted string literal, so the harness can run it once for each
  // fake window through new Function.
  tarv::testing::write_file(script, "const BRIDGE = " + foundation::py_dumps(Json(bridge)) + ";\n" + harness);
  auto r = tarv::testing::run_command({"node", script.string()}, "", true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto out = foundation::parse_json(r.output);
  ASSERT_TRUE(out) << r.output;
  EXPECT_EQ((*out)["foreign"], true) << "another origin gets no bridge";
  EXPECT_EQ((*out)["ready"], true);
  // The arguments travel as one JSON text inside the message, and the id is what the answer must
  // repeat to reach its waiting promise.
  EXPECT_EQ((*out)["posted"],
            Json::parse(R"([{"tarv": "call", "id": "c1", "method": "echo", "args": "[1,\"two\"]"}])"));
  // The answer held a bare NaN, which JSON.parse refuses; the promise still resolves, with ok
  // false, so the page needs no separate rejection path.
  EXPECT_EQ((*out)["bad"], Json::parse(R"({"ok": false, "error": "Invalid answer from the application"})"));
  EXPECT_EQ((*out)["answer"], Json::parse(R"({"ok": true})"));
  EXPECT_EQ((*out)["drop"],
            Json::parse(R"({"message": {"tarv": "drop"}, "objects": [{"name": "a.mp4"}, {"name": "b.mp4"}]})"));
  // The drop listeners were fired twice, once with two files and once with none, and only the
  // first may call preventDefault. Both loads share the listener table, so 1 also shows that the
  // foreign page registered no drop handler.
  EXPECT_EQ((*out)["prevented"], 1) << "only a drop of files is taken from the page";
  EXPECT_EQ((*out)["capture"], true);
  // One event for two loads: the page from the other port announces nothing.
  EXPECT_EQ((*out)["events"], Json::array({"tarvready"}));
}
