// A login over loopback TLS on 127.0.0.1, against a bare OpenSSL handshake
// in the same run.
//   - Login: from attachChannel until the client channel's channelOpened
//     runs: TCP connect, TLS handshake, hello (user lookup on the protocol
//     pool), password proof (checked by the datastore's back end over the
//     authentication handler and a server volume on SQLite) and channel creation. Each login
//     gets a connection of its own (unshared); closing it, and waiting until
//     both ends are destroyed, is not timed.
//   - Bare TLS handshake: TCP connect and an OpenSSL handshake with the same
//     certificates and the same TLS set-up as the protocol's: both sides use
//     a context made by the protocol's own context set-up (TLS 1.2 at least,
//     the test CA alone trusted, the localhost certificate and key), and the
//     client is prepared by the protocol's own client preparation (chain
//     verified against the CA, host name checked, the name sent). As the
//     protocol's listener does, the server presents its certificate and
//     the CA, which OpenSSL chains from the trust store. Then one byte from
//     the server, so that both sides are done; the server accepts on a
//     thread of its own. Closing, and waiting until the server has freed its
//     end, is not timed.
// Both sides of both run in this process, and each is measured two ways:
// real time and the CPU time of the whole process (every thread of both
// sides); the process's context switches are counted too. The rows:
//   - BM_LoginBesideBareTls: the goal's measure. Each iteration makes one
//     bare handshake, then one login, so that both meet the same machine:
//     the load of a shared machine drifts, and each leaves the caches to the
//     other. The time column is the login's. At exit, both ways: the median
//     login over the median bare handshake (goal: at most 2x), and the
//     median of the ratios within the pairs.
//   - BM_BareTlsHandshake, BM_LoginOverTls: each alone, for profiling one
//     side. Back to back, the bare handshakes find OpenSSL's working set in
//     the caches, which beside logins they do not.
// Counters: CPU milliseconds and context switches per login or handshake.
// Labels name what the connections negotiated (version, cipher, key
// exchange group, the certificates presented, a resumed session), so a
// baseline that differs from the login shows. Run with
// --benchmark_repetitions=5 or more.

#include <ace/SSL/SSL_Context.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/zrauthmanager.h"
#include "authhandler/zrauthhandlertestsupport.h"
#include "authhandler/zrdatastoreauthhandler.h"
#include "authhandler/zrdatastoreprotoauthbackend.h"
#include "crypto/zrhash.h"
#include "login/zrlogininfo.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "platform/zrmutex.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrconnectiont.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "record/zrvalue.h"
#include "test_support/zrfixedlogins.h"
#include "test_support/zrmanagersetup.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "text/zrunicode.h"
#include "transport/zrsocketsupport.h"
#include "user/zruser.h"

namespace login_bench {
namespace {

constexpr wchar_t kDomain[] = L"nimbulark.com";
constexpr wchar_t kUser[] = L"bench@example.com";
constexpr wchar_t kPassword[] = L"correct horse";
constexpr wchar_t kAgent[] = L"desktop";
constexpr char kHost[] = "localhost";
constexpr char kReady = 'R';
constexpr auto kWait = std::chrono::seconds(10);
constexpr double kGoal = 2.0;
constexpr int kListenBacklog = 16;
constexpr double kMillisPerSecond = 1e3;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "login_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long contextSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// What a TLS connection negotiated, as a row's label shows it.
std::string describeTls(SSL* ssl) {
  if (ssl == nullptr) return "no TLS";
  std::string text = SSL_get_version(ssl);
  text += " ";
  text += SSL_get_cipher_name(ssl);
  const int group = SSL_get_negotiated_group(ssl);
  if (group != 0) {
    text += " ";
    text += OBJ_nid2sn(group);
  }
  // The certificates the server presented (its own and what it chained).
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    text += " ";
    text += std::to_string(sk_X509_num(chain));
    text += " certs";
  }
  if (SSL_session_reused(ssl) == 1) text += " resumed";
  return text;
}

// One timed part measured both ways: real time, process CPU time, and the
// process's context switches.
struct Sample {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long switches = 0;
};

// Where a timed part began, both ways.
class Stamp {
 public:
  Stamp() : m_switches(contextSwitches()), m_cpu(processCpuSeconds()), m_wall(std::chrono::steady_clock::now()) {}
  // From this stamp to a later one.
  Sample until(const Stamp& later) const {
    Sample sample;
    sample.wallSeconds = std::chrono::duration<double>(later.m_wall - m_wall).count();
    sample.cpuSeconds = later.m_cpu - m_cpu;
    sample.switches = later.m_switches - m_switches;
    return sample;
  }

