// The sync status manager's life: the start that is skipped or refused, the
// status tick on its pool (what one status event holds, the idle ticks that
// post nothing new and the heartbeat), the platform events and the query
// that feed it, the bandwidth while running only, the snapshot's capacity
// rule, a stop and a second start, and the audit element.

#include "status/zrsyncstatusmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audit/zrauditdump.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "event/zrstatusevent.h"
#include "event/zrsyncstatus.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "status/zrbandwidthstatushandler.h"
#include "status/zrsyncstatusqueries.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"

namespace zrsyncstatusmanager_test {
namespace {

using namespace zrlocalvolumetest;
using Direction = ZrSyncStatusManager::Direction;

constexpr uint32_t kVolumeId = 7;
constexpr int32_t kBucket = zrtest::kRigUserId;
// The manager's tick and the bandwidth meter wait on the clock.
constexpr size_t kClockWaiters = 2;
constexpr std::chrono::milliseconds kWaitLimit{10'000};
const std::wstring kGroup = L"/zr/12/5_6";

ZrLogger* statusLog() { return zrGetLogger(L"datastore.status"); }

// The status events the manager posts, in order.
class Capture {
 public:
  void take(ZrPlatformEvent* event) {
    std::unique_ptr<ZrStatusEvent> status(dynamic_cast<ZrStatusEvent*>(event));
    ASSERT_NE(status, nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(status));
    m_changed.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
  }
  // Waits (real time, bounded) until at least n events came.
  bool awaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kWaitLimit, [&] { return m_events.size() >= n; });
  }
  ZrStatusEvent& last() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return *m_events.back();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::unique_ptr<ZrStatusEvent>> m_events;
};

class ZrSyncStatusManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    openSeeded(m_rig, m_store, kVolumeId, false, {});
  }
  void TearDown() override {
    m_manager.reset();
    m_rig.volume.reset();
  }

  void build() {
    ZrSyncStatusManager::Options options;
    options.volume = m_rig.volume.get();
    options.isConfigured = [this] { return m_configured; };
    options.bucketId = [this] { return m_bucket; };
    options.refreshSyncStatus = [this] {
      ++m_refreshes;
      ZrSyncStatus status;
      status.m_connected = true;
      ZrPlatformEventManager::instance()->postEvent(new ZrSyncEvent(status));
    };
    options.postEvent = [this](ZrPlatformEvent* event) { m_events.take(event); };
    options.releaseIdleMemory = [this] { ++m_releases; };
    m_manager = std::make_unique<ZrSyncStatusManager>(std::move(options));
    m_manager->initialize();
  }

  // One second on: the tick (and the meter) run and wait again.
  void tick() {
    m_clock.advance(ZrSyncStatusManager::kTickInterval);
    ASSERT_TRUE(m_clock.awaitWaiters(kClockWaiters, kWaitLimit));
  }
  // Ticks until a posted event passes the test; false after a minute.
  bool tickUntil(const std::function<bool(ZrStatusEvent&)>& test) {
    for (int i = 0; i < 60; ++i) {
      if (m_events.count() > 0 && test(m_events.last())) return true;
      m_clock.advance(ZrSyncStatusManager::kTickInterval);
      if (!m_clock.awaitWaiters(kClockWaiters, kWaitLimit)) return false;
    }
    return m_events.count() > 0 && test(m_events.last());
  }
  std::string auditText() {
    zrtest::TempDir dir;
    {
      ZrAuditDump dump;
      EXPECT_TRUE(dump.open(dir.wpath("audit.xml")));
      m_manager->performAudit(dump);
    }
    const std::string text = zrtest::readFile(dir.path("audit.xml"));
    return text.substr(text.find("<syncstatus_manager"));
  }
  static ZrFileTransferStatusEvent queued(int32_t type, const std::wstring& key, int64_t size) {
    return ZrFileTransferStatusEvent(kGroup, key, type, 0, size, L"", 0, key + L".txt");
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  MemStore m_store;
  VolumeRig m_rig;
  bool m_configured = true;
  int32_t m_bucket = kBucket;
  int m_refreshes = 0;
  std::atomic<int> m_releases{0};
  Capture m_events;
  std::unique_ptr<ZrSyncStatusManager> m_manager;
};
ZR_THREADED_SUITE(ZrSyncStatusManagerTest);

