/*
 * Answers the handshake from a table of users held in memory under one mutex. addUser stores a
 * salted password hash, lookupUser hands out the salt, and authenticate repeats the peer's digest
 * over the nonce and that stored hash. No method calls another that locks while it holds the mutex
 * itself.
 */
#include "test_support/zrtestauthbackend.h"

#include <utility>

#include "crypto/zrhash.h"
#include "login/zrauthenticationdata.h"
#include "login/zrauthtoken.h"
#include "login/zrlogininfo.h"

namespace zrtest {

namespace {
constexpr size_t kAuthDigestBytes = 16;
}  // namespace

TestAuthBackend::TestAuthBackend(const std::wstring& name, int32_t id, const std::wstring& password) {
  addUser(name, id, password);
}

void TestAuthBackend::addUser(const std::wstring& name, int32_t id, const std::wstring& password) {
  User user;
  user.id = id;
  user.salt = {1, 2, 3, static_cast<uint8_t>(id)};
  ZrLoginInfo login;
  login.setPasswordSalt(user.salt);
  login.setPassword(password);
  login.computeHash(ZrHash::kMd5);
  user.passwordHash = login.getPasswordHash();
  // The hash is already made, so the lock covers only the insertion.
  ZrMutexLock lock(m_lock);
  m_users[name] = std::move(user);
}

void TestAuthBackend::setRoles(const std::wstring& name, int32_t roles) {
  ZrMutexLock lock(m_lock);
  const auto found = m_users.find(name);
  if (found != m_users.end()) found->second.roles = roles;
}

void TestAuthBackend::redirectOnce(const ZrRedirectionEndPoint& endPoint) {
  ZrMutexLock lock(m_lock);
  m_redirect = endPoint;
}

int TestAuthBackend::checks() {
  ZrMutexLock lock(m_lock);
  return m_checks;
}

std::vector<int32_t> TestAuthBackend::logins() {
  ZrMutexLock lock(m_lock);
  return m_logins;
}

ZrProtoAuthBackend::Lookup TestAuthBackend::lookupUser(const std::wstring&, const std::wstring& userName,
                                                       UserInfo& out) {
  ZrMutexLock lock(m_lock);
  const auto found = m_users.find(userName);
  if (found == m_users.end()) return Lookup::kNotFound;
  out.passwordSalt = found->second.salt;
  // Reached only for a known user, so a failed lookup leaves the redirection waiting for the next
  // one.
  if (m_redirect) {
    out.redirect = *m_redirect;
    m_redirect.reset();
  }
  return Lookup::kFound;
}

// Returns 0 on success, 1 for an unknown user and 2 for a digest that differs; the token is
// written only on success.
int32_t TestAuthBackend::authenticate(const ZrAuthenticationData& data, ZrAuthToken& token) {
  ZrMutexLock lock(m_lock);
  ++m_checks;
  const auto found = m_users.find(data.userName);
  if (found == m_users.end()) return 1;
  const User& user = found->second;
  // The expected digest is MD5 over the nonce and the stored password hash, so the password itself
  // is not needed here. A data.hash of another length compares unequal and gives 2.
  std::vector<uint8_t> expected(kAuthDigestBytes);
  ZrHash::instance()->digest(ZrHash::kMd5, data.nonce.data(), data.nonce.size(), user.passwordHash.data(),
                             user.passwordHash.size(), expected.data());
  if (expected != data.hash) return 2;
  token.setUserId(user.id);
  token.setRoles(user.roles);
  token.setDisplayName(data.userName);
  token.setDomain(data.domain);
  return 0;
}

int32_t TestAuthBackend::getMetadataGeneration(const std::wstring&, int32_t) { return kMetadataGeneration; }

void TestAuthBackend::recordLogin(int32_t userId, const std::wstring&, const std::wstring&) {
  ZrMutexLock lock(m_lock);
  m_logins.push_back(userId);
}

}  // namespace zrtest
