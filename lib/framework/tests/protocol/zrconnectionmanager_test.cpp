// The connection manager: its tables and route memory without sockets, its
// configuration, its teardown under the deadlock watch (pumped by hand), and
// real connections on 127.0.0.1 over TCP and TLS through its own connectors
// and acceptors on a test reactor.

#include "protocol/zrconnectionmanager.h"

#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrconfigmanager.h"
#include "config/zrinvalidconfigexception.h"
#include "config/zrxmlfileparser.h"
#include "event/zrfataleventsink.h"
#include "exception/zrexception.h"
#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrstoreredirectinfointerface.h"
#include "proxy/zrconnectionsetupstate.h"
#include "task/zrmanualtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrmanagersetup.h"
#include "test_support/zrobserved.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrspawnself.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "transport/zrnetworkstatusfunctor.h"
#include "util/zrclock.h"
#include "zrfakeconnection.h"

namespace zrconnectionmanager_test {
namespace {

// Bound on every wait; reached only on a fault, so it is the generous shared
// one: a child process started under AddressSanitizer on a busy machine took
// most of ten seconds to answer.
constexpr auto kWait = zrtest::kWaitUntilBound;
constexpr int32_t kChannelId = 5;

ZrLogger* managerLogger() { return zrGetLogger(L"framework.connection.manager"); }

// One condition for every wait of a test, bounded by kWait.
class Observed : public zrtest::Observed {
 public:
  Observed() : zrtest::Observed(kWait) {}
};
ZR_THREADED_SUITE(ZrConnectionManagerTwoProcessTest);
ZR_THREADED_SUITE(ZrConnectionManagerSocketTest);

ZrConnectionManager::Options testOptions(ACE_Reactor* reactor) {
  ZrConnectionManager::Options options;
  options.reactor = reactor;
  options.registerForConfiguration = false;
  return options;
}

// ---- Tables, route memory and redirects (nothing connects: the manager's
// pools are not started).

class ZrConnectionManagerTableTest : public ::testing::Test {
 protected:
  zrtest::ReactorThread m_reactor;
  // Channels outlive the manager: its teardowns tell them.
  ZrMessageChannel m_channels[4];
  std::unique_ptr<ZrConnectionManager> m_manager = std::make_unique<ZrConnectionManager>(testOptions(m_reactor.get()));
};

ZR_THREADED_SUITE(ZrConnectionManagerTableTest);

TEST_F(ZrConnectionManagerTableTest, SharedChannelsShareOneConnectionPerHostAndPort) {
  zrtest::LogCapture log(managerLogger(), ZR_LOG_DEBUG2);
  const ZrServerAddress plain(L"example.invalid", 5000, false);
  const ZrServerAddress tls(L"example.invalid", 5000, true);  // same key
  m_manager->attachChannel(tls, &m_channels[0], true, 0, nullptr);
  m_manager->attachChannel(plain, &m_channels[1], true, 0, nullptr);
  m_manager->attachChannel(plain, &m_channels[2], false, 0, nullptr);
  m_manager->attachChannel(ZrServerAddress(L"example.invalid", 5001, false), &m_channels[3], true, 0, nullptr);

  ZrConnection* shared = m_manager->findSharedConnection(L"example.invalid:5000");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(m_channels[0].getConnection().get(), shared);
  EXPECT_EQ(m_channels[1].getConnection().get(), shared);
  EXPECT_NE(m_channels[2].getConnection().get(), shared);
  EXPECT_NE(m_channels[3].getConnection().get(), shared);
  EXPECT_EQ(m_manager->sharedCount(), 2u);
  EXPECT_EQ(m_manager->unsharedCount(), 1u);
  EXPECT_EQ(shared->getPeerName(), L"example.invalid:5000");
  // Only a new connection gets a setup state and a connect: three of four.
  int connects = 0;
  for (const std::wstring& line : log.messages()) connects += line.find(L"Initiating connection: ") == 0;
  EXPECT_EQ(connects, 3);
  EXPECT_TRUE(zrtest::anyLineContains(log.messages(), L"Found existing shared connection: "));

  // Stopping closes shared and unshared connections alike.
  m_manager->stop();
  EXPECT_EQ(m_manager->sharedCount(), 0u);
  EXPECT_EQ(m_manager->unsharedCount(), 0u);
}

TEST_F(ZrConnectionManagerTableTest, AChannelThatAsksForTlsNeverJoinsAPlainConnection) {
  const ZrServerAddress plain(L"example.invalid", 5000, false);
  const ZrServerAddress tls(L"example.invalid", 5000, true);
  m_manager->attachChannel(plain, &m_channels[0], true, 0, nullptr);
  m_manager->attachChannel(tls, &m_channels[1], true, 0, nullptr);
  m_manager->attachChannel(tls, &m_channels[2], true, 0, nullptr);

  const ZrConnectionRef first = m_channels[0].getConnection();
  const ZrConnectionRef secured = m_channels[1].getConnection();
  ASSERT_TRUE(first && secured);
  EXPECT_FALSE(first->isSecure());
  EXPECT_TRUE(secured->isSecure());
  EXPECT_NE(first.get(), secured.get());
  // The TLS connection holds the key and is shared from now on; the plain
  // one keeps its channel and is still the manager's to close.
  EXPECT_EQ(m_manager->findSharedConnection(L"example.invalid:5000"), secured.get());
  EXPECT_EQ(m_channels[2].getConnection().get(), secured.get());
  EXPECT_EQ(m_manager->sharedCount(), 1u);
  EXPECT_EQ(m_manager->unsharedCount(), 1u);
  m_manager->stop();
  EXPECT_EQ(m_manager->sharedCount(), 0u);
  EXPECT_EQ(m_manager->unsharedCount(), 0u);
  EXPECT_TRUE(first->isTeardownScheduled());
}

TEST_F(ZrConnectionManagerTableTest, IncompatibleVersionEntersButNeverConnects) {
  zrtest::LogCapture log(managerLogger(), ZR_LOG_DEBUG2);
  m_manager->setIncompatibleVersion();
  m_manager->attachChannel(ZrServerAddress(L"example.invalid", 5000, false), &m_channels[0], true, 0, nullptr);
  EXPECT_EQ(m_manager->sharedCount(), 1u);
  EXPECT_TRUE(
      zrtest::anyLineContains(log.messages(), L"ignoring connect request due to previous incompatible version error"));
  EXPECT_FALSE(zrtest::anyLineContains(log.messages(), L"Initiating connection: "));
  // A compatible peer lifts it again.
  m_manager->clearIncompatibleVersion();
  log.clear();
  m_manager->attachChannel(ZrServerAddress(L"example.invalid", 5000, false), &m_channels[1], false, 0, nullptr);
  EXPECT_TRUE(zrtest::anyLineContains(log.messages(), L"Initiating connection: "));
}

TEST_F(ZrConnectionManagerTableTest, DelayedConnectWaitsUnlessARedirectAsksForNow) {
  zrtest::LogCapture log(managerLogger(), ZR_LOG_DEBUG2);
  const ZrServerAddress address(L"example.invalid", 5000, false);
  m_manager->setConnectNow(true);
  m_manager->attachChannel(address, &m_channels[0], false, 30, nullptr);
  EXPECT_TRUE(zrtest::anyLineContains(log.messages(), L"Initiating connection: "));
  log.clear();
  // The flag was used up: the next one waits for its timer.
  m_manager->attachChannel(address, &m_channels[1], false, 30, nullptr);
  EXPECT_FALSE(zrtest::anyLineContains(log.messages(), L"Initiating connection: "));
  ZrConnection* delayed = m_channels[1].getConnection().get();
  ASSERT_NE(delayed, nullptr);
  EXPECT_NE(delayed->getDelayedConnectTimer(), ZrConnection::kNoTimer);
}

TEST_F(ZrConnectionManagerTableTest, RouteFollowsTheLastSuccessfulConnection) {
  zrtest::LogCapture log(managerLogger(), ZR_LOG_INFO);
  m_manager->setProxy(3128, L"proxy.example", L"alice", L"s3cret-pw", L"CORP");
  EXPECT_TRUE(m_manager->isProxyConfigured());
  EXPECT_TRUE(m_manager->getStartWithProxy());
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"s3cret-pw"));
  EXPECT_TRUE(zrtest::anyLineContains(log.messages(), L"' and password (not shown)"));

