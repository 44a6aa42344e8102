// The socket connection on 127.0.0.1 with a reactor on a test thread: a
// server accepted by an ACE_Acceptor and a client connected by an
// ACE_Connector exchange messages over TCP and TLS, a TLS peer that fails
// the certificate or name check gets nothing, a bad stream closes only its
// own connection (and asks for an upgrade only for another protocol
// version), timers run on the reactor, teardown releases every reference
// so both sides are deleted, and a connection closed on another thread
// outlives a reactor thread that picked it for an event just before.

#include "protocol/zrconnectiont.h"

#include <ace/Acceptor.h>
#include <ace/Connector.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/Lock.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buf/zrbuf.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "object/zrframeworkobjecttypes.h"
#include "platform/zrmutex.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrstoragetxn.h"
#include "protocol/zrstoredfilereader.h"
#include "record/zrrecordversion.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "transport/zrsocketsupport.h"
#include "util/zrclock.h"

namespace zrconnectiont_test {
namespace {

// Bound on every wait; reached only on a fault.
constexpr auto kWait = std::chrono::seconds(10);
const ACE_Time_Value kConnectLimit(10);
constexpr int32_t kChannelId = 5;

// What the test observes, with one condition for every wait.
struct Observed {
  ZrMutex mutex;
  std::condition_variable changed;
  int created = 0;
  int deleted = 0;
  int heartbeats = 0;

  template <typename Pred>
  bool waitFor(Pred pred) {
    ZrMutexLock lock(mutex);
    return changed.wait_for(lock.unique(), kWait, pred);
  }
  void bump(int Observed::*counter) {
    {
      ZrMutexLock lock(mutex);
      ++(this->*counter);
    }
    changed.notify_all();
  }
};

Observed* g_observed = nullptr;

// A connection that reports its deletion and its heartbeat timers.
template <typename Stream>
class TestConnection : public ZrConnectionT<Stream> {
 public:
  TestConnection() {
    if (g_observed != nullptr) g_observed->bump(&Observed::created);
  }
  ~TestConnection() override {
    if (g_observed != nullptr) g_observed->bump(&Observed::deleted);
  }
  int handle_timeout(const ACE_Time_Value& now, const void* act) override {
    const int result = ZrConnectionT<Stream>::handle_timeout(now, act);
    if (reinterpret_cast<intptr_t>(act) == ZrConnection::kTimerHeartbeat && g_observed != nullptr) {
      g_observed->bump(&Observed::heartbeats);
    }
    return result;
  }
};

// Records the requests that reach its channel.
class RequestLog : public ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  RequestLog(const std::wstring& type, Observed* observed)
      : ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage>(type, nullptr), m_observed(observed) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override {
    {
      ZrMutexLock lock(m_observed->mutex);
      m_seen.push_back(header.m_strType);
    }
    m_observed->changed.notify_all();
  }
  std::vector<std::wstring> m_seen;  // under the observed mutex
  Observed* m_observed;
};

// The connection manager's part: the acceptors, the table with the
// creation references, the teardown thread and the capability reports.
class TestHost : public ZrSocketConnectionHost, public ZrConnectionTeardownQueue {
 public:
  explicit TestHost(Observed* observed) : m_observed(observed) {
    m_worker = std::thread([this] { runTeardowns(); });
    ZrSocketConnectionHost::install(this);
    ZrConnection::installTeardownQueue(this);
  }
  ~TestHost() override {
    ZrConnection::installTeardownQueue(nullptr);
    ZrSocketConnectionHost::install(nullptr);
    {
      ZrMutexLock lock(m_observed->mutex);
      m_stop = true;
    }
    m_observed->changed.notify_all();
    m_worker.join();
  }

  bool isAcceptor(const void* argument) override { return argument != nullptr && argument == m_acceptor; }
  bool addNewConnection(ZrConnection* connection) override {
    if (m_onAccepted) m_onAccepted(connection);
    ZrMutexLock lock(m_observed->mutex);
    m_accepted.push_back(connection);
    m_serverAddedOn = ACE_Thread::self();
    m_observed->changed.notify_all();
    return true;
  }
  void reportSuccessfulConnection(ZrConnection*) override { bump(m_opened); }
  void startProtocolChannel(ZrConnection* connection, bool outgoing) override {
    if (!outgoing) return;
    {
      ZrMutexLock lock(m_observed->mutex);
      m_clientStartedOn = ACE_Thread::self();
    }
    if (m_onClientStart) m_onClientStart(connection);
  }
  void setIncompatibleVersion() override {}
  void initiateConnection(ZrConnection*) override {}
  void stopProtocolTasks(ZrConnection*) override {}
  void removeConnection(ZrConnection* connection) override {
    {
      ZrMutexLock lock(m_observed->mutex);
      ++m_removed;
      std::erase(m_accepted, connection);
    }
    connection->removeReference();  // the creator's reference
  }
  void reportCapability(const std::wstring& key, int32_t status) override {
    ZrMutexLock lock(m_observed->mutex);
    m_capabilities.push_back(key + L"=" + std::to_wstring(status));
  }
  void queueTeardown(ZrConnection* connection) override {
    {
      ZrMutexLock lock(m_observed->mutex);
      m_teardowns.push_back(connection);
    }
    m_observed->changed.notify_all();
  }

