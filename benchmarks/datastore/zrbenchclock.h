#pragma once
// The wall clock that benchmarks time their rows by: a steady clock, read
// as seconds since a start taken from it. Any thread.

#include <chrono>

namespace zrbench {

using WallClock = std::chrono::steady_clock;

inline double secondsSince(WallClock::time_point start) {
  return std::chrono::duration<double>(WallClock::now() - start).count();
}

}  // namespace zrbench
