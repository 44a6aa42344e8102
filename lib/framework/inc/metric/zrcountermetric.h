#pragma once
// ZrCounterMetric: a metric that counts something that happened; it only
// grows. Record type "ZrCounterMetric" (parent "ZrMetric").
//
// Thread safety: incr is one atomic addition and may be called from any
// thread.

#include <cstdint>
#include <string>

#include "metric/zrmetric.h"

class ZrCounterMetric : public ZrMetric {
 public:
  ZrCounterMetric() = default;
  explicit ZrCounterMetric(const std::wstring& path) : ZrMetric(path) {}
  ~ZrCounterMetric() override;

  // Adds amount to the value.
  void incr(int64_t amount) { m_value.fetch_add(amount, std::memory_order_relaxed); }
};
