#include "app/shell_common/callback_queue.h"

#include <algorithm>
#include <string_view>

#include "foundation/json.h"
#include "jobs/page_sink.h"

namespace tarv::app {
namespace {
constexpr size_t ENTRY_OVERHEAD_BYTES = 64;  // the entry itself and its place in the batch script

size_t cost(const QueuedCall& c) { return c.name.size() + c.script.size() + c.args.size() + ENTRY_OVERHEAD_BYTES; }
bool is_progress(const QueuedCall& c) { return c.name == "onProgress"; }
bool is_log_line(const QueuedCall& c) { return c.name == "onLog"; }

// `text` escaped for the inside of a JavaScript string literal, in chunks: a batch carries up to its whole
// size of it, mostly JSON text with few quotes.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    out.append(text, from, i - from);
    if (u < 0x20) {
      out += "\\u00";
      out += HEX[u >> 4];
      out += HEX[u & 15];
    } else {
      out += '\\';
      out += static_cast<char>(u);
    }
    from = i + 1;
  }
  out.append(text, from, text.size() - from);
}
}  // namespace

std::string dropped_lines_message(size_t n) {
  return "[Info] " + std::to_string(n) + " log line" + (n == 1 ? "" : "s") + " not shown: the window was not answering";
}

bool CallbackQueue::push(std::string name, std::string script) {
  return push_call(QueuedCall{std::move(name), std::move(script), 0, {}});
}

bool CallbackQueue::push_callback(std::string name, std::string args) {
  return push_call(QueuedCall{std::move(name), {}, 0, std::move(args)});
}

bool CallbackQueue::push_call(QueuedCall call) {
  std::lock_guard lock(mutex_);
  ++stats_.pushed;
  if (bytes_ + cost(call) > max_bytes_ && is_progress(call) && !entries_.empty() && is_progress(entries_.back())) {
    // The page is behind: only the latest progress of a run matters.
    QueuedCall& last = entries_.back();
    bytes_ -= cost(last);
    call.dropped_before = last.dropped_before;
    last = std::move(call);
    bytes_ += cost(last);
    ++stats_.merged_progress;
  } else {
    bytes_ += cost(call);
    entries_.push_back(std::move(call));
    if (bytes_ > max_bytes_) make_room();
  }
  stats_.peak_bytes = std::max(stats_.peak_bytes, bytes_);
  if (pump_scheduled_ || in_flight_) return false;
  pump_scheduled_ = true;
  return true;
}

void CallbackQueue::make_room() {
  // First the progress runs: each run of consecutive onProgress keeps its latest.
  std::deque<QueuedCall> kept;
  for (auto& c : entries_) {
    if (!kept.empty() && is_progress(c) && is_progress(kept.back())) {
      c.dropped_before += kept.back().dropped_before;
      bytes_ -= cost(kept.back());
      kept.back() = std::move(c);
      ++stats_.merged_progress;
    } else {
      kept.push_back(std::move(c));
    }
  }
  entries_.swap(kept);
  // Then, only when the page has stopped answering, the oldest log lines; their count goes to the entry
  // after them. The newest entry always stays, so a count always has a place.
  for (size_t i = 0; bytes_ > max_bytes_ && i + 1 < entries_.size();) {
    if (!is_log_line(entries_[i])) {
      ++i;
      continue;
    }
    entries_[i + 1].dropped_before += entries_[i].dropped_before + 1;
    bytes_ -= cost(entries_[i]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    ++stats_.dropped_logs;
  }
}

std::vector<QueuedCall> CallbackQueue::take_batch(size_t max_batch_bytes, size_t* generation) {
  std::lock_guard lock(mutex_);
  pump_scheduled_ = false;
  std::vector<QueuedCall> out;
  if (in_flight_ || entries_.empty()) return out;
  size_t taken = 0;
  while (!entries_.empty() && (out.empty() || taken + cost(entries_.front()) <= max_batch_bytes)) {
    taken += cost(entries_.front());
    bytes_ -= cost(entries_.front());
    out.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  in_flight_ = true;
  ++generation_;
  if (generation) *generation = generation_;
  ++stats_.batches;
  return out;
}

bool CallbackQueue::batch_done(size_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_ || !in_flight_) return false;
  in_flight_ = false;
  if (entries_.empty() || pump_scheduled_) return false;
  pump_scheduled_ = true;
  return true;
}

void CallbackQueue::abandon_in_flight() {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
  ++generation_;
}

void CallbackQueue::pump_idle() {
  std::lock_guard lock(mutex_);
  pump_scheduled_ = false;
}

std::vector<QueuedCall> CallbackQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<QueuedCall> out(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()));
  entries_.clear();
  bytes_ = 0;
  return out;
}

void CallbackQueue::set_max_bytes(size_t max_bytes) {
  std::lock_guard lock(mutex_);
  max_bytes_ = max_bytes;
  stats_.peak_bytes = bytes_;
}

CallbackQueueStats CallbackQueue::stats() const {
  std::lock_guard lock(mutex_);
  CallbackQueueStats s = stats_;
  s.queued_bytes = bytes_;
  s.queued_entries = entries_.size();
  return s;
}

std::string batch_script(const std::vector<QueuedCall>& batch) {
  // __r performs callbacks of one name, each with its own arguments, as the written-out form would:
  // the callback is looked up again for every call, and a call that throws is reported by its index.
  std::string out =
      "(function(){var __e=[];"
      "function __r(i,n,d){for(var k=0;k<d.length;++k){try{window.reactCallbacks?.[n]?.(...d[k]);}"
      "catch(e){__e.push([i+k,String((e&&e.message)||e)]);}}}\n";
  size_t size = out.size() + 64;
  for (const auto& c : batch) size += cost(c) + c.args.size() / 8;  // the data's quotes are escaped once more
  out.reserve(size);
  for (size_t i = 0; i < batch.size();) {
    if (batch[i].dropped_before > 0)
      out += "try{" +
             jobs::react_callback_script("onLog", Json::array({dropped_lines_message(batch[i].dropped_before)})) +
             "}catch(_){}\n";
    if (batch[i].args.empty()) {
      out +=
          "try{" + batch[i].script + "\n}catch(e){__e.push([" + std::to_string(i) + ",String((e&&e.message)||e)]);}\n";
      ++i;
      continue;
    }
    // A run: the same name, each given by its arguments, no dropped lines to announce inside it.
    size_t end = i + 1;
    while (end < batch.size() && !batch[end].args.empty() && batch[end].name == batch[i].name &&
           batch[end].dropped_before == 0)
      ++end;
    out += "__r(" + std::to_string(i) + ",\"";
    append_escaped(out, batch[i].name);
    out += "\",JSON.parse(\"[";
    for (size_t k = i; k < end; ++k) {
      if (k > i) out += ',';
      append_escaped(out, batch[k].args);
    }
    out += "]\"));\n";
    i = end;
  }
  out += "return JSON.stringify(__e);})()";
  return out;
}

}  // namespace tarv::app
