// The sync status manager's transfer lists, driven by their events directly
// (no pool runs): queue positions, progress and removal with their byte
// counts and transfer info, resumed transfers, pre-emption, unknown path
// ids, differential states, the listeners' registration burst, a listener
// that calls the manager back, and the status query's file groups
// (obsolete downloads, locked versions).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event/zrfilenotification.h"
#include "event/zrfilenotificationlistener.h"
#include "event/zrplatformevents.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "status/zrsyncstatusmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "upload/zrtransferinfo.h"
#include "util/zrclock.h"

namespace zrsyncstatusmanagertransfers_test {
namespace {

using namespace zrlocalvolumetest;
using Direction = ZrSyncStatusManager::Direction;

constexpr uint32_t kVolumeId = 7;
// Entries are filed under this id plus a slash and the key, so key k1 is expected back as the path
// id /zr/1/5_6/k1.
const std::wstring kGroup = L"/zr/1/5_6";

ZrLogger* statusLog() { return zrGetLogger(L"datastore.status"); }

// One callback as the listener saw it. The fields are copied out of the notification, so a test
// can compare them after the callback has returned and the entry has changed or gone.
struct Call {
  std::wstring pathId;
  std::wstring preceding;
  bool scheduled;
  bool removed;
  bool operator==(const Call& o) const {
    return pathId == o.pathId && preceding == o.preceding && scheduled == o.scheduled && removed == o.removed;
  }
};

// Lets a failed comparison print readable calls. Each wide character is narrowed to one char,
// which suits the plain ASCII ids used here. The preceding id and the scheduled flag are not
// printed, so two calls that differ only in those look alike in the output.
std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << std::string(call.pathId.begin(), call.pathId.end()) << (call.removed ? " removed" : " added");
}

// Additions and removals go into one list, so a test checks their order relative to each other as
// well as their number.
class RecordingListener : public ZrFileNotificationListener {
 public:
  void onNotification(ZrFileNotification* n) override { record(*n, false); }
  void onRemoveNotification(ZrFileNotification* n) override { record(*n, true); }
  std::vector<Call> calls;

 private:
  void record(const ZrFileNotification& n, bool removed) {
    calls.push_back({n.m_pathId.getPath(), n.m_precedingPathId.getPath(), n.m_scheduled, removed});
  }
};

// Builds a queue position event. The display name is derived from the key, so k1 is expected to
// show up as name-k1 in the pending entry.
ZrFileTransferStatusEvent position(int32_t type, const std::wstring& group, const std::wstring& key, int64_t offset,
                                   int64_t size, const std::wstring& preceding = L"") {
  return ZrFileTransferStatusEvent(group, key, type, offset, size, preceding, 0, L"name-" + key);
}

// Builds an event from the shorter constructor, with neither preceding id nor display name. The
// tests use it for removals as well as for progress. The offset is the total reached so far, not
// the step since the last event.
ZrFileTransferStatusEvent progress(int32_t type, const std::wstring& group, const std::wstring& key, int64_t offset,
                                   int64_t size) {
  return ZrFileTransferStatusEvent(group, key, type, offset, size);
}

// A version of a file group with the flags the status query reads.
ZrFileInfo version(bool onServer, bool localCopy, bool locked, int64_t total = 1000, int64_t localSize = -1) {
  // The default local size of -1 is for versions whose partial size plays no part in the test;
  // only the version that is due for download passes a real one.
  ZrFileInfo info;
  info.setPresentOnServer(onServer);
  info.setHaveLocalCopy(localCopy);
  info.setLockedByUser(locked);
  info.setTotalSize(total);
  info.setLocalSize(localSize);
  return info;
}

// A manager over a local volume in memory (its transfer infos save there),
// on a manual clock; nothing of it runs on its pool.
class ZrSyncStatusTransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    openSeeded(m_rig, m_store, kVolumeId, false, {});
    ZrSyncStatusManager::Options options;
    // The manager gets a plain pointer; the rig keeps ownership of the volume, which is why the
    // teardown has a fixed order.
    options.volume = m_rig.volume.get();
    options.isConfigured = [] { return false; };
    m_manager = std::make_unique<ZrSyncStatusManager>(std::move(options));
    // Both recorders are registered before anything is queued, so no registration burst lands in
    // them and their lists hold only what a test causes.
    m_manager->registerUploadListener(&m_uploads);
    m_manager->registerDownloadListener(&m_downloads);
  }
  // The manager goes first because it was given a raw pointer to the volume; the other way round
  // it would be left with a dangling one while it is destroyed.
  void TearDown() override {
    m_manager.reset();
    m_rig.volume.reset();
  }

  // Taking the event by value gives it an address for the duration of the call. The tests read the
  // manager's state as soon as this returns, without waiting for any thread.
  void apply(ZrFileTransferStatusEvent event) { m_manager->handleTransferStatusEvent(&event); }
  int64_t remaining(Direction d) { return m_manager->getBytesRemaining(d); }
  // A second count of the same bytes, kept by the transfer info. The tests compare it with the
  // manager's own remaining bytes, since an event must change both by the same amount.
  int64_t infoPending(Direction d) { return m_manager->getTransferInfo(d).getPendingBytes(); }

  ZrManualClock m_clock;
  // Declared after the clock it refers to, so it is built later and destroyed earlier, and the
  // override never outlives the clock.
  ZrClock::ScopedOverride m_useClock{m_clock};
  MemStore m_store;
  VolumeRig m_rig;
  RecordingListener m_uploads;
  RecordingListener m_downloads;
  std::unique_ptr<ZrSyncStatusManager> m_manager;
};
ZR_THREADED_SUITE(ZrSyncStatusTransfersTest);

