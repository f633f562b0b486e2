// Both systems' window shells: the window's ordered queue of callbacks and page functions on their way to the page, so
// that a job never waits for the page: job threads push and return, the GUI thread takes batches and evaluates each
// batch as one script. Bounded in bytes: when the page cannot keep up, consecutive onProgress entries are merged into
// the latest; when it stops answering altogether, the oldest log lines go too (counted, and the page is told
// how many). Job ends, output paths, pause states and every other call are always kept. Any thread.
#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tarv::app {

inline constexpr size_t CALLBACK_QUEUE_MAX_BYTES = 4u << 20;    // what waits for the page
inline constexpr size_t CALLBACK_BATCH_MAX_BYTES = 512u << 10;  // what one evaluation carries

struct QueuedCall {
  std::string name;           // "onLog", "onProgress", "tarvDownloadPaused", ...
  std::string script;         // the expression that performs the call in the page (empty when `args` is set)
  size_t dropped_before = 0;  // log lines dropped just before this one while the page did not answer
  // A page callback (window.reactCallbacks[name]) given by its arguments, a JSON array text that
  // JSON.parse reads: a batch passes each run of them as data, which the page reads far faster than
  // the same calls written out as script.
  std::string args;
};

struct CallbackQueueStats {
  size_t queued_bytes = 0;
  size_t queued_entries = 0;
  size_t peak_bytes = 0;
  size_t pushed = 0;
  size_t merged_progress = 0;
  size_t dropped_logs = 0;
  size_t batches = 0;
};

class CallbackQueue {
 public:
  explicit CallbackQueue(size_t max_bytes = CALLBACK_QUEUE_MAX_BYTES) : max_bytes_(max_bytes) {}

  // Adds a call at the end. True when the caller must have the GUI thread pump the queue (nothing is
  // scheduled or in flight yet); false when a pump already will.
  bool push(std::string name, std::string script);
  // The same for a page callback by its arguments (see QueuedCall::args).
  bool push_callback(std::string name, std::string args);

  // The GUI thread's pump: the oldest entries, at most `max_batch_bytes` of script (at least one entry),
  // marked in flight. Empty when nothing waits or a batch is still in flight.
  // `generation` receives the batch's number for batch_done.
  std::vector<QueuedCall> take_batch(size_t max_batch_bytes = CALLBACK_BATCH_MAX_BYTES, size_t* generation = nullptr);
  // The batch in flight came back. True when entries wait (the caller pumps again). A batch abandoned by
  // a new page load is ignored.
  bool batch_done(size_t generation);
  // A new page load: a batch in flight will not come back (the old document is gone).
  void abandon_in_flight();
  // The pump ran without taking anything (page not loaded): the next push schedules a pump again.
  void pump_idle();

  // Everything still waiting, taken out (the window closed).
  std::vector<QueuedCall> take_all();

  CallbackQueueStats stats() const;
  // A new bound (tests); the peak is measured again from now.
  void set_max_bytes(size_t max_bytes);

 private:
  bool push_call(QueuedCall call);
  void make_room();  // mutex held

  mutable std::mutex mutex_;
  size_t max_bytes_;
  std::deque<QueuedCall> entries_;
  size_t bytes_ = 0;
  bool pump_scheduled_ = false;
  bool in_flight_ = false;
  size_t generation_ = 0;
  CallbackQueueStats stats_;
};

// One script that performs `batch` in order; a call that throws does not stop the ones after it. The script
// evaluates to a JSON text: an array of [index, message] for the calls that threw. A run of dropped log
// lines is announced by one onLog line in its place. Consecutive callbacks of one name given by their
// arguments are performed by one loop over a parsed JSON text.
std::string batch_script(const std::vector<QueuedCall>& batch);

// The page's line for `n` log lines it was not shown.
std::string dropped_lines_message(size_t n);

}  // namespace tarv::app
