// The sync status of real transfers through the real nimbulark-service. A
// computer pushes fifty versions of mixed sizes (1 B to a few MiB) through
// its sync manager, and a second computer of the user, the process's one,
// downloads them into the file cache. A real ZrSyncStatusManager follows
// both: every transfer of the process is posted through the one platform
// event manager, so it sees the first computer's uploads and the second's
// downloads. Its one-second tick runs on a manual clock that the test moves
// each time transfer events came, and the status events it posts are
// captured: the upload count rises and falls to 0, an active upload is
// seen part way with its transferred bytes rising, the bytes remaining end
// at 0, and the same for the downloads; a download cancelled while it
// waits in the queue leaves the list; at the end no list holds an entry.
//
// Only one status manager may run in a test process, since the platform
// event manager is process-wide.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "event/zrstatusevent.h"
#include "event/zrtransferstatusentry.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "platform/zrmutex.h"
#include "session/zrvolumemanager.h"
#include "status/zrsyncstatusmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"
#include "zrprocesscachemanager.h"
#include "zrservicetestsupport.h"
#include "zrsyncmanagedcomputer.h"

namespace zrsyncstatus_test {
namespace {

using Direction = ZrSyncStatusManager::Direction;
using zrtest::kVersionKey;
using zrtest::SyncManagedComputer;

constexpr wchar_t kCache[] = L"status";
constexpr int64_t kCacheLimit = int64_t{256} << 20;
// The priority the client SDK asks with.
constexpr uint32_t kRequestPriority = 1073741823;
// How long the versions may take to go around (generous for the
// sanitizers on a busy machine; a sound run takes seconds).
constexpr std::chrono::seconds kTransferBound{120};
// How long the status may take to show what the transfers ended with.
constexpr std::chrono::seconds kSettleBound{30};
// The longest the test waits for a transfer event before it moves the
// clock all the same (the end of a transfer is applied after its event).
constexpr std::chrono::milliseconds kTickPause{50};
// The manager's tick waits for its next second.
constexpr size_t kTickWaiters = 1;
constexpr std::chrono::milliseconds kTickWaitLimit{60'000};

// Versions of one size the first computer saves.
struct SizeClass {
  int64_t size;
  int count;
};
constexpr SizeClass kSizes[] = {
    {1, 10},
    {1000, 10},
    {(int64_t{64} << 10) + 1, 10},
    {int64_t{512} << 10, 10},
    {(int64_t{1} << 20) + 7, 6},
    // Large enough to be seen part way (the largest also on a fast or a
    // loaded machine, whose ticks keep pace with the bytes less).
    {int64_t{3} << 20, 3},
    {int64_t{16} << 20, 1},
    {int64_t{4} << 20, 1},
};

// One posted status: its counts and bytes and the active transfers (the
// lists as the event's fill took them on the posting thread).
struct Seen {
  uint32_t uploadCount;
  int64_t uploadRemaining;
  uint32_t downloadCount;
  int64_t downloadRemaining;
  bool connected;
  std::vector<ZrTransferStatusEntry> activeUploads;
  std::vector<ZrTransferStatusEntry> activeDownloads;
};

// The status events the manager posts, in order.
class Capture {
 public:
  void take(ZrPlatformEvent* event) {
    std::unique_ptr<ZrStatusEvent> status(dynamic_cast<ZrStatusEvent*>(event));
    if (status == nullptr) {
      ADD_FAILURE() << "not a status event";
      delete event;
      return;
    }
    Seen seen{status->m_uploadCount,       status->m_uploadBytesRemaining,
              status->m_downloadCount,     status->m_downloadBytesRemaining,
              status->m_connected,         status->getActiveUploads(),
              status->getActiveDownloads()};
    ZrMutexLock lock(m_lock);
    m_seen.push_back(std::move(seen));
  }
  std::vector<Seen> all() {
    ZrMutexLock lock(m_lock);
    return m_seen;
  }
  // The counts and bytes of the last posted status, for a failure's message.
  std::string lastText() {
    ZrMutexLock lock(m_lock);
    if (m_seen.empty()) return "no status posted";
    const Seen& s = m_seen.back();
    return "uploads " + std::to_string(s.uploadCount) + " (" + std::to_string(s.uploadRemaining) +
           " bytes), downloads " + std::to_string(s.downloadCount) + " (" + std::to_string(s.downloadRemaining) +
           " bytes)";
  }
  // The last posted status passes test.
  template <typename Test>
  bool lastIs(Test test) {
    ZrMutexLock lock(m_lock);
    return !m_seen.empty() && test(m_seen.back());
  }

 private:
  ZrMutex m_lock;
  std::vector<Seen> m_seen ZR_GUARDED_BY(m_lock);
};

// Counts the transfer status events of the process, so that the test moves
// the clock when there is something new to show rather than all the time.
class TransferEvents : public ZrPlatformEventListener {
 public:
  TransferEvents() { startListening(); }
  ~TransferEvents() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return dynamic_cast<ZrFileTransferStatusEvent*>(event) != nullptr; }
  void handle(ZrPlatformEvent*) override {
    ZrMutexLock lock(m_lock);
    ++m_count;
    m_changed.notify_all();
  }
  uint64_t count() {
    ZrMutexLock lock(m_lock);
    return m_count;
  }
  // Waits at most pause until more than seen events came.
  void awaitPast(uint64_t seen, std::chrono::milliseconds pause) {
    zrtest::waitUntilOn(m_lock, m_changed, pause, [&] { return count() > seen; });
  }

 private:
  ZrMutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_count ZR_GUARDED_BY(m_lock) = 0;
};

class ZrServiceSyncStatusTest : public zrtest::TwoClientServiceTest {
 protected:
  void SetUp() override {
    // The manager's tick, its due timer and its transfer infos keep the
    // clock current at their construction: made under the manual clock
    // before the service and its clients run, so that nothing else takes
    // that clock. Its session and query go through the process's volume
    // manager, where the receiving computer's volume is mounted.
    {
      ZrClock::ScopedOverride manual(m_clock);
      ZrSyncStatusManager::Options options;
      options.isConfigured = [] { return true; };
      options.bucketId = [this] { return m_puller->userId; };
      options.refreshSyncStatus = [this] { m_receiving->manager().postSyncStatusRefresh(); };
      options.postEvent = [this](ZrPlatformEvent* event) { m_events.take(event); };
      m_status = std::make_unique<ZrSyncStatusManager>(std::move(options));
    }
    ASSERT_NO_FATAL_FAILURE(TwoClientServiceTest::SetUp());
    m_cache = std::make_unique<zrtest::ProcessCacheManager>(m_puller->remote().volume(), m_dir.path("puller"), kCache,
                                                            kCacheLimit);
    m_pushing = std::make_unique<SyncManagedComputer>(*m_pusher, nullptr);
    m_receiving = std::make_unique<SyncManagedComputer>(*m_puller, ZrVolumeManager::instance());
  }
  void TearDown() override {
    // The manager goes first: its session is routed by the process's
    // volume manager, which the cache's end stops.
    m_status.reset();
    m_refs.shutdown();
    m_refs.releaseAll();
    m_cancelledRefs.shutdown();
    m_cancelledRefs.releaseAll();
    m_receiving.reset();
    m_pushing.reset();
    m_cache.reset();
    TwoClientServiceTest::TearDown();
  }