  void bump(int& counter) {
    {
      ZrMutexLock lock(m_observed->mutex);
      ++counter;
    }
    m_observed->changed.notify_all();
  }

  const void* m_acceptor = nullptr;
  std::function<void(ZrConnection*)> m_onAccepted;  // on a reactor thread
  // In the middle of the client's open, on the thread that opens it.
  std::function<void(ZrConnection*)> m_onClientStart;
  // Under the observed mutex.
  std::vector<ZrConnection*> m_accepted;
  std::vector<std::wstring> m_capabilities;
  int m_opened = 0;
  int m_removed = 0;
  int m_tornDown = 0;
  // The threads that opened the last client and accepted the last server.
  ACE_thread_t m_clientStartedOn{};
  ACE_thread_t m_serverAddedOn{};

 private:
  // The teardown thread: one teardown at a time, in order.
  void runTeardowns() {
    ZrMutexLock lock(m_observed->mutex);
    for (;;) {
      m_observed->changed.wait(lock.unique(), [this] { return m_stop || !m_teardowns.empty(); });
      if (m_teardowns.empty()) return;
      ZrConnection* connection = m_teardowns.front();
      m_teardowns.pop_front();
      lock.unique().unlock();
      connection->tearDown();
      lock.unique().lock();
      ++m_tornDown;
      m_observed->changed.notify_all();
    }
  }

  Observed* m_observed;
  std::thread m_worker;
  std::deque<ZrConnection*> m_teardowns;
  bool m_stop = false;
};

// An ACE acceptor that holds a reference on each handler while it opens
// it: the open registers the handler, and another reactor thread may close
// it and drop every other reference before ACE is done with it.
template <typename Connection, typename PeerAcceptor>
class HeldAcceptor : public ACE_Acceptor<Connection, PeerAcceptor> {
 public:
  int activate_svc_handler(Connection* handler) override {
    const ZrConnectionRef held(handler);
    return ACE_Acceptor<Connection, PeerAcceptor>::activate_svc_handler(handler);
  }
};

// Per stream type: the acceptor and connector, and the TLS set-up.
template <typename Stream>
struct StreamSetup;

template <>
struct StreamSetup<ACE_SOCK_Stream> {
  using Acceptor = HeldAcceptor<TestConnection<ACE_SOCK_Stream>, ACE_SOCK_Acceptor>;
  using Connector = ACE_Connector<TestConnection<ACE_SOCK_Stream>, ACE_SOCK_Connector>;
  static void configure(const zrtest::TestCerts&) {}
};

template <>
struct StreamSetup<ACE_SSL_SOCK_Stream> {
  using Acceptor = HeldAcceptor<TestConnection<ACE_SSL_SOCK_Stream>, ACE_SSL_SOCK_Acceptor>;
  using Connector = ACE_Connector<TestConnection<ACE_SSL_SOCK_Stream>, ACE_SSL_SOCK_Connector>;
  // Both sides share the process-wide context: trusts the test CA alone and
  // presents the "localhost" certificate.
  static void configure(const zrtest::TestCerts& certs) {
    ASSERT_TRUE(ZrSocketSupport::configureTlsContext(*ACE_SSL_Context::instance(), certs.ca.cert, certs.localhost.cert,
                                                     certs.localhost.key));
  }
};

template <typename Stream>
class ZrSocketConnectionTest : public ::testing::Test {
 protected:
  using Conn = TestConnection<Stream>;
  using Setup = StreamSetup<Stream>;

  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
  }

