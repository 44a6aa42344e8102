// The socket helpers that need no reactor: the SIGPIPE guard of TLS writes
// (a SIGPIPE raised under it is dropped, one that waited before it is left
// alone, the thread's mask is restored) and the resolution of a connect's
// host name, the close of a TLS stream whose goodbye cannot be sent, and
// the trust store a prepared client stream verifies against while its
// context is configured again.

#include "transport/zrsocketsupport.h"
#include "test_support/zrthreadedsuite.h"

#include <ace/INET_Addr.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Sock_Connect.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/zrbaretls.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrwaituntil.h"

namespace zrsocketsupport_test {
namespace {

bool sigPipeBlocked() {
  sigset_t current;
  pthread_sigmask(SIG_SETMASK, nullptr, &current);
  return sigismember(&current, SIGPIPE) == 1;
}

bool sigPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

void setSigPipeBlocked(bool blocked) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe, nullptr);
}

// Takes a waiting SIGPIPE off the thread; whether there was one.
bool takeSigPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec now{};
  return sigtimedwait(&pipe, nullptr, &now) == SIGPIPE;
}

// Each test starts and ends with SIGPIPE unblocked and none waiting (its
// default action ends the process: a SIGPIPE let through fails the run).
class ZrSigPipeBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setSigPipeBlocked(false);
    ASSERT_FALSE(sigPipePending());
  }
  void TearDown() override {
    setSigPipeBlocked(false);
    EXPECT_FALSE(sigPipePending());
  }
};

ZR_THREADED_SUITE(ZrSigPipeBlockTest);

TEST_F(ZrSigPipeBlockTest, RaisedInsideIsDroppedAndTheMaskRestored) {
  {
    ZrSocketSupport::SigPipeBlock block;
    EXPECT_TRUE(sigPipeBlocked());
    // What a write to a closed peer raises on its thread.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    EXPECT_TRUE(sigPipePending());
  }
  EXPECT_FALSE(sigPipePending());
  EXPECT_FALSE(sigPipeBlocked());
}

TEST_F(ZrSigPipeBlockTest, OneWaitingBeforeIsLeftForItsOwner) {
  setSigPipeBlocked(true);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  { ZrSocketSupport::SigPipeBlock block; }
  EXPECT_TRUE(sigPipeBlocked());
  EXPECT_TRUE(takeSigPipe());
}

