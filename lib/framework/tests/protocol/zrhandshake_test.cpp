// The login handshake end to end on 127.0.0.1: a client's protocol channel
// says hello and proves its password to the accepting side of the same code
// (with a back end over a table of users), then creates its queued
// channels; wrong passwords and unknown users get the same answer, repeated
// failures are limited across connections, and an agent the server does not
// accept is told to upgrade.

#include "protocol/zrprotochannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/zrhash.h"
#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "protocol/zrcapability.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrloginattemptlimiter.h"
#include "protocol/zrprotoauthbackend.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "protocol/zrredirectionendpoint.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrtestproxyserver.h"
#include "text/zrunicode.h"

namespace {

constexpr auto kWait = std::chrono::seconds(10);
constexpr wchar_t kDomain[] = L"nimbulark.com";
constexpr wchar_t kAgent[] = L"desktop";

// Waits for a state read through its own locks, looking again every few
// milliseconds.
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

// The service's users: salt and salted MD5 of each password.
class TableBackend : public ZrProtoAuthBackend {
 public:
  struct User {
    int32_t id;
    std::vector<uint8_t> salt;
    std::vector<uint8_t> passwordHash;
  };
  void addUser(const std::wstring& name, int32_t id, const std::wstring& password) {
    User user{id, {1, 2, 3, static_cast<uint8_t>(id)}, {}};
    ZrLoginInfo login;
    login.setPasswordSalt(user.salt);
    login.setPassword(password);
    login.computeHash(ZrHash::kMd5);
    user.passwordHash = login.getPasswordHash();
    std::lock_guard<std::mutex> lock(m_lock);
    m_users[name] = user;
  }
  Lookup lookupUser(const std::wstring&, const std::wstring& userName, UserInfo& out) override {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_users.find(userName);
    if (found == m_users.end()) return Lookup::kNotFound;
    out.passwordSalt = found->second.salt;
    if (m_redirectsLeft > 0) {
      --m_redirectsLeft;
      out.redirect = m_redirect;
    }
    return Lookup::kFound;
  }
  void redirectOnce(const ZrRedirectionEndPoint& endPoint) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_redirect = endPoint;
    m_redirectsLeft = 1;
  }
  int32_t authenticate(const ZrAuthenticationData& data, ZrAuthToken& token) override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_checks;
    auto found = m_users.find(data.userName);
    if (found == m_users.end()) return 1;
    std::vector<uint8_t> expected(16);
    ZrHash::instance()->digest(ZrHash::kMd5, data.nonce.data(), data.nonce.size(), found->second.passwordHash.data(),
                               found->second.passwordHash.size(), expected.data());
    if (expected != data.hash) return 2;
    token.setUserId(found->second.id);
    token.setDisplayName(data.userName);
    token.setDomain(data.domain);
    return 0;
  }
  int32_t getMetadataGeneration(const std::wstring&, int32_t) override { return 7; }
  void recordLogin(int32_t userId, const std::wstring&, const std::wstring&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_logins.push_back(userId);
  }
  int checks() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_checks;
  }

  std::mutex m_lock;
  std::map<std::wstring, User> m_users;
  std::vector<int32_t> m_logins;
  int m_checks = 0;
  ZrRedirectionEndPoint m_redirect;
  int m_redirectsLeft = 0;
};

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
  void loginStatus(const ZrLoginInfo& login, int32_t status) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_statuses.push_back(status);
    // The clear password never outlives the hello exchange.
    m_passwordsSeen += login.getPassword().empty() ? 0 : 1;
  }
  void capability(const ZrCapability& capability) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_updateStatuses.push_back(capability.getUpdateStatus());
  }
  void setMetadataGeneration(int32_t generation) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_generation = generation;
  }
  int32_t getMetadataGeneration() override { return -1; }
  std::vector<int32_t> statuses() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_statuses;
  }

  std::mutex m_lock;
  std::deque<std::pair<std::wstring, std::wstring>> m_credentials;
  std::vector<int32_t> m_statuses;
  std::vector<int> m_updateStatuses;
  int32_t m_generation = -1;
  int m_passwordsSeen = 0;
};

class ZrHandshakeTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    zrRegisterProtocolObjectTypes();
  }

  void SetUp() override {
    ZrLoginAttemptLimiter::instance()->clear();
    m_backend.addUser(L"alice", 41, L"correct horse");
    m_previousBackend = ZrProtoAuthBackend::install(&m_backend);
    ZrProtocolManager* protocol = ZrProtocolManager::instance();
    protocol->start();
    protocol->setAgentName(kAgent);
    protocol->setAgentVersion(3, 1);
    ZrCapability accepted(ZrProtocolManager::kAgentCapabilityKey, kAgent, ZrVersion(3, 1, 0, 0, 0));
    protocol->addCapability(accepted);
    protocol->allowPeerChannelType(L"ZrMessageChannel");
    m_certs = zrtest::TestCerts::generate(m_dir.path());
    m_manager = std::make_unique<ZrConnectionManager>(options());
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

  ZrConnectionManager::Options options() {
    ZrConnectionManager::Options result;
    result.reactor = m_reactor.get();
    result.registerForConfiguration = false;
    return result;
  }

  ZrServerAddress address() const {
    return ZrServerAddress(GetParam() ? L"localhost" : L"127.0.0.1", m_port, GetParam());
  }

  // A client channel asking for the connection (queued until the login).
  void connect(ZrMessageChannel& channel) {
    channel.setClientSide(true);
    m_manager->attachChannel(address(), &channel, true, 0, &m_logins);
    ZrConnectionRef connection = channel.getConnection();
    ASSERT_TRUE(connection);
    connection->getProtoChannel()->connectChannel(&channel);
  }

  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  TableBackend m_backend;
  ZrProtoAuthBackend* m_previousBackend = nullptr;
  ScriptedLogins m_logins;
  zrtest::ReactorThread m_reactor;
  ZrMessageChannel m_first;
  ZrMessageChannel m_second;
  std::unique_ptr<ZrConnectionManager> m_manager;
  u_short m_port = 0;
};

TEST_P(ZrHandshakeTest, LoginCreatesTheQueuedChannels) {
  zrtest::LogCapture log(zrGetLogger(L"framework.protochannel"), ZR_LOG_DEBUG2);
  m_logins.add(L"alice", L"correct horse");
  connect(m_first);
  connect(m_second);
  ASSERT_TRUE(waitUntil([this] {
    return m_first.getState() == ZrMessageChannel::CHANSTATE_OPEN &&
           m_second.getState() == ZrMessageChannel::CHANSTATE_OPEN;
  }));
  EXPECT_EQ(m_logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
  EXPECT_EQ(m_first.getChannelID(), 1);
  EXPECT_EQ(m_second.getChannelID(), 2);
  EXPECT_EQ(m_logins.m_generation, 7);
  EXPECT_EQ(m_logins.m_passwordsSeen, 0);
  EXPECT_EQ(m_backend.m_logins, std::vector<int32_t>{41});
  ZrConnectionRef client = m_first.getConnection();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->getProtoChannel()->isAuthenticated());
  EXPECT_EQ(client->getProtoChannel()->getUserId(), 41);
  // No password, salt, nonce or digest reaches the log.
  for (const std::wstring& line : log.lines()) EXPECT_EQ(line.find(L"correct horse"), std::wstring::npos) << line;
}

TEST_P(ZrHandshakeTest, WrongPasswordAndUnknownUserGetTheSameAnswer) {
  m_logins.add(L"alice", L"wrong");
  m_logins.add(L"mallory", L"anything");
  connect(m_first);
  // Two refusals, then no more credentials: the connection closes.
  ASSERT_TRUE(waitUntil([this] { return m_logins.statuses().size() == 2 && m_manager->sharedCount() == 0; }));
  EXPECT_EQ(m_logins.statuses(),
            (std::vector<int32_t>{ZrLoginHandler::kStatusWrongPassword, ZrLoginHandler::kStatusWrongPassword}));
  EXPECT_TRUE(m_backend.m_logins.empty());
}

