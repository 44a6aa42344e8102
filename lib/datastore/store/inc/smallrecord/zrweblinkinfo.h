#pragma once
// ZrWebLinkInfo: the settings of one public link to a file or folder: two
// numbers whose meaning is the service's ("ac", "exp"), whether the owner is
// notified ("notifyEnabled"), and an optional link password.
//
// The password itself is never kept: setPassword draws a new 4-byte salt
// from the cryptographic random source and keeps the salt and the 16-byte
// MD5 digest of the salt followed by the password's UTF-8 text. Neither the
// password, the salt nor the digest is ever logged.
//
// Record: "ac" (unsigned 32), "exp" (signed 64), "notifyEnabled" (bool), all
// optional with default 0/false; "wl_pwsalt" and "wl_pwhash", binary values,
// optional with the empty value as default (a missing field loads as the
// empty value; a field is written when it exists or the value is not empty).
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>

#include "object/zrobject.h"
#include "record/zrvalue.h"

class ZrWebLinkInfo : public ZrObject {
 public:
  static constexpr size_t kSaltSize = 4;
  static constexpr size_t kDigestSize = 16;

  ZrWebLinkInfo() = default;
  ZrWebLinkInfo(const ZrWebLinkInfo&) = default;
  ZrWebLinkInfo& operator=(const ZrWebLinkInfo&) = default;
  ~ZrWebLinkInfo() override;

  void exchange(ZrRecordExchange& ex) override;

  // Both the salt and the digest are set (neither holds the empty value).
  bool hasPassword() const;
  // A new salt, then the digest of salt and password; the empty text is a
  // password too. Throws ZrException when no random bytes or no digest can
  // be had; the previous password then stays.
  void setPassword(const std::wstring& password);
  // Both values back to the empty value.
  void clearPassword();

  const ZrValue& getPasswordSalt() const { return m_passwordSalt; }
  const ZrValue& getPasswordHash() const { return m_passwordHash; }

  uint32_t getAc() const { return m_ac; }
  void setAc(uint32_t ac) { m_ac = ac; }
  int64_t getExp() const { return m_exp; }
  void setExp(int64_t exp) { m_exp = exp; }
  bool isNotifyEnabled() const { return m_notifyEnabled; }
  void setNotifyEnabled(bool enabled) { m_notifyEnabled = enabled; }

 private:
  uint32_t m_ac = 0;
  int64_t m_exp = 0;
  bool m_notifyEnabled = false;
  ZrValue m_passwordSalt;
  ZrValue m_passwordHash;
};
