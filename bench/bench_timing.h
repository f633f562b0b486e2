// Wall-clock helpers shared by the benches, and the one way a bench compares Tarv with an outside tool:
// interleaved pairs (the side that goes first alternates), each run timed from the same start to the same end
// on both sides, medians with their min-max, the ratio of the medians against its goal, and the machine's
// load printed before and after (the machine is shared).
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tarv::bench {

inline double seconds_since(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Wall time of one call of `fn`, in seconds.
inline double seconds_of(const std::function<void()>& fn) {
  const auto a = std::chrono::steady_clock::now();
  fn();
  return seconds_since(a);
}

// The 1, 5 and 15 minute load averages, as the kernel prints them.
inline std::string load_text() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// BENCH_PAIRS, or `fallback`; at least 1.
inline int pairs_from_env(int fallback) {
  const char* v = std::getenv("BENCH_PAIRS");
  int n = v && *v ? std::atoi(v) : fallback;
  return std::max(1, n);
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

inline Spread spread_of(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// One side of a comparison: its name as printed, an untimed preparation before each run (removing the last
// run's output, for instance), and the timed run itself. A run may return its own measured seconds through
// `measured` (for ends that only the run can see, such as a page's callback); otherwise its wall time counts.
struct Side {
  std::string name;
  std::function<void()> run;
  std::function<void()> prepare = {};
  std::function<double()> measured = {};
};

struct Pairs {
  std::vector<double> ours, theirs;
};

inline double time_side(const Side& s) {
  if (s.prepare) s.prepare();
  if (s.measured) return s.measured();
  return seconds_of(s.run);
}

// `pairs` interleaved pairs; odd pairs run the outside tool first, so neither side always meets a warmer cache.
inline Pairs run_pairs(int pairs, const Side& ours, const Side& theirs) {
  Pairs p;
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      p.ours.push_back(time_side(ours));
      p.theirs.push_back(time_side(theirs));
    } else {
      p.theirs.push_back(time_side(theirs));
      p.ours.push_back(time_side(ours));
    }
  }
  return p;
}

// How a row's ratio (ours / theirs, medians) is judged: at most `limit`, or, for "faster" goals, the outside
// tool's time over ours at least `limit`.
struct Goal {
  enum Kind { NONE, RATIO_AT_MOST, FASTER_AT_LEAST } kind = NONE;
  double limit = 0;
  static Goal at_most(double r) { return Goal{RATIO_AT_MOST, r}; }
  static Goal faster(double r) { return Goal{FASTER_AT_LEAST, r}; }
};

inline std::string spread_text(const Spread& s, double scale = 1.0, const char* unit = "s") {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.3f %s [%.3f-%.3f]", s.median * scale, unit, s.min * scale, s.max * scale);
  return buf;
}

// Prints one row: both sides named, medians with min-max (in seconds, or times `scale` in `unit`), the ratio of
// the medians and the goal's verdict.
inline void print_row(const std::string& row, const std::string& ours_name, const std::vector<double>& ours,
                      const std::string& theirs_name, const std::vector<double>& theirs, Goal goal = {},
                      double scale = 1.0, const char* unit = "s") {
  const Spread a = spread_of(ours), b = spread_of(theirs);
  const double ratio = b.median > 0 ? a.median / b.median : 0;
  std::string verdict;
  char buf[96];
  if (goal.kind == Goal::RATIO_AT_MOST) {
    std::snprintf(buf, sizeof buf, "(goal <= %.2f) %s", goal.limit,
                  b.median > 0 && ratio <= goal.limit ? "ok" : "OVER");
    verdict = buf;
  } else if (goal.kind == Goal::FASTER_AT_LEAST) {
    const double faster = a.median > 0 ? b.median / a.median : 0;
    std::snprintf(buf, sizeof buf, "= %.2fx faster (goal >= %.1fx) %s", faster, goal.limit,
                  faster >= goal.limit ? "ok" : "SHORT");
    verdict = buf;
  }
  std::printf("%s\n  ours   %-52s %s\n  theirs %-52s %s\n  ratio  %.2f %s  (n=%zu)\n", row.c_str(), ours_name.c_str(),
              spread_text(a, scale, unit).c_str(), theirs_name.c_str(), spread_text(b, scale, unit).c_str(), ratio,
              verdict.c_str(), std::min(ours.size(), theirs.size()));
  std::fflush(stdout);
}

// One line of a table whose sides are named in its heading: label, both medians with min-max in ms, ratio.
inline void print_compact(const std::string& label, const Pairs& p) {
  const Spread a = spread_of(p.ours), b = spread_of(p.theirs);
  std::printf("  %-24s %-30s %-30s %6.2f\n", label.c_str(), spread_text(a, 1000, "ms").c_str(),
              spread_text(b, 1000, "ms").c_str(), b.median > 0 ? a.median / b.median : 0.0);
  std::fflush(stdout);
}

inline Pairs compare(const std::string& row, int pairs, const Side& ours, const Side& theirs, Goal goal = {},
                     double scale = 1.0, const char* unit = "s") {
  Pairs p = run_pairs(pairs, ours, theirs);
  print_row(row, ours.name, p.ours, theirs.name, p.theirs, goal, scale, unit);
  return p;
}

// The bench's first and last lines: its name, the pairs, the machine's load.
inline void print_start(const char* bench, int pairs) {
  std::printf("%s: %d interleaved pair(s) per row, load at start %s\n", bench, pairs, load_text().c_str());
  std::fflush(stdout);
}
inline void print_end() { std::printf("load at end %s\n", load_text().c_str()); }

}  // namespace tarv::bench
