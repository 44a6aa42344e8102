// A login over loopback TLS on 127.0.0.1, against a bare OpenSSL handshake
// in the same run.
//   - Login: from attachChannel to the client channel's channelOpened: TCP
//     connect, TLS handshake, hello (user lookup on the protocol pool),
//     password proof (checked by the datastore's back end over the in-memory
//     authentication handler) and channel creation. Each iteration gets a
//     connection of its own (unshared); closing it and waiting until both
//     ends are gone is not timed.
//   - BareTls: TCP connect and an OpenSSL handshake with the same
//     certificates (the client verifies the server against the CA and its
//     host name), then one byte from the server so both sides are done; the
//     server accepts on a thread of its own. Closing is not timed.
// Both sides of both rows run in this process; real time is measured.
// At exit the login's time over the bare handshake is printed (goal: at
// most 2x). Run with --benchmark_repetitions for medians.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/zrauthmanager.h"
#include "auth/zrmemoryauthhandler.h"
#include "crypto/zrhash.h"
#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "protocol/zrcapability.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "record/zrvalue.h"
#include "services/zrdatastoreprotoauthbackend.h"
#include "test_support/zrmanagersetup.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "text/zrunicode.h"
#include "user/zruser.h"

namespace {

constexpr wchar_t kDomain[] = L"nimbulark.com";
constexpr wchar_t kUser[] = L"bench@example.com";
constexpr wchar_t kPassword[] = L"correct horse";
constexpr wchar_t kAgent[] = L"desktop";
constexpr char kHost[] = "localhost";
constexpr char kReady = 'R';
constexpr auto kWait = std::chrono::seconds(10);
constexpr double kGoal = 2.0;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "login_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Seconds per iteration of each row's runs; at exit, the median over the
// runs with the most iterations (one per repetition) of each, and their
// ratio.
class Summary {
 public:
  static Summary& get() {
    static Summary summary;
    return summary;
  }
  ~Summary() {
    const double login = median(m_login);
    const double bare = median(m_bare);
    if (login <= 0 || bare <= 0) return;
    std::printf("\nLogin / bare TLS handshake: %.2f %s (goal <= %.2f; login %.3f ms, bare %.3f ms)\n", login / bare,
                login / bare <= kGoal ? "ok" : "SLOW", kGoal, login * 1e3, bare * 1e3);
    std::fflush(stdout);
  }
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;

  void addLogin(int64_t iterations, double seconds) { add(m_login, iterations, seconds); }
  void addBare(int64_t iterations, double seconds) { add(m_bare, iterations, seconds); }

 private:
  struct Run {
    int64_t iterations;
    double secondsPerIteration;
  };
  Summary() = default;

