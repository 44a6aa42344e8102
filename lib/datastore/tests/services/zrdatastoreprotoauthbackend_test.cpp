// Logins against the service's own user store: users come from a
// "user_database" configuration element through the configured users loader
// into the in-memory authentication handler, and a client's protocol
// channel logs in over 127.0.0.1 (TCP and TLS) against the accepting side of
// the same code through the datastore's back end, then opens its queued
// channel. Wrong passwords and unknown users get the same answer, disabled
// users are refused. The back end's own answers are checked directly too.

#include "services/zrdatastoreprotoauthbackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "acl/zracltestutil.h"
#include "auth/zrauthmanager.h"
#include "auth/zrmemoryauthhandler.h"
#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "protocol/zrcapability.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrloginattemptlimiter.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "services/zrconfiguserloader.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "text/zrunicode.h"
#include "user/zruser.h"

namespace {

constexpr auto kWait = std::chrono::seconds(10);
constexpr wchar_t kDomain[] = L"nimbulark.com";
constexpr wchar_t kAgent[] = L"desktop";

constexpr wchar_t kUsers[] =
    L"<config><user_database domain='nimbulark.com'>"
    L"  <user username='Alice@Example.com' password='correct horse' displayname='Alice' fileQuota='1000'/>"
    L"  <user id='77' username='dora@example.com' password='pw' displayname='Dora' roles='9' fileQuota='1'/>"
    L"</user_database></config>";

template <typename Pred>
bool waitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::mutex mutex;
    std::condition_variable idle;
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait_for(lock, std::chrono::milliseconds(2));
  }
  return true;
}

// The client's owner of logins: hands out queued credentials once each and
// records every status.
class ScriptedLogins : public ZrLoginHandler {
 public:
  void add(const std::wstring& user, const std::wstring& password) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_credentials.push_back({user, password});
  }
  bool getLogin(ZrLoginInfo& login, bool, const std::wstring&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_credentials.empty()) return false;
    login.clear();
    login.setDomain(kDomain);
    login.setUserName(m_credentials.front().first);
    login.setPassword(m_credentials.front().second);
    m_credentials.pop_front();
    return true;
  }
  void loginStatus(const ZrLoginInfo&, int32_t status) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_statuses.push_back(status);
  }
  void capability(const ZrCapability&) override {}
  void setMetadataGeneration(int32_t generation) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_generation = generation;
  }
  int32_t getMetadataGeneration() override { return -1; }
  std::vector<int32_t> statuses() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_statuses;
  }
  int32_t generation() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_generation;
  }

 private:
  std::mutex m_lock;
  std::deque<std::pair<std::wstring, std::wstring>> m_credentials;
  std::vector<int32_t> m_statuses;
  int32_t m_generation = -2;
};

// The service's users, loaded from the configuration into the handler.
class ServiceUsers {
 public:
  ServiceUsers() {
    zrtest::registerAclTypes();
    zrInitXerces();
    m_handler.start();
    m_loader.configure(m_parser.parseString(kUsers));
    m_loader.start();
  }

  ZrAuthManager m_authManager;
  ZrMemoryAuthHandler m_handler{kDomain, m_authManager};
  std::vector<std::pair<uint32_t, int64_t>> m_quotas;
  ZrXmlFileParser<ZrConfigElement> m_parser;
  ZrConfigUserLoader m_loader{m_authManager, [this](uint32_t userId, int64_t quota) {
                                m_quotas.emplace_back(userId, quota);
                                return true;
                              }};
  ZrDatastoreProtoAuthBackend m_backend{m_authManager};
};

TEST(ZrDatastoreProtoAuthBackendTest, AnswersFromTheAuthenticationManager) {
  ServiceUsers users;
  ZrDatastoreProtoAuthBackend& backend = users.m_backend;
  EXPECT_EQ(users.m_quotas, (std::vector<std::pair<uint32_t, int64_t>>{{10000, 1000}, {77, 1}}));

  ZrProtoAuthBackend::UserInfo info;
  ASSERT_EQ(backend.lookupUser(kDomain, L"ALICE@example.com", info), ZrProtoAuthBackend::Lookup::kFound);
  std::unique_ptr<ZrUser> alice;
  ASSERT_TRUE(users.m_handler.getUserById(10000, alice));
  const uint8_t* salt = nullptr;
  uint32_t length = 0;
  alice->getPasswordSalt().getBinary(salt, length);
  EXPECT_EQ(info.passwordSalt, std::vector<uint8_t>(salt, salt + length));
  EXPECT_FALSE(info.redirect);
  EXPECT_EQ(backend.lookupUser(kDomain, L"mallory@example.com", info), ZrProtoAuthBackend::Lookup::kNotFound);
  EXPECT_EQ(backend.lookupUser(L"elsewhere.example", L"alice@example.com", info), ZrProtoAuthBackend::Lookup::kError);

  alice->setGeneration(12);
  ASSERT_TRUE(users.m_handler.updateUser(*alice));
  EXPECT_EQ(backend.getMetadataGeneration(kDomain, 10000), 12);
  EXPECT_EQ(backend.getMetadataGeneration(kDomain, 4242), -1);
  EXPECT_THROW(backend.getMetadataGeneration(L"elsewhere.example", 10000), ZrException);
}

class ZrDatastoreLoginTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    zrRegisterProtocolObjectTypes();
  }

  void SetUp() override {
    ZrLoginAttemptLimiter::instance()->clear();
    m_previousBackend = ZrProtoAuthBackend::install(&m_users.m_backend);
    ZrProtocolManager* protocol = ZrProtocolManager::instance();
    protocol->start();
    protocol->setAgentName(kAgent);
    protocol->setAgentVersion(3, 1);
    protocol->addCapability(ZrCapability(ZrProtocolManager::kAgentCapabilityKey, kAgent, ZrVersion(3, 1, 0, 0, 0)));
    protocol->allowPeerChannelType(L"ZrMessageChannel");
    m_certs = zrtest::TestCerts::generate(m_dir.path());
    ZrConnectionManager::Options options;
    options.reactor = m_reactor.get();
    options.registerForConfiguration = false;
    m_manager = std::make_unique<ZrConnectionManager>(options);
    m_manager->loadTrustedCertificates(zr::fromNarrow(m_certs.ca.cert));
    m_manager->loadCertificate(zr::fromNarrow(m_certs.localhost.cert), zr::fromNarrow(m_certs.localhost.key));
    const ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    m_manager->setListenAddress(any, false);
    m_manager->setListenAddress(any, true);
    m_manager->start();
    m_manager->startListening();
    ACE_INET_Addr bound;
    ASSERT_TRUE(m_manager->getListenAddress(GetParam(), bound));
    m_port = bound.get_port_number();
  }

  void TearDown() override {
    m_manager->stop();
    EXPECT_TRUE(waitUntil([this] { return m_manager->sharedCount() == 0 && m_manager->unsharedCount() == 0; }));
    m_manager.reset();
    m_reactor.stop();
    ZrProtoAuthBackend::install(m_previousBackend);
  }

  // A client channel asking for the connection (queued until the login).
  void connect(ZrMessageChannel& channel) {
    channel.setClientSide(true);
    const ZrServerAddress address(GetParam() ? L"localhost" : L"127.0.0.1", m_port, GetParam());
    m_manager->attachChannel(address, &channel, true, 0, &m_logins);
    ZrConnectionRef connection = channel.getConnection();
    ASSERT_TRUE(connection);
    connection->getProtoChannel()->connectChannel(&channel);
  }

  ServiceUsers m_users;
  ZrProtoAuthBackend* m_previousBackend = nullptr;
  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  ScriptedLogins m_logins;
  zrtest::ReactorThread m_reactor;
  ZrMessageChannel m_channel;
  std::unique_ptr<ZrConnectionManager> m_manager;
  u_short m_port = 0;
};

TEST_P(ZrDatastoreLoginTest, AConfiguredUserLogsInAndOpensItsChannel) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.auth_handler"), ZR_LOG_DEBUG2);
  m_logins.add(L"Alice@Example.com", L"correct horse");
  connect(m_channel);
  ASSERT_TRUE(waitUntil([this] { return m_channel.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  EXPECT_EQ(m_logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
  EXPECT_EQ(m_logins.generation(), 0);
  ZrConnectionRef client = m_channel.getConnection();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->getProtoChannel()->isAuthenticated());
  EXPECT_EQ(client->getProtoChannel()->getUserId(), 10000);
  EXPECT_FALSE(log.lines().empty());
  for (const std::wstring& line : log.lines()) {
    EXPECT_EQ(line.find(L"correct horse"), std::wstring::npos) << zr::toNarrow(line);
  }
}

TEST_P(ZrDatastoreLoginTest, WrongPasswordsUnknownAndDisabledUsersAreRefused) {
  m_logins.add(L"alice@example.com", L"wrong");
  m_logins.add(L"mallory@example.com", L"correct horse");
  m_logins.add(L"dora@example.com", L"pw");
  connect(m_channel);
  // Three refusals, then no more credentials: the connection closes.
  ASSERT_TRUE(waitUntil([this] { return m_logins.statuses().size() == 3 && m_manager->sharedCount() == 0; }));
  EXPECT_EQ(m_logins.statuses(),
            (std::vector<int32_t>{ZrLoginHandler::kStatusWrongPassword, ZrLoginHandler::kStatusWrongPassword,
                                  ZrLoginHandler::kStatusRejected}));
  EXPECT_NE(m_channel.getState(), ZrMessageChannel::CHANSTATE_OPEN);
}

INSTANTIATE_TEST_SUITE_P(Streams, ZrDatastoreLoginTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Tcp"; });

}  // namespace
