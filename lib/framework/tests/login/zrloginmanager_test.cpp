// The login manager over a store and a handler of the test's: credentials
// from the cache, the store or the handler; refused logins; a change of
// account, confirmed or refused; saving, caching and disabling the saved
// login; status listeners; configuration. Then the password digest rules
// and the configuration login handler.

#include "login/zrloginmanager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrconfigloginhandler.h"
#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"
#include "login/zrloginstatusupdatelistener.h"
#include "login/zrsavedloginstore.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrfixedlogins.h"

namespace zrloginmanager_test {
namespace {

// The logger whose lines the tests below capture to look for messages of the manager, the digest
// code and the configuration handler.
ZrLogger* loginLog() { return zrGetLogger(L"framework.login_manager"); }

// Keeps the saved login in memory; counts writes; can be made to fail.
class MemoryStore : public ZrSavedLoginStore {
 public:
  bool open() override { return usable; }
  // A set failReads wins over a saved login. With nothing saved the result is false and out stays
  // as it was.
  bool read(ZrLoginInfo& out) override {
    if (failReads) throw ZrException(L"ZrVolumeException", L"Could not retrieve login object");
    if (!saved) return false;
    out = *saved;
    return true;
  }
  void write(const ZrLoginInfo& login) override {
    ++writes;
    saved = std::make_unique<ZrLoginInfo>(login);
    // Only the clear password is blanked in the copy; the digest and the disabled mark stay as
    // they were passed in.
    saved->setPassword(L"");
  }
  void close() override { ++closes; }

  bool usable = true;
  bool failReads = false;
  // Null means that no login is saved. Tests fill it directly to play an earlier run, which does
  // not count as a write.
  std::unique_ptr<ZrLoginInfo> saved;
  int writes = 0;
  int closes = 0;
};

// Hands out one login, records what it is asked and told, and answers the
// confirmation of a change of account as set.
class Handler : public ZrLoginHandler {
 public:
  // The login is recorded before it is overwritten, so asked shows what the manager already knew
  // when it turned to the handler.
  bool getLogin(ZrLoginInfo& login, bool, const std::wstring& domain) override {
    asked.push_back(login);
    domains.push_back(domain);
    // An empty gives plays a handler that has no login to offer.
    if (!gives) return false;
    login = *gives;
    return true;
  }
  void loginStatus(const ZrLoginInfo&, int32_t status) override { statuses.push_back(status); }
  void capability(const ZrCapability&) override {}
  void setMetadataGeneration(int32_t) override {}
  int32_t getMetadataGeneration() override { return -1; }
  // Counts the question whatever the answer, so a test can tell a refused change from one that was
  // never put to the handler.
  bool confirmLoginChange(const ZrLoginInfo&, const ZrLoginInfo&) override {
    ++confirmations;
    return confirms;
  }

  std::unique_ptr<ZrLoginInfo> gives;
  bool confirms = true;
  int confirmations = 0;
  std::vector<ZrLoginInfo> asked;
  std::vector<std::wstring> domains;
  std::vector<int32_t> statuses;
};

// Keeps the announced statuses in order, so a test can check both their number and their values.
class Statuses : public ZrLoginStatusUpdateListener {
 public:
  void loginStatus(int32_t status) override { seen.push_back(status); }
  std::vector<int32_t> seen;
};

// The manager gets plain pointers to the three helpers. It is declared last so that it is
// destroyed first, while they still exist. It starts without access to the store; each test opens
// that at the point it needs.
class ZrLoginManagerTest : public ::testing::Test {
 protected:
  ZrLoginManagerTest() {
    m_manager.setSavedLoginStore(&m_store);
    m_manager.setLoginHandler(&m_handler);
    m_manager.registerLogStatusListner(&m_statuses);
  }

