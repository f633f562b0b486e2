/*
 * Carries calls and script evaluations from other threads to the page, through a host that runs
 * scripts on the UI thread. Deliveries enter a queue and return; a pump on the UI thread sends
 * them in batches, one in flight at a time, and the answer to a batch reports failures and starts
 * the next. Evaluations bypass the queue: they wait for the page to load, post one wrapped script
 * and block until its JSON answer, the deadline or the close. The loaded and closed flags, under
 * one mutex, steer both paths. A finished load releases what was queued before it, and closing
 * reports what was never sent.
 */
#include "app/shell_common/page_channel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/shell_common/shell_rules.h"
#include "foundation/pyjson.h"

namespace tarv::app {
using namespace std::chrono_literals;

// `script` must be an expression, since it is placed inside return (...). The answer is a JSON
// text with one key: 1+1 gives {"v":2}, a throw gives {"e":message}, a Promise gives {"w":id} when
// awaited and {"p":true} when not. evaluate() reads these keys.
std::string wrap_script(const std::string& script, bool await_thenables) {
  // A failure of the script itself is reported, and so is a Promise; a result that cannot be written as JSON
  // is only dropped. With await_thenables a Promise (any thenable) is parked under an id and its settled
  // value is fetched by later evaluations; otherwise it runs on and its result is not awaited.
  const std::string promise =
      await_thenables
          ? "if(__v&&typeof __v.then==='function'){var __id='p'+Date.now()+Math.random().toString(36).slice(2);"
            "var __t=window.__tarvPending=window.__tarvPending||{};__t[__id]=null;"
            "Promise.resolve(__v).then(function(x){try{__t[__id]=JSON.stringify({v:(x===undefined?null:x)});}"
            "catch(_){__t[__id]='{\"v\":null}';}},function(e){__t[__id]=JSON.stringify({e:String((e&&e.message)||e)});}"
            ");"
            "return JSON.stringify({w:__id});}"
          : "if(__v&&typeof __v.then==='function')return '{\"p\":true}';";
  return "(function(){var __v;try{__v=(function(){return (" + script +
         ");})();}catch(e){return JSON.stringify({e:String((e&&e.message)||e)});}" + promise +
         "try{return JSON.stringify({v:(__v===undefined?null:__v)});}catch(_){return '{\"v\":null}';}})()";
}

namespace {

// The back end's sink over a channel: deliveries go to the queue, evaluations wait for the page.
class ChannelSink : public jobs::PageSink {
 public:
  // Weak, because the channel owns its sink: a shared pointer back would keep both alive forever.
  // Once the channel is gone, deliveries are dropped.
  explicit ChannelSink(std::weak_ptr<PageChannel> channel) : channel_(std::move(channel)) {}
  void deliver(std::string_view name, const Json&, const std::string& script) override {
    if (auto c = channel_.lock()) c->deliver(std::string(name), script);
  }
  void deliver_callback(std::string_view name, const Json& args) override;
  // The result is the error text; an empty optional means success.
  std::optional<std::string> evaluer(const std::string& script) override {
    auto c = channel_.lock();
    if (!c || c->closed()) return std::string("Main window is closed");
    EvalResult r = c->evaluate(script);
    if (!r.ok) return r.error;
    return std::nullopt;
  }
  std::weak_ptr<PageChannel> channel_;
};

}  // namespace

// Two steps, because the sink needs a weak pointer to a channel that a shared pointer already
// owns.
std::shared_ptr<PageChannel> PageChannel::create(PageHost& host, size_t queue_bytes,
                                                 std::function<void(const std::string&)> report) {
  std::shared_ptr<PageChannel> c(new PageChannel(host, queue_bytes, std::move(report)));
  c->sink_ = std::make_shared<ChannelSink>(c);
  return c;
}

PageChannel::PageChannel(PageHost& host, size_t queue_bytes, std::function<void(const std::string&)> report)
    : host_(host), queue_(queue_bytes), report_(std::move(report)) {}

std::shared_ptr<jobs::PageSink> PageChannel::sink() { return sink_; }

bool PageChannel::loaded() const {
  std::lock_guard lock(m_);
  return loaded_;
}

bool PageChannel::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

void PageChannel::load_started() {
  std::lock_guard lock(m_);
  loaded_ = false;
}

// The order matters: the old batch is abandoned before pumping, since the queue gives nothing out
// while one is in flight. A late answer to that batch carries an old generation number and no
// longer affects the queue.
void PageChannel::load_finished() {
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    loaded_ = true;
  }
  cv_.notify_all();
  // A batch sent to the former document will not come back; calls made before the page was there go now.
  queue_.abandon_in_flight();
  pump();
}

