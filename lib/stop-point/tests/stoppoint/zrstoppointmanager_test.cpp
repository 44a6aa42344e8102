#include "stoppoint/zrstoppointmanager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "stoppoint/zrstoppointcommand.h"
#include "stoppoint/zrstoppointcommandfactory.h"
#include "stoppoint/zrstoppointidmanager.h"
#include "stoppoint/zrstoppointpeer.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrstoppointmanager_test {
namespace {

using Lines = std::vector<std::wstring>;

constexpr auto kWait = std::chrono::seconds(10);
constexpr wchar_t kStart[] = L"ZrFileReleaser_releaseFromCache_start";
constexpr wchar_t kWipe[] = L"ZrFsWiper_wipeRoot";
constexpr wchar_t kUnknown[] = L"ZrFsWiper_noSuchStep";

// The catalogue, in the order "List all" must report it.
const Lines& catalogue() {
  static const Lines names = {
      L"ZrFsRootsManager_handleWorkspaceMetadataSyncComplete_done",
      L"ZrFsDownloadListener_scheduleDownload_start",
      L"ZrFsDownloadListener_scheduleDownload_getFileReference",
      L"ZrFsDownloadListener_scheduleDownload_getFileReferenceFailed",
      L"ZrFsDownloadListener_scheduleDownload_normalExit",
      L"ZrFsDownloadListener_scheduleDownload_prevReqStart",
      L"ZrFsDownloadListener_scheduleDownload_prevReqCallingReleaser",
      L"ZrFsDownloadListener_handleReference_start",
      L"ZrFsDownloadListener_downloadProcessingComplete_start",
      L"ZrFileReleaser_setAtFinalDest_start",
      L"ZrFileReleaser_processFileDownload_start",
      L"ZrFileReleaser_checkPlacedFileIsThere_putAnew",
      L"ZrFileReleaser_processFileDownload_uploadNeeded",
      L"ZrFileReleaser_processFileDownload_atFinalDest",
      L"ZrFileReleaser_processFileDownload_releaseFromTemp",
      L"ZrFileReleaser_processFileDownload_releaseFromCache",
      L"ZrFileReleaser_processFileDownload_replaceAttributes",
      L"ZrFileReleaser_processFileDownload_retryReleaseFromCache",
      L"ZrFileReleaser_retryUpdateOfCurrentRecord_mark",
      L"ZrFileReleaser_processFileDownload_waitForUpload",
      L"ZrFileReleaser_processFileDownload_driveUnmountedOnRelease",
      L"ZrFileReleaser_processFileDownload_downloadProcessingComplete",
      L"ZrFileReleaser_releaseFromCacheReplaceIfNeeded_start",
      L"ZrFileReleaser_releaseFromCacheReplaceIfNeeded_filestat",
      L"ZrFileReleaser_releaseFromCache_start",
      L"ZrFileReleaser_releaseFromCache_release",
      L"ZrFileReleaser_releaseFromCache_afterRelease",
      L"ZrFileReleaser_releaseFromCacheReplaceOriginal_start",
      L"ZrFileReleaser_releaseFromCacheReplaceOriginal_releaseToTemp",
      L"ZrFileReleaser_releaseFromCacheReplaceOriginal_replaceOriginal",
      L"ZrFileReleaser_replaceAndRemoveOriginal_start",
      L"ZrFileReleaser_replaceAndRemoveOriginal_replace",
      L"ZrFileReleaser_replaceAndRemoveOriginal_replaced",
      L"ZrFileReleaser_replaceAndRemoveOriginal_originalRemoved",
      L"ZrFileReleaser_replaceFile_exchanged",
      L"ZrFileReleaser_retryReplaceOriginal_start",
      L"ZrFileReleaser_retryReplaceOriginal_stat",
      L"ZrFileReleaser_retryReplaceOriginal_replace",
      L"ZrFileReleaser_retryReplaceOriginal_discard",
      L"ZrFileReleaser_clearRetryFlagsOfCurrentRecord_clear",
      L"ZrFileReleaser_replaceAttributes_start",
      L"ZrFileReleaser_replaceAttributes_getCanonicalPath",
      L"ZrFileReleaser_replaceAttributes_setLastModified",
      L"ZrFileReleaser_replaceAttributes_getExtendedFileInfo",
      L"ZrFsWiper_wipeRoot",
      L"ZrFsCloudMover_execute_start",
      L"ZrFsCloudMover_execute_missing",
      L"ZrFsCloudMover_execute_move",
      L"ZrFsCloudMover_locateFolderInMappedOrTempCloud_start",
      L"ZrFsCloudMover_locateFolderInMappedOrTempCloud_moveToTempCloud",
      L"ZrFsCloudMover_moveDescendants_start",
      L"ZrFsCloudMover_moveDescendants_moveFile",
      L"ZrFsCloudMover_moveSingleFileToCache_start",
      L"ZrFsCloudMover_moveSingleFileToCache_getPath",
      L"ZrFsCloudMover_moveSingleFileToCache_move",
      L"ZrFsCloudMover_CleanupScanner_handleEntry_start",
      L"ZrFsCloudMover_cleanupTempCloudArea_start",
      L"ZrFsCloudMover_cleanupTempCloudArea_removeDir",
      L"ZrFsSyncEngine_moveFolderEntriesInto_removeFolder",
  };
  return names;
}

// Collects what the manager sends.
class FakePeer : public ZrStopPointPeer {
 public:
  void sendLine(const std::wstring& text) override {
    ZrMutexLock guard(m_lock);
    m_lines.push_back(text);
  }
  // The lines sent since the last call.
  Lines take() {
    ZrMutexLock guard(m_lock);
    Lines out;
    out.swap(m_lines);
    return out;
  }

