/*
 * Collects named timing marks and renders them as a plain-text start-up report. One process-wide
 * record, guarded by its mutex, holds the clock's origin and the marks. The origin is set once, by
 * the explicit start call or by the first mark, and each mark stores its distance from it. Writing
 * the report takes a copy of the list first, so formatting and file work happen without the lock.
 */
#include "foundation/startup_marks.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "foundation/pyfmt.h"
#include "foundation/safe_json.h"

namespace tarv::foundation {
namespace {

struct Marks {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> t0;
  std::vector<std::pair<std::string, double>> list;
};

Marks& marks_state() {
  // Allocated once and never freed, so a thread that takes a mark while the process exits still
  // finds a live mutex and list.
  static Marks* m = new Marks();
  return *m;
}

std::string pad_dots(std::string_view label, size_t width) {
  std::string s(label);
  // Python pads by characters; labels are ASCII names.
  if (s.size() < width) s.append(width - s.size(), '.');
  return s;
}

std::string field10(double ms) {
  std::string s = format_f(ms, 1);
  if (s.size() < 10) s.insert(0, 10 - s.size(), ' ');
  return s;
}

}  // namespace

void startup_clock_start() {
  Marks& m = marks_state();
  std::lock_guard lock(m.mutex);
  if (!m.t0) m.t0 = std::chrono::steady_clock::now();
}

void startup_mark(std::string_view label) {
  // The clock is read before the lock is taken, so time spent waiting for another thread is not
  // counted in the mark.
  auto now = std::chrono::steady_clock::now();
  Marks& m = marks_state();
  std::lock_guard lock(m.mutex);
  if (!m.t0) m.t0 = now;
  double ms = std::chrono::duration<double, std::milli>(now - *m.t0).count();
  m.list.emplace_back(std::string(label), ms);
}

std::vector<std::pair<std::string, double>> startup_marks() {
  Marks& m = marks_state();
  std::lock_guard lock(m.mutex);
  return m.list;
}

std::string format_startup_profile(const std::vector<std::pair<std::string, double>>& marks,
                                   std::chrono::system_clock::time_point now, const char* gpu_flags) {
  // str(datetime.now()): "YYYY-MM-DD HH:MM:SS[.ffffff]"
  std::string date = iso_format(now, false);
  // "YYYY-MM-DD" fills indexes 0 to 9, so index 10 is the separator between date and time.
  if (date.size() > 10) date[10] = ' ';
  std::string out = "=== Tarv Startup Profile ===\n";
  out += "Date: " + date + "\n";
  out += std::string("GPU Flags: ") + (gpu_flags ? gpu_flags : "N/A") + "\n";
  out += "\n";
  double prev = 0;
  for (const auto& [label, ms] : marks) {
    // Stored times are totals, so each step is the difference from the mark before: totals 12.5
    // and 40.0 print as +12.5 and +27.5.
    out += "  " + pad_dots(label, 50) + " +" + field10(ms - prev) + " ms  (total: " + field10(ms) + " ms)\n";
    prev = ms;
  }
  if (!marks.empty()) {
    out += "\n  " + pad_dots("TOTAL", 50) + " " + field10(marks.back().second) + " ms\n";
  }
  return out;
}

void write_startup_profile(const std::filesystem::path& folder) {
  try {
    std::string text = format_startup_profile(startup_marks(), std::chrono::system_clock::now(),
                                              std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"));
    (void)write_file_atomic(folder / "startup_profile.txt", text, 0600, /*quiet=*/true);
  } catch (...) {
    // The profile is a diagnostic aid; start-up goes on without it.
  }
}

}  // namespace tarv::foundation
