#include "foundation/history.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "foundation/log.h"
#include "foundation/masking.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "foundation/safe_json.h"

namespace tarv::foundation {

namespace fs = std::filesystem;

fs::path history_file_path() { return app_paths().documents_dir / "history.json"; }

namespace {
// Page calls run on their own threads: without one lock around each read-change-write, an addition racing
// another addition or a removal would be lost.
std::mutex& history_mutex() {
  static std::mutex m;
  return m;
}

// The same across processes (the window and tarv-call, or two windows during a hand-off): an advisory
// lock on a sibling file for the length of one read-change-write. Without it the lock is only in-process.
class HistoryFileLock {
 public:
  HistoryFileLock() {
    fs::path p = history_file_path();
    p += ".lock";
    fd_ = open_file(p, OPEN_READ_WRITE | OPEN_CREATE | OPEN_NO_FOLLOW, 0600);
    if (fd_ >= 0) lock_file(fd_);
  }
  ~HistoryFileLock() {
    if (fd_ >= 0) close_file(fd_);  // closing releases the lock
  }
  HistoryFileLock(const HistoryFileLock&) = delete;
  HistoryFileLock& operator=(const HistoryFileLock&) = delete;

 private:
  int fd_ = -1;
};
}  // namespace

namespace {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

// HH[:MM[:SS[.f+]]] or HH[MM[SS[.f+]]]; microseconds from midnight.
bool parse_time(Cursor& c, int64_t& us) {
  int h = 0, m = 0, sec = 0;
  if (!c.digits(2, h)) return false;
  bool ext = c.peek() == ':';
  auto sep = [&] { return ext ? c.take(':') : true; };
  int64_t frac_us = 0;
  size_t save = c.i;
  if (!c.done() && (ext || (c.peek() >= '0' && c.peek() <= '9'))) {
    if (!sep() || !c.digits(2, m)) return false;
    if (!c.done() && (ext ? c.peek() == ':' : (c.peek() >= '0' && c.peek() <= '9'))) {
      if (!sep() || !c.digits(2, sec)) return false;
      if (c.peek() == '.' || c.peek() == ',') {
        ++c.i;
        size_t n = 0;
        int64_t scale = 100000;
        while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
          if (n < 6) frac_us += (c.peek() - '0') * scale;
          scale /= 10;
          ++c.i;
          ++n;
        }
        if (n == 0) return false;
      }
    }
  }
  (void)save;
  if (h > 23 || m > 59 || sec > 59) return false;
  us = ((static_cast<int64_t>(h) * 60 + m) * 60 + sec) * 1000000 + frac_us;
  return true;
}

}  // namespace

std::optional<int64_t> parse_iso8601_utc_us(std::string_view text) {
  Cursor c{text};
  int y = 0, mo = 0, d = 0;
  if (!c.digits(4, y)) return std::nullopt;
  bool ext = c.take('-');
  if (!c.digits(2, mo)) return std::nullopt;
  if (ext && !c.take('-')) return std::nullopt;
  if (!c.digits(2, d)) return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || mo < 1 || mo > 12 || d < 1) return std::nullopt;
  if (d > mdays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0)) return std::nullopt;
  int64_t us = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL * 1000000LL;
  if (c.done()) return us;
  if (c.peek() != 'T' && c.peek() != ' ') return std::nullopt;
  ++c.i;
  int64_t tod = 0;
  if (!parse_time(c, tod)) return std::nullopt;
  us += tod;
  if (c.done()) return us;
  if (c.take('Z')) return c.done() ? std::optional<int64_t>(us) : std::nullopt;
  int sign = c.peek() == '+' ? 1 : c.peek() == '-' ? -1 : 0;
  if (!sign) return std::nullopt;
  ++c.i;
  int64_t off = 0;
  if (!parse_time(c, off) || !c.done()) return std::nullopt;
  return us - sign * off;
}

std::optional<double> history_entry_age_days(const Json& entry, std::optional<int64_t> now_us) {
  int64_t now =
      now_us
          ? *now_us
          : std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::optional<int64_t> when;
  if (entry.is_object()) {
    auto it = entry.find("date");
    if (it != entry.end() && it->is_string()) {
      std::string d = it->get<std::string>();
      size_t a = d.find_first_not_of(" \t\r\n\f\v");
      size_t b = d.find_last_not_of(" \t\r\n\f\v");
      if (a != std::string::npos) {
        d = d.substr(a, b - a + 1);
        std::string z;
        for (char ch : d) z += ch == 'Z' ? std::string("+00:00") : std::string(1, ch);
        // "...Z" read as "+00:00"; a lone trailing "Z" is handled by the parser as well.
        when = parse_iso8601_utc_us(z);
      }
    }
    if (!when) {
      auto id = entry.find("id");
      if (id != entry.end() && id->is_string()) {
        const std::string& s = id->get_ref<const std::string&>();
        auto dash = s.find('-');
        if (dash != std::string::npos && dash > 0 && dash <= 16) {
          std::string head = s.substr(0, dash);
          if (head.find_first_not_of("0123456789") == std::string::npos) {
            int64_t ms = std::stoll(head);
            // datetime's range ends with the year 9999.
            if (ms <= 253402300799999LL) when = ms * 1000;
          }
        }
      }
    }
  }
  if (!when) return std::nullopt;
  return static_cast<double>(now - *when) / 1e6 / 86400.0;
}

