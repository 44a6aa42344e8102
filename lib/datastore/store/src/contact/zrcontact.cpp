/*
 * Stores a contact's names, addresses and phones and cleans up text as it is set. The setters
 * trim, and setEmailAddr also lowercases, but exchange reads and writes the members directly, so
 * loaded text is not normalised. The keyed maps of emails and phones are exchanged separately from
 * the single address and the primary entries.
 */
#include "contact/zrcontact.h"

#include "contact/zrcontactutil.h"
#include "dsobject/zrobjectmap.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"

namespace {

ZrLogger* contactLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.contact");
  return log;
}

// A keyed map: a load never fails (a missing or damaged map is empty); a save
// keeps the fields of entries that left the map as nulls.
template <class Map>
void exchangeKeyedMap(ZrRecordExchange& ex, const char* name, Map& map) {
  if (ex.isLoading()) {
    zrLoadObjectMap(ex.record(), name, map);
  } else {
    zrSaveObjectMap(ex.record(), name, map);
  }
}

}  // namespace

ZrContact::~ZrContact() = default;

void ZrContact::exchange(ZrRecordExchange& ex) {
  // Base fields go first, in loading and saving alike.
  ZrDatastoreObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, "source", m_source, ZrRecordAccess::kKeepFlags);
  exchangeBoolField(ex, "resolve_queued", m_resolveQueued);
  exchangeBoolField(ex, "autoresolve", m_autoResolve);
  exchangeInt32Field(ex, "user_id", m_userId);
  exchangeStringField(ex, "zr_display", m_displayName);
  exchangeStringField(ex, "first_name", m_firstName);
  exchangeStringField(ex, "last_name", m_lastName);
  exchangeStringField(ex, "email_addr", m_emailAddr);
  exchangeKeyedMap(ex, "emails", m_emails);
  exchangeStringFieldWithDefault(ex, "primary_email", m_primaryEmail, ZrRecordAccess::kKeepFlags);
  exchangeKeyedMap(ex, "phones", m_phones);
  exchangeStringFieldWithDefault(ex, "primary_phone", m_primaryPhone, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "photo", m_photo, ZrRecordAccess::kKeepFlags);
}

void ZrContact::setFirstName(const std::wstring& name) {
  m_firstName = name;
  trimWhitespace(m_firstName);
}

void ZrContact::setLastName(const std::wstring& name) {
  m_lastName = name;
  trimWhitespace(m_lastName);
}

void ZrContact::setEmailAddr(const std::wstring& address) {
  m_emailAddr = address;
  trimWhitespace(m_emailAddr);
  toLowerInPlace(m_emailAddr);
}

// The first entry under a key wins: a second one is logged and dropped, and the caller gets no
// sign of it. Neither the primary email nor the single address is changed.
void ZrContact::addEmail(const std::wstring& key, const ZrEmail& email) {
  if (m_emails.count(key) != 0) {
    ZR_LOG_LOC(contactLog(), ZR_LOG_ERROR,
               L"addEmail - ZrEmail already exists in contact" << getDsId().getPath() << L" with key " << key);
    return;
  }
  ZR_LOG(contactLog(), ZR_LOG_DEBUG2, L"Adding Email to email map with key " << key);
  m_emails.emplace(key, email);
}