 private:
  long m_switches;
  double m_cpu;
  std::chrono::steady_clock::time_point m_wall;
};

// The samples of one row's run.
class Meter {
 public:
  void add(const Sample& sample) { m_samples.push_back(sample); }
  const std::vector<Sample>& samples() const { return m_samples; }
  // Per-iteration means as counters, named with the prefix.
  void setCounters(benchmark::State& state, const std::string& prefix) const {
    if (m_samples.empty()) return;
    double cpu = 0;
    double wall = 0;
    double switches = 0;
    for (const Sample& sample : m_samples) {
      cpu += sample.cpuSeconds;
      wall += sample.wallSeconds;
      switches += static_cast<double>(sample.switches);
    }
    const auto n = static_cast<double>(m_samples.size());
    state.counters[prefix + "cpu_ms"] = cpu * kMillisPerSecond / n;
    state.counters[prefix + "switches"] = switches / n;
    if (!prefix.empty()) state.counters[prefix + "ms"] = wall * kMillisPerSecond / n;
  }

 private:
  std::vector<Sample> m_samples;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The pairs of the side-by-side row, over all its repetitions (not the
// iteration estimates). At exit, both ways: the median login, the median
// bare handshake and their ratio, and the median of the ratios within each
// pair (the least disturbed by the load of a shared machine).
class Summary {
 public:
  static Summary& get() {
    static Summary summary;
    return summary;
  }
  ~Summary() {
    ZrMutexLock lock(m_mutex);
    if (m_login.empty() || m_login.size() != m_bare.size()) return;
    std::printf("\nLogin / bare TLS handshake, side by side (%zu pairs in %d runs; goal <= %.2f both ways):\n",
                m_login.size(), m_runs, kGoal);
    print("real time:", &Sample::wallSeconds);
    print("CPU time:", &Sample::cpuSeconds);
    std::printf("  (CPU time: every thread of the process)\n  TLS: login %s, bare %s%s\n", m_loginTls.c_str(),
                m_bareTls.c_str(), m_loginTls == m_bareTls ? "" : " (DIFFERENT: the baseline is not comparable)");
    std::fflush(stdout);
  }
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;

  // One run of the side-by-side row: the i-th login beside the i-th bare
  // handshake. The runs of the iteration estimate (fewer iterations than
  // the repetitions) are dropped.
  void add(const Meter& login, const Meter& bare, const std::string& loginTls, const std::string& bareTls) {
    ZrMutexLock lock(m_mutex);
    if (login.samples().size() < m_runIterations) return;
    if (login.samples().size() > m_runIterations) {
      m_runIterations = login.samples().size();
      m_login.clear();
      m_bare.clear();
      m_runs = 0;
    }
    m_login.insert(m_login.end(), login.samples().begin(), login.samples().end());
    m_bare.insert(m_bare.end(), bare.samples().begin(), bare.samples().end());
    ++m_runs;
    m_loginTls = loginTls;
    m_bareTls = bareTls;
  }

 private:
  Summary() = default;

  void print(const char* name, double Sample::*measure) const {
    std::vector<double> login;
    std::vector<double> bare;
    std::vector<double> ratios;
    for (size_t i = 0; i < m_login.size(); ++i) {
      login.push_back(m_login[i].*measure);
      bare.push_back(m_bare[i].*measure);
      if (m_bare[i].*measure > 0) ratios.push_back(m_login[i].*measure / (m_bare[i].*measure));
    }
    const double medianLogin = median(login);
    const double medianBare = median(bare);
    if (medianBare <= 0) return;
    const double ratio = medianLogin / medianBare;
    const double pairRatio = median(ratios);
    std::printf("  %-10s %.2f %s (median login %.3f ms / median bare %.3f ms); median pair ratio %.2f %s\n", name,
                ratio, ratio <= kGoal ? "ok" : "SLOW", medianLogin * kMillisPerSecond, medianBare * kMillisPerSecond,
                pairRatio, pairRatio <= kGoal ? "ok" : "SLOW");
  }

  mutable ZrMutex m_mutex;
  size_t m_runIterations = 0;
  int m_runs = 0;
  std::vector<Sample> m_login;
  std::vector<Sample> m_bare;
  std::string m_loginTls;
  std::string m_bareTls;
};

// The certificates both sides use, made once.
struct Certificates {
  zrtest::TempDir dir;
  zrtest::TestCerts certs = zrtest::TestCerts::generate(dir.path());

  static const Certificates& get() {
    static const Certificates certificates;
    return certificates;
  }
};

// ------------------------------------------------------------ bare OpenSSL

// A TLS context set up as the connection manager sets up the protocol's:
// the test CA alone trusted, the localhost certificate and key presented.
class BareContext {
 public:
  BareContext() {
    const zrtest::TestCerts& certs = Certificates::get().certs;
    if (!ZrSocketSupport::configureTlsContext(m_context, certs.ca.cert, certs.localhost.cert, certs.localhost.key)) {
      die("TLS context");
    }
  }
  SSL_CTX* get() { return m_context.context(); }

 private:
  ACE_SSL_Context m_context;
};

// Accepts TLS connections on 127.0.0.1 (free port) until destroyed; answers
// each finished handshake with one byte, and counts the connections it has
// closed.
class BareTlsServer {
 public:
  explicit BareTlsServer(SSL_CTX* ctx) : m_ctx(ctx) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) die("socket");
    m_addr.sin_family = AF_INET;
    m_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(m_addr);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&m_addr), sizeof(m_addr)) != 0) die("bind");
    if (::listen(m_listener, kListenBacklog) != 0) die("listen");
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
  }
  BareTlsServer(const BareTlsServer&) = delete;
  BareTlsServer& operator=(const BareTlsServer&) = delete;

  const sockaddr_in& address() const { return m_addr; }

  // Waits until the server has closed `count` connections in all.
  void waitClosed(uint64_t count) {
    ZrMutexLock lock(m_lock);
    if (!m_changed.wait_for(lock.unique(), kWait, [&] { return m_closed >= count; })) die("bare server did not close");
  }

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
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
      ZrMutexLock lock(m_lock);
      ++m_closed;
      m_changed.notify_all();
    }
  }

  SSL_CTX* const m_ctx;
  int m_listener = -1;
  sockaddr_in m_addr{};
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
  ZrMutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_closed = 0;  // m_lock
};

