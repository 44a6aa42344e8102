#include "account/zrweblinkrecipient.h"

#include "log/zrlog.h"
#include "object/zrrecordaccess.h"

namespace {

constexpr wchar_t kRecipientLoggerName[] = L"libclient.ZrWebLinkRecipient";
constexpr wchar_t kAtSign = L'@';

}  // namespace

void ZrWebLinkRecipient::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  exchangeStringFieldWithDefault(ex, kEmailField, m_email, kFlags);
  exchangeStringFieldWithDefault(ex, kFirstNameField, m_firstName, kFlags);
  exchangeStringFieldWithDefault(ex, kLastNameField, m_lastName, kFlags);
}

bool ZrWebLinkRecipient::hasValidEmail() const {
  const size_t at = m_email.find(kAtSign);
  const bool valid = at != std::wstring::npos && at != 0 && at + 1 != m_email.size() &&
                     m_email.find(kAtSign, at + 1) == std::wstring::npos;
  if (!valid) {
    static ZrLogger* const s_log = zrGetLogger(kRecipientLoggerName);
    ZR_LOG(s_log, ZR_LOG_DEBUG1,
           L"Invalid email address: " << m_email
                                      << L" Must have exactly 1 '@' symbol preceded by a local name and followed by "
                                         L"a domain");
  }
  return valid;
}
