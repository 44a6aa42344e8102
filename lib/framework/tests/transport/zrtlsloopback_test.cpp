// TLS over ACE_SSL on 127.0.0.1 with certificates made at run time: a client
// that verifies against the test CA and checks the server's name connects
// and moves bytes both ways; a certificate for another name, one the CA did
// not sign (even when the system trusts it) and a peer limited to TLS 1.1
// are refused.

#include <ace/INET_Addr.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrthreadedsuite.h"

namespace zrtlsloopback_test {
namespace {

// Bound on every accept, handshake, read and write; reached only on a fault.
const ACE_Time_Value kWait(10);
// Several TLS records (at most 16 KiB each) each way.
constexpr size_t kPayloadBytes = 64 * 1024;

std::vector<uint8_t> payload() {
  std::vector<uint8_t> bytes(kPayloadBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

// The floor every context of the system keeps.
void requireTls12(ACE_SSL_Context& ctx) { ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx.context(), TLS1_2_VERSION), 1); }

// What the client asks the certificate to name.
enum class PeerName { kHostLocalhost, kIp127 };

// The versions a test client offers: from TLS 1.2 up to `max` (0: the
// newest), or TLS 1.1 alone.
struct ClientVersions {
  int max = 0;
  bool legacyOnly = false;
};

struct ClientOutcome {
  bool connected = false;
  long verifyResult = X509_V_OK;
  std::string version;
  std::vector<uint8_t> echoed;
};

class TlsLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { m_certs = zrtest::TestCerts::generate(m_dir.path()); }

  // A server presenting `cert` on a free port of 127.0.0.1; its thread
  // accepts one connection and echoes kPayloadBytes.
  void startServer(const zrtest::TestCertFiles& cert, int maxVersion = 0) {
    ASSERT_EQ(m_serverCtx.set_mode(ACE_SSL_Context::SSLv23_server), 0);
    ASSERT_EQ(m_serverCtx.certificate(cert.cert.c_str()), 0);
    ASSERT_EQ(m_serverCtx.private_key(cert.key.c_str()), 0);
    requireTls12(m_serverCtx);
    if (maxVersion != 0) {
      ASSERT_EQ(SSL_CTX_set_max_proto_version(m_serverCtx.context(), maxVersion), 1);
    }
    ASSERT_EQ(m_acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1), 0);
    ASSERT_EQ(m_acceptor.get_local_addr(m_address), 0);
    m_server = std::thread([this] {
      ACE_SSL_SOCK_Stream stream(&m_serverCtx);
      ACE_Time_Value wait = kWait;
      if (m_acceptor.accept(stream, nullptr, &wait) != 0) return;
      m_serverAccepted = true;
      std::vector<uint8_t> got(kPayloadBytes);
      if (stream.recv_n(got.data(), got.size(), &kWait) != static_cast<ssize_t>(got.size())) return;
      stream.send_n(got.data(), got.size(), &kWait);
      stream.close();
    });
  }

  // A client verifying against the test CA that checks `name`; it sends the
  // payload and reads the echo when the handshake succeeds.
  ClientOutcome connect(PeerName name, const ClientVersions& versions = {}) {
    ClientOutcome out;
    ACE_SSL_Context ctx;
    EXPECT_EQ(ctx.set_mode(ACE_SSL_Context::SSLv23_client), 0);
    // Setting the mode loads the system's roots (SSL_CERT_FILE, SSL_CERT_DIR,
    // /etc/ssl/certs) into the context; the client trusts the configured CA
    // alone, so it starts from an empty store.
    X509_STORE* store = X509_STORE_new();
    EXPECT_NE(store, nullptr);
    SSL_CTX_set_cert_store(ctx.context(), store);
    EXPECT_EQ(ctx.load_trusted_ca(m_certs.ca.cert.c_str(), nullptr, false), 0);
    ctx.default_verify_mode(SSL_VERIFY_PEER);
    if (versions.legacyOnly) {
      // An old peer: TLS 1.1 only, with the security level that still allows it.
      EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx.context(), TLS1_1_VERSION), 1);
      EXPECT_EQ(SSL_CTX_set_max_proto_version(ctx.context(), TLS1_1_VERSION), 1);
      EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.context(), "DEFAULT@SECLEVEL=0"), 1);
    } else {
      requireTls12(ctx);
      if (versions.max != 0) {
        EXPECT_EQ(SSL_CTX_set_max_proto_version(ctx.context(), versions.max), 1);
      }
    }

    ACE_SSL_SOCK_Stream stream(&ctx);
    if (name == PeerName::kHostLocalhost) {
      EXPECT_EQ(SSL_set1_host(stream.ssl(), "localhost"), 1);
    } else {
      EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.ssl()), "127.0.0.1"), 1);
    }
    ACE_SSL_SOCK_Connector connector;
    out.connected = connector.connect(stream, m_address, &kWait) == 0;
    out.verifyResult = SSL_get_verify_result(stream.ssl());
    ERR_clear_error();
    if (!out.connected) return out;
    out.version = SSL_get_version(stream.ssl());
    const std::vector<uint8_t> sent = payload();
    if (stream.send_n(sent.data(), sent.size(), &kWait) != static_cast<ssize_t>(sent.size())) return out;
    out.echoed.resize(sent.size());
    const ssize_t got = stream.recv_n(out.echoed.data(), out.echoed.size(), &kWait);
    out.echoed.resize(got > 0 ? static_cast<size_t>(got) : 0);
    stream.close();
    return out;
  }

  void TearDown() override {
    if (m_server.joinable()) m_server.join();
    m_acceptor.close();
  }

  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  ACE_SSL_Context m_serverCtx;
  ACE_SSL_SOCK_Acceptor m_acceptor;
  ACE_INET_Addr m_address;
  std::thread m_server;
  bool m_serverAccepted = false;  // read after the join
};

