// The limits the wire protocol is measured against, over loopback 127.0.0.1:
//   - a plain TCP socket pair;
//   - a bare OpenSSL pair (SSL_read/SSL_write on the same kind of pair), in
//     TLS 1.3 with the cipher two OpenSSL 3 peers negotiate by default
//     (TLS_AES_256_GCM_SHA384, which is what the protocol's ACE_SSL contexts
//     get) and with TLS_AES_128_GCM_SHA256.
// Each moves the same bytes two ways:
//   - Messages: a request of kMessageBytes answered by a reply of the same
//     size, one at a time; items per second are round trips per second.
//   - Stream: ZR_BENCH_STREAM_BYTES (default 256 MiB) one way, then a
//     one-byte acknowledgement, so the time covers delivery; bytes per
//     second is the streaming rate. Each write and read moves at most one
//     chunk: 32 KiB, the chunk of a connection's byte buffer (what the
//     protocol moves per call), or 1 MiB (what the socket can do at best).
// Connections (and TLS handshakes) are made before the timed loop; the
// server side runs on a thread of its own, so real time is measured.
// Run with --benchmark_repetitions for medians.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

constexpr size_t kMessageBytes = 100;
constexpr int64_t kDefaultStreamBytes = 256LL << 20;
constexpr int64_t kConnectionChunkBytes = 32 * 1024;
constexpr int64_t kLargeChunkBytes = 1024 * 1024;
constexpr char kAck = 'A';
constexpr long kCertSeconds = 24 * 60 * 60;

// TLS 1.3 suites benchmarked; the first is the default negotiation.
constexpr const char* kCipherSuites[] = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "protocol_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

int64_t streamBytes() {
  const char* text = std::getenv("ZR_BENCH_STREAM_BYTES");
  const long long n = text ? std::atoll(text) : 0;
  return n > 0 ? n : kDefaultStreamBytes;
}

// ---------------------------------------------------------------- sockets

// A connected TCP pair on 127.0.0.1 (free port), Nagle off on both ends.
std::pair<int, int> tcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) die("bind");
  if (::listen(listener, 1) != 0) die("listen");
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) die("socket");
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) die("connect");
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) die("accept");
  ::close(listener);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {client, server};
}

// The byte moves of one end: plain socket calls or SSL_read/SSL_write.
// Each returns false at end of stream or on error.
struct PlainEnd {
  int fd;
  bool readExactly(void* buf, size_t n) const {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool writeAll(const void* buf, size_t n) const {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      const ssize_t put = ::write(fd, p, n);
      if (put <= 0) return false;
      p += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }
  bool readSome(void* buf, size_t n, size_t* got) const {
    const ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    *got = static_cast<size_t>(r);
    return true;
  }
};

struct TlsEnd {
  SSL* ssl;
  bool readExactly(void* buf, size_t n) const {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      size_t got = 0;
      if (SSL_read_ex(ssl, p, n, &got) != 1) return false;
      p += got;
      n -= got;
    }
    return true;
  }
  bool writeAll(const void* buf, size_t n) const {
    size_t put = 0;
    // Without partial writes SSL_write_ex returns once all of it is sent.
    return SSL_write_ex(ssl, buf, n, &put) == 1 && put == n;
  }
  bool readSome(void* buf, size_t n, size_t* got) const { return SSL_read_ex(ssl, buf, n, got) == 1; }
};

// The server side of the two shapes, until the client closes.
template <typename End>
void serveMessages(const End& end) {
  char buf[kMessageBytes];
  while (end.readExactly(buf, sizeof(buf))) {
    if (!end.writeAll(buf, sizeof(buf))) return;
  }
}

template <typename End>
void serveStream(const End& end, int64_t bytes, size_t chunkBytes) {
  std::vector<char> buf(chunkBytes);
  for (;;) {
    for (int64_t left = bytes; left > 0;) {
      size_t got = 0;
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      if (!end.readSome(buf.data(), want, &got)) return;
      left -= static_cast<int64_t>(got);
    }
    if (!end.writeAll(&kAck, 1)) return;
  }
}

