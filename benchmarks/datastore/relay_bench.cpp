// The relay server against its limits, over TLS on 127.0.0.1. The relay
// server runs in a process of its own (this binary, started again to run
// BM_RelayServerProcess alone), as a server does: a relay server channel per
// client connection, serving a server volume on a memory database that
// holds kRecords records, with its own reactor thread and pools; the
// clients run here on a connection manager with a reactor thread of its
// own, every channel on a TLS connection of its own, logged in as the
// bucket's owner. Connections, logins and handshakes are made before the
// timed blocks. Within each row the parts are measured side by side: blocks
// of round trips alternate between them (each goes first in turn), so all
// see the same machine load.
//
// - BM_RelayGetRecord/N: N client threads each make kRoundTripsPerBlock
//   lock-step round trips (request, wait for the answer, next request) on
//   a channel of their own, in three parts:
//   - relay: "GetObject" requests to the relay server, cycling through the
//     records;
//   - echo: the same requests to a channel of the server process that
//     answers them at once on its reactor thread with a record of the same
//     size (the protocol's own floor for this exchange: the relay adds its
//     request pool, session and volume to it);
//   - bare: N bare OpenSSL pairs (TLS 1.3, the suite two OpenSSL 3 peers
//     negotiate) over TCP pairs, a server thread each, moving the same
//     bytes: a request of the relay request's wire size answered by a
//     reply of the relay answer's wire size.
//   Counters: the three rates, "relay_over_bare" (goal: at least 0.5),
//   "relay_over_echo", "echo_over_bare", and this (client) process's CPU
//   time per round trip.
// - BM_RelaySave/N: N relay channels make lock-step "SaveObject" round
//   trips (records of the same size as the reads) against N threads saving
//   the same records directly on a volume like the server's in this
//   process (blocking saves with the owner's token). Counters
//   "relay_saves/s", "direct_saves/s" and "relay_over_direct" (goal: at
//   least 0.7).
//
// Report the medians over --benchmark_repetitions=3 or more.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ace/INET_Addr.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buf/zrbuf.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "handshake/zrprotoauthbackend.h"
#include "localvolume/zrlocalvolume.h"
#include "login/zrauthtoken.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrobjectfactory.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "record/zrrecord.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrrelaymessagetypes.h"
#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrvolumerelayserverconfig.h"
#include "session/zrvolumemanager.h"
#include "task/zrcountdown.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrbaretls.h"
#include "test_support/zrfixedlogins.h"
#include "test_support/zrmanagersetup.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestauthbackend.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrvolumerig.h"
#include "text/zrunicode.h"
#include "util/zrtimeutil.h"

