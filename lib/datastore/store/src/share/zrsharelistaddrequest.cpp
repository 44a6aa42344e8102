#include "share/zrsharelistaddrequest.h"

#include "contact/zrcontactutil.h"
#include "object/zrrecordaccess.h"

ZrShareListAddRequest::ZrShareListAddRequest() : ZrShareRequestBase(L"pending_shares") {}

ZrShareListAddRequest::~ZrShareListAddRequest() = default;

void ZrShareListAddRequest::exchange(ZrRecordExchange& ex) {
  ZrShareRequestBase::exchange(ex);
  exchangeStringField(ex, "recip_name", m_recipName);
  exchangeStringField(ex, "permset_key", m_permsetKey);
  exchangeBoolField(ex, "send_email", m_sendEmail);
  exchangeBoolFieldWithDefault(ex, "notified", m_notified, false, ZrRecordAccess::kKeepFlags);
  exchangeStringField(ex, "email_msg", m_emailMsg);
}

void ZrShareListAddRequest::setRecipName(const std::wstring& name) {
  m_recipName = name;
  toLowerInPlace(m_recipName);
}
