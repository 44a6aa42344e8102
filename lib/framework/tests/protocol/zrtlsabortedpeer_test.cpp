// A TLS peer of the connection manager's listener that finishes the
// handshake and then goes without a TLS shutdown (its socket closed with a
// FIN, or reset, or closed before the server has even read its last
// handshake message, so that the server's session tickets meet a closed
// socket): the accepted connection, which still has its protocol error to
// send, is torn down, no SIGPIPE ends the process, and the listener goes on
// serving the next client. The peer is a plain OpenSSL client in this
// process on 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Event_Handler.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "platform/zrmutex.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagehandler.h"
#include "test_support/zrmanagersetup.h"
#include "test_support/zrobserved.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrthreadedsuite.h"

namespace zrtlsabortedpeer_test {
namespace {

// Bound on every wait; reached only on a fault.
constexpr auto kWait = std::chrono::seconds(10);
constexpr int kWaitMillis = 10000;
constexpr int32_t kChannelId = 5;

// Counts the requests of one type that reach its channel.
class RequestCount : public ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  RequestCount(const std::wstring& type, zrtest::Observed* observed)
      : ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage>(type, nullptr), m_observed(observed) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override {
    ++m_count;
    m_observed->touch();
  }
  std::atomic<int> m_count{0};

 private:
  zrtest::Observed* m_observed;
};
ZR_THREADED_SUITE(ZrTlsAbortedPeerTest);

// How the raw client leaves after its handshake: once it has read the
// server's session tickets (its socket closed with a FIN, or reset), or
// at once, before the server has read the client's last handshake message
// (the server then writes its tickets to a closed socket).
enum class Goodbye { kFin, kReset, kBeforeTickets };

// Keeps the reactor's thread in a notification until released, so that
// what a client sends meanwhile waits in the socket.
class ReactorHold : public ACE_Event_Handler {
 public:
  // Posts the hold; true once the reactor's thread is in it.
  bool engage(ACE_Reactor* reactor) {
    if (reactor->notify(this) == -1) return false;
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), kWait, [this] { return m_held; });
  }
  void release() {
    ZrMutexLock lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  int handle_exception(ACE_HANDLE) override {
    ZrMutexLock lock(m_mutex);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait_for(lock.unique(), kWait, [this] { return m_released; });
    return 0;
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_released = false;
};

// The client's message callback for kBeforeTickets: once the server's
// Finished has arrived (the server now waits for the client's), the
// reactor is held, so the server reads the client's Finished only after
// the client has gone.
struct HoldAtServerFinished {
  ReactorHold* hold;
  ACE_Reactor* reactor;
  bool engaged = false;
};

void holdAtServerFinished(int writing, int, int contentType, const void* bytes, size_t length, SSL*, void* arg) {
  auto* state = static_cast<HoldAtServerFinished*>(arg);
  if (writing || contentType != SSL3_RT_HANDSHAKE || length == 0 || state->engaged) return;
  if (static_cast<const unsigned char*>(bytes)[0] != SSL3_MT_FINISHED) return;
  state->engaged = state->hold->engage(state->reactor);
}

using zrtest::SslCtxFree;
using zrtest::SslFree;

class ZrTlsAbortedPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
  }

  void SetUp() override {
    m_certs = zrtest::TestCerts::generate(m_dir.path());
    ZrConnectionManager::Options options;
    options.reactor = m_reactor.get();
    options.registerForConfiguration = false;
    m_manager = std::make_unique<ZrConnectionManager>(options);
    zrtest::loadTestCertificates(*m_manager, m_certs);
    m_clientChannel.setChannelID(kChannelId);
    m_serverChannel.setChannelID(kChannelId);
    m_clientChannel.registerRequestHandler(&m_pongs);
    m_serverChannel.registerRequestHandler(&m_pings);
    ZrConnectionManager::ProtocolHooks hooks;
    hooks.startProtocolChannel = [this](ZrConnection* connection, bool outgoing) {
      if (outgoing) {
        m_clientChannel.channelOpened(connection);
        return;
      }
      // The server's channel joins the connection of the exchange only: a
      // channel is told once that its connection closed.
      if (m_exchanging) {
        EXPECT_TRUE(connection->addChannel(&m_serverChannel));
        m_serverChannel.channelOpened(connection);
      }
      m_server = connection;
      ++m_accepted;
      m_observed.touch();
    };
    m_manager->setProtocolHooks(hooks);
    zrtest::listenOnLoopback(*m_manager);
    ACE_INET_Addr bound;
    ASSERT_TRUE(m_manager->getListenAddress(true, bound));
    m_port = bound.get_port_number();
  }

  void TearDown() override {
    m_manager->stop();
    EXPECT_TRUE(
        m_observed.waitUntil([this] { return m_manager->metrics().closed() == m_manager->metrics().opened(); }));
    m_manager.reset();
    m_reactor.stop();
  }

  // Connects a raw OpenSSL client that trusts the test CA, completes the
  // handshake, waits until the server opened the connection, takes in what
  // the server sent after the handshake (its session tickets), and closes
  // the socket without a close_notify; for kBeforeTickets it closes as soon
  // as its handshake is done. False when a step failed.
  bool connectAndAbandon(Goodbye how) {
    const int accepted = m_accepted;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), m_certs.ca.cert.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    bool ok = false;
    {
      std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(m_port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval bound{kWaitMillis / 1000, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      HoldAtServerFinished atFinished{&m_hold, m_reactor.get()};
      if (ssl && how == Goodbye::kBeforeTickets) {
        SSL_set_msg_callback(ssl.get(), holdAtServerFinished);
        SSL_set_msg_callback_arg(ssl.get(), &atFinished);
      }
      const bool connected = ssl && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                             SSL_set_fd(ssl.get(), fd) == 1 && SSL_set1_host(ssl.get(), "localhost") == 1 &&
                             SSL_connect(ssl.get()) == 1;
      if (how == Goodbye::kBeforeTickets) {
        ::close(fd);
        m_hold.release();
        ERR_clear_error();
        return connected && atFinished.engaged;
      }
      if (connected && m_observed.waitUntil([&] { return m_accepted > accepted; })) {
        // The tickets follow the handshake; reading them leaves nothing
        // unread, so that a plain close sends a FIN rather than a reset.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        pollfd readable{fd, POLLIN, 0};
        char byte = 0;
        ok = poll(&readable, 1, kWaitMillis) == 1 && SSL_read(ssl.get(), &byte, 1) <= 0 &&
             SSL_get_error(ssl.get(), -1) == SSL_ERROR_WANT_READ;
      }
      if (how == Goodbye::kReset) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      ::close(fd);
      // Freeing the session sends nothing: the socket is already closed.
    }
    ERR_clear_error();
    return ok;
  }

  // A client of the manager attaches, and a ping and a pong cross.
  void exchange() {
    const int accepted = m_accepted;
    m_exchanging = true;
    m_manager->attachChannel(ZrServerAddress(L"localhost", m_port, true), &m_clientChannel, true, 0, nullptr);
    ASSERT_TRUE(m_observed.waitUntil([&] { return m_accepted > accepted; }));
    ZrConnection* server = m_server;
    ZrConnectionRef client = m_clientChannel.getConnection();
    ASSERT_TRUE(client);
    ASSERT_TRUE(m_observed.waitUntil([&] { return client->isOpened(); }));
    ZrEmptyMessage body;
    m_clientChannel.sendMessage(std::make_unique<ZrMessage>(m_clientChannel, body, L"ping", 0, 0), client.get(), true);
    ASSERT_TRUE(m_observed.waitUntil([&] { return m_pings.m_count == 1; }));
    m_serverChannel.sendMessage(std::make_unique<ZrMessage>(m_serverChannel, body, L"pong", 0, 0), server, true);
    ASSERT_TRUE(m_observed.waitUntil([&] { return m_pongs.m_count == 1; }));
  }

  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  zrtest::Observed m_observed{kWait};
  zrtest::ReactorThread m_reactor;
  // Released by the test; may outlive its wait in the reactor's thread
  // only until TearDown stops the reactor.
  ReactorHold m_hold;
  ZrMessageChannel m_clientChannel;
  ZrMessageChannel m_serverChannel;
  RequestCount m_pings{L"ping", &m_observed};
  RequestCount m_pongs{L"pong", &m_observed};
  std::atomic<ZrConnection*> m_server{nullptr};  // the last accepted
  std::atomic<int> m_accepted{0};
  std::atomic<bool> m_exchanging{false};
  std::unique_ptr<ZrConnectionManager> m_manager;
  u_short m_port = 0;
};

