#include "share/zrshareupdatenotificationrequest.h"

#include "object/zrrecordaccess.h"

ZrShareUpdateNotificationRequest::~ZrShareUpdateNotificationRequest() = default;

void ZrShareUpdateNotificationRequest::exchange(ZrRecordExchange& ex) {
  ZrShareRequestBase::exchange(ex);
  exchangeBoolField(ex, "cc_sender", m_ccSender);
  exchangeStringField(ex, "email_body", m_emailBody);
  exchangeStringField(ex, "permset_key", m_permsetKey);
}