  MemoryStore m_store;
  Handler m_handler;
  Statuses m_statuses;
  ZrLoginManager m_manager;
};

TEST_F(ZrLoginManagerTest, WithoutLoginsNobodyIsKnown) {
  ZrLoginManager bare;
  ZrLoginInfo login;
  EXPECT_FALSE(bare.getLogin(login));
  EXPECT_EQ(bare.getUserId(), -1);
  EXPECT_EQ(bare.getBucketId(), -1);
  EXPECT_EQ(bare.getUserName(), L"");
  // Starts with a value of its own to show that the vector is left alone, not emptied, when no
  // login is known.
  std::vector<uint8_t> hash{9};
  bare.getPasswordHash(hash);
  EXPECT_EQ(hash, std::vector<uint8_t>{9});
}

TEST_F(ZrLoginManagerTest, SuccessfulLoginIsCachedSavedAndAnnounced) {
  // The test account uses the number for both user id and bucket id, derives the display name from
  // the user name and carries the three-byte digest 1, 2, 3.
  ZrLoginInfo alice = zrtest::testAccount(L"alice", 12);
  alice.setPassword(L"secret");
  m_manager.onLoginStatus(alice, 0);
  // Not saved before the volumes are open.
  EXPECT_EQ(m_store.writes, 0);
  // Opening the volumes writes the login that was so far only cached; this is the one write
  // counted below.
  m_manager.enableDatastoreAccess();
  ASSERT_NE(m_store.saved, nullptr);
  EXPECT_EQ(m_store.saved->getUserName(), L"alice");
  EXPECT_TRUE(m_store.saved->getPassword().empty());
  m_manager.saveCachedLogin();
  EXPECT_EQ(m_store.writes, 1);  // up to date: not written again

  ZrLoginInfo given;
  ASSERT_TRUE(m_manager.getLogin(given));
  EXPECT_TRUE(given.getPassword().empty());  // the cache keeps the digest only
  EXPECT_EQ(m_manager.getBucketId(), 12);
  EXPECT_EQ(m_manager.getUserId(), 12);
  EXPECT_EQ(m_manager.getDisplayName(), L"alice display");
  EXPECT_EQ(m_statuses.seen, std::vector<int32_t>{0});
  EXPECT_EQ(m_handler.statuses, std::vector<int32_t>{0});
  // The cache answered getLogin, so the handler was told the status but never asked for a login.
  EXPECT_TRUE(m_handler.asked.empty());
}

TEST_F(ZrLoginManagerTest, SavedLoginIsCachedWhenTheVolumesOpen) {
  m_store.saved = std::make_unique<ZrLoginInfo>(zrtest::testAccount(L"alice", 12));
  ZrLoginInfo given;
  // The saved login is already there but is not read before the volumes open, so the id is still
  // unknown.
  EXPECT_EQ(m_manager.getUserId(), -1);
  m_manager.enableDatastoreAccess();
  ASSERT_TRUE(m_manager.getLogin(given));
  EXPECT_EQ(given.getUserName(), L"alice");
  EXPECT_EQ(m_manager.getUserId(), 12);

  // A store that cannot be read is no saved login, never a failure of the
  // caller.
  ZrLoginManager other;
  // A second manager is needed because the first has cached the login and would not show the
  // failed read. It has no handler either, so nothing else can supply a login.
  other.setSavedLoginStore(&m_store);
  m_store.failReads = true;
  other.enableDatastoreAccess();
  EXPECT_FALSE(other.getLogin(given));
  EXPECT_EQ(other.getBucketId(), -1);
}

TEST_F(ZrLoginManagerTest, RefusedLoginAsksTheHandlerWithWhatIsKnown) {
  m_store.saved = std::make_unique<ZrLoginInfo>(zrtest::testAccount(L"alice", 12));
  m_manager.enableDatastoreAccess();
  // This status makes the manager stop handing out the cached login, so the next getLogin goes to
  // the handler.
  m_manager.onLoginStatus(zrtest::testAccount(L"alice", 12), ZrLoginHandler::kStatusAddressRejected);
  m_handler.gives = std::make_unique<ZrLoginInfo>(zrtest::testAccount(L"alice", 12));
  ZrLoginInfo given;
  ASSERT_TRUE(m_manager.getLogin(given));
  ASSERT_EQ(m_handler.asked.size(), 1u);
  // The refused login's identity is still passed along, so the handler can ask for new credentials
  // of the same account.
  EXPECT_EQ(m_handler.asked[0].getUserId(), 12);
  EXPECT_EQ(m_handler.asked[0].getUserName(), L"alice");
  EXPECT_EQ(m_handler.asked[0].getDisplayName(), L"alice display");
  EXPECT_EQ(m_handler.domains[0], ZrLoginManager::kDefaultLoginDomain);

  // Failed connections change nothing.
  for (int32_t status : {4, 8, 13}) m_manager.onLoginStatus(zrtest::testAccount(L"alice", 12), status);
  EXPECT_TRUE(m_manager.getLogin(given));
  // Still one question: the login obtained from the handler goes on being used after statuses 4, 8
  // and 13.
  EXPECT_EQ(m_handler.asked.size(), 1u);
}

TEST_F(ZrLoginManagerTest, ChangeOfAccountNeedsConfirmationAndTakesTheNewIdentity) {
  // Access comes first so that an accepted login is written at once; the checks on m_store.saved
  // below would otherwise follow a null pointer.
  m_manager.enableDatastoreAccess();
  m_manager.onLoginStatus(zrtest::testAccount(L"alice", 12), 0);
  ASSERT_EQ(m_manager.getBucketId(), 12);

  // A refusal must leave the cache, the store and the listeners as they were, though the login
  // itself succeeded with status 0.
  m_handler.confirms = false;
  m_manager.onLoginStatus(zrtest::testAccount(L"bob", 20), 0);
  EXPECT_EQ(m_handler.confirmations, 1);
  EXPECT_EQ(m_manager.getBucketId(), 12);
  EXPECT_EQ(m_manager.getUserName(), L"alice");
  EXPECT_EQ(m_store.saved->getUserName(), L"alice");
  EXPECT_EQ(m_statuses.seen, std::vector<int32_t>{0});  // a refused change is not announced

  m_handler.confirms = true;
  // The same account again: an earlier refusal is not remembered, and this time the identity
  // changes in the cache and in the store together.
  m_manager.onLoginStatus(zrtest::testAccount(L"bob", 20), 0);
  EXPECT_EQ(m_manager.getBucketId(), 20);
  EXPECT_EQ(m_manager.getUserId(), 20);
  EXPECT_EQ(m_manager.getDisplayName(), L"bob display");
  EXPECT_EQ(m_store.saved->getUserName(), L"bob");
  EXPECT_EQ(m_statuses.seen, (std::vector<int32_t>{0, 0}));
}

TEST_F(ZrLoginManagerTest, DisabledLoginKeepsOnlyTheUserIdAndIsGivenToNobody) {
  m_store.saved = std::make_unique<ZrLoginInfo>(zrtest::testAccount(L"alice", 12));
  m_manager.enableDatastoreAccess();
  m_manager.disableLogin();
  // Reading the saved login caused no write, so this one comes from disableLogin. It replaces the
  // record with one that holds the user id but neither name nor digest.
  ASSERT_EQ(m_store.writes, 1);
  EXPECT_TRUE(m_store.saved->isDisabled());
  EXPECT_EQ(m_store.saved->getUserId(), 12);
  EXPECT_TRUE(m_store.saved->getUserName().empty());
  EXPECT_TRUE(m_store.saved->getPasswordHash().empty());
  ZrLoginInfo given;
  // The handler has nothing to give here, so a true result could only come from the disabled
  // login.
  EXPECT_FALSE(m_manager.getLogin(given));

  // The capture starts after the first call, so the message found below belongs to the second one,
  // which must not write again.
  zrtest::LogCapture log(loginLog(), ZR_LOG_DEBUG2);
  m_manager.disableLogin();
  EXPECT_EQ(m_store.writes, 1);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"login already disabled"));
}

