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
//   "direct_records/s" and "remote_over_direct" (goal: at least 0.8).
//
// The service process, the client endpoint, the bare pairs and the side by
// side blocks are the rig zrrelaybenchrig.h shares with the relay server
// benchmark. Report the medians over --benchmark_repetitions=3 or more.

#include <benchmark/benchmark.h>

#include <ace/OS_NS_sys_time.h>
#include <ace/Time_Value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "login/zrauthtoken.h"
#include "net/zrserveraddress.h"
#include "object/zrobjectmanager.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "remotevolume/zrremotevolume.h"
#include "remotevolume/zrvolumerelayclient.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
#include "task/zrcountdown.h"
#include "task/zrthreadtaskmanager.h"
#include "util/zrtimeutil.h"
#include "volume/zrvolume.h"
#include "zrrelaybenchrig.h"

namespace remote_volume_bench {
namespace {

using zrrelaybench::BareTlsFloor;
using zrrelaybench::BenchVolume;
using zrrelaybench::BlockCost;
using zrrelaybench::Clock;
using zrrelaybench::die;
using zrrelaybench::kAnswerLimit;
using zrrelaybench::onThreads;
using zrrelaybench::ownerToken;
using zrrelaybench::recordPath;
using zrrelaybench::runSideBySide;

// The records the reads cycle through, and those the streamed query finds.
constexpr int kReadRecords = 1000;
constexpr int kStreamRecords = 100'000;
constexpr int kReadsPerBlock = 300;
// Asynchronous reads kept outstanding per channel.
constexpr int kReadWindow = 16;
constexpr wchar_t kAgent[] = L"remotevolumebench";
// The row the service process runs.
constexpr char kServiceRow[] = "BM_RemoteVolumeServerProcess";

// The value below which the fraction q of the sorted samples lie.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(q * double(sorted.size())));
  return sorted[at];
}

// The service (BM_RemoteVolumeServerProcess), registered only in its own
// process, which runs it alone.
[[maybe_unused]] const bool s_serviceRegistered = zrrelaybench::registerServiceProcess(kServiceRow, kAgent);

// A remote volume of n channels, every channel open, to a service holding
// the records in a process of its own. Before the service is waited for,
// beforeConnect runs here (so that work of this process overlaps the
// service's seeding).
class RemoteRig {
 public:
  RemoteRig(int channels, int records, const std::function<void()>& beforeConnect = {})
      : m_service(kServiceRow, kAgent, records) {
    ZrThreadTaskManager::getDefault()->start();
    if (beforeConnect) beforeConnect();
    const uint16_t port = m_service.portWhenReady();
    zrrelaybench::Endpoint& client = m_service.client();
    client.manager().start();
    ZrRemoteVolume::Options options;
    options.channelHost = &client.manager();
    options.reportDependency = [](const std::wstring&, uint16_t, bool) {};
    options.endProcess = [](int) { die("service refused"); };
    m_volume = std::make_unique<ZrRemoteVolume>(channels, std::move(options));
    m_volume->setServerAddress(ZrServerAddress(L"localhost", port, true));
    m_volume->setLoginHandler(client.logins());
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

  zrrelaybench::ServiceRig m_service;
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
  BareTlsFloor pairs(channels);
  std::vector<std::unique_ptr<WindowedReader>> readers;
  for (int i = 0; i < channels; ++i) readers.push_back(std::make_unique<WindowedReader>(volume, uint32_t(i)));
  state.SetLabel(pairs.label());

  std::vector<std::vector<double>> latencies(static_cast<size_t>(channels));
  BlockCost blocking, async, bare;
  const auto blockingBlock = [&] {
    blocking.add([&] {
      return onThreads(channels, [&](int i) {
        const ZrAuthToken token = ownerToken(uint32_t(i));
        std::vector<double>& kept = latencies[size_t(i)];
        for (int n = 0; n < kReadsPerBlock; ++n) {
          std::unique_ptr<ZrRecord> record;
          const Clock::time_point start = Clock::now();
          const int32_t status = volume.getRecord(token, recordPath((i * kReadsPerBlock + n) % kReadRecords), record);
          kept.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          if (status != ZrVolume::OK || record == nullptr) die("blocking read failed");
        }
      });
    });
  };
  const auto asyncBlock = [&] {
    async.add([&] {
      const Clock::time_point start = Clock::now();
      for (auto& reader : readers) reader->start(kReadsPerBlock);
      for (auto& reader : readers) {
        if (!reader->waitDone()) die("asynchronous reads not answered");
      }
      return Clock::now() - start;
    });
  };
  const auto bareBlock = [&] { bare.add([&] { return pairs.roundTrips(kReadsPerBlock); }); };
  const int64_t rounds = runSideBySide(state, {blockingBlock, asyncBlock, bareBlock});
  const int64_t perPart = rounds * channels * kReadsPerBlock;
  std::vector<double> all;
  for (const auto& kept : latencies) all.insert(all.end(), kept.begin(), kept.end());
  std::sort(all.begin(), all.end());
  const double blockingRate = blocking.perSecond(perPart);
  const double asyncRate = async.perSecond(perPart);
  const double bareRate = bare.perSecond(perPart);
  state.counters["blocking_p50_us"] = quantile(all, 0.5);
  state.counters["blocking_p99_us"] = quantile(all, 0.99);
  state.counters["blocking_reads/s"] = blockingRate;
  state.counters["async_reads/s"] = asyncRate;
  state.counters["bare_rt/s"] = bareRate;
  state.counters["blocking_over_bare"] = blockingRate / bareRate;
  state.counters["async_over_bare"] = asyncRate / bareRate;
  state.counters["blocking_cpu_us/read"] = blocking.cpuMicrosPer(perPart);
  state.counters["async_cpu_us/read"] = async.cpuMicrosPer(perPart);
  state.counters["bare_cpu_us/rt"] = bare.cpuMicrosPer(perPart);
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
  ZrQuery query(&session, zrrelaybench::bucketPath(), 0);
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
  const auto remoteBlock = [&] { remote.add([&] { return streamQuery(rig.volume()); }); };
  const auto directBlock = [&] { direct.add([&] { return streamQuery(local->volume()); }); };
  const int64_t perHalf = runSideBySide(state, {remoteBlock, directBlock}) * kStreamRecords;
  const double remoteRate = remote.perSecond(perHalf);
  const double directRate = direct.perSecond(perHalf);
  state.counters["remote_records/s"] = remoteRate;
  state.counters["direct_records/s"] = directRate;
  state.counters["remote_over_direct"] = remoteRate / directRate;
  state.counters["remote_client_cpu_us/record"] = remote.cpuMicrosPer(perHalf);
  state.counters["direct_cpu_us/record"] = direct.cpuMicrosPer(perHalf);
  state.SetItemsProcessed(2 * perHalf);
}

BENCHMARK(BM_RemoteGetRecord)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteQueryStream)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace remote_volume_bench
