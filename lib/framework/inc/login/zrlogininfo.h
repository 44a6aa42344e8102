#pragma once
// ZrLoginInfo: the credentials of one login: domain, user name, the clear
// password while it is known, the password salt the service hands out and
// the salted password digest computed from them, the display name, user id
// and whether the login is disabled. The clear password is never stored in
// the record form and never printed; computeHash replaces it by the digest.
//
// Thread safety: none; each owner keeps its own copy.

#include <cstdint>
#include <string>
#include <vector>

#include "object/zrobject.h"

class ZrLoginInfo : public ZrObject {
 public:
  ZrLoginInfo();
  ZrLoginInfo(const ZrLoginInfo& other) = default;
  ZrLoginInfo& operator=(const ZrLoginInfo& other) = default;
  ~ZrLoginInfo() override;

  // Compares every field, the clear password included.
  bool operator==(const ZrLoginInfo& other) const;

  void exchange(ZrRecordExchange& ex) override;

  // Every text and binary value empty, user id -1, not disabled.
  void clear();

  // The digests a password may be kept as (ZrHash's algorithm numbers).
  static constexpr int kHashMd5 = 2;
  static constexpr int kHashSha1 = 3;

  // When the clear password is not empty: the password hash becomes the
  // digest of the salt followed by the password's UTF-8 bytes, and the clear
  // password is erased. SHA-1 is the digest this client picks; MD5 is taken
  // when the service asks for it, with a warning line; "none" (which would
  // keep a constant in place of the password) and unknown algorithms are
  // refused with an error line: false, the stored hash unchanged, the clear
  // password erased all the same. An empty password keeps the stored hash (a
  // cached login carries salt and hash only) and answers true.
  bool hashPassword(int algorithm = kHashSha1);
  // The protocol's name for hashPassword.
  void computeHash(int algorithm) { (void)hashPassword(algorithm); }

  // "(ZrLoginInfo: domain='…' username='…' passwordSalt=<not shown>
  // passwordHash=<not shown> displayname='…')".
  std::wstring toString() const;

  const std::wstring& getDomain() const { return m_domain; }
  void setDomain(const std::wstring& domain) { m_domain = domain; }
  const std::wstring& getUserName() const { return m_userName; }
  void setUserName(const std::wstring& name) { m_userName = name; }
  const std::wstring& getPassword() const { return m_password; }
  void setPassword(const std::wstring& password) { m_password = password; }
  const std::vector<uint8_t>& getPasswordSalt() const { return m_passwordSalt; }
  void setPasswordSalt(const std::vector<uint8_t>& salt) { m_passwordSalt = salt; }
  const std::vector<uint8_t>& getPasswordHash() const { return m_passwordHash; }
  void setPasswordHash(const std::vector<uint8_t>& hash) { m_passwordHash = hash; }
  const std::wstring& getDisplayName() const { return m_displayName; }
  void setDisplayName(const std::wstring& name) { m_displayName = name; }
  int32_t getUserId() const { return m_userId; }
  void setUserId(int32_t id) { m_userId = id; }
  bool isDisabled() const { return m_disabled; }
  void setDisabled(bool disabled) { m_disabled = disabled; }

  static constexpr int32_t kNoUserId = -1;

 private:
  std::wstring m_domain;
  std::wstring m_userName;
  std::wstring m_password;  // never stored
  std::vector<uint8_t> m_passwordSalt;
  std::vector<uint8_t> m_passwordHash;
  std::wstring m_displayName;
  int32_t m_userId = kNoUserId;
  bool m_disabled = false;
};
