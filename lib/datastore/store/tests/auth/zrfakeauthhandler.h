#pragma once
// A fake authentication handler for the tests of the manager and of its
// callers: it knows users by name as told, creates users (assigning ids to
// those without one), records every call and can be made to fail.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "auth/zrauthhandler.h"
#include "exception/zrexception.h"
#include "login/zrauthenticationdata.h"
#include "user/zruser.h"

namespace zrtest {

class FakeAuthHandler : public ZrAuthHandler {
 public:
  explicit FakeAuthHandler(std::wstring label) : m_label(std::move(label)) {}

  int authenticate(const ZrAuthenticationData& credentials, ZrAuthToken&) override {
    calls.push_back(m_label + L":authenticate:" + credentials.userName);
    return authenticateResult;
  }
  bool getUserByName(const std::wstring& name, std::unique_ptr<ZrUser>& user) override {
    calls.push_back(m_label + L":byName:" + name);
    failIfAsked();
    return found(knowsEveryone || known.count(name) != 0, user);
  }
  bool getUserById(int32_t id, std::unique_ptr<ZrUser>& user) override {
    calls.push_back(m_label + L":byId:" + std::to_wstring(id));
    failIfAsked();
    return found(knowsEveryone, user);
  }
  bool getOrganizationById(int32_t, std::unique_ptr<ZrOrganization>&) override { return false; }
  bool getUserByDisplayName(const std::wstring&, std::unique_ptr<ZrUser>&) override { return false; }
  bool createUser(ZrUser& user) override {
    const std::wstring name = user.getEmailAddr();
    calls.push_back(m_label + L":create:" + name);
    failIfAsked();
    if (refused.count(name) != 0) return false;
    if (user.getUserId() == ZrUser::kUnassignedUserId) user.setUserId(nextId++);
    return true;
  }
  bool updateUser(ZrUser&) override { return false; }
  bool deleteUser(ZrUser&, bool) override { return false; }
  bool createOrganization(ZrOrganization&) override { return false; }
  bool updateOrganization(ZrOrganization&) override { return false; }

  std::vector<std::wstring> calls;
  int authenticateResult = kAuthSuccess;
  bool knowsEveryone = true;
  std::set<std::wstring> known;    // with knowsEveryone false
  std::set<std::wstring> refused;  // createUser answers false
  int32_t nextId = 100;
  std::wstring failure;  // non-empty: every lookup and create throws this message

 private:
  void failIfAsked() const {
    if (!failure.empty()) throw ZrDatastoreException(failure);
  }
  // A found user is handed back as "<label>@example.com".
  bool found(bool knows, std::unique_ptr<ZrUser>& user) const {
    if (!knows) return false;
    user = std::make_unique<ZrUser>();
    user->setUsername(m_label + L"@example.com");
    return true;
  }

  std::wstring m_label;
};

}  // namespace zrtest
