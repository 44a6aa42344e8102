// The remote volume against the bare TLS floor and the service's own
// volume, over TLS on 127.0.0.1. The service runs in a process of its own
// (this binary, started again to run BM_RemoteVolumeServerProcess alone): a
// relay server channel per client connection, serving a server volume on a
// memory database, with its own reactor thread and pools. The client side
// is a real ZrRemoteVolume whose channels live on a connection manager with
// a reactor thread of its own, every channel on a TLS connection of its own,
// logged in as the bucket's owner. Connections, logins, handshakes and the
// seeding of the records happen before the timed blocks. Within each row the
// parts are measured side by side: blocks alternate between them (each goes
// first in turn), so all see the same machine load.
//
// - BM_RemoteGetRecord/N: a remote volume with N channels over a service
//   holding kReadRecords records, in three parts:
//   - blocking: N threads, each with a session key of its own (so a channel
//     of its own), make kReadsPerBlock blocking getRecord calls, cycling
//     through the records; each call's latency is kept;
//   - async: per channel, kReadWindow asynchronous getRecord calls are kept
//     outstanding (a listener issues the next read from the callback of an
//     answered one) until kReadsPerBlock reads were answered;
//   - bare: N bare OpenSSL pairs (TLS 1.3) over TCP pairs, a server thread
//     each, making kReadsPerBlock lock-step round trips of the relay
//     request's and answer's wire sizes.
//   Counters: "blocking_p50_us" and "blocking_p99_us" (over every call of
//   the row), the three rates, "blocking_over_bare" and "async_over_bare"
//   (goal: at least 0.4), and this (client) process's CPU time per read.
// - BM_RemoteQueryStream: an executed query over the bucket, which holds
//   kStreamRecords records, through a one-channel remote volume against
//   the same query executed on a volume like the service's in this
//   process. Every result reaches a listener that counts it; execute
//   returns once every callback has run. Counters "remote_records/s",
//   "direct_records/s" and "remote_over_direct" (goal: at least 0.5).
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

#include <algorithm>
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
#include "object/zrobjectmanager.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotocolmanager.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "record/zrrecord.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrrelaymessagetypes.h"
#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrvolumerelayserverconfig.h"
#include "remotevolume/zrremotevolume.h"
#include "remotevolume/zrvolumerelayclient.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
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
#include "util/zrtimeutil.h"

namespace remote_volume_bench {
namespace {

constexpr int32_t kBucket = zrtest::kRigUserId;
constexpr uint32_t kVolumeId = 7;
// The records the reads cycle through, and those the streamed query finds.
constexpr int kReadRecords = 1000;
constexpr int kStreamRecords = 100'000;
constexpr int kReadsPerBlock = 300;
// Asynchronous reads kept outstanding per channel.
constexpr int kReadWindow = 16;
constexpr wchar_t kAgent[] = L"remotevolumebench";
constexpr wchar_t kUser[] = L"owner";
constexpr wchar_t kPassword[] = L"bench password";
constexpr auto kAnswerLimit = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "remote_volume_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

ZrDsId bucketPath() { return ZrDsId(L"/zr/" + std::to_wstring(kBucket)); }
ZrDsId recordPath(int n) { return ZrDsId(L"/zr/" + std::to_wstring(kBucket) + L"/r" + std::to_wstring(n)); }

ZrRecord recordAt(int n) {
  ZrDatastoreObject object;
  object.setDsId(recordPath(n));
  object.setName(L"record " + std::to_wstring(n));
  return object.getRecord();
}

ZrAuthToken ownerToken(uint32_t sessionKey = 0) {
  ZrAuthToken token;
  token.setUserId(kBucket);
  token.setSessionKey(sessionKey);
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

// The value below which the fraction q of the sorted samples lie.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(q * double(sorted.size())));
  return sorted[at];
}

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

// ------------------------------------------------------------ volumes

// A server volume on a memory database holding records r0 .. r(count - 1)
// of the owner's bucket.
class BenchVolume {
 public:
  explicit BenchVolume(int records) {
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
    // A server volume takes no batched saves.
    for (int n = 0; n < records; ++n) {
      ZrRecord record = recordAt(n);
      if (m_rig.volume->saveRecord(ownerToken(), record, 0) != ZrVolume::OK) die("seed record");
    }
  }
  ZrLocalVolume& volume() { return *m_rig.volume; }

