/*
 * Holds one key and value pair of an event; exchange handles the base class first, then the fields
 * f-key and f-val.
 */
#include "monitor/zraggregationeventfield.h"

#include <utility>

#include "object/zrrecordaccess.h"

ZrAggregationEventField::ZrAggregationEventField(std::wstring key, std::wstring value)
    : m_key(std::move(key)), m_value(std::move(value)) {}

ZrAggregationEventField::~ZrAggregationEventField() = default;

void ZrAggregationEventField::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringField(ex, "f-key", m_key);
  exchangeStringField(ex, "f-val", m_value);
}
