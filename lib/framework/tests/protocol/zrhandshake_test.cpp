// The login handshake end to end on 127.0.0.1: a client's protocol channel
// says hello and proves its password to the accepting side of the same code
// (with a back end over a table of users), then creates its queued
// channels; wrong passwords and unknown users get the same answer, repeated
// failures for a name are limited across connections without refusing
// other users, and an agent the server does not accept is told to upgrade.

#include "protocol/zrprotochannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/zrhash.h"
#include "handshake/zrcapability.h"
#include "handshake/zrloginattemptlimiter.h"
#include "handshake/zrprotoauthbackend.h"
#include "handshake/zrredirectionendpoint.h"
#include "handshake/zrunknownusersalt.h"
#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "platform/zrmutex.h"
#include "protocol/zrchannelstatuslistener.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrtestauthbackend.h"
#include "test_support/zrtestproxyserver.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"

namespace zrhandshake_test {
namespace {

constexpr wchar_t kAgent[] = L"desktop";

using zrtest::waitUntil;

using zrtest::ScriptedLogins;

// The states a channel tells its listeners, in order.
class StateLog : public ZrChannelStatusListener {
 public:
  explicit StateLog(ZrTaskManager* pool) : ZrChannelStatusListener(pool) {}
  ~StateLog() override { stopNotifications(); }
  void channelStatusChanged(int32_t state) override {
    ZrMutexLock lock(m_lock);
    m_states.push_back(state);
  }
  std::vector<int32_t> states() {
    ZrMutexLock lock(m_lock);
    return m_states;
  }

 private:
  ZrMutex m_lock;
  std::vector<int32_t> m_states;
};

class ZrHandshakeTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    zrRegisterProtocolObjectTypes();
  }

  void SetUp() override {
    m_backend.addUser(L"alice", 41, L"correct horse");
    m_server = std::make_unique<zrtest::LoginServer>(&m_backend, kAgent);
    ASSERT_TRUE(m_server->listening());
    m_manager = &m_server->manager();
    m_port = m_server->port(GetParam());
  }
  void TearDown() override { m_server.reset(); }

  ZrServerAddress address() const { return m_server->address(GetParam()); }
  // A client channel asking for the connection (queued until the login).
  void connect(ZrMessageChannel& channel) { m_server->connect(channel, GetParam(), &m_logins); }

  zrtest::TestAuthBackend m_backend;
  ScriptedLogins m_logins;
  ZrMessageChannel m_first;
  ZrMessageChannel m_second;
  // Channels of a test's cases: a case's teardown may still be closing its
  // channel when the case ends, so they live until the manager is gone.
  std::vector<std::unique_ptr<ZrMessageChannel>> m_caseChannels;
  std::vector<std::unique_ptr<ScriptedLogins>> m_caseLogins;
  // Goes before the channels it serves.
  std::unique_ptr<zrtest::LoginServer> m_server;
  ZrConnectionManager* m_manager = nullptr;
  u_short m_port = 0;
};

ZR_THREADED_SUITE(ZrHandshakeTest);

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
  EXPECT_EQ(m_logins.generation(), zrtest::TestAuthBackend::kMetadataGeneration);
  EXPECT_EQ(m_logins.passwordsSeen(), 0);
  EXPECT_EQ(m_backend.logins(), std::vector<int32_t>{41});
  ZrConnectionRef client = m_first.getConnection();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->getProtoChannel()->isAuthenticated());
  EXPECT_EQ(client->getProtoChannel()->getUserId(), 41);
  // No password, salt, nonce or digest reaches the log.
  for (const std::wstring& line : log.lines()) EXPECT_EQ(line.find(L"correct horse"), std::wstring::npos) << line;
}

TEST_P(ZrHandshakeTest, MissingCredentialsFailTheLoginAndCloseTheConnection) {
  ZrThreadTaskManager pool(L"HandshakeStates");
  pool.setNumThreads(1);
  pool.start();
  StateLog log(&pool);
  m_first.registerStatusListner(&log);
  connect(m_first);  // no credentials: no hello is sent
  ASSERT_TRUE(waitUntil([&] { return log.states().size() == 2 && m_manager->sharedCount() == 0; }));
  EXPECT_EQ(log.states(),
            (std::vector<int32_t>{ZrMessageChannel::CHANSTATE_LOGIN_FAILED, ZrMessageChannel::CHANSTATE_CLOSED}));
  EXPECT_TRUE(m_logins.statuses().empty());
  EXPECT_EQ(m_backend.checks(), 0);
  m_first.removeStatusListener(&log);
}

