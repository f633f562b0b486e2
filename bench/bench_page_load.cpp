// Start to page loaded: the staged program on a fresh data folder, from its start until its page has loaded,
// beside the smallest Qt WebEngine window loading the same built page the fastest way it can (see
// bench_window_start.h). Interleaved pairs; goal: ours at most the bare window + 150 ms. Needs a display (run
// under xvfb-run). BENCH_PAIRS sets the pairs (default 7). Run: build/bench/bench_page_load
#include <cstdio>
#include <cstdlib>

#include "bench_window_start.h"

int main() {
  if (!std::getenv("DISPLAY")) {
    std::puts("bench_page_load: needs a display (run under xvfb-run)");
    return 0;
  }
  const int pairs = tarv::bench::pairs_from_env(7);
  tarv::bench::print_start("bench_page_load", pairs);
  tarv::testing::TempDir work;
  tarv::bench::compare_window_start("start to page loaded", work.path(), pairs, TARV_STAGE_DIR, BENCH_PAGE_LOADER);
  tarv::bench::print_end();
  return 0;
}
