// The telemetry session: its record, the marker and packet, start, ready, counts, the ends, and the
// crash reports a previous run left behind.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/regex.h"
#include "foundation/safe_json.h"
#include "foundation/threads.h"
#include "foundation/utf8.h"
#include "foundation/version.h"
#include "support/crash_log.h"
#include "support/crash_text.h"
#include "support/scrub.h"
#include "support/telemetry.h"
#include "support/telemetry_internal.h"

namespace tarv::support {
namespace {

// Follows one telemetry session per process and reports what an earlier run left unfinished.
// telemetry_start opens the record, collects old crashes, writes a marker file and starts a flush
// and a heartbeat; ready, counts and heartbeats refresh that marker. telemetry_end queues the
// final packet and removes the marker, so a marker found at the next start stands for a session
// that did not end in order. When both locks are needed, end_mu is taken before mu. end_mu may be
// held during file work, but mu must be free when calling now() or telemetry_snapshot(), which
// lock it themselves.
struct Record {
  std::mutex mu;      // every read or update of a member
  std::mutex end_mu;  // the end's test-and-set and every marker write
  TelemetrySnapshot s;
  // Empty means the system clock.
  std::function<double()> clock;
  TelemetryRequest request;
  std::function<void()> guard_close;
  uint64_t generation = 0;  // wakes and stops the heartbeat of an older session
  // Waited on with mu, so the flags it signals must change under mu.
  std::condition_variable cv;
};

Record& rec() {
  static Record* r = new Record;  // never destroyed: background threads may outlive main
  return *r;
}

double now() {
  std::function<double()> c;
  {
    // The clock is copied out and called after the lock is released, so it may itself use the
    // record.
    std::lock_guard l(rec().mu);
    c = rec().clock;
  }
  if (c) return c();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

foundation::StoredSettings read_settings(const fs::path& data_dir) {
  Json s = foundation::read_json_file_safe(data_dir / "app_settings.json", Json::object());
  // Null, false, empty text, an empty list and 0 become an empty object. Other non-objects pass
  // through, and telemetry_prefs throws on them.
  if (s.is_null() || (s.is_boolean() && !s.get<bool>()) || (s.is_string() && s.get<std::string>().empty()) ||
      (s.is_array() && s.empty()) || (s.is_number() && s.get<double>() == 0))
    s = Json::object();
  return {s};
}

// A background thread the caller may wait for, bounded; it never keeps the process alive.
struct Waitable {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

std::shared_ptr<Waitable> run_background(const std::string& name, std::function<void()> body) {
  auto w = std::make_shared<Waitable>();
  foundation::start_thread(name, [w, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // Background telemetry work is best effort; the waiter below is released either way.
    }
    // Setting done under the lock keeps the waiter from missing the signal between its check and
    // its sleep.
    std::lock_guard l(w->m);
    w->done = true;
    w->cv.notify_all();
  }).detach();
  return w;
}

void wait_for(const std::shared_ptr<Waitable>& w, double seconds) {
  std::unique_lock l(w->m);
  // The predicate covers a body that finished before the wait began, as well as spurious wake-ups.
  // On a timeout the body simply runs on.
  w->cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return w->done; });
}

// The marker write itself; the caller holds end_mu.
void save_marker_locked(const fs::path& data_dir) {
  std::string id, phase;
  int64_t offset;
  // Read before the block below because now() takes mu too.
  const double t = now();
  {
    std::lock_guard l(rec().mu);
    // Set before the file is written, so after a failed write telemetry_count also waits its 30
    // seconds before trying again.
    rec().s.saved = t;
    id = rec().s.id.value_or("");
    phase = rec().s.phase.empty() ? "running" : rec().s.phase;
    offset = rec().s.log_offset.value_or(0);
  }
  const foundation::StoredSettings settings = read_settings(data_dir);
  Json m = Json::object();
  m["session_id"] = id;
  m["phase"] = phase;
  m["log_offset"] = offset;
  // The packet is stored as if the exit were clean; telemetry_collect_crashes changes that to
  // false when it finds the marker left behind.
  m["packet"] = telemetry_session_packet(settings, true);
  auto w = foundation::write_json_file_safe(telemetry_dir(data_dir) / "session.json", m);
  if (!w.ok) throw std::runtime_error(w.error);
}

// A marker write on behalf of a running session (heartbeat, ready, count): never after the end.
void save_marker_if_live(const fs::path& data_dir) {
  // Held over both the check and the write. Otherwise telemetry_end could remove the marker in
  // between, and the late write would bring it back and make the next start report a crash.
  std::lock_guard e(rec().end_mu);
  {
    std::lock_guard l(rec().mu);
    if (!rec().s.id || rec().s.ended) return;
  }
  save_marker_locked(data_dir);
}

void heartbeat(fs::path data_dir, uint64_t generation) {
  auto& r = rec();
  while (true) {
    {
      std::unique_lock l(r.mu);
      // Releases mu while waiting. An end or a newer generation stops the loop, a plain timeout
      // means a beat is due.
      r.cv.wait_for(l, std::chrono::seconds(config::TELEMETRY_HEARTBEAT_S),
                    [&] { return r.s.ended || r.generation != generation; });
      if (r.s.ended || r.generation != generation) return;
    }
    try {
      // Runs with mu released, because saving takes end_mu first and then mu.
      save_marker_if_live(data_dir);
    } catch (...) {
      // A heartbeat that cannot be saved is retried on the next beat.
    }
  }
}

// Integer value of crash_log_size; anything that is not a number counts as 0 (and is rewritten).
int64_t reported_size(const Json& state) {
  if (!state.is_object() || !state.contains("crash_log_size")) return 0;
  const Json& v = state["crash_log_size"];
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    static const foundation::Regex int_re(R"(^\s*[+-]?\d+\s*$)");
    std::string s = v.get<std::string>();
    // Accepts whole numbers written as text: " 42 " gives 42, while "42 bytes" counts as 0.
    if (int_re.search(s)) {
      try {
        return std::stoll(s);
      } catch (...) {
        // Out of range: counts as 0 like any other unreadable value.
      }
    }
  }
  return 0;
}

