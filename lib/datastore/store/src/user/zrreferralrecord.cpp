#include "user/zrreferralrecord.h"

#include "object/zrrecordaccess.h"

ZrReferralRecord::~ZrReferralRecord() = default;

void ZrReferralRecord::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringField(ex, "partner", m_partner);
  exchangeStringField(ex, "product", m_product);
  exchangeInt64Field(ex, "timestamp", m_timestamp);
}
