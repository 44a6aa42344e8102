#pragma once
// The rig the relay server and remote volume benchmarks share, over TLS on
// 127.0.0.1:
// - the service: this binary started again as a process of its own that
//   runs one registered row alone (registerServiceProcess), serving a
//   server volume on a memory database that holds records r0 .. r(n - 1) of
//   the owner's bucket, a relay server channel per client connection, with
//   its own reactor thread and pools; ServiceRig starts it and gives the
//   benchmark a client Endpoint that logs on to it as the bucket's owner;
// - BareTlsFloor: bare OpenSSL pairs (TLS 1.3) over TCP pairs, a server
//   thread each, moving a relay "GetObject" request's and answer's wire
//   sizes, the floor both benchmarks measure against;
// - RelayChannel and relaySaves: the client end of a channel to the
//   service's relay server (this rig's or the real nimbulark-service's),
//   making lock-step round trips, and the blocking "SaveObject" round trips
//   of a row on several of them at once;
// - runSideBySide and BlockCost: the parts of a row measured side by side,
//   blocks alternating between them (each goes first in turn), so all see
//   the same machine load; each part's real time and this process's CPU
//   time.
// A failure to set any of it up, or an answer that does not come within
// kAnswerLimit, is a fault of the rig: die prints what failed with
// OpenSSL's error queue and ends the process.
//
// Thread safety: rigs, endpoints, volumes and floors are made and ended on
// the benchmark's thread. Once made, a BenchVolume is as thread-safe as
// ZrLocalVolume, an Endpoint's manager as ZrConnectionManager, and one
// thread at a time may drive each pair of a floor (roundTrips drives all of
// them, a thread each) and each relay channel. registerServiceProcess runs from a static
// initializer.

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsid/zrdsid.h"
#include "localvolume/zrlocalvolume.h"
#include "login/zrauthtoken.h"
#include "message/zrmessage.h"
#include "object/zrobject.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagehandler.h"
#include "record/zrrecord.h"
#include "task/zrcountdown.h"
#include "test_support/zrbaretls.h"
#include "test_support/zrfixedlogins.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrvolumerig.h"

namespace zrrelaybench {

using Clock = std::chrono::steady_clock;

// The bucket the records live in, and its owner's login on the service.
constexpr int32_t kBucket = zrtest::kRigUserId;
constexpr wchar_t kUser[] = L"owner";
constexpr wchar_t kPassword[] = L"bench password";
constexpr uint32_t kVolumeId = 7;
// How long the rig and the benchmarks wait for an answer, a channel or the
// end of the connections before the run counts as failed.
constexpr auto kAnswerLimit = std::chrono::seconds(60);

[[noreturn]] void die(const char* what);

// "/zr/<bucket>" and its record "r<n>", a datastore object named "record <n>".
ZrDsId bucketPath();
ZrDsId recordPath(int n);
ZrRecord recordAt(int n);

ZrAuthToken ownerToken(uint32_t sessionKey = 0);

// Runs fn(i) on n threads at once and returns the time until all are done.
Clock::duration onThreads(int n, const std::function<void(int)>& fn);

// Real time and this process's CPU time of the blocks of one part.
struct BlockCost {
  Clock::duration real{};
  double cpuMicros = 0;

  void add(const std::function<Clock::duration()>& block);
  // items over the real time, and the CPU time per item.
  double perSecond(int64_t items) const;
  double cpuMicrosPer(int64_t items) const;
};

// Runs the row's iterations, each running every block once, a different
// block going first in each iteration in turn. Returns the iterations run.
int64_t runSideBySide(benchmark::State& state, const std::vector<std::function<void()>>& blocks);

// ------------------------------------------------------------ relay channels

// The client end of one channel to a service channel of type peerType (the
// relay server, or another type the service serves): lock-step round trips.
// Attached and connected by the benchmark, which waits for it to open.
class RelayChannel : public ZrMessageChannel {
 public:
  explicit RelayChannel(std::wstring peerType) : m_peerType(std::move(peerType)) {}
  std::wstring getTypeName() const override { return m_peerType; }
  void channelOpened(ZrConnection* connection) override;
  // Whether it opened within kAnswerLimit.
  bool waitOpened();

