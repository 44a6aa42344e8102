#pragma once
// ZR::ZrAuthInfo: one set of credentials (domain, user name, password and
// password hash) passed between the host and the core's login. Setters copy
// their argument; text getters point into the object. One thread at a time.

class ZrValue;

namespace ZR {

class ZrAuthInfo {
 public:
  ZrAuthInfo() = default;
  ZrAuthInfo(const ZrAuthInfo&) = default;
  ZrAuthInfo& operator=(const ZrAuthInfo&) = default;
  virtual ~ZrAuthInfo() = default;

  virtual const wchar_t* getDomain() = 0;
  virtual void setDomain(const wchar_t* domain) = 0;
  virtual const wchar_t* getUserName() = 0;
  virtual void setUserName(const wchar_t* userName) = 0;
  virtual const wchar_t* getPassword() = 0;
  virtual void setPassword(const wchar_t* password) = 0;
  // Copies the stored binary value (sharing its buffer) into hash.
  virtual void getPasswordHash(ZrValue& hash) = 0;
  virtual void setPasswordHash(const ZrValue& hash) = 0;
};

}  // namespace ZR
