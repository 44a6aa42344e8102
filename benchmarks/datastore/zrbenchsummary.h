#pragma once
// ZrBenchSummary: the figures of every run of a benchmark program, by name,
// printed when the process ends under a title: each name's median, and for
// a name with a baseline its ratio to the baseline's median. Names print in
// the order they were first reported; each row prints with the decimals it
// was reported with.
//
// Thread safety: record may be called from any thread.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrBenchSummary {
 public:
  explicit ZrBenchSummary(std::string title) : m_title(std::move(title)) {}
  ~ZrBenchSummary() { print(); }
  ZrBenchSummary(const ZrBenchSummary&) = delete;
  ZrBenchSummary& operator=(const ZrBenchSummary&) = delete;

  // baseline: the name of the figure this one is compared to, empty for a
  // baseline itself.
  void record(const std::string& name, const std::string& unit, double value, const std::string& baseline,
              int decimals = 1) {
    ZrMutexLock lock(m_mutex);
    auto [it, added] = m_rows.try_emplace(name, Row{unit, baseline, decimals, {}});
    if (added) m_order.push_back(name);
    it->second.values.push_back(value);
  }

 private:
  struct Row {
    std::string unit;
    std::string baseline;
    int decimals;
    std::vector<double> values;
  };

  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  void print() {
    ZrMutexLock lock(m_mutex);
    if (m_order.empty()) return;
    std::printf("\n%s (medians over the runs):\n", m_title.c_str());
    for (const std::string& name : m_order) {
      const Row& row = m_rows.at(name);
      const double value = median(row.values);
      if (row.baseline.empty()) {
        std::printf("%s: %.*f %s\n", name.c_str(), row.decimals, value, row.unit.c_str());
        continue;
      }
      const auto base = m_rows.find(row.baseline);
      if (base == m_rows.end() || base->second.unit != row.unit) {
        std::printf("%s: %.*f %s against %s = (baseline not run)\n", name.c_str(), row.decimals, value,
                    row.unit.c_str(), row.baseline.c_str());
        continue;
      }
      std::printf("%s: %.*f %s against %s = %.2f\n", name.c_str(), row.decimals, value, row.unit.c_str(),
                  row.baseline.c_str(), value / median(base->second.values));
    }
    std::fflush(stdout);
  }

  const std::string m_title;
  ZrMutex m_mutex;
  std::map<std::string, Row> m_rows ZR_GUARDED_BY(m_mutex);
  std::vector<std::string> m_order ZR_GUARDED_BY(m_mutex);
};