TEST_F(ZrSyncStatusManagerTest, StartIsSkippedWithoutConfigurationAndRefusedWithoutBucket) {
  zrtest::LogCapture log(statusLog(), ZR_LOG_DEBUG2);
  m_configured = false;
  build();
  m_manager->start();
  EXPECT_FALSE(m_manager->isRunning());
  EXPECT_EQ(m_events.count(), 0u);
  EXPECT_EQ(m_refreshes, 0);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], L"Not starting due to lack of sync manager configuration.");

  log.clear();
  m_configured = true;
  m_bucket = -1;
  try {
    m_manager->start();
    ADD_FAILURE() << "no exception";
  } catch (const ZrDatastoreException& e) {
    EXPECT_EQ(e.message(), L"bucket ID not available");
  }
  EXPECT_FALSE(m_manager->isRunning());
  EXPECT_EQ(m_events.count(), 0u);
  bool errorLine = false;
  for (const std::wstring& line : log.messages()) {
    errorLine = errorLine || line.find(L"ZrSyncStatusManager: bucket ID not available") != std::wstring::npos;
  }
  EXPECT_TRUE(errorLine);

  // Once the user is known, a start goes through.
  m_bucket = kBucket;
  m_manager->start();
  EXPECT_TRUE(m_manager->isRunning());
  EXPECT_EQ(m_refreshes, 1);
  EXPECT_EQ(m_events.count(), 1u);
}

TEST_F(ZrSyncStatusManagerTest, TickPostsTheStateThenOnlyChangesAndAHeartbeat) {
  constexpr int64_t kSize = 1'000'000;
  build();
  m_manager->start();
  ASSERT_TRUE(m_manager->isRunning());
  EXPECT_EQ(m_refreshes, 1);
  // The first status is posted by start itself: nothing to transfer.
  ASSERT_EQ(m_events.count(), 1u);
  {
    ZrStatusEvent& first = m_events.last();
    EXPECT_EQ(first.m_uploadCount, 0u);
    EXPECT_EQ(first.m_uploadBytesRemaining, 0);
    EXPECT_EQ(first.m_downloadCount, 0u);
    std::wostringstream text;
    first.dump(text);
    EXPECT_EQ(text.str().find(L"active"), std::wstring::npos);
  }
  // The sync manager's status arrives as a "sync" event: connected.
  ASSERT_TRUE(tickUntil([](ZrStatusEvent& e) { return e.m_connected; }));

  // An upload queued and started through the platform events.
  ZrPlatformEventManager::instance()->postEvent(
      new ZrFileTransferStatusEvent(queued(ZrFileTransferStatusEvent::kUploadQueuePosition, L"k1", kSize)));
  ZrPlatformEventManager::instance()->postEvent(
      new ZrFileTransferStatusEvent(kGroup, L"k1", ZrFileTransferStatusEvent::kUploadProgress, 0, kSize));
  ASSERT_TRUE(tickUntil([](ZrStatusEvent& e) { return e.getActiveUploads().size() == 1; }));
  {
    ZrStatusEvent& busy = m_events.last();
    EXPECT_EQ(busy.m_uploadCount, 1u);
    EXPECT_EQ(busy.m_uploadBytesRemaining, kSize);
    // At the default 64000 bytes per second.
    EXPECT_EQ(busy.m_uploadTimeLeft, kSize / 64000);
    EXPECT_EQ(busy.getActiveUploads()[0].m_displayName, L"k1.txt");
    std::wostringstream text;
    busy.dump(text);
    EXPECT_NE(text.str().find(L"    STATUS: active upload {dsid=" + kGroup + L" key=k1"), std::wstring::npos);
  }

  // Idle: nothing new for 59 ticks, then the heartbeat.
  const size_t posted = m_events.count();
  for (int i = 0; i < 59; ++i) tick();
  EXPECT_EQ(m_events.count(), posted);
  m_clock.advance(ZrSyncStatusManager::kTickInterval);
  ASSERT_TRUE(m_events.awaitCount(posted + 1));
  EXPECT_EQ(m_events.last().m_uploadBytesRemaining, kSize);

  // A removal is a change: posted at the next tick.
  ZrPlatformEventManager::instance()->postEvent(
      new ZrFileTransferStatusEvent(kGroup, L"k1", ZrFileTransferStatusEvent::kUploadRemovedFromQueue, 0, kSize));
  ASSERT_TRUE(tickUntil([](ZrStatusEvent& e) { return e.m_uploadCount == 0; }));
  EXPECT_EQ(m_events.last().m_uploadBytesRemaining, 0);
  EXPECT_TRUE(m_events.last().getActiveUploads().empty());
  m_manager->stop();
  EXPECT_FALSE(m_manager->isRunning());
}

