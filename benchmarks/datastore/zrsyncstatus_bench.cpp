// The sync status manager: what its once-a-second tick costs, how many
// transfer events it takes, and what an idle client spends on its ticks.
//
// - BM_SyncStatusTick/<n>: one status tick (updateStatus: the snapshots
//   refreshed, the status event built and handed to a sink that deletes
//   it) with n pending uploads, one of them active. The manager is not
//   started, so the tick schedules no next one; the clock moves a heartbeat
//   interval before each tick so that every tick posts. The snapshots hold
//   the active entries only, so the pending count should barely show.
//   Goal: at most 2 ms at 10,000.
// - BM_SyncStatusTransferEvents: "file_upload_status" events through
//   handleTransferStatusEvent, as the transfer listener hands them over,
//   with two upload listeners registered. Each iteration queues kFiles
//   uploads (type 2, each behind the one before), then per upload starts it
//   (type 0 at offset 0), moves it half way (type 0) and removes it
//   (type 4). Counter "events_per_s".
// - BM_SyncStatusToListeners: status events per second that reach two
//   status listeners (ZrStatusListener, each on its own serial group of the
//   default pool) through the platform event manager, each listener
//   reading the event's active upload list. Every tick posts (the clock
//   moves a heartbeat interval before it); an iteration posts
//   kStatusEvents and ends once both listeners have read every one.
//   Counter "events_per_s".
// - BM_SyncStatusIdle: a started manager with nothing to transfer, ticked
//   by its own timer and pool: the clock moves one tick interval at a time
//   and the row waits until the tick (and the bandwidth meter) wait again.
//   Counters: "cpu_ms" (user + system time of the process over 60 ticks,
//   getrusage) and "posted" (status events posted over those ticks: the
//   heartbeat only). The clock is a manual one, so the 60 ticks run back
//   to back; the process time includes the driving thread's advancing and
//   waiting (the row's CPU column), so it bounds the manager's share from
//   above. Goal: at most 1% of one core over the minute the ticks stand
//   for, i.e. cpu_ms at most 600.
//
// Every row runs over an empty local volume in memory.
//
// Pin it for steady figures: taskset -c 4,5 zr_datastore_bench
// --benchmark_filter=SyncStatus --benchmark_repetitions=3.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event/zrfilenotificationlistener.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "event/zrstatusevent.h"
#include "event/zrstatuslistener.h"
#include "localvolume/zrlocalvolume.h"
#include "status/zrsyncstatusmanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrvolumerig.h"
#include "util/zrclock.h"

