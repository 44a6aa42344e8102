#pragma once
// ZRIMPL::ZrAuthInfoImpl: one set of credentials as the library passes them
// between the host and the core's login: domain, user name, password and
// password hash, all empty at construction. Setters copy their argument;
// text getters point into the object. The password and the hash are secret:
// they are never logged, and the stored copies are overwritten before they
// are replaced and when the object ends.
//
// Thread safety: one thread at a time.

#include <string>

#include "api/zrauthinfo.h"
#include "record/zrvalue.h"

namespace ZRIMPL {

class ZrAuthInfoImpl : public ZR::ZrAuthInfo {
 public:
  ZrAuthInfoImpl();
  // Copies the texts and shares the hash's buffer, as the setters do.
  ZrAuthInfoImpl(const ZrAuthInfoImpl& other);
  ZrAuthInfoImpl& operator=(const ZrAuthInfoImpl& other);
  ~ZrAuthInfoImpl() override;

  const wchar_t* getDomain() override { return m_domain.c_str(); }
  void setDomain(const wchar_t* domain) override;
  const wchar_t* getUserName() override { return m_userName.c_str(); }
  void setUserName(const wchar_t* userName) override;
  const wchar_t* getPassword() override { return m_password.c_str(); }
  void setPassword(const wchar_t* password) override;
  // Shares the stored buffer with hash.
  void getPasswordHash(ZrValue& hash) override;
  // Keeps a private copy of the hash's bytes.
  void setPasswordHash(const ZrValue& hash) override;

 private:
  void wipePassword();
  void wipePasswordHash();

  std::wstring m_domain;
  std::wstring m_userName;
  std::wstring m_password;
  ZrValue m_passwordHash;
};

}  // namespace ZRIMPL