TEST_F(ZrSyncStatusTransfersTest, QueuePositionCreatesOnceAndMovesTheEntry) {
  apply(position(ZrFileTransferStatusEvent::kUploadQueuePosition, kGroup, L"k1", 0, 1000, L"/zr/1/5_1/a"));
  // The same key again with another predecessor. The entry is updated in place: the count stays at
  // 1000 instead of growing to 2000, yet the listener is told a second time so that it can move
  // the item.
  apply(position(ZrFileTransferStatusEvent::kUploadQueuePosition, kGroup, L"k1", 0, 1000, L"/zr/1/5_2/b"));

  const std::vector<ZrTransferStatusEntry> pending = m_manager->getPendingEntries(Direction::kUpload);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].m_displayName, L"name-k1");
  EXPECT_TRUE(pending[0].m_scheduled);
  EXPECT_EQ(pending[0].m_precedingPathId.getPath(), L"/zr/1/5_2/b");
  EXPECT_EQ(remaining(Direction::kUpload), 1000);
  EXPECT_EQ(infoPending(Direction::kUpload), 1000);
  EXPECT_EQ(m_uploads.calls, (std::vector<Call>{{kGroup + L"/k1", L"/zr/1/5_1/a", true, false},
                                                {kGroup + L"/k1", L"/zr/1/5_2/b", true, false}}));
  EXPECT_TRUE(m_downloads.calls.empty());
}