TEST_F(ZrSigPipeBlockTest, TlsWriteToAClosedPeerFailsWithoutSigPipe) {
  ACE_SSL_Context context;
  ASSERT_EQ(context.set_mode(ACE_SSL_Context::SSLv23_client), 0);
  int ends[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_EQ(close(ends[1]), 0);
  ACE_SSL_SOCK_Stream stream(&context);
  stream.set_handle(ends[0]);
  SSL_set_connect_state(stream.ssl());
  // The write starts the handshake: its first record meets the closed peer.
  const char byte = 'x';
  const ZrSocketSupport::IoResult result = ZrSocketSupport::send(stream, &byte, 1);
  EXPECT_EQ(result.outcome, ZrSocketSupport::IoOutcome::kFailed);
  EXPECT_NE(result.error, 0);
  EXPECT_FALSE(sigPipePending());
  EXPECT_FALSE(sigPipeBlocked());
  stream.close();
}

ZR_THREADED_SUITE(ZrSocketSupportClose);

// An established TLS stream whose send buffer is full (the peer reads
// nothing) cannot write its goodbye; the close must still close the socket,
// or the peer never learns the stream ended and the descriptor leaks.
TEST(ZrSocketSupportClose, ATlsStreamThatCannotSayGoodbyeIsClosedAnyway) {
  const zrtest::BareTlsIdentity& id = zrtest::BareTlsIdentity::get();
  const auto fds = zrtest::loopbackTcpPair();
  const int clientFd = fds.first;
  const int serverFd = fds.second;
  SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(serverContext, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate(serverContext, id.cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(serverContext, id.key), 1);
  SSL* server = SSL_new(serverContext);
  ASSERT_NE(server, nullptr);
  SSL_set_fd(server, serverFd);
  ACE_SSL_Context context;
  ASSERT_EQ(context.set_mode(ACE_SSL_Context::SSLv23_client), 0);
  ACE_SSL_SOCK_Stream stream(&context);
  stream.set_handle(clientFd);
  int accepted = 0;
  std::thread acceptor([&] { accepted = SSL_accept(server); });
  const int connected = SSL_connect(stream.ssl());
  acceptor.join();
  ASSERT_EQ(connected, 1);
  ASSERT_EQ(accepted, 1);

  // Writes until the socket takes no more.
  ASSERT_EQ(::fcntl(clientFd, F_SETFL, ::fcntl(clientFd, F_GETFL) | O_NONBLOCK), 0);
  const std::vector<char> chunk(16384, 'x');
  int error = SSL_ERROR_NONE;
  for (int i = 0; i < 100000 && error == SSL_ERROR_NONE; ++i) {
    const int n = SSL_write(stream.ssl(), chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) error = SSL_get_error(stream.ssl(), n);
  }
  ASSERT_EQ(error, SSL_ERROR_WANT_WRITE);

  ZrSocketSupport::close(stream);
  EXPECT_EQ(stream.get_handle(), ACE_INVALID_HANDLE);
  // The peer drains what was sent and then meets the end of the stream.
  ASSERT_EQ(::fcntl(serverFd, F_SETFL, ::fcntl(serverFd, F_GETFL) | O_NONBLOCK), 0);
  const bool ended = zrtest::waitUntil(
      [&] {
        char buffer[65536];
        for (;;) {
          const ssize_t n = ::recv(serverFd, buffer, sizeof buffer, 0);
          if (n == 0) return true;
          if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(ended) << "the peer never saw the stream end";
  SSL_free(server);
  SSL_CTX_free(serverContext);
  ::close(serverFd);
}

// A client stream verifies its peer against the trust store its context
// had when the stream was prepared. Configuring the context again (as a
// second connection manager of the process does with its CA file) reaches
// the streams prepared afterwards only: a handshake already under way on
// another thread keeps verifying against a store that is neither changed
// nor freed under it.
TEST(ZrSocketSupportTrust, AStreamVerifiesAgainstTheStoreItWasPreparedWith) {
  // Enough rounds of the two in-memory handshake steps for TLS 1.3 or 1.2.
  constexpr int kHandshakeRounds = 16;
  zrtest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.path("trusted").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.path("other").c_str(), 0700), 0);
  const zrtest::TestCerts trusted = zrtest::TestCerts::generate(dir.path("trusted"));
  const zrtest::TestCerts other = zrtest::TestCerts::generate(dir.path("other"));
  std::unique_ptr<SSL_CTX, zrtest::SslCtxFree> serverContext(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(serverContext.get(), trusted.localhost.cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverContext.get(), trusted.localhost.key.c_str(), SSL_FILETYPE_PEM), 1);

  struct Case {
    const char* label;
    bool preparedBeforeTheChange;
    long verifyResult;
  };
  const Case cases[] = {
      {"prepared before the change", true, X509_V_OK},
      {"prepared after the change", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ACE_SSL_Context context;
    ASSERT_TRUE(ZrSocketSupport::configureTlsContext(context, trusted.ca.cert));
    std::unique_ptr<SSL, zrtest::SslFree> client(SSL_new(context.context()));
    std::unique_ptr<SSL, zrtest::SslFree> server(SSL_new(serverContext.get()));
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0), 1);
    SSL_set_bio(client.get(), clientEnd, clientEnd);
    SSL_set_bio(server.get(), serverEnd, serverEnd);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    if (c.preparedBeforeTheChange) {
      ASSERT_TRUE(ZrSocketSupport::prepareTlsClient(client.get(), "localhost"));
    }
    ASSERT_TRUE(ZrSocketSupport::configureTlsContext(context, other.ca.cert));
    if (!c.preparedBeforeTheChange) {
      ASSERT_TRUE(ZrSocketSupport::prepareTlsClient(client.get(), "localhost"));
    }

    int clientDone = 0;
    int serverDone = 0;
    for (int round = 0; round < kHandshakeRounds && (clientDone != 1 || serverDone != 1); ++round) {
      clientDone = SSL_do_handshake(client.get());
      if (clientDone <= 0 && SSL_get_error(client.get(), clientDone) == SSL_ERROR_SSL) break;
      serverDone = SSL_do_handshake(server.get());
    }
    EXPECT_EQ(SSL_get_verify_result(client.get()), c.verifyResult);
    EXPECT_EQ(clientDone == 1, c.verifyResult == X509_V_OK);
    ERR_clear_error();
  }
}

struct ResolveCase {
  const char* label;
  const char* host;
  int family;  // AF_UNSPEC: either
};

class ZrSocketSupportResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ZrSocketSupportResolveTest, GivesOneAddressWithThePort) {
  const ResolveCase& c = GetParam();
  if (c.family == AF_INET6 && ACE::ipv6_enabled() == 0) GTEST_SKIP() << "IPv6 is not enabled";
  constexpr uint16_t kPort = 4433;
  ACE_INET_Addr address;
  ASSERT_EQ(ZrSocketSupport::resolve(c.host, kPort, address), 0);
  EXPECT_EQ(address.get_port_number(), kPort);
  if (c.family != AF_UNSPEC) {
    EXPECT_EQ(address.get_type(), c.family);
  }
  EXPECT_TRUE(address.is_loopback());
}

INSTANTIATE_TEST_SUITE_P(Hosts, ZrSocketSupportResolveTest,
                         ::testing::Values(ResolveCase{"Ipv4Address", "127.0.0.1", AF_INET},
                                           ResolveCase{"Ipv6Address", "::1", AF_INET6},
                                           ResolveCase{"Name", "localhost", AF_UNSPEC}),
                         [](const ::testing::TestParamInfo<ResolveCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(ZrSocketSupportResolve, ANameThatCannotExistFails) {
  ACE_INET_Addr address;
  errno = 0;
  // Refused without a query: no DNS name holds a space.
  EXPECT_EQ(ZrSocketSupport::resolve("no such host", 443, address), -1);
  EXPECT_NE(errno, 0);
}

}  // namespace
}  // namespace zrsocketsupport_test