Json prune_history_items(const Json& items, std::optional<int64_t> now_us, double max_age_days, size_t max_items) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  for (const auto& e : items) {
    auto age = history_entry_age_days(e, now_us);
    if (age && *age > max_age_days) continue;
    if (out.size() >= max_items) break;
    out.push_back(e);
  }
  return out;
}

Json read_history_file(const fs::path& path, bool* trimmed) {
  if (trimmed) *trimmed = false;
  auto st = file_status(path);
  if (!st || !st->regular() || st->size <= STATE_FILE_MAX_BYTES) return read_json_file_safe(path, Json::array());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  size_t kept = 0;
  Json v = read_json_list_file_safe(path, Json::array(), HISTORY_FILE_MAX_BYTES, [&](const Json& e) {
    auto age = history_entry_age_days(e, now);
    if ((age && *age > HISTORY_MAX_AGE_DAYS) || kept >= HISTORY_MAX_ITEMS) return false;
    ++kept;
    return true;
  });
  if (trimmed) *trimmed = v.is_array();
  return v;
}

Json get_history() {
  // A file too large for a state file is trimmed and written back, under the locks of an addition, so that
  // the next reads are of a small file again.
  auto st = file_status(history_file_path());
  const bool large = st && st->regular() && st->size > STATE_FILE_MAX_BYTES;
  std::unique_lock<std::mutex> lock(history_mutex(), std::defer_lock);
  std::optional<HistoryFileLock> file_lock;
  if (large) {
    lock.lock();
    file_lock.emplace();
  }
  bool trimmed = false;
  Json v = read_history_file(history_file_path(), &trimmed);
  if (!v.is_array()) {
    log_warning(foundation::path_to_utf8(history_file_path().filename()) +
                " did not contain a JSON list, ignoring its content");
    v = Json::array();
  }
  if (trimmed) {
    WriteResult r = write_json_file_safe(history_file_path(), v);
    if (!r.ok) log_error("Failed to save history: " + r.error);
  }
  // What the next addition would keep, and nothing more: an imported or old file of thousands of entries is
  // not handed whole to the page (the file itself is left as it is until then).
  if (v.size() > HISTORY_MAX_ITEMS || std::any_of(v.begin(), v.end(), [](const Json& e) {
        auto age = history_entry_age_days(e);
        return age && *age > HISTORY_MAX_AGE_DAYS;
      }))
    v = prune_history_items(v);
  return Json{{"ok", true}, {"items", std::move(v)}};
}

namespace {
// The commands a job ran reach the history already formatted; they pass the masking once more so that a
// secret typed into a command by hand never lands in the file.
Json mask_history_item(Json item) {
  if (!item.is_object()) return item;
  // The links too: a link can carry credentials ("https://user:pw@host/...").
  for (const char* key : {"command", "commands", "url"}) {
    auto it = item.find(key);
    if (it == item.end()) continue;
    if (it->is_string()) {
      *it = mask_secrets(it->get<std::string>());
    } else if (it->is_array()) {
      for (auto& c : *it)
        if (c.is_string()) c = mask_secrets(c.get<std::string>());
    }
  }
  return item;
}
}  // namespace

Json add_to_history(const HistoryAddition& added) {
  std::lock_guard lock(history_mutex());
  HistoryFileLock file_lock;
  Json v = read_history_file(history_file_path());
  if (!v.is_array()) {
    // Replaced by a new list, so set aside first: what it held is never lost.
    set_aside_corrupt_file(history_file_path(), "the file does not hold a JSON list");
    v = Json::array();
  }
  v.insert(v.begin(), mask_history_item(added.entry));
  Json pruned = prune_history_items(v);
  WriteResult r = write_json_file_safe(history_file_path(), pruned);
  if (!r.ok) {
    log_error("Failed to save history: " + r.error);
    return Json{{"ok", false}, {"error", r.error}};
  }
  return Json{{"ok", true}};
}

Json remove_history_item(const Json& id) {
  std::string wanted = py_str(id);
  std::lock_guard lock(history_mutex());
  HistoryFileLock file_lock;
  try {
    Json v = read_history_file(history_file_path());
    if (!v.is_array()) return Json{{"ok", false}, {"error", "History file is not a list"}};
    Json kept = Json::array();
    size_t removed = 0;
    for (const auto& e : v) {
      if (!e.is_object()) {
        const std::string error = "a history entry is not an object";
        log_error("Error removing history item " + wanted + ": " + error);
        return Json{{"ok", false}, {"error", error}};
      }
      auto it = e.find("id");
      if (it != e.end() && !it->is_null() && py_str(*it) == wanted) {
        ++removed;
        continue;
      }
      kept.push_back(e);
    }
    if (removed == 0) return Json{{"ok", true}, {"removed", 0}};
    WriteResult r = write_json_file_safe(history_file_path(), py_dumps(kept));
    if (!r.ok) return Json{{"ok", false}, {"error", r.error}};
    return Json{{"ok", true}, {"removed", removed}};
  } catch (const std::exception& e) {
    log_error("Error removing history item " + wanted + ": " + e.what());
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

Json clear_history() {
  std::lock_guard lock(history_mutex());
  HistoryFileLock file_lock;
  std::error_code ec;
  fs::remove(history_file_path(), ec);
  if (ec) {
    log_error("Error clearing history: " + ec.message());
    return Json{{"ok", false}, {"error", ec.message()}};
  }
  return Json{{"ok", true}};
}

}  // namespace tarv::foundation