  zrtest::FakeConnection direct;
  direct.installSetupState(std::make_unique<ZrConnectionSetupState>());
  m_manager->reportSuccessfulConnection(&direct);
  EXPECT_FALSE(m_manager->getStartWithProxy());
  EXPECT_FALSE(direct.extractSetupState());  // consumed

  zrtest::FakeConnection viaProxy;
  auto state = std::make_unique<ZrConnectionSetupState>();
  state->m_viaProxy = true;
  viaProxy.installSetupState(std::move(state));
  m_manager->reportSuccessfulConnection(&viaProxy);
  EXPECT_TRUE(m_manager->getStartWithProxy());

  log.clear();
  zrtest::FakeConnection withoutState;
  m_manager->reportSuccessfulConnection(&withoutState);
  EXPECT_TRUE(zrtest::anyLineContains(log.messages(), L"connection setup state not found"));
  EXPECT_TRUE(m_manager->getStartWithProxy());

  m_manager->clearProxy();
  EXPECT_FALSE(m_manager->isProxyConfigured());
  EXPECT_FALSE(m_manager->getStartWithProxy());
}

// A store that keeps what it is given, or declines.
class MemoryRedirectStore : public ZrStoreRedirectInfoInterface {
 public:
  bool storeRedirectInfo(const ZrRedirectInfo& endPoint) override {
    if (!m_accepts) return false;
    m_saved = endPoint;
    ++m_stores;
    return true;
  }
  bool loadRedirectInfo(ZrRedirectInfo& endPoint) override {
    if (!m_accepts) return false;
    endPoint = m_saved;
    return true;
  }
  bool m_accepts = true;
  ZrRedirectInfo m_saved;
  int m_stores = 0;
};

