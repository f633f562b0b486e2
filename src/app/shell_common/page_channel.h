// The road from the back end into the page, the same for every window shell on both systems: script evaluations that
// wait for the page (the first load, then the script's own answer, a settled Promise included) and the page sink whose
// callbacks go through the ordered callback queue, one batch per evaluation, so a job never waits for the page. The
// shell gives it four operations on its UI thread (PageHost) and reports the page's loads and the window's end. Any
// thread unless said.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell_common/callback_queue.h"
#include "foundation/json.h"
#include "jobs/page_sink.h"

namespace tarv::app {

// What a window shell offers the channel. The host outlives every channel built on it.
class PageHost {
 public:
  virtual ~PageHost() = default;
  virtual bool on_ui_thread() const = 0;
  // Runs `fn` on the UI thread later; dropped once the shell's loop has ended.
  virtual void post(std::function<void()> fn) = 0;
  // UI thread: runs `script` in the page's main world. `done` (may be empty) receives, on the UI thread, the
  // script's value when it is a string, none when the page did not run it or answered no string. False (and
  // `done` never called) when there is no page to run it in.
  virtual bool run_script(const std::string& script, std::function<void(std::optional<std::string>)> done) = 0;
};

struct EvalResult {
  bool ok = false;
  Json value;
  bool promise = false;  // the script answered a Promise: it runs on, its result is not awaited
  std::string error;
};

// The evaluation wrapper: the script's value as JSON text {"v": ...}, its failure {"e": ...}, a Promise
// {"p": true}; with `await_thenables` a Promise is parked under an id ({"w": id}) and its settled value is
// fetched by later evaluations.
std::string wrap_script(const std::string& script, bool await_thenables = false);

class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  // `queue_bytes`: the callback queue's bound. `report` receives the lines about callbacks that failed or
  // were never sent ("Error calling React callback NAME: WHY").
  static std::shared_ptr<PageChannel> create(PageHost& host, size_t queue_bytes,
                                             std::function<void(const std::string&)> report);

  // UI thread: a load of the page began / completed (calls made before it go now) / the window has ended
  // for good (nothing waits for the page any more; what still waits is reported unsent).
  void load_started();
  void load_finished();
  void close();
  bool loaded() const;
  bool closed() const;

  // Off the UI thread: waits for the page's first load (PAGE_LOAD_WAIT_MS), then for the script. On the UI
  // thread the script is only started, never waited for (ok without a value).
  EvalResult evaluate(const std::string& script, int wait_ms = 30000, bool await_thenables = false);

  // The page sink of the back end (its callbacks and page functions in order through the queue); `deliver`
  // is its delivery: queued, and the UI thread sends what waits.
  std::shared_ptr<jobs::PageSink> sink();
  void deliver(const std::string& name, const std::string& script);
  // The same for a page callback given by its arguments (a JSON array text, see QueuedCall::args).
  void deliver_callback(const std::string& name, const std::string& args);
  CallbackQueue& queue() { return queue_; }

 private:
  PageChannel(PageHost& host, size_t queue_bytes, std::function<void(const std::string&)> report);
  void pump();  // UI thread
  void schedule_pump();
  void after_push();  // a push asked for a pump
  void report_unsent(const std::vector<QueuedCall>& calls, const std::string& why);
  EvalResult evaluate_once(const std::string& wrapped, std::chrono::steady_clock::time_point deadline);

  PageHost& host_;
  CallbackQueue queue_;
  std::function<void(const std::string&)> report_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool loaded_ = false;
  bool closed_ = false;
  std::shared_ptr<jobs::PageSink> sink_;
};

}  // namespace tarv::app
