// Wall-clock helpers shared by the benches.
#pragma once
#include <chrono>
#include <functional>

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

}  // namespace tarv::bench