TEST_F(ZrConnectionManagerTableTest, RedirectsHonourTheirTimeToLive) {
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  struct Case {
    const char* label;
    int64_t ttl;
    bool withStore;
    // Whether the redirect is used: at once, again, and after 31 s.
    bool first, second, later;
  };
  const Case cases[] = {
      {"ttl 30", 30, false, true, true, false},
      {"ttl 30 in the store", 30, true, true, true, false},
      {"ttl 0", 0, false, true, true, true},
      {"ttl -1 once", -1, false, true, false, false},
      {"ttl -1 once in the store", -1, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryRedirectStore store;
    m_manager->setRedirectStore(c.withStore ? &store : nullptr);
    m_manager->setRedirect(ZrRedirectInfo(L"pod7.example", 443, c.ttl, true));
    ZrServerAddress out;
    EXPECT_EQ(m_manager->getRedirect(out), c.first);
    if (c.first) {
      EXPECT_EQ(out.getHostPort(), L"pod7.example:443");
      EXPECT_TRUE(out.isSsl());
    }
    EXPECT_EQ(m_manager->getRedirect(out), c.second);
    clock.advance(std::chrono::seconds(31));
    EXPECT_EQ(m_manager->getRedirect(out), c.later);
    if (c.withStore) {
      EXPECT_GE(store.m_stores, 1);
    }
    m_manager->setRedirectStore(nullptr);
    m_manager->setRedirect(ZrRedirectInfo());
  }
  // A time to live beyond a week is cut to a week.
  m_manager->setRedirect(ZrRedirectInfo(L"pod7.example", 443, 30LL * 86400, true));
  ZrServerAddress capped;
  clock.advance(std::chrono::hours(24 * 6));
  EXPECT_TRUE(m_manager->getRedirect(capped));
  clock.advance(std::chrono::hours(24 * 2));
  EXPECT_FALSE(m_manager->getRedirect(capped));
  // Without a host or port there is no redirect.
  m_manager->setRedirect(ZrRedirectInfo(L"", 443, 0, true));
  ZrServerAddress out;
  EXPECT_FALSE(m_manager->getRedirect(out));
  m_manager->setRedirect(ZrRedirectInfo(L"pod7.example", 0, 0, true));
  EXPECT_FALSE(m_manager->getRedirect(out));
}

// ---- Configuration.

class ZrConnectionManagerConfigTest : public ZrConnectionManagerTableTest {
 protected:
  // Configures from the text; the exception's message, or empty.
  std::wstring configure(const std::wstring& xml) {
    ZrXmlFileParser<ZrConfigElement> parser;
    ZrConfigElement* root = parser.parseString(xml);
    EXPECT_NE(root, nullptr);
    try {
      m_manager->configure(root);
    } catch (const ZrInvalidConfigException& e) {
      return e.message();
    }
    return {};
  }
};

ZR_THREADED_SUITE(ZrConnectionManagerConfigTest);

TEST_F(ZrConnectionManagerConfigTest, ThrottleAndDeadlockSettingsAreRangeChecked) {
  struct Case {
    const wchar_t* xml;
    const wchar_t* error;     // empty: taken
    int64_t teardownSeconds;  // when taken
    uint32_t utilization;     // when taken, 0: throttling stays off
  };
  const Case cases[] = {
      {L"<c/>", L"", 120, 0},
      {L"<c><deadlock_detection timeout='7'/></c>", L"", 7, 0},
      {L"<c><deadlock_detection/></c>", L"", 120, 0},
      {L"<c><upload_throttle utilization='1'/></c>", L"", 120, 1},
      {L"<c><upload_throttle utilization='99'/></c>", L"", 120, 99},
      {L"<c><deadlock_detection timeout='0'/></c>", L"invalid deadlock detection timeout (for context 'default')", 0,
       0},
      {L"<c><deadlock_detection timeout='-5'/></c>", L"invalid deadlock detection timeout (for context 'default')", 0,
       0},
      {L"<c><upload_throttle utilization='0'/></c>", L"invalid upload throttle speed rate (for context 'default')", 0,
       0},
      {L"<c><upload_throttle utilization='100'/></c>", L"invalid upload throttle speed rate (for context 'default')", 0,
       0},
  };
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.xml));
    m_manager = std::make_unique<ZrConnectionManager>(testOptions(m_reactor.get()));
    const std::wstring error = configure(c.xml);
    EXPECT_EQ(error, c.error);
    if (!error.empty()) {
      ++refused;
      continue;
    }
    ++taken;
    EXPECT_EQ(m_manager->getTeardownTimeout().sec(), c.teardownSeconds);
    const ZrUploadThrottleSettings::Values values = m_manager->throttleSettings().values();
    EXPECT_EQ(values.enabled, c.utilization != 0);
    EXPECT_EQ(values.utilizationPercent, c.utilization);
  }
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(refused, 4);
  // The setters refuse the same values without throwing.
  EXPECT_FALSE(m_manager->setTeardownTimeout(ACE_Time_Value(0)));
  EXPECT_FALSE(m_manager->setUploadThrottle(0));
  EXPECT_FALSE(m_manager->setUploadThrottle(100));
}

