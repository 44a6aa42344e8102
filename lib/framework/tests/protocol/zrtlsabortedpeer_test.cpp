// A TLS peer of the connection manager's listener that finishes the
// handshake and then goes without a TLS shutdown (its socket closed with a
// FIN, or reset): the accepted connection, which still has its protocol
// error to send, is torn down, and the listener goes on serving the next
// client. The peer is a plain OpenSSL client in this process on 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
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

// How the raw client leaves after its handshake.
enum class Goodbye { kFin, kReset };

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
  // the socket without a close_notify. False when a step failed.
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
      if (ssl && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          SSL_set_fd(ssl.get(), fd) == 1 && SSL_set1_host(ssl.get(), "localhost") == 1 && SSL_connect(ssl.get()) == 1 &&
          m_observed.waitUntil([&] { return m_accepted > accepted; })) {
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

}  // namespace
}  // namespace zrtlsabortedpeer_test