TEST_F(ZrSyncStatusManagerTest, MemoryGoesBackOnceForEachIdleSpell) {
  constexpr int kTicks = 10;
  build();
  m_manager->start();
  ASSERT_TRUE(m_manager->isRunning());
  auto ticks = [this](int n) {
    for (int i = 0; i < n; ++i) tick();
  };
  // Idle from the start: once, after the quiet period.
  ticks(2);
  EXPECT_EQ(m_releases, 0);
  ticks(kTicks);
  EXPECT_EQ(m_releases, 1);

  // Not while an upload waits; again once it has gone and the client was
  // quiet long enough.
  ZrPlatformEventManager::instance()->postEvent(
      new ZrFileTransferStatusEvent(queued(ZrFileTransferStatusEvent::kUploadQueuePosition, L"k1", 10)));
  ASSERT_TRUE(tickUntil([](ZrStatusEvent& e) { return e.m_uploadCount == 1; }));
  ticks(kTicks);
  EXPECT_EQ(m_releases, 1);
  ZrPlatformEventManager::instance()->postEvent(
      new ZrFileTransferStatusEvent(kGroup, L"k1", ZrFileTransferStatusEvent::kUploadRemovedFromQueue, 0, 10));
  ASSERT_TRUE(tickUntil([](ZrStatusEvent& e) { return e.m_uploadCount == 0; }));
  ticks(kTicks);
  EXPECT_EQ(m_releases, 2);

  // Nor while metadata syncs or a folder is scanned.
  m_manager->setBucketSyncState(kBucket, true);
  ticks(kTicks);
  m_manager->setBucketSyncState(kBucket, false);
  m_manager->setFsScan(L"/home/user/folder");
  ticks(kTicks);
  EXPECT_EQ(m_releases, 2);
  m_manager->setFsScan(L"");
  ticks(kTicks);
  EXPECT_EQ(m_releases, 3);
  m_manager->stop();
}

TEST_F(ZrSyncStatusManagerTest, MetasyncHoldsWhileAnyBucketSyncs) {
  build();
  struct Step {
    int32_t bucket;
    bool inProgress;
    bool metasync;
  };
  const Step steps[] = {{1, true, true}, {2, true, true}, {1, false, true}, {2, false, false}, {3, false, false}};
  for (const Step& s : steps) {
    m_manager->setBucketSyncState(s.bucket, s.inProgress);
    EXPECT_EQ(m_manager->isMetasync(), s.metasync) << s.bucket << " " << s.inProgress;
  }
}

// The meter's handler sets the rates while the manager runs (a rate past
// the signed range shows as its largest value); before start and after
// stop a rate changes nothing. The clock stands still, so the meter itself
// reports nothing meanwhile.
TEST_F(ZrSyncStatusManagerTest, BandwidthCountsOnlyWhileRunning) {
  build();
  ZrBandwidthStatusHandler handler(*m_manager);
  handler.updateBandwidth(5, 6);
  m_manager->start();
  EXPECT_EQ(m_events.last().m_uploadBw, 0);
  EXPECT_EQ(m_events.last().m_downloadBw, 0);
  handler.updateBandwidth(std::numeric_limits<uint32_t>::max(), 16);
  EXPECT_NE(auditText().find("upload_speed=\"2147483647\" download_speed=\"16\""), std::string::npos);
  m_manager->stop();
  handler.updateBandwidth(1, 1);
  EXPECT_NE(auditText().find("upload_speed=\"2147483647\" download_speed=\"16\""), std::string::npos);
}