// Each abandoned connection closes (its protocol error cannot be sent), and
// the reactor stays free for the next login.
TEST_F(ZrTlsAbortedPeerTest, APeerGoneWithoutShutdownIsTornDownAndOthersStillConnect) {
  int64_t abandoned = 0;
  for (const Goodbye how : {Goodbye::kFin, Goodbye::kReset}) {
    SCOPED_TRACE(how == Goodbye::kFin ? "FIN" : "reset");
    ASSERT_TRUE(connectAndAbandon(how));
    ++abandoned;
    EXPECT_TRUE(m_observed.waitUntil([&] { return m_manager->metrics().closed() == abandoned; }));
  }
  EXPECT_EQ(m_manager->metrics().opened(), abandoned);
  exchange();
  EXPECT_TRUE(m_observed.waitUntil([this] { return m_manager->metrics().opened() == 4; }));
}

// The server's session tickets meet a socket the peer has closed already:
// no SIGPIPE ends the process, the handshake's end is dealt with, the
// connection (if it got as far as opening) is counted open and closed
// alike (TearDown), and the next client is served.
TEST_F(ZrTlsAbortedPeerTest, APeerGoneBeforeTheSessionTicketsRaisesNoSignal) {
  ASSERT_TRUE(connectAndAbandon(Goodbye::kBeforeTickets));
  EXPECT_TRUE(m_observed.waitUntil([this] { return m_manager->pendingHandshakes().total == 0; }));
  exchange();
}

}  // namespace
}  // namespace zrtlsabortedpeer_test