 private:
  zrtest::VolumeRig m_rig;
};

// ------------------------------------------------------------ processes

// The certificates both processes use, passed to the server process by
// file name, and the number of records it holds.
constexpr char kServerVar[] = "ZR_RV_BENCH_SERVER";
constexpr char kRecordsVar[] = "ZR_RV_BENCH_RECORDS";
constexpr char kCaVar[] = "ZR_RV_BENCH_CA";
constexpr char kCertVar[] = "ZR_RV_BENCH_CERT";
constexpr char kKeyVar[] = "ZR_RV_BENCH_KEY";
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
void serveVolume() {
  zrtest::TestCerts certs;
  certs.ca.cert = std::getenv(kCaVar);
  certs.localhost.cert = std::getenv(kCertVar);
  certs.localhost.key = std::getenv(kKeyVar);
  BenchVolume volume(std::atoi(std::getenv(kRecordsVar)));
  ZrVolumeManager::instance()->mountVolume(ZrDsId(L"/"), &volume.volume());
  ZrVolumeRelayServerConfig::instance()->setFairnessEnabled(false);
  zrtest::TestAuthBackend backend(kUser, kBucket, kPassword);
  ZrProtoAuthBackend::install(&backend);
  {
    Endpoint server(certs);
    ZrProtocolManager::instance()->allowPeerChannelType(ZrVolumeRelayServer::kTypeName);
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

void BM_RemoteVolumeServerProcess(benchmark::State& state) {
  for (auto _ : state) serveVolume();
}

// Registered only in the server process, which runs it alone.
[[maybe_unused]] const bool s_serverRegistered = [] {
  if (std::getenv(kServerVar) != nullptr) {
    benchmark::RegisterBenchmark("BM_RemoteVolumeServerProcess", BM_RemoteVolumeServerProcess)->Iterations(1);
  }
  return true;
}();

// This binary run as the service (BM_RemoteVolumeServerProcess) over the
// records, and the TLS port it listens on. portWhenReady waits until it
// listens (its records seeded); the destructor ends it and waits for it.
class ServerProcess {
 public:
  ServerProcess(const zrtest::TestCerts& certs, int records) {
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
    std::string filter = "--benchmark_filter=BM_RemoteVolumeServerProcess";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kServerVar) + "=1");
    env.push_back(std::string(kRecordsVar) + "=" + std::to_string(records));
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
    m_portPipe = portPipe[0];
    m_control = controlPipe[1];
  }
  ~ServerProcess() {
    if (m_portPipe >= 0) ::close(m_portPipe);
    ::close(m_control);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t portWhenReady() {
    if (m_portPipe >= 0) {
      if (::read(m_portPipe, &m_port, sizeof m_port) != sizeof m_port) die("server port");
      ::close(m_portPipe);
      m_portPipe = -1;
    }
    return m_port;
  }

 private:
  pid_t m_pid = -1;
  int m_portPipe = -1;
  int m_control = -1;
  uint16_t m_port = 0;
};

// A remote volume of n channels, every channel open, to a service holding
// the records in a process of its own. Before the service is waited for,
// beforeConnect runs here (so that work of this process overlaps the
// service's seeding).
class RemoteRig {
 public:
  RemoteRig(int channels, int records, const std::function<void()>& beforeConnect = {})
      : m_certs(zrtest::TestCerts::generate(m_dir.path())), m_server(m_certs, records), m_client(m_certs) {
    ZrThreadTaskManager::getDefault()->start();
    if (beforeConnect) beforeConnect();
    const uint16_t port = m_server.portWhenReady();
    m_client.manager().start();
    ZrRemoteVolume::Options options;
    options.channelHost = &m_client.manager();
    options.reportDependency = [](const std::wstring&, uint16_t, bool) {};
    options.endProcess = [](int) { die("service refused"); };
    m_volume = std::make_unique<ZrRemoteVolume>(channels, std::move(options));
    m_volume->setServerAddress(ZrServerAddress(L"localhost", port, true));
    m_volume->setLoginHandler(m_client.logins());
    m_volume->connect(false, false);
    const auto deadline = Clock::now() + kAnswerLimit;
    while (!allOpen()) {
      if (Clock::now() > deadline) die("channels not opened");
      zr::sleepMillis(1);
    }
  }
  ~RemoteRig() {
    m_volume->closeChannels();
    m_volume.reset();
  }
  RemoteRig(const RemoteRig&) = delete;
  RemoteRig& operator=(const RemoteRig&) = delete;

  ZrRemoteVolume& volume() { return *m_volume; }

 private:
  bool allOpen() const {
    for (int32_t i = 0; i < m_volume->getChannelCount(); ++i) {
      if (m_volume->getChannel(size_t(i)).getState() != ZrMessageChannel::CHANSTATE_OPEN) return false;
    }
    return true;
  }

  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  ServerProcess m_server;
  Endpoint m_client;
  // Goes before the manager its channels live on.
  std::unique_ptr<ZrRemoteVolume> m_volume;
};

// ------------------------------------------------------------ reads

// Keeps kReadWindow reads of one session key outstanding until `total`
// were answered: each answer issues the next read from its callback.
// Callbacks run one at a time on the listener's serial group.
class WindowedReader : public ZrDatastoreResponseListener {
 public:
  WindowedReader(ZrVolume& volume, uint32_t sessionKey)
      : ZrDatastoreResponseListener(static_cast<ZrTaskManager*>(nullptr)),
        m_volume(volume),
        m_token(ownerToken(sessionKey)),
        m_offset(int(sessionKey) * kReadsPerBlock) {}
  ~WindowedReader() override { shutdown(); }
  WindowedReader(const WindowedReader&) = delete;
  WindowedReader& operator=(const WindowedReader&) = delete;

  // Issues the first window; wait with done().
  void start(int total) {
    m_total = total;
    m_issued = 0;
    m_answered = 0;
    m_done.setCount(1);
    // The gate is closed again while the window goes out, so that no
    // callback issues a read beside this thread.
    getGate().setCount(1);
    for (int i = 0; i < std::min(kReadWindow, total); ++i) issue();
    openGate();
  }
  bool waitDone() { return m_done.waitUntil(ACE_OS::gettimeofday() + ACE_Time_Value(kAnswerLimit.count())); }

  void getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    if (status != ZrVolume::OK || record == nullptr) die("asynchronous read failed");
    if (++m_answered == m_total) {
      m_done.decrement();
      return;
    }
    if (m_issued < m_total) issue();
  }

 private:
  void issue() { m_volume.getRecord(m_token, recordPath((m_offset + m_issued++) % kReadRecords), this); }

  ZrVolume& m_volume;
  const ZrAuthToken m_token;
  const int m_offset;
  // Written by start with the gate closed, then by the callbacks, which
  // run one at a time behind the gate.
  int m_issued = 0;
  int m_total = 0;
  int m_answered = 0;
  ZrCountdown m_done{0};
};

void BM_RemoteGetRecord(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  RemoteRig rig(channels, kReadRecords);
  ZrRemoteVolume& volume = rig.volume();
  const auto [requestBytes, replyBytes] = getObjectWireBytes();
  std::vector<std::unique_ptr<EchoingTlsPair>> pairs;
  std::vector<std::unique_ptr<WindowedReader>> readers;
  for (int i = 0; i < channels; ++i) {
    pairs.push_back(std::make_unique<EchoingTlsPair>(requestBytes, replyBytes));
    readers.push_back(std::make_unique<WindowedReader>(volume, uint32_t(i)));
  }
  state.SetLabel("request " + std::to_string(requestBytes) + " B, answer " + std::to_string(replyBytes) + " B");

  std::vector<std::vector<double>> latencies(static_cast<size_t>(channels));
  BlockCost blocking, async, bare;
  const std::function<void()> blocks[] = {
      [&] {
        blocking.add([&] {
          return onThreads(channels, [&](int i) {
            const ZrAuthToken token = ownerToken(uint32_t(i));
            std::vector<double>& kept = latencies[size_t(i)];
            for (int n = 0; n < kReadsPerBlock; ++n) {
              std::unique_ptr<ZrRecord> record;
              const Clock::time_point start = Clock::now();
              const int32_t status =
                  volume.getRecord(token, recordPath((i * kReadsPerBlock + n) % kReadRecords), record);
              kept.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
              if (status != ZrVolume::OK || record == nullptr) die("blocking read failed");
            }
          });
        });
      },
      [&] {
        async.add([&] {
          const Clock::time_point start = Clock::now();
          for (auto& reader : readers) reader->start(kReadsPerBlock);
          for (auto& reader : readers) {
            if (!reader->waitDone()) die("asynchronous reads not answered");
          }
          return Clock::now() - start;
        });
      },
      [&] {
        bare.add([&] { return onThreads(channels, [&](int i) { pairs[size_t(i)]->roundTrips(kReadsPerBlock); }); });
      },
  };
  int64_t perPart = 0;
  size_t first = 0;
  for (auto _ : state) {
    // Each part goes first in turn.
    for (size_t k = 0; k < std::size(blocks); ++k) blocks[(first + k) % std::size(blocks)]();
    first = (first + 1) % std::size(blocks);
    perPart += int64_t{channels} * kReadsPerBlock;
  }
  std::vector<double> all;
  for (const auto& kept : latencies) all.insert(all.end(), kept.begin(), kept.end());
  std::sort(all.begin(), all.end());
  const double blockingRate = double(perPart) / secondsOf(blocking.real);
  const double asyncRate = double(perPart) / secondsOf(async.real);
  const double bareRate = double(perPart) / secondsOf(bare.real);
  state.counters["blocking_p50_us"] = quantile(all, 0.5);
  state.counters["blocking_p99_us"] = quantile(all, 0.99);
  state.counters["blocking_reads/s"] = blockingRate;
  state.counters["async_reads/s"] = asyncRate;
  state.counters["bare_rt/s"] = bareRate;
  state.counters["blocking_over_bare"] = blockingRate / bareRate;
  state.counters["async_over_bare"] = asyncRate / bareRate;
  state.counters["blocking_cpu_us/read"] = blocking.cpuMicros / double(perPart);
  state.counters["async_cpu_us/read"] = async.cpuMicros / double(perPart);
  state.counters["bare_cpu_us/rt"] = bare.cpuMicros / double(perPart);
  state.SetItemsProcessed(3 * perPart);
}

// ------------------------------------------------------------ queries

// Counts the records an executed query reports. Its callbacks run one at a
// time on its group; execute returns after the last one ran.
class CountingListener : public ZrQueryListener {
 public:
  using ZrQueryListener::handleUpdate;
  explicit CountingListener(ZrQuerySession* session) : ZrQueryListener(session) {}
  void handleUpdate(std::unique_ptr<ZrRecord>, std::unique_ptr<ZrRecordChanges>, bool) override { ++m_records; }
  void handleError() override { ++m_errors; }
  int64_t records() const { return m_records; }
  int64_t errors() const { return m_errors; }