ZR_THREADED_SUITE(TlsLoopbackTest);

TEST_F(TlsLoopbackTest, GeneratedKeysAreReadableByTheOwnerOnly) {
  for (const auto* files : {&m_certs.ca, &m_certs.localhost, &m_certs.wrongName, &m_certs.selfSigned}) {
    struct stat st {};
    ASSERT_EQ(::stat(files->key.c_str(), &st), 0) << files->key;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << files->key;
    EXPECT_NE(zrtest::readFile(files->cert).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  }
}

struct VerifyCase {
  const char* label;
  zrtest::TestCertFiles zrtest::TestCerts::*serverCert;
  PeerName name;
  long verifyResult;
};

class TlsVerifyTest : public TlsLoopbackTest, public ::testing::WithParamInterface<VerifyCase> {};

ZR_THREADED_SUITE(TlsVerifyTest);

TEST_P(TlsVerifyTest, ClientAcceptsOnlyACaSignedCertificateForItsPeer) {
  const VerifyCase& c = GetParam();
  startServer(m_certs.*c.serverCert);
  const ClientOutcome out = connect(c.name);
  if (m_server.joinable()) m_server.join();

  EXPECT_EQ(out.verifyResult, c.verifyResult) << X509_verify_cert_error_string(out.verifyResult);
  const bool good = c.verifyResult == X509_V_OK;
  EXPECT_EQ(out.connected, good);
  EXPECT_EQ(m_serverAccepted, good);
  if (good) {
    EXPECT_EQ(out.version, "TLSv1.3");
    EXPECT_EQ(out.echoed, payload());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsVerifyTest,
    ::testing::Values(VerifyCase{"LocalhostByName", &zrtest::TestCerts::localhost, PeerName::kHostLocalhost, X509_V_OK},
                      VerifyCase{"LocalhostByIp", &zrtest::TestCerts::localhost, PeerName::kIp127, X509_V_OK},
                      VerifyCase{"WrongNameByName", &zrtest::TestCerts::wrongName, PeerName::kHostLocalhost,
                                 X509_V_ERR_HOSTNAME_MISMATCH},
                      VerifyCase{"WrongNameByIp", &zrtest::TestCerts::wrongName, PeerName::kIp127,
                                 X509_V_ERR_IP_ADDRESS_MISMATCH},
                      VerifyCase{"SelfSigned", &zrtest::TestCerts::selfSigned, PeerName::kHostLocalhost,
                                 X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.label); });

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// The system's roots are not the configured CA: with the self-signed
// certificate installed as the only system root, the client still refuses it.
TEST_F(TlsLoopbackTest, SystemRootsAreNotTrusted) {
  zrtest::TempDir emptyCertDir;
  const ScopedEnv certFile("SSL_CERT_FILE", m_certs.selfSigned.cert);
  const ScopedEnv certDir("SSL_CERT_DIR", emptyCertDir.path());
  startServer(m_certs.selfSigned);
  const ClientOutcome out = connect(PeerName::kHostLocalhost);
  if (m_server.joinable()) m_server.join();

  EXPECT_FALSE(out.connected);
  EXPECT_FALSE(m_serverAccepted);
  EXPECT_EQ(out.verifyResult, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
      << X509_verify_cert_error_string(out.verifyResult);
}

struct VersionCase {
  const char* label;
  int serverMax;
  ClientVersions client;
  std::optional<std::string> negotiated;  // none: the handshake must fail
};

class TlsVersionTest : public TlsLoopbackTest, public ::testing::WithParamInterface<VersionCase> {};

ZR_THREADED_SUITE(TlsVersionTest);

TEST_P(TlsVersionTest, TlsBelow12IsRefused) {
  const VersionCase& c = GetParam();
  startServer(m_certs.localhost, c.serverMax);
  const ClientOutcome out = connect(PeerName::kHostLocalhost, c.client);
  if (m_server.joinable()) m_server.join();

  EXPECT_EQ(out.connected, c.negotiated.has_value());
  EXPECT_EQ(m_serverAccepted, c.negotiated.has_value());
  if (c.negotiated) {
    EXPECT_EQ(out.version, *c.negotiated);
    EXPECT_EQ(out.echoed, payload());
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(VersionCase{"Default", 0, {}, "TLSv1.3"},
                                           VersionCase{"ClientAt12", 0, {TLS1_2_VERSION, false}, "TLSv1.2"},
                                           VersionCase{"ServerAt12", TLS1_2_VERSION, {}, "TLSv1.2"},
                                           VersionCase{"ClientAt11", 0, {0, true}, std::nullopt}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace zrtlsloopback_test
