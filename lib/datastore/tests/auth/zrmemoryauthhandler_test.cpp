// The in-memory authentication handler: the login digest check with each
// algorithm, lower-cased names, secondary addresses, disabled users and
// superusers; unique ids, names and addresses on creation; the address index
// kept right through updates and deletes; no digest or nonce in a log line.

#include "auth/zrmemoryauthhandler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/zrauthmanager.h"
#include "crypto/zrhash.h"
#include "log/zrlog.h"
#include "login/zrauthenticationdata.h"
#include "login/zrauthtoken.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"
#include "user/zruser.h"

namespace zrmemoryauthhandler_test {
namespace {

constexpr wchar_t kDomain[] = L"users.example";
const std::vector<uint8_t> kNonce = {9, 8, 7, 6};

class MemoryAuthHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_handler.start();
    addUser(L"alice@example.com", L"Alice", 1, L"secret");
    addUser(L"dora@example.com", L"Dora", 1 | ZrMemoryAuthHandler::kDisabledRole, L"secret");
    addUser(L"root@example.com", L"Root", ZrMemoryAuthHandler::kSuperUserRole | ZrMemoryAuthHandler::kDisabledRole,
            L"secret");
    // Not registered: only its primary address may log in.
    addUser(L"guest@example.com", L"Guest", 0, L"secret", L"guest.alias@example.com");
    // A verified and an unverified secondary address.
    ZrUser bob = makeUser(L"bob@example.com", L"Bob", 1, L"secret");
    bob.addEmailAddr(L"bob.alias@example.com", false);
    bob.addEmailAddr(L"bob.unverified@example.com", false);
    bob.getEmailAddrRecord(L"bob.unverified@example.com").setVerified(false);
    ASSERT_TRUE(m_handler.createUser(bob));
  }

  static ZrUser makeUser(const std::wstring& name, const std::wstring& displayName, uint32_t roles,
                         const std::wstring& password) {
    ZrUser user;
    user.setUsername(name);
    user.setDisplayName(displayName);
    user.setRoles(roles);
    const uint8_t salt[] = {1, 2, 3, static_cast<uint8_t>(name.size())};
    uint8_t digest[16];
    ZrHash::instance()->digestWithSalt(password, salt, sizeof salt, digest);
    user.setPasswordSalt(ZrValue(salt, sizeof salt));
    user.setPasswordHash(ZrValue(digest, sizeof digest));
    return user;
  }

  void addUser(const std::wstring& name, const std::wstring& displayName, uint32_t roles, const std::wstring& password,
               const std::wstring& secondary = L"") {
    ZrUser user = makeUser(name, displayName, roles, password);
    if (!secondary.empty()) user.addEmailAddr(secondary, false);
    ASSERT_TRUE(m_handler.createUser(user));
  }

  // What a client sends: H(nonce || H(salt || password)) with the user's
  // stored salt.
  ZrAuthenticationData login(const std::wstring& name, const std::wstring& password, int algorithm = ZrHash::kMd5) {
    ZrAuthenticationData data;
    data.userName = name;
    data.domain = kDomain;
    data.nonce = kNonce;
    data.hashAlgorithm = algorithm == ZrHash::kSha1 ? L"SHA1" : L"MD_5";
    std::unique_ptr<ZrUser> user;
    std::vector<uint8_t> salt = {0};
    if (m_handler.getUserByName(name, user)) {
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      user->getPasswordSalt().getBinary(bytes, length);
      salt.assign(bytes, bytes + length);
    }
    uint8_t passwordHash[16];
    ZrHash::instance()->digestWithSalt(password, salt, passwordHash);
    data.hash.resize(static_cast<size_t>(ZrHash::digestSize(algorithm)));
    ZrHash::instance()->digest(algorithm, kNonce.data(), kNonce.size(), passwordHash, sizeof passwordHash,
                               data.hash.data());
    return data;
  }

  ZrAuthManager m_manager;
  ZrMemoryAuthHandler m_handler{kDomain, m_manager};
};

