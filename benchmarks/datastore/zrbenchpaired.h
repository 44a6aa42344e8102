#pragma once
// ZrBenchPaired: the ratio of our rate to a baseline's, taken round by
// round while a benchmark measures both sides in alternation within one
// process, so that what the machine does meanwhile slows both alike. Each
// round runs both sides once, the baseline first in even rounds and ours
// first in odd ones; the figure is the median of the rounds' ratios, beside
// their lowest and highest. Used by one benchmark thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zrbenchsummary.h"

class ZrBenchPaired {
 public:
  // Runs rounds of both sides: plain() and ours() each time one side's
  // round and return its rate, or a negative one when it failed. False at
  // the first failure.
  template <class Plain, class Ours>
  bool run(int rounds, Plain plain, Ours ours) {
    for (int round = 0; round < rounds; ++round) {
      double plainRate = 0;
      double ourRate = 0;
      if (round % 2 == 0) {
        plainRate = plain();
        ourRate = plainRate < 0 ? -1 : ours();
      } else {
        ourRate = ours();
        plainRate = ourRate < 0 ? -1 : plain();
      }
      if (plainRate <= 0 || ourRate < 0) return false;
      m_ratios.push_back(ourRate / plainRate);
    }
    return true;
  }

  bool empty() const { return m_ratios.empty(); }
  double median() const { return sorted()[m_ratios.size() / 2]; }

  // Sets the counter to the median ratio and adds it to the summary as the
  // row, with the rounds' range beside it in the counters "<counter>_min"
  // and "<counter>_max".
  void report(benchmark::State& state, ZrBenchSummary& summary, const std::string& counter,
              const std::string& row) const {
    if (empty()) return;
    const std::vector<double> ratios = sorted();
    state.counters[counter] = median();
    state.counters[counter + "_min"] = ratios.front();
    state.counters[counter + "_max"] = ratios.back();
    summary.record(row, "(median of the paired rounds' ratios)", median(), "", 2);
  }

 private:
  std::vector<double> sorted() const {
    std::vector<double> ratios = m_ratios;
    std::sort(ratios.begin(), ratios.end());
    return ratios;
  }

  std::vector<double> m_ratios;
};