  void add(std::vector<Run>& runs, int64_t iterations, double seconds) {
    if (iterations <= 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    runs.push_back({iterations, seconds / static_cast<double>(iterations)});
  }
  static double median(const std::vector<Run>& runs) {
    int64_t most = 0;
    for (const Run& run : runs) most = std::max(most, run.iterations);
    std::vector<double> times;
    for (const Run& run : runs) {
      if (run.iterations == most) times.push_back(run.secondsPerIteration);
    }
    if (times.empty()) return 0;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  std::mutex m_mutex;
  std::vector<Run> m_login;
  std::vector<Run> m_bare;
};

// The certificates both rows use, made once.
struct Certificates {
  zrtest::TempDir dir;
  zrtest::TestCerts certs = zrtest::TestCerts::generate(dir.path());

  static const Certificates& get() {
    static const Certificates certificates;
    return certificates;
  }
};

// ------------------------------------------------------------ bare OpenSSL

// Accepts TLS connections on 127.0.0.1 (free port) until destroyed; answers
// each finished handshake with one byte.
class BareTlsServer {
 public:
  BareTlsServer() {
    const zrtest::TestCerts& certs = Certificates::get().certs;
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (m_ctx == nullptr) die("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(m_ctx, certs.localhost.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, certs.localhost.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      die("server identity");
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) die("socket");
    m_addr.sin_family = AF_INET;
    m_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(m_addr);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&m_addr), sizeof(m_addr)) != 0) die("bind");
    if (::listen(m_listener, 16) != 0) die("listen");
    if (::getsockname(m_listener, reinterpret_cast<sockaddr*>(&m_addr), &len) != 0) die("getsockname");
    m_thread = std::thread([this] { serve(); });
  }
  ~BareTlsServer() {
    m_stopping = true;
    // Wakes the accept.
    const int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(wake, reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr));
    m_thread.join();
    ::close(wake);
    ::close(m_listener);
    SSL_CTX_free(m_ctx);
  }
  BareTlsServer(const BareTlsServer&) = delete;
  BareTlsServer& operator=(const BareTlsServer&) = delete;

  const sockaddr_in& address() const { return m_addr; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (m_stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      SSL* ssl = SSL_new(m_ctx);
      SSL_set_fd(ssl, fd);
      size_t put = 0;
      if (SSL_accept(ssl) == 1) SSL_write_ex(ssl, &kReady, 1, &put);
      // Waits for the client to close before freeing, so the close is not
      // part of the client's measured handshake.
      char drain = 0;
      size_t got = 0;
      SSL_read_ex(ssl, &drain, 1, &got);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* m_ctx = nullptr;
  int m_listener = -1;
  sockaddr_in m_addr{};
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

void BM_BareTlsHandshake(benchmark::State& state) {
  BareTlsServer server;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, Certificates::get().certs.ca.cert.c_str(), nullptr) != 1) die("CA");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const auto start = std::chrono::steady_clock::now();
  double paused = 0;
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server.address()), sizeof(sockaddr_in)) != 0) die("connect");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_set1_host(ssl, kHost) != 1) die("host name");
    char ready = 0;
    size_t got = 0;
    if (SSL_connect(ssl) != 1 || SSL_read_ex(ssl, &ready, 1, &got) != 1 || ready != kReady) die("handshake");
    state.PauseTiming();
    const auto pauseStart = std::chrono::steady_clock::now();
    SSL_free(ssl);
    ::close(fd);
    paused += std::chrono::duration<double>(std::chrono::steady_clock::now() - pauseStart).count();
    state.ResumeTiming();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - paused;
  Summary::get().addBare(state.iterations(), seconds);
  SSL_CTX_free(ctx);
}

// ------------------------------------------------------------------ login

// Hands out the benchmark user's login every time.
class BenchLogins : public ZrLoginHandler {
 public:
  bool getLogin(ZrLoginInfo& login, bool, const std::wstring&) override {
    login.clear();
    login.setDomain(kDomain);
    login.setUserName(kUser);
    login.setPassword(kPassword);
    return true;
  }
  void loginStatus(const ZrLoginInfo&, int32_t status) override {
    if (status != ZrLoginHandler::kStatusSucceeded) die("login refused");
  }
  void capability(const ZrCapability&) override {}
  void setMetadataGeneration(int32_t) override {}
  int32_t getMetadataGeneration() override { return -1; }
};