TEST_F(MemoryAuthHandlerTest, ChecksTheLoginDigest) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.auth_handler"), ZR_LOG_DEBUG2);
  struct Case {
    const char* label;
    ZrAuthenticationData data;
    int status;
    const wchar_t* displayName;  // of the token on success
  };
  ZrAuthenticationData noneAlgorithm = login(L"alice@example.com", L"secret");
  noneAlgorithm.hashAlgorithm = L"NONE";
  noneAlgorithm.hash = {'0', 0};
  ZrAuthenticationData unknownAlgorithm = login(L"alice@example.com", L"secret");
  unknownAlgorithm.hashAlgorithm = L"MD4";
  ZrAuthenticationData longHash = login(L"alice@example.com", L"secret");
  longHash.hash.resize(20);
  ZrAuthenticationData otherNonce = login(L"alice@example.com", L"secret");
  otherNonce.nonce = {1, 1, 1, 1};
  const std::vector<Case> cases = {
      {"md5", login(L"alice@example.com", L"secret"), 0, L"Alice"},
      {"sha1", login(L"alice@example.com", L"secret", ZrHash::kSha1), 0, L"Alice"},
      {"upper case name", login(L"ALICE@Example.com", L"secret"), 0, L"Alice"},
      {"wrong password", login(L"alice@example.com", L"Secret"), 2, nullptr},
      {"other nonce", otherNonce, 2, nullptr},
      {"hash too long", longHash, 2, nullptr},
      {"none algorithm", noneAlgorithm, 4, nullptr},
      {"unknown algorithm", unknownAlgorithm, 4, nullptr},
      {"unknown user", login(L"mallory@example.com", L"secret"), 1, nullptr},
      {"disabled", login(L"dora@example.com", L"secret"), 3, nullptr},
      {"disabled superuser", login(L"root@example.com", L"secret"), 0, L"Root"},
      {"verified secondary", login(L"bob.alias@example.com", L"secret"), 0, L"Bob"},
      {"unverified secondary", login(L"bob.unverified@example.com", L"secret"), 7, nullptr},
      {"unregistered primary", login(L"guest@example.com", L"secret"), 0, L"Guest"},
      {"unregistered secondary", login(L"guest.alias@example.com", L"secret"), 7, nullptr},
  };
  int accepted = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZrAuthToken token;
    token.setAgentName(L"desktop");
    EXPECT_EQ(m_manager.authenticate(c.data, token), c.status);
    if (c.status == 0) {
      ++accepted;
      std::unique_ptr<ZrUser> user;
      ASSERT_TRUE(m_handler.getUserByDisplayName(c.displayName, user));
      EXPECT_EQ(token.getDomain(), kDomain);
      EXPECT_EQ(token.getDisplayName(), c.displayName);
      EXPECT_EQ(token.getUserId(), user->getUserId());
      EXPECT_EQ(token.getRoles(), static_cast<int32_t>(user->getRoles()));
      EXPECT_EQ(token.getAgentName(), L"desktop");
    } else {
      ++refused;
      EXPECT_EQ(token.getUserId(), 0);
      EXPECT_EQ(token.getDisplayName(), L"");
    }
  }
  EXPECT_EQ(accepted, 6);
  EXPECT_EQ(refused, 9);

  // Neither the nonce, a request hash nor a stored digest is logged.
  std::unique_ptr<ZrUser> alice;
  ASSERT_TRUE(m_handler.getUserByName(L"alice@example.com", alice));
  const uint8_t* stored = nullptr;
  uint32_t storedLength = 0;
  alice->getPasswordHash().getBinary(stored, storedLength);
  const std::vector<std::wstring> secrets = {ZrHash::toHex(kNonce.data(), kNonce.size()),
                                             ZrHash::toHex(stored, storedLength),
                                             ZrHash::toHex(cases[0].data.hash.data(), cases[0].data.hash.size())};
  ASSERT_FALSE(log.lines().empty());
  for (const std::wstring& line : log.lines()) {
    for (const std::wstring& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::wstring::npos) << zr::toNarrow(line);
    }
  }
  const auto logged = [&](const std::wstring& text) {
    for (const std::wstring& message : log.messages()) {
      if (message == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged(L"Incorrect login hash from user alice@example.com"));
  EXPECT_TRUE(logged(L"Rejecting authentication from disabled user dora@example.com"));
}

TEST_F(MemoryAuthHandlerTest, AUserWithoutAStoredDigestCannotLogIn) {
  ZrUser user = makeUser(L"empty@example.com", L"Empty", 1, L"");
  user.setPasswordHash(ZrValue());
  ASSERT_TRUE(m_handler.createUser(user));
  // H(nonce || nothing) is what anybody could send.
  ZrAuthenticationData data = login(L"empty@example.com", L"");
  data.hash.assign(16, 0);
  ZrHash::instance()->digest(ZrHash::kMd5, kNonce.data(), kNonce.size(), nullptr, 0, data.hash.data());
  ZrAuthToken token;
  EXPECT_EQ(m_handler.authenticate(data, token), ZrAuthHandler::kAuthError);
  EXPECT_EQ(token.getUserId(), 0);
}

TEST_F(MemoryAuthHandlerTest, CreationKeepsIdsNamesAndAddressesUnique) {
  const size_t before = m_handler.getUserCount();
  // Counter ids from 10000, in creation order.
  std::unique_ptr<ZrUser> alice;
  ASSERT_TRUE(m_handler.getUserByName(L"alice@example.com", alice));
  EXPECT_EQ(alice->getUserId(), ZrMemoryAuthHandler::kFirstUserId);

  ZrUser own = makeUser(L"own@example.com", L"Own", 1, L"x");
  own.setUserId(17);
  EXPECT_TRUE(m_handler.createUser(own));
  EXPECT_EQ(own.getUserId(), 17);

  ZrUser fresh = makeUser(L"fresh@example.com", L"Fresh", 1, L"x");
  EXPECT_TRUE(m_handler.createUser(fresh));
  EXPECT_EQ(fresh.getUserId(), ZrMemoryAuthHandler::kFirstUserId + 5);

  ZrUser sameId = makeUser(L"other@example.com", L"Other", 1, L"x");
  sameId.setUserId(17);
  ZrUser sameDisplayName = makeUser(L"other@example.com", L"Alice", 1, L"x");
  ZrUser sameAddress = makeUser(L"ALICE@example.com", L"Other", 1, L"x");
  ZrUser sameSecondary = makeUser(L"other@example.com", L"Other", 1, L"x");
  sameSecondary.addEmailAddr(L"bob.alias@example.com", false);
  for (ZrUser* refused : {&sameId, &sameDisplayName, &sameAddress, &sameSecondary}) {
    EXPECT_FALSE(m_handler.createUser(*refused));
  }
  EXPECT_EQ(m_handler.getUserCount(), before + 2);
  std::unique_ptr<ZrUser> found;
  EXPECT_FALSE(m_handler.getUserByName(L"other@example.com", found));
  ASSERT_TRUE(m_handler.getUserById(17, found));
  EXPECT_EQ(found->getDisplayName(), L"Own");
}

TEST_F(MemoryAuthHandlerTest, UpdatesAndDeletesKeepTheAddressIndex) {
  std::unique_ptr<ZrUser> bob;
  ASSERT_TRUE(m_handler.getUserByName(L"bob@example.com", bob));
  ZrUser renamed = makeUser(L"robert@example.com", L"Robert", 1, L"x");
  renamed.setUserId(bob->getUserId());
  renamed.setGeneration(5);
  EXPECT_TRUE(m_handler.updateUser(renamed));
  std::unique_ptr<ZrUser> found;
  EXPECT_FALSE(m_handler.getUserByName(L"bob.alias@example.com", found));
  ASSERT_TRUE(m_handler.getUserByName(L"robert@example.com", found));
  EXPECT_EQ(found->getGeneration(), 5u);

  // An address of another user, or a user that does not exist, is refused.
  ZrUser stealing = makeUser(L"alice@example.com", L"Robert", 1, L"x");
  stealing.setUserId(bob->getUserId());
  EXPECT_FALSE(m_handler.updateUser(stealing));
  ZrUser missing = makeUser(L"nobody@example.com", L"Nobody", 1, L"x");
  missing.setUserId(99);
  EXPECT_FALSE(m_handler.updateUser(missing));
  EXPECT_FALSE(m_handler.deleteUser(missing, true));
  ASSERT_TRUE(m_handler.getUserByName(L"robert@example.com", found));

  const size_t before = m_handler.getUserCount();
  EXPECT_TRUE(m_handler.deleteUser(renamed, true));
  EXPECT_EQ(m_handler.getUserCount(), before - 1);
  EXPECT_FALSE(m_handler.getUserByName(L"robert@example.com", found));
  EXPECT_FALSE(m_handler.getUserById(renamed.getUserId(), found));
  EXPECT_TRUE(m_handler.getUserByName(L"alice@example.com", found));
}

}  // namespace
}  // namespace zrmemoryauthhandler_test