namespace relay_bench {
namespace {

constexpr int32_t kBucket = zrtest::kRigUserId;
constexpr uint32_t kVolumeId = 7;
constexpr int kRecords = 1000;
constexpr int kRoundTripsPerBlock = 300;
constexpr wchar_t kAgent[] = L"relaybench";
constexpr wchar_t kUser[] = L"owner";
constexpr wchar_t kPassword[] = L"bench password";
constexpr auto kAnswerLimit = std::chrono::seconds(30);

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "relay_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

ZrDsId recordPath(int n) { return ZrDsId(L"/zr/" + std::to_wstring(kBucket) + L"/r" + std::to_wstring(n % kRecords)); }

ZrRecord recordAt(int n) {
  ZrDatastoreObject object;
  object.setDsId(recordPath(n));
  object.setName(L"record " + std::to_wstring(n % kRecords));
  return object.getRecord();
}

ZrAuthToken ownerToken() {
  ZrAuthToken token;
  token.setUserId(kBucket);
  return token;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this process (every thread), in microseconds.
double processCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs fn(i) on n threads at once and returns the time until all are done.
Clock::duration onThreads(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (std::thread& thread : threads) thread.join();
  return Clock::now() - start;
}

// Real time and this process's CPU time of the blocks of one part.
struct BlockCost {
  Clock::duration real{};
  double cpuMicros = 0;
  void add(const std::function<Clock::duration()>& block) {
    const double before = processCpuMicros();
    real += block();
    cpuMicros += processCpuMicros() - before;
  }
};

// ------------------------------------------------------------ bare TLS

// One TLS 1.3 connection over a TCP pair with a server thread that answers
// each request of requestBytes with a reply of replyBytes.
class EchoingTlsPair {
 public:
  EchoingTlsPair(size_t requestBytes, size_t replyBytes) : m_request(requestBytes, 'q'), m_reply(replyBytes, 'a') {
    m_peer = std::thread([this] {
      std::vector<char> request(m_request.size());
      while (zrtest::tlsReadExactly(m_pair.server(), request.data(), request.size())) {
        if (!zrtest::tlsWriteAll(m_pair.server(), m_reply.data(), m_reply.size())) return;
      }
    });
  }
  ~EchoingTlsPair() {
    m_pair.closeClient();
    m_peer.join();
  }
  EchoingTlsPair(const EchoingTlsPair&) = delete;
  EchoingTlsPair& operator=(const EchoingTlsPair&) = delete;

  void roundTrips(int count) {
    std::vector<char> reply(m_reply.size());
    for (int i = 0; i < count; ++i) {
      if (!zrtest::tlsWriteAll(m_pair.client(), m_request.data(), m_request.size()) ||
          !zrtest::tlsReadExactly(m_pair.client(), reply.data(), reply.size())) {
        die("bare round trip");
      }
    }
  }

 private:
  const std::string m_request;
  const std::string m_reply;
  const zrtest::BareTlsPair m_pair;
  std::thread m_peer;
};

// ------------------------------------------------------------ the relay

// The protocol's floor for the same exchange: a channel type of the server
// process ("RelayBenchEcho") that answers "GetObject" at once on the
// server's reactor thread with a record of the relay answer's size, with
// no pool, session or volume in between.
constexpr wchar_t kEchoType[] = L"RelayBenchEcho";

class EchoServerChannel : public ZrMessageChannel {
 public:
  EchoServerChannel() : m_handler(this) { registerRequestHandler(&m_handler); }
  ~EchoServerChannel() override { removeRequestHandler(&m_handler); }
  EchoServerChannel(const EchoServerChannel&) = delete;
  EchoServerChannel& operator=(const EchoServerChannel&) = delete;

 private:
  class Handler : public ZrRequestHandlerT<ZrMessageChannel, ZrPathMsg> {
   public:
    explicit Handler(ZrMessageChannel* channel) : ZrRequestHandlerT(zr_relay::kGetObject, channel) {}
    void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrPathMsg>, ZrConnection* connection) override {
      ZrDatastoreMsg body(std::make_unique<ZrRecord>(recordAt(0)), 0, 0, 0);
      getChannel()->sendMessage(
          std::make_unique<ZrMessage>(*getChannel(), body, header.m_strType, ZrMessageHeader::kReply, header.m_msgID),
          connection, true);
    }
  };
  Handler m_handler;
};

// The client end of one relay (or echo) channel: lock-step round trips.
class RelayChannel : public ZrMessageChannel {
 public:
  explicit RelayChannel(std::wstring peerType) : m_peerType(std::move(peerType)) {}
  std::wstring getTypeName() const override { return m_peerType; }
  void channelOpened(ZrConnection* connection) override {
    ZrMessageChannel::channelOpened(connection);
    m_opened.decrement();
  }
  bool waitOpened() { return m_opened.waitUntil(ACE_OS::gettimeofday() + ACE_Time_Value(kAnswerLimit.count())); }

  // Sends the request and waits for its answer. The previous answer's
  // handler goes first: removing it from its own callback would wait for
  // the locks the reactor holds while it runs.
  void roundTrip(const wchar_t* type, ZrObject& body) {
    if (m_answeredId != 0) removeResponseHandler(m_answeredId);
    m_answeredId = 0;
    m_answered.setCount(1);
    const int32_t id = sendRequest(std::make_unique<ZrMessage>(*this, body, type, 0, 0),
                                   std::make_unique<Answer>(type, m_answered), nullptr, true);
    if (id == 0 || !m_answered.waitUntil(ACE_OS::gettimeofday() + ACE_Time_Value(kAnswerLimit.count()))) {
      die("no relay answer");
    }
    m_answeredId = id;
  }

 private:
  class Answer : public ZrResponseHandler {
   public:
    Answer(const wchar_t* type, ZrCountdown& answered) : ZrResponseHandler(type), m_answered(answered) {}
    void handle(ZrMessage&, ZrConnection*) override { m_answered.decrement(); }

   private:
    ZrCountdown& m_answered;
  };