TEST_F(ZrSyncStatusTransfersTest, ProgressLowersTheBytesAndRecordsTheRate) {
  apply(position(ZrFileTransferStatusEvent::kUploadQueuePosition, kGroup, L"k1", 0, 1000));
  // A progress event at offset 0 makes the entry active and marks the start time for the rate. It
  // adds no rate sample itself, as the single sample checked further down shows.
  apply(progress(ZrFileTransferStatusEvent::kUploadProgress, kGroup, L"k1", 0, 1000));
  EXPECT_EQ(m_manager->getActivePathIds(Direction::kUpload), std::vector<ZrPath>{ZrPath(kGroup + L"/k1")});

  // Without this step no time would pass on the manual clock between the two progress events, and
  // the rate could not be worked out.
  m_clock.advance(std::chrono::milliseconds(200));
  apply(progress(ZrFileTransferStatusEvent::kUploadProgress, kGroup, L"k1", 400, 1000));
  EXPECT_EQ(remaining(Direction::kUpload), 600);
  EXPECT_EQ(infoPending(Direction::kUpload), 600);
  const ZrTransferBracket& bracket = m_manager->getTransferInfo(Direction::kUpload)
                                         .getBracket(m_manager->getTransferInfo(Direction::kUpload).bracketOf(1000));
  ASSERT_EQ(bracket.samples.size(), 1u);
  EXPECT_EQ(bracket.samples.back(), 2000);  // 400 bytes in 200 ms

  apply(progress(ZrFileTransferStatusEvent::kUploadProgress, kGroup, L"k1", 1000, 1000));
  EXPECT_EQ(remaining(Direction::kUpload), 0);
  // Reaching the full size leaves the entry in place; this event takes it out. Its offset of 0
  // must not matter: nothing is left to subtract, so both counts stay at 0 instead of dropping to
  // -1000.
  apply(progress(ZrFileTransferStatusEvent::kUploadRemovedFromQueue, kGroup, L"k1", 0, 1000));
  EXPECT_EQ(remaining(Direction::kUpload), 0);
  EXPECT_EQ(infoPending(Direction::kUpload), 0);
  EXPECT_TRUE(m_manager->getPendingEntries(Direction::kUpload).empty());
  EXPECT_TRUE(m_manager->getActivePathIds(Direction::kUpload).empty());
  // Four events gave more than two chances to notify, but only the queueing and the removal did.
  // The removal carries the entry's own flag: scheduled was true while queued and is false once
  // progress has been reported.
  ASSERT_EQ(m_uploads.calls.size(), 2u);
  EXPECT_EQ(m_uploads.calls[1], (Call{kGroup + L"/k1", L"", false, true}));
}

// A download resumed with 300 bytes already in the cache counts only the
// 700 still to come, so that its removal brings the counts back to 0.
TEST_F(ZrSyncStatusTransfersTest, ResumedTransferCountsOnlyWhatIsLeft) {
  apply(position(ZrFileTransferStatusEvent::kDownloadQueuePosition, kGroup, L"k1", 300, 1000));
  EXPECT_EQ(m_manager->getPendingEntries(Direction::kDownload).at(0).m_transferred, 300);
  EXPECT_EQ(remaining(Direction::kDownload), 700);
  EXPECT_EQ(infoPending(Direction::kDownload), 700);
  // The event says 0 of 0, so the 700 bytes to take off must come from the stored entry and not
  // from the event.
  apply(progress(ZrFileTransferStatusEvent::kDownloadRemovedFromQueue, kGroup, L"k1", 0, 0));
  EXPECT_EQ(remaining(Direction::kDownload), 0);
  EXPECT_EQ(infoPending(Direction::kDownload), 0);

  // Resumed and then run to its end.
  apply(position(ZrFileTransferStatusEvent::kDownloadQueuePosition, kGroup, L"k2", 300, 1000));
  // The offset steps back from the recorded 300 to 0 before it jumps to 1000. The count has to
  // follow both moves from the entry's last value, or it would not end at 0.
  apply(progress(ZrFileTransferStatusEvent::kDownloadProgress, kGroup, L"k2", 0, 1000));
  apply(progress(ZrFileTransferStatusEvent::kDownloadProgress, kGroup, L"k2", 1000, 1000));
  apply(progress(ZrFileTransferStatusEvent::kDownloadRemovedFromQueue, kGroup, L"k2", 0, 0));
  EXPECT_EQ(remaining(Direction::kDownload), 0);
}

