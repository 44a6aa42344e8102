#pragma once
// ZrAggregationEvent: a small, flat, ordered list of text key/value pairs
// describing one thing that happened (a remote-volume login, a completed
// upload), handed to the platform monitor agent, which sends its text form
// to the monitoring server. Keys may repeat; fields keep the order they were
// added in.
//
// Text form: "key=value" for each field, joined by one tab, then one line
// feed ("vers=1\tname=proxy_upload\ttimestamp=1700000000\n"); keys and values
// are not escaped, but their control characters (tab and line feed among
// them) become '?', so that a value cannot end the line or add a field; an
// event without fields gives "\n".
//
// Record type "ZrAggregationEvent": the list under "event-elems", element i
// under its ten-digit index ("0000000000" ...), read from 0 up to the first
// missing or unreadable element; a missing "event-elems" fails the load.
//
// Thread safety: none; an event is built on one thread and then only read.

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/zraggregationeventfield.h"
#include "object/zrobject.h"

class ZrAggregationEvent : public ZrObject {
 public:
  // No fields.
  ZrAggregationEvent() = default;
  // "vers" = "1", "name" = the name and "timestamp" = the wall-clock
  // seconds since 1970 of ZrClock::current(), in that order.
  explicit ZrAggregationEvent(const std::wstring& name);
  ~ZrAggregationEvent() override;
  ZrAggregationEvent(const ZrAggregationEvent&) = default;
  ZrAggregationEvent& operator=(const ZrAggregationEvent&) = default;

  void exchange(ZrRecordExchange& ex) override;

  void addField(const std::wstring& key, const std::wstring& value);
  // The value as decimal text.
  void addIntField(const std::wstring& key, int64_t value);

  const std::vector<ZrAggregationEventField>& getFields() const { return m_fields; }
  // The text form (see above).
  std::wstring toString() const;

 private:
  std::vector<ZrAggregationEventField> m_fields;
};