TEST_F(ZrConnectionManagerConfigTest, ProxyAndTlsElements) {
  zrtest::LogCapture log(managerLogger(), ZR_LOG_INFO);
  EXPECT_EQ(configure(L"<c><proxy port='0' host='ignored'/></c>"), L"");
  EXPECT_FALSE(m_manager->isProxyConfigured());
  EXPECT_EQ(configure(L"<c><proxy port='8080' host='proxy.lan' username='bob' password='pw-9x'/></c>"), L"");
  EXPECT_TRUE(m_manager->isProxyConfigured());
  EXPECT_TRUE(m_manager->getStartWithProxy());
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"pw-9x"));

  // Peer verification stays on when a configuration asks to drop it.
  EXPECT_EQ(configure(L"<c><ssl strict_client='false'/></c>"), L"");
  EXPECT_FALSE(m_manager->isStrictClient());
  EXPECT_TRUE(zrtest::anyLineContains(log.messages(), L"strict_client=\"false\" ignored"));
  EXPECT_EQ(configure(L"<c><ssl/></c>"), L"");
  EXPECT_TRUE(m_manager->isStrictClient());
}

TEST_F(ZrConnectionManagerConfigTest, TlsFilesOfOneElementLoadWithoutAnError) {
  // The element names the CA after the certificate; both load, and no
  // failure is reported on the way.
  zrtest::TempDir dir;
  const zrtest::TestCerts certs = zrtest::TestCerts::generate(dir.path());
  zrtest::LogCapture managerErrors(managerLogger(), ZR_LOG_ERROR);
  zrtest::LogCapture transportErrors(zrGetLogger(L"framework.connection"), ZR_LOG_ERROR);
  EXPECT_EQ(configure(zr::fromNarrow("<c><ssl cert='" + certs.localhost.cert + "' key='" + certs.localhost.key +
                                     "' cacerts='" + certs.ca.cert + "'/></c>")),
            L"");
  EXPECT_EQ(managerErrors.lines(), std::vector<std::wstring>{});
  EXPECT_EQ(transportErrors.lines(), std::vector<std::wstring>{});
}

TEST_F(ZrConnectionManagerConfigTest, AProxyPasswordIsTakenOnlyFromAPrivateFile) {
  zrtest::TempDir dir;
  const std::string file = dir.path() + "/proxy.xml";
  {
    std::ofstream out(file);
    out << "<c><proxy port='8080' host='proxy.lan' username='bob' password='pw-9x'/></c>";
  }
  struct Case {
    mode_t mode;
    bool taken;
  };
  const Case cases[] = {{0600, true}, {0640, false}, {0644, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    ZrConnectionManager::Options options = testOptions(m_reactor.get());
    options.registerForConfiguration = true;
    m_manager = std::make_unique<ZrConnectionManager>(options);
    zrtest::LogCapture log(managerLogger(), ZR_LOG_INFO);
    ZrConfigManager::instance()->loadConfiguration(zr::fromNarrow(file).c_str(), false, false);
    EXPECT_TRUE(m_manager->isProxyConfigured());
    EXPECT_EQ(zrtest::anyLineContains(log.messages(), L"proxy password ignored"), !c.taken);
    EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"pw-9x"));
  }
  m_manager.reset();
}

TEST_F(ZrConnectionManagerConfigTest, OnlyAPlainListenElementStartsListening) {
  struct Case {
    const wchar_t* label;
    std::wstring xml;
    bool plain;
    bool tls;
    bool backoff;
  };
  const std::wstring port = L"0";  // any free port
  const Case cases[] = {
      {L"port 0", L"<c><listen port='0' ssl='true' backoff_reconnect='true'/></c>", false, false, false},
      {L"tls only", L"<c><listen port='1' address='127.0.0.1' ssl='true'/></c>", false, false, false},
      {L"plain", L"<c><listen port='1' address='127.0.0.1' backoff_reconnect='true'/></c>", true, false, true},
      {L"plain then tls",
       L"<c><listen port='1' address='127.0.0.1'/><listen port='1' address='127.0.0.1' ssl='true'/></c>", true, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.label));
    m_manager = std::make_unique<ZrConnectionManager>(testOptions(m_reactor.get()));
    ASSERT_EQ(configure(c.xml), L"");
    EXPECT_EQ(m_manager->getBackoffReconnect(), c.backoff);
    // Port 1 cannot be bound here; replace it with a free one, keeping
    // which listeners the configuration asked for.
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    if (c.plain) m_manager->setListenAddress(any, false);
    if (c.tls) m_manager->setListenAddress(any, true);
    m_manager->startListening();
    ACE_INET_Addr bound;
    EXPECT_EQ(m_manager->getListenAddress(false, bound), c.plain);
    EXPECT_EQ(m_manager->getListenAddress(true, bound) && bound.get_port_number() != 0, c.tls);
  }
}

// ---- Teardown under the deadlock watch, pumped by hand.

class HandPumped : public ZrManualTaskHelper {
 public:
  bool isOwnerThread() override { return true; }
  void wakeOwner() override {}
};

