// The HTTP proxy connector against the test proxy on 127.0.0.1: tunnels to a
// plain and a TLS target (whose first bytes, sent right behind the proxy's
// 200, stay in the stream), every authentication outcome with its error
// number, the bounds on what a misbehaving proxy can make the client read,
// that no credential reaches the log, and the entry point that opens a
// socket connection through the proxy.

#include "proxy/zrhttpproxyconnector.h"

#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log/zrlog.h"
#include "message/zrmessageobjecttypes.h"
#include "object/zrframeworkobjecttypes.h"
#include "protocol/zrconnectiont.h"
#include "proxy/zrhttpproxyconnect.h"
#include "proxy/zrhttpproxyhelpert.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrcountedteardowns.h"
#include "test_support/zrloopbacktarget.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrtestproxyserver.h"
#include "test_support/zrthreadedsuite.h"
#include "transport/zrsslconnector.h"
#include "util/zrclock.h"

namespace zrhttpproxyconnector_test {
namespace {

using Proxy = zrtest::TestProxyServer;
using Helper = ZrHTTPProxyHelperT<ACE_SOCK_Stream>;

// Bound on every wait; reached only on a fault.
const ACE_Time_Value kLimit(10);
constexpr int kWaitMillis = 10000;
// sizeof counts the terminating null as well, so the uses take sizeof kGreeting - 1, which is 8
// bytes.
constexpr char kGreeting[] = "welcome\n";

// A target on 127.0.0.1 that greets each connection at once and then echoes;
// with a TLS context, over TLS. It counts the application bytes it received.
class EchoTarget {
 public:
  explicit EchoTarget(SSL_CTX* tls = nullptr) : m_tls(tls) {}
  uint16_t port() const { return m_target.port(); }
  size_t received() const { return m_received.load(); }
  // Looked at when a connection is served, so a test that wants no greeting clears it before
  // connecting.
  bool greet = true;