  void SetUp() override {
    g_observed = &m_observed;
    m_certs = zrtest::TestCerts::generate(m_dir.path());
    Setup::configure(m_certs);
    m_clientChannel.setChannelID(kChannelId);
    m_serverChannel.setChannelID(kChannelId);
    m_clientChannel.registerRequestHandler(&m_clientLog);
    m_serverChannel.registerRequestHandler(&m_serverLog);
    m_host.m_acceptor = &m_acceptor;
    m_host.m_onAccepted = [this](ZrConnection* connection) {
      EXPECT_TRUE(connection->addChannel(&m_serverChannel));
      m_serverChannel.channelOpened(connection);
    };
    ASSERT_EQ(m_acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), m_reactor.get(), ACE_NONBLOCK), 0);
    ACE_INET_Addr local;
    ASSERT_EQ(m_acceptor.acceptor().get_local_addr(local), 0);
    m_port = local.get_port_number();
    ASSERT_EQ(m_connector.open(m_reactor.get(), ACE_NONBLOCK), 0);
  }

  void TearDown() override {
    m_connector.close();
    m_acceptor.close();
    // Every connection made must be gone before the reactor.
    EXPECT_TRUE(m_observed.waitFor([this] { return m_observed.deleted == m_observed.created; }))
        << m_observed.deleted << " of " << m_observed.created;
    m_reactor.stop();
    g_observed = nullptr;
  }

  // A client with the test channel, connecting to the acceptor; waits
  // until both sides are open. Null when the connect failed.
  Conn* connectClient(const std::string& host = "127.0.0.1") {
    auto* client = new Conn;
    EXPECT_TRUE(client->addChannel(&m_clientChannel));
    if (ZrConnectionT<Stream>::connect(m_connector, client, host, m_port, kConnectLimit) != 0) return nullptr;
    if (!m_observed.waitFor([this] { return m_host.m_opened == 1 && m_host.m_accepted.size() == 1; })) return nullptr;
    m_clientChannel.channelOpened(client);
    return client;
  }

  void send(ZrMessageChannel& channel, ZrConnection* connection, const std::wstring& type) {
    ZrEmptyMessage body;
    channel.sendMessage(std::make_unique<ZrMessage>(channel, body, type, 0, 0), connection, true);
  }

  ZrConnection* server() {
    ZrMutexLock lock(m_observed.mutex);
    return m_host.m_accepted.empty() ? nullptr : m_host.m_accepted.front();
  }

  // Connects a client whose server sends the installed stored file as the
  // reply replyId (its size from the read transaction), with a message
  // queued behind it that starts the writes; the client, or null.
  Conn* connectAndServeStoredFile(int32_t replyId) {
    Conn* client = connectClient();
    ZrConnection* accepted = client == nullptr ? nullptr : server();
    if (accepted == nullptr) return nullptr;
    accepted->setFileReadCheck([](const ZrMessage&) { return true; });
    ZrEmptyMessage body;
    accepted->queueMessage(
        std::make_unique<ZrMessage>(m_serverChannel, body, L"!7_1", 0, ZrMessage::kUnknownCount, replyId), false);
    send(m_serverChannel, accepted, L"pong");
    return client;
  }

  static bool noDelay(ZrConnectionT<Stream>* connection) {
    int value = 0;
    int length = sizeof value;
    return connection->peer().get_option(IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
  }

  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  Observed m_observed;
  TestHost m_host{&m_observed};
  zrtest::ReactorThread m_reactor;
  typename Setup::Acceptor m_acceptor;
  typename Setup::Connector m_connector;
  u_short m_port = 0;
  ZrMessageChannel m_clientChannel;
  ZrMessageChannel m_serverChannel;
  RequestLog m_clientLog{L"pong", &m_observed};
  RequestLog m_serverLog{L"ping", &m_observed};
};

using StreamTypes = ::testing::Types<ACE_SOCK_Stream, ACE_SSL_SOCK_Stream>;
TYPED_TEST_SUITE(ZrSocketConnectionTest, StreamTypes);

ZR_THREADED_SUITE(ZrSocketConnectionTest);

TYPED_TEST(ZrSocketConnectionTest, TwoSidesExchangeMessagesAndTeardownFreesBoth) {
  auto* client = this->connectClient();
  ASSERT_NE(client, nullptr);
  auto* server = dynamic_cast<ZrConnectionT<TypeParam>*>(this->server());
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(client->isClientSide());
  EXPECT_FALSE(server->isClientSide());
  EXPECT_TRUE(this->noDelay(client));
  EXPECT_TRUE(this->noDelay(server));
  EXPECT_EQ(server->getHost(), L"127.0.0.1");

  for (int i = 0; i < 3; ++i) this->send(this->m_clientChannel, client, L"ping");
  ASSERT_TRUE(this->m_observed.waitFor([this] { return this->m_serverLog.m_seen.size() == 3; }));
  this->send(this->m_serverChannel, server, L"pong");
  ASSERT_TRUE(this->m_observed.waitFor([this] { return this->m_clientLog.m_seen.size() == 1; }));

  // A reference held across the teardown keeps the client alive; timers can
  // no longer be scheduled then, and the last release deletes it.
  ZrConnectionRef held(client);
  client->close(0);
  ASSERT_TRUE(this->m_observed.waitFor([this] { return this->m_host.m_tornDown == 1; }));
  EXPECT_EQ(this->m_observed.deleted, 0);
  EXPECT_EQ(client->scheduleTimer(ACE_Time_Value(1), ZrConnection::kTimerHeartbeat), ZrConnection::kNoTimer);
  client->cancelTimer(12345);  // drops nothing
  // The last release deletes the client and closes its socket; the server
  // reads the end of the stream and goes too.
  held.reset();
  EXPECT_TRUE(
      this->m_observed.waitFor([this] { return this->m_observed.deleted == 2 && this->m_host.m_tornDown == 2; }));
  EXPECT_EQ(this->m_host.m_removed, 2);
  EXPECT_TRUE(this->m_host.m_capabilities.empty());
}

// Over TLS too, where the handshake ran on the connecting thread. The
// reactor has one thread, the one that accepted the server side.
TYPED_TEST(ZrSocketConnectionTest, TheClientOpensOnTheReactorThread) {
  auto* client = this->connectClient();
  ASSERT_NE(client, nullptr);
  {
    ZrMutexLock lock(this->m_observed.mutex);
    EXPECT_TRUE(ACE_OS::thr_equal(this->m_host.m_clientStartedOn, this->m_host.m_serverAddedOn));
    EXPECT_FALSE(ACE_OS::thr_equal(this->m_host.m_clientStartedOn, ACE_Thread::self()));
  }
  // Either close ends the other side too: both are held until both closed.
  ZrConnectionRef heldClient(client);
  ZrConnectionRef heldServer(this->server());
  heldServer->close(0);
  heldClient->close(0);
  heldClient.reset();
  heldServer.reset();
  EXPECT_TRUE(this->m_observed.waitFor([this] { return this->m_host.m_tornDown == 2; }));
}