// Differential statuses: 600 then 10 makes the snapshot anew (capacity 600
// is at least 500 and twice 10); 400 then 10 keeps its capacity.
TEST_F(ZrSyncStatusManagerTest, SnapshotGivesBackRoomAfterALargeBurstOnly) {
  struct Case {
    int burst;
    size_t capacityAfter;
  };
  for (const Case& c : {Case{600, 10}, Case{400, 400}}) {
    ZrSyncStatusManager manager([this] {
      ZrSyncStatusManager::Options options;
      options.volume = m_rig.volume.get();
      options.postEvent = [](ZrPlatformEvent* event) { delete event; };
      return options;
    }());
    for (int i = 0; i < c.burst; ++i) {
      manager.notifyDiffUploadStatus(ZrDiffUploadStatusEntry(ZrPath(kGroup), std::to_wstring(i), L"", 3));
    }
    manager.updateStatus();
    EXPECT_EQ(manager.getDiffSnapshotCapacity(), static_cast<size_t>(c.burst));
    for (int i = 10; i < c.burst; ++i) {
      manager.notifyDiffUploadStatus(ZrDiffUploadStatusEntry(ZrPath(kGroup), std::to_wstring(i), L"", 0));
    }
    manager.updateStatus();
    std::vector<ZrDiffUploadStatusEntry> copy;
    manager.getDiffUploadStatuses(copy);
    EXPECT_EQ(copy.size(), 10u);
    EXPECT_EQ(manager.getDiffSnapshotCapacity(), c.capacityAfter) << c.burst;
  }
}

TEST_F(ZrSyncStatusManagerTest, SecondStartKeepsTheListsAndListensAgain) {
  build();
  m_manager->start();
  m_manager->updateTransferPosition(Direction::kDownload,
                                    queued(ZrFileTransferStatusEvent::kDownloadQueuePosition, L"d", 300));
  m_manager->stop();
  // Ignored while stopped; applied once the pool runs again.
  ZrPlatformEventManager::instance()->postEvent(new ZrFileSystemWatchEvent(L"/home/u/watched"));
  m_manager->start();
  EXPECT_EQ(m_refreshes, 2);
  EXPECT_EQ(m_manager->getPendingEntries(Direction::kDownload).size(), 1u);
  EXPECT_EQ(m_events.last().m_downloadBytesRemaining, 300);
  ZrPlatformEventManager::instance()->postEvent(new ZrFileSystemScanEvent(L"/home/u/scanned"));
  ASSERT_TRUE(tickUntil([](ZrStatusEvent& e) { return e.m_fsscan == L"/home/u/scanned"; }));
}

// What the transfer machinery, the differential uploads and the buckets
// report while the manager stands (the components that stop after it still
// post) is applied once it runs again, also when the set is brought up anew
// for the next client: an upload that ended meanwhile does not stay pending.
TEST_F(ZrSyncStatusManagerTest, EventsPostedWhileStoppedApplyAfterTheNextStart) {
  build();
  m_manager->start();
  m_manager->updateTransferPosition(Direction::kUpload,
                                    queued(ZrFileTransferStatusEvent::kUploadQueuePosition, L"u", 100));
  m_manager->notifyDiffUploadStatus(ZrDiffUploadStatusEntry(ZrPath(kGroup), L"d", L"", 3));
  m_manager->setBucketSyncState(kBucket, true);
  m_manager->stop();

  ZrPlatformEventManager::instance()->postEvent(
      new ZrFileTransferStatusEvent(kGroup, L"u", ZrFileTransferStatusEvent::kUploadRemovedFromQueue, 0, 100));
  ZrPlatformEventManager::instance()->postEvent(
      new ZrDiffTransferStatusEvent(std::make_unique<ZrDiffUploadStatusEntry>(ZrPath(kGroup), L"d", L"", 6)));
  ZrPlatformEventManager::instance()->postEvent(new ZrBucketSyncEvent(kBucket, false, true, true));
  m_manager->cleanup();
  m_manager->initialize();
  m_manager->start();

  EXPECT_TRUE(tickUntil([this](ZrStatusEvent& e) {
    return e.m_uploadCount == 0 && !e.m_metasync && m_manager->getDiffStatusCount() == 0;
  }));
  EXPECT_EQ(m_events.last().m_uploadBytesRemaining, 0);
  EXPECT_TRUE(m_manager->getPendingEntries(Direction::kUpload).empty());
  m_manager->stop();
}

