// The connection manager's listeners on 127.0.0.1: TLS handshakes driven by
// the reactor, so that hundreds of silent connections (held by a child
// process, from other loopback addresses) leave a real login free to open;
// the per-address cap on handshakes in progress and which one it drops; the
// first-bytes and handshake limits; and stopping while clients connect,
// which must leave no accepted connection behind (run under
// AddressSanitizer with leak detection as well).

#include "protocol/zrconnectionacceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "handshake/zrcapability.h"
#include "handshake/zrloginattemptlimiter.h"
#include "handshake/zrprotoauthbackend.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrmanagersetup.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrspawnself.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestauthbackend.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"

// Read by gtest's messages (found by argument lookup).
std::ostream& operator<<(std::ostream& out, const ZrTlsAcceptor::Pending& p) {
  return out << "{total " << p.total << ", silent " << p.silent << "}";
}

namespace zrconnectionacceptor_test {
namespace {

// Bound on every wait; reached only on a fault.
constexpr auto kWait = std::chrono::seconds(10);
constexpr int kWaitMillis = 10000;
// Bound on waits that cover hundreds of connections.
constexpr auto kMassWait = std::chrono::seconds(60);
// Limits far beyond any test, where a test must not see them.
const ACE_Time_Value kNeverFirstBytes(60);
const ACE_Time_Value kNeverHandshake(120);

// Polls a state read through its owner's locks until it holds or the bound
// passes.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::seconds bound = kWait) {
  return zrtest::waitUntil(pred, bound);
}

// A client socket, closed when it goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : m_fd(fd) {}
  Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int fd() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

sockaddr_in loopback(const char* address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &out.sin_addr);
  return out;
}

// A TCP connection to 127.0.0.1:port from source (a loopback address, any
// port); invalid when it could not be made (errno says why).
Socket connectFrom(const char* source, uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in local = loopback(source, 0);
  const sockaddr_in server = loopback("127.0.0.1", port);
  if (!socket.valid() || ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    const int error = errno;
    socket = Socket();
    errno = error;
    return Socket();
  }
  return socket;
}

// The first byte of a TLS record: the peer has started its handshake.
bool sendFirstByte(const Socket& socket) {
  const char handshakeRecord = 0x16;
  return ::send(socket.fd(), &handshakeRecord, 1, MSG_NOSIGNAL) == 1;
}

