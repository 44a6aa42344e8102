/*
 * Starts this same binary again as a relay service and drives it from the benchmark's process. The
 * ServiceProcess constructor passes the row, record count and certificate names in the
 * environment, and registerServiceProcess recognises them in the new process and runs serve. Two
 * pipes tie the processes together: the service reports its TLS port on one once it listens, and
 * takes the end of the other as its signal to stop. On the client side, onThreads gives each
 * channel or bare TLS pair its own thread, and the time it returns is what relaySaves and
 * BareTlsFloor::roundTrips report.
 */
#include "zrrelaybenchrig.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ace/INET_Addr.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Time_Value.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "buf/zrbuf.h"
#include "db/zrmemdatabase.h"
#include "dsobject/zrdatastoreobject.h"
#include "handshake/zrprotoauthbackend.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotocolmanager.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrrelaymessagetypes.h"
#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrvolumerelayserverconfig.h"
#include "session/zrvolumemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrmanagersetup.h"
#include "test_support/zrtestauthbackend.h"
#include "util/zrtimeutil.h"
#include "volume/zrvolume.h"

namespace zrrelaybench {
namespace {

// The row the service process runs, the certificates both processes use
// (by file name) and the records the service holds, passed to the service
// process in its environment.
constexpr char kServiceRowVar[] = "ZR_RELAY_BENCH_SERVICE";
constexpr char kRecordsVar[] = "ZR_RELAY_BENCH_RECORDS";
constexpr char kCaVar[] = "ZR_RELAY_BENCH_CA";
constexpr char kCertVar[] = "ZR_RELAY_BENCH_CERT";
constexpr char kKeyVar[] = "ZR_RELAY_BENCH_KEY";
// Where the service process finds its two pipes.
constexpr int kPortFd = 3;
constexpr int kControlFd = 4;
// Room for a relay message's bytes when measuring its wire size, and for
// the path of this binary.
constexpr size_t kWireBufferBytes = 4096;
constexpr size_t kExePathBytes = 4096;
// The change ids the service's volume has reserved.
constexpr int64_t kChangeIdsSaved = 12000;

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this process (every thread), in microseconds.
double processCpuMicros() {
  // RUSAGE_SELF leaves out child processes, so the service's CPU time is not counted. For example,
  // 1.5 s user and 2.25 s system time give 3e6 + 750000 = 3750000 microseconds.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The wire sizes of a relay "GetObject" request and of its answer.
std::pair<size_t, size_t> getObjectWireBytes() {
  // This channel is never connected; the messages just need one to be built on. Both are written
  // to a buffer and measured there, so the sizes exclude what TLS adds.
  ZrMessageChannel channel;
  channel.setChannelID(1);
  ZrPathMsg path(ownerToken(), recordPath(0), 0, 0, 0);
  const ZrMessage request(channel, path, zr_relay::kGetObject, 0, 1);
  ZrRecord record = recordAt(0);
  ZrDatastoreMsg body(std::make_unique<ZrRecord>(record), 0, 0, 0);
  const ZrMessage answer(channel, body, zr_relay::kGetObject, ZrMessageHeader::kReply, 1);
  const auto size = [](const ZrMessage& message) {
    ZrBuf buf(kWireBufferBytes, true);
    ZrBufPosition writer(buf);
    message.write(writer);
    return static_cast<size_t>(buf.dataSize());
  };
  return {size(request), size(answer)};
}

// The service process's work: the volume mounted in the process's volume
// manager and a listening endpoint whose peers log on as the owner; writes
// its TLS port to kPortFd and serves until kControlFd reaches its end.
void serve(const wchar_t* agent, const std::function<void()>& registerChannels) {
  zrtest::TestCerts certs;
  certs.ca.cert = std::getenv(kCaVar);
  certs.localhost.cert = std::getenv(kCertVar);
  certs.localhost.key = std::getenv(kKeyVar);
  // Declared ahead of the endpoint so that the volume outlives every connection that may use it.
  BenchVolume volume(std::atoi(std::getenv(kRecordsVar)));
  ZrVolumeManager::instance()->mountVolume(ZrDsId(L"/"), &volume.volume());
  ZrVolumeRelayServerConfig::instance()->setFairnessEnabled(false);
  zrtest::TestAuthBackend backend(kUser, kBucket, kPassword);
  ZrProtoAuthBackend::install(&backend);
  {
    // The inner scope ends the endpoint, and with it the connections, before the volume manager
    // stops and the authentication backend is uninstalled.
    Endpoint server(certs, agent);
    ZrProtocolManager::instance()->allowPeerChannelType(ZrVolumeRelayServer::kTypeName);
    if (registerChannels) registerChannels();
    zrtest::listenOnLoopback(server.manager());
    ACE_INET_Addr bound;
    if (!server.manager().getListenAddress(true, bound)) die("listen");
    const uint16_t port = bound.get_port_number();
    // The port goes out as two raw bytes in host order, which portWhenReady reads into the same
    // type. A pipe write this small is not split.
    if (::write(kPortFd, &port, sizeof port) != sizeof port) die("port");
    char byte = 0;
    // Blocks until the starting process closes its end, by its destructor or by exiting. Bytes
    // that arrive are ignored.
    while (::read(kControlFd, &byte, 1) > 0) {
    }
  }
  ZrVolumeManager::instance()->stop();
  ZrProtoAuthBackend::install(nullptr);
}

}  // namespace

// abort runs no destructors. In the service process stderr is /dev/null, so a failure there shows
// up in the benchmark's process as a port pipe that ends without a port.
void die(const char* what) {
  std::fprintf(stderr, "zr_datastore_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

ZrDsId bucketPath() { return ZrDsId(L"/zr/" + std::to_wstring(kBucket)); }

ZrDsId recordPath(int n) { return ZrDsId(L"/zr/" + std::to_wstring(kBucket) + L"/r" + std::to_wstring(n)); }

// Built from n alone, so the record measured for the bare TLS sizes has the same content as the
// seeded r0.
ZrRecord recordAt(int n) {
  ZrDatastoreObject object;
  object.setDsId(recordPath(n));
  object.setName(L"record " + std::to_wstring(n));
  return object.getRecord();
}

ZrAuthToken ownerToken(uint32_t sessionKey) {
  ZrAuthToken token;
  // The owner's user id is the bucket id.
  token.setUserId(kBucket);
  token.setSessionKey(sessionKey);
  return token;
}

// The time includes starting and joining the threads. Each thread gets its own copy of fn, but
// whatever fn captured by reference is shared, so fn must allow concurrent calls.
Clock::duration onThreads(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (std::thread& thread : threads) thread.join();
  return Clock::now() - start;
}

// Real time is what the block itself returns, so a block can leave its setup out of it. CPU time
// covers the whole call, setup included. Repeated calls add up.
void BlockCost::add(const std::function<Clock::duration()>& block) {
  const double before = processCpuMicros();
  real += block();
  cpuMicros += processCpuMicros() - before;
}

// Needs at least one added block with a nonzero time: 2000 items over 500 ms give 4000 per second.
double BlockCost::perSecond(int64_t items) const { return double(items) / secondsOf(real); }

double BlockCost::cpuMicrosPer(int64_t items) const { return cpuMicros / double(items); }

int64_t runSideBySide(benchmark::State& state, const std::vector<std::function<void()>>& blocks) {
  int64_t iterations = 0;
  size_t first = 0;
  for (auto _ : state) {
    // With three blocks the order is 0 1 2, then 1 2 0, then 2 0 1. The modulo needs a list that
    // is not empty.
    for (size_t k = 0; k < blocks.size(); ++k) blocks[(first + k) % blocks.size()]();
    first = (first + 1) % blocks.size();
    ++iterations;
  }
  return iterations;
}

// ------------------------------------------------------------ relay channels

void RelayChannel::channelOpened(ZrConnection* connection) {
  ZrMessageChannel::channelOpened(connection);
  // Takes the count from 1 to 0, which releases waitOpened, after the base class has handled the
  // opening.
  m_opened.decrement();
}

bool RelayChannel::waitOpened() {
  // waitUntil takes an absolute time, hence the current time plus the limit.
  return m_opened.waitUntil(ACE_OS::gettimeofday() + ACE_Time_Value(kAnswerLimit.count()));
}

void RelayChannel::roundTrip(const wchar_t* type, ZrObject& body) {
  if (m_answeredId != 0) removeResponseHandler(m_answeredId);
  m_answeredId = 0;
  // Armed before sending, because the answer can arrive on another thread before sendRequest
  // returns.
  m_answered.setCount(1);
  const int32_t id = sendRequest(std::make_unique<ZrMessage>(*this, body, type, 0, 0),
                                 std::make_unique<Answer>(type, m_answered), nullptr, true);
  // An id of 0 counts as a failed send and skips the wait.
  if (id == 0 || !m_answered.waitUntil(ACE_OS::gettimeofday() + ACE_Time_Value(kAnswerLimit.count()))) {
    die("no relay answer");
  }
  // Kept so that the next call can remove this handler; 0 means there is none to remove.
  m_answeredId = id;
}

Clock::duration relaySaves(const std::vector<RelayChannel*>& channels, int perChannel, const ZrAuthToken& token,
                           const std::function<ZrRecord(int)>& recordOf) {
  return onThreads(static_cast<int>(channels.size()), [&](int i) {
    RelayChannel& channel = *channels[static_cast<size_t>(i)];
    for (int n = 0; n < perChannel; ++n) {
      // With perChannel 100, channel 2 saves records 200 to 299, so no two channels save the same
      // number. recordOf is called from several threads at once. The record stays alive until its
      // answer is in, since roundTrip blocks.
      const ZrRecord record = recordOf(i * perChannel + n);
      ZrDatastoreMsg body(token, &record, 0, 0);
      channel.roundTrip(zr_relay::kSaveObject, body);
    }
  });
}

// ------------------------------------------------------------ bare TLS

EchoingTlsPair::EchoingTlsPair(size_t requestBytes, size_t replyBytes)
    : m_request(requestBytes, 'q'), m_reply(replyBytes, 'a') {
  // Started in the body, when the buffers and the TLS pair it uses are already built. The loop
  // ends once a whole request can no longer be read.
  m_peer = std::thread([this] {
    std::vector<char> request(m_request.size());
    while (zrtest::tlsReadExactly(m_pair.server(), request.data(), request.size())) {
      if (!zrtest::tlsWriteAll(m_pair.server(), m_reply.data(), m_reply.size())) return;
    }
  });
}

EchoingTlsPair::~EchoingTlsPair() {
  // Closing the client end makes the peer's read fail and its loop finish; without it the join
  // would wait forever.
  m_pair.closeClient();
  m_peer.join();
}

void EchoingTlsPair::roundTrips(int count) {
  std::vector<char> reply(m_reply.size());
  for (int i = 0; i < count; ++i) {
    if (!zrtest::tlsWriteAll(m_pair.client(), m_request.data(), m_request.size()) ||
        !zrtest::tlsReadExactly(m_pair.client(), reply.data(), reply.size())) {
      die("bare round trip");
    }
  }
}

BareTlsFloor::BareTlsFloor(int pairs) {
  const auto [requestBytes, replyBytes] = getObjectWireBytes();
  for (int i = 0; i < pairs; ++i) m_pairs.push_back(std::make_unique<EchoingTlsPair>(requestBytes, replyBytes));
  m_label = "request " + std::to_string(requestBytes) + " B, answer " + std::to_string(replyBytes) + " B";
}

Clock::duration BareTlsFloor::roundTrips(int perPair) {
  // Thread i drives pair i alone, so no connection is shared between threads.
  return onThreads(static_cast<int>(m_pairs.size()),
                   [&](int i) { m_pairs[static_cast<size_t>(i)]->roundTrips(perPair); });
}

// ------------------------------------------------------------ the service

BenchVolume::BenchVolume(int records) {
  zrtest::prepareTypes();
  zrRegisterMessageObjectTypes();
  ZrThreadTaskManager::getDefault()->start();
  auto db = std::make_unique<ZrMemDatabase>();
  // The volume's own information row has to be in the database before the volume is built on it
  // and opened.
  if (!zrtest::seedRecords(
          *db, false,
          {{zrtest::volumeInfoPath(),
            zrtest::volumeInfo(kVolumeId, kChangeIdsSaved, ZrLocalVolume::kSchemaVersion).getRecord()}})) {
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

Endpoint::Endpoint(const zrtest::TestCerts& certs, const wchar_t* agent)
    : m_logins(L"nimbulark.com", kUser, kPassword, [] { die("login refused"); }) {
  zrtest::prepareTypes();
  zrRegisterMessageObjectTypes();
  zrtest::startProtocolAsAgent(agent);
  ZrConnectionManager::Options options;
  // The manager works on this reactor, so the destructor must release the manager before it stops
  // the reactor.
  options.reactor = m_reactor.get();
  options.registerForConfiguration = false;
  m_manager = std::make_unique<ZrConnectionManager>(options);
  zrtest::loadTestCertificates(*m_manager, certs);
}

Endpoint::~Endpoint() {
  m_manager->stop();
  const auto deadline = Clock::now() + kAnswerLimit;
  // The reactor keeps running during this wait so that connections can finish closing. When the
  // limit passes, teardown goes on regardless.
  while ((m_manager->sharedCount() != 0 || m_manager->unsharedCount() != 0) && Clock::now() < deadline) {
    zr::sleepMillis(1);
  }
  m_manager.reset();
  m_reactor.stop();
}

bool registerServiceProcess(const char* row, const wchar_t* agent, std::function<void()> registerChannels) {
  const char* wanted = std::getenv(kServiceRowVar);
  // In an ordinary benchmark run the variable is unset, so the row does not exist there.
  if (wanted == nullptr || std::strcmp(wanted, row) != 0) return false;
  // The lambda keeps the agent pointer, not the text, so the text must live until the row has run.
  benchmark::RegisterBenchmark(row, [agent, registerChannels = std::move(registerChannels)](benchmark::State& state) {
    for (auto _ : state) serve(agent, registerChannels);
  })->Iterations(1);
  return true;
}

ServiceProcess::ServiceProcess(const zrtest::TestCerts& certs, const char* row, int records) {
  int portPipe[2];
  int controlPipe[2];
  // Close-on-exec keeps the service from inheriting the control pipe's write end. If it held a
  // copy, its read would never reach the end. The copies made by dup2 below stay open across the
  // exec.
  if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(controlPipe, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters when numbers overlap: with pipes at 3, 4 and 5, 6, descriptor 4 must be
  // copied to 3 before 5 replaces it.
  posix_spawn_file_actions_adddup2(&actions, portPipe[1], kPortFd);
  posix_spawn_file_actions_adddup2(&actions, controlPipe[0], kControlFd);
  // Keeps the service's own benchmark report out of this process's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string exe(kExePathBytes, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  // readlink adds no terminator and returns the length. On failure the path becomes empty and the
  // spawn below fails.
  exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // The filter is a regular expression that matches anywhere in a name, so the row's name should
  // not be part of another row's.
  std::string filter = std::string("--benchmark_filter=") + row;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kServiceRowVar) + "=" + row);
  env.push_back(std::string(kRecordsVar) + "=" + std::to_string(records));
  env.push_back(std::string(kCaVar) + "=" + certs.ca.cert);
  env.push_back(std::string(kCertVar) + "=" + certs.localhost.cert);
  env.push_back(std::string(kKeyVar) + "=" + certs.localhost.key);
  std::vector<char*> envp;
  // Pointers are taken once env is complete, since growing the vector can move the strings.
  for (std::string& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  if (posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(portPipe[1]);
  ::close(controlPipe[0]);
  m_portPipe = portPipe[0];
  m_control = controlPipe[1];
}

ServiceProcess::~ServiceProcess() {
  // Still open only if portWhenReady was never called.
  if (m_portPipe >= 0) ::close(m_portPipe);
  ::close(m_control);
  // Closing the control pipe lets serve return; the wait then reaps the process and has no time
  // limit.
  int status = 0;
  ::waitpid(m_pid, &status, 0);
}

uint16_t ServiceProcess::portWhenReady() {
  if (m_portPipe >= 0) {
    // Blocks until the service listens. If the service exits first, the read returns 0 and the run
    // dies, because the constructor closed this process's copy of the write end.
    if (::read(m_portPipe, &m_port, sizeof m_port) != sizeof m_port) die("service port");
    ::close(m_portPipe);
    // Marks the port as read, so later calls return the stored value.
    m_portPipe = -1;
  }
  return m_port;
}

ServiceRig::ServiceRig(const char* row, const wchar_t* agent, int records)
    : m_certs(zrtest::TestCerts::generate(m_dir.path())), m_service(m_certs, row, records), m_client(m_certs, agent) {}

}  // namespace zrrelaybench