  const std::wstring m_peerType;
  ZrCountdown m_opened{1};
  ZrCountdown m_answered{0};
  int32_t m_answeredId = 0;
};

// A server volume on a memory database holding the kRecords records.
class BenchVolume {
 public:
  BenchVolume() {
    zrtest::prepareTypes();
    zrRegisterMessageObjectTypes();
    ZrThreadTaskManager::getDefault()->start();
    auto db = std::make_unique<ZrMemDatabase>();
    if (!zrtest::seedRecords(*db, false,
                             {{zrtest::volumeInfoPath(),
                               zrtest::volumeInfo(kVolumeId, 12000, ZrLocalVolume::kSchemaVersion).getRecord()}})) {
      die("volume info");
    }
    m_rig.build(std::move(db), kVolumeId, true);
    m_rig.volume->open();
    for (int n = 0; n < kRecords; ++n) {
      ZrRecord record = recordAt(n);
      if (m_rig.volume->saveRecord(ownerToken(), record, 0) != ZrVolume::OK) die("seed record");
    }
  }
  ZrLocalVolume& volume() { return *m_rig.volume; }

 private:
  zrtest::VolumeRig m_rig;
};

// The certificates both processes use, passed to the server process by
// file name.
constexpr char kServerFdsVar[] = "ZR_RELAY_BENCH_SERVER";
constexpr char kCaVar[] = "ZR_RELAY_BENCH_CA";
constexpr char kCertVar[] = "ZR_RELAY_BENCH_CERT";
constexpr char kKeyVar[] = "ZR_RELAY_BENCH_KEY";
// Where the server process finds its two pipes.
constexpr int kPortFd = 3;
constexpr int kControlFd = 4;

// A connection manager on a reactor thread of its own, with the test
// certificates, logging on as the owner.
class Endpoint {
 public:
  explicit Endpoint(const zrtest::TestCerts& certs)
      : m_logins(L"nimbulark.com", kUser, kPassword, [] { die("login refused"); }) {
    zrtest::prepareTypes();
    zrRegisterMessageObjectTypes();
    zrtest::startProtocolAsAgent(kAgent);
    ZrConnectionManager::Options options;
    options.reactor = m_reactor.get();
    options.registerForConfiguration = false;
    m_manager = std::make_unique<ZrConnectionManager>(options);
    zrtest::loadTestCertificates(*m_manager, certs);
  }
  ~Endpoint() {
    m_manager->stop();
    const auto deadline = Clock::now() + kAnswerLimit;
    while ((m_manager->sharedCount() != 0 || m_manager->unsharedCount() != 0) && Clock::now() < deadline) {
      zr::sleepMillis(1);
    }
    m_manager.reset();
    m_reactor.stop();
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  ZrConnectionManager& manager() { return *m_manager; }
  ZrLoginHandler* logins() { return &m_logins; }

 private:
  zrtest::ReactorThread m_reactor;
  zrtest::FixedLogins m_logins;
  std::unique_ptr<ZrConnectionManager> m_manager;
};

// The server process's work: the volume mounted in the process's volume
// manager and a listening manager whose peers log on as the owner; writes
// its TLS port to kPortFd and serves until kControlFd reaches its end.
void serveRelay() {
  zrtest::TestCerts certs;
  certs.ca.cert = std::getenv(kCaVar);
  certs.localhost.cert = std::getenv(kCertVar);
  certs.localhost.key = std::getenv(kKeyVar);
  BenchVolume volume;
  ZrVolumeManager::instance()->mountVolume(ZrDsId(L"/"), &volume.volume());
  ZrVolumeRelayServerConfig::instance()->setFairnessEnabled(false);
  zrtest::TestAuthBackend backend(kUser, kBucket, kPassword);
  ZrProtoAuthBackend::install(&backend);
  {
    Endpoint server(certs);
    ZrProtocolManager::instance()->allowPeerChannelType(ZrVolumeRelayServer::kTypeName);
    zrRegisterObjectFactory<EchoServerChannel>(kEchoType, L"ZrMessageChannel");
    ZrProtocolManager::instance()->allowPeerChannelType(kEchoType);
    zrtest::listenOnLoopback(server.manager());
    ACE_INET_Addr bound;
    if (!server.manager().getListenAddress(true, bound)) die("listen");
    const uint16_t port = bound.get_port_number();
    if (::write(kPortFd, &port, sizeof port) != sizeof port) die("port");
    char byte = 0;
    while (::read(kControlFd, &byte, 1) > 0) {
    }
  }
  ZrVolumeManager::instance()->stop();
  ZrProtoAuthBackend::install(nullptr);
}

void BM_RelayServerProcess(benchmark::State& state) {
  for (auto _ : state) serveRelay();
}

// Registered only in the server process, which runs it alone.
[[maybe_unused]] const bool s_serverRegistered = [] {
  if (std::getenv(kServerFdsVar) != nullptr) {
    benchmark::RegisterBenchmark("BM_RelayServerProcess", BM_RelayServerProcess)->Iterations(1);
  }
  return true;
}();

// This binary run as the relay server (BM_RelayServerProcess), and the
// TLS port it listens on. The destructor ends it and waits for it.
class ServerProcess {
 public:
  explicit ServerProcess(const zrtest::TestCerts& certs) {
    int portPipe[2];
    int controlPipe[2];
    if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(controlPipe, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, portPipe[1], kPortFd);
    posix_spawn_file_actions_adddup2(&actions, controlPipe[0], kControlFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::string filter = "--benchmark_filter=BM_RelayServerProcess";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kServerFdsVar) + "=1");
    env.push_back(std::string(kCaVar) + "=" + certs.ca.cert);
    env.push_back(std::string(kCertVar) + "=" + certs.localhost.cert);
    env.push_back(std::string(kKeyVar) + "=" + certs.localhost.key);
    std::vector<char*> envp;
    for (std::string& text : env) envp.push_back(text.data());
    envp.push_back(nullptr);
    if (posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(portPipe[1]);
    ::close(controlPipe[0]);
    m_control = controlPipe[1];
    if (::read(portPipe[0], &m_port, sizeof m_port) != sizeof m_port) die("server port");
    ::close(portPipe[0]);
  }
  ~ServerProcess() {
    ::close(m_control);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_control = -1;
  uint16_t m_port = 0;
};

// n relay channels and n echo channels, each on a TLS connection of its
// own, to a relay server in a process of its own.
class RelayRig {
 public:
  explicit RelayRig(int channels)
      : m_certs(zrtest::TestCerts::generate(m_dir.path())), m_server(m_certs), m_client(m_certs) {
    m_client.manager().start();
    for (int i = 0; i < channels; ++i) {
      m_relays.push_back(open(ZrVolumeRelayServer::kTypeName));
      m_echoes.push_back(open(kEchoType));
    }
  }
  ~RelayRig() {
    for (auto& channel : m_relays) channel->close(nullptr, true);
    for (auto& channel : m_echoes) channel->close(nullptr, true);
  }
  RelayRig(const RelayRig&) = delete;
  RelayRig& operator=(const RelayRig&) = delete;