// Whether the server closed the connection (end of stream or reset),
// waiting for it within the bound.
bool closedByServer(const Socket& socket) {
  for (;;) {
    pollfd ready{socket.fd(), POLLIN, 0};
    if (::poll(&ready, 1, kWaitMillis) != 1) return false;
    char byte = 0;
    const ssize_t n = ::recv(socket.fd(), &byte, 1, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Whether the connection is still open now (nothing to read, no end).
bool stillOpen(const Socket& socket) {
  char byte = 0;
  return ::recv(socket.fd(), &byte, 1, MSG_DONTWAIT) == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

using zrtest::SslCtxFree;
using zrtest::SslFree;

// A TLS handshake as a client on a connected socket, trusting caFile and
// checking the name localhost.
bool tlsHandshake(const Socket& socket, const std::string& caFile) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) return false;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  const timeval bound{kWaitMillis / 1000, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const bool ok = ssl && SSL_set_fd(ssl.get(), socket.fd()) == 1 && SSL_set1_host(ssl.get(), "localhost") == 1 &&
                  SSL_connect(ssl.get()) == 1;
  ERR_clear_error();
  return ok;
}

// A manager on its own reactor thread listening on 127.0.0.1 (free ports,
// plain and TLS) with the given options; accepted connections are counted
// as they open and get no protocol.
class Listener {
 public:
  explicit Listener(ZrConnectionManager::Options options, const zrtest::TestCerts& certs, ACE_Reactor* reactor) {
    options.reactor = reactor;
    options.registerForConfiguration = false;
    m_manager = std::make_unique<ZrConnectionManager>(options);
    zrtest::loadTestCertificates(*m_manager, certs);
    ZrConnectionManager::ProtocolHooks hooks;
    hooks.startProtocolChannel = [](ZrConnection*, bool) {};
    m_manager->setProtocolHooks(hooks);
    zrtest::listenOnLoopback(*m_manager);
  }
  ~Listener() {
    if (m_manager) m_manager->stop();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  ZrConnectionManager& manager() { return *m_manager; }
  uint16_t port(bool tls) {
    ACE_INET_Addr bound;
    return m_manager->getListenAddress(tls, bound) ? bound.get_port_number() : 0;
  }
  // Stops and destroys the manager.
  void destroy() { m_manager.reset(); }

 private:
  std::unique_ptr<ZrConnectionManager> m_manager;
};

class ZrConnectionAcceptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    zrRegisterProtocolObjectTypes();
  }
  void SetUp() override { m_certs = zrtest::TestCerts::generate(m_dir.path()); }

  static ZrConnectionManager::Options limits(const ACE_Time_Value& firstBytes, const ACE_Time_Value& handshake,
                                             size_t perAddress = ZrConnectionManager::kMaxPendingHandshakesPerAddress) {
    ZrConnectionManager::Options options;
    options.acceptFirstBytesLimit = firstBytes;
    options.acceptHandshakeLimit = handshake;
    options.maxPendingHandshakesPerAddress = perAddress;
    return options;
  }

  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  zrtest::ReactorThread m_reactor;
};

// ---- The per-address cap and the limits.

ZR_THREADED_SUITE(ZrConnectionAcceptorTest);

TEST_F(ZrConnectionAcceptorTest, AtTheCapTheOldestSilentHandshakeOfTheAddressMakesRoom) {
  constexpr size_t kCap = 3;
  Listener listener(limits(kNeverFirstBytes, kNeverHandshake, kCap), m_certs, m_reactor.get());
  ZrConnectionManager& manager = listener.manager();
  const uint16_t port = listener.port(true);
  ASSERT_NE(port, 0);
  auto pending = [&] { return manager.pendingHandshakes(); };

  // 127.0.0.2 fills its cap; the first has started its handshake.
  std::vector<Socket> peers;
  for (size_t i = 0; i < kCap; ++i) peers.push_back(connectFrom("127.0.0.2", port));
  for (const Socket& peer : peers) ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(sendFirstByte(peers[0]));
  ASSERT_TRUE(waitFor([&] { return pending() == ZrTlsAcceptor::Pending{3, 2}; })) << pending();

  // A newcomer drops the oldest that has sent nothing (1), not the oldest.
  peers.push_back(connectFrom("127.0.0.2", port));
  ASSERT_TRUE(peers[3].valid());
  EXPECT_TRUE(closedByServer(peers[1]));
  // Another address has a cap of its own.
  Socket other = connectFrom("127.0.0.3", port);
  ASSERT_TRUE(other.valid());
  ASSERT_TRUE(waitFor([&] { return pending() == ZrTlsAcceptor::Pending{4, 3}; })) << pending();

  // A real client behind the same address gets through: it drops 2.
  Socket client = connectFrom("127.0.0.2", port);
  ASSERT_TRUE(client.valid());
  EXPECT_TRUE(tlsHandshake(client, m_certs.ca.cert));
  EXPECT_TRUE(waitFor([&] { return manager.metrics().opened() == 1; }));
  EXPECT_TRUE(closedByServer(peers[2]));

  // Refused: 1 and 2. Taken and still waiting: 0, 3 and the other address.
  EXPECT_TRUE(stillOpen(peers[0]));
  EXPECT_TRUE(stillOpen(peers[3]));
  EXPECT_TRUE(stillOpen(other));
  EXPECT_TRUE(waitFor([&] { return pending() == ZrTlsAcceptor::Pending{3, 2}; })) << pending();

  // When every handshake of the address has started, the oldest goes.
  ASSERT_TRUE(sendFirstByte(peers[3]));
  Socket third = connectFrom("127.0.0.2", port);
  ASSERT_TRUE(third.valid());
  ASSERT_TRUE(sendFirstByte(third));
  ASSERT_TRUE(waitFor([&] { return pending() == ZrTlsAcceptor::Pending{4, 1}; })) << pending();
  Socket last = connectFrom("127.0.0.2", port);
  ASSERT_TRUE(last.valid());
  EXPECT_TRUE(closedByServer(peers[0]));
  EXPECT_TRUE(stillOpen(peers[3]));
  EXPECT_TRUE(stillOpen(third));
  EXPECT_TRUE(waitFor([&] { return pending() == ZrTlsAcceptor::Pending{4, 2}; })) << pending();
}

TEST_F(ZrConnectionAcceptorTest, ASilentPeerGoesAtTheFirstBytesLimitAndAStalledOneAtTheHandshakeLimit) {
  Listener listener(limits(ACE_Time_Value(1), ACE_Time_Value(3)), m_certs, m_reactor.get());
  ZrConnectionManager& manager = listener.manager();
  const uint16_t port = listener.port(true);
  ASSERT_NE(port, 0);
  // Its byte is on its way before the server accepts.
  Socket started = connectFrom("127.0.0.1", port);
  ASSERT_TRUE(started.valid());
  ASSERT_TRUE(sendFirstByte(started));
  ASSERT_TRUE(waitFor([&] { return manager.pendingHandshakes() == ZrTlsAcceptor::Pending{1, 0}; }));
  Socket silent = connectFrom("127.0.0.1", port);
  ASSERT_TRUE(silent.valid());

  EXPECT_TRUE(closedByServer(silent));
  EXPECT_TRUE(stillOpen(started));
  EXPECT_EQ(manager.pendingHandshakes(), (ZrTlsAcceptor::Pending{1, 0}));
  EXPECT_TRUE(closedByServer(started));
  EXPECT_TRUE(waitFor([&] { return manager.pendingHandshakes() == ZrTlsAcceptor::Pending{0, 0}; }));
  EXPECT_EQ(manager.metrics().opened(), 0);
}

// ---- Hundreds of silent connections and a real login.

constexpr char kSilentPeersVariable[] = "ZR_ACCEPTOR_SILENT_PEERS";
constexpr int kReadyFd = 3;  // the child writes "ok" once every peer is connected
constexpr int kHoldFd = 4;   // the child holds its peers until this pipe ends
constexpr size_t kSilentPeers = 500;
constexpr wchar_t kAgent[] = L"desktop";
constexpr wchar_t kUser[] = L"alice";
constexpr wchar_t kPassword[] = L"correct horse";
constexpr int32_t kUserId = 41;
ZR_THREADED_SUITE(ZrConnectionAcceptorPeersTest);

// The child: connects "count" silent peers to the TLS port, "perAddress"
// from each of 127.0.0.2, 127.0.0.3, ..., says so and holds them.
TEST(ZrConnectionAcceptorPeersTest, DISABLED_SilentPeers) {
  const char* spec = std::getenv(kSilentPeersVariable);
  if (spec == nullptr) GTEST_SKIP() << "run by ManySilentConnectionsLeaveALoginFreeToOpen";
  unsigned port = 0;
  unsigned count = 0;
  unsigned perAddress = 0;
  ASSERT_EQ(std::sscanf(spec, "%u %u %u", &port, &count, &perAddress), 3);
  ASSERT_GT(perAddress, 0u);
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  std::vector<Socket> peers;
  for (unsigned i = 0; i < count; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i / perAddress);
    peers.push_back(connectFrom(source.c_str(), static_cast<uint16_t>(port)));
    ASSERT_TRUE(peers.back().valid()) << i << ": " << std::strerror(errno);
  }
  ASSERT_EQ(::write(kReadyFd, "ok\n", 3), 3);
  ::close(kReadyFd);
  char byte = 0;
  while (::read(kHoldFd, &byte, 1) > 0) {
  }
}

TEST_F(ZrConnectionAcceptorTest, ManySilentConnectionsLeaveALoginFreeToOpen) {
  zrtest::TestAuthBackend backend(kUser, kUserId, kPassword);
  ZrLoginAttemptLimiter::instance()->clear();
  ZrProtoAuthBackend* previousBackend = ZrProtoAuthBackend::install(&backend);
  zrtest::startProtocolAsAgent(kAgent);
  ZrProtocolManager::instance()->setLoginRetryBaseMs(0);
  zrtest::ScriptedLogins logins;
  ZrMessageChannel channel;
  {
    // The real protocol on both sides: the manager's own client logs in to
    // its listener.
    ZrConnectionManager::Options options = limits(kNeverFirstBytes, kNeverHandshake);
    options.reactor = m_reactor.get();
    options.registerForConfiguration = false;
    ZrConnectionManager manager(options);
    zrtest::loadTestCertificates(manager, m_certs);
    zrtest::listenOnLoopback(manager);
    ACE_INET_Addr bound;
    ASSERT_TRUE(manager.getListenAddress(true, bound));

    // The silent peers live in a child, so that this process holds only the
    // server's side of them; each source address stays within its cap.
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const std::string spec = std::to_string(bound.get_port_number()) + " " + std::to_string(kSilentPeers) + " " +
                             std::to_string(ZrConnectionManager::kMaxPendingHandshakesPerAddress);
    const pid_t child = zrtest::spawnSelfTest("ZrConnectionAcceptorPeersTest.DISABLED_SilentPeers",
                                              kSilentPeersVariable, spec, {{ready[1], kReadyFd}, {hold[0], kHoldFd}});
    ::close(ready[1]);
    ::close(hold[0]);
    Socket holding(hold[1]);
    ASSERT_GT(child, 0);
    std::string said;
    char buffer[16];
    for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    ::close(ready[0]);
    EXPECT_EQ(said, "ok\n");
    const ZrTlsAcceptor::Pending allSilent{kSilentPeers, kSilentPeers};
    EXPECT_TRUE(waitFor([&] { return manager.pendingHandshakes() == allSilent; }, kMassWait))
        << manager.pendingHandshakes();

    logins.add(kUser, kPassword);
    channel.setClientSide(true);
    manager.attachChannel(ZrServerAddress(L"localhost", bound.get_port_number(), true), &channel, true, 0, &logins);
    ZrConnectionRef connection = channel.getConnection();
    ASSERT_TRUE(connection);
    connection->getProtoChannel()->connectChannel(&channel);
    EXPECT_TRUE(waitFor([&] { return channel.getState() == ZrMessageChannel::CHANSTATE_OPEN; }, kMassWait));
    EXPECT_EQ(logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
    // Opened while every silent peer was still held.
    EXPECT_EQ(manager.pendingHandshakes(), allSilent);

    connection.reset();
    holding = Socket();
    int status = -1;
    EXPECT_TRUE(waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    manager.stop();
    EXPECT_TRUE(waitFor([&] { return manager.sharedCount() == 0 && manager.unsharedCount() == 0; }));
    EXPECT_EQ(manager.pendingHandshakes(), (ZrTlsAcceptor::Pending{0, 0}));
  }
  ZrProtoAuthBackend::install(previousBackend);
}

// ---- One peer port, two listeners.

// A TCP connection from 127.0.0.1:sourcePort (0: any) to 127.0.0.1:port;
// the port may be shared with another such connection to another port.
Socket connectFromPort(uint16_t sourcePort, uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  const sockaddr_in local = loopback("127.0.0.1", sourcePort);
  const sockaddr_in server = loopback("127.0.0.1", port);
  if (!socket.valid() || ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return Socket();
  }
  return socket;
}

uint16_t localPort(const Socket& socket) {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  return ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &size) == 0 ? ntohs(bound.sin_port) : 0;
}

TEST_F(ZrConnectionAcceptorTest, OnePeerPortReachingBothListenersGetsTwoConnections) {
  Listener listener(limits(kNeverFirstBytes, kNeverHandshake), m_certs, m_reactor.get());
  ZrConnectionManager& manager = listener.manager();
  Socket plain = connectFromPort(0, listener.port(false));
  ASSERT_TRUE(plain.valid());
  ASSERT_TRUE(waitFor([&] { return manager.metrics().opened() == 1; }));
  // The same address and port as the plain one, so the same peer name.
  Socket tls = connectFromPort(localPort(plain), listener.port(true));
  ASSERT_TRUE(tls.valid());
  EXPECT_EQ(localPort(tls), localPort(plain));
  EXPECT_TRUE(tlsHandshake(tls, m_certs.ca.cert));
  EXPECT_TRUE(waitFor([&] { return manager.metrics().opened() == 2; }));
  EXPECT_EQ(manager.sharedCount() + manager.unsharedCount(), 2u);
  EXPECT_TRUE(stillOpen(plain));

  // Either goes on its own, whichever table holds it.
  tls = Socket();
  EXPECT_TRUE(waitFor([&] { return manager.sharedCount() + manager.unsharedCount() == 1; }));
  EXPECT_TRUE(stillOpen(plain));
  plain = Socket();
  EXPECT_TRUE(waitFor([&] { return manager.sharedCount() + manager.unsharedCount() == 0; }));
}

// ---- Listening stops and starts again.

TEST_F(ZrConnectionAcceptorTest, StopListeningClosesThePortsAndStartListeningOpensThemAgain) {
  Listener listener(limits(kNeverFirstBytes, kNeverHandshake), m_certs, m_reactor.get());
  ZrConnectionManager& manager = listener.manager();
  const uint16_t tlsPort = listener.port(true);
  ASSERT_NE(tlsPort, 0);
  Socket waiting = connectFrom("127.0.0.1", tlsPort);
  ASSERT_TRUE(waiting.valid());
  ASSERT_TRUE(waitFor([&] { return manager.pendingHandshakes().total == 1; }));

  manager.stopListening();
  // The handshake in progress went with the listener.
  EXPECT_TRUE(closedByServer(waiting));
  EXPECT_EQ(manager.pendingHandshakes().total, 0u);
  EXPECT_EQ(listener.port(true), 0);
  EXPECT_FALSE(connectFrom("127.0.0.1", tlsPort).valid());

  manager.startListening();
  const uint16_t again = listener.port(true);
  ASSERT_NE(again, 0);
  Socket client = connectFrom("127.0.0.1", again);
  ASSERT_TRUE(client.valid());
  EXPECT_TRUE(tlsHandshake(client, m_certs.ca.cert));
  EXPECT_TRUE(waitFor([&] { return manager.metrics().opened() == 1; }));
}

// ---- Stopping while clients connect.

constexpr int kStopRounds = 30;
constexpr int kClientThreads = 3;
// Connections each client keeps per round (bounded, for the descriptors).
constexpr size_t kConnectionsPerClient = 40;

// Whether the socket is connected to itself. A connect to a port nothing
// listens on any more can succeed that way: the system may give the
// client's socket that very port as its own, and the two ends meet
// (simultaneous open).
bool connectedToItself(const Socket& socket) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t localSize = sizeof local;
  socklen_t peerSize = sizeof peer;
  return ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
         ::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
         local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// Clients connect to both ports in a loop, some saying one byte, until told
// to end; they keep every connection that was made to the listener. Once a
// port refuses, its listener has closed: nobody connects to it again, since
// the freed port may be taken by another listener (of this machine) or by a
// client's own socket, and neither holds a connection of ours.
class Clients {
 public:
  Clients(uint16_t plainPort, uint16_t tlsPort) {
    for (int i = 0; i < kClientThreads; ++i) {
      m_threads.emplace_back([this, i, plainPort, tlsPort] {
        std::vector<Socket>& mine = m_sockets[i];
        for (size_t n = 0; !m_end.load() && mine.size() < kConnectionsPerClient; ++n) {
          const bool plain = (n + static_cast<size_t>(i)) % 2 == 0;
          std::atomic<bool>& refused = plain ? m_plainRefused : m_tlsRefused;
          if (refused.load()) {
            if (m_plainRefused.load() && m_tlsRefused.load()) break;
            continue;
          }
          Socket socket = connectFrom("127.0.0.1", plain ? plainPort : tlsPort);
          if (!socket.valid()) {
            if (errno == ECONNREFUSED) refused = true;
            continue;
          }
          if (connectedToItself(socket)) continue;
          if (n % 3 == 0) sendFirstByte(socket);
          mine.push_back(std::move(socket));
          m_made.fetch_add(1);
        }
      });
    }
  }
  ~Clients() { join(); }
  void join() {
    m_end = true;
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }
  int made() const { return m_made.load(); }
  // Connections whose server side is still open after the bound (after
  // join).
  int leftOpen() const {
    int open = 0;
    for (const std::vector<Socket>& sockets : m_sockets) {
      for (const Socket& socket : sockets) {
        // A byte draws a reset where the server holds no socket: a
        // connection still in the backlog when the listener closed may have
        // gone without one.
        sendFirstByte(socket);
        open += closedByServer(socket) ? 0 : 1;
      }
    }
    return open;
  }

 private:
  std::atomic<bool> m_end{false};
  std::atomic<bool> m_plainRefused{false};
  std::atomic<bool> m_tlsRefused{false};
  std::atomic<int> m_made{0};
  std::vector<Socket> m_sockets[kClientThreads];
  std::vector<std::thread> m_threads;
};

TEST_F(ZrConnectionAcceptorTest, StoppingWhileClientsConnectLeavesNoAcceptedConnectionBehind) {
  for (int round = 0; round < kStopRounds; ++round) {
    SCOPED_TRACE(round);
    Listener listener(limits(kNeverFirstBytes, kNeverHandshake), m_certs, m_reactor.get());
    const uint16_t plainPort = listener.port(false);
    const uint16_t tlsPort = listener.port(true);
    ASSERT_NE(plainPort, 0);
    ASSERT_NE(tlsPort, 0);
    Clients clients(plainPort, tlsPort);
    // The manager goes while accepts and handshakes are under way.
    ZrConnectionManager& manager = listener.manager();
    ASSERT_TRUE(waitFor([&] { return manager.metrics().opened() > 0 && manager.pendingHandshakes().total > 0; }));
    listener.destroy();
    clients.join();
    EXPECT_GT(clients.made(), 0);
    EXPECT_EQ(clients.leftOpen(), 0);
  }
}

}  // namespace
}  // namespace zrconnectionacceptor_test