  // Sends the request and waits for its answer; dies when none comes within
  // kAnswerLimit. The previous answer's handler goes first: removing it
  // from its own callback would wait for the locks the reactor holds while
  // it runs.
  void roundTrip(const wchar_t* type, ZrObject& body);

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

// perChannel lock-step "SaveObject" round trips with token on every channel
// at once, a thread each, channel i saving recordOf(i * perChannel + n) for
// n = 0 .. perChannel - 1; returns the time until all are answered.
Clock::duration relaySaves(const std::vector<RelayChannel*>& channels, int perChannel, const ZrAuthToken& token,
                           const std::function<ZrRecord(int)>& recordOf);

// ------------------------------------------------------------ bare TLS

// One TLS 1.3 connection over a TCP pair with a server thread that answers
// each request of requestBytes with a reply of replyBytes.
class EchoingTlsPair {
 public:
  EchoingTlsPair(size_t requestBytes, size_t replyBytes);
  ~EchoingTlsPair();
  EchoingTlsPair(const EchoingTlsPair&) = delete;
  EchoingTlsPair& operator=(const EchoingTlsPair&) = delete;

  // count lock-step round trips: a request, then its whole reply.
  void roundTrips(int count);

 private:
  const std::string m_request;
  const std::string m_reply;
  const zrtest::BareTlsPair m_pair;
  std::thread m_peer;
};

// `pairs` echoing pairs moving a relay "GetObject" request's wire size and
// its answer's.
class BareTlsFloor {
 public:
  explicit BareTlsFloor(int pairs);

  // The wire sizes, e.g. "request 502 B, answer 700 B".
  const std::string& label() const { return m_label; }
  // perPair round trips on every pair at once, a thread each; returns the
  // time until all are done.
  Clock::duration roundTrips(int perPair);

 private:
  std::vector<std::unique_ptr<EchoingTlsPair>> m_pairs;
  std::string m_label;
};

// ------------------------------------------------------------ the service

// A server volume on a memory database holding records r0 .. r(records - 1)
// of the owner's bucket.
class BenchVolume {
 public:
  explicit BenchVolume(int records);
  ZrLocalVolume& volume() { return *m_rig.volume; }

 private:
  zrtest::VolumeRig m_rig;
};

// A connection manager on a reactor thread of its own, with the test
// certificates, its protocol speaking as `agent`, logging on as the owner.
class Endpoint {
 public:
  Endpoint(const zrtest::TestCerts& certs, const wchar_t* agent);
  // Stops the manager and waits up to kAnswerLimit for its connections to
  // end.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  ZrConnectionManager& manager() { return *m_manager; }
  ZrLoginHandler* logins() { return &m_logins; }

 private:
  zrtest::ReactorThread m_reactor;
  zrtest::FixedLogins m_logins;
  std::unique_ptr<ZrConnectionManager> m_manager;
};

// Registers the row `row` in the process a ServiceProcess started for it,
// and only there: the row serves a BenchVolume of the records it was asked
// for, mounted in the process's volume manager, with a listening Endpoint
// speaking as `agent` whose peers log on as the owner and may open relay
// server channels; registerChannels, when given, runs once that endpoint is
// made, to allow further channel types. The row writes its TLS port to the
// process that started it and serves until that process lets it go.
// Returns whether it registered the row.
bool registerServiceProcess(const char* row, const wchar_t* agent, std::function<void()> registerChannels = {});

// This binary run as the service (the row `row`, see
// registerServiceProcess) over `records` records, and the TLS port it
// listens on. portWhenReady waits until it listens (its records seeded);
// the destructor ends it and waits for it.
class ServiceProcess {
 public:
  ServiceProcess(const zrtest::TestCerts& certs, const char* row, int records);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  uint16_t portWhenReady();

 private:
  pid_t m_pid = -1;
  int m_portPipe = -1;
  int m_control = -1;
  uint16_t m_port = 0;
};

// The service started with fresh test certificates, and the client
// Endpoint that logs on to it; the client's manager is started by the
// benchmark, once it has what it needs to connect.
class ServiceRig {
 public:
  ServiceRig(const char* row, const wchar_t* agent, int records);

  uint16_t portWhenReady() { return m_service.portWhenReady(); }
  Endpoint& client() { return m_client; }

 private:
  zrtest::TempDir m_dir;
  zrtest::TestCerts m_certs;
  ServiceProcess m_service;
  // Goes before the service it logs on to.
  Endpoint m_client;
};

}  // namespace zrrelaybench