TEST_F(ZrLoginManagerTest, ConfigurationKeepsAnEarlierAutoLogin) {
  ZrXmlFileParser<ZrConfigElement> parser;
  m_manager.configure(
      parser.parseString(L"<c><login_manager admin_hostname='admin.example' do_autologin='true'/>"
                         L"<agent majorVersion='5' minorVersion='1' revisionVersion='2'/></c>"));
  // Configuring again only adds: false does not switch off an earlier true, and the host name and
  // agent version missing from this document keep their values.
  m_manager.configure(parser.parseString(L"<c><login_manager do_autologin='false'/></c>"));
  EXPECT_TRUE(m_manager.getAutoLogin());
  EXPECT_EQ(m_manager.getAdminHostname(), L"admin.example");
  const ZrVersion version = m_manager.getAgentVersion();
  EXPECT_EQ(version.getMajor(), 5);
  EXPECT_EQ(version.getRevision(), 2);
  // The build number comes from the program and not from the agent element, which gave the other
  // parts.
  EXPECT_EQ(version.getBuild(), ZrLoginManager::kAgentBuild);
  EXPECT_EQ(ZrLoginManager().getAgentVersion().getMajor(), ZrLoginManager::kDefaultAgentMajor);
}

// ---- Password digests ----

TEST(ZrLoginInfoDigestTest, NoneIsRefusedSha1PreferredMd5Warned) {
  // digestSize is the size after the call: 20 bytes for SHA-1, 16 for MD5, and 3 where the
  // account's own digest must stay because the algorithm was refused.
  struct Case {
    int algorithm;
    bool taken;
    size_t digestSize;
    bool warned;
  };
  for (const Case& c : {Case{ZrLoginInfo::kHashSha1, true, 20, false}, Case{ZrLoginInfo::kHashMd5, true, 16, true},
                        Case{1 /* none */, false, 3, false}, Case{9, false, 3, false}}) {
    // A new capture for each case, so the MD5 warning of one cannot be counted for the next.
    zrtest::LogCapture log(loginLog(), ZR_LOG_DEBUG2);
    ZrLoginInfo login = zrtest::testAccount(L"alice", 12);
    login.setPasswordSalt({7, 7});
    login.setPassword(L"secret");
    EXPECT_EQ(login.hashPassword(c.algorithm), c.taken) << c.algorithm;
    EXPECT_EQ(login.getPasswordHash().size(), c.digestSize) << c.algorithm;
    // The clear password is gone even when the algorithm was refused and no digest was made.
    EXPECT_TRUE(login.getPassword().empty()) << c.algorithm;
    EXPECT_EQ(zrtest::anyLineContains(log.lines(), L"MD5"), c.warned) << c.algorithm;
  }
  ZrLoginInfo preferred = zrtest::testAccount(L"alice", 12);
  preferred.setPassword(L"secret");
  // Without an argument the SHA-1 digest is chosen, as its 20 bytes show.
  EXPECT_TRUE(preferred.hashPassword());
  EXPECT_EQ(preferred.getPasswordHash().size(), 20u);
  // An empty password keeps the digest it has.
  ZrLoginInfo cached = zrtest::testAccount(L"alice", 12);
  // No password was set here. Hashing the empty text instead would replace a good cached digest
  // with one that matches no real password.
  EXPECT_TRUE(cached.hashPassword(ZrLoginInfo::kHashSha1));
  EXPECT_EQ(cached.getPasswordHash(), (std::vector<uint8_t>{1, 2, 3}));
}