 private:
  ZrMutex m_lock;
  Lines m_lines;
};

// Threads that trigger a stop point, and how many of them have gone on.
class Triggers {
 public:
  explicit Triggers(ZrStopPointManager& manager) : m_manager(manager) {}
  ~Triggers() {
    for (std::thread& t : m_threads) t.join();
  }
  void start(const std::wstring& name) {
    m_threads.emplace_back([this, name] {
      m_manager.trigger(name);
      ZrMutexLock guard(m_lock);
      ++m_passed;
      m_changed.notify_all();
    });
  }
  // Waits until `count` threads have gone on; false when that takes too long.
  bool waitForPassed(int count) {
    ZrMutexLock guard(m_lock);
    return m_changed.wait_for(guard.unique(), kWait, [&] { return m_passed >= count; });
  }
  int passed() {
    ZrMutexLock guard(m_lock);
    return m_passed;
  }

 private:
  ZrStopPointManager& m_manager;
  std::vector<std::thread> m_threads;
  ZrMutex m_lock;
  std::condition_variable m_changed;
  int m_passed = 0;
};

class ZrStopPointManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { m_manager.setPeer(&m_peer); }

  // Runs a command line as the server does.
  void run(const std::wstring& line) {
    auto command = ZrStopPointCommandFactory::parseCommand(line);
    ASSERT_NE(command, nullptr) << "not a command: " << testing::PrintToString(line);
    m_manager.execute(*command);
  }

  FakePeer m_peer;
  ZrStopPointManager m_manager;
};

ZR_THREADED_SUITE(ZrStopPointManagerTest);

TEST_F(ZrStopPointManagerTest, ANewManagerKnowsTheCatalogueAndHasNothingElse) {
  ZrStopPointManager fresh;
  EXPECT_FALSE(fresh.hasPeer());
  EXPECT_TRUE(fresh.enabledStopPoints().empty());
  EXPECT_EQ(fresh.pendingReports(), 0u);
  EXPECT_EQ(fresh.allStopPoints(), catalogue());
  EXPECT_EQ(ZrStopPointIdManager::instance()->names(), catalogue());
  EXPECT_TRUE(ZrStopPointIdManager::instance()->isKnown(kWipe));
  EXPECT_FALSE(ZrStopPointIdManager::instance()->isKnown(kUnknown));
}

