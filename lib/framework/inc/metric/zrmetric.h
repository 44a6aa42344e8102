#pragma once
// ZrMetric: one named 64-bit number published through a metric provider,
// the base of ZrCounterMetric (a count that only grows) and ZrGaugeMetric (a
// level that is set, raised and lowered). The name is a '/'-separated path
// ("/connection/opened", "gauge:/uptime"); the value starts at 0. A metric is
// also a record type: its record holds "path" and "value", both required.
//
// Thread safety: the value is one atomic 64-bit word; every change replaces
// it whole and readers (the metrics endpoint) read it without a lock from
// any thread. The path is set before the metric is published and only read
// afterwards; setPath and loading a record are not to race with readers.

#include <atomic>
#include <cstdint>
#include <string>

#include "object/zrobject.h"
#include "util/zrpath.h"

class ZrMetric : public ZrObject {
 public:
  // Empty path, value 0.
  ZrMetric();
  // The path parsed with the separator '/', value 0.
  explicit ZrMetric(const std::wstring& path);
  ZrMetric(const ZrMetric&) = delete;
  ZrMetric& operator=(const ZrMetric&) = delete;
  ~ZrMetric() override;

  // "path" and "value" after the ZrObject fields; both required.
  void exchange(ZrRecordExchange& ex) override;

  // Replaces the path (parsed with '/').
  void setPath(const std::wstring& path);
  const ZrPath& getPath() const { return m_path; }
  int64_t getValue() const { return m_value.load(std::memory_order_relaxed); }

 protected:
  // On a cache line of its own: metrics are created one after another and
  // counted from many threads, and neighbours must not slow each other down.
  alignas(64) std::atomic<int64_t> m_value{0};

 private:
  ZrPath m_path;
};