// A close that lands while the client opens (the user's, from another
// thread): the open leaves the connection out of the reactor, so that the
// teardown frees it and closes its socket, and the server, reading the end
// of the stream, goes too. Registered, the client would wait for its peer,
// and the peer for it.
TYPED_TEST(ZrSocketConnectionTest, AClientClosedWhileItOpensIsFreed) {
  this->m_host.m_onClientStart = [](ZrConnection* connection) { connection->close(0); };
  auto* client = new typename TestFixture::Conn;
  EXPECT_TRUE(client->addChannel(&this->m_clientChannel));
  ASSERT_EQ(ZrConnectionT<TypeParam>::connect(this->m_connector, client, "127.0.0.1", this->m_port, kConnectLimit), 0);
  EXPECT_TRUE(this->m_observed.waitFor(
      [this] { return this->m_host.m_tornDown == 2 && this->m_observed.deleted == this->m_observed.created; }));
}

// A connection made for a peer (as the manager makes one, entered in its
// tables under the peer's name) keeps that name through its connect, which
// runs on another thread while the tables may read it; a new one is named
// after the host it connects to.
TYPED_TEST(ZrSocketConnectionTest, AConnectKeepsThePeerTheConnectionWasMadeFor) {
  struct Case {
    const wchar_t* madeFor;  // null: a new connection
    const wchar_t* named;
  };
  const Case cases[] = {{L"localhost", L"localhost"}, {nullptr, L"127.0.0.1"}};
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    auto* client = new typename TestFixture::Conn;
    if (c.madeFor != nullptr) client->setPeer(c.madeFor, this->m_port);
    EXPECT_TRUE(client->addChannel(&this->m_clientChannel));
    ASSERT_EQ(ZrConnectionT<TypeParam>::connect(this->m_connector, client, "127.0.0.1", this->m_port, kConnectLimit),
              0);
    ++made;
    ASSERT_TRUE(this->m_observed.waitFor([this, made] { return this->m_host.m_opened == made; }));
    EXPECT_EQ(client->getPeerName(), std::wstring(c.named) + L":" + std::to_wstring(this->m_port));
    // Both sides go.
    client->close(0);
    ASSERT_TRUE(this->m_observed.waitFor([this, made] { return this->m_host.m_tornDown == 2 * made; }));
  }
}

TYPED_TEST(ZrSocketConnectionTest, IdleAndHeartbeatTimersFireOnTheReactor) {
  auto* client = this->connectClient();
  ASSERT_NE(client, nullptr);
  // Heartbeats repeat at the configured interval.
  client->setHeartbeatInterval(ACE_Time_Value(0, 20 * 1000));
  ASSERT_TRUE(this->m_observed.waitFor([this] { return this->m_observed.heartbeats >= 2; }));
  EXPECT_NE(client->getLastHeartbeatMs(), 0);
  // Each heartbeat is a request the server hears: quieten the client (the
  // new interval applies from the next heartbeat on). A server that then
  // hears nothing for its idle time-out closes; the client reads the end of
  // the stream and closes too.
  client->changeHeartbeatInterval(ACE_Time_Value(3600));
  this->server()->setIdleTimeout(ACE_Time_Value(0, 50 * 1000));
  EXPECT_TRUE(this->m_observed.waitFor([this] { return this->m_host.m_tornDown == 2; }));
}

using ZrTlsConnectionTest = ZrSocketConnectionTest<ACE_SSL_SOCK_Stream>;

struct RefusedCase {
  const char* label;
  zrtest::TestCertFiles zrtest::TestCerts::*serverCert;
};

class ZrTlsConnectionRefusedTest : public ZrTlsConnectionTest, public ::testing::WithParamInterface<RefusedCase> {
 protected:
  // The server presents the case's certificate instead of the context's.
  class Acceptor : public HeldAcceptor<TestConnection<ACE_SSL_SOCK_Stream>, ACE_SSL_SOCK_Acceptor> {
   public:
    int make_svc_handler(TestConnection<ACE_SSL_SOCK_Stream>*& handler) override {
      const int result = HeldAcceptor::make_svc_handler(handler);
      if (result == 0 && m_files != nullptr) {
        SSL_use_certificate_file(handler->peer().ssl(), m_files->cert.c_str(), SSL_FILETYPE_PEM);
        SSL_use_PrivateKey_file(handler->peer().ssl(), m_files->key.c_str(), SSL_FILETYPE_PEM);
      }
      return result;
    }
    const zrtest::TestCertFiles* m_files = nullptr;
  };
};

ZR_THREADED_SUITE(ZrTlsConnectionRefusedTest);

