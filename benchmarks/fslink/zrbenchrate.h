#pragma once
// The one way a benchmark of the sync engine's library reports a rate row:
// an iteration of manual time that did count units of work in seconds gives
// the row count / seconds of unit, as a counter of the iteration and as a
// figure of the program's summary, compared to the baseline row (empty for
// a baseline itself). Any thread that runs the benchmark.

#include <benchmark/benchmark.h>

#include <string>

#include "zrbenchsummary.h"

namespace zrbench {

inline void recordRate(benchmark::State& state, ZrBenchSummary& summary, const std::string& row,
                       const std::string& baseline, const char* unit, double count, double seconds) {
  state.SetIterationTime(seconds);
  const double rate = count / seconds;
  state.counters[unit] = rate;
  summary.record(row, unit, rate, baseline, 0);
}

}  // namespace zrbench
