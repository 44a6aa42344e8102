#pragma once
// testAccount: a logged-in account for tests of the saved login.
// FixedLogins: a client owner of logins that hands out the same credentials
// every time it is asked, for the benchmarks and tests that log one user on
// over and over. A status other than success is a fault of the rig: it runs
// the refusal handler given at construction (which may end the process).
//
// Thread safety: the credentials are fixed at construction; any thread may
// ask for them. The refusal handler runs on the thread that reports the
// status.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"

namespace zrtest {

// A logged-in account as the service reports it: domain, name, display
// name, user id and a password hash, no password.
inline ZrLoginInfo testAccount(const std::wstring& name, int32_t id) {
  ZrLoginInfo login;
  login.setDomain(L"nimbulark.com");
  login.setUserName(name);
  login.setDisplayName(name + L" display");
  login.setUserId(id);
  login.setPasswordHash({1, 2, 3});
  return login;
}

class FixedLogins : public ZrLoginHandler {
 public:
  FixedLogins(std::wstring domain, std::wstring user, std::wstring password, std::function<void()> refused)
      : m_domain(std::move(domain)),
        m_user(std::move(user)),
        m_password(std::move(password)),
        m_refused(std::move(refused)) {}

  bool getLogin(ZrLoginInfo& login, bool, const std::wstring&) override {
    login.clear();
    login.setDomain(m_domain);
    login.setUserName(m_user);
    login.setPassword(m_password);
    return true;
  }
  void loginStatus(const ZrLoginInfo&, int32_t status) override {
    if (status != ZrLoginHandler::kStatusSucceeded) m_refused();
  }
  void capability(const ZrCapability&) override {}
  void setMetadataGeneration(int32_t) override {}
  int32_t getMetadataGeneration() override { return -1; }

 private:
  const std::wstring m_domain;
  const std::wstring m_user;
  const std::wstring m_password;
  const std::function<void()> m_refused;
};

}  // namespace zrtest
