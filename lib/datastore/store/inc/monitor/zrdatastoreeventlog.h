#pragma once
// ZrDatastoreEventLog: a datastore object holding an ordered list of
// aggregation events. Record type "ZrDatastoreEventLog" (parent
// "ZrDatastoreObject"): the list under "events", encoded as the fields of
// an event are (ten-digit element names, read up to the first missing or
// unreadable one); a missing "events" fails the load.
//
// Thread safety: none; as every datastore object.

#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "monitor/zraggregationevent.h"

class ZrDatastoreEventLog : public ZrDatastoreObject {
 public:
  ZrDatastoreEventLog() = default;
  ~ZrDatastoreEventLog() override;
  ZrDatastoreEventLog(const ZrDatastoreEventLog&) = default;
  ZrDatastoreEventLog& operator=(const ZrDatastoreEventLog&) = default;

  void exchange(ZrRecordExchange& ex) override;

  void addEvent(const ZrAggregationEvent& event) { m_events.push_back(event); }
  const std::vector<ZrAggregationEvent>& getEvents() const { return m_events; }

 private:
  std::vector<ZrAggregationEvent> m_events;
};