namespace zrsyncstatus_bench {
namespace {

using Direction = ZrSyncStatusManager::Direction;

constexpr uint32_t kVolumeId = 7;
constexpr int64_t kReservedChids = 12000;
constexpr int32_t kBucket = zrtest::kRigUserId;
constexpr int64_t kFileSize = 1'000'000;
// Uploads queued and worked off per iteration of the events row.
constexpr int kFiles = 1000;
// Events per upload in that row: position, start, progress, removal.
constexpr int kEventsPerFile = 4;
// Notifications per upload and listener: its position and its removal.
constexpr int kNotificationsPerFile = 2;
constexpr int kListeners = 2;
constexpr int kIdleTicks = 60;
// Status events posted per iteration of the listeners row.
constexpr int kStatusEvents = 1000;
// The tick's timer and the bandwidth meter wait on the clock.
constexpr size_t kClockWaiters = 2;
constexpr std::chrono::milliseconds kWaitLimit{10'000};
constexpr double kMillisPerSecond = 1e3;
constexpr double kMicrosPerSecond = 1e6;
const std::wstring kGroup = L"/zr/12/bench";

std::wstring keyOf(int n) { return L"k" + std::to_wstring(n); }

// The path id the manager gives the upload of key n.
std::wstring pathIdOf(int n) { return kGroup + L"/" + keyOf(n); }

// Events are neither copied nor moved: each is made where it stays.
std::unique_ptr<ZrFileTransferStatusEvent> positionEvent(int n) {
  const std::wstring preceding = n == 0 ? std::wstring() : pathIdOf(n - 1);
  return std::make_unique<ZrFileTransferStatusEvent>(kGroup, keyOf(n), ZrFileTransferStatusEvent::kUploadQueuePosition,
                                                     0, kFileSize, preceding, 0, keyOf(n) + L".txt");
}

std::unique_ptr<ZrFileTransferStatusEvent> progressEvent(int n, int64_t offset) {
  return std::make_unique<ZrFileTransferStatusEvent>(kGroup, keyOf(n), ZrFileTransferStatusEvent::kUploadProgress,
                                                     offset, kFileSize);
}

std::unique_ptr<ZrFileTransferStatusEvent> removalEvent(int n) {
  return std::make_unique<ZrFileTransferStatusEvent>(kGroup, keyOf(n),
                                                     ZrFileTransferStatusEvent::kUploadRemovedFromQueue, 0, kFileSize);
}

// Counts what it is told.
class CountingListener : public ZrFileNotificationListener {
 public:
  void onNotification(ZrFileNotification* /*notification*/) override { ++changes; }
  void onRemoveNotification(ZrFileNotification* /*notification*/) override { ++removals; }
  int64_t changes = 0;
  int64_t removals = 0;
};

// A manager over an empty volume in memory whose status events go to a
// sink that counts and deletes them. The clock current when it is built is
// the manager's.
class Rig {
 public:
  // Where the status events go.
  enum class Sink { kDiscard, kPlatformEvents };

  explicit Rig(Sink sink = Sink::kDiscard) {
    zrtest::prepareTypes();
    ZrThreadTaskManager::getDefault()->start();
    m_ok = m_rig.openEmptyInMemory(kVolumeId, kReservedChids);
    ZrSyncStatusManager::Options options;
    options.volume = m_rig.volume.get();
    options.isConfigured = [] { return true; };
    options.bucketId = [] { return kBucket; };
    options.refreshSyncStatus = [] {};
    options.postEvent = [this, sink](ZrPlatformEvent* event) {
      posted.fetch_add(1, std::memory_order_relaxed);
      if (sink == Sink::kPlatformEvents) {
        ZrPlatformEventManager::instance()->postEvent(event);
      } else {
        delete event;
      }
    };
    manager = std::make_unique<ZrSyncStatusManager>(std::move(options));
    manager->initialize();
  }
  ~Rig() {
    manager.reset();
    m_rig.volume.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  bool ok() const { return m_ok; }

  std::unique_ptr<ZrSyncStatusManager> manager;
  std::atomic<int64_t> posted{0};

 private:
  zrtest::VolumeRig m_rig;
  bool m_ok = false;
};

void BM_SyncStatusTick(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the volume was not seeded");
    return;
  }
  for (int n = 0; n < pending; ++n) {
    rig.manager->handleTransferStatusEvent(positionEvent(n).get());
  }
  rig.manager->handleTransferStatusEvent(progressEvent(0, 0).get());
  if (rig.manager->getPendingEntries(Direction::kUpload).size() != static_cast<size_t>(pending) ||
      rig.manager->getActivePathIds(Direction::kUpload).size() != 1) {
    state.SkipWithError("the lists were not filled");
    return;
  }
  rig.manager->updateStatus();
  const int64_t before = rig.posted.load();
  for (auto _ : state) {
    // Nothing changed: only the heartbeat makes the tick post.
    clock.advance(ZrSyncStatusManager::kHeartbeatInterval);
    rig.manager->updateStatus();
  }
  if (rig.posted.load() - before != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("a tick did not post");
    return;
  }
}
BENCHMARK(BM_SyncStatusTick)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SyncStatusTransferEvents(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the volume was not seeded");
    return;
  }
  CountingListener listeners[kListeners];
  for (CountingListener& listener : listeners) rig.manager->registerUploadListener(&listener);
  // Built once, as the transfer machinery hands them over; each iteration
  // ends with the list empty, so the same events apply again.
  std::vector<std::unique_ptr<ZrFileTransferStatusEvent>> positions;
  std::vector<std::unique_ptr<ZrFileTransferStatusEvent>> work;
  positions.reserve(kFiles);
  work.reserve(static_cast<size_t>(kFiles) * (kEventsPerFile - 1));
  for (int n = 0; n < kFiles; ++n) {
    positions.push_back(positionEvent(n));
    work.push_back(progressEvent(n, 0));
    work.push_back(progressEvent(n, kFileSize / 2));
    work.push_back(removalEvent(n));
  }
  for (auto _ : state) {
    for (const auto& event : positions) rig.manager->handleTransferStatusEvent(event.get());
    for (const auto& event : work) rig.manager->handleTransferStatusEvent(event.get());
  }
  const int64_t files = static_cast<int64_t>(state.iterations()) * kFiles;
  for (const CountingListener& listener : listeners) {
    if (listener.changes + listener.removals != files * kNotificationsPerFile || listener.removals != files) {
      state.SkipWithError("a listener missed a notification");
      return;
    }
  }
  if (rig.manager->getBytesRemaining(Direction::kUpload) != 0) {
    state.SkipWithError("bytes remain after every upload left");
    return;
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(files * kEventsPerFile), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncStatusTransferEvents)->Unit(benchmark::kMillisecond);

// Reads the active uploads of every status event and counts the events.
class ReadingStatusListener : public ZrStatusListener {
 public:
  ReadingStatusListener() { startListening(); }
  ~ReadingStatusListener() override { stopListening(); }
  void handleStatusEvent(ZrStatusEvent* event) override {
    entriesRead.fetch_add(static_cast<int64_t>(event->getActiveUploads().size()), std::memory_order_relaxed);
    handled.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> entriesRead{0};
};

void BM_SyncStatusToListeners(benchmark::State& state) {
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  Rig rig(Rig::Sink::kPlatformEvents);
  if (!rig.ok()) {
    state.SkipWithError("the volume was not seeded");
    return;
  }
  // One active upload, so that every listener has a list to read.
  rig.manager->handleTransferStatusEvent(positionEvent(0).get());
  rig.manager->handleTransferStatusEvent(progressEvent(0, 0).get());
  ReadingStatusListener listeners[kListeners];
  // Every listener has read every event posted so far.
  auto allRead = [&](int64_t posted) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (const ReadingStatusListener& listener : listeners) {
      while (listener.handled.load(std::memory_order_acquire) < posted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
    }
    return true;
  };
  for (auto _ : state) {
    for (int i = 0; i < kStatusEvents; ++i) {
      clock.advance(ZrSyncStatusManager::kHeartbeatInterval);
      rig.manager->updateStatus();
    }
    if (!allRead(rig.posted.load())) {
      state.SkipWithError("a listener did not get every status event");
      return;
    }
  }
  const int64_t posted = rig.posted.load();
  for (const ReadingStatusListener& listener : listeners) {
    if (listener.entriesRead.load() != posted) {
      state.SkipWithError("a listener did not read the active upload");
      return;
    }
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(posted), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncStatusToListeners)->Unit(benchmark::kMillisecond)->UseRealTime();

// User plus system time of the process so far, in seconds.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / kMicrosPerSecond; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_SyncStatusIdle(benchmark::State& state) {
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the volume was not seeded");
    return;
  }
  rig.manager->start();
  if (!rig.manager->isRunning() || !clock.awaitWaiters(kClockWaiters, kWaitLimit)) {
    state.SkipWithError("the manager did not start ticking");
    return;
  }
  double cpuSeconds = 0;
  int64_t posted = 0;
  for (auto _ : state) {
    const int64_t postedBefore = rig.posted.load();
    const double before = processCpuSeconds();
    for (int i = 0; i < kIdleTicks; ++i) {
      clock.advance(ZrSyncStatusManager::kTickInterval);
      if (!clock.awaitWaiters(kClockWaiters, kWaitLimit)) {
        state.SkipWithError("a tick did not come back");
        return;
      }
    }
    cpuSeconds += processCpuSeconds() - before;
    posted += rig.posted.load() - postedBefore;
  }
  rig.manager->stop();
  const double iterations = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpuSeconds * kMillisPerSecond / iterations;
  state.counters["posted"] = static_cast<double>(posted) / iterations;
}
BENCHMARK(BM_SyncStatusIdle)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zrsyncstatus_bench