TEST_F(ZrSyncStatusTransfersTest, PreemptedTransferStaysPendingWithItsCounts) {
  apply(position(ZrFileTransferStatusEvent::kUploadQueuePosition, kGroup, L"a", 0, 1000));
  apply(position(ZrFileTransferStatusEvent::kUploadQueuePosition, kGroup, L"b", 0, 500));
  apply(progress(ZrFileTransferStatusEvent::kUploadProgress, kGroup, L"a", 0, 1000));
  apply(progress(ZrFileTransferStatusEvent::kUploadProgress, kGroup, L"a", 100, 1000));
  // Progress on b makes it the one active upload and displaces a, which never reported an end.
  apply(progress(ZrFileTransferStatusEvent::kUploadProgress, kGroup, L"b", 0, 500));

  EXPECT_EQ(m_manager->getActivePathIds(Direction::kUpload), std::vector<ZrPath>{ZrPath(kGroup + L"/b")});
  const std::vector<ZrTransferStatusEntry> pending = m_manager->getPendingEntries(Direction::kUpload);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].m_transferred, 100);
  // 900 bytes left of a plus the untouched 500 of b. Dropping a on pre-emption would give 500, and
  // forgetting its progress 1500.
  EXPECT_EQ(remaining(Direction::kUpload), 1400);
}

TEST_F(ZrSyncStatusTransfersTest, EventsForUnknownVersionsChangeNothing) {
  apply(position(ZrFileTransferStatusEvent::kUploadQueuePosition, kGroup, L"known", 0, 1000));
  // The queueing of the known entry was announced; clearing it here lets the final check demand an
  // empty list.
  m_uploads.calls.clear();
  zrtest::LogCapture log(statusLog(), ZR_LOG_DEBUG3);
  struct Case {
    int32_t type;
    const wchar_t* line;
  };
  const Case cases[] = {
      {ZrFileTransferStatusEvent::kUploadProgress, L"notifyTransferStatus: (upload).  pathId "},
      {ZrFileTransferStatusEvent::kDownloadProgress, L"notifyTransferStatus: (download).  pathId "},
      {ZrFileTransferStatusEvent::kUploadRemovedFromQueue, L"removeTransferNotification: (upload).  pathId "},
      {ZrFileTransferStatusEvent::kDownloadRemovedFromQueue, L"removeTransferNotification: (download).  pathId "},
  };
  for (const Case& c : cases) {
    log.clear();
    // Exactly one log line is expected per event. It names the direction, so an upload event
    // looked up in the download map would be noticed.
    apply(progress(c.type, kGroup, L"unknown", 10, 1000));
    const std::vector<std::wstring> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.type;
    EXPECT_NE(lines[0].find(std::wstring(c.line) + kGroup + L"/unknown not found in map"), std::wstring::npos)
        << c.type;
  }
  // Types past the last and another class of event are ignored.
  apply(progress(6, kGroup, L"known", 10, 1000));
  log.clear();
  ZrFileSystemScanEvent other(L"/x");
  m_manager->handleTransferStatusEvent(&other);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(L"Not a transfer status event. Event name = fs_scan"), std::wstring::npos);

  EXPECT_EQ(remaining(Direction::kUpload), 1000);
  EXPECT_EQ(remaining(Direction::kDownload), 0);
  EXPECT_EQ(m_manager->getPendingEntries(Direction::kUpload).at(0).m_transferred, 0);
  EXPECT_TRUE(m_uploads.calls.empty());
  EXPECT_TRUE(m_downloads.calls.empty());
}