TEST_F(ZrStopPointManagerTest, EnableAnswersForKnownUnknownAndRepeatedNames) {
  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_manager"), ZR_LOG_INFO);
  run(std::wstring(L"Enable ") + kStart);
  run(std::wstring(L"Enable ") + kStart);
  run(std::wstring(L"Enable ") + kUnknown);
  EXPECT_EQ(m_peer.take(),
            (Lines{std::wstring(L"Stop Point Enabled: ") + kStart, std::wstring(L"Stop Point Enabled: ") + kStart,
                   std::wstring(L"Stop Point Not Enabled: ") + kUnknown + L" is not recognized"}));
  EXPECT_EQ(m_manager.enabledStopPoints(), Lines{kStart});
  EXPECT_EQ(log.messages(),
            (Lines{std::wstring(L"Stop Point Manager received command: Enable ") + kStart,
                   std::wstring(L"Stop Point Manager has enabled stop point: ") + kStart,
                   std::wstring(L"Stop Point Manager received command: Enable ") + kStart,
                   std::wstring(L"Attempt made to enable stop point that is already enabled: ") + kStart,
                   std::wstring(L"Stop Point Manager received command: Enable ") + kUnknown,
                   std::wstring(L"Attempt made to enable stop point that is not recognized: ") + kUnknown}));
}

TEST_F(ZrStopPointManagerTest, DisableAnswersForEnabledKnownAndUnknownNames) {
  m_manager.enable(kStart);
  m_peer.take();
  EXPECT_TRUE(m_manager.disable(kStart));
  EXPECT_TRUE(m_manager.disable(kWipe));
  EXPECT_FALSE(m_manager.disable(kUnknown));
  EXPECT_EQ(m_peer.take(),
            (Lines{std::wstring(L"Stop Point Disabled: ") + kStart, std::wstring(L"Stop Point Disabled: ") + kWipe,
                   std::wstring(L"Stop Point Not Disabled: ") + kUnknown + L" is not recognized."}));
  EXPECT_TRUE(m_manager.enabledStopPoints().empty());
}

TEST_F(ZrStopPointManagerTest, ListAllGivesTheCatalogueInOrderAndListEnabledTheEnabledAscending) {
  run(L"List all");
  Lines expected = {L"All List Start"};
  expected.insert(expected.end(), catalogue().begin(), catalogue().end());
  expected.push_back(L"All List End");
  EXPECT_EQ(m_peer.take(), expected);

  run(L"List enabled");
  EXPECT_EQ(m_peer.take(), (Lines{L"List Start", L"List End"}));

  m_manager.enable(kWipe);
  m_manager.enable(kStart);
  m_manager.enable(L"ZrFsCloudMover_execute_move");
  m_peer.take();
  run(L"List enabled");
  EXPECT_EQ(m_peer.take(), (Lines{L"List Start", L"ZrFileReleaser_releaseFromCache_start",
                                  L"ZrFsCloudMover_execute_move", L"ZrFsWiper_wipeRoot", L"List End"}));
}

TEST_F(ZrStopPointManagerTest, WithoutAPeerRepliesAreDroppedAndListsDoNothing) {
  m_manager.clearPeer(&m_peer);
  FakePeer other;
  m_manager.clearPeer(&other);  // not the peer: nothing happens
  EXPECT_FALSE(m_manager.hasPeer());
  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_manager"), ZR_LOG_INFO);
  m_manager.listAll();
  m_manager.listEnabled();
  m_manager.enable(kStart);
  EXPECT_EQ(m_manager.enabledStopPoints(), Lines{kStart});
  EXPECT_TRUE(m_peer.take().empty());
  EXPECT_EQ(log.messages(), Lines{std::wstring(L"Stop Point Manager has enabled stop point: ") + kStart});

  // A later peer replaces an earlier one.
  m_manager.setPeer(&other);
  m_manager.setPeer(&m_peer);
  m_manager.clearPeer(&other);
  EXPECT_TRUE(m_manager.hasPeer());
}

TEST_F(ZrStopPointManagerTest, ATriggerAtAStopPointThatIsNotEnabledReturnsAtOnceSilently) {
  m_manager.enable(kWipe);
  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_manager"), ZR_LOG_TRACE);
  m_manager.trigger(kStart);
  m_manager.trigger(kUnknown);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(m_manager.pendingReports(), 0u);
}