// A crash report's log: the scrubbed block, the separator and the tail, at most 30000 characters; the tail
// gives way first so the block survives whenever it fits.
std::string crash_report_log(const std::string& block, const std::string& tail) {
  const size_t max = config::TELEMETRY_LOG_MAX;
  std::string head = block + "\n--- app.log ---\n";
  size_t head_chars = char_count(head);
  // When the block and separator alone fill the limit, their last characters are kept and the log
  // tail is dropped.
  if (head_chars >= max) return last_chars(head, max);
  // At least 1 here, as last_chars requires. With a limit of 30000 and a head of 29000 characters,
  // a tail of 5000 is cut to its last 1000.
  size_t room = max - head_chars;
  return head + (char_count(tail) > room ? last_chars(tail, room) : tail);
}

}  // namespace

namespace detail {
void record_install_id(const std::string& id) {
  std::lock_guard l(rec().mu);
  rec().s.install_id = id;
}
TelemetryRequest default_request() {
  {
    std::lock_guard l(rec().mu);
    // Gives out a copy, so replacing the function later does not affect a pass already running.
    if (rec().request) return rec().request;
  }
  return [](const std::string& method, const std::string& path, const Json& body, const std::string& token) {
    return account::supabase_request(method, path, body, token);
  };
}
}  // namespace detail

TelemetrySnapshot telemetry_snapshot() {
  std::lock_guard l(rec().mu);
  // Returns a copy, which the caller can read without a lock but which does not follow later
  // changes.
  return rec().s;
}

void telemetry_reset_for_tests() {
  std::lock_guard e(rec().end_mu);
  std::lock_guard l(rec().mu);
  // Only the session data is renewed; the clock, request function and guard close stay set. The
  // raised generation ends a running heartbeat.
  rec().s = TelemetrySnapshot{};
  rec().generation++;
  rec().cv.notify_all();
}
void telemetry_set_clock_for_tests(std::function<double()> clock) {
  std::lock_guard l(rec().mu);
  rec().clock = std::move(clock);
}
void telemetry_set_request_for_tests(TelemetryRequest request) {
  std::lock_guard l(rec().mu);
  rec().request = std::move(request);
}
void telemetry_set_guard_close(std::function<void()> close) {
  std::lock_guard l(rec().mu);
  rec().guard_close = std::move(close);
}

// ------------------------------------------------------------------ session files