TEST_P(ZrTlsConnectionRefusedTest, PeerFailingTheCheckGetsNoData) {
  Acceptor acceptor;
  acceptor.m_files = &(m_certs.*GetParam().serverCert);
  ASSERT_EQ(acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), m_reactor.get(), ACE_NONBLOCK), 0);
  ACE_INET_Addr local;
  ASSERT_EQ(acceptor.acceptor().get_local_addr(local), 0);
  m_host.m_acceptor = &acceptor;
  m_port = local.get_port_number();

  auto* client = new Conn;
  EXPECT_TRUE(client->addChannel(&m_clientChannel));
  EXPECT_EQ(ZrTlsConnection::connect(m_connector, client, "localhost", m_port, kConnectLimit), -1);
  // The client and the handler whose TLS accept failed are both gone; the
  // acceptor's own callback has ended once the loop stops.
  ASSERT_TRUE(m_observed.waitFor([this] { return m_observed.deleted == m_observed.created; }));
  m_reactor.stop();
  acceptor.close();
  EXPECT_EQ(m_host.m_opened, 0);
  EXPECT_TRUE(m_host.m_accepted.empty());
  EXPECT_TRUE(m_serverLog.m_seen.empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, ZrTlsConnectionRefusedTest,
                         ::testing::Values(RefusedCase{"WrongName", &zrtest::TestCerts::wrongName},
                                           RefusedCase{"SelfSigned", &zrtest::TestCerts::selfSigned}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           return std::string(info.param.label);
                         });

ZR_THREADED_SUITE(ZrTlsConnectionTest);

TEST_F(ZrTlsConnectionTest, ConnectRefusedOnAReactorThread) {
  auto* client = new Conn;
  ZrSocketSupport::ReactorCallbackScope onReactor;
  errno = 0;
  EXPECT_EQ(ZrTlsConnection::connect(m_connector, client, "localhost", m_port, kConnectLimit), -1);
  EXPECT_EQ(errno, EDEADLK);
  EXPECT_TRUE(m_observed.waitFor([this] { return m_host.m_tornDown == 1; }));
  EXPECT_EQ(m_host.m_opened, 0);
}

// Holds the reactor's thread in a notification until released.
class ReactorBlocker : public ACE_Event_Handler {
 public:
  int handle_exception(ACE_HANDLE) override {
    ZrMutexLock lock(m_mutex);
    m_blocked = true;
    m_changed.notify_all();
    m_changed.wait(lock.unique(), [this] { return m_released; });
    m_left = true;
    m_changed.notify_all();
    return 0;
  }
  bool waitBlocked() {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), kWait, [this] { return m_blocked; });
  }
  void release() {
    ZrMutexLock lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  // The reactor is never left held, whatever ends the test; the upcall is
  // over before the blocker goes.
  ~ReactorBlocker() override {
    release();
    ZrMutexLock lock(m_mutex);
    m_changed.wait(lock.unique(), [this] { return !m_blocked || m_left; });
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  bool m_blocked = false;
  bool m_released = false;
  bool m_left = false;
};

// A TLS server on a thread of its own (127.0.0.1, free port), so that a
// handshake needs no reactor: accepts one connection, reads until it ends.
class OwnThreadTlsServer {
 public:
  explicit OwnThreadTlsServer(SSL_CTX* ctx) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_listener, 1), 0);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this, ctx] {
      // The client may be gone before the server's session tickets.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      const int fd = ::accept(m_listener, nullptr, nullptr);
      if (fd < 0) return;
      // Bounded, should the client never go.
      timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kWait).count(), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char chunk[256];
        while (SSL_read(ssl, chunk, sizeof chunk) > 0) {
        }
      }
      SSL_free(ssl);
      ::close(fd);
      ERR_clear_error();
    });
  }
  ~OwnThreadTlsServer() {
    // Ends an accept that is still waiting.
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
  }
  u_short port() const { return m_port; }

 private:
  int m_listener = -1;
  u_short m_port = 0;
  std::thread m_thread;
};

// The open that follows a TLS connect waits for the reactor; a close in the
// meantime wins: the connection never opens, and is torn down and deleted.
TEST_F(ZrTlsConnectionTest, ClosedBeforeItsOpenRunsItNeverOpens) {
  OwnThreadTlsServer peer(ACE_SSL_Context::instance()->context());
  ReactorBlocker blocker;
  ASSERT_NE(m_reactor.get()->notify(&blocker, ACE_Event_Handler::EXCEPT_MASK), -1);
  ASSERT_TRUE(blocker.waitBlocked());
  auto* client = new Conn;
  EXPECT_TRUE(client->addChannel(&m_clientChannel));
  ASSERT_EQ(ZrTlsConnection::connect(m_connector, client, "localhost", peer.port(), kConnectLimit), 0);
  EXPECT_FALSE(client->isOpened());
  client->close(0);
  blocker.release();
  EXPECT_TRUE(
      m_observed.waitFor([this] { return m_host.m_tornDown == 1 && m_observed.deleted == m_observed.created; }));
  EXPECT_EQ(m_host.m_opened, 0);
}

using ZrPlainConnectionTest = ZrSocketConnectionTest<ACE_SOCK_Stream>;

struct BadStreamCase {
  const char* label;
  std::vector<uint8_t> bytes;
  bool upgradeRequired;
};

class ZrPlainConnectionBadStreamTest : public ZrPlainConnectionTest,
                                       public ::testing::WithParamInterface<BadStreamCase> {};

ZR_THREADED_SUITE(ZrPlainConnectionBadStreamTest);

