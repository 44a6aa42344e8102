#include "share/zrsharelistrmvrequest.h"

#include "contact/zrcontactutil.h"
#include "object/zrrecordaccess.h"

ZrShareListRmvRequest::ZrShareListRmvRequest() : ZrShareRequestBase(L"pending_unshares") {}

ZrShareListRmvRequest::~ZrShareListRmvRequest() = default;

void ZrShareListRmvRequest::exchange(ZrRecordExchange& ex) {
  ZrShareRequestBase::exchange(ex);
  exchangeStringField(ex, "recip_name", m_recipName);
  exchangeStringField(ex, "permset_key", m_permsetKey);
  exchangeBoolFieldWithDefault(ex, "send_email", m_sendEmail, false, ZrRecordAccess::kKeepFlags);
}

void ZrShareListRmvRequest::setRecipName(const std::wstring& name) {
  m_recipName = name;
  toLowerInPlace(m_recipName);
}
