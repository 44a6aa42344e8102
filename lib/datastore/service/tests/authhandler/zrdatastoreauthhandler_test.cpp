// The datastore authentication handler over a server-mode local volume on
// Berkeley DB and SQLite: the login check over a table of cases (with no
// salt, digest or nonce in a log line), users and organizations created,
// found, updated and deleted through record queries, the bootstraps of a new
// user, the placement of new users on volumes, superusers through a proxy,
// and the pass-through mode where the build has it.

#include "authhandler/zrdatastoreauthhandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acl/zracl.h"
#include "authhandler/zrauthhandlertestsupport.h"
#include "authhandler/zruserbootstrap.h"
#include "collection/zrcollection.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrlogininfo.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "user/zrorganization.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"

namespace zrdatastoreauthhandler_test {
namespace {

using namespace zrauthhandlertest;

constexpr uint32_t kRegistered = ZrDatastoreAuthHandler::kRegisteredRole;
constexpr uint32_t kSuperUser = ZrDatastoreAuthHandler::kSuperUserRole;
constexpr uint32_t kDisabled = ZrDatastoreAuthHandler::kDisabledRole;

ZrLogger* handlerLog() { return zrGetLogger(L"datastore.auth_handler"); }

ZrDsId pathOf(void (ZrDsIdManager::*builder)(ZrDsId&, int32_t) const, int32_t bucket) {
  ZrDsId path;
  (ZrDsIdManager::instance()->*builder)(path, bucket);
  return path;
}

ZrDsId aclPath(int32_t bucket, const wchar_t* principal) {
  ZrDsId path;
  ZrDsIdManager::instance()->getAclDsId(path, bucket, principal);
  return path;
}

bool messageLogged(const zrtest::LogCapture& log, const std::wstring& text) {
  for (const std::wstring& message : log.messages()) {
    if (message == text) return true;
  }
  return false;
}

// A step that always fails, registered after the handler's own.
class FailingBootstrap : public ZrUserBootstrap {
 public:
  void bootstrap(const ZrUser&) override { throw ZrDatastoreException(L"no room for this user"); }
};

template <class Store>
class ZrDatastoreAuthHandlerTest : public ::testing::Test {
 protected:
  // Creates the user; the test fails when it is refused.
  ZrUser create(const std::wstring& name, const std::wstring& displayName, uint32_t roles = kRegistered,
                const std::wstring& password = L"secret") {
    ZrUser user = makeUser(name, displayName, roles, password);
    EXPECT_TRUE(handler().createUser(user)) << zr::toNarrow(name);
    return user;
  }
  std::unique_ptr<ZrUser> byName(const std::wstring& name) {
    std::unique_ptr<ZrUser> user;
    if (!handler().getUserByName(name, user)) return nullptr;
    return user;
  }
  std::unique_ptr<ZrUser> byId(int32_t id) {
    std::unique_ptr<ZrUser> user;
    if (!handler().getUserById(id, user)) return nullptr;
    return user;
  }
  ZrDatastoreAuthHandler& handler() { return m_rig.handler; }