// ---- The configuration login handler ----

TEST(ZrConfigLoginHandlerTest, ClearPasswordOnlyInTestBuilds) {
  ZrLoginManager manager;
  ZrConfigLoginHandler handler(manager, false);
  ZrXmlFileParser<ZrConfigElement> parser;
  // Installed before configure, so the warning is caught whichever of the following steps logs it.
  zrtest::LogCapture log(loginLog(), ZR_LOG_WARNING);
  handler.configure(parser.parseString(L"<c><login domain='acme' username='alice' password='secret'/></c>"));
  // After this the manager knows the handler and the configured domain, and the test can go
  // through the manager alone.
  handler.start();
  EXPECT_EQ(manager.getLoginHandler(), &handler);
  EXPECT_EQ(manager.getLoginDomain(), L"acme");

  ZrLoginInfo given;
  // This manager has neither a cached login nor a store, so the answer must come from the handler.
  ASSERT_TRUE(manager.getLogin(given));
  EXPECT_EQ(given.getUserName(), L"alice");
#ifdef ZR_TEST_LOGIN_PASSWORD
  // With the macro defined the configured password is passed on in clear and no warning is logged.
  EXPECT_TRUE(ZrConfigLoginHandler::kReadsConfiguredPassword);
  EXPECT_EQ(given.getPassword(), L"secret");
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"clear password is ignored"));
#else
  // Without the macro the user name is still taken from the configuration, but the password is
  // dropped and a warning says so.
  EXPECT_FALSE(ZrConfigLoginHandler::kReadsConfiguredPassword);
  EXPECT_TRUE(given.getPassword().empty());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"clear password is ignored"));
#endif
  handler.loginStatus(given, 0);
  EXPECT_EQ(handler.getLastStatus(), 0);
}

}  // namespace
}  // namespace zrloginmanager_test