 private:
  std::atomic<int64_t> m_records{0};
  std::atomic<int64_t> m_errors{0};
};

// Executes the query over every datastore object of the bucket on the
// volume and returns how long it took; the row fails unless every record
// came and no error.
Clock::duration streamQuery(ZrVolume& volume) {
  ZrDatastoreSession session(&volume, nullptr);
  session.openWithSessionKey(ownerToken(), 0);
  ZrQuery query(&session, bucketPath(), 0);
  query.addTest(ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType(), nullptr);
  CountingListener listener(&session);
  const Clock::time_point start = Clock::now();
  query.execute(&listener, ZrQuery::kDefaultNotifyMask);
  const Clock::duration took = Clock::now() - start;
  if (listener.errors() != 0 || listener.records() != kStreamRecords) {
    std::fprintf(stderr, "remote_volume_bench: %lld records, %lld errors\n", static_cast<long long>(listener.records()),
                 static_cast<long long>(listener.errors()));
    die("query incomplete");
  }
  return took;
}

void BM_RemoteQueryStream(benchmark::State& state) {
  // The local volume is seeded while the service seeds its own.
  std::unique_ptr<BenchVolume> local;
  RemoteRig rig(1, kStreamRecords, [&] { local = std::make_unique<BenchVolume>(kStreamRecords); });
  BlockCost remote, direct;
  int64_t perHalf = 0;
  bool directFirst = false;
  const auto remoteBlock = [&] { remote.add([&] { return streamQuery(rig.volume()); }); };
  const auto directBlock = [&] { direct.add([&] { return streamQuery(local->volume()); }); };
  for (auto _ : state) {
    if (directFirst) {
      directBlock();
      remoteBlock();
    } else {
      remoteBlock();
      directBlock();
    }
    directFirst = !directFirst;
    perHalf += kStreamRecords;
  }
  const double remoteRate = double(perHalf) / secondsOf(remote.real);
  const double directRate = double(perHalf) / secondsOf(direct.real);
  state.counters["remote_records/s"] = remoteRate;
  state.counters["direct_records/s"] = directRate;
  state.counters["remote_over_direct"] = remoteRate / directRate;
  state.counters["remote_client_cpu_us/record"] = remote.cpuMicros / double(perHalf);
  state.counters["direct_cpu_us/record"] = direct.cpuMicros / double(perHalf);
  state.SetItemsProcessed(2 * perHalf);
}

BENCHMARK(BM_RemoteGetRecord)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteQueryStream)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace remote_volume_bench
