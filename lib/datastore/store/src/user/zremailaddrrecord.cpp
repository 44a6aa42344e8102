#include "user/zremailaddrrecord.h"

#include "object/zrrecordaccess.h"

ZrEmailAddrRecord::~ZrEmailAddrRecord() = default;

void ZrEmailAddrRecord::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringField(ex, "addr", m_addr);
  exchangeBoolField(ex, "verified", m_verified);
  exchangeBoolField(ex, "primary", m_primary);
  exchangeBoolField(ex, "resolved", m_resolved);
}
