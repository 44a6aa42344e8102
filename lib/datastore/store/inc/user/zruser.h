#pragma once
// ZrUser: the account record of one registered user of the service: the
// numeric user id (also the user's bucket), the password's salt and salted
// digest, names, role bits, the user's volume and file server, partner data,
// locale, and two keyed maps: the user's e-mail addresses ("email_addrs",
// keyed by the lower-case address, one of them primary) and referral entries
// ("referral_map"). The authentication handler stores it; the configured
// user loader and the handler's bootstraps fill it.
//
// Address rules: addEmailAddr lower-cases and trims the address, refuses one
// already present in any letter case, and keeps at most one entry primary.
// Every key of "email_addrs" is trimmed, lower case and equal to its
// record's "addr".
//
// Record: "email_addrs" is always written (an empty map as an empty nested
// record) and a record without it, or with a damaged one, cannot be loaded
// (ZrRecordException). "referral_map" is a keyed map whose load never fails;
// "notified_map" holds a boolean per key and a damaged one loads empty.
//
// The text form (operator<<, used in logs) never shows the password salt or
// digest. It starts with the primary address, so printing a user without one
// throws ZrDatastoreException.
//
// Thread safety: none; a user belongs to one thread at a time.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"
#include "user/zremailaddrrecord.h"
#include "user/zrreferralrecord.h"

class ZrUser : public ZrDatastoreObject {
 public:
  // "userid" before the service has assigned one (all bits set).
  static constexpr int32_t kUnassignedUserId = -1;

  using EmailAddrs = std::map<std::wstring, ZrEmailAddrRecord, zr::Utf16Less>;
  using Referrals = std::map<std::wstring, ZrReferralRecord, zr::Utf16Less>;
  using NotifiedMap = std::map<std::wstring, bool, zr::Utf16Less>;

  ZrUser() = default;
  ZrUser(const ZrUser&) = default;
  ZrUser& operator=(const ZrUser&) = default;
  ~ZrUser() override;

  void exchange(ZrRecordExchange& ex) override;

  // Copy the text into the field and trim it.
  void setDisplayName(const std::wstring& name);
  void setFirstName(const std::wstring& name);
  void setLastName(const std::wstring& name);

  // Adds the lower-cased, trimmed address, verified and not resolved. With
  // primary set it becomes the only primary entry. An address already
  // present changes nothing (logged as an error).
  void addEmailAddr(const std::wstring& address, bool primary);
  // The address of the first primary entry in key order. Throws
  // ZrDatastoreException "no primary email addr found" when there is none.
  std::wstring getEmailAddr() const;
  // The entry of the lower-cased address (not trimmed). Throws
  // ZrDatastoreException "invalid email address" when there is none.
  const ZrEmailAddrRecord& getEmailAddrRecord(const std::wstring& address) const;
  ZrEmailAddrRecord& getEmailAddrRecord(const std::wstring& address);
  // Deprecated forms: addEmailAddr(address, true) and getEmailAddr.
  void setUsername(const std::wstring& address);
  std::wstring getUsername() const;

  int32_t getUserId() const { return static_cast<int32_t>(m_userId); }
  void setUserId(int32_t userId) { m_userId = static_cast<uint32_t>(userId); }
  const ZrValue& getPasswordSalt() const { return m_passwordSalt; }
  void setPasswordSalt(const ZrValue& salt) { m_passwordSalt = salt; }
  const ZrValue& getPasswordHash() const { return m_passwordHash; }
  void setPasswordHash(const ZrValue& hash) { m_passwordHash = hash; }
  const std::wstring& getDisplayName() const { return m_displayName; }
  const std::wstring& getFirstName() const { return m_firstName; }
  const std::wstring& getLastName() const { return m_lastName; }
  uint32_t getCreationDate() const { return m_creationDate; }
  void setCreationDate(uint32_t date) { m_creationDate = date; }
  uint32_t getRoles() const { return m_roles; }
  void setRoles(uint32_t roles) { m_roles = roles; }
  uint32_t getVolumeId() const { return m_volumeId; }
  void setVolumeId(uint32_t volumeId) { m_volumeId = volumeId; }
  ZrDsId getFileServerPath() const { return m_fileServerPath; }
  void setFileServerPath(const ZrDsId& path) { m_fileServerPath = path; }
  const EmailAddrs& getEmailAddrs() const { return m_emailAddrs; }
  const Referrals& getReferrals() const { return m_referrals; }
  Referrals& getReferrals() { return m_referrals; }
  uint32_t getGeneration() const { return m_generation; }
  void setGeneration(uint32_t generation) { m_generation = generation; }
  const std::wstring& getPartner() const { return m_partner; }
  void setPartner(const std::wstring& partner) { m_partner = partner; }
  const std::wstring& getPartnerUserId() const { return m_partnerUserId; }
  void setPartnerUserId(const std::wstring& id) { m_partnerUserId = id; }
  const std::wstring& getLocale() const { return m_locale; }
  void setLocale(const std::wstring& locale) { m_locale = locale; }
  const NotifiedMap& getNotifiedMap() const { return m_notified; }
  NotifiedMap& getNotifiedMap() { return m_notified; }

 private:
  uint32_t m_userId = static_cast<uint32_t>(kUnassignedUserId);
  ZrValue m_passwordSalt;
  ZrValue m_passwordHash;
  std::wstring m_displayName;
  std::wstring m_firstName;
  std::wstring m_lastName;
  uint32_t m_creationDate = 0;
  uint32_t m_roles = 0;
  uint32_t m_volumeId = 0;
  ZrDsId m_fileServerPath;
  Referrals m_referrals;
  EmailAddrs m_emailAddrs;
  uint32_t m_generation = 0;
  std::wstring m_partner;
  std::wstring m_partnerUserId;
  std::wstring m_locale;
  NotifiedMap m_notified;
};

// "username=<primary address> displayname=... firstname=... lastname=...
// creationdate=... userId=... roles=... volumeId=... fileServerPath=...
// generation=... partner=... partnerUserId=... locale=..."; never the salt
// or the digest. Throws ZrDatastoreException without a primary address.
std::wostream& operator<<(std::wostream& os, const ZrUser& user);
// A null user prints "null".
std::wostream& operator<<(std::wostream& os, const ZrUser* user);