Json telemetry_session_packet(const foundation::StoredSettings& stored, bool clean_exit, double at) {
  TelemetrySnapshot s = telemetry_snapshot();
  // Zero stands for the current time.
  double t = at != 0 ? at : now();
  double d = t - s.started;
  auto version = foundation::app_version();
  Json p = Json::object();
  p["session_id"] = s.id ? Json(*s.id) : Json();
  p["app_version"] = version && !version->empty() ? *version : std::string("0.0.0");
  p["os"] = telemetry_os();
  p["started_at"] = telemetry_iso(s.started);
  // Whole seconds, rounded down: 12.9 gives 12. A clock set back since the start gives 0 instead
  // of a negative duration.
  p["duration_s"] = d > 0 ? static_cast<int64_t>(d) : 0;
  p["clean_exit"] = clean_exit;
  p["counters"] = s.counters;
  p["prefs"] = telemetry_prefs(stored);
  return p;
}

// Takes end_mu itself, so code already holding it must call save_marker_locked instead.
void telemetry_save_marker(const fs::path& data_dir) {
  std::lock_guard e(rec().end_mu);
  save_marker_locked(data_dir);
}

void telemetry_mark_stopped(const fs::path& data_dir) {
  try {
    // telemetry_collect_crashes reads this file as a reason not to report an unexpected exit. The
    // session's packet is still queued with clean_exit false.
    foundation::write_file_atomic(telemetry_dir(data_dir) / "stopped", "1", 0600, true);
  } catch (...) {
    // The marker is a hint for the next start; without it the session is taken as unfinished.
  }
}

// ------------------------------------------------------------------ previous session

