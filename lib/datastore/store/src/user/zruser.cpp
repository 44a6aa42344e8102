#include "user/zruser.h"

#include <ostream>

#include "contact/zrcontactutil.h"
#include "dsobject/zrobjectmap.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace {

ZrLogger* userLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.user");
  return log;
}

// A keyed map whose load never fails: a missing or damaged map is empty.
template <class Map>
void exchangeUserKeyedMap(ZrRecordExchange& ex, const char* name, Map& map) {
  if (ex.isLoading()) {
    zrLoadObjectMap(ex.record(), name, map);
  } else {
    zrSaveObjectMap(ex.record(), name, map);
  }
}

// A keyed map that must be there: always written, even empty; a missing or
// damaged one fails the load after the map has been emptied.
template <class Map>
void exchangeRequiredKeyedMap(ZrRecordExchange& ex, const char* name, Map& map) {
  if (ex.isLoading()) {
    const int status = zrLoadObjectMap(ex.record(), name, map);
    if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
    return;
  }
  if (!ex.record().lookupField(name).isValid()) ex.record().getField(name).makeRecord(ZrRecord::kDefaultTocCapacity);
  zrSaveObjectMap(ex.record(), name, map);
}

// A map of booleans held directly in the fields of one nested record; keys
// that left the map become null fields. A load that meets anything but a
// boolean (or null) leaves the map empty.
void exchangeBoolMap(ZrRecordExchange& ex, const char* name, ZrUser::NotifiedMap& map) {
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    map.clear();
    const ZrRecordField field = record.lookupField(name);
    ZrRecord nested(ZrRecord::kUnbound);
    if (!field.isValid() || !field.getRecord(nested)) return;
    for (ZrRecordFieldIterator it = nested.beginFields(); it.hasNext(); ++it) {
      it.next();
      const ZrRecordField& entry = it.field();
      if (entry.getType() == ZrValue::kNull) continue;
      bool value = false;
      if (!entry.getBool(value)) {
        map.clear();
        return;
      }
      map.insert_or_assign(zr::utf8ToWideLenient(entry.getName()), value);
    }
    return;
  }
  ZrRecord nested(ZrRecord::kUnbound);
  if (!zrBeginMapSave(record, name, map, nested)) return;
  for (const auto& [key, value] : map) {
    const std::string utf8 = zr::wstringToUtf8String(key);
    nested.getField(utf8.c_str()).setBool(value, ZrRecordAccess::kKeepFlags);
  }
}

}  // namespace

ZrUser::~ZrUser() = default;

void ZrUser::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt32Field(ex, "userid", m_userId);
  exchangeRequiredValueField(ex, "password_salt", m_passwordSalt);
  exchangeRequiredValueField(ex, "password_hash", m_passwordHash);
  exchangeStringField(ex, "displayname", m_displayName);
  exchangeStringField(ex, "firstname", m_firstName);
  exchangeStringField(ex, "lastname", m_lastName);
  exchangeInt32Field(ex, "creationdate", m_creationDate);
  exchangeInt32Field(ex, "roles", m_roles);
  exchangeInt32Field(ex, "volid", m_volumeId);
  exchangePathField(ex, "file_server_path", m_fileServerPath);
  exchangeUserKeyedMap(ex, "referral_map", m_referrals);
  exchangeRequiredKeyedMap(ex, "email_addrs", m_emailAddrs);
  exchangeInt32FieldWithDefault(ex, "generation", m_generation, 0, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "partner", m_partner, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "partner_userid", m_partnerUserId, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "locale", m_locale, ZrRecordAccess::kKeepFlags);
  exchangeBoolMap(ex, "notified_map", m_notified);
}

void ZrUser::setDisplayName(const std::wstring& name) {
  m_displayName = name;
  trimWhitespace(m_displayName);
}

void ZrUser::setFirstName(const std::wstring& name) {
  m_firstName = name;
  trimWhitespace(m_firstName);
}

