#include "account/zrweblinknotification.h"

#include "field/zrcloudrecordfields.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"

namespace {

constexpr wchar_t kNotificationLoggerName[] = L"libclient.ZrWebLinkNotification";

ZrLogger* notificationLogger() {
  static ZrLogger* const s_log = zrGetLogger(kNotificationLoggerName);
  return s_log;
}

// The recipient list: optional, rewritten when present, created only when
// the list is not empty; loading keeps the entries before the first that is
// missing or does not load.
void exchangeRecipientList(ZrRecordExchange& ex, const char* name, std::vector<ZrWebLinkRecipient>& member) {
  if (ex.isLoading()) {
    member.clear();
    const int status = ZrRecordAccess::getVector(ex.record(), name, [&member](const ZrRecordField& field) -> bool {
      ZrWebLinkRecipient recipient;
      if (!ZrRecordAccess::loadObject(field, recipient)) return false;
      member.push_back(std::move(recipient));
      return true;
    });
    if (status != ZrRecordAccess::kFound) member.clear();
    return;
  }
  if (!ex.record().lookupField(name).isValid() && member.empty()) return;
  ZrRecordAccess::setVector(ex.record(), name, member.size(), [&member](size_t i, ZrRecordField& field) {
    ZrRecordAccess::saveObject(field, member[i], ZrRecordAccess::kKeepFlags);
  });
}

}  // namespace

ZrWebLinkNotification::~ZrWebLinkNotification() = default;

void ZrWebLinkNotification::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  exchangeRecipientList(ex, kRecipientListField, m_recipients);
  exchangeStringFieldWithDefault(ex, kEmailMessageField, m_emailMessage, kFlags);
  exchangeStringFieldWithDefault(ex, kPublicLinkField, m_publicLink, kFlags);
  zr_cloud_fields::exchangeOptionalPathField(ex, kLinkDsIdField, m_linkDsId, kFlags);
}

bool ZrWebLinkNotification::addRecipient(const ZrWebLinkRecipient& recipient) {
  if (!recipient.hasValidEmail()) {
    ZR_LOG_LOC(notificationLogger(), ZR_LOG_ERROR,
               L"Invalid Add of Recipient with email(\"" << recipient.getEmail()
                                                         << L"\"). Recipient must have a valid email address");
    return false;
  }
  if (!m_recipients.empty()) {
    ZR_LOG_LOC(notificationLogger(), ZR_LOG_ERROR,
               L"Invalid Add more of one recipient,  email(\"" << recipient.getEmail() << L"\"). ");
  }
  m_recipients.push_back(recipient);
  return true;
}