// A client channel that tells the benchmark when the peer has created it.
class SignallingChannel : public ZrMessageChannel {
 public:
  void channelOpened(ZrConnection* connection) override {
    ZrMessageChannel::channelOpened(connection);
    std::lock_guard<std::mutex> lock(m_lock);
    m_opened = true;
    m_changed.notify_all();
  }
  // The peer creates a plain message channel.
  std::wstring getTypeName() const override { return L"ZrMessageChannel"; }
  bool waitOpened() {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, kWait, [this] { return m_opened; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_opened = false;
};

// The service side: the benchmark user in the in-memory handler, reached
// through the datastore's back end, and a connection manager listening for
// TLS on 127.0.0.1 that also makes the client's connections.
class LoginService {
 public:
  LoginService() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    zrRegisterProtocolObjectTypes();
    m_handler.registerWithManager();
    ZrUser user;
    user.setUsername(kUser);
    user.setDisplayName(L"Bench");
    user.setRoles(ZrMemoryAuthHandler::kRegisteredRole);
    uint8_t salt[4];
    uint8_t digest[16];
    ZrHash::instance()->randomFill(salt, sizeof salt);
    ZrHash::instance()->digestWithSalt(kPassword, salt, sizeof salt, digest);
    user.setPasswordSalt(ZrValue(salt, sizeof salt));
    user.setPasswordHash(ZrValue(digest, sizeof digest));
    if (!m_handler.createUser(user)) die("user");
    m_previousBackend = ZrProtoAuthBackend::install(&m_backend);

    zrtest::startProtocolAsAgent(kAgent);

    const zrtest::TestCerts& certs = Certificates::get().certs;
    ZrConnectionManager::Options options;
    options.reactor = m_reactor.get();
    options.registerForConfiguration = false;
    m_manager = std::make_unique<ZrConnectionManager>(options);
    zrtest::loadTestCertificates(*m_manager, certs);
    // The manager listens for TLS only beside plain TCP.
    zrtest::listenOnLoopback(*m_manager);
    ACE_INET_Addr bound;
    if (!m_manager->getListenAddress(true, bound)) die("listen");
    m_port = bound.get_port_number();
  }
  ~LoginService() {
    m_manager->stop();
    waitIdle();
    m_manager.reset();
    m_reactor.stop();
    ZrProtoAuthBackend::install(m_previousBackend);
  }
  LoginService(const LoginService&) = delete;
  LoginService& operator=(const LoginService&) = delete;

  // One login: returns once the channel is open.
  void login(SignallingChannel& channel) {
    channel.setClientSide(true);
    m_manager->attachChannel(ZrServerAddress(zr::fromNarrow(kHost), m_port, true), &channel, false, 0, &m_logins);
    ZrConnectionRef connection = channel.getConnection();
    if (!connection) die("no connection");
    connection->getProtoChannel()->connectChannel(&channel);
    if (!channel.waitOpened()) die("channel not opened");
  }

  // Closes the channel's connection and waits until both ends are gone.
  void logout(SignallingChannel& channel) {
    if (ZrConnectionRef connection = channel.getConnection()) connection->closeWithoutRetry();
    waitIdle();
  }

 private:
  void waitIdle() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (m_manager->sharedCount() != 0 || m_manager->unsharedCount() != 0) {
      if (std::chrono::steady_clock::now() >= deadline) die("connections not closed");
      std::this_thread::yield();
    }
  }

  ZrAuthManager m_authManager;
  ZrMemoryAuthHandler m_handler{kDomain, m_authManager};
  ZrDatastoreProtoAuthBackend m_backend{m_authManager};
  ZrProtoAuthBackend* m_previousBackend = nullptr;
  BenchLogins m_logins;
  zrtest::ReactorThread m_reactor;
  std::unique_ptr<ZrConnectionManager> m_manager;
  u_short m_port = 0;
};

void BM_LoginOverTls(benchmark::State& state) {
  LoginService service;
  const auto start = std::chrono::steady_clock::now();
  double paused = 0;
  for (auto _ : state) {
    auto channel = std::make_unique<SignallingChannel>();
    service.login(*channel);
    state.PauseTiming();
    const auto pauseStart = std::chrono::steady_clock::now();
    service.logout(*channel);
    channel.reset();
    paused += std::chrono::duration<double>(std::chrono::steady_clock::now() - pauseStart).count();
    state.ResumeTiming();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - paused;
  Summary::get().addLogin(state.iterations(), seconds);
}

}  // namespace

BENCHMARK(BM_BareTlsHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginOverTls)->UseRealTime()->Unit(benchmark::kMillisecond);