  HandlerRig<Store> m_rig;
};

using Stores = ::testing::Types<BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrDatastoreAuthHandlerTest, Stores);

ZR_THREADED_SUITE(ZrDatastoreAuthHandlerTest);

TYPED_TEST(ZrDatastoreAuthHandlerTest, LoginsAreCheckedAgainstTheStoredUsers) {
  this->create(L"alice@example.com", L"Alice");
  this->create(L"dora@example.com", L"Dora", kRegistered | kDisabled);
  this->create(L"root@example.com", L"Root", kSuperUser | kDisabled);
  // Not registered: only its primary address may log in.
  ZrUser guest = makeUser(L"guest@example.com", L"Guest", 0, L"secret");
  guest.addEmailAddr(L"guest.alias@example.com", false);
  ASSERT_TRUE(this->handler().createUser(guest));
  // A verified and an unverified secondary address.
  ZrUser bob = makeUser(L"bob@example.com", L"Bob", kRegistered, L"secret");
  bob.addEmailAddr(L"bob.alias@example.com", false);
  bob.addEmailAddr(L"bob.unverified@example.com", false);
  bob.getEmailAddrRecord(L"bob.unverified@example.com").setVerified(false);
  ASSERT_TRUE(this->handler().createUser(bob));
  // No stored digest: H(nonce) alone would be what anybody can send.
  ZrUser empty = makeUser(L"empty@example.com", L"Empty", kRegistered, L"");
  empty.setPasswordHash(ZrValue());
  ASSERT_TRUE(this->handler().createUser(empty));

  ZrDatastoreAuthHandler& handler = this->handler();
  zrtest::LogCapture log(handlerLog(), ZR_LOG_DEBUG2);
  const auto login = [&](const std::wstring& name, const std::wstring& password, int algorithm = ZrHash::kMd5) {
    return loginData(handler, name, password, algorithm);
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
  ZrAuthenticationData nonceOnly = login(L"empty@example.com", L"");
  nonceOnly.hash.assign(16, 0);
  ZrHash::instance()->digest(ZrHash::kMd5, kNonce.data(), kNonce.size(), nullptr, 0, nonceOnly.hash.data());
  struct Case {
    const char* label;
    ZrAuthenticationData data;
    int status;
    const wchar_t* displayName;  // of the token on success
  };
  const std::vector<Case> cases = {
      {"md5", login(L"alice@example.com", L"secret"), ZrAuthHandler::kAuthSuccess, L"Alice"},
      {"sha1", login(L"alice@example.com", L"secret", ZrHash::kSha1), ZrAuthHandler::kAuthSuccess, L"Alice"},
      {"upper case name", login(L"ALICE@Example.com", L"secret"), ZrAuthHandler::kAuthSuccess, L"Alice"},
      {"wrong password", login(L"alice@example.com", L"Secret"), ZrAuthHandler::kAuthIncorrectHash, nullptr},
      {"other nonce", otherNonce, ZrAuthHandler::kAuthIncorrectHash, nullptr},
      {"hash too long", longHash, ZrAuthHandler::kAuthIncorrectHash, nullptr},
      {"none algorithm", noneAlgorithm, ZrAuthHandler::kAuthError, nullptr},
      {"unknown algorithm", unknownAlgorithm, ZrAuthHandler::kAuthError, nullptr},
      {"no stored digest", nonceOnly, ZrAuthHandler::kAuthError, nullptr},
      {"unknown user", login(L"mallory@example.com", L"secret"), ZrAuthHandler::kAuthUserNotFound, nullptr},
      // A name is a value of the lookup, never text of a query.
      {"quoted name", login(L"alice@example.com' OR '1'='1", L"secret"), ZrAuthHandler::kAuthUserNotFound, nullptr},
      {"disabled", login(L"dora@example.com", L"secret"), ZrAuthHandler::kAuthRefused, nullptr},
      {"disabled, wrong password", login(L"dora@example.com", L"nope"), ZrAuthHandler::kAuthIncorrectHash, nullptr},
      {"disabled superuser", login(L"root@example.com", L"secret"), ZrAuthHandler::kAuthSuccess, L"Root"},
      {"verified secondary", login(L"bob.alias@example.com", L"secret"), ZrAuthHandler::kAuthSuccess, L"Bob"},
      {"unverified secondary", login(L"bob.unverified@example.com", L"secret"),
       ZrAuthHandler::kAuthSecondaryAddressRefused, nullptr},
      {"unregistered primary", login(L"guest@example.com", L"secret"), ZrAuthHandler::kAuthSuccess, L"Guest"},
      {"unregistered secondary", login(L"guest.alias@example.com", L"secret"),
       ZrAuthHandler::kAuthSecondaryAddressRefused, nullptr},
  };
  int accepted = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZrAuthToken token;
    token.setAgentName(L"desktop");
    EXPECT_EQ(this->m_rig.auth.authenticate(c.data, token), c.status);
    if (c.status == ZrAuthHandler::kAuthSuccess) {
      ++accepted;
      std::unique_ptr<ZrUser> user;
      ASSERT_TRUE(handler.getUserByDisplayName(c.displayName, user));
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
  EXPECT_EQ(refused, 12);

  // Neither the nonce, a request hash nor a stored digest or salt is logged.
  std::unique_ptr<ZrUser> alice = this->byName(L"alice@example.com");
  ASSERT_TRUE(alice);
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  std::vector<std::wstring> secrets = {ZrHash::toHex(kNonce.data(), kNonce.size()),
                                       ZrHash::toHex(cases[0].data.hash.data(), cases[0].data.hash.size())};
  alice->getPasswordHash().getBinary(bytes, length);
  secrets.push_back(ZrHash::toHex(bytes, length));
  alice->getPasswordSalt().getBinary(bytes, length);
  secrets.push_back(ZrHash::toHex(bytes, length));
  ASSERT_FALSE(log.lines().empty());
  for (const std::wstring& line : log.lines()) {
    for (const std::wstring& secret : secrets) EXPECT_EQ(line.find(secret), std::wstring::npos) << zr::toNarrow(line);
  }
  EXPECT_TRUE(messageLogged(log, L"Incorrect login hash from user alice@example.com"));
  EXPECT_TRUE(messageLogged(log, L"Rejecting authentication from disabled user dora@example.com"));
  EXPECT_TRUE(messageLogged(log, L"Authentication failed: user mallory@example.com not found"));
}

TYPED_TEST(ZrDatastoreAuthHandlerTest, UsersAreCreatedWithUniqueIdsNamesAndAddresses) {
  ZrUser alice = this->create(L"Alice@Example.com", L"Alice");
  // Ids come from the counter from 10000, unless a user brings its own.
  EXPECT_EQ(alice.getUserId(), ZrDatastoreAuthHandler::kFirstId);
  ZrUser own = makeUser(L"own@example.com", L"Own", kRegistered, L"x");
  own.setUserId(17);
  EXPECT_TRUE(this->handler().createUser(own));
  EXPECT_EQ(own.getUserId(), 17);
  ZrUser bob = makeUser(L"bob@example.com", L"Bob", kRegistered, L"x");
  bob.addEmailAddr(L"bob.alias@example.com", false);
  ASSERT_TRUE(this->handler().createUser(bob));
  EXPECT_EQ(bob.getUserId(), ZrDatastoreAuthHandler::kFirstId + 1);

  zrtest::LogCapture log(handlerLog(), ZR_LOG_INFO);
  struct Refused {
    const char* label;
    ZrUser user;
    const wchar_t* reason;
  };
  std::vector<Refused> refusals;
  refusals.push_back(
      {"same id", makeUser(L"other@example.com", L"Other", kRegistered, L"x"), L"verifyUnique: user id in use"});
  refusals.back().user.setUserId(17);
  refusals.push_back({"same display name", makeUser(L"other@example.com", L"Alice", kRegistered, L"x"),
                      L"verifyUnique: display name in use"});
  refusals.push_back({"same address in capitals", makeUser(L"ALICE@example.com", L"Other", kRegistered, L"x"),
                      L"verifyUnique: user name in use"});
  refusals.push_back({"a secondary address taken", makeUser(L"other@example.com", L"Other", kRegistered, L"x"),
                      L"verifyUnique: user name in use"});
  refusals.back().user.addEmailAddr(L"bob.alias@example.com", false);
  refusals.push_back({"no primary address", ZrUser(), L"no primary email addr found"});
  // An id is a bucket; the root bucket holds every user's record, which its
  // owner could read and rewrite.
  for (const int32_t id : {ZrDsIdManager::instance()->getRootBucket(), 0, -5}) {
    refusals.push_back({"an id that is no user's bucket", makeUser(L"other@example.com", L"Other", kRegistered, L"x"),
                        L"error assigning user id: requested id invalid"});
    refusals.back().user.setUserId(id);
  }
  for (Refused& refused : refusals) {
    SCOPED_TRACE(refused.label);
    EXPECT_FALSE(this->handler().createUser(refused.user));
    bool logged = false;
    for (const std::wstring& message : log.messages()) {
      logged |= message.find(L"failed with exception: ") != std::wstring::npos && message.ends_with(refused.reason);
    }
    EXPECT_TRUE(logged);
    log.clear();
  }
  EXPECT_FALSE(this->byName(L"other@example.com"));

  // Found by any address in any letter case, by id and by display name; the
  // record holds what was created.
  for (const wchar_t* name : {L"bob@example.com", L"BOB.alias@example.com"}) {
    std::unique_ptr<ZrUser> found = this->byName(name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getUserId(), bob.getUserId());
  }
  std::unique_ptr<ZrUser> found = this->byId(17);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->getEmailAddr(), L"own@example.com");
  EXPECT_EQ(found->getRoles(), kRegistered);
  EXPECT_EQ(found->getVolumeId(), kVolumeId);
  ZrDsId records;
  ZrDsIdManager::instance()->getUserRecordsDsId(records);
  EXPECT_TRUE(found->getDsId().isDescendantOf(records));
  ASSERT_TRUE(this->handler().getUserByDisplayName(L"Alice", found));
  EXPECT_EQ(found->getUserId(), alice.getUserId());
  EXPECT_FALSE(this->handler().getUserByName(L"", found));
  EXPECT_FALSE(this->byId(4242));
}

TYPED_TEST(ZrDatastoreAuthHandlerTest, UpdatesAndDeletesChangeTheStoredRecord) {
  ZrUser alice = this->create(L"alice@example.com", L"Alice");
  ZrUser bob = makeUser(L"bob@example.com", L"Bob", kRegistered, L"x");
  bob.addEmailAddr(L"bob.alias@example.com", false);
  ASSERT_TRUE(this->handler().createUser(bob));

  // A new record under bob's id replaces his addresses and fields.
  ZrUser renamed = makeUser(L"robert@example.com", L"Robert", kRegistered, L"x");
  renamed.setUserId(bob.getUserId());
  renamed.setGeneration(5);
  ASSERT_TRUE(this->handler().updateUser(renamed));
  EXPECT_EQ(renamed.getDsId().getPath(), bob.getDsId().getPath());
  EXPECT_FALSE(this->byName(L"bob.alias@example.com"));
  EXPECT_FALSE(this->byName(L"bob@example.com"));
  std::unique_ptr<ZrUser> found = this->byName(L"robert@example.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->getGeneration(), 5u);
  EXPECT_EQ(found->getEmailAddrs().size(), 1u);

  // Another user's address, a user that does not exist and a record at
  // another path are refused.
  ZrUser stealing = makeUser(L"alice@example.com", L"Robert", kRegistered, L"x");
  stealing.setUserId(bob.getUserId());
  EXPECT_FALSE(this->handler().updateUser(stealing));
  ZrUser missing = makeUser(L"nobody@example.com", L"Nobody", kRegistered, L"x");
  missing.setUserId(99);
  EXPECT_FALSE(this->handler().updateUser(missing));
  EXPECT_FALSE(this->handler().deleteUser(missing, true));
  ZrUser elsewhere = makeUser(L"robert@example.com", L"Robert", kRegistered, L"x");
  elsewhere.setUserId(bob.getUserId());
  elsewhere.setDsId(alice.getDsId());
  EXPECT_FALSE(this->handler().updateUser(elsewhere));
  EXPECT_FALSE(this->handler().deleteUser(elsewhere, false));
  found = this->byId(alice.getUserId());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->getDisplayName(), L"Alice");

  // Deleting with the user's objects removes what the bootstraps made too.
  const int32_t id = renamed.getUserId();
  ServiceDatastore<TypeParam>& data = this->m_rig.data;
  const ZrDsId accepted = pathOf(&ZrDsIdManager::getAcceptedSharesDsId, id);
  const ZrDsId quota = pathOf(&ZrDsIdManager::getQuotaDsId, id);
  ASSERT_TRUE(data.stored(accepted));
  ASSERT_TRUE(data.stored(quota));
  EXPECT_TRUE(this->handler().deleteUser(renamed, true));
  EXPECT_FALSE(this->byId(id));
  EXPECT_FALSE(this->byName(L"robert@example.com"));
  EXPECT_FALSE(data.stored(accepted));
  EXPECT_FALSE(data.stored(quota));
  EXPECT_FALSE(data.stored(aclPath(id, ZrAcl::kPublicPrincipal)));
  // Without the flag only the record goes; other users stay.
  ASSERT_TRUE(this->handler().deleteUser(alice, false));
  EXPECT_FALSE(this->byId(alice.getUserId()));
  EXPECT_TRUE(data.stored(pathOf(&ZrDsIdManager::getAcceptedSharesDsId, alice.getUserId())));
  EXPECT_FALSE(this->handler().deleteUser(alice, false));
}

TYPED_TEST(ZrDatastoreAuthHandlerTest, OrganizationsShareTheUsersIdCounter) {
  this->create(L"alice@example.com", L"Alice");
  ZrOrganization organization;
  organization.setName(L"Acme");
  organization.setOrganizationId(17);  // never taken from the record
  ASSERT_TRUE(this->handler().createOrganization(organization));
  EXPECT_EQ(organization.getOrganizationId(), ZrDatastoreAuthHandler::kFirstId + 1);
  EXPECT_EQ(organization.getVolumeId(), kVolumeId);
  ZrUser bob = this->create(L"bob@example.com", L"Bob");
  EXPECT_EQ(bob.getUserId(), ZrDatastoreAuthHandler::kFirstId + 2);
  // A user may not take an organization's id.
  ZrUser clash = makeUser(L"carol@example.com", L"Carol", kRegistered, L"x");
  clash.setUserId(organization.getOrganizationId());
  EXPECT_FALSE(this->handler().createUser(clash));

  std::unique_ptr<ZrOrganization> found;
  ASSERT_TRUE(this->handler().getOrganizationById(organization.getOrganizationId(), found));
  EXPECT_EQ(found->getName(), L"Acme");
  EXPECT_FALSE(this->handler().getOrganizationById(bob.getUserId(), found));
  // Through the authentication manager (the default domain).
  ASSERT_TRUE(this->m_rig.auth.getOrganizationById(found, organization.getOrganizationId()));

  ZrOrganization renamed;
  renamed.setOrganizationId(organization.getOrganizationId());
  renamed.setName(L"Acme Ltd");
  renamed.setVolumeId(kVolumeId);
  ASSERT_TRUE(this->handler().updateOrganization(renamed));
  ASSERT_TRUE(this->handler().getOrganizationById(organization.getOrganizationId(), found));
  EXPECT_EQ(found->getName(), L"Acme Ltd");
  ZrOrganization unknown;
  unknown.setOrganizationId(4242);
  EXPECT_FALSE(this->handler().updateOrganization(unknown));
}

TYPED_TEST(ZrDatastoreAuthHandlerTest, ANewUserIsBootstrappedBeforeItMayLogIn) {
  ZrUser alice = this->create(L"alice@example.com", L"Alice");
  ServiceDatastore<TypeParam>& data = this->m_rig.data;
  const int32_t id = alice.getUserId();
  struct Expected {
    ZrDsId path;
    const wchar_t* name;
  };
  const Expected collections[] = {
      {pathOf(&ZrDsIdManager::getAcceptedSharesDsId, id), ZrContactBootstrap::kAcceptedSharesName},
      {pathOf(&ZrDsIdManager::getPendingSharesDsId, id), ZrContactBootstrap::kPendingSharesName},
      {pathOf(&ZrDsIdManager::getBlockedSharesDsId, id), ZrContactBootstrap::kBlockedSharesName},
  };
  for (const Expected& expected : collections) {
    std::unique_ptr<ZrDatastoreObject> object = data.stored(expected.path);
    ASSERT_TRUE(dynamic_cast<ZrCollection*>(object.get())) << zr::toNarrow(expected.path.getPath());
    EXPECT_EQ(object->getName(), expected.name);
  }
  const Expected acls[] = {
      {aclPath(id, ZrAcl::kAnonPrincipal), ZrAclBootstrap::kAnonymousName},
      {aclPath(id, ZrAcl::kPublicPrincipal), ZrAclBootstrap::kPublicName},
  };
  for (const Expected& expected : acls) {
    std::unique_ptr<ZrDatastoreObject> object = data.stored(expected.path);
    ASSERT_TRUE(dynamic_cast<ZrAcl*>(object.get())) << zr::toNarrow(expected.path.getPath());
    EXPECT_EQ(object->getName(), expected.name);
  }
  std::unique_ptr<ZrDatastoreObject> quota = data.stored(pathOf(&ZrDsIdManager::getQuotaDsId, id));
  auto* metrics = dynamic_cast<ZrResourceMetrics*>(quota.get());
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->getQuota(ZrResourceType::kDefaultFileStorage), UserQuotaBootstrap::kInitialFileQuota);
  // Enabled again once bootstrapped.
  std::unique_ptr<ZrUser> stored = this->byId(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->getRoles(), kRegistered);

  // A step that fails leaves the user saved and disabled: it cannot log in.
  FailingBootstrap failing;
  this->m_rig.bootstraps.registerBootstrap(L"zz", &failing);
  ZrUser dora = makeUser(L"dora@example.com", L"Dora", kRegistered, L"secret");
  EXPECT_FALSE(this->handler().createUser(dora));
  this->m_rig.bootstraps.unregisterBootstrap(L"zz", &failing);
  stored = this->byName(L"dora@example.com");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->getRoles(), kRegistered | kDisabled);
  ZrAuthToken token;
  EXPECT_EQ(this->m_rig.auth.authenticate(loginData(this->handler(), L"dora@example.com", L"secret"), token),
            ZrAuthHandler::kAuthRefused);
}

