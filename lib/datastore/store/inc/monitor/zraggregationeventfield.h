#pragma once
// ZrAggregationEventField: one key and value of an aggregation event, both
// text. Record type "ZrAggregationEventField": fields "f-key" and "f-val",
// both required when loaded.
//
// Thread safety: none; a plain value.

#include <string>

#include "object/zrobject.h"

class ZrAggregationEventField : public ZrObject {
 public:
  ZrAggregationEventField() = default;
  ZrAggregationEventField(std::wstring key, std::wstring value);
  ~ZrAggregationEventField() override;
  ZrAggregationEventField(const ZrAggregationEventField&) = default;
  ZrAggregationEventField& operator=(const ZrAggregationEventField&) = default;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getKey() const { return m_key; }
  const std::wstring& getValue() const { return m_value; }

 private:
  std::wstring m_key;
  std::wstring m_value;
};