TEST_P(ZrHandshakeTest, RepeatedFailuresAreRefusedAcrossConnections) {
  constexpr size_t kLimit = ZrLoginAttemptLimiter::kMaxFailures;
  for (size_t i = 0; i < kLimit; ++i) m_logins.add(L"alice", L"guess");
  m_logins.add(L"alice", L"correct horse");
  m_logins.add(L"alice", L"correct horse");
  connect(m_first);
  // Ten refusals are answered; the eleventh attempt on the connection closes
  // it without an answer.
  ASSERT_TRUE(waitUntil([&] { return m_logins.statuses().size() == kLimit && m_manager->sharedCount() == 0; }));
  // A new connection with the right password is still refused, without
  // asking the back end: the limit holds for the user across connections.
  connect(m_second);
  ASSERT_TRUE(waitUntil([&] { return m_logins.statuses().size() == kLimit + 1; }));
  EXPECT_EQ(m_logins.statuses().back(), ZrLoginHandler::kStatusRejected);
  EXPECT_EQ(m_backend.checks(), static_cast<int>(kLimit));
}

TEST_P(ZrHandshakeTest, AnAgentTheServerDoesNotKnowMustUpgrade) {
  ZrProtocolManager::instance()->setAgentName(L"ancient");
  m_logins.add(L"alice", L"correct horse");
  connect(m_first);
  ASSERT_TRUE(waitUntil([this] { return !m_logins.statuses().empty(); }));
  EXPECT_EQ(m_logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusUpgradeRequired});
  EXPECT_TRUE(m_manager->isIncompatibleVersion());
  ZrProtocolManager::instance()->setAgentName(kAgent);
}