// The process's next client works for another user (another bucket): the
// first user's transfers, bucket states, differential uploads and watched
// path are not shown to it, nor the events of the first user's that came
// while the manager stood.
TEST_F(ZrSyncStatusManagerTest, AStartForAnotherBucketShowsNothingOfTheEarlierUser) {
  build();
  m_manager->start();
  m_manager->updateTransferPosition(Direction::kUpload,
                                    queued(ZrFileTransferStatusEvent::kUploadQueuePosition, L"u", 100));
  m_manager->updateTransferPosition(Direction::kDownload,
                                    queued(ZrFileTransferStatusEvent::kDownloadQueuePosition, L"d", 300));
  m_manager->notifyDiffUploadStatus(ZrDiffUploadStatusEntry(ZrPath(kGroup), L"f", L"", 3));
  m_manager->setBucketSyncState(kBucket, true);
  m_manager->setFsWatch(L"/home/alice/Documents");
  m_manager->stop();
  ZrPlatformEventManager::instance()->postEvent(new ZrFileTransferStatusEvent(
      kGroup, L"late", ZrFileTransferStatusEvent::kUploadQueuePosition, 0, 50, L"", 0, L"late.txt"));
  ZrPlatformEventManager::instance()->postEvent(new ZrBucketSyncEvent(kBucket, true, true, true));
  m_manager->cleanup();

  m_bucket = kBucket + 1;
  m_manager->initialize();
  m_manager->start();
  ASSERT_TRUE(tickUntil([](ZrStatusEvent& e) { return e.m_connected; }));
  tick();
  const ZrStatusEvent& shown = m_events.last();
  EXPECT_EQ(shown.m_uploadCount, 0u);
  EXPECT_EQ(shown.m_downloadCount, 0u);
  EXPECT_EQ(shown.m_uploadBytesRemaining, 0);
  EXPECT_EQ(shown.m_downloadBytesRemaining, 0);
  EXPECT_FALSE(shown.m_metasync);
  EXPECT_EQ(shown.m_fswatch, L"");
  EXPECT_TRUE(m_manager->getPendingEntries(Direction::kUpload).empty());
  EXPECT_TRUE(m_manager->getPendingEntries(Direction::kDownload).empty());
  EXPECT_EQ(m_manager->getDiffStatusCount(), 0u);
  std::vector<ZrTransferStatusEntry> uploads;
  m_manager->getActiveUploads(uploads);
  EXPECT_TRUE(uploads.empty());
  m_manager->stop();
}

// The components that start before the manager report for the next client
// already (the file cache resumes a download at its own start, a bucket may
// begin its sync): when that client works for another user, its reports
// are shown all the same; only the earlier user's go.
TEST_F(ZrSyncStatusManagerTest, AnotherUsersReportsFromBeforeTheStartAreShown) {
  build();
  m_manager->start();
  m_manager->updateTransferPosition(Direction::kUpload,
                                    queued(ZrFileTransferStatusEvent::kUploadQueuePosition, L"u", 100));
  m_manager->stop();
  // The earlier client's file cache ends its queued downloads after the
  // manager stopped.
  ZrPlatformEventManager::instance()->postEvent(
      new ZrFileTransferStatusEvent(kGroup, L"u", ZrFileTransferStatusEvent::kUploadRemovedFromQueue, 0, 100));
  m_manager->cleanup();

  m_bucket = kBucket + 1;
  m_manager->initialize();
  ZrPlatformEventManager::instance()->postEvent(
      new ZrFileTransferStatusEvent(queued(ZrFileTransferStatusEvent::kDownloadQueuePosition, L"resumed", 300)));
  ZrPlatformEventManager::instance()->postEvent(new ZrBucketSyncEvent(kBucket + 1, true, false, false));
  m_manager->start();
  EXPECT_TRUE(tickUntil([](ZrStatusEvent& e) { return e.m_downloadCount == 1 && e.m_metasync; }));
  const ZrStatusEvent& shown = m_events.last();
  EXPECT_EQ(shown.m_downloadBytesRemaining, 300);
  EXPECT_EQ(shown.m_uploadCount, 0u);
  EXPECT_EQ(shown.m_uploadBytesRemaining, 0);
  m_manager->stop();
}

