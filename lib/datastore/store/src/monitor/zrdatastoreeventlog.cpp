/*
 * Hands the event list to a ZrRecordExchange after the base class has exchanged its own.
 */
#include "monitor/zrdatastoreeventlog.h"

#include "object/zrrecordaccess.h"

ZrDatastoreEventLog::~ZrDatastoreEventLog() = default;

void ZrDatastoreEventLog::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeObjectVectorField(ex, "events", m_events);
}