// A connection whose teardown waits until the test lets it go.
class HangingConnection : public zrtest::FakeConnection {
 public:
  void tearDown() override {
    m_observed->update([this] { m_entered = true; });
    m_observed->waitFor([this] { return m_release; });
    m_observed->update([this] { m_done = true; });
  }
  Observed* m_observed = nullptr;
  bool m_entered = false;
  bool m_release = false;
  bool m_done = false;
};

class ZrConnectionManagerTeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrConnectionManager::Options options = testOptions(m_reactor.get());
    options.deadlockPool = &m_watch;
    options.onDeadlock = [this] { m_observed.update([this] { ++m_deadlocks; }); };
    m_manager = std::make_unique<ZrConnectionManager>(options);
    m_connection.m_observed = &m_observed;
  }
  void TearDown() override {
    m_observed.update([this] { m_connection.m_release = true; });
    m_manager.reset();
  }
  // Runs what the watch's pool holds; returns how many tasks ran.
  int pumpWatch() {
    int ran = 0;
    std::lock_guard<ZrTaskLock> lock(m_watch.getLock());
    while (!m_watch.isQueueEmpty()) {
      m_watch.executeTask();
      ++ran;
    }
    return ran;
  }
  size_t watchQueued() {
    std::lock_guard<ZrTaskLock> lock(m_watch.getLock());
    return m_watch.queueSize();
  }

  Observed m_observed;
  int m_deadlocks = 0;
  HandPumped m_helper;
  ZrManualTaskManager m_watch{&m_helper};
  zrtest::ReactorThread m_reactor;
  HangingConnection m_connection;
  std::unique_ptr<ZrConnectionManager> m_manager;
};

ZR_THREADED_SUITE(ZrConnectionManagerTeardownTest);

TEST_F(ZrConnectionManagerTeardownTest, AHangingTeardownTripsTheWatch) {
  m_watch.start();
  m_manager->start();
  m_manager->queueTeardown(&m_connection);
  ASSERT_TRUE(m_observed.waitFor([this] { return m_connection.m_entered; }));
  // The time-out waits on the watch; running it is what its due time does.
  EXPECT_EQ(pumpWatch(), 1);
  EXPECT_EQ(m_deadlocks, 1);
  m_observed.update([this] { m_connection.m_release = true; });
  EXPECT_TRUE(m_observed.waitFor([this] { return m_connection.m_done; }));
}

TEST_F(ZrConnectionManagerTeardownTest, ATeardownInTimeCancelsItsTimeout) {
  m_watch.start();
  m_manager->start();
  m_observed.update([this] { m_connection.m_release = true; });
  m_manager->queueTeardown(&m_connection);
  ASSERT_TRUE(m_observed.waitFor([this] { return m_connection.m_done; }));
  // The task's end stops its watch; wait for it through a second teardown.
  HangingConnection second;
  second.m_observed = &m_observed;
  m_manager->queueTeardown(&second);
  ASSERT_TRUE(m_observed.waitFor([&second] { return second.m_entered; }));
  EXPECT_EQ(watchQueued(), 1u);  // only the second's time-out
  m_observed.update([&second] { second.m_release = true; });
  ASSERT_TRUE(m_observed.waitFor([&second] { return second.m_done; }));
  m_manager.reset();
  EXPECT_EQ(watchQueued(), 0u);
  EXPECT_EQ(m_deadlocks, 0);
}

TEST_F(ZrConnectionManagerTeardownTest, WithDetectionOffNoTimeoutIsWatched) {
  m_watch.start();
  m_manager->setDeadlockDetection(false);
  m_manager->start();
  m_manager->queueTeardown(&m_connection);
  ASSERT_TRUE(m_observed.waitFor([this] { return m_connection.m_entered; }));
  EXPECT_EQ(pumpWatch(), 0);
  EXPECT_EQ(m_deadlocks, 0);
}

TEST(ZrConnectionManagerDeathTest, TheWatchEndsTheProcessWithAFailureCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ZrConnectionManager::Options options;
        options.registerForConfiguration = false;
        ZrConnectionManager manager(options);
        manager.onTeardownDeadlock();
      },
      ::testing::ExitedWithCode(ZrConnectionManager::kDeadlockExitCode), "");
}

// ---- Real connections on 127.0.0.1.

// Records the requests that reach its channel.
class RequestLog : public ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  RequestLog(const std::wstring& type, Observed* observed)
      : ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage>(type, nullptr), m_observed(observed) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override {
    m_observed->update([&] { m_seen.push_back(header.m_strType); });
  }
  std::vector<std::wstring> m_seen;  // under the observed mutex
  Observed* m_observed;
};

class Reached : public ZrNetworkStatusFunctor {
 public:
  Reached(Observed* observed, int* result) : m_observed(observed), m_result(result) {}
  void operator()(bool reached) override {
    m_observed->update([&] { *m_result = reached ? 1 : 0; });
  }
  Observed* m_observed;
  int* m_result;
};

class RecordingSink : public ZrFatalEventSink {
 public:
  void fatalEvent(const std::wstring& category, const std::wstring& message) override {
    m_events.push_back(category + L"/" + message);
  }
  std::vector<std::wstring> m_events;
};

class ZrConnectionManagerSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
  }

  void SetUp() override {
    m_certs = zrtest::TestCerts::generate(m_dir.path());
    m_manager = std::make_unique<ZrConnectionManager>(testOptions(m_reactor.get()));
    zrtest::loadTestCertificates(*m_manager, m_certs);
    m_clientChannel.setChannelID(kChannelId);
    m_serverChannel.setChannelID(kChannelId);
    m_clientChannel.registerRequestHandler(&m_clientLog);
    m_serverChannel.registerRequestHandler(&m_serverLog);
    // What the handshake will do: the client's channel opens with its
    // connection, the server's joins the accepted connection.
    ZrConnectionManager::ProtocolHooks hooks;
    hooks.startProtocolChannel = [this](ZrConnection* connection, bool outgoing) {
      if (outgoing) {
        m_clientChannel.channelOpened(connection);
      } else {
        EXPECT_TRUE(connection->addChannel(&m_serverChannel));
        m_serverChannel.channelOpened(connection);
        m_observed.update([&] { m_server = connection; });
      }
    };
    m_manager->setProtocolHooks(hooks);
    zrtest::listenOnLoopback(*m_manager);
    ACE_INET_Addr bound;
    ASSERT_TRUE(m_manager->getListenAddress(tls(), bound));
    m_port = bound.get_port_number();
  }

  void TearDown() override {
    m_manager->stop();
    // Every connection is torn down and gone before the manager.
    EXPECT_TRUE(m_observed.waitUntil([this] {
      return m_manager->sharedCount() == 0 && m_manager->metrics().closed() == m_manager->metrics().opened();
    }));
    m_manager.reset();
    m_reactor.stop();
  }

  bool tls() const { return GetParam(); }
  // TLS checks the name in the certificate.
  ZrServerAddress serverAddress() const { return ZrServerAddress(tls() ? L"localhost" : L"127.0.0.1", m_port, tls()); }

  void send(ZrMessageChannel& channel, ZrConnection* connection, const std::wstring& type) {
    ZrEmptyMessage body;
    channel.sendMessage(std::make_unique<ZrMessage>(channel, body, type, 0, 0), connection, true);
  }

  // Attaches the client channel and exchanges a ping and a pong.
  void exchange() {
    m_manager->attachChannel(serverAddress(), &m_clientChannel, true, 0, nullptr);
    ASSERT_TRUE(m_observed.waitFor([this] { return m_server != nullptr; }));
    ZrConnectionRef client = m_clientChannel.getConnection();
    ASSERT_TRUE(client);
    ASSERT_TRUE(m_observed.waitUntil([&] { return client->isOpened(); }));
    send(m_clientChannel, client.get(), L"ping");
    ASSERT_TRUE(m_observed.waitFor([this] { return m_serverLog.m_seen.size() == 1; }));
    send(m_serverChannel, m_server, L"pong");
    ASSERT_TRUE(m_observed.waitFor([this] { return m_clientLog.m_seen.size() == 1; }));
  }

  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  Observed m_observed;
  zrtest::ReactorThread m_reactor;
  ZrMessageChannel m_clientChannel;
  ZrMessageChannel m_serverChannel;
  RequestLog m_clientLog{L"pong", &m_observed};
  RequestLog m_serverLog{L"ping", &m_observed};
  ZrConnection* m_server = nullptr;  // under the observed mutex
  std::unique_ptr<ZrConnectionManager> m_manager;
  u_short m_port = 0;
};

TEST_P(ZrConnectionManagerSocketTest, ClientAndAcceptedConnectionExchangeMessages) {
  exchange();
  // The client is shared under its address; the accepted one under its peer.
  EXPECT_NE(m_manager->findSharedConnection(serverAddress().getHostPort()), nullptr);
  EXPECT_EQ(m_manager->sharedCount(), 2u);
  // The client reports its open after its channel started.
  EXPECT_TRUE(m_observed.waitUntil([this] { return m_manager->metrics().opened() == 2; }));
  EXPECT_FALSE(m_manager->getStartWithProxy());
}

