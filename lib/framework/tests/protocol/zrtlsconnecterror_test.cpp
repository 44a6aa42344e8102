// Why an outgoing TLS connect failed, as errno tells it: directly and
// through the test HTTP proxy, to targets on 127.0.0.1 that present a
// certificate for another name, one the CA did not sign, speak only TLS 1.1,
// answer in plain text, or never answer. Every failure reports the errno
// ZrSocketSupport names for its cause, never an OpenSSL error code, and
// leaves no OpenSSL error behind on the connecting thread.

#include <ace/Connector.h>
#include <ace/SSL/SSL_Context.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "message/zrmessageobjecttypes.h"
#include "object/zrframeworkobjecttypes.h"
#include "protocol/zrconnectiont.h"
#include "proxy/zrhttpproxyconnect.h"
#include "proxy/zrhttpproxyconnector.h"
#include "test_support/zrcountedteardowns.h"
#include "test_support/zrloopbacktarget.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrtestproxyserver.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "transport/zrsocketsupport.h"
#include "transport/zrtlssocketconnector.h"

namespace zrtlsconnecterror_test {
namespace {

// Bound on every wait; reached only on a fault.
const ACE_Time_Value kLimit(10);
// The time limit of a connect that is meant to run out.
const ACE_Time_Value kShortLimit(0, 200 * 1000);
constexpr int kWaitMillis = 10000;

// What a target does with each connection.
enum class Serve {
  kTls,     // a TLS handshake with its context, then waits for the close
  kText,    // reads the client's first bytes, answers in plain text
  kSilent,  // reads what the client sends and never answers
};
ZR_THREADED_SUITE(ZrTlsConnectErrorTest);

// A target on a free port of 127.0.0.1, serving one connection at a time.
class Target {
 public:
  Target(Serve serve, SSL_CTX* tls) : m_serve(serve), m_tls(tls) {}
  uint16_t port() const { return m_target.port(); }

 private:
  void serve(int fd) {
    if (m_serve == Serve::kTls) {
      serveTls(fd);
    } else if (m_serve == Serve::kText) {
      serveText(fd);
    } else {
      char ignored[256];
      while (recv(fd, ignored, sizeof ignored, 0) > 0) {
      }
    }
    // What OpenSSL queued on this thread for the connection goes with it.
    ERR_clear_error();
  }
  void serveTls(int fd) {
    SSL* ssl = SSL_new(m_tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char chunk[256];
      while (SSL_read(ssl, chunk, sizeof chunk) > 0) {
      }
    }
    SSL_free(ssl);
  }
  void serveText(int fd) {
    char hello[256];
    if (recv(fd, hello, sizeof hello, 0) <= 0) return;
    static constexpr char kReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)!send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    // Closed once the client has gone, so that nothing unread resets it.
    while (recv(fd, hello, sizeof hello, 0) > 0) {
    }
  }

  Serve m_serve;
  SSL_CTX* m_tls;
  zrtest::LoopbackTarget m_target{[this](int fd) { serve(fd); }};
};

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// A server context presenting files; limited to TLS 1.1 when legacyOnly.
Ctx serverContext(const zrtest::TestCertFiles& files, bool legacyOnly) {
  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM), 1);
  if (legacyOnly) {
    EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_1_VERSION), 1);
    EXPECT_EQ(SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION), 1);
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT@SECLEVEL=0"), 1);
  }
  return ctx;
}

enum class Route { kDirect, kProxy };

struct ErrorCase {
  const char* label;
  Serve serve;
  zrtest::TestCertFiles zrtest::TestCerts::*cert;
  bool legacyOnly;
  const char* host;
  bool shortLimit;  // the time limit runs out while the client waits
  int expected;     // 0: the connection opens
};

class ZrTlsConnectErrorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
  }
  void SetUp() override {
    m_certs = zrtest::TestCerts::generate(m_dir.path());
    ASSERT_TRUE(ZrSocketSupport::configureTlsContext(*ACE_SSL_Context::instance(), m_certs.ca.cert));
    ASSERT_EQ(m_connector.open(m_reactor.get(), ACE_NONBLOCK), 0);
  }
  void TearDown() override {
    m_connector.close();
    m_reactor.stop();
  }

  // Connects a new TLS connection to the target by route; the errno of a
  // failure, 0 once open (a direct connect opens on the reactor thread
  // after it returned). The connection is closed and released either way.
  int connectOnce(Route route, const std::string& host, uint16_t port, const ACE_Time_Value& limit) {
    auto* connection = new ZrTlsConnection;
    errno = 0;
    int result = -1;
    if (route == Route::kDirect) {
      result = ZrTlsConnection::connect(m_connector, connection, host, port, limit);
    } else {
      ZrHTTPProxyConnector proxy;
      proxy.setHost(L"127.0.0.1");
      proxy.setPort(m_proxy.port());
      result = ZrHTTPProxyConnect::connectThroughProxy(proxy, connection, host, port, limit, m_reactor.get());
    }
    const int error = result == 0 ? 0 : errno;
    // Whatever OpenSSL noted on this thread was read and cleared.
    EXPECT_EQ(ERR_peek_error(), 0ul);
    if (result == 0) {
      EXPECT_TRUE(zrtest::waitUntil([connection] { return connection->isOpened(); }));
      connection->close(0);
    }
    ++m_closed;
    EXPECT_TRUE(m_teardowns.waitFor(m_closed));
    connection->removeReference();  // the creator's
    return error;
  }

  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  zrtest::CountedTeardowns m_teardowns{std::chrono::milliseconds(kWaitMillis)};
  zrtest::ReactorThread m_reactor;
  ACE_Connector<ZrTlsConnection, ZrTlsSocketConnector> m_connector;
  zrtest::TestProxyServer m_proxy{zrtest::TestProxyServer::Mode::kOpen};
  int m_closed = 0;
};

TEST_F(ZrTlsConnectErrorTest, EachFailureReportsTheErrnoOfItsCause) {
  const ErrorCase cases[] = {
      {"good certificate", Serve::kTls, &zrtest::TestCerts::localhost, false, "localhost", false, 0},
      {"another name", Serve::kTls, &zrtest::TestCerts::wrongName, false, "localhost", false,
       ZrSocketSupport::kErrnoHostMismatch},
      {"another address", Serve::kTls, &zrtest::TestCerts::wrongName, false, "127.0.0.1", false,
       ZrSocketSupport::kErrnoHostMismatch},
      {"not signed by the CA", Serve::kTls, &zrtest::TestCerts::selfSigned, false, "localhost", false,
       ZrSocketSupport::kErrnoUntrusted},
      {"TLS 1.1 only", Serve::kTls, &zrtest::TestCerts::localhost, true, "localhost", false,
       ZrSocketSupport::kErrnoHandshakeFailed},
      {"plain text", Serve::kText, nullptr, false, "localhost", false, ZrSocketSupport::kErrnoHandshakeFailed},
      {"no answer in time", Serve::kSilent, nullptr, false, "localhost", true, ZrSocketSupport::kErrnoTimedOut},
  };
  int opened = 0;
  int failed = 0;
  for (const Route route : {Route::kDirect, Route::kProxy}) {
    for (const ErrorCase& c : cases) {
      SCOPED_TRACE(std::string(route == Route::kDirect ? "direct: " : "proxy: ") + c.label);
      Ctx ctx = c.cert != nullptr ? serverContext(m_certs.*c.cert, c.legacyOnly) : nullptr;
      Target target(c.serve, ctx.get());
      const int error = connectOnce(route, c.host, target.port(), c.shortLimit ? kShortLimit : kLimit);
      EXPECT_EQ(error, c.expected) << std::strerror(error);
      EXPECT_LE(error, ZrSocketSupport::kMaxErrno);
      (error == 0 ? opened : failed)++;
    }
  }
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(failed, 12);
}

// A stale OpenSSL error on the connecting thread is not blamed on the next
// connect, which succeeds.
TEST_F(ZrTlsConnectErrorTest, AStaleOpenSslErrorFailsNothing) {
  Ctx ctx = serverContext(m_certs.localhost, false);
  Target target(Serve::kTls, ctx.get());
  for (const Route route : {Route::kDirect, Route::kProxy}) {
    SCOPED_TRACE(route == Route::kDirect ? "direct" : "proxy");
    ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    EXPECT_EQ(connectOnce(route, "localhost", target.port(), kLimit), 0);
  }
}

}  // namespace
}  // namespace zrtlsconnecterror_test