// May run more than once: after_push() calls it again for calls pushed after the close, and taking
// the entries out keeps any from being reported twice. The flag is set first, so a push that finds
// it goes down that path.
void PageChannel::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
  report_unsent(queue_.take_all(), "Main window is closed");
}

void PageChannel::report_unsent(const std::vector<QueuedCall>& calls, const std::string& why) {
  if (!report_) return;
  for (const auto& c : calls) report_("Error calling React callback " + c.name + ": " + why);
}

namespace {
// True when JSON.parse gives `v` back exactly as the written-out script would: no NaN or infinity.
bool parses_back(const Json& v) {
  // JSON has no form for NaN or infinity, so one such number anywhere inside, as in [1,[2.5,NaN]],
  // sends the whole call as script instead.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!parses_back(e)) return false;
  return true;
}
}  // namespace

void ChannelSink::deliver_callback(std::string_view name, const Json& args) {
  auto c = channel_.lock();
  if (!c) return;
  // A page callback travels as its arguments: the page reads a run of them as data. Arguments JSON cannot
  // carry travel as the script.
  if (args.is_array() && parses_back(args)) c->deliver_callback(std::string(name), foundation::py_dumps(args));
  else c->deliver(std::string(name), jobs::react_callback_script(name, args));
}

// push() returns true only when no pump is scheduled or in flight, so a burst of deliveries posts
// one pump, not one for each call.
void PageChannel::deliver(const std::string& name, const std::string& script) {
  if (queue_.push(name, script)) after_push();
}

void PageChannel::deliver_callback(const std::string& name, const std::string& args) {
  if (queue_.push_callback(name, args)) after_push();
}

void PageChannel::after_push() {
  if (closed()) {
    // Clears the mark the push has just set. Left set, it would make later pushes return false,
    // and their calls would never reach the report below.
    queue_.pump_idle();
    close();  // reports what waits
    return;
  }
  schedule_pump();
}

void PageChannel::schedule_pump() {
  std::weak_ptr<PageChannel> self = weak_from_this();
  // The task may run after the channel is gone, so it holds only a weak pointer.
  host_.post([self] {
    if (auto c = self.lock()) c->pump();
  });
}

// Sends the next batch, if the page is loaded and none is in flight. pump_idle() is called with m_
// held, so the lock order is the channel's mutex, then the queue's; nothing may take them the
// other way round.
void PageChannel::pump() {
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    if (!loaded_) {
      queue_.pump_idle();  // the page's load pumps again
      return;
    }
  }
  size_t generation = 0;
  // Bounded by size but never stuck on a large call: with two calls of 300 KiB and the 512 KiB
  // limit, the first goes alone and the second waits for the next batch. Empty also means that a
  // batch is still in flight; its answer schedules the next pump.
  auto batch = queue_.take_batch(CALLBACK_BATCH_MAX_BYTES, &generation);
  if (batch.empty()) return;
  const std::string script = batch_script(batch);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(batch.size());
  // The names are moved out only after batch_script() has read them; they are kept to name the
  // failed calls in the report.
  for (auto& c : batch) names->push_back(std::move(c.name));
  std::weak_ptr<PageChannel> self = weak_from_this();
  // The answer lists only the calls that threw, by place in the batch: [[2,"boom"]] blames the
  // third name, [] means none threw. No text, or text that is not an array, counts as the whole
  // batch not having run, and all its names are reported.
  auto done = [self, names, generation](std::optional<std::string> text) {
    auto c = self.lock();
    if (!c) return;
    auto errors = text ? foundation::parse_json(*text) : std::nullopt;
    if (c->report_) {
      if (!errors || !errors->is_array()) {
        for (const auto& n : *names)
          c->report_("Error calling React callback " + n + ": The page did not run the script");
      } else {
        for (const auto& e : *errors) {
          // The index picks an element of `names`, so a malformed or out-of-range pair is skipped.
          if (!e.is_array() || e.size() != 2 || !e[0].is_number_unsigned() || e[0].get<size_t>() >= names->size())
            continue;
          c->report_("Error calling React callback " + (*names)[e[0].get<size_t>()] + ": " +
                     (e[1].is_string() ? e[1].get<std::string>() : std::string("script error")));
        }
      }
    }
    // Reached whether the batch succeeded or failed, so that the queue is freed. The next pump is
    // posted rather than called, which avoids recursion when the host answers at once.
    if (c->queue_.batch_done(generation)) c->schedule_pump();
  };
  // A host that refuses the script will not call back; without this call the batch would stay in
  // flight and block the queue.
  if (!host_.run_script(script, done)) done(std::nullopt);
}