TEST_P(ZrConnectionManagerSocketTest, ARefusedConnectEndsInTeardown) {
  // A port nobody listens on: bound, then closed.
  ACE_INET_Addr address;
  {
    ACE_SOCK_Acceptor probe(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
    probe.get_local_addr(address);
    probe.close();
  }
  m_manager->attachChannel(ZrServerAddress(tls() ? L"localhost" : L"127.0.0.1", address.get_port_number(), tls()),
                           &m_clientChannel, true, 0, nullptr);
  EXPECT_TRUE(m_observed.waitUntil([this] { return m_manager->sharedCount() == 0; }));
  EXPECT_EQ(m_manager->metrics().opened(), 0);
}

// A process may run several managers; the last one made is the installed
// host. A connection still goes back to the manager that made or accepted
// it: when the peer drops it (the client reads end of stream), both ends
// leave their own manager's table, and the channel attached again gets a new
// connection that opens, not the one being torn down.
TEST_P(ZrConnectionManagerSocketTest, ADroppedConnectionLeavesItsOwnManagerWhileAnotherIsInstalled) {
  zrtest::ReactorThread otherReactor;
  ZrConnectionManager other(testOptions(otherReactor.get()));
  other.start();
  exchange();
  ZrConnection* server = nullptr;
  m_observed.update([&] { std::swap(server, m_server); });
  server->close(0);
  // The channel hears of the loss once its connection has left the table.
  EXPECT_TRUE(m_observed.waitUntil([this] {
    return m_manager->sharedCount() == 0 && m_manager->metrics().closed() == m_manager->metrics().opened() &&
           !m_clientChannel.getConnection();
  }));
  EXPECT_EQ(other.metrics().opened(), 0);

  m_manager->attachChannel(serverAddress(), &m_clientChannel, true, 0, nullptr);
  ZrConnectionRef again = m_clientChannel.getConnection();
  ASSERT_TRUE(again);
  EXPECT_TRUE(m_observed.waitUntil([&] { return again->isOpened(); }));
  EXPECT_TRUE(m_observed.waitFor([this] { return m_server != nullptr; }));
}

TEST_P(ZrConnectionManagerSocketTest, ReachabilityTest) {
  int listening = -1;
  int closed = -1;
  m_manager->testConnection(new Reached(&m_observed, &listening), 5, "127.0.0.1", m_port);
  ACE_INET_Addr address;
  {
    ACE_SOCK_Acceptor probe(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
    probe.get_local_addr(address);
    probe.close();
  }
  m_manager->testConnection(new Reached(&m_observed, &closed), 5, "127.0.0.1", address.get_port_number());
  ASSERT_TRUE(m_observed.waitFor([&] { return listening != -1 && closed != -1; }));
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(closed, 0);
}

TEST_P(ZrConnectionManagerSocketTest, ListenFailureIsAFatalNetworkEvent) {
  RecordingSink sink;
  ZrFatalEventSink* previous = ZrFatalEventSink::install(&sink);
  // A second manager on the port the first listens on.
  ZrConnectionManager second(testOptions(m_reactor.get()));
  ACE_INET_Addr taken;
  ASSERT_TRUE(m_manager->getListenAddress(false, taken));
  second.setListenAddress(taken, false);
  EXPECT_THROW(second.startListening(), ZrSysException);
  ZrFatalEventSink::install(previous);
  EXPECT_EQ(sink.m_events, std::vector<std::wstring>{L"network/listen failed"});
  // The first manager is the host again once the second is gone.
}

INSTANTIATE_TEST_SUITE_P(Streams, ZrConnectionManagerSocketTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Tcp"; });

using ZrConnectionManagerTlsTest = ZrConnectionManagerSocketTest;
ZR_THREADED_SUITE(ZrConnectionManagerTlsTest);

// A peer that opens a TCP connection to the TLS port and says nothing holds
// its socket and nothing else: another client still gets through.
TEST_P(ZrConnectionManagerTlsTest, AStalledHandshakeBlocksNobodyElse) {
  ACE_SOCK_Stream silent;
  ACE_SOCK_Connector raw;
  ASSERT_EQ(raw.connect(silent, ACE_INET_Addr(m_port, "127.0.0.1")), 0);
  exchange();
  silent.close();
}

INSTANTIATE_TEST_SUITE_P(Tls, ZrConnectionManagerTlsTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Tls"; });

// ---- Two processes: a server in a child process, a client here.

constexpr char kServerVariable[] = "ZR_CONNECTION_MANAGER_SERVER_TLS";
constexpr int kPortFd = 3;     // where the child writes its two ports
constexpr int kExchanges = 2;  // one over TCP, one over TLS

// Answers every "ping" with a "pong" on the connection it came from.
class Echo : public ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  Echo(ZrMessageChannel* channel, Observed* observed)
      : ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage>(L"ping", channel), m_observed(observed) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrEmptyMessage>, ZrConnection* connection) override {
    ZrEmptyMessage body;
    ZrMessageChannel& channel = *getChannel();
    channel.sendMessage(std::make_unique<ZrMessage>(channel, body, L"pong", 0, 0), connection, true);
    m_observed->update([this] { ++m_answered; });
  }
  Observed* m_observed;
  int m_answered = 0;  // under the observed mutex
};

// The child: listens on free ports (plain and TLS), tells them to its
// parent, answers one client per stream and ends when both have gone.
TEST(ZrConnectionManagerTwoProcessTest, DISABLED_Server) {
  const char* files = std::getenv(kServerVariable);
  if (files == nullptr) GTEST_SKIP() << "run by ExchangeWithAServerInAnotherProcess";
  // "ca\ncert\nkey"
  std::vector<std::string> paths;
  std::string rest(files);
  for (size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1))
    paths.push_back(rest.substr(0, at));
  paths.push_back(rest);
  ASSERT_EQ(paths.size(), 3u);
  zrRegisterFrameworkObjectTypes();
  zrRegisterMessageObjectTypes();

  Observed observed;
  zrtest::ReactorThread reactor;
  ZrMessageChannel channels[kExchanges];
  std::unique_ptr<Echo> echoes[kExchanges];
  int accepted = 0;  // under the observed mutex
  for (int i = 0; i < kExchanges; ++i) {
    channels[i].setChannelID(kChannelId);
    echoes[i] = std::make_unique<Echo>(&channels[i], &observed);
    channels[i].registerRequestHandler(echoes[i].get());
  }
  auto manager = std::make_unique<ZrConnectionManager>(testOptions(reactor.get()));
  manager->loadTrustedCertificates(zr::fromNarrow(paths[0]));
  manager->loadCertificate(zr::fromNarrow(paths[1]), zr::fromNarrow(paths[2]));
  ZrConnectionManager::ProtocolHooks hooks;
  hooks.startProtocolChannel = [&](ZrConnection* connection, bool outgoing) {
    if (outgoing) return;
    int index = kExchanges;
    observed.update([&] { index = accepted < kExchanges ? accepted++ : kExchanges; });
    if (index == kExchanges) return;
    EXPECT_TRUE(connection->addChannel(&channels[index]));
    channels[index].channelOpened(connection);
  };
  manager->setProtocolHooks(hooks);
  zrtest::listenOnLoopback(*manager);
  ACE_INET_Addr plain;
  ACE_INET_Addr tls;
  ASSERT_TRUE(manager->getListenAddress(false, plain));
  ASSERT_TRUE(manager->getListenAddress(true, tls));
  const std::string ports =
      std::to_string(plain.get_port_number()) + " " + std::to_string(tls.get_port_number()) + "\n";
  ASSERT_EQ(::write(kPortFd, ports.data(), ports.size()), static_cast<ssize_t>(ports.size()));
  ::close(kPortFd);

  // Both clients answered and gone (their closes end the connections here).
  EXPECT_TRUE(observed.waitFor([&] { return echoes[0]->m_answered == 1 && echoes[1]->m_answered == 1; }));
  EXPECT_TRUE(observed.waitUntil([&] { return manager->metrics().closed() == kExchanges; }));
  manager->stop();
  manager.reset();
}

TEST(ZrConnectionManagerTwoProcessTest, ExchangeWithAServerInAnotherProcess) {
  zrRegisterFrameworkObjectTypes();
  zrRegisterMessageObjectTypes();
  zrtest::TempDir dir;
  const zrtest::TestCerts certs = zrtest::TestCerts::generate(dir.path());
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t child = zrtest::spawnSelfTest("ZrConnectionManagerTwoProcessTest.DISABLED_Server", kServerVariable,
                                            certs.ca.cert + "\n" + certs.localhost.cert + "\n" + certs.localhost.key,
                                            {{pipeFds[1], kPortFd}});
  ::close(pipeFds[1]);
  ASSERT_GT(child, 0);
  // The two ports, or nothing when the child failed.
  std::string ports;
  char buffer[64];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) ports.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  unsigned plainPort = 0;
  unsigned tlsPort = 0;
  ASSERT_EQ(std::sscanf(ports.c_str(), "%u %u", &plainPort, &tlsPort), 2) << ports;

  Observed observed;
  zrtest::ReactorThread reactor;
  ZrMessageChannel channels[kExchanges];
  std::vector<std::unique_ptr<RequestLog>> logs;
  for (ZrMessageChannel& channel : channels) {
    channel.setChannelID(kChannelId);
    logs.push_back(std::make_unique<RequestLog>(L"pong", &observed));
    channel.registerRequestHandler(logs.back().get());
  }
  auto manager = std::make_unique<ZrConnectionManager>(testOptions(reactor.get()));
  manager->loadTrustedCertificates(zr::fromNarrow(certs.ca.cert));
  ZrConnectionManager::ProtocolHooks hooks;
  hooks.startProtocolChannel = [&](ZrConnection* connection, bool outgoing) {
    if (!outgoing) return;
    for (ZrMessageChannel& channel : channels) {
      if (channel.getConnection().get() == connection) channel.channelOpened(connection);
    }
  };
  manager->setProtocolHooks(hooks);
  manager->start();
  const ZrServerAddress addresses[kExchanges] = {ZrServerAddress(L"127.0.0.1", static_cast<uint16_t>(plainPort), false),
                                                 ZrServerAddress(L"localhost", static_cast<uint16_t>(tlsPort), true)};
  for (int i = 0; i < kExchanges; ++i) {
    SCOPED_TRACE(i == 0 ? "TCP" : "TLS");
    manager->attachChannel(addresses[i], &channels[i], false, 0, nullptr);
    ZrConnectionRef connection = channels[i].getConnection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(observed.waitUntil([&] { return connection->isOpened(); }));
    ZrEmptyMessage body;
    channels[i].sendMessage(std::make_unique<ZrMessage>(channels[i], body, L"ping", 0, 0), connection.get(), true);
    ASSERT_TRUE(observed.waitFor([&] { return logs[i]->m_seen.size() == 1; }));
  }
  manager->stop();
  EXPECT_TRUE(observed.waitUntil([&] { return manager->metrics().closed() == kExchanges; }));
  manager.reset();

  // The child ends on its own once both clients are gone.
  int status = -1;
  EXPECT_TRUE(observed.waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zrconnectionmanager_test
