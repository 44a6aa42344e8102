#include "metric/zrmetric.h"

#include "object/zrrecordaccess.h"

ZrMetric::ZrMetric() = default;

ZrMetric::ZrMetric(const std::wstring& path) : m_path(path, L'/') {}

ZrMetric::~ZrMetric() = default;

void ZrMetric::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangePathField(ex, "path", m_path);
  int64_t value = getValue();
  exchangeInt64Field(ex, "value", value);
  if (ex.isLoading()) m_value.store(value, std::memory_order_relaxed);
}

void ZrMetric::setPath(const std::wstring& path) { m_path = ZrPath(path, L'/'); }
