#pragma once
// ZrContact: one address-book entry of the datastore. Besides its names and
// main address it keeps keyed maps of e-mail addresses ("emails") and phone
// numbers ("phones"), with the key of the primary entry of each, and the id
// of the registered user the contact is (-1 for none), which the service
// fills in when "autoresolve" asks it to match the address.
//
// The application keys "emails" by the decimal numbers 1, 2, 3 ... in list
// order; readers find the primary entry by comparing keys with
// "primary_email" without regard to case. Map keys order by UTF-16 code
// units and are limited to characters up to U+FFFF.
//
// Name setters trim whitespace; the main address is also lower-cased. A map
// that cannot be loaded leaves the contact with an empty map, never an error.
//
// Thread safety: none; a contact belongs to one thread at a time.

#include <cstdint>
#include <map>
#include <string>

#include "contact/zremail.h"
#include "contact/zrphone.h"
#include "dsobject/zrdatastoreobject.h"
#include "text/zrunicode.h"

class ZrContact : public ZrDatastoreObject {
 public:
  static constexpr int32_t kNoUser = -1;

  using Emails = std::map<std::wstring, ZrEmail, zr::Utf16Less>;
  using Phones = std::map<std::wstring, ZrPhone, zr::Utf16Less>;

  ZrContact() = default;
  ZrContact(const ZrContact&) = default;
  ZrContact& operator=(const ZrContact&) = default;
  ~ZrContact() override;

  void exchange(ZrRecordExchange& ex) override;

  // Copy the text into the field and trim it.
  void setFirstName(const std::wstring& name);
  void setLastName(const std::wstring& name);
  // Copies the address, trims it and lower-cases A-Z.
  void setEmailAddr(const std::wstring& address);

  // Adds a copy of the address under the key. A key already present keeps
  // its address; the duplicate is logged as an error.
  void addEmail(const std::wstring& key, const ZrEmail& email);

  const std::wstring& getFirstName() const { return m_firstName; }
  const std::wstring& getLastName() const { return m_lastName; }
  const std::wstring& getEmailAddr() const { return m_emailAddr; }

  const std::wstring& getSource() const { return m_source; }
  void setSource(const std::wstring& source) { m_source = source; }
  bool isResolveQueued() const { return m_resolveQueued; }
  void setResolveQueued(bool queued) { m_resolveQueued = queued; }
  bool getAutoResolve() const { return m_autoResolve; }
  void setAutoResolve(bool autoResolve) { m_autoResolve = autoResolve; }
  int32_t getUserId() const { return static_cast<int32_t>(m_userId); }
  void setUserId(int32_t userId) { m_userId = static_cast<uint32_t>(userId); }
  const std::wstring& getDisplayName() const { return m_displayName; }
  void setDisplayName(const std::wstring& name) { m_displayName = name; }
  const Emails& getEmails() const { return m_emails; }
  Emails& getEmails() { return m_emails; }
  const std::wstring& getPrimaryEmail() const { return m_primaryEmail; }
  void setPrimaryEmail(const std::wstring& key) { m_primaryEmail = key; }
  const Phones& getPhones() const { return m_phones; }
  Phones& getPhones() { return m_phones; }
  const std::wstring& getPrimaryPhone() const { return m_primaryPhone; }
  void setPrimaryPhone(const std::wstring& key) { m_primaryPhone = key; }
  const std::wstring& getPhoto() const { return m_photo; }
  void setPhoto(const std::wstring& photo) { m_photo = photo; }

 private:
  std::wstring m_source;
  bool m_resolveQueued = false;
  bool m_autoResolve = false;
  uint32_t m_userId = 0xFFFFFFFFu;
  std::wstring m_displayName;
  std::wstring m_firstName;
  std::wstring m_lastName;
  std::wstring m_emailAddr;
  Emails m_emails;
  std::wstring m_primaryEmail;
  Phones m_phones;
  std::wstring m_primaryPhone;
  std::wstring m_photo;
};