// The client of the bare handshakes, with its server.
class BareTls {
 public:
  BareTls() : m_server(m_context.get()) {}

  // One handshake, measured; the first one's description is kept.
  Sample handshake() {
    const Stamp begin;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&m_server.address()), sizeof(sockaddr_in)) != 0) {
      die("connect");
    }
    SSL* ssl = SSL_new(m_context.get());
    SSL_set_fd(ssl, fd);
    if (!ZrSocketSupport::prepareTlsClient(ssl, kHost)) die("host name");
    char ready = 0;
    size_t got = 0;
    if (SSL_connect(ssl) != 1 || SSL_read_ex(ssl, &ready, 1, &got) != 1 || ready != kReady) die("handshake");
    const Sample sample = begin.until(Stamp());
    if (m_tls.empty()) m_tls = describeTls(ssl);
    SSL_free(ssl);
    ::close(fd);
    m_server.waitClosed(++m_connections);
    return sample;
  }
  const std::string& tls() const { return m_tls; }

 private:
  BareContext m_context;
  BareTlsServer m_server;
  uint64_t m_connections = 0;
  std::string m_tls;
};

// ------------------------------------------------------------------ login

// A client channel that tells the benchmark when the peer has created it,
// and when that was: the login ends in this callback, not when the waiting
// thread wakes.
class SignallingChannel : public ZrMessageChannel {
 public:
  void channelOpened(ZrConnection* connection) override {
    ZrMessageChannel::channelOpened(connection);
    const Stamp now;
    ZrMutexLock lock(m_lock);
    m_openedAt = now;
    m_opened = true;
    m_changed.notify_all();
  }
  Stamp openedAt() {
    ZrMutexLock lock(m_lock);
    return m_openedAt;
  }
  // The peer creates a plain message channel.
  std::wstring getTypeName() const override { return L"ZrMessageChannel"; }
  bool waitOpened() {
    ZrMutexLock lock(m_lock);
    return m_changed.wait_for(lock.unique(), kWait, [this] { return m_opened; });
  }

 private:
  ZrMutex m_lock;
  std::condition_variable m_changed;
  bool m_opened = false;
  Stamp m_openedAt;
};

// The service side: the benchmark user in the datastore's handler, reached
// through the datastore's back end, and a connection manager listening for
// TLS on 127.0.0.1 that also makes the client's connections.
class LoginService {
 public:
  LoginService() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    zrRegisterProtocolObjectTypes();
    ZrUser user;
    user.setUsername(kUser);
    user.setDisplayName(L"Bench");
    user.setRoles(ZrDatastoreAuthHandler::kRegisteredRole);
    uint8_t salt[4];
    uint8_t digest[16];
    ZrHash::instance()->randomFill(salt, sizeof salt);
    ZrHash::instance()->digestWithSalt(kPassword, salt, sizeof salt, digest);
    user.setPasswordSalt(ZrValue(salt, sizeof salt));
    user.setPasswordHash(ZrValue(digest, sizeof digest));
    if (!m_rig.handler.createUser(user)) die("user");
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

