#pragma once
// TestAuthBackend: the accepting side's authentication back end for tests
// and benchmarks that log peers in on 127.0.0.1, over a table of users in
// memory. Each user has a salt of its own and the salted MD5 of its
// password, and is checked as the handshake asks: an unknown user is told
// apart from a wrong password, and a success fills in the user's id, roles,
// display name and domain. Every user reports kMetadataGeneration. It
// counts the hash checks, records the users whose logins were recorded,
// and can point the next lookup at another end point.
//
// Thread safety: any thread may call any method; the handshake calls it on
// the reactor threads of the accepting side while the test reads its
// counts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handshake/zrprotoauthbackend.h"
#include "handshake/zrredirectionendpoint.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

namespace zrtest {

class TestAuthBackend : public ZrProtoAuthBackend {
 public:
  static constexpr int32_t kMetadataGeneration = 7;

  TestAuthBackend() = default;
  // The common case: a service with one user.
  TestAuthBackend(const std::wstring& name, int32_t id, const std::wstring& password);
  TestAuthBackend(const TestAuthBackend&) = delete;
  TestAuthBackend& operator=(const TestAuthBackend&) = delete;

  // Adds (or replaces) a user, who logs on with no roles.
  void addUser(const std::wstring& name, int32_t id, const std::wstring& password);
  // The roles a user's token carries from its next login on.
  void setRoles(const std::wstring& name, int32_t roles);
  // The next lookup of a known user names this end point as the one that
  // serves the user; the lookups after it do not.
  void redirectOnce(const ZrRedirectionEndPoint& endPoint);

  // Hash checks made (authenticate calls for known and unknown users).
  int checks();
  // The ids of the users whose logins were recorded, in order.
  std::vector<int32_t> logins();

  Lookup lookupUser(const std::wstring& domain, const std::wstring& userName, UserInfo& out) override;
  int32_t authenticate(const ZrAuthenticationData& data, ZrAuthToken& token) override;
  int32_t getMetadataGeneration(const std::wstring& domain, int32_t userId) override;
  void recordLogin(int32_t userId, const std::wstring& agentName, const std::wstring& agentHostInfo) override;

 private:
  struct User {
    int32_t id = 0;
    int32_t roles = 0;
    std::vector<uint8_t> salt;
    std::vector<uint8_t> passwordHash;
  };

  ZrMutex m_lock;  // guards the table, the redirection and the counts
  std::map<std::wstring, User> m_users ZR_GUARDED_BY(m_lock);
  std::optional<ZrRedirectionEndPoint> m_redirect ZR_GUARDED_BY(m_lock);
  int m_checks ZR_GUARDED_BY(m_lock) = 0;
  std::vector<int32_t> m_logins ZR_GUARDED_BY(m_lock);
};

}  // namespace zrtest
