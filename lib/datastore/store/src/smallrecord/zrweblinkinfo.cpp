#include "smallrecord/zrweblinkinfo.h"

#include <cstdint>

#include "crypto/zrhash.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace {

ZrLogger* objectLogger() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.datastore_object");
  return logger;
}

// An optional value field whose default is the empty value.
void exchangeValueField(ZrRecordExchange& ex, const char* name, ZrValue& member) {
  if (ex.isLoading()) {
    member = ZrValue();
    const ZrRecordField field = ex.record().lookupField(name);
    if (field.isValid() && field.getValue(member)) {
      member.makeCompact();  // independent of the record's buffer
    } else {
      member = ZrValue();
    }
    return;
  }
  if (ex.record().lookupField(name).isValid() || member.getKind() != ZrValue::kNull) {
    ex.record().getField(name).setValue(member, ZrRecordAccess::kKeepFlags);
  }
}

}  // namespace

ZrWebLinkInfo::~ZrWebLinkInfo() = default;

void ZrWebLinkInfo::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32FieldWithDefault(ex, "ac", m_ac, 0, ZrRecordAccess::kKeepFlags);
  exchangeInt64FieldWithDefault(ex, "exp", m_exp, 0, ZrRecordAccess::kKeepFlags);
  exchangeBoolFieldWithDefault(ex, "notifyEnabled", m_notifyEnabled, false, ZrRecordAccess::kKeepFlags);
  exchangeValueField(ex, "wl_pwsalt", m_passwordSalt);
  exchangeValueField(ex, "wl_pwhash", m_passwordHash);
}

bool ZrWebLinkInfo::hasPassword() const {
  return m_passwordSalt.getKind() != ZrValue::kNull && m_passwordHash.getKind() != ZrValue::kNull;
}

void ZrWebLinkInfo::setPassword(const std::wstring& password) {
  ZrHash* hash = ZrHash::instance();
  uint8_t salt[kSaltSize];
  hash->randomFill(salt, sizeof salt);
  uint8_t digest[kDigestSize];
  if (!hash->digestWithSalt(password, salt, sizeof salt, digest)) {
    ZR_THROW(objectLogger(), ZrException(L"ZrException", L"link password digest failed"));
  }
  m_passwordSalt = ZrValue(salt, static_cast<uint32_t>(sizeof salt));
  m_passwordHash = ZrValue(digest, static_cast<uint32_t>(sizeof digest));
}

void ZrWebLinkInfo::clearPassword() {
  m_passwordSalt = ZrValue();
  m_passwordHash = ZrValue();
}
