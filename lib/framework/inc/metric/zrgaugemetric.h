#pragma once
// ZrGaugeMetric: a metric that holds a level (open connections, pending
// dependencies, seconds of uptime): set, raised by one and lowered. Lowering
// it below zero is refused and logged as an underflow instead. Record type
// "ZrGaugeMetric" (parent "ZrMetric").
//
// Thread safety: every change is one atomic replacement of the whole value
// and may be called from any thread; decr compares and subtracts in one
// step, so two threads never take the level below zero together.

#include <cstdint>
#include <string>

#include "metric/zrmetric.h"

class ZrGaugeMetric : public ZrMetric {
 public:
  ZrGaugeMetric() = default;
  explicit ZrGaugeMetric(const std::wstring& path) : ZrMetric(path) {}
  ~ZrGaugeMetric() override;

  void set(int64_t value) { m_value.store(value, std::memory_order_relaxed); }
  // Adds one.
  void incr() { m_value.fetch_add(1, std::memory_order_relaxed); }
  // Subtracts amount when it is not greater than the value (both compared
  // as unsigned 64-bit numbers); otherwise leaves the value and logs the
  // underflow at level 5. False when it was refused.
  bool decr(int64_t amount);
};