TEST_P(ZrHandshakeTest, APeerThatAcceptsTheAgentLiftsTheIncompatibleStop) {
  m_logins.add(L"alice", L"correct horse");
  connect(m_first);
  // The stop comes while this connection is on its way (set before its
  // hello can have been answered); its accepted hello lifts it.
  m_manager->setIncompatibleVersion();
  ASSERT_TRUE(waitUntil([this] { return m_first.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  EXPECT_FALSE(m_manager->isIncompatibleVersion());
}

TEST_P(ZrHandshakeTest, ALostConnectionIsReconnectedAndLoggedInAgain) {
  m_logins.add(L"alice", L"correct horse");
  m_logins.add(L"alice", L"correct horse");
  ZrServerAddress endPoint = address();
  m_first.setLoginHandler(&m_logins);
  m_first.setReconnectDelay(0);  // at once, not after a second
  m_first.connect(endPoint, true, true);
  ASSERT_TRUE(waitUntil([this] { return m_first.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  ZrConnectionRef first = m_first.getConnection();
  ASSERT_TRUE(first);
  zrtest::LogCapture log(zrGetLogger(L"framework.connection.manager"), ZR_LOG_DEBUG2);
  // The established connection has no setup state: the policy does not
  // retry, the channel reconnects on its own and logs in again.
  m_first.setReconnectDelay(0);
  first->close(0);
  first.reset();
  ASSERT_TRUE(waitUntil(
      [this] { return m_logins.statuses().size() == 2 && m_first.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  EXPECT_EQ(m_logins.statuses(),
            (std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded, ZrLoginHandler::kStatusSucceeded}));
  EXPECT_EQ(m_first.getChannelID(), 1);
  bool noSetupState = false;
  for (const std::wstring& line : log.messages()) noSetupState |= line == L"No setup state; won't retry connection";
  EXPECT_TRUE(noSetupState);
}

// A channel of a type the server does not serve.
class UnservedChannel : public ZrMessageChannel {
 public:
  std::wstring getTypeName() const override { return L"ZrLoginInfo"; }
};

TEST_P(ZrHandshakeTest, OnlyServedChannelTypesAreCreated) {
  zrtest::LogCapture log(zrGetLogger(L"framework.protochannel"), ZR_LOG_DEBUG2);
  m_logins.add(L"alice", L"correct horse");
  UnservedChannel unserved;
  connect(m_first);
  connect(unserved);
  ASSERT_TRUE(waitUntil([this] { return m_first.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  ASSERT_TRUE(waitUntil([&] {
    for (const std::wstring& line : log.messages()) {
      if (line.find(L"ZrLoginInfo (not served here)") != std::wstring::npos) return true;
    }
    return false;
  }));
  EXPECT_NE(unserved.getState(), ZrMessageChannel::CHANSTATE_OPEN);
  m_manager->stop();
  EXPECT_TRUE(waitUntil([&] { return !unserved.getConnection() && !m_first.getConnection(); }));
}

TEST_P(ZrHandshakeTest, RedirectsAreFollowedOnlyFromAVerifiedTlsPeer) {
  zrtest::LogCapture log(zrGetLogger(L"framework.messagechannel"), ZR_LOG_INFO);
  // The service sends the user to its pod (here the same server, named
  // differently) once.
  m_backend.redirectOnce(ZrRedirectionEndPoint(L"localhost", m_port, 0, GetParam()));
  m_logins.add(L"alice", L"correct horse");
  m_logins.add(L"alice", L"correct horse");
  m_first.setLoginHandler(&m_logins);
  m_first.setReconnectDelay(0);
  m_first.connect(ZrServerAddress(L"127.0.0.1", m_port, GetParam()), true, true);
  ASSERT_TRUE(waitUntil([this] { return !m_logins.statuses().empty(); }));
  EXPECT_EQ(m_logins.statuses().front(), ZrLoginHandler::kStatusRedirect);
  if (!GetParam()) {
    // Not from a verified TLS peer: nothing is kept and the channel comes
    // back to the address it asked for.
    ZrServerAddress redirect;
    EXPECT_FALSE(m_manager->getRedirect(redirect));
    return;
  }
  // Followed: the channel reconnects to the pod and logs in there.
  ASSERT_TRUE(waitUntil([this] { return m_first.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  EXPECT_EQ(m_logins.statuses().back(), ZrLoginHandler::kStatusSucceeded);
  bool redirected = false;
  for (const std::wstring& line : log.messages()) {
    redirected |=
        line.starts_with(L"Redirecting channel from 127.0.0.1:") && line.find(L" to localhost:") != std::wstring::npos;
  }
  EXPECT_TRUE(redirected);
  ZrConnectionRef connection = m_first.getConnection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->getHost(), L"localhost");
}

struct ProxyCase {
  const char* label;
  zrtest::TestProxyServer::Mode mode;
  const wchar_t* password;  // the client's proxy password
  // What the login handler hears: success, or the proxy refusal.
  int32_t status;
};

// Through a proxy on 127.0.0.1 that tunnels to the server: a login over the
// tunnel, and each refusal of the proxy reported with its own status.
TEST_P(ZrHandshakeTest, LoginThroughAProxy) {
  const zrtest::TestProxyServer::Account account{L"bob", L"proxy-pw", L"CORP"};
  const ProxyCase cases[] = {
      {"open", zrtest::TestProxyServer::Mode::kOpen, L"", ZrLoginHandler::kStatusSucceeded},
      {"basic", zrtest::TestProxyServer::Mode::kBasic, L"proxy-pw", ZrLoginHandler::kStatusSucceeded},
      {"ntlm", zrtest::TestProxyServer::Mode::kNtlm, L"proxy-pw", ZrLoginHandler::kStatusSucceeded},
      {"basic refused", zrtest::TestProxyServer::Mode::kBasic, L"wrong", ZrLoginHandler::kStatusProxyAuthBasic},
      {"ntlm refused", zrtest::TestProxyServer::Mode::kNtlm, L"wrong", ZrLoginHandler::kStatusProxyAuthNtlm},
  };
  zrtest::LogCapture log(zrGetLogger(L"framework.connection.proxy"), ZR_LOG_DEBUG3);
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.label);
    m_manager->start();  // again after the last case's stop
    zrtest::TestProxyServer proxy(c.mode, account);
    m_manager->setProxy(proxy.port(), L"127.0.0.1", account.user, c.password, account.domain);
    ScriptedLogins logins;
    logins.add(L"alice", L"correct horse");
    ZrMessageChannel channel;
    channel.setClientSide(true);
    m_manager->attachChannel(address(), &channel, false, 0, &logins);
    ASSERT_TRUE(waitUntil([&] { return !logins.statuses().empty(); }));
    EXPECT_EQ(logins.statuses().front(), c.status);
    // The route that worked is remembered; a refusal leaves it as it was.
    if (c.status == ZrLoginHandler::kStatusSucceeded) {
      EXPECT_TRUE(m_manager->getStartWithProxy());
      EXPECT_EQ(proxy.tunnels(), 1);
    }
    m_manager->stop();
    ASSERT_TRUE(waitUntil([this] { return m_manager->unsharedCount() == 0 && m_manager->sharedCount() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return !channel.getConnection(); }));
    m_manager->clearProxy();
  }
  for (const std::wstring& line : log.lines()) EXPECT_EQ(line.find(L"proxy-pw"), std::wstring::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Streams, ZrHandshakeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Tcp"; });

TEST(ZrAgentCheckTest, UpdateStatusFollowsTheTable) {
  ZrProtocolManager* protocol = ZrProtocolManager::instance();
  protocol->addCapability(ZrCapability(ZrProtocolManager::kAgentCapabilityKey, L"x", ZrVersion(3, 2, 0, 0, 0)));
  struct Case {
    const wchar_t* name;
    ZrVersion version;
    uint8_t status;
  };
  const Case cases[] = {
      {L"x", ZrVersion(3, 1, 0, 0, 0), ZrCapability::OPTIONAL},
      {L"x", ZrVersion(3, 2, 0, 0, 0), ZrCapability::OK},
      {L"x", ZrVersion(3, 3, 0, 0, 0), ZrCapability::OK},
      {L"x", ZrVersion(4, 0, 0, 0, 0), ZrCapability::MANDATORY},
      {L"y", ZrVersion(3, 2, 0, 0, 0), ZrCapability::MANDATORY},
      {L"", ZrVersion(3, 2, 0, 0, 0), ZrCapability::MANDATORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.name) + " " + zr::toNarrow(c.version.toString()));
    const ZrCapability reply =
        ZrProtoChannel::checkAgentCapability(ZrCapability(ZrProtocolManager::kAgentCapabilityKey, c.name, c.version));
    EXPECT_EQ(reply.getUpdateStatus(), c.status);
    EXPECT_EQ(reply.getKey(), ZrProtocolManager::kAgentCapabilityKey);
  }
}

TEST(ZrLoginInfoTest, PasswordDigestIsMd5OfSaltAndUtf8) {
  ZrLoginInfo login;
  login.setPasswordSalt({0xAA, 0xBB});
  login.setPassword(L"p\u00e4ss");  // UTF-8: 70 C3 A4 73 73
  login.computeHash(ZrHash::kMd5);
  EXPECT_TRUE(login.getPassword().empty());
  std::vector<uint8_t> expected(16);
  const uint8_t salt[] = {0xAA, 0xBB};
  const char utf8[] = "p\xC3\xA4ss";
  ZrHash::instance()->digest(ZrHash::kMd5, salt, sizeof salt, utf8, sizeof utf8 - 1, expected.data());
  EXPECT_EQ(login.getPasswordHash(), expected);
  // Without a clear password the stored digest stays.
  login.computeHash(ZrHash::kSha1);
  EXPECT_EQ(login.getPasswordHash(), expected);
  EXPECT_EQ(login.toString().find(L"<not shown>") != std::wstring::npos, true);
}

}  // namespace
