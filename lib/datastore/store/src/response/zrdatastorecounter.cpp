#include "response/zrdatastorecounter.h"

#include "object/zrrecordaccess.h"

ZrDatastoreCounter::ZrDatastoreCounter() { setAccessFlags(kCounterAccessFlags); }

ZrDatastoreCounter::~ZrDatastoreCounter() = default;

void ZrDatastoreCounter::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt64Field(ex, "val", m_value);
}