  // One login, measured until its channel opened, then its logout. The
  // first login's description is kept.
  Sample loginOnce() {
    auto channel = std::make_unique<SignallingChannel>();
    const Stamp begin;
    login(*channel);
    const Sample sample = begin.until(channel->openedAt());
    if (m_tls.empty()) m_tls = describe(*channel);
    logout(*channel);
    return sample;
  }
  const std::string& tls() const { return m_tls; }

  // What the channel's connection negotiated.
  static std::string describe(SignallingChannel& channel) {
    ZrConnectionRef connection = channel.getConnection();
    auto* tls = dynamic_cast<ZrTlsConnection*>(connection.get());
    return describeTls(tls != nullptr ? tls->peer().ssl() : nullptr);
  }

  // Closes the channel's connection and waits until both ends are gone:
  // out of the manager's tables and destroyed, so that nothing of their
  // teardown runs into the next login.
  void logout(SignallingChannel& channel) {
    ZrConnectionRef client = channel.getConnection();
    if (!client) die("no connection");
    ZrConnectionRef server = acceptedEnd(*client.get());
    // The client's socket closes when its connection is destroyed; only
    // then does the service see the close.
    client->closeWithoutRetry();
    waitFor([this] { return m_manager->unsharedCount() == 0; }, "client connection not closed");
    release(std::move(client));
    waitIdle();
    release(std::move(server));
  }

 private:
  template <typename Pred>
  static void waitFor(Pred done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) die(what);
      std::this_thread::yield();
    }
  }
  void waitIdle() {
    waitFor([this] { return m_manager->sharedCount() == 0 && m_manager->unsharedCount() == 0; },
            "connections not closed");
  }

  // The service's end of an open client connection, found in the manager's
  // table by the client's address.
  ZrConnectionRef acceptedEnd(ZrConnection& client) {
    auto* tls = dynamic_cast<ZrTlsConnection*>(&client);
    ACE_INET_Addr local;
    if (tls == nullptr || tls->peer().get_local_addr(local) != 0) die("client address");
    const std::wstring key = L"127.0.0.1:" + std::to_wstring(local.get_port_number());
    ZrConnectionRef server(m_manager->findSharedConnection(key));
    if (!server) die("accepted connection not found");
    return server;
  }

  // Waits until the reference given is the connection's last, then drops
  // it: the connection is destroyed on this thread.
  static void release(ZrConnectionRef connection) {
    auto* tls = dynamic_cast<ZrTlsConnection*>(connection.get());
    if (tls == nullptr) die("not a TLS connection");
    waitFor(
        [tls] {
          // The count with a probe reference of this thread's beside the
          // one given.
          const long count = tls->add_reference();
          tls->remove_reference();
          return count == 2;
        },
        "connection not released");
    connection.reset();
  }

  zrauthhandlertest::HandlerRig<zrauthhandlertest::SqliteStore> m_rig;
  ZrDatastoreProtoAuthBackend m_backend{ZrDatastoreProtoAuthBackend::Collaborators{&m_rig.auth, &m_rig.data.volumes}};
  ZrProtoAuthBackend* m_previousBackend = nullptr;
  // Hands out the benchmark user's login every time.
  zrtest::FixedLogins m_logins{kDomain, kUser, kPassword, [] { die("login refused"); }};
  zrtest::ReactorThread m_reactor;
  std::unique_ptr<ZrConnectionManager> m_manager;
  u_short m_port = 0;
  std::string m_tls;
};

// The benchmarks.

void BM_BareTlsHandshake(benchmark::State& state) {
  BareTls bare;
  Meter meter;
  for (auto _ : state) {
    const Sample sample = bare.handshake();
    meter.add(sample);
    state.SetIterationTime(sample.wallSeconds);
  }
  meter.setCounters(state, "");
  state.SetLabel(bare.tls());
}

void BM_LoginOverTls(benchmark::State& state) {
  LoginService service;
  Meter meter;
  for (auto _ : state) {
    const Sample sample = service.loginOnce();
    meter.add(sample);
    state.SetIterationTime(sample.wallSeconds);
  }
  meter.setCounters(state, "");
  state.SetLabel(service.tls());
}

void BM_LoginBesideBareTls(benchmark::State& state) {
  BareTls bare;
  LoginService service;
  Meter bareMeter;
  Meter loginMeter;
  for (auto _ : state) {
    bareMeter.add(bare.handshake());
    const Sample sample = service.loginOnce();
    loginMeter.add(sample);
    state.SetIterationTime(sample.wallSeconds);
  }
  loginMeter.setCounters(state, "");
  bareMeter.setCounters(state, "bare_");
  state.SetLabel(service.tls());
  Summary::get().add(loginMeter, bareMeter, service.tls(), bare.tls());
}

}  // namespace

BENCHMARK(BM_BareTlsHandshake)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginOverTls)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginBesideBareTls)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace login_bench