int telemetry_collect_crashes(const fs::path& data_dir, const std::string& home, const std::optional<Json>& machine,
                              bool marker) {
  fs::path t = telemetry_dir(data_dir);
  fs::path state_path = t / "state.json";
  Json state = foundation::read_json_file_safe(state_path, Json::object());
  if (!state.is_object()) state = Json::object();
  const fs::path log = data_dir / foundation::path_from_utf8(std::string(config::CRASH_LOG_FILE));
  std::error_code ec;
  int64_t size = fs::exists(log, ec) ? static_cast<int64_t>(fs::file_size(log)) : 0;
  int64_t done = reported_size(state);
  // Unreadable text in the counter is rewritten even when the crash log has nothing new.
  bool counter_bad = state.contains("crash_log_size") && !state["crash_log_size"].is_number() &&
                     !state["crash_log_size"].is_null() && done == 0;
  // A log shorter than the part already reported was cut or replaced, so it is read again from the
  // start.
  if (size < done) done = 0;
  std::vector<Json> reports;
  bool move_counter = counter_bad;
  if (size > done) {
    std::ifstream in(log, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + foundation::path_to_utf8(log));
    in.seekg(done);
    std::string bytes(static_cast<size_t>(size - done), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    std::string text = foundation::utf8_replace_invalid(bytes);
    std::vector<std::string> blocks = crash_log_blocks(text);
    // Only the newest five blocks are reported. The counter still moves past the older ones, so
    // they are not looked at again.
    if (blocks.size() > 5) blocks.erase(blocks.begin(), blocks.end() - 5);
    std::optional<std::string> tail;
    for (const auto& block : blocks) {
      const std::string message = crash_block_message(block);
      // The log tail is read once, on the first block, and shared by the reports that follow.
      if (!tail) {
        // Without the marker no start offset is known, and the plain end of the log is used.
        Json prev = marker ? foundation::read_json_file_safe(t / "session.json", Json()) : Json();
        std::optional<int64_t> start;
        if (prev.is_object() && prev.contains("log_offset") && prev["log_offset"].is_number_integer())
          start = prev["log_offset"].get<int64_t>();
        tail = telemetry_log_tail(data_dir, home, start);
      }
      reports.push_back(
          telemetry_report("auto", "crash", message, crash_report_log(diag_scrub(block, home), *tail), home, machine));
    }
    move_counter = true;
  }
  // Queue first, move the counter after: a failing queue write never loses the blocks.
  std::vector<Json> to_queue_reports = reports;
  Json prev = marker ? foundation::read_json_file_safe(t / "session.json", Json()) : Json();
  bool stopped = marker && fs::exists(t / "stopped", ec);
  // Removed once read, so the hint counts for a single collection.
  if (marker) fs::remove(t / "stopped", ec);
  bool dead_session = prev.is_object() && prev.contains("session_id") && prev["session_id"].is_string() &&
                      !prev["session_id"].get<std::string>().empty();
  if (dead_session) {
    // Blocks from the crash log already explain the exit; the general report is for a session that
    // vanished without any.
    if (reports.empty() && !stopped) {
      std::string phase = prev.contains("phase") && prev["phase"].is_string() ? prev["phase"].get<std::string>() : "";
      std::string message = phase == "starting" ? "Crash during startup (native crash or app killed)"
                                                : "Unexpected exit (native crash or app killed)";
      std::optional<int64_t> start;
      if (prev.contains("log_offset") && prev["log_offset"].is_number_integer())
        start = prev["log_offset"].get<int64_t>();
      to_queue_reports.push_back(
          telemetry_report("auto", "crash", message, telemetry_log_tail(data_dir, home, start), home, machine));
    }
    if (prev.contains("packet") && prev["packet"].is_object()) {
      Json packet = prev["packet"];
      packet["clean_exit"] = false;
      telemetry_queue(data_dir, "telemetry", packet);
    }
  }
  for (const auto& r : to_queue_reports) telemetry_queue(data_dir, "report", r);
  if (move_counter) {
    // The size measured before reading is stored, so text appended meanwhile is picked up next
    // time. The other state keys, such as the install id, are written back unchanged.
    state["crash_log_size"] = size;
    foundation::write_json_file_safe(state_path, state);
  }
  // Goes last: if a step above throws, the marker is still there for the next start.
  if (dead_session) fs::remove(t / "session.json", ec);
  // Counts crash reports only, not the session packet.
  return static_cast<int>(to_queue_reports.size());
}

// ------------------------------------------------------------------ lifecycle

bool telemetry_start(const fs::path& data_dir, const std::string& home) {
  uint64_t generation;
  {
    std::lock_guard e(rec().end_mu);
    std::lock_guard l(rec().mu);
    auto& s = rec().s;
    s.id = uuid4();
    // A placeholder until now() can be called below, after mu is released.
    s.started = 0;
    s.counters = Json::object();
    s.ended = false;
    s.phase = "starting";
    // A heartbeat of an earlier session compares its own number with this one and stops.
    generation = ++rec().generation;
  }
  double started = now();
  std::error_code ec;
  auto size = fs::file_size(data_dir / "app.log", ec);
  {
    std::lock_guard l(rec().mu);
    rec().s.started = started;
    // Marks where this session's lines begin in app.log, so a later crash report can leave out
    // earlier runs. A missing log gives 0.
    rec().s.log_offset = ec ? 0 : static_cast<int64_t>(size);
  }
  bool waited = false;
  try {
    // Comes first so that the crash reports built below carry the install id.
    telemetry_install_id(data_dir);
    Json prev = foundation::read_json_file_safe(telemetry_dir(data_dir) / "session.json", Json());
    // Must be read before the collection, which removes this marker. The collection in turn must
    // precede the save, which writes to the same file.
    waited = prev.is_object() && prev.contains("phase") && prev["phase"] == "starting";
    telemetry_collect_crashes(data_dir, home);
    telemetry_save_marker(data_dir);
  } catch (const std::exception& e) {
    foundation::log_warning(std::string("telemetry start: ") + e.what());
  } catch (...) {
    foundation::log_warning("telemetry start: unknown error");
  }
  auto w = run_background("telemetry-start-flush", [data_dir] { telemetry_safe_flush(data_dir); });
  // The last run died while starting, so this one pauses for a bounded time to let its reports go
  // out before startup continues.
  if (waited) wait_for(w, config::TELEMETRY_EARLY_FLUSH_S);
  foundation::start_thread("telemetry-heartbeat", [data_dir, generation] { heartbeat(data_dir, generation); }).detach();
  return waited;
}

void telemetry_mark_ready(const fs::path& data_dir) {
  try {
    // Kept from the check to the write, so an end cannot slip between them. A second call finds
    // the phase already "running" and does nothing.
    std::lock_guard e(rec().end_mu);
    {
      std::lock_guard l(rec().mu);
      auto& s = rec().s;
      if (!s.id || s.ended || s.phase == "running") return;
      s.phase = "running";
    }
    save_marker_locked(data_dir);
  } catch (...) {
    // Saving the marker is best effort; the next heartbeat saves it again.
  }
}

bool telemetry_count(const fs::path& data_dir, const Json& key) {
  if (!key.is_string()) return false;
  static const foundation::Regex* re = new foundation::Regex(config::TELEMETRY_KEY_RE);
  const std::string k = key.get<std::string>();
  if (!re->search(k)) return false;
  bool save = false;
  {
    std::lock_guard l(rec().mu);
    auto& s = rec().s;
    if (!s.id) return false;
    // The cap is on distinct names; a name already counted keeps counting when the table is full.
    if (!s.counters.contains(k) && s.counters.size() >= static_cast<size_t>(config::TELEMETRY_MAX_COUNTERS))
      return false;
    int64_t old = s.counters.contains(k) ? s.counters[k].get<int64_t>() : 0;
    s.counters[k] = std::min<int64_t>(old + 1, 1000000);
    // After the end a count still goes up in memory and returns true, but no marker is written.
    save = !s.ended;
  }
  if (save) {
    double last;
    {
      std::lock_guard l(rec().mu);
      last = rec().s.saved;
    }
    // Limits marker writes caused by counts to about one per 30 seconds; counts in between reach
    // the disk with a later save.
    if (now() - last > 30) {
      try {
        save_marker_if_live(data_dir);
      } catch (...) {
        // Saving the marker is best effort; the next heartbeat saves it again.
      }
    }
  }
  return true;
}

void telemetry_end(const fs::path& data_dir, bool flush, double timeout_s) {
  {
    std::lock_guard e(rec().end_mu);
    std::function<void()> guard_close;
    {
      std::lock_guard l(rec().mu);
      // Test and set under one lock, so of several callers just one ends the session; the others
      // return at once, without a flush.
      if (rec().s.ended || !rec().s.id) return;
      rec().s.ended = true;
      guard_close = rec().guard_close;
      rec().cv.notify_all();
    }
    try {
      const foundation::StoredSettings settings = read_settings(data_dir);
      // The packet is queued before the marker goes. An exit between the two leaves the marker,
      // and the next start queues a second packet for the same session id rather than none.
      telemetry_queue(data_dir, "telemetry", telemetry_session_packet(settings, true));
      std::error_code ec;
      fs::remove(telemetry_dir(data_dir) / "session.json", ec);
      if (ec) throw fs::filesystem_error("remove", ec);
      // Reached only when the packet step and the marker removal did not throw, so otherwise the
      // guard stays open.
      if (guard_close) guard_close();
    } catch (const std::exception& ex) {
      foundation::log_warning(std::string("telemetry end: ") + ex.what());
    } catch (...) {
      foundation::log_warning("telemetry end: unknown error");
    }
  }
  if (!flush) return;
  // Starts after end_mu is released, so slow posts do not hold up other marker work. Items not
  // sent within the timeout stay queued.
  auto w = run_background("telemetry-end-flush", [data_dir] { telemetry_safe_flush(data_dir); });
  wait_for(w, timeout_s);
}

void telemetry_crash_now(const fs::path& data_dir, const std::string& home, double timeout_s) {
  // The paths are captured by value because the caller may return on the timeout while this thread
  // is still working.
  auto w = run_background("telemetry-crash", [data_dir, home] {
    try {
      if (auto s = telemetry_snapshot(); !s.install_id || s.install_id->empty()) telemetry_install_id(data_dir);
      bool mine;
      {
        std::lock_guard l(rec().mu);
        // Without a live session here, a marker on disk does not belong to this process's session
        // and is left for the next start.
        mine = rec().s.id.has_value() && !rec().s.ended;
      }
      {
        // The collection consumes this process's marker; no marker write may follow it.
        std::lock_guard e(rec().end_mu);
        telemetry_collect_crashes(data_dir, home, std::nullopt, mine);
        if (mine) {
          std::lock_guard l(rec().mu);
          // Set while end_mu is still held, so a heartbeat waiting for it finds the session ended
          // and does not write the marker again.
          rec().s.ended = true;
          rec().cv.notify_all();
        }
      }
      // Posts after end_mu is released. What cannot be sent now stays in the queue for a later
      // flush.
      telemetry_flush(data_dir);
    } catch (...) {
      // The session end is best effort; a marker left behind is handled on the next start.
    }
  });
  wait_for(w, timeout_s);
}

}  // namespace tarv::support