TEST_F(ZrSyncStatusTransfersTest, DifferentialStatesEndOnZeroSixSeven) {
  struct Step {
    const wchar_t* key;
    int32_t state;
    // The number of entries over all keys, not just for the key of this step.
    size_t countAfter;
  };
  // The steps run on one manager, so each count builds on the one before. All entries share the
  // group's path and are told apart by key: c joins b to make 2, then b ends on 7 and c on 6.
  // State 6 removes c, which was seen before, but stores a, which was not.
  const Step steps[] = {
      {L"a", 6, 1},                // an ending state never seen is kept
      {L"a", 0, 0},                // and the next ending state removes it
      {L"b", 3, 1}, {L"b", 4, 1},  // replaced, not added
      {L"c", 2, 2}, {L"b", 7, 1}, {L"c", 6, 0},
  };
  for (const Step& s : steps) {
    m_manager->notifyDiffUploadStatus(ZrDiffUploadStatusEntry(ZrPath(kGroup), s.key, L"text", s.state));
    EXPECT_EQ(m_manager->getDiffStatusCount(), s.countAfter) << s.key << " " << s.state;
  }
}

TEST_F(ZrSyncStatusTransfersTest, NewListenerHearsTheActiveEntryThenEveryPendingOne) {
  // Queued out of alphabetical order, so the burst shows whether pending entries come in path
  // order (a, b, c) or in the order they were queued.
  for (const wchar_t* key : {L"c", L"a", L"b"}) {
    apply(position(ZrFileTransferStatusEvent::kUploadQueuePosition, kGroup, key, 0, 100));
  }
  apply(progress(ZrFileTransferStatusEvent::kUploadProgress, kGroup, L"b", 0, 100));
  RecordingListener late;
  m_manager->registerUploadListener(&late);
  std::vector<std::wstring> order;
  for (const Call& call : late.calls) order.push_back(call.pathId);
  // The active entry b is heard twice, first on its own and again in its place among the pending
  // ones. That makes four calls for three entries, so a listener has to accept a repeated
  // addition.
  EXPECT_EQ(order, (std::vector<std::wstring>{kGroup + L"/b", kGroup + L"/a", kGroup + L"/b", kGroup + L"/c"}));
}

// A listener that calls the manager from its callback: getActiveUploads and
// a registration. Called under the manager's lock this deadlocks; from the
// outbox the registration's burst follows once the callback has returned.
TEST_F(ZrSyncStatusTransfersTest, ListenerMayCallTheManagerBack) {
  class Reentrant : public ZrFileNotificationListener {
   public:
    explicit Reentrant(ZrSyncStatusManager& manager, ZrFileNotificationListener& inner)
        : m_manager(manager), m_inner(inner) {}
    void onNotification(ZrFileNotification*) override {
      std::vector<ZrTransferStatusEntry> active;
      m_manager.getActiveUploads(active);
      // Registers on the first callback only; a later callback would otherwise register the inner
      // listener again and repeat its burst.
      if (!m_registered) {
        m_registered = true;
        m_manager.registerDownloadListener(&m_inner);
        // Read straight after the registration returns, while this callback is still running. A
        // burst delivered from inside the registration would already show as 1 here.
        m_innerCallsDuringCallback = m_innerCalls();
      }
      ++calls;
    }
    // Must be set before the first callback, since calling an empty std::function throws.
    std::function<size_t()> m_innerCalls;
    // A start value that cannot pass for the expected 0, so the test also fails if the callback
    // never got as far as registering.
    size_t m_innerCallsDuringCallback = 99;
    int calls = 0;

   private:
    ZrSyncStatusManager& m_manager;
    ZrFileNotificationListener& m_inner;
    bool m_registered = false;
  };
  // Gives the inner registration something to announce; with no pending download its burst would
  // be empty and the check on its timing would prove nothing.
  apply(position(ZrFileTransferStatusEvent::kDownloadQueuePosition, kGroup, L"d", 0, 100));
  RecordingListener inner;
  Reentrant reentrant(*m_manager, inner);
  reentrant.m_innerCalls = [&inner] { return inner.calls.size(); };
  // No upload exists yet, so this registration brings no burst, and the one expected callback
  // comes from the queueing that follows.
  m_manager->registerUploadListener(&reentrant);
  apply(position(ZrFileTransferStatusEvent::kUploadQueuePosition, kGroup, L"u", 0, 100));

  EXPECT_EQ(reentrant.calls, 1);
  EXPECT_EQ(reentrant.m_innerCallsDuringCallback, 0u);
  // The deferred burst has arrived by the time the queueing call returns, so the outbox is emptied
  // on the way out and not left for a later event.
  EXPECT_EQ(inner.calls, (std::vector<Call>{{kGroup + L"/d", L"", true, false}}));
}