TEST_F(ZrStopPointManagerTest, TwoThreadsHeldAtOneStopPointNeedTwoContinues) {
  m_manager.enable(kStart);
  Triggers threads(m_manager);
  threads.start(kStart);
  threads.start(kStart);
  ASSERT_TRUE(m_manager.waitForHeldThreads(kStart, 2, kWait));
  // Without a server nothing is queued for reporting.
  EXPECT_EQ(m_manager.pendingReports(), 0u);
  m_peer.take();

  run(L"Continue");
  ASSERT_TRUE(threads.waitForPassed(1));
  EXPECT_EQ(m_manager.heldThreads(kStart), 1u);
  EXPECT_EQ(threads.passed(), 1);
  run(L"Continue all");
  ASSERT_TRUE(threads.waitForPassed(2));
  EXPECT_EQ(m_peer.take(), (Lines{L"Continuing all stopped threads", L"Continuing all stopped threads"}));
  // The stop point stays enabled and holds the next thread again.
  EXPECT_EQ(m_manager.enabledStopPoints(), Lines{kStart});
  threads.start(kStart);
  ASSERT_TRUE(m_manager.waitForHeldThreads(kStart, 1, kWait));
  m_manager.continueAll();
  ASSERT_TRUE(threads.waitForPassed(3));
}

TEST_F(ZrStopPointManagerTest, AContinueWithNobodyHeldIsNotSavedForLater) {
  m_manager.enable(kStart);
  m_manager.continueAll();
  Triggers threads(m_manager);
  threads.start(kStart);
  ASSERT_TRUE(m_manager.waitForHeldThreads(kStart, 1, kWait));
  EXPECT_EQ(threads.passed(), 0);
  m_manager.continueAll();
  ASSERT_TRUE(threads.waitForPassed(1));
}

TEST_F(ZrStopPointManagerTest, DisableLetsEveryThreadHeldThereGoOn) {
  // A disabled stop point cannot be continued any more, so disabling it
  // must not leave a second held thread behind.
  m_manager.enable(kStart);
  m_manager.enable(kWipe);
  Triggers threads(m_manager);
  threads.start(kStart);
  threads.start(kStart);
  threads.start(kWipe);
  ASSERT_TRUE(m_manager.waitForHeldThreads(kStart, 2, kWait));
  ASSERT_TRUE(m_manager.waitForHeldThreads(kWipe, 1, kWait));

  run(std::wstring(L"Disable ") + kStart);
  ASSERT_TRUE(threads.waitForPassed(2));
  EXPECT_EQ(m_manager.heldThreads(kWipe), 1u);
  EXPECT_EQ(m_manager.enabledStopPoints(), Lines{kWipe});
  // And the Continue that would have released the second one harms nothing.
  run(L"Continue");
  ASSERT_TRUE(threads.waitForPassed(3));
}

TEST_F(ZrStopPointManagerTest, ResetContinuesThenDisablesEverythingAndReleasesEveryThread) {
  m_manager.enable(kStart);
  m_manager.enable(kWipe);
  Triggers threads(m_manager);
  threads.start(kStart);
  threads.start(kStart);
  threads.start(kWipe);
  ASSERT_TRUE(m_manager.waitForHeldThreads(kStart, 2, kWait));
  ASSERT_TRUE(m_manager.waitForHeldThreads(kWipe, 1, kWait));
  m_peer.take();
  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_manager"), ZR_LOG_INFO);

  run(L"Reset");
  ASSERT_TRUE(threads.waitForPassed(3));
  EXPECT_EQ(m_peer.take(), (Lines{L"Continuing all stopped threads", L"All Stop Points Disabled"}));
  EXPECT_TRUE(m_manager.enabledStopPoints().empty());
  EXPECT_EQ(log.messages(),
            (Lines{L"Stop Point Manager received command: Reset", L"All Stop Points disabled on request"}));
  // Nothing holds a thread any more.
  m_manager.trigger(kStart);
}

TEST_F(ZrStopPointManagerTest, ATriggeredThreadIsLoggedAndReleasedWhenTheManagerGoes) {
  auto manager = std::make_unique<ZrStopPointManager>();
  manager->enable(kStart);
  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_manager"), ZR_LOG_INFO);
  Triggers threads(*manager);
  threads.start(kStart);
  ASSERT_TRUE(manager->waitForHeldThreads(kStart, 1, kWait));
  manager.reset();
  ASSERT_TRUE(threads.waitForPassed(1));
  EXPECT_EQ(log.messages(), Lines{std::wstring(L"Stop point triggered: ") + kStart});
}

}  // namespace
}  // namespace zrstoppointmanager_test
