#include "login/zrlogininfo.h"

#include <sstream>

#include "crypto/zrhash.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* loginInfoLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.login_manager");
  return s_log;
}

static_assert(ZrLoginInfo::kHashMd5 == ZrHash::kMd5 && ZrLoginInfo::kHashSha1 == ZrHash::kSha1,
              "the login's digest numbers are ZrHash's");

// Field flags of "disabled".
constexpr uint8_t kDisabledFlags = 0x80;

// An optional binary field: absent when empty, empty when absent.
void exchangeOptionalBytes(ZrRecordExchange& ex, const char* name, std::vector<uint8_t>& member) {
  if (!ex.isLoading()) {
    if (!member.empty()) {
      ex.record().getField(name).setValue(ZrValue(member.data(), static_cast<uint32_t>(member.size())),
                                          ZrRecordAccess::kKeepFlags);
    }
    return;
  }
  member.clear();
  const ZrRecordField field = ex.record().lookupField(name);
  ZrValue value;
  if (!field.isValid() || !field.getValue(value)) return;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  value.getBinary(bytes, length);
  if (bytes != nullptr) member.assign(bytes, bytes + length);
}

}  // namespace

ZrLoginInfo::ZrLoginInfo() = default;
ZrLoginInfo::~ZrLoginInfo() = default;

bool ZrLoginInfo::operator==(const ZrLoginInfo& other) const {
  return m_domain == other.m_domain && m_userName == other.m_userName && m_password == other.m_password &&
         m_passwordSalt == other.m_passwordSalt && m_passwordHash == other.m_passwordHash &&
         m_displayName == other.m_displayName && m_userId == other.m_userId && m_disabled == other.m_disabled;
}

void ZrLoginInfo::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, "domain", m_domain, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "usr", m_userName, ZrRecordAccess::kKeepFlags);
  exchangeOptionalBytes(ex, "pwdsalt", m_passwordSalt);
  exchangeOptionalBytes(ex, "pwdhash", m_passwordHash);
  exchangeStringFieldWithDefault(ex, "displayName", m_displayName, ZrRecordAccess::kKeepFlags);
  auto uid = static_cast<uint32_t>(m_userId);
  exchangeInt32FieldWithDefault(ex, "uid", uid, static_cast<uint32_t>(kNoUserId), ZrRecordAccess::kKeepFlags);
  m_userId = static_cast<int32_t>(uid);
  exchangeBoolFieldWithDefault(ex, "disabled", m_disabled, false, kDisabledFlags);
}

void ZrLoginInfo::clear() {
  m_domain.clear();
  m_userName.clear();
  m_password.clear();
  m_passwordSalt.clear();
  m_passwordHash.clear();
  m_displayName.clear();
  m_userId = kNoUserId;
  m_disabled = false;
}

bool ZrLoginInfo::hashPassword(int algorithm) {
  if (m_password.empty()) return true;
  bool hashed = false;
  if (algorithm == kHashSha1 || algorithm == kHashMd5) {
    if (algorithm == kHashMd5) {
      ZR_LOG(loginInfoLog(), ZR_LOG_WARNING, L"the service asks for MD5 password digests; SHA-1 is preferred");
    }
    const std::string utf8 = zr::toNarrow(m_password);
    const int size = ZrHash::digestSize(algorithm);
    std::vector<uint8_t> digest(static_cast<size_t>(size));
    if (size > 0 && ZrHash::instance()->digest(algorithm, m_passwordSalt.data(), m_passwordSalt.size(), utf8.data(),
                                               utf8.size(), digest.data())) {
      m_passwordHash = std::move(digest);
      hashed = true;
    }
  } else {
    ZR_LOG_LOC(loginInfoLog(), ZR_LOG_ERROR, L"refusing to keep a password with digest algorithm " << algorithm);
  }
  // The clear password goes whatever the outcome: only the digest travels.
  std::fill(m_password.begin(), m_password.end(), L'\0');
  m_password.clear();
  return hashed;
}

std::wstring ZrLoginInfo::toString() const {
  std::wostringstream os;
  os << L"(ZrLoginInfo: domain='" << m_domain << L"' username='" << m_userName
     << L"' passwordSalt=<not shown> passwordHash=<not shown> displayname='" << m_displayName << L"')";
  return os.str();
}