// A raw peer sends the case's bytes while a second raw peer stays connected.
TEST_P(ZrPlainConnectionBadStreamTest, ClosesOnlyThatConnection) {
  const BadStreamCase& c = GetParam();
  ACE_SOCK_Connector raw;
  ACE_SOCK_Stream good, bad;
  const ACE_INET_Addr address(m_port, "127.0.0.1");
  ASSERT_EQ(raw.connect(good, address), 0);
  ASSERT_TRUE(m_observed.waitFor([this] { return m_host.m_accepted.size() == 1; }));
  ASSERT_EQ(raw.connect(bad, address), 0);
  ASSERT_TRUE(m_observed.waitFor([this] { return m_host.m_accepted.size() == 2; }));
  ZrConnection* goodServer = server();

  ASSERT_EQ(bad.send_n(c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
  ASSERT_TRUE(m_observed.waitFor([this] { return m_host.m_tornDown == 1; }));
  // The accepting side told the peer why: a "zr_proto_error" message, then
  // the end of the stream.
  std::vector<uint8_t> reply(4096);
  const ACE_Time_Value limit(10);
  size_t got = 0;
  for (ssize_t n; (n = bad.recv(reply.data() + got, reply.size() - got, &limit)) > 0;) got += static_cast<size_t>(n);
  reply.resize(got);
  ASSERT_GE(reply.size(), 2u);
  EXPECT_EQ(reply[0], 'Z');
  EXPECT_EQ(reply[1], 'R');
  const std::string text(reply.begin(), reply.end());
  EXPECT_NE(text.find("zr_proto_error"), std::string::npos);

  EXPECT_EQ(server(), goodServer);
  EXPECT_EQ(m_host.m_capabilities.size(), c.upgradeRequired ? 1u : 0u);
  if (c.upgradeRequired) {
    EXPECT_EQ(m_host.m_capabilities[0], L"pellucrow.protocol=0");
  }
  good.close();
  bad.close();
}

std::vector<uint8_t> versionMismatch() {
  const auto major = static_cast<uint8_t>(ZrRecordVersion::majorNumber() + 1);
  return {'Z', 'R', major, 0};
}

INSTANTIATE_TEST_SUITE_P(Streams, ZrPlainConnectionBadStreamTest,
                         ::testing::Values(BadStreamCase{"WrongTag", {'X', 'Y', 5, 2, 0, 0}, false},
                                           BadStreamCase{"OtherMajorVersion", versionMismatch(), true}),
                         [](const ::testing::TestParamInfo<BadStreamCase>& info) {
                           return std::string(info.param.label);
                         });

// A peer that resets the connection while the client writes: the write
// fails, the client closes, and the process gets no SIGPIPE (its default
// action would end the test program).
TYPED_TEST(ZrSocketConnectionTest, WriteToAResetPeerClosesWithoutSigpipe) {
  auto* client = this->connectClient();
  ASSERT_NE(client, nullptr);
  // Reset from the server's side: the socket closes with no lingering.
  auto* server = dynamic_cast<ZrConnectionT<TypeParam>*>(this->server());
  ASSERT_NE(server, nullptr);
  // The reset tears the server down on its reactor's thread: held until the
  // test is done with its socket, so that its close comes after.
  ZrConnectionRef heldServer(server);
  linger noLinger{1, 0};
  ASSERT_EQ(server->peer().set_option(SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger), 0);
  ZrConnectionRef held(client);  // the client may be torn down mid-loop
  ::shutdown(server->peer().get_handle(), SHUT_RDWR);
  heldServer.reset();
  for (int i = 0; i < 64 && !client->isTeardownScheduled(); ++i) this->send(this->m_clientChannel, client, L"ping");
  held.reset();
  EXPECT_TRUE(this->m_observed.waitFor([this] { return this->m_host.m_tornDown == 2; }));
}

// Messages that reach the peer together (held back by TCP_CORK, so that
// over TLS several records arrive in one piece) are all delivered at once:
// nothing a read took in beyond the first message or record waits for
// further bytes.
TYPED_TEST(ZrSocketConnectionTest, MessagesArrivingTogetherAreAllDelivered) {
  constexpr size_t kBurst = 8;
  auto* client = this->connectClient();
  ASSERT_NE(client, nullptr);
  const ACE_HANDLE socket = client->peer().get_handle();
  int cork = 1;
  ASSERT_EQ(::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
  for (size_t i = 0; i < kBurst; ++i) this->send(this->m_clientChannel, client, L"ping");
  cork = 0;
  ASSERT_EQ(::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
  EXPECT_TRUE(this->m_observed.waitFor([this] { return this->m_serverLog.m_seen.size() == kBurst; }))
      << this->m_serverLog.m_seen.size();
  client->close(0);
  EXPECT_TRUE(this->m_observed.waitFor([this] { return this->m_host.m_tornDown == 2; }));
}

// One stored file in memory, read from an offset.
class MemoryFileReader : public ZrStoredFileReader {
 public:
  explicit MemoryFileReader(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  int32_t createReadTxn(const std::wstring&, int64_t offset, std::unique_ptr<ZrStorageTxn>& txn) override {
    txn = std::make_unique<Txn>(m_bytes, static_cast<size_t>(offset));
    return 0;
  }
  const std::vector<uint8_t>& bytes() const { return m_bytes; }

 private:
  class Txn : public ZrStorageTxn {
   public:
    Txn(const std::vector<uint8_t>& bytes, size_t at) : m_bytes(bytes), m_at(at) {}
    int64_t getSize() override { return static_cast<int64_t>(m_bytes.size() - m_at); }
    int64_t read(ZrBufPosition& to, size_t n) override {
      const size_t k = std::min(n, m_bytes.size() - m_at);
      if (k > 0) ZrBuf::writeBytes(to, m_bytes.data() + m_at, k);
      m_at += k;
      return static_cast<int64_t>(k);
    }

   private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_at;
  };
  std::vector<uint8_t> m_bytes;
};

// Gathers the file part of one reply, under the observed mutex.
class FileGatherer : public ZrFileHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  FileGatherer(int32_t msgId, Observed* observed)
      : ZrFileHandlerT<ZrMessageChannel, ZrEmptyMessage>(L"GetFile", nullptr), m_observed(observed) {
    setMessageId(msgId);
  }
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override {}
  void handleFileData(ZrMessage&, ZrConnection*, ZrBufPosition& input, uint64_t, uint64_t count) override {
    std::vector<uint8_t> piece(static_cast<size_t>(count));
    if (!piece.empty()) ZrBuf::readExact(input, piece.data(), piece.size());
    {
      ZrMutexLock lock(m_observed->mutex);
      m_bytes.insert(m_bytes.end(), piece.begin(), piece.end());
    }
    m_observed->changed.notify_all();
  }
  std::vector<uint8_t> m_bytes;  // under the observed mutex
  Observed* m_observed;
};

// Sums the network events as they are posted, under the observed mutex.
class NetworkEventLog : public ZrPlatformEventListener {
 public:
  explicit NetworkEventLog(Observed* observed) : m_observed(observed) { startListening(); }
  ~NetworkEventLog() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    if (const auto* network = dynamic_cast<ZrNetworkEvent*>(event)) {
      {
        ZrMutexLock lock(m_observed->mutex);
        if (network->m_received) {
          m_received += network->m_byteCount;
          ++m_receivedEvents;
        } else {
          m_sent += network->m_byteCount;
          ++m_sentEvents;
        }
      }
      m_observed->changed.notify_all();
    }
    return false;
  }
  void handle(ZrPlatformEvent*) override {}
  uint64_t m_sent = 0;  // these under the observed mutex
  uint64_t m_received = 0;
  int m_sentEvents = 0;
  int m_receivedEvents = 0;
  Observed* m_observed;
};

// A stored file sent as a reply leaves in pieces gathered into batches,
// whose writes but the last of each round may wait in the socket: the
// bytes arrive exact across piece and batch borders, the message queued
// behind the file arrives at once (the round's last write pushed it), and
// the written and the received bytes are each reported in far fewer
// events than pieces, none lost: with the clock held still, once a MiB
// while the file streams and the rest when it is through.
TYPED_TEST(ZrSocketConnectionTest, AStoredFileArrivesExactAndItsWrittenBytesAreReportedInFewEvents) {
  constexpr int32_t kReplyId = 31;
  constexpr size_t kFileBytes = (size_t{4} << 20) + 4321;
  std::vector<uint8_t> file(kFileBytes);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 31 + i / 4099);
  MemoryFileReader reader(std::move(file));
  ZrStoredFileReader* const previous = ZrStoredFileReader::install(&reader);
  ZrManualClock clock;
  const ZrClock::ScopedOverride still(clock);
  NetworkEventLog events(&this->m_observed);
  auto gatherer = std::make_unique<FileGatherer>(kReplyId, &this->m_observed);
  FileGatherer* gathered = gatherer.get();
  this->m_clientChannel.registerResponseHandler(std::move(gatherer));

  auto* client = this->connectAndServeStoredFile(kReplyId);
  ASSERT_NE(client, nullptr);

  EXPECT_TRUE(this->m_observed.waitFor([this] { return this->m_clientLog.m_seen.size() == 1; }));
  EXPECT_TRUE(this->m_observed.waitFor([&] {
    return events.m_sent > kFileBytes && events.m_sent == events.m_received;
  })) << events.m_sent
      << " sent, " << events.m_received << " received";
  {
    ZrMutexLock lock(this->m_observed.mutex);
    EXPECT_TRUE(gathered->m_bytes == reader.bytes()) << gathered->m_bytes.size() << " of " << kFileBytes << " bytes";
    // One a MiB, the rest of the file, and the message behind it when it
    // comes in a call of its own.
    constexpr int kMostEvents = static_cast<int>(kFileBytes / ZrSocketSupport::kReceivedBytesPerEvent) + 2;
    EXPECT_LE(events.m_sentEvents, kMostEvents);
    EXPECT_LE(events.m_receivedEvents, kMostEvents);
  }
  client->close(0);
  EXPECT_TRUE(this->m_observed.waitFor([this] { return this->m_host.m_tornDown == 2; }));
  ZrStoredFileReader::install(previous);
}

// Closes its connection from the handler once a file's first
// closeAfter bytes have come, as a handler that refuses a stream does; the
// bytes it saw go to a count the test owns (the channel deletes its
// handlers when the connection closes).
class ClosingFileGatherer : public ZrFileHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  ClosingFileGatherer(int32_t msgId, Observed* observed, size_t closeAfter, size_t* seen)
      : ZrFileHandlerT<ZrMessageChannel, ZrEmptyMessage>(L"GetFile", nullptr),
        m_observed(observed),
        m_closeAfter(closeAfter),
        m_seen(seen) {
    setMessageId(msgId);
  }
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override {}
  void handleFileData(ZrMessage&, ZrConnection* connection, ZrBufPosition& input, uint64_t, uint64_t count) override {
    std::vector<uint8_t> piece(static_cast<size_t>(count));
    if (!piece.empty()) ZrBuf::readExact(input, piece.data(), piece.size());
    size_t seen = 0;
    {
      ZrMutexLock lock(m_observed->mutex);
      seen = *m_seen += piece.size();
    }
    if (seen >= m_closeAfter && !std::exchange(m_closed, true)) connection->close(0);
  }

 private:
  Observed* m_observed;
  const size_t m_closeAfter;
  size_t* m_seen;         // under the observed mutex
  bool m_closed = false;  // on the reactor thread
};

// A file cut short by a close on the receiving side: the bytes read since
// the last MiB's event are reported when the connection is torn down, and
// nothing is read once it is closed (with the clock held still, no event
// would come for them otherwise).
TYPED_TEST(ZrSocketConnectionTest, BytesOfAFileCutShortByALocalCloseAreReported) {
  constexpr int32_t kReplyId = 32;
  constexpr size_t kFileBytes = size_t{64} << 20;
  constexpr size_t kCloseAfter = (size_t{3} << 20) / 2;
  MemoryFileReader reader(std::vector<uint8_t>(kFileBytes, 0x5a));
  ZrStoredFileReader* const previous = ZrStoredFileReader::install(&reader);
  ZrManualClock clock;
  const ZrClock::ScopedOverride still(clock);
  NetworkEventLog events(&this->m_observed);
  size_t seen = 0;
  this->m_clientChannel.registerResponseHandler(
      std::make_unique<ClosingFileGatherer>(kReplyId, &this->m_observed, kCloseAfter, &seen));

  ASSERT_NE(this->connectAndServeStoredFile(kReplyId), nullptr);

  EXPECT_TRUE(this->m_observed.waitFor([this] { return this->m_host.m_tornDown == 2; }));
  {
    ZrMutexLock lock(this->m_observed.mutex);
    EXPECT_GE(seen, kCloseAfter);
    // Read no further than the piece in hand when the close came.
    EXPECT_LT(seen, kCloseAfter + (size_t{1} << 20));
    // Every byte read is reported, the file's among them (the server reads
    // next to nothing, so its events add little).
    EXPECT_GE(events.m_received, seen);
  }
  ZrStoredFileReader::install(previous);
}

// An epoll reactor whose token a test can watch. No thread runs its loop:
// the test thread stands in for a reactor thread by holding the token.
class WatchedTokenReactor : public ACE_Dev_Poll_Reactor {
 public:
  // Threads waiting for the token.
  int tokenWaiters() { return token_.waiters(); }
};

// A reactor thread picks a connection for an event under the repository's
// lock and takes its reference on it after that lock is released, still
// holding the token; a close on another thread removes the connection (the
// repository's reference goes) and its teardown drops the creator's. The
// close returns only once the token has been passed, so the picking thread
// finds the connection alive and takes its reference first.
ZR_THREADED_SUITE(ZrSocketConnectionCloseTest);

TEST(ZrSocketConnectionCloseTest, AConnectionPickedByTheReactorOutlivesACloseOnAnotherThread) {
  Observed observed;
  g_observed = &observed;
  {
    TestHost host(&observed);
    WatchedTokenReactor impl;
    ACE_Reactor reactor(&impl, false);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Made with the creator's reference, which the teardown drops.
    auto* connection = new TestConnection<ACE_SOCK_Stream>;
    connection->reactor(&reactor);
    connection->peer().set_handle(fds[0]);
    ASSERT_EQ(reactor.register_handler(connection, ACE_Event_Handler::READ_MASK), 0);

    // Picked: the token is held, no reference taken yet.
    ACE_Lock& token = reactor.lock();
    ASSERT_NE(token.acquire(), -1);
    std::thread closer([connection] { connection->close(0); });
    EXPECT_TRUE(zrtest::waitUntil([&] {
      ZrMutexLock lock(observed.mutex);
      return host.m_tornDown == 1 && (observed.deleted == 1 || impl.tokenWaiters() == 1);
    }));
    bool alive = false;
    {
      ZrMutexLock lock(observed.mutex);
      alive = observed.deleted == 0;
    }
    EXPECT_TRUE(alive) << "deleted while a reactor thread could still be taking its reference";
    // The picking thread takes its reference, lets the token go, and drops
    // the reference once its callback is done.
    if (alive) connection->add_reference();
    token.release();
    closer.join();
    if (alive) connection->remove_reference();
    EXPECT_TRUE(observed.waitFor([&] { return observed.deleted == 1; }));
    ::close(fds[1]);
  }
  g_observed = nullptr;
}

}  // namespace
}  // namespace zrconnectiont_test