TYPED_TEST(ZrDatastoreAuthHandlerTest, NewUsersArePlacedOnAVolumeTheProcessServes) {
  // volid 0 without declared user volumes: the root volume.
  ZrUser alice = this->create(L"alice@example.com", L"Alice");
  EXPECT_EQ(alice.getVolumeId(), kVolumeId);
  // A volume the volume manager does not know is refused.
  ZrUser elsewhere = makeUser(L"bob@example.com", L"Bob", kRegistered, L"x");
  elsewhere.setVolumeId(99);
  EXPECT_FALSE(this->handler().createUser(elsewhere));
  EXPECT_FALSE(this->byName(L"bob@example.com"));
  // The volume's own id is taken as it is.
  ZrUser pinned = makeUser(L"carol@example.com", L"Carol", kRegistered, L"x");
  pinned.setVolumeId(kVolumeId);
  ASSERT_TRUE(this->handler().createUser(pinned));
  // The user's bucket is bound to the volume, so the volume manager routes it
  // there once users' volumes exist.
  EXPECT_EQ(this->m_rig.data.volumes.mapBucket(pinned.getUserId()), this->m_rig.data.rig.volume.get());
}

// Superusers through a proxy-type volume manager.
class ZrDatastoreAuthHandlerProxyTest : public ::testing::Test {
 protected:
  HandlerRig<SqliteStore> m_rig{ZrVolumeManager::kProxyServerType};
};