 private:
  // Serves one connection until the peer closes or a transfer fails. The descriptor is not closed
  // here: SSL_set_fd leaves its ownership alone, so SSL_free does not close it either.
  void serve(int fd) {
    SSL* ssl = nullptr;
    if (m_tls != nullptr) {
      ssl = SSL_new(m_tls);
      SSL_set_fd(ssl, fd);
      // A failed handshake ends the connection before anything is counted, so received() does not
      // grow.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    // One sender for both transports. On the plain path MSG_NOSIGNAL turns a vanished peer into an
    // error return instead of a SIGPIPE that would end the test process.
    auto out = [&](const char* bytes, int n) {
      return ssl != nullptr ? SSL_write(ssl, bytes, n) : static_cast<int>(send(fd, bytes, n, MSG_NOSIGNAL));
    };
    // Sent before anything is read, so through a proxy these bytes can arrive directly behind the
    // proxy's own reply.
    if (greet) out(kGreeting, sizeof kGreeting - 1);
    char chunk[4096];
    for (;;) {
      const int n =
          ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(recv(fd, chunk, sizeof chunk, 0));
      if (n <= 0) break;
      // Counts bytes after decryption and before the echo; handshake traffic and the greeting are
      // not included.
      m_received += static_cast<size_t>(n);
      if (out(chunk, n) != n) break;
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  SSL_CTX* m_tls;
  // Atomic because the test reads the count while connections may still be served.
  std::atomic<size_t> m_received{0};
  // Declared last on purpose: its callback uses the members above, so they must exist before it
  // starts and remain until it has been destroyed.
  zrtest::LoopbackTarget m_target{[this](int fd) { serve(fd); }};
};

// Reads exactly n bytes from a stream (blocking, bounded).
template <typename Stream>
std::string readExactly(Stream& stream, size_t n) {
  // Returns fewer than n bytes if the stream ends, fails or times out, so a caller's comparison
  // fails instead of hanging. The limit applies to each recv, not to the whole read.
  std::string out(n, '\0');
  size_t got = 0;
  const ACE_Time_Value limit(10);
  while (got < n) {
    // A stream may deliver in pieces: with n = 8 and a first recv of 3 bytes, the next one writes
    // at out[3] and asks for 5.
    const ssize_t r = stream.recv(&out[got], n - got, &limit);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

void configure(ZrHTTPProxyConnector& connector, const Proxy& proxy, const ZrProxyCredentials& credentials) {
  connector.setHost(L"127.0.0.1");
  connector.setPort(proxy.port());
  connector.setUser(credentials.user);
  connector.setPassword(credentials.password);
  connector.setDomain(credentials.domain);
}

const Proxy::Account kAccount{L"proxyuser", L"S3cret-pass", L"CORP"};

// Returns the field's value up to the line end, or an empty string if the request has no such
// field. "Proxy-Authorization: Basic abc" gives "Basic abc", scheme included. The match is
// case-sensitive.
std::string authorizationOf(const std::string& request) {
  static const std::string kField = "Proxy-Authorization: ";
  const size_t at = request.find(kField);
  if (at == std::string::npos) return {};
  const size_t start = at + kField.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

ZR_THREADED_SUITE(ZrHTTPProxyConnectorTest);

TEST(ZrHTTPProxyConnectorTest, TunnelToAPlainTargetKeepsTheTargetsFirstBytes) {
  Proxy proxy(Proxy::Mode::kOpen);
  EchoTarget target;
  ZrHTTPProxyConnector connector;
  configure(connector, proxy, {});
  ACE_SOCK_Stream stream;
  ASSERT_EQ(connector.connect(stream, ZrStringInetAddr(L"127.0.0.1", target.port()), &kLimit), 0);
  // The greeting came right behind the proxy's reply; none of it was eaten.
  EXPECT_EQ(readExactly(stream, sizeof kGreeting - 1), kGreeting);
  ASSERT_EQ(stream.send_n("ping", 4), 4);
  EXPECT_EQ(readExactly(stream, 4), "ping");
  stream.close();

  const std::vector<std::string> requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string port = std::to_string(target.port());
  // Pins the exact text of the only request: the target's port stands in the CONNECT line but not
  // in Host, and without a challenge no authorization field is sent.
  EXPECT_EQ(requests[0],
            "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(ZrHTTPProxyConnectorTest, AuthenticationOutcomesAndMisbehavingProxies) {
  // Request counts follow the exchange. Basic takes 2: a bare CONNECT, then one with credentials.
  // NTLM takes 3: bare, negotiate, authenticate. An empty user still produces the second request
  // under Basic, but under NTLM the client gives up after 1. Basic refusals end in 20004, NTLM
  // refusals in 20005, the redirect in 20003 and the other failures in 20006.
  const struct {
    const char* name;
    Proxy::Mode mode;
    ZrProxyCredentials credentials;
    int errorNumber;  // 0: the tunnel opens
    size_t requests;  // CONNECT requests the proxy read (0: not checked)
  } cases[] = {
      {"basic", Proxy::Mode::kBasic, {kAccount.user, kAccount.password, L""}, 0, 2},
      {"basic wrong password", Proxy::Mode::kBasic, {kAccount.user, L"wrong", L""}, 20004, 2},
      {"basic no credentials", Proxy::Mode::kBasic, {}, 20004, 2},
      {"ntlm", Proxy::Mode::kNtlm, {kAccount.user, kAccount.password, kAccount.domain}, 0, 3},
      {"ntlm wrong password", Proxy::Mode::kNtlm, {kAccount.user, L"wrong", kAccount.domain}, 20005, 3},
      {"ntlm wrong domain", Proxy::Mode::kNtlm, {kAccount.user, kAccount.password, L"OTHER"}, 20005, 3},
      {"ntlm without user", Proxy::Mode::kNtlm, {L"", kAccount.password, kAccount.domain}, 20005, 1},
      {"endless ntlm",
       Proxy::Mode::kEndlessNtlm,
       {kAccount.user, kAccount.password, L""},
       20006,
       Helper::kMaxAuthRounds + 1},
      {"refused", Proxy::Mode::kRefuse, {}, 20006, 1},
      {"redirect", Proxy::Mode::kRedirect, {}, 20003, 1},
      {"no content length", Proxy::Mode::kNoContentLength, {}, 20006, 1},
      {"oversized header", Proxy::Mode::kOversizedHeader, {}, 20006, 1},
      {"oversized body", Proxy::Mode::kOversizedBody, {}, 20006, 1},
  };
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(c.mode, kAccount);
    EchoTarget target;
    // The check below expects "ok" as the first bytes back, and a greeting would come ahead of
    // them.
    target.greet = false;
    ZrHTTPProxyConnector connector;
    configure(connector, proxy, c.credentials);
    ACE_SOCK_Stream stream;
    // Cleared so that a value left over from an earlier case cannot pass for this one's.
    errno = 0;
    const int result = connector.connect(stream, ZrStringInetAddr(L"localhost", target.port()), &kLimit);
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    if (c.errorNumber == 0) {
      ASSERT_EQ(result, 0) << error;
      ++opened;
      ASSERT_EQ(stream.send_n("ok", 2), 2);
      EXPECT_EQ(readExactly(stream, 2), "ok");
      stream.close();
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(error, c.errorNumber);
      EXPECT_EQ(stream.get_handle(), ACE_INVALID_HANDLE);  // closed on failure
    }
    // Stopped before its records are read, so that the counts compared below no longer change.
    proxy.stop();
    const std::vector<std::string> requests = proxy.requests();
    EXPECT_EQ(requests.size(), c.requests);
    // A failed case must not have opened a tunnel, even briefly; a successful one opens exactly
    // one.
    EXPECT_EQ(proxy.tunnels(), c.errorNumber == 0 ? 1 : 0);
    // Only an answer to a challenge carries credentials.
    if (!requests.empty()) {
      EXPECT_EQ(authorizationOf(requests[0]), "");
    }
    if (c.mode == Proxy::Mode::kNtlm && c.errorNumber == 0) {
      EXPECT_EQ(proxy.verifiedNtlm(), 1);
    }
  }
  EXPECT_EQ(opened, 2);
}

TEST(ZrHTTPProxyConnectorTest, UnreachableProxyReportsTheConnectError) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port lets the system pick a free port, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);  // nothing listens there now

  ZrHTTPProxyConnector connector;
  connector.setHost(L"127.0.0.1");
  connector.setPort(ntohs(address.sin_port));
  ACE_SOCK_Stream stream;
  EXPECT_EQ(connector.connect(stream, ZrStringInetAddr(L"localhost", 443), &kLimit), -1);
  // The system's own errno comes through unchanged and is not replaced by one of the 200xx proxy
  // numbers.
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(ZrHTTPProxyConnectorTest, SilentProxyTimesOutWhenTheClockSaysSo) {
  Proxy proxy(Proxy::Mode::kSilent);
  ZrManualClock clock;
  // Installed before the connect starts, so that its deadline is measured on the manual clock. The
  // test can then cover a ten-second limit without waiting ten seconds.
  ZrClock::ScopedOverride useClock(clock);
  ZrHTTPProxyConnector connector;
  configure(connector, proxy, {});
  ACE_SOCK_Stream stream;
  int error = 0;
  // The task captures locals by reference. Declared last, this future is destroyed first, and a
  // future from std::async waits for its task, so the task cannot outlive what it uses.
  std::future<int> result = std::async(std::launch::async, [&] {
    const int r = connector.connect(stream, ZrStringInetAddr(L"localhost", 443), &kLimit);
    // errno belongs to the thread, so it has to be copied here, on the thread that made the call.
    error = errno;
    return r;
  });
  // Waits until the connector is blocked on the clock; time advanced before its deadline was set
  // would not count towards it.
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::milliseconds(kWaitMillis)));
  // Checks the limit to the millisecond: at 9999 ms the connect must still be waiting, and the 1
  // ms added below brings it to 10000 and ends it.
  clock.advance(std::chrono::seconds(kLimit.sec()) - std::chrono::milliseconds(1));
  // This wait runs in real time and gives a premature timeout 50 ms to show itself.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWaitMillis)), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
  // Read after get(), which orders the task's write to error before this read.
  EXPECT_EQ(error, ETIMEDOUT);
  // The request had gone out, so the time ran out while waiting for the reply, not while
  // connecting.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(ZrHTTPProxyConnectorTest, TargetHostCannotInjectRequestLines) {
  Proxy proxy(Proxy::Mode::kOpen);
  ZrHTTPProxyConnector connector;
  configure(connector, proxy, {});
  int refused = 0;
  // Each host would damage the request if copied into it: the line break would add a header line
  // of its own, the space would split the CONNECT line, and the empty name would leave only
  // ":443".
  for (const wchar_t* host : {L"localhost\r\nX-Evil: 1", L"local host", L""}) {
    ACE_SOCK_Stream stream;
    // errno has a meaning only after a result of -1, so the two are tested together.
    if (connector.connect(stream, ZrStringInetAddr(host, 443), &kLimit) == -1 && errno == 20006) ++refused;
  }
  EXPECT_EQ(refused, 3);
  proxy.stop();
  // Shows that the refusal comes before any request is sent, not from an answer of the proxy.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ZrHTTPProxyConnectorTest, ReplyExaminationWaitsForCompleteReplies) {
  // Never connected: feed() supplies the reply bytes directly, so examine() is tested without a
  // network and at exact byte positions.
  ACE_SOCK_Stream unused;
  Helper helper(unused, L"localhost", 443, {}, {}, nullptr);
  // Fewer than ten bytes without a blank wait; ten fail.
  helper.feed("HTTP/1.1");
  EXPECT_EQ(helper.examine(), Helper::kWaitForMore);
  helper.feed("X");
  // Nine bytes now, one short of the limit.
  EXPECT_EQ(helper.examine(), Helper::kWaitForMore);
  helper.feed("Y");
  EXPECT_EQ(helper.examine(), Helper::kProxyFailure);

  Helper partial(unused, L"localhost", 443, {}, {}, nullptr);
  const std::string reply = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n";
  // Feeds one byte at a time and stops before the last, so every proper prefix must wait, even the
  // one ending in "\r\n\r". Treating that as complete would leave the final line feed in the
  // tunnel's data.
  for (size_t i = 0; i + 1 < reply.size(); ++i) {
    partial.feed(reply.substr(i, 1));
    ASSERT_EQ(partial.examine(), Helper::kWaitForMore) << i;
  }
  partial.feed(reply.substr(reply.size() - 1));
  EXPECT_EQ(partial.examine(), Helper::kSuccess);
  // The reply was consumed to its last byte; nothing is left over that would belong to the target.
  EXPECT_TRUE(partial.pending().empty());
}

TEST(ZrHTTPProxyConnectorTest, NoCredentialReachesTheLog) {
  // Captures from the most detailed level, since that is where whole requests and replies would be
  // logged.
  zrtest::LogCapture capture(ZrHTTPProxyConnector::logger(), ZR_LOG_TRACE);
  std::vector<std::string> values;
  std::vector<std::string> nonces;
  for (Proxy::Mode mode : {Proxy::Mode::kBasic, Proxy::Mode::kNtlm}) {
    for (const wchar_t* password : {kAccount.password.c_str(), L"Wr0ng-pass"}) {
      Proxy proxy(mode, kAccount);
      EchoTarget target;
      target.greet = false;
      ZrHTTPProxyConnector connector;
      // The domain is set for Basic too, although only NTLM has a use for it.
      configure(connector, proxy, {kAccount.user, password, kAccount.domain});
      ACE_SOCK_Stream stream;
      // The result is ignored on purpose: the runs with the wrong password fail, and their log
      // lines matter as much as those of the others.
      connector.connect(stream, ZrStringInetAddr(L"localhost", target.port()), &kLimit);
      stream.close();
      proxy.stop();
      for (const std::string& request : proxy.requests()) {
        const std::string value = authorizationOf(request);
        // Drops the scheme, so "Basic abc" is kept as "abc". The search below then finds the
        // secret part even where it is logged without its scheme.
        if (!value.empty()) values.push_back(value.substr(value.find(' ') + 1));
      }
      for (const std::string& challenge : proxy.challenges()) {
        // The trailing blank selects challenges that carry a message; a bare "NTLM" has none and
        // is skipped. Five is the length of the prefix.
        if (challenge.starts_with("NTLM ")) nonces.push_back(challenge.substr(5));
      }
    }
  }
  // Asserted first, because with empty lists the searches below would pass without checking
  // anything. Two passwords for each scheme give 2 + 4 = 6 answers.
  ASSERT_EQ(values.size(), 2u + 2u * 2u);  // Basic: one answer each; NTLM: two each
  ASSERT_EQ(nonces.size(), 2u);            // the proxy's challenge messages
  bool hidden = false;
  for (const std::wstring& line : capture.lines()) {
    EXPECT_EQ(line.find(kAccount.password), std::wstring::npos) << std::string(line.begin(), line.end());
    EXPECT_EQ(line.find(L"Wr0ng-pass"), std::wstring::npos);
    for (const std::string& value : values) {
      // Widening byte by byte is enough here, since Base64 text is plain ASCII.
      EXPECT_EQ(line.find(std::wstring(value.begin(), value.end())), std::wstring::npos);
    }
    for (const std::string& nonce : nonces) {
      EXPECT_EQ(line.find(std::wstring(nonce.begin(), nonce.end())), std::wstring::npos)
          << std::string(line.begin(), line.end());
    }
    // At least one line must show the field with its value replaced. This proves that requests
    // were logged, so the searches did not pass merely because the log was silent.
    hidden = hidden || line.find(L"Proxy-Authorization: <not shown>") != std::wstring::npos;
  }
  EXPECT_TRUE(hidden);
}

// TLS through the proxy: the handshake runs through the tunnel and the
// certificate must name the host asked for.
class ZrSSLConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_certs = zrtest::TestCerts::generate(m_dir.path());
    // The client trusts the CA made for this test, through a context of its own rather than the
    // process-wide ACE instance.
    ASSERT_TRUE(ZrSocketSupport::configureTlsContext(m_clientCtx, m_certs.ca.cert));
  }
  // Call this before the first connection: a TLS session takes its certificate and key from the
  // context when it is created.
  void serve(const zrtest::TestCertFiles& cert) {
    ASSERT_EQ(m_serverCtx.set_mode(ACE_SSL_Context::SSLv23_server), 0);
    ASSERT_EQ(m_serverCtx.certificate(cert.cert.c_str()), 0);
    ASSERT_EQ(m_serverCtx.private_key(cert.key.c_str()), 0);
  }

  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  ACE_SSL_Context m_clientCtx;
  ACE_SSL_Context m_serverCtx;
};

ZR_THREADED_SUITE(ZrSSLConnectorTest);

TEST_F(ZrSSLConnectorTest, HandshakeThroughTheTunnel) {
  serve(m_certs.localhost);
  Proxy proxy(Proxy::Mode::kBasic, kAccount);
  EchoTarget target(m_serverCtx.context());
  ZrHTTPProxyConnector inner;
  configure(inner, proxy, {kAccount.user, kAccount.password, L""});
  // Holds a pointer to inner, which therefore has to outlive it. The inner connector opens the
  // tunnel, then the outer one runs TLS over it.
  ZrSSLConnector<ZrHTTPProxyConnector> connector(&inner);
  ACE_SSL_SOCK_Stream stream(&m_clientCtx);
  // The name given here does double duty: the proxy is asked to connect to it, and the certificate
  // is checked against it.
  ASSERT_EQ(connector.connect(stream, ZrStringInetAddr(L"localhost", target.port()), &kLimit), 0);
  // The target greets only after its handshake, so this text shows that decrypted data arrives
  // through the tunnel from its first byte.
  EXPECT_EQ(readExactly(stream, sizeof kGreeting - 1), kGreeting);
  ASSERT_EQ(stream.send_n("tls", 3), 3);
  EXPECT_EQ(readExactly(stream, 3), "tls");
  stream.close();
}

TEST_F(ZrSSLConnectorTest, CertificateForAnotherHostGetsNoData) {
  serve(m_certs.wrongName);
  Proxy proxy(Proxy::Mode::kOpen);
  EchoTarget target(m_serverCtx.context());
  ZrHTTPProxyConnector inner;
  configure(inner, proxy, {});
  ZrSSLConnector<ZrHTTPProxyConnector> connector(&inner);
  ACE_SSL_SOCK_Stream stream(&m_clientCtx);
  EXPECT_EQ(connector.connect(stream, ZrStringInetAddr(L"localhost", target.port()), &kLimit), -1);
  EXPECT_EQ(stream.get_handle(), ACE_INVALID_HANDLE);
  proxy.stop();
  // The tunnel did open, so the failure above comes from the certificate check and not from the
  // proxy.
  EXPECT_EQ(proxy.tunnels(), 1);
  // No application byte reached a target whose identity did not match.
  EXPECT_EQ(target.received(), 0u);
}

// The entry point for the connection manager: a socket connection opens
// through the proxy; a refused authorisation is recorded in its setup state
// and the connection is closed and torn down.
class ZrHTTPProxyConnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
  }
  // Declared before the reactor and so destroyed after it: a teardown still running on the reactor
  // finds its counter alive.
  zrtest::CountedTeardowns m_teardowns{std::chrono::milliseconds(kWaitMillis)};
  zrtest::ReactorThread m_reactor;
};

ZR_THREADED_SUITE(ZrHTTPProxyConnectTest);

TEST_F(ZrHTTPProxyConnectTest, ConnectionOpensThroughTheProxy) {
  Proxy proxy(Proxy::Mode::kOpen);
  EchoTarget target;
  target.greet = false;
  ZrHTTPProxyConnector connector;
  configure(connector, proxy, {});
  auto* connection = new ZrPlainConnection;
  ASSERT_EQ(ZrHTTPProxyConnect::connectThroughProxy(connector, connection, "localhost", target.port(), kLimit,
                                                    m_reactor.get()),
            0);
  // Checked without waiting: through the proxy the connection is already open when the call
  // returns.
  EXPECT_TRUE(connection->isOpened());
  // The peer is named after the target asked for, although the socket itself leads to the proxy.
  EXPECT_EQ(connection->getPeerName(), L"localhost:" + std::to_wstring(target.port()));
  connection->close(0);
  EXPECT_TRUE(m_teardowns.waitFor(1));
  // The reactor thread is stopped before the last reference goes, so it cannot be using the
  // connection as it is released.
  m_reactor.stop();
  connection->removeReference();  // the creator's
}

TEST_F(ZrHTTPProxyConnectTest, TlsConnectionOpensAfterTheHostCheck) {
  zrtest::TempDir dir;
  const zrtest::TestCerts certs = zrtest::TestCerts::generate(dir.path());
  // The connection is handed no context here, so the CA goes into the process-wide ACE instance.
  ASSERT_TRUE(ZrSocketSupport::configureTlsContext(*ACE_SSL_Context::instance(), certs.ca.cert));
  ACE_SSL_Context serverCtx;
  ASSERT_EQ(serverCtx.set_mode(ACE_SSL_Context::SSLv23_server), 0);
  ASSERT_EQ(serverCtx.certificate(certs.localhost.cert.c_str()), 0);
  ASSERT_EQ(serverCtx.private_key(certs.localhost.key.c_str()), 0);
  Proxy proxy(Proxy::Mode::kOpen);
  EchoTarget target(serverCtx.context());
  target.greet = false;
  ZrHTTPProxyConnector connector;
  configure(connector, proxy, {});

  auto* connection = new ZrTlsConnection;
  ASSERT_EQ(ZrHTTPProxyConnect::connectThroughProxy(connector, connection, "localhost", target.port(), kLimit,
                                                    m_reactor.get()),
            0);
  EXPECT_TRUE(connection->isOpened());
  connection->close(0);
  EXPECT_TRUE(m_teardowns.waitFor(1));
  // Its socket closes with it, and the target is free for the next one.
  connection->removeReference();  // the creator's

  // A name the certificate does not carry: closed before it opens, and
  // reported as such.
  auto* refused = new ZrTlsConnection;
  refused->addReference();  // keeps it readable after its teardown
  EXPECT_EQ(
      ZrHTTPProxyConnect::connectThroughProxy(connector, refused, "127.0.0.2", target.port(), kLimit, m_reactor.get()),
      -1);
  EXPECT_EQ(errno, ZrSocketSupport::kErrnoHostMismatch);
  // The count is cumulative: one teardown from the first connection and one from this one.
  EXPECT_TRUE(m_teardowns.waitFor(2));
  EXPECT_FALSE(refused->isOpened());
  m_reactor.stop();
  // Two releases, one for the reference added above and one for the creator's.
  refused->removeReference();
  refused->removeReference();
  EXPECT_EQ(target.received(), 0u);
}

TEST_F(ZrHTTPProxyConnectTest, RefusedAuthorisationIsRecorded) {
  // No target is started, because none of these proxies opens a tunnel: two refuse the wrong
  // password and one refuses outright. Port 443 only fills the request.
  const struct {
    Proxy::Mode mode;
    int errorNumber;
    int32_t requested;
  } cases[] = {
      {Proxy::Mode::kBasic, 20004, ZrConnectionSetupState::kBasicRequested},
      {Proxy::Mode::kNtlm, 20005, ZrConnectionSetupState::kNtlmRequested},
      {Proxy::Mode::kRefuse, 20006, ZrConnectionSetupState::kBasicRequested},
  };
  int closed = 0;
  for (const auto& c : cases) {
    Proxy proxy(c.mode, kAccount);
    ZrHTTPProxyConnector connector;
    configure(connector, proxy, {kAccount.user, L"wrong", kAccount.domain});
    auto* connection = new ZrPlainConnection;
    // The connection takes ownership of the state, which has to be in place before the connect so
    // that the outcome can be recorded in it.
    connection->installSetupState(std::make_unique<ZrConnectionSetupState>());
    connection->getSetupState().state->m_viaProxy = true;
    connection->addReference();  // keeps it readable after its teardown
    EXPECT_EQ(ZrHTTPProxyConnect::connectThroughProxy(connector, connection, "localhost", 443, kLimit, m_reactor.get()),
              -1);
    EXPECT_EQ(errno, c.errorNumber);
    ++closed;
    // The recorded state is read only after the teardown. The count runs across the loop, so the
    // cases wait for 1, 2 and 3.
    ASSERT_TRUE(m_teardowns.waitFor(closed));
    {
      // The inner block ends the holder's life before the references below are dropped, so it
      // never outlasts the connection it came from.
      ZrConnection::SetupStateHolder setup = connection->getSetupState();
      ASSERT_NE(setup.state, nullptr);
      // True for 20004 and 20005, where credentials were turned down, and false for 20006, where
      // the proxy refused for another reason.
      EXPECT_EQ(setup.state->m_proxyAuthFailed, c.errorNumber != 20006);
      // The Basic and the outright refusal expect the same value here, so this field alone does
      // not tell them apart; m_proxyAuthFailed does.
      EXPECT_EQ(setup.state->m_ntlmRequested, c.requested);
      EXPECT_TRUE(setup.state->m_proxyAttemptFailed);
    }
    connection->removeReference();
    connection->removeReference();
  }
}

}  // namespace
}  // namespace zrhttpproxyconnector_test