// The client side, timed.
template <typename End>
void runMessages(benchmark::State& state, const End& end) {
  char request[kMessageBytes];
  char reply[kMessageBytes];
  for (size_t i = 0; i < sizeof(request); ++i) request[i] = static_cast<char>(i);
  for (auto _ : state) {
    if (!end.writeAll(request, sizeof(request)) || !end.readExactly(reply, sizeof(reply))) {
      state.SkipWithError("connection lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kMessageBytes));
}

template <typename End>
void runStream(benchmark::State& state, const End& end, int64_t bytes, size_t chunkBytes) {
  std::vector<char> chunk(chunkBytes);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : chunk) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (auto _ : state) {
    for (int64_t left = bytes; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
      if (!end.writeAll(chunk.data(), n)) {
        state.SkipWithError("connection lost");
        return;
      }
      left -= static_cast<int64_t>(n);
    }
    char ack = 0;
    if (!end.readExactly(&ack, 1) || ack != kAck) {
      state.SkipWithError("no acknowledgement");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// ------------------------------------------------------------- plain TCP

void BM_PlainTcp_Messages(benchmark::State& state) {
  const auto [client, server] = tcpPair();
  std::thread peer([fd = server] { serveMessages(PlainEnd{fd}); });
  runMessages(state, PlainEnd{client});
  ::shutdown(client, SHUT_WR);
  peer.join();
  ::close(client);
  ::close(server);
}

void BM_PlainTcp_Stream(benchmark::State& state) {
  const int64_t bytes = streamBytes();
  const auto chunkBytes = static_cast<size_t>(state.range(0));
  const auto [client, server] = tcpPair();
  std::thread peer([fd = server, bytes, chunkBytes] { serveStream(PlainEnd{fd}, bytes, chunkBytes); });
  runStream(state, PlainEnd{client}, bytes, chunkBytes);
  ::shutdown(client, SHUT_WR);
  peer.join();
  ::close(client);
  ::close(server);
}

// ---------------------------------------------------------- bare OpenSSL

// A self-signed EC P-256 "localhost" identity for the server, made in
// memory once; the client trusts exactly that certificate.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  static const Identity& get() {
    static const Identity identity = make();
    return identity;
  }

 private:
  static Identity make() {
    Identity id;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    if (id.key == nullptr || id.cert == nullptr) die("identity");
    X509_set_version(id.cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -kCertSeconds);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), kCertSeconds);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(id.cert, name);
    X509_set_pubkey(id.cert, id.key);
    if (X509_sign(id.cert, id.key, EVP_sha256()) <= 0) die("self-signed certificate");
    return id;
  }
};

// One TLS connection over a TCP pair, handshake done, in one suite.
class TlsPair {
 public:
  explicit TlsPair(const char* suite) {
    const Identity& id = Identity::get();
    std::tie(m_clientFd, m_serverFd) = tcpPair();
    m_serverCtx = makeContext(TLS_server_method(), suite);
    if (SSL_CTX_use_certificate(m_serverCtx, id.cert) != 1 || SSL_CTX_use_PrivateKey(m_serverCtx, id.key) != 1) {
      die("server identity");
    }
    m_clientCtx = makeContext(TLS_client_method(), suite);
    X509_STORE* store = SSL_CTX_get_cert_store(m_clientCtx);
    if (X509_STORE_add_cert(store, id.cert) != 1) die("client trust");
    SSL_CTX_set_verify(m_clientCtx, SSL_VERIFY_PEER, nullptr);

    m_server = SSL_new(m_serverCtx);
    m_client = SSL_new(m_clientCtx);
    if (m_server == nullptr || m_client == nullptr) die("SSL_new");
    SSL_set_fd(m_server, m_serverFd);
    SSL_set_fd(m_client, m_clientFd);
    if (SSL_set1_host(m_client, "localhost") != 1) die("host name");
    int accepted = 0;
    std::thread acceptor([&] { accepted = SSL_accept(m_server); });
    const int connected = SSL_connect(m_client);
    acceptor.join();
    if (connected != 1 || accepted != 1) die("handshake");
  }
  ~TlsPair() {
    SSL_free(m_client);
    SSL_free(m_server);
    SSL_CTX_free(m_clientCtx);
    SSL_CTX_free(m_serverCtx);
    ::close(m_clientFd);
    ::close(m_serverFd);
  }
  TlsPair(const TlsPair&) = delete;
  TlsPair& operator=(const TlsPair&) = delete;

  TlsEnd client() const { return TlsEnd{m_client}; }
  TlsEnd server() const { return TlsEnd{m_server}; }
  // Ends the client's sending so the server's loop sees end of stream.
  void closeClient() const {
    SSL_shutdown(m_client);
    ::shutdown(m_clientFd, SHUT_WR);
  }
  std::string label() const { return std::string(SSL_get_version(m_client)) + " " + SSL_get_cipher_name(m_client); }

 private:
  static SSL_CTX* makeContext(const SSL_METHOD* method, const char* suite) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) die("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    if (SSL_CTX_set_ciphersuites(ctx, suite) != 1) die("cipher suite");
    return ctx;
  }

  int m_clientFd = -1;
  int m_serverFd = -1;
  SSL_CTX* m_serverCtx = nullptr;
  SSL_CTX* m_clientCtx = nullptr;
  SSL* m_server = nullptr;
  SSL* m_client = nullptr;
};

void BM_OpenSsl_Messages(benchmark::State& state) {
  const TlsPair pair(kCipherSuites[state.range(0)]);
  state.SetLabel(pair.label());
  std::thread peer([end = pair.server()] { serveMessages(end); });
  runMessages(state, pair.client());
  pair.closeClient();
  peer.join();
}

void BM_OpenSsl_Stream(benchmark::State& state) {
  const int64_t bytes = streamBytes();
  const auto chunkBytes = static_cast<size_t>(state.range(1));
  const TlsPair pair(kCipherSuites[state.range(0)]);
  state.SetLabel(pair.label());
  std::thread peer([end = pair.server(), bytes, chunkBytes] { serveStream(end, bytes, chunkBytes); });
  runStream(state, pair.client(), bytes, chunkBytes);
  pair.closeClient();
  peer.join();
}

BENCHMARK(BM_PlainTcp_Messages)->UseRealTime();
BENCHMARK(BM_PlainTcp_Stream)
    ->Arg(kConnectionChunkBytes)
    ->Arg(kLargeChunkBytes)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Messages)->DenseRange(0, std::size(kCipherSuites) - 1)->UseRealTime();
BENCHMARK(BM_OpenSsl_Stream)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kCipherSuites) - 1, 1),
                   {kConnectionChunkBytes, kLargeChunkBytes}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------ the wire protocol
//
// Rows for the protocol's own connections go here, with the same shapes and
// sizes so each reads directly against its limit above:
//   BM_Protocol_Tcp_Messages   request/reply messages of kMessageBytes payload
//   BM_Protocol_Tcp_Stream     a file reply of streamBytes() over plain TCP
//   BM_Protocol_Tls_Messages   the same over ACE_SSL
//   BM_Protocol_Tls_Stream
// The TLS rows need a server identity on disk for ACE_SSL_Context: write
// Identity's certificate and key as PEM into a temporary folder, or link the
// tests' certificate maker (lib/framework/tests/test_support/zrtestcerts.cpp).

}  // namespace