  RelayChannel& relay(int i) { return *m_relays[static_cast<size_t>(i)]; }
  RelayChannel& echo(int i) { return *m_echoes[static_cast<size_t>(i)]; }

 private:
  std::unique_ptr<RelayChannel> open(const wchar_t* peerType) {
    auto channel = std::make_unique<RelayChannel>(peerType);
    channel->setClientSide(true);
    m_client.manager().attachChannel(ZrServerAddress(L"localhost", m_server.port(), true), channel.get(), false, 0,
                                     m_client.logins());
    ZrConnectionRef connection = channel->getConnection();
    if (!connection) die("no connection");
    connection->getProtoChannel()->connectChannel(channel.get());
    if (!channel->waitOpened()) die("channel not opened");
    return channel;
  }

  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  ServerProcess m_server;
  std::vector<std::unique_ptr<RelayChannel>> m_relays;
  std::vector<std::unique_ptr<RelayChannel>> m_echoes;
  // Goes before the channels it serves.
  Endpoint m_client;
};

// The wire sizes of a relay "GetObject" request and of its answer.
std::pair<size_t, size_t> getObjectWireBytes() {
  ZrMessageChannel channel;
  channel.setChannelID(1);
  ZrPathMsg path(ownerToken(), recordPath(0), 0, 0, 0);
  const ZrMessage request(channel, path, zr_relay::kGetObject, 0, 1);
  ZrRecord record = recordAt(0);
  ZrDatastoreMsg body(std::make_unique<ZrRecord>(record), 0, 0, 0);
  const ZrMessage answer(channel, body, zr_relay::kGetObject, ZrMessageHeader::kReply, 1);
  const auto size = [](const ZrMessage& message) {
    ZrBuf buf(4096, true);
    ZrBufPosition writer(buf);
    message.write(writer);
    return static_cast<size_t>(buf.dataSize());
  };
  return {size(request), size(answer)};
}

void BM_RelayGetRecord(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  RelayRig rig(channels);
  const auto [requestBytes, replyBytes] = getObjectWireBytes();
  std::vector<std::unique_ptr<EchoingTlsPair>> pairs;
  for (int i = 0; i < channels; ++i) pairs.push_back(std::make_unique<EchoingTlsPair>(requestBytes, replyBytes));
  state.SetLabel("request " + std::to_string(requestBytes) + " B, answer " + std::to_string(replyBytes) + " B");

  BlockCost relay, echo, bare;
  const auto protocolBlock = [&](BlockCost& cost, RelayChannel& (RelayRig::*pick)(int)) {
    cost.add([&] {
      return onThreads(channels, [&](int i) {
        RelayChannel& channel = (rig.*pick)(i);
        for (int n = 0; n < kRoundTripsPerBlock; ++n) {
          ZrPathMsg body(ownerToken(), recordPath(i * kRoundTripsPerBlock + n), 0, 0, 0);
          channel.roundTrip(zr_relay::kGetObject, body);
        }
      });
    });
  };
  const std::function<void()> blocks[] = {
      [&] { protocolBlock(relay, &RelayRig::relay); },
      [&] { protocolBlock(echo, &RelayRig::echo); },
      [&] {
        bare.add(
            [&] { return onThreads(channels, [&](int i) { pairs[size_t(i)]->roundTrips(kRoundTripsPerBlock); }); });
      },
  };
  int64_t perPart = 0;
  size_t first = 0;
  for (auto _ : state) {
    // Each part goes first in turn.
    for (size_t k = 0; k < std::size(blocks); ++k) blocks[(first + k) % std::size(blocks)]();
    first = (first + 1) % std::size(blocks);
    perPart += int64_t{channels} * kRoundTripsPerBlock;
  }
  const double relayRate = double(perPart) / secondsOf(relay.real);
  const double echoRate = double(perPart) / secondsOf(echo.real);
  const double bareRate = double(perPart) / secondsOf(bare.real);
  state.counters["relay_rt/s"] = relayRate;
  state.counters["echo_rt/s"] = echoRate;
  state.counters["bare_rt/s"] = bareRate;
  state.counters["relay_over_bare"] = relayRate / bareRate;
  state.counters["relay_over_echo"] = relayRate / echoRate;
  state.counters["echo_over_bare"] = echoRate / bareRate;
  state.counters["relay_client_cpu_us/rt"] = relay.cpuMicros / double(perPart);
  state.counters["bare_cpu_us/rt"] = bare.cpuMicros / double(perPart);
  state.SetItemsProcessed(3 * perPart);
}

void BM_RelaySave(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  RelayRig rig(channels);
  BenchVolume local;
  BlockCost relay, direct;
  int64_t perHalf = 0;
  bool directFirst = false;
  const auto relayBlock = [&] {
    relay.add([&] {
      return onThreads(channels, [&](int i) {
        RelayChannel& channel = rig.relay(i);
        for (int n = 0; n < kRoundTripsPerBlock; ++n) {
          const ZrRecord record = recordAt(i * kRoundTripsPerBlock + n);
          ZrDatastoreMsg body(ownerToken(), &record, 0, 0);
          channel.roundTrip(zr_relay::kSaveObject, body);
        }
      });
    });
  };
  const auto directBlock = [&] {
    direct.add([&] {
      return onThreads(channels, [&](int i) {
        for (int n = 0; n < kRoundTripsPerBlock; ++n) {
          ZrRecord record = recordAt(i * kRoundTripsPerBlock + n);
          if (local.volume().saveRecord(ownerToken(), record, 0) != ZrVolume::OK) die("direct save");
        }
      });
    });
  };
  for (auto _ : state) {
    if (directFirst) {
      directBlock();
      relayBlock();
    } else {
      relayBlock();
      directBlock();
    }
    directFirst = !directFirst;
    perHalf += int64_t{channels} * kRoundTripsPerBlock;
  }
  const double relayRate = double(perHalf) / secondsOf(relay.real);
  const double directRate = double(perHalf) / secondsOf(direct.real);
  state.counters["relay_saves/s"] = relayRate;
  state.counters["direct_saves/s"] = directRate;
  state.counters["relay_over_direct"] = relayRate / directRate;
  state.counters["direct_cpu_us/save"] = direct.cpuMicros / double(perHalf);
  state.SetItemsProcessed(2 * perHalf);
}

BENCHMARK(BM_RelayGetRecord)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelaySave)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace relay_bench
