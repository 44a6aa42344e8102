#pragma once
// Bare OpenSSL over loopback, the floor the benchmarks measure the
// protocol's TLS connections against:
// - loopbackTcpPair: a connected TCP pair on 127.0.0.1 (a free port), Nagle
//   off on both ends;
// - BareTlsIdentity: a self-signed EC P-256 "localhost" identity (names
//   DNS:localhost and IP:127.0.0.1), made in memory once per process;
// - BareTlsPair: one TLS 1.3 connection over such a pair, handshake done,
//   the client trusting exactly that certificate and checking the name
//   "localhost";
// - tlsReadExactly / tlsWriteAll: blocking byte moves on one end.
// A failure to set any of them up is a fault of the rig: it prints what
// failed with OpenSSL's error queue and ends the process.
//
// Thread safety: BareTlsIdentity::get may be called from any thread. A
// pair is made and ended on one thread; while it lives, one thread may
// drive each of its ends.

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace zrtest {

// {client, server} file descriptors; the caller closes both.
std::pair<int, int> loopbackTcpPair();

struct BareTlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  static const BareTlsIdentity& get();
};

class BareTlsPair {
 public:
  // suite: the one TLS 1.3 cipher suite both ends offer; null leaves
  // OpenSSL's default list.
  explicit BareTlsPair(const char* suite = nullptr);
  ~BareTlsPair();
  BareTlsPair(const BareTlsPair&) = delete;
  BareTlsPair& operator=(const BareTlsPair&) = delete;

  SSL* client() const { return m_client; }
  SSL* server() const { return m_server; }
  // Ends the client's sending (TLS close notify, then the socket's), so a
  // server reading the stream sees its end.
  void closeClient() const;
  // Protocol version and negotiated suite, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
  std::string label() const;

 private:
  int m_clientFd = -1;
  int m_serverFd = -1;
  SSL_CTX* m_serverCtx = nullptr;
  SSL_CTX* m_clientCtx = nullptr;
  SSL* m_server = nullptr;
  SSL* m_client = nullptr;
};

// False at end of stream or on error.
bool tlsReadExactly(SSL* ssl, void* buf, size_t n);
bool tlsWriteAll(SSL* ssl, const void* buf, size_t n);

}  // namespace zrtest