void ZrUser::setLastName(const std::wstring& name) {
  m_lastName = name;
  trimWhitespace(m_lastName);
}

void ZrUser::addEmailAddr(const std::wstring& address, bool primary) {
  std::wstring addr = address;
  toLowerInPlace(addr);
  trimWhitespace(addr);
  if (getUserId() == kUnassignedUserId) {
    ZR_LOG(userLog(), ZR_LOG_INFO, L"adding email addr " << addr << L" to user uninitialized id");
  } else {
    ZR_LOG(userLog(), ZR_LOG_INFO, L"adding email addr " << addr << L" to user with id " << getUserId());
  }
  if (m_emailAddrs.count(addr) != 0) {
    ZR_LOG_LOC(userLog(), ZR_LOG_ERROR, L"email address " << addr << L" already present in user");
    return;
  }
  if (primary) {
    for (auto& [key, record] : m_emailAddrs) {
      if (!record.isPrimary()) continue;
      ZR_LOG(userLog(), ZR_LOG_INFO,
             L"addEmailAddr: changing primary from " << record.getAddr() << L" to new addr " << addr);
      record.setPrimary(false);
    }
  }
  ZrEmailAddrRecord record;
  record.setAddr(addr);
  record.setVerified(true);
  record.setPrimary(primary);
  record.setResolved(false);
  m_emailAddrs.emplace(addr, record);
}

std::wstring ZrUser::getEmailAddr() const {
  for (const auto& [key, record] : m_emailAddrs) {
    if (record.isPrimary()) return record.getAddr();
  }
  ZR_LOG_LOC(userLog(), ZR_LOG_ERROR, L"no primary email found for user with ID " << getUserId());
  throw ZrDatastoreException(L"no primary email addr found");
}

const ZrEmailAddrRecord& ZrUser::getEmailAddrRecord(const std::wstring& address) const {
  std::wstring addr = address;
  toLowerInPlace(addr);
  const auto it = m_emailAddrs.find(addr);
  if (it == m_emailAddrs.end()) {
    ZR_LOG_LOC(userLog(), ZR_LOG_ERROR, L"addr not found: " << addr);
    throw ZrDatastoreException(L"invalid email address");
  }
  return it->second;
}

ZrEmailAddrRecord& ZrUser::getEmailAddrRecord(const std::wstring& address) {
  return const_cast<ZrEmailAddrRecord&>(static_cast<const ZrUser&>(*this).getEmailAddrRecord(address));
}

void ZrUser::setUsername(const std::wstring& address) {
  ZR_LOG(userLog(), ZR_LOG_DEBUG2, L"note - setUsername deprecated.  Use addEmailAddr ()");
  addEmailAddr(address, true);
}

std::wstring ZrUser::getUsername() const {
  ZR_LOG(userLog(), ZR_LOG_DEBUG2, L"note - getUsername deprecated.  Use getEmailAddr ()");
  return getEmailAddr();
}

std::wostream& operator<<(std::wostream& os, const ZrUser& user) {
  // The salt and the digest are left out: secrets never reach a log line.
  const std::wstring username = user.getUsername();  // throws before anything is written
  return os << L"username=" << username << L" displayname=" << user.getDisplayName() << L" firstname="
            << user.getFirstName() << L" lastname=" << user.getLastName() << L" creationdate=" << user.getCreationDate()
            << L" userId=" << user.getUserId() << L" roles=" << user.getRoles() << L" volumeId=" << user.getVolumeId()
            << L" fileServerPath=" << user.getFileServerPath() << L" generation=" << user.getGeneration()
            << L" partner=" << user.getPartner() << L" partnerUserId=" << user.getPartnerUserId() << L" locale="
            << user.getLocale();
}

std::wostream& operator<<(std::wostream& os, const ZrUser* user) {
  if (user == nullptr) return os << L"null";
  return os << *user;
}