  // One second of the manager's clock: its tick runs and waits again.
  void tick() {
    m_clock.advance(ZrSyncStatusManager::kTickInterval);
    ASSERT_TRUE(m_clock.awaitWaiters(kTickWaiters, kTickWaitLimit));
  }
  // Ticks whenever transfer events came (or a pause passed without one)
  // until done holds; false after bound.
  template <typename Done>
  bool tickUntil(Done done, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const uint64_t seen = m_transfers.count();
      tick();
      if (::testing::Test::HasFatalFailure()) return false;
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      m_transfers.awaitPast(seen, kTickPause);
    }
  }

  ZrManualClock m_clock;
  Capture m_events;
  TransferEvents m_transfers;
  std::unique_ptr<ZrSyncStatusManager> m_status;
  std::unique_ptr<zrtest::ProcessCacheManager> m_cache;
  std::unique_ptr<SyncManagedComputer> m_pushing;
  std::unique_ptr<SyncManagedComputer> m_receiving;
  zrtest::FileRefs m_refs;
  zrtest::FileRefs m_cancelledRefs;
};

ZR_THREADED_SUITE(ZrServiceSyncStatusTest);

// The highest value f gives over the statuses.
template <typename F>
int64_t peak(const std::vector<Seen>& seen, F f) {
  int64_t most = 0;
  for (const Seen& s : seen) most = std::max<int64_t>(most, f(s));
  return most;
}

// Whether an active entry of some version was seen part way and then
// further on, and every active entry is one of paths within its size.
struct ActiveProgress {
  bool rose = false;
  std::vector<std::string> strays;
};
ActiveProgress activeProgress(const std::vector<Seen>& seen, bool uploads, const std::set<std::wstring>& paths) {
  ActiveProgress progress;
  std::map<std::wstring, int64_t> last;
  for (const Seen& s : seen) {
    for (const ZrTransferStatusEntry& entry : uploads ? s.activeUploads : s.activeDownloads) {
      const std::wstring path = entry.m_dsId.getPath();
      if (paths.count(path) == 0 || entry.m_key != kVersionKey || entry.m_transferred < 0 ||
          entry.m_transferred > entry.m_total) {
        progress.strays.push_back(zr::toNarrow(path) + " " + std::to_string(entry.m_transferred) + "/" +
                                  std::to_string(entry.m_total));
        continue;
      }
      const auto before = last.find(path);
      if (before != last.end() && before->second > 0 && before->second < entry.m_transferred) progress.rose = true;
      last[path] = entry.m_transferred;
    }
  }
  return progress;
}

TEST_F(ZrServiceSyncStatusTest, UploadsAndDownloadsShowUntilBothListsAreEmpty) {
  m_status->initialize();
  m_status->start();
  ASSERT_TRUE(m_status->isRunning());
  m_pushing->start();
  m_receiving->start();

  std::vector<ZrDsId> paths;
  std::set<std::wstring> pathTexts;
  int64_t totalBytes = 0;
  uint64_t seed = 1;
  for (const SizeClass& sizes : kSizes) {
    for (int i = 0; i < sizes.count; ++i, ++seed) {
      const std::wstring leaf = L"f" + std::to_wstring(seed);
      std::unique_ptr<ZrFileGroup> group = m_pusher->storeVersion(leaf, seed, sizes.size);
      group->setName(leaf + L".bin");
      ASSERT_EQ(m_pushing->replica().saveObject(*group), ZrVolume::OK);
      paths.push_back(group->getDsId());
      pathTexts.insert(group->getDsId().getPath());
      totalBytes += sizes.size;
    }
  }

  // Up: every version reaches the service (and the receiving replica).
  ASSERT_TRUE(tickUntil(
      [&] {
        return std::all_of(paths.begin(), paths.end(),
                           [&](const ZrDsId& path) { return m_receiving->hasVersionOnService(path); });
      },
      kTransferBound));
  ASSERT_TRUE(tickUntil(
      [&] { return m_events.lastIs([](const Seen& s) { return s.uploadCount == 0 && s.uploadRemaining == 0; }); },
      kSettleBound))
      << m_events.lastText();

  // Down: the receiving computer asks the file cache for every version;
  // the last one, queued behind all the others, is cancelled at once and
  // leaves the download list.
  ZrFileCacheManager* cache = ZrFileCacheManager::instance();
  const ZrDsId cancelled = paths.back();
  for (const ZrDsId& path : paths) {
    zrtest::FileRefs* listener = path == cancelled ? &m_cancelledRefs : &m_refs;
    ASSERT_TRUE(cache->getFileReference(listener, path, kVersionKey, kCache, kRequestPriority, false, nullptr, false));
  }
  ASSERT_TRUE(cache->cancelFileRefListener(cancelled, kVersionKey, &m_cancelledRefs));
  const auto listsCancelled = [&] {
    for (const ZrTransferStatusEntry& entry : m_status->getPendingEntries(Direction::kDownload)) {
      if (entry.m_dsId.getPath() == cancelled.getPath()) return true;
    }
    return false;
  };
  ASSERT_TRUE(tickUntil([&] { return !listsCancelled(); }, kSettleBound));
  ASSERT_TRUE(tickUntil([&] { return m_refs.answers() >= paths.size() - 1; }, kTransferBound));
  EXPECT_TRUE(m_refs.errors().empty());
  EXPECT_EQ(m_cancelledRefs.answers(), 0u);
  ASSERT_TRUE(tickUntil(
      [&] { return m_events.lastIs([](const Seen& s) { return s.downloadCount == 0 && s.downloadRemaining == 0; }); },
      kSettleBound))
      << m_events.lastText();

  const std::vector<Seen> seen = m_events.all();
  ASSERT_FALSE(seen.empty());
  // Uploads: several pending at once, never more bytes than were saved,
  // and a version seen part way rising; all gone at the end.
  EXPECT_GT(peak(seen, [](const Seen& s) { return s.uploadCount; }), 1);
  EXPECT_LE(peak(seen, [](const Seen& s) { return s.uploadCount; }), static_cast<int64_t>(paths.size()));
  EXPECT_GT(peak(seen, [](const Seen& s) { return s.uploadRemaining; }), 0);
  EXPECT_LE(peak(seen, [](const Seen& s) { return s.uploadRemaining; }), totalBytes);
  const ActiveProgress up = activeProgress(seen, true, pathTexts);
  EXPECT_TRUE(up.rose) << "no active upload was seen with its transferred bytes rising";
  EXPECT_TRUE(up.strays.empty()) << up.strays.front();
  // Downloads: the same.
  EXPECT_GT(peak(seen, [](const Seen& s) { return s.downloadCount; }), 1);
  EXPECT_LE(peak(seen, [](const Seen& s) { return s.downloadCount; }), static_cast<int64_t>(paths.size()));
  EXPECT_GT(peak(seen, [](const Seen& s) { return s.downloadRemaining; }), 0);
  EXPECT_LE(peak(seen, [](const Seen& s) { return s.downloadRemaining; }), totalBytes);
  const ActiveProgress down = activeProgress(seen, false, pathTexts);
  EXPECT_TRUE(down.rose) << "no active download was seen with its transferred bytes rising";
  EXPECT_TRUE(down.strays.empty()) << down.strays.front();
  // The sync manager's status reached the manager.
  EXPECT_TRUE(seen.back().connected);

  // Nothing is left in the lists or the snapshots.
  for (const Direction direction : {Direction::kUpload, Direction::kDownload}) {
    EXPECT_TRUE(m_status->getPendingEntries(direction).empty());
    EXPECT_TRUE(m_status->getActivePathIds(direction).empty());
    EXPECT_EQ(m_status->getBytesRemaining(direction), 0);
  }
  std::vector<ZrTransferStatusEntry> active;
  m_status->getActiveUploads(active);
  EXPECT_TRUE(active.empty());
  m_status->getActiveDownloads(active);
  EXPECT_TRUE(active.empty());
}

}  // namespace
}  // namespace zrsyncstatus_test
