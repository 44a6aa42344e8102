#include "metric/zrgaugemetric.h"

#include "log/zrlog.h"

namespace {

ZrLogger* metricLog() {
  static ZrLogger* const logger = zrGetLogger(L"framework.metric");
  return logger;
}

}  // namespace

ZrGaugeMetric::~ZrGaugeMetric() = default;

bool ZrGaugeMetric::decr(int64_t amount) {
  int64_t value = m_value.load(std::memory_order_relaxed);
  while (static_cast<uint64_t>(amount) <= static_cast<uint64_t>(value)) {
    if (m_value.compare_exchange_weak(value, value - amount, std::memory_order_relaxed)) return true;
  }
  ZR_LOG_LOC(metricLog(), ZR_LOG_ERROR,
             L"ZrGaugeMetric::decr - underflow detected for metric " << L"path=" << getPath() << L" val=" << value);
  return false;
}