// ---- File groups of the status query ----

class ZrSyncStatusFileGroupTest : public ZrSyncStatusTransfersTest {
 protected:
  // Each queued download is 100 bytes with nothing transferred, so the remaining bytes divided by
  // 100 give the number of entries.
  void queueDownload(const std::wstring& group, const std::wstring& key) {
    apply(position(ZrFileTransferStatusEvent::kDownloadQueuePosition, group, key, 0, 100));
  }
  // Keeps the order in which the manager lists its entries, so comparisons check the sorting as
  // well as the contents.
  std::vector<std::wstring> pendingDownloads() {
    std::vector<std::wstring> out;
    for (const ZrTransferStatusEntry& e : m_manager->getPendingEntries(Direction::kDownload)) {
      out.push_back(e.m_dsId.getPath() + L"/" + e.m_key);
    }
    return out;
  }
  static std::unique_ptr<ZrFileGroup> group(const std::wstring& dsId) {
    auto g = std::make_unique<ZrFileGroup>();
    g->setDsId(ZrDsId(dsId));
    g->setName(L"file.txt");
    return g;
  }
};
ZR_THREADED_SUITE(ZrSyncStatusFileGroupTest);

// Every pending download of a deleted group goes, and only those: ids that
// share the group's first characters sort around and between its entries.
TEST_F(ZrSyncStatusFileGroupTest, DeletedGroupRemovesItsDownloadsOnly) {
  // In character order - and . come before the slash and 0 comes after it, so the -x and .y groups
  // sort ahead of the deleted group's entries and the 0 group behind them. Matching on the group's
  // characters without the slash would take all eight downloads.
  for (const std::wstring& g : {kGroup, kGroup + L"0", kGroup + L"-x", kGroup + L".y"}) {
    queueDownload(g, L"k1");
    queueDownload(g, L"k2");
  }
  m_downloads.calls.clear();
  zrtest::LogCapture log(statusLog(), ZR_LOG_DEBUG2);
  std::unique_ptr<ZrFileGroup> deleted = group(kGroup);
  deleted->setDeletedFlag(true);
  // On the server, not here and locked: in a live group this version would be announced as locked.
  // It gives the log check below something to catch, and it shows that being listed in the global
  // map does not save k1 from removal.
  deleted->getGlobalMap()[L"k1"] = version(true, false, true);
  m_manager->notifyFileUpdate(*deleted);

  EXPECT_EQ(pendingDownloads(), (std::vector<std::wstring>{kGroup + L"-x/k1", kGroup + L"-x/k2", kGroup + L".y/k1",
                                                           kGroup + L".y/k2", kGroup + L"0/k1", kGroup + L"0/k2"}));
  // These two were still waiting in the queue, so their removal reports scheduled as true, unlike
  // that of a transfer that has begun.
  EXPECT_EQ(m_downloads.calls,
            (std::vector<Call>{{kGroup + L"/k1", L"", true, true}, {kGroup + L"/k2", L"", true, true}}));
  // Six of the eight downloads remain, at 100 bytes each.
  EXPECT_EQ(remaining(Direction::kDownload), 600);
  size_t because = 0;
  for (const std::wstring& line : log.messages()) {
    if (line.find(L"because the file group is deleted") != std::wstring::npos) ++because;
    EXPECT_EQ(line.find(L"File info for"), std::wstring::npos) << "no locked versions of a deleted group";
  }
  EXPECT_EQ(because, 2u);
}