ZR_THREADED_SUITE(ZrDatastoreAuthHandlerProxyTest);

TEST_F(ZrDatastoreAuthHandlerProxyTest, SuperusersAreRefusedUnlessConfigured) {
  ZrUser root = makeUser(L"root@example.com", L"Root", kSuperUser, L"secret");
  ASSERT_TRUE(m_rig.handler.createUser(root));
  ZrUser alice = makeUser(L"alice@example.com", L"Alice", kRegistered, L"secret");
  ASSERT_TRUE(m_rig.handler.createUser(alice));
  const auto status = [&](const wchar_t* name) {
    ZrAuthToken token;
    return m_rig.auth.authenticate(loginData(m_rig.handler, name, L"secret"), token);
  };
  EXPECT_EQ(status(L"root@example.com"), ZrAuthHandler::kAuthRefused);
  EXPECT_EQ(status(L"alice@example.com"), ZrAuthHandler::kAuthSuccess);
  m_rig.configure(L"super_user_connections='true'");
  EXPECT_TRUE(m_rig.handler.allowsSuperUserConnections());
  EXPECT_EQ(status(L"root@example.com"), ZrAuthHandler::kAuthSuccess);
}

TEST_F(ZrDatastoreAuthHandlerProxyTest, PassThroughAnswersOnlyInBuildsThatHaveIt) {
  ZrLoginInfo local;
  local.setUserName(L"local@example.com");
  local.setDisplayName(L"Local");
  local.setUserId(31);
  m_rig.logins.loginStatus(local, 0);
  zrtest::LogCapture log(handlerLog(), ZR_LOG_INFO);
  m_rig.configure(L"passthrough='true'");
  ZrAuthToken token;
  const int status = m_rig.auth.authenticate(loginData(m_rig.handler, L"mallory@example.com", L"x"), token);
#if ZR_TEST_PASSTHROUGH_AUTH
  // Any name, known or not, is the user logged in here.
  EXPECT_TRUE(m_rig.handler.isPassThrough());
  EXPECT_EQ(status, ZrAuthHandler::kAuthSuccess);
  EXPECT_EQ(token.getUserId(), 31);
  EXPECT_EQ(token.getDisplayName(), m_rig.logins.getDisplayName());
  EXPECT_TRUE(messageLogged(
      log, L"Authenticating user via passthrough. Giving them token with display name: " + token.getDisplayName()));
#else
  // Asked for and refused: logged as an error, logins checked as usual.
  EXPECT_FALSE(m_rig.handler.isPassThrough());
  EXPECT_EQ(status, ZrAuthHandler::kAuthUserNotFound);
  EXPECT_EQ(token.getUserId(), 0);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"pass-through logins are not available in this build"));
#endif
  m_rig.configure(L"passthrough='false'");
  EXPECT_FALSE(m_rig.handler.isPassThrough());
}

}  // namespace
}  // namespace zrdatastoreauthhandler_test
