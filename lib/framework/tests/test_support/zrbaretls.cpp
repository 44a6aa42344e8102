/*
 * Builds both ends of a TLS 1.3 connection inside one process, over a real loopback socket pair.
 * The BareTlsPair constructor drives the work: it fetches the shared identity, connects the
 * sockets, makes one context per end and runs both halves of the handshake at once. One
 * certificate is both the server's identity and the client's trust anchor, so no separate CA is
 * needed.
 */
#include "test_support/zrbaretls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>

namespace zrtest {

namespace {

// The certificate is valid from a day before it is made to a day after.
constexpr long kBareCertSeconds = 24 * 60 * 60;

[[noreturn]] void bareTlsDie(const char* what) {
  std::fprintf(stderr, "bare TLS: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

BareTlsIdentity makeIdentity() {
  BareTlsIdentity id;
  id.key = EVP_EC_gen("P-256");
  id.cert = X509_new();
  if (id.key == nullptr || id.cert == nullptr) bareTlsDie("identity");
  X509_set_version(id.cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -kBareCertSeconds);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), kBareCertSeconds);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-issued, which lets it act as its own root
  // in the client's store.
  X509_set_issuer_name(id.cert, name);
  X509_set_pubkey(id.cert, id.key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, id.cert, id.cert, nullptr, nullptr, 0);
  X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (names == nullptr || X509_add_ext(id.cert, names, -1) != 1) bareTlsDie("certificate names");
  // X509_add_ext stored a copy, so this extension is still ours to free.
  X509_EXTENSION_free(names);
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above; changing one afterwards would invalidate it. Success is the signature's length, hence
  // the test for a positive result.
  if (X509_sign(id.cert, id.key, EVP_sha256()) <= 0) bareTlsDie("self-signed certificate");
  return id;
}

SSL_CTX* makeContext(const SSL_METHOD* method, const char* suite) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) bareTlsDie("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // This call sets TLS 1.3 suites only. The version floor above makes the choice binding, since
  // older versions negotiate from a separate cipher list.
  if (suite != nullptr && SSL_CTX_set_ciphersuites(ctx, suite) != 1) bareTlsDie("cipher suite");
  return ctx;
}

}  // namespace

std::pair<int, int> loopbackTcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) bareTlsDie("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) bareTlsDie("bind");
  if (::listen(listener, 1) != 0) bareTlsDie("listen");
  // Binding to port 0 let the kernel choose a port; this writes the chosen one back into addr,
  // which the connect below needs.
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) bareTlsDie("getsockname");
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) bareTlsDie("socket");
  // One thread can connect first and accept later, because the kernel completes the connection
  // into the listener's backlog.
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) bareTlsDie("connect");
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) bareTlsDie("accept");
  ::close(listener);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {client, server};
}

const BareTlsIdentity& BareTlsIdentity::get() {
  // A function-local static is initialised once even when threads race to the first call. Its key
  // and certificate are not freed, so references to them hold until the process ends.
  static const BareTlsIdentity identity = makeIdentity();
  return identity;
}

BareTlsPair::BareTlsPair(const char* suite) {
  const BareTlsIdentity& id = BareTlsIdentity::get();
  std::tie(m_clientFd, m_serverFd) = loopbackTcpPair();
  m_serverCtx = makeContext(TLS_server_method(), suite);
  if (SSL_CTX_use_certificate(m_serverCtx, id.cert) != 1 || SSL_CTX_use_PrivateKey(m_serverCtx, id.key) != 1) {
    bareTlsDie("server identity");
  }
  m_clientCtx = makeContext(TLS_client_method(), suite);
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(m_clientCtx), id.cert) != 1) bareTlsDie("client trust");
  SSL_CTX_set_verify(m_clientCtx, SSL_VERIFY_PEER, nullptr);

  m_server = SSL_new(m_serverCtx);
  m_client = SSL_new(m_clientCtx);
  if (m_server == nullptr || m_client == nullptr) bareTlsDie("SSL_new");
  // SSL_set_fd leaves ownership of the descriptor with the pair, so the destructor closes it.
  SSL_set_fd(m_server, m_serverFd);
  SSL_set_fd(m_client, m_clientFd);
  if (SSL_set1_host(m_client, "localhost") != 1) bareTlsDie("host name");
  int accepted = 0;
  // Each handshake call blocks until the other end answers, so running both in turn on one thread
  // would hang. The join makes accepted visible here before it is checked.
  std::thread acceptor([&] { accepted = SSL_accept(m_server); });
  const int connected = SSL_connect(m_client);
  acceptor.join();
  if (connected != 1 || accepted != 1) bareTlsDie("handshake");
}

// The descriptors are closed last, once no SSL object can use them.
BareTlsPair::~BareTlsPair() {
  SSL_free(m_client);
  SSL_free(m_server);
  SSL_CTX_free(m_clientCtx);
  SSL_CTX_free(m_serverCtx);
  ::close(m_clientFd);
  ::close(m_serverFd);
}

void BareTlsPair::closeClient() const {
  // The close notify must go out before the socket's write half shuts, or it could not be sent.
  // The client's read half stays open.
  SSL_shutdown(m_client);
  ::shutdown(m_clientFd, SHUT_WR);
}

std::string BareTlsPair::label() const {
  return std::string(SSL_get_version(m_client)) + " " + SSL_get_cipher_name(m_client);
}

bool tlsReadExactly(SSL* ssl, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    size_t got = 0;
    // A read may return less than asked: with n = 10 and 4 bytes delivered, p moves on by 4 and 6
    // remain. On failure, bytes already read stay in buf; n = 0 succeeds without reading.
    if (SSL_read_ex(ssl, p, n, &got) != 1) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool tlsWriteAll(SSL* ssl, const void* buf, size_t n) {
  size_t put = 0;
  // Without partial writes SSL_write_ex returns once all of it is sent.
  return SSL_write_ex(ssl, buf, n, &put) == 1 && put == n;
}

}  // namespace zrtest