TEST_F(ZrSyncStatusFileGroupTest, LockedVersionsAreAnnouncedAndObsoleteOnesLeave) {
  // A download due while the file is locked is added, marked locked, with
  // what is here already counted as transferred.
  std::unique_ptr<ZrFileGroup> g = group(kGroup);
  // The one version that becomes a stored download: on the server, locked and without a local
  // copy. With 250 of its 1000 bytes here, 750 remain.
  g->getGlobalMap()[L"due"] = version(true, false, true, 1000, 250);
  g->getGlobalMap()[L"here"] = version(true, true, true);
  g->getGlobalMap()[L"up"] = version(false, true, true);
  // Has the same flags as the due version but sits in the local map. It must cause neither an
  // entry nor a call, which the exact lists below would reveal.
  g->getLocalMap()[L"local"] = version(true, false, true);
  apply(position(ZrFileTransferStatusEvent::kUploadQueuePosition, kGroup, L"up", 0, 10));
  m_uploads.calls.clear();
  m_manager->notifyFileUpdate(*g);

  std::vector<ZrTransferStatusEntry> pending = m_manager->getPendingEntries(Direction::kDownload);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].m_key, L"due");
  EXPECT_TRUE(pending[0].m_locked);
  EXPECT_EQ(pending[0].m_transferred, 250);
  EXPECT_EQ(pending[0].m_displayName, L"file.txt");
  EXPECT_EQ(remaining(Direction::kDownload), 750);
  // Announced, not stored: the local copy that is locked, the pending upload.
  EXPECT_EQ(m_downloads.calls,
            (std::vector<Call>{{kGroup + L"/due", L"", false, false}, {kGroup + L"/here", L"", false, false}}));
  EXPECT_EQ(m_uploads.calls, (std::vector<Call>{{kGroup + L"/up", L"", false, false}}));
  // Still the single entry queued above: announcing the locked upload did not add a second one.
  EXPECT_EQ(m_manager->getPendingEntries(Direction::kUpload).size(), 1u);

  // The lock is released: the locked download leaves; a pruned version too.
  queueDownload(kGroup, L"gone");
  m_downloads.calls.clear();
  zrtest::LogCapture log(statusLog(), ZR_LOG_DEBUG2);
  // Only the lock differs in the flags: the version is still on the server and still has no local
  // copy, so the release alone makes the entry leave.
  g->getGlobalMap()[L"due"] = version(true, false, false);
  g->getGlobalMap().erase(L"here");
  m_manager->notifyFileUpdate(*g);
  EXPECT_TRUE(pendingDownloads().empty());
  // Before the update 850 bytes were due, 750 for the locked download and 100 for the pruned one.
  // Removing the first must take off 750, not its full size of 1000.
  EXPECT_EQ(remaining(Direction::kDownload), 0);
  size_t locked = 0;
  size_t pruned = 0;
  for (const std::wstring& line : log.messages()) {
    // Both entries are gone either way, so the logged reason is what shows that each left by its
    // own rule, and just once.
    if (line.find(L"/due, which is in the download map, because the file is locked") != std::wstring::npos) ++locked;
    if (line.find(L"/gone, which is in the download map, because the file version is pruned") != std::wstring::npos) {
      ++pruned;
    }
  }
  EXPECT_EQ(locked, 1u);
  EXPECT_EQ(pruned, 1u);
}

TEST_F(ZrSyncStatusFileGroupTest, DiffSyncRequestIsDropped) {
  queueDownload(kGroup, L"k1");
  m_downloads.calls.clear();
  ZrDiffSyncRequest request;
  request.setDsId(ZrDsId(kGroup));
  // With this flag a file group of the same id would lose its pending downloads. The entry
  // surviving shows that the request is turned away before its flags are acted on.
  request.setDeletedFlag(true);
  m_manager->notifyFileUpdate(request);
  EXPECT_EQ(pendingDownloads(), std::vector<std::wstring>{kGroup + L"/k1"});
  EXPECT_TRUE(m_downloads.calls.empty());
}

}  // namespace
}  // namespace zrsyncstatusmanagertransfers_test