// A file group of the status query: a version locked by another program
// whose download is due is taken into the download list.
TEST_F(ZrSyncStatusManagerTest, QueryReportsLockedDownloads) {
  ZrFileGroup group;
  group.setDsId(ZrDsId(kGroup));
  group.setName(L"locked.txt");
  ZrFileInfo info;
  info.setTotalSize(4000);
  info.setPresentOnServer(true);
  info.setHaveLocalCopy(false);
  info.setLockedByUser(true);
  info.setStorageKey(L"none://locked");
  group.addGlobalFile(info, L"k1");
  group.setLastKey(L"k1");
  ZrRecord record = group.getRecord();
  ASSERT_EQ(ZrVolume::OK, m_rig.volume->saveRecord(superUser(), record, 0));

  build();
  m_manager->start();
  ASSERT_TRUE(tickUntil([](ZrStatusEvent& e) { return e.m_downloadCount == 1; }));
  EXPECT_EQ(m_events.last().m_downloadBytesRemaining, 4000);
  EXPECT_TRUE(m_manager->getPendingEntries(Direction::kDownload).at(0).m_locked);
}

TEST(ZrSyncStatusQueriesTest, SharedFolderQuotaAndLockedVersionTests) {
  prepareTypes();
  struct Case {
    const char* name;
    std::function<void(ZrFileGroup&)> shape;
    bool overQuota;
    bool locked;
  };
  auto withVersion = [](bool global, bool locked) {
    return [global, locked](ZrFileGroup& g) {
      ZrFileInfo info;
      info.setTotalSize(1);
      info.setLockedByUser(locked);
      if (global) {
        g.addGlobalFile(info, L"k");
      } else {
        g.getLocalMap()[L"k"] = info;
      }
    };
  };
  const Case cases[] = {
      {"plain", [](ZrFileGroup&) {}, false, false},
      {"shared folder over quota", [](ZrFileGroup& g) { g.setSharedFolderOverQuota(true); }, true, false},
      {"locked in global_map", withVersion(true, true), false, true},
      {"unlocked in global_map", withVersion(true, false), false, false},
      {"locked in local_map only", withVersion(false, true), false, false},
  };
  for (const Case& c : cases) {
    ZrFileGroup group;
    group.setDsId(ZrDsId(kGroup));
    c.shape(group);
    const ZrRecord record = group.getRecord();
    EXPECT_EQ(makeSharedFolderOverQuotaTest()->test(record), c.overQuota) << c.name;
    EXPECT_EQ(makeLockedByUserTest()->test(record), c.locked) << c.name;
  }
}

TEST_F(ZrSyncStatusManagerTest, AuditWritesTheStateAndTheLists) {
  build();
  m_manager->setFsWatch(L"/home/u/a&b");
  m_manager->updateTransferPosition(Direction::kUpload,
                                    queued(ZrFileTransferStatusEvent::kUploadQueuePosition, L"u1", 100));
  m_manager->notifyTransferStatus(
      Direction::kUpload, ZrFileTransferStatusEvent(kGroup, L"u1", ZrFileTransferStatusEvent::kUploadProgress, 0, 100));
  m_manager->notifyTransferStatus(
      Direction::kUpload,
      ZrFileTransferStatusEvent(kGroup, L"u1", ZrFileTransferStatusEvent::kUploadProgress, 40, 100));
  zrtest::TempDir dir;
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(dir.wpath("audit.xml")));
    m_manager->performAudit(dump);
  }
  const std::string text = zrtest::readFile(dir.path("audit.xml"));
  const std::string file = "<file path=\"/zr/12/5_6/u1\" dsid=\"/zr/12/5_6\" key=\"u1\" offset=\"40\" total=\"100\" />";
  const std::string expected =
      "  <syncstatus_manager connected=\"0\" metasync=\"0\" running=\"0\">\n"
      "    <stats uploading=\"60\" downloading=\"0\" upload_speed=\"0\" download_speed=\"0\" "
      "fswatch=\"/home/u/a&amp;b\" fsscan=\"\" />\n"
      "    <pending_uploads size=\"1\">\n      " +
      file +
      "\n    </pending_uploads>\n"
      "    <active_uploads size=\"1\">\n      " +
      file +
      "\n    </active_uploads>\n"
      "  </syncstatus_manager>\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

}  // namespace
}  // namespace zrsyncstatusmanager_test