TEST_P(ZrHandshakeTest, WrongPasswordAndUnknownUserGetTheSameAnswer) {
  // Each refusal is retried after a short wait on the pool (5, 10, 20 ms).
  ZrProtocolManager::instance()->setLoginRetryBaseMs(5);
  m_logins.add(L"alice", L"wrong");
  m_logins.add(L"mallory", L"anything");
  m_logins.add(L"MALLORY", L"anything");
  m_logins.add(L"trudy", L"anything");
  connect(m_first);
  // Four refusals, then no more credentials: the connection closes.
  ASSERT_TRUE(waitUntil([this] { return m_logins.statuses().size() == 4 && m_manager->sharedCount() == 0; }));
  EXPECT_EQ(m_logins.statuses(), std::vector<int32_t>(4, ZrLoginHandler::kStatusWrongPassword));
  EXPECT_TRUE(m_backend.logins().empty());
  // The hello replies differ only in the salt: a name that is no user gets
  // one as long as a user's, the same for the name in any case, and
  // another for another name.
  const std::vector<std::vector<uint8_t>> salts = m_logins.salts();
  ASSERT_EQ(salts.size(), 4u);
  EXPECT_EQ(salts[0], (std::vector<uint8_t>{1, 2, 3, 41}));
  EXPECT_EQ(salts[1], ZrUnknownUserSalt::instance()->saltFor(L"mallory"));
  EXPECT_EQ(salts[1].size(), salts[0].size());
  EXPECT_EQ(salts[2], salts[1]);
  EXPECT_EQ(salts[3].size(), salts[0].size());
  EXPECT_NE(salts[3], salts[1]);
  ZrProtocolManager::instance()->setLoginRetryBaseMs(0);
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

// Every peer here comes from 127.0.0.1, as every client of a local service
// does: guesses at one user and at names that are no user brake those names
// only.
TEST_P(ZrHandshakeTest, OneUsersFailuresNeverRefuseAnotherUsersLogin) {
  constexpr size_t kLimit = ZrLoginAttemptLimiter::kMaxFailures;
  m_backend.addUser(L"bob", 42, L"battery staple");
  // A connection of its own that tries the credentials in turn; the
  // statuses it was told once it has logged in or closed.
  auto attempt = [this](const std::vector<std::pair<std::wstring, std::wstring>>& credentials) {
    ScriptedLogins& logins = *m_caseLogins.emplace_back(std::make_unique<ScriptedLogins>());
    for (const auto& [user, password] : credentials) logins.add(user, password);
    ZrMessageChannel& channel = *m_caseChannels.emplace_back(std::make_unique<ZrMessageChannel>());
    m_server->connect(channel, GetParam(), &logins);
    EXPECT_TRUE(waitUntil([&] {
      return logins.statuses().size() == credentials.size() &&
             (channel.getState() == ZrMessageChannel::CHANSTATE_OPEN || m_manager->sharedCount() == 0);
    }));
    return logins.statuses();
  };
  const std::vector<int32_t> refused(kLimit, ZrLoginHandler::kStatusWrongPassword);
  EXPECT_EQ(attempt(std::vector<std::pair<std::wstring, std::wstring>>(kLimit, {L"alice", L"guess"})), refused);
  EXPECT_EQ(attempt(std::vector<std::pair<std::wstring, std::wstring>>(kLimit, {L"mallory", L"guess"})), refused);
  // alice's own brake holds, also for her right password.
  EXPECT_EQ(attempt({{L"alice", L"correct horse"}}), std::vector<int32_t>{ZrLoginHandler::kStatusRejected});
  EXPECT_EQ(m_backend.checks(), static_cast<int>(2 * kLimit));
  // bob logs in from the same address.
  EXPECT_EQ(attempt({{L"bob", L"battery staple"}}), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
  EXPECT_EQ(m_backend.logins(), std::vector<int32_t>{42});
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

// Channels that join the shared connection once it is logged in are
// created at once, asked for from several threads while the input thread
// opens the ones asked for before. A channel closed while its creation is
// on its way stays closed; one that reconnects after that close is created
// again under a new id.
TEST_P(ZrHandshakeTest, ChannelsJoinALoggedInSharedConnectionFromSeveralThreads) {
  m_logins.add(L"alice", L"correct horse");
  m_first.setLoginHandler(&m_logins);
  m_first.connect(address(), false, true);
  ASSERT_TRUE(waitUntil([this] { return m_first.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  ZrConnectionRef shared = m_first.getConnection();
  ASSERT_TRUE(shared);

  enum class Fate { kStaysOpen, kReconnects, kCloses };
  constexpr int kThreads = 4;
  constexpr int kChannelsEach = 6;
  auto fateOf = [](int index) { return static_cast<Fate>(index % 3); };
  std::vector<ZrMessageChannel*> channels;
  for (int i = 0; i < kThreads * kChannelsEach; ++i) {
    channels.push_back(m_caseChannels.emplace_back(std::make_unique<ZrMessageChannel>()).get());
    channels.back()->setLoginHandler(&m_logins);
    channels.back()->setReconnectDelay(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kChannelsEach; i < (t + 1) * kChannelsEach; ++i) {
        ZrMessageChannel& channel = *channels[i];
        channel.connect(address(), false, true);
        if (fateOf(i) == Fate::kStaysOpen) continue;
        channel.close(nullptr, true);
        if (fateOf(i) == Fate::kReconnects) channel.reconnect();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<int32_t> ids{m_first.getChannelID()};
  for (int i = 0; i < kThreads * kChannelsEach; ++i) {
    ZrMessageChannel& channel = *channels[i];
    SCOPED_TRACE(i);
    if (fateOf(i) == Fate::kCloses) {
      EXPECT_EQ(channel.getState(), ZrMessageChannel::CHANSTATE_CLOSED);
      continue;
    }
    ASSERT_TRUE(waitUntil([&] { return channel.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
    EXPECT_EQ(channel.getConnection().get(), shared.get());
    EXPECT_TRUE(ids.insert(channel.getChannelID()).second) << channel.getChannelID();
  }
  // One login for them all.
  EXPECT_EQ(m_logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
}

// A channel of a type the server does not serve.
class UnservedChannel : public ZrMessageChannel {
 public:
  std::wstring getTypeName() const override { return L"ZrLoginInfo"; }
};

TEST_P(ZrHandshakeTest, OnlyServedChannelTypesAreCreated) {
  zrtest::LogCapture log(zrGetLogger(L"framework.protochannel"), ZR_LOG_DEBUG2);
  m_logins.add(L"alice", L"correct horse");
  // Lives until the manager is gone: its teardown may still be closing it.
  m_caseChannels.push_back(std::make_unique<UnservedChannel>());
  ZrMessageChannel& unserved = *m_caseChannels.back();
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
    ASSERT_TRUE(waitUntil([this] { return m_first.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
    EXPECT_EQ(m_first.getConnection()->getHost(), L"127.0.0.1");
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
    ScriptedLogins& logins = *m_caseLogins.emplace_back(std::make_unique<ScriptedLogins>());
    logins.add(L"alice", L"correct horse");
    ZrMessageChannel& channel = *m_caseChannels.emplace_back(std::make_unique<ZrMessageChannel>());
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

TEST(ZrLoginRetryTest, RefusedLoginsWaitLongerEachTime) {
  struct Case {
    uint32_t retry;
    int64_t baseMs;
    int64_t delayMs;
  };
  const Case cases[] = {{1, 1000, 1000},  {2, 1000, 2000},   {3, 1000, 4000}, {7, 1000, 64000},
                        {8, 1000, 64000}, {40, 1000, 64000}, {3, 0, 0},       {0, 1000, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ZrProtoChannel::loginRetryDelayMs(c.retry, c.baseMs), c.delayMs) << c.retry << " " << c.baseMs;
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
}  // namespace zrhandshake_test