// Posts one script to the UI thread and blocks for its answer, so it must not be called on that
// thread. On success `value` holds the whole wrapper object, which evaluate() takes apart.
EvalResult PageChannel::evaluate_once(const std::string& wrapped, std::chrono::steady_clock::time_point deadline) {
  EvalResult r;
  struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> text;
  };
  // Shared with the callback, which may still arrive after this function has timed out and
  // returned.
  auto pending = std::make_shared<Pending>();
  auto finish = [pending](std::optional<std::string> text) {
    std::lock_guard l(pending->m);
    pending->text = std::move(text);
    pending->done = true;
    pending->cv.notify_all();
  };
  host_.post([this, wrapped, finish] {
    if (!host_.run_script(wrapped, finish)) finish(std::nullopt);
  });
  std::unique_lock lock(pending->m);
  // Waits in slices of at most 200 ms, because closing the channel does not signal this condition
  // variable: a close is noticed at the end of a slice instead of at the deadline.
  while (!pending->done) {
    if (pending->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 200ms)) ==
        std::cv_status::timeout) {
      if (closed()) {
        r.error = "Main window is closed";
        return r;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        r.error = "Script evaluation timed out";
        return r;
      }
    }
  }
  auto parsed = pending->text ? foundation::parse_json(*pending->text) : std::nullopt;
  if (!parsed || !parsed->is_object()) {
    r.error = "The page did not run the script";
    return r;
  }
  r.ok = true;
  r.value = std::move(*parsed);
  return r;
}

EvalResult PageChannel::evaluate(const std::string& script, int wait_ms, bool await_thenables) {
  EvalResult r;
  // Waiting here would block the very thread that has to run the script. It is sent without a
  // callback, and `ok` says nothing about its outcome.
  if (host_.on_ui_thread()) {
    host_.run_script(script, nullptr);
    r.ok = true;
    return r;
  }
  {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(PAGE_LOAD_WAIT_MS), [&] { return loaded_ || closed_; });
    if (closed_) {
      r.error = "Main window is closed";
      return r;
    }
    if (!loaded_) {
      r.error = "Main window failed to start";
      return r;
    }
  }
  // The clock starts only now: the time spent waiting for the page to load is not taken from
  // wait_ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  EvalResult first = evaluate_once(wrap_script(script, await_thenables), deadline);
  if (!first.ok) return first;
  Json parsed = std::move(first.value);
  if (auto w = parsed.find("w"); w != parsed.end() && w->is_string()) {
    // A parked thenable: its settled value is fetched, a little less often as time goes on, until the
    // deadline (a Promise that never settles is forgotten by the page when it settles late).
    const std::string id = w->get<std::string>();
    // Gives null while the Promise is pending. Once it has settled, gives the stored text and
    // removes it, so a result can be fetched only once.
    const std::string fetch = "(function(){var t=window.__tarvPending;var r=t&&t['" + id +
                              "'];if(r===null||r===undefined)return null;delete t['" + id + "'];return r;})()";
    auto pause = 2ms;
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        evaluate("(function(){var t=window.__tarvPending;if(t)delete t['" + id + "'];return null;})()", 2000);
        r.error = "Script evaluation timed out";
        return r;
      }
      std::this_thread::sleep_for(pause);
      // The pauses run 2, 4, 8, 16, 32, then 50 ms: quick Promises return quickly and slow ones do
      // not flood the page.
      pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
      // The fetch goes through evaluate() again, so a close is noticed here too. It gives a string
      // or null, never a Promise, so the recursion goes no deeper. If the page is reloaded
      // meanwhile, the parked entry is lost and the loop runs to the deadline.
      EvalResult step = evaluate(fetch, 5000);
      if (!step.ok) return step;
      if (step.value.is_string()) {
        // Parsed a second time, because the value is itself a JSON text: a Promise settled with 3
        // arrives as the string {"v":3}.
        auto settled = foundation::parse_json(step.value.get<std::string>());
        if (!settled || !settled->is_object()) {
          r.error = "The page did not run the script";
          return r;
        }
        parsed = std::move(*settled);
        break;
      }
    }
  }
  // Covers both a script that threw and a Promise that was rejected, since both are written under
  // the same key.
  if (parsed.contains("e")) {
    r.error = parsed["e"].is_string() ? parsed["e"].get<std::string>() : "script error";
    return r;
  }
  r.ok = true;
  r.promise = parsed.value("p", false);
  r.value = parsed.value("v", Json());
  return r;
}

}  // namespace tarv::app
