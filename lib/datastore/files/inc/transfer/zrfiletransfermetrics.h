#pragma once
// ZrFileTransferMetrics: the process-wide count of the file channel's
// service-end answers, one counter per outcome (transfer/
// zrfilechanneloutcomes.h): the statuses 0, 1, 2, 3, 6, 7 and 8 and the
// reasons 10001 to 10013, each published under its "/file_channel/..." path
// by the metric manager, in code order.
//
// A ZrFileTransferMetrics is an empty handle: constructing one makes sure
// the shared ZrFileTransferMetrics::Impl exists, which then lives (and stays
// registered with the metric manager) until the process ends. count adds 1
// to the counter of the status; a status without a counter goes to the
// counter of the error number when that is not 0 and has one, and anything
// else to the catch-all 10013 ("err_sys_temp_program_error").
//
// Thread safety: any thread. The counters are fixed once the Impl is built;
// each increment is one atomic addition.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "metric/zrcountermetric.h"
#include "metric/zrmetricprovider.h"

class ZrFileTransferMetrics {
 public:
  class Impl;

  // Creates the shared counters on first use.
  ZrFileTransferMetrics();

  // Adds 1 to the counter of the pair (see the file comment).
  void count(int32_t status, int32_t errorNumber);
  // The current value of the counter of code (a status or a reason); 0 for
  // a code without a counter.
  static int64_t value(int32_t code);
};

class ZrFileTransferMetrics::Impl : public ZrMetricProvider {
 public:
  // The one instance, built and registered on first use.
  static Impl& instance();

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The twenty counters in code order.
  std::vector<ZrMetric*> getMetrics() override;

  // The counter the pair counts under (never null).
  ZrCounterMetric* counterFor(int32_t status, int32_t errorNumber);
  // The counter of code; null when it has none.
  const ZrCounterMetric* find(int32_t code) const;

 private:
  Impl();
  ~Impl() override;

  // Filled by the constructor and never changed afterwards.
  std::map<int32_t, std::unique_ptr<ZrCounterMetric>> m_counters;
  std::vector<ZrMetric*> m_metrics;
};
