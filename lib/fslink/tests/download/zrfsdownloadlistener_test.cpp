// The download listener: priorities by size, the pending-download map
// (repeated and newer requests, refusals, a refused version the datastore
// does not hold yet handled again later), the file cache's errors told to
// every waiting listener, and the downloads an unmount cancels.

#include "download/zrfsdownloadlistener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "download/zrfsdownloadtestsupport.h"
#include "download/zrfsreplacefile.h"
#include "log/zrlog.h"
#include "stoppoint/zrstoppoint.h"
#include "stoppoint/zrstoppointmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

ZR_THREADED_SUITE(ZrFsDownloadListenerTest);

namespace zrfsdownloadlistener_test {
namespace {

using zrfsdownloadtest::DownloadRig;
using zrfsdownloadtest::RecordingProgress;
using Lines = std::vector<std::wstring>;

class ZrFsDownloadListenerTest : public ::testing::Test {
 protected:
  // The version the pending download of id brings; empty when none is.
  std::wstring pendingKey(const ZrDsId& id) {
    ZrFsDownloadListener::DependencySetPtr set;
    ZrFsDownloadListener::ProgressListeners listeners;
    if (!rig.listener->findPendingDownload(id, set, listeners) || !set) return L"";
    return set->getPrimaryKey();
  }

  DownloadRig rig;
};

TEST_F(ZrFsDownloadListenerTest, PrioritiesFollowTheSizeAndOnDemandRequests) {
  struct Case {
    int64_t size;
    int onDemand;
    uint32_t priority;
  };
  const std::vector<Case> cases = {
      {-1, 0, 1431655764},      {131072, 0, 1431655764}, {131073, 0, 1073741823},
      {4194304, 0, 1073741823}, {4194305, 0, 715827882}, {4194305, 1, 1789569705},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto group = rig.group(L"f" + std::to_wstring(i), L"!7_1", cases[i].size);
    EXPECT_EQ(rig.listener->scheduleDownload(*group, L"!7_1", nullptr, cases[i].onDemand),
              ZrFsDownloadListener::kDownloadRequested);
  }
  ASSERT_EQ(rig.cache.requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rig.cache.requests[i].priority, cases[i].priority) << cases[i].size;
    EXPECT_EQ(rig.cache.requests[i].cacheName, L"mapped_file");
  }

  // Not on the server yet: nothing asked, nothing pending; an unknown key
  // fails.
  auto waiting = rig.group(L"w", L"!7_1", 5, false);
  EXPECT_EQ(rig.listener->scheduleDownload(*waiting, L"!7_1", nullptr, 0), ZrFsDownloadListener::kWaitForDependencies);
  EXPECT_FALSE(rig.listener->isDownloadPending(waiting->getDsId()));
  EXPECT_EQ(rig.listener->scheduleDownload(*waiting, L"!7_9", nullptr, 0), ZrFsDownloadListener::kScheduleFailed);
  EXPECT_EQ(rig.cache.requests.size(), cases.size());
}

// The same version again adds its listener once (and moves an on-demand
// request up); a newer version of the same origin takes the entry over
// without a cancellation, and the older reference is dropped when it comes.
TEST_F(ZrFsDownloadListenerTest, RepeatedAndNewerRequestsShareOneEntry) {
  const ZrDsId id(L"/zr/1/a");
  rig.record(L"a.txt", id, L"");
  auto group = rig.group(L"a.txt", L"!7_2");
  ASSERT_EQ(rig.session.saveObject(*group), 0);
  RecordingProgress first;
  RecordingProgress second;
  ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", &first, 0), ZrFsDownloadListener::kDownloadRequested);
  EXPECT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", &second, 1), ZrFsDownloadListener::kAlreadyPending);
  EXPECT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", &second, 0), ZrFsDownloadListener::kAlreadyPending);
  ZrFsDownloadListener::DependencySetPtr set;
  ZrFsDownloadListener::ProgressListeners listeners;
  ASSERT_TRUE(rig.listener->findPendingDownload(id, set, listeners));
  EXPECT_EQ(listeners, (ZrFsDownloadListener::ProgressListeners{&first, &second}));
  ASSERT_EQ(rig.cache.reprioritized.size(), 1u);
  EXPECT_EQ(rig.cache.reprioritized[0].priority, ZrFsDownloadListener::kOnDemandPriority);
  EXPECT_EQ(rig.cache.requests.size(), 1u);

  auto newer = rig.group(L"a.txt", L"!7_3");
  ASSERT_EQ(rig.session.saveObject(*newer), 0);
  rig.cache.cache(L"!7_3", "three");
  ASSERT_EQ(rig.listener->scheduleDownload(*newer, L"!7_3", &first, 0), ZrFsDownloadListener::kDownloadRequested);
  EXPECT_TRUE(rig.cache.cancelled.empty());
  zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_INFO);
  rig.deliver(*group, L"!7_2");
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(),
                                         L"Got file reference for /zr/1/a : !7_2 but we weren't expecting it"),
            1u);
  EXPECT_FALSE(rig.exists("a.txt"));
  rig.deliver(*newer, L"!7_3");
  EXPECT_EQ(rig.read("a.txt"), "three");
  ASSERT_TRUE(first.waitFor(1));
  EXPECT_EQ(first.all(), Lines{L"/zr/1/a done"});
  EXPECT_TRUE(second.all().empty());  // its entry was replaced

  // A different origin makes the pending download obsolete: cancelled.
  auto other = rig.group(L"b.txt", L"!7_5");
  ASSERT_EQ(rig.listener->scheduleDownload(*other, L"!7_5", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
  auto elsewhere = rig.group(L"b.txt", L"!9_1");
  ASSERT_EQ(rig.listener->scheduleDownload(*elsewhere, L"!9_1", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
  EXPECT_EQ(rig.cache.cancelled, Lines{L"/zr/1/b:!7_5"});
}

// An update handled late asks for an older version of the same origin
// while a newer one is on its way: the newer download stays and is the one
// put in place; the older one is not asked for.
TEST_F(ZrFsDownloadListenerTest, AnOlderVersionAskedForLeavesTheNewerPendingDownload) {
  const ZrDsId id(L"/zr/1/a");
  rig.record(L"a.txt", id, L"");
  auto newer = rig.group(L"a.txt", L"!7_3");
  ASSERT_EQ(rig.session.saveObject(*newer), 0);
  rig.cache.cache(L"!7_3", "three");
  ASSERT_EQ(rig.listener->scheduleDownload(*newer, L"!7_3", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
  auto older = rig.group(L"a.txt", L"!7_2");
  EXPECT_EQ(rig.listener->scheduleDownload(*older, L"!7_2", nullptr, 0), ZrFsDownloadListener::kAlreadyPending);
  EXPECT_TRUE(rig.cache.cancelled.empty());
  ASSERT_EQ(rig.cache.requests.size(), 1u);
  EXPECT_EQ(rig.cache.requests[0].key, L"!7_3");
  EXPECT_EQ(pendingKey(id), L"!7_3");
  rig.deliver(*newer, L"!7_3");
  EXPECT_EQ(rig.read("a.txt"), "three");
}

// A request the cache refuses takes away its own entry only: a newer
// request that replaced the entry meanwhile stays pending.
TEST_F(ZrFsDownloadListenerTest, ARefusedRequestLeavesTheEntryOfANewerOneMadeMeanwhile) {
  static constexpr wchar_t kAsking[] = L"ZrFsDownloadListener_scheduleDownload_getFileReference";
  const ZrDsId id(L"/zr/1/a");
  rig.record(L"a.txt", id, L"");
  auto older = rig.group(L"a.txt", L"!7_2");
  auto newer = rig.group(L"a.txt", L"!7_3");
  rig.cache.refusedKeys.insert(L"!7_2");
  ZrStopPointManager& stops = *ZrStopPointManager::instance();
  stops.enable(kAsking);
  zrSetStopPointProcessing(true);
  int olderResult = -1;
  int newerResult = -1;
  std::thread first([&] { olderResult = rig.listener->scheduleDownload(*older, L"!7_2", nullptr, 0); });
  const bool firstHeld = stops.waitForHeldThreads(kAsking, 1, std::chrono::seconds(60));
  std::thread second([&] { newerResult = rig.listener->scheduleDownload(*newer, L"!7_3", nullptr, 0); });
  const bool bothHeld = stops.waitForHeldThreads(kAsking, 2, std::chrono::seconds(60));
  stops.disable(kAsking);
  first.join();
  second.join();
  zrSetStopPointProcessing(false);
  ASSERT_TRUE(firstHeld);
  ASSERT_TRUE(bothHeld);
  EXPECT_EQ(olderResult, ZrFsDownloadListener::kScheduleFailed);
  EXPECT_EQ(newerResult, ZrFsDownloadListener::kDownloadRequested);
  EXPECT_EQ(pendingKey(id), L"!7_3");
}

// A handler that read the record while it was still a stub asks for the
// version again just after the release saved it: the file in place is
// neither downloaded nor replaced again, while a newer version still is.
TEST_F(ZrFsDownloadListenerTest, AVersionAlreadyInPlaceIsNotDownloadedAgain) {
  const ZrDsId id(L"/zr/1/a");
  rig.record(L"a.txt", id, L"!7_2");
  auto group = rig.group(L"a.txt", L"!7_2");
  ASSERT_EQ(rig.session.saveObject(*group), 0);
  rig.cache.cache(L"!7_2", "two");
  ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
  rig.deliver(*group, L"!7_2");
  ASSERT_EQ(rig.read("a.txt"), "two");
  ASSERT_FALSE(rig.listener->isDownloadPending(id));
  std::unique_ptr<ZrFsInfo> placed = rig.stored(id);
  ASSERT_TRUE(placed && !placed->isStub());

  EXPECT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kAlreadyPending);
  EXPECT_EQ(rig.cache.requests.size(), 1u);
  EXPECT_FALSE(rig.listener->isDownloadPending(id));

  auto newer = rig.group(L"a.txt", L"!7_3");
  ASSERT_EQ(rig.session.saveObject(*newer), 0);
  EXPECT_EQ(rig.listener->scheduleDownload(*newer, L"!7_3", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
  EXPECT_EQ(rig.cache.requests.size(), 2u);
}

// A file fetched on demand gets a stub to be downloaded into when the
// engine knows nothing at its path (and loses it when the version cannot
// be fetched yet); a file the engine knows keeps its record, so that one
// in place is not downloaded again and an older one is replaced by the
// newer version; another item's record at the path is left alone.
TEST_F(ZrFsDownloadListenerTest, AFileFetchedOnDemandKeepsTheRecordTheEngineHasOfIt) {
  const ZrDsId id(L"/zr/1/a");
  rig.engine.localPath = zr::fromSystemPath(rig.file("a.txt"));
  RecordingProgress ends;
  auto fetch = [&](const std::wstring& key, bool onServer = true) {
    auto group = rig.group(L"a.txt", key, 5, onServer);
    EXPECT_EQ(rig.session.saveObject(*group), 0);
    return group;
  };

  // Nothing known: a stub, and the request.
  auto group = fetch(L"!7_1", false);
  EXPECT_FALSE(rig.listener->downloadVirtualMappedFile(id, &ends));
  EXPECT_EQ(rig.stored(id), nullptr);
  group = fetch(L"!7_1");
  EXPECT_TRUE(rig.listener->downloadVirtualMappedFile(id, &ends));
  ASSERT_NE(rig.stored(id), nullptr);
  EXPECT_TRUE(rig.stored(id)->isStub());
  rig.cache.cache(L"!7_1", "first");
  rig.deliver(*group, L"!7_1");
  ASSERT_TRUE(ends.waitFor(1));
  EXPECT_EQ(rig.read("a.txt"), "first");
  const int64_t inode = rig.stored(id)->getFsId();
  ASSERT_FALSE(rig.stored(id)->isStub());

  // In place: nothing asked, the record as it was.
  EXPECT_TRUE(rig.listener->downloadVirtualMappedFile(id, &ends));
  EXPECT_EQ(rig.cache.requests.size(), 1u);
  EXPECT_FALSE(rig.listener->isDownloadPending(id));
  EXPECT_EQ(rig.stored(id)->getFsId(), inode);
  EXPECT_EQ(rig.stored(id)->getFileKey(), L"!7_1");

  // An older version in place: the newer one replaces it.
  group = fetch(L"!7_2");
  rig.cache.cache(L"!7_2", "again");
  EXPECT_TRUE(rig.listener->downloadVirtualMappedFile(id, &ends));
  EXPECT_EQ(rig.cache.requests.size(), 2u);
  rig.deliver(*group, L"!7_2");
  ASSERT_TRUE(ends.waitFor(2));
  EXPECT_EQ(ends.all(), (Lines{L"/zr/1/a done", L"/zr/1/a done"}));
  EXPECT_EQ(rig.read("a.txt"), "again");
  EXPECT_EQ(rig.stored(id)->getFileKey(), L"!7_2");

  // Another item's record at the path: refused, the record kept.
  const ZrDsId other(L"/zr/1/b");
  rig.engine.localPath = zr::fromSystemPath(rig.file("b.txt"));
  rig.write("b.txt", "never saved");
  const ZrFsInfo local = rig.record(L"b.txt", ZrDsId(L"/zr/1/local"), L"");
  auto b = rig.group(L"b.txt", L"!7_1");
  ASSERT_EQ(rig.session.saveObject(*b), 0);
  EXPECT_FALSE(rig.listener->downloadVirtualMappedFile(other, &ends));
  EXPECT_EQ(rig.stored(other), nullptr);
  ASSERT_NE(rig.stored(ZrDsId(L"/zr/1/local")), nullptr);
  EXPECT_EQ(rig.stored(ZrDsId(L"/zr/1/local"))->getFsId(), local.getFsId());
  EXPECT_EQ(rig.cache.requests.size(), 2u);
}

// The file cache outlives the listener: going, the listener withdraws
// every request still out (not the answered or cancelled ones), so no
// reference is handed to it afterwards.
TEST_F(ZrFsDownloadListenerTest, DestroyingTheListenerWithdrawsTheRequestsStillOut) {
  auto answered = rig.group(L"a.txt", L"!7_1");
  auto obsolete = rig.group(L"b.txt", L"!7_1");
  auto newer = rig.group(L"b.txt", L"!9_1");
  auto waiting = rig.group(L"c.txt", L"!7_1");
  for (ZrFileGroup* group : {answered.get(), obsolete.get(), newer.get(), waiting.get()}) {
    ASSERT_EQ(rig.listener->scheduleDownload(*group, group->getLastKey(), nullptr, 0),
              ZrFsDownloadListener::kDownloadRequested);
  }
  ASSERT_EQ(rig.cache.cancelled, Lines{L"/zr/1/b:!7_1"});
  rig.deliver(*answered, L"!7_1");
  rig.cache.cancelled.clear();

  rig.listener.reset();
  EXPECT_EQ(rig.cache.cancelled, (Lines{L"/zr/1/b:!9_1", L"/zr/1/c:!7_1"}));
}

TEST_F(ZrFsDownloadListenerTest, AnErrorReachesEveryWaitingListenerOnce) {
  auto group = rig.group(L"a.txt", L"!7_2");
  RecordingProgress first;
  RecordingProgress second;
  ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", &first, 0), ZrFsDownloadListener::kDownloadRequested);
  ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", &second, 0), ZrFsDownloadListener::kAlreadyPending);
  zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_INFO);
  for (int i = 0; i < 2; ++i) {
    rig.listener->postError(group->clone(), L"!7_2");
    rig.listener->getTaskGroup()->waitForAllTasks();
  }
  EXPECT_EQ(first.all(), Lines{L"/zr/1/a failed"});
  EXPECT_EQ(second.all(), Lines{L"/zr/1/a failed"});
  EXPECT_FALSE(rig.listener->isDownloadPending(group->getDsId()));
  const auto messages = capture.messages();
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"[ds] handleError /zr/1/a:!7_2 download failed, removed"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"failed to remove failed download from map"), 1u);
}

// A download that fails for now is retried by the file cache itself,
// which answers a request made meanwhile when the retry ends: the entry
// stays and asks again, so the retry's reference puts the file in place in
// this run rather than at the next start. The opener heard of the failure
// once and of nothing after it; one that asks meanwhile waits for the end.
TEST_F(ZrFsDownloadListenerTest, AFailureForNowIsPutInPlaceWhenTheCachesRetryBringsTheVersion) {
  const ZrDsId id(L"/zr/1/a");
  rig.record(L"a.txt", id, L"");
  auto group = rig.group(L"a.txt", L"!7_2");
  ASSERT_EQ(rig.session.saveObject(*group), 0);
  RecordingProgress opener;
  RecordingProgress later;
  ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", &opener, ZrFsDownloadListener::kOnDemand),
            ZrFsDownloadListener::kDownloadRequested);
  rig.cache.retryingKeys.insert(L"!7_2");
  rig.listener->postError(group->clone(), L"!7_2");
  rig.listener->getTaskGroup()->waitForAllTasks();
  EXPECT_EQ(opener.all(), Lines{L"/zr/1/a failed"});
  EXPECT_EQ(pendingKey(id), L"!7_2");
  ASSERT_EQ(rig.cache.requests.size(), 2u);
  EXPECT_EQ(rig.cache.requests[1].key, L"!7_2");
  EXPECT_EQ(rig.cache.requests[1].cacheName, L"mapped_file");
  EXPECT_EQ(rig.cache.requests[1].priority, ZrFsDownloadListener::kOnDemandPriority);
  ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", &later, ZrFsDownloadListener::kOnDemand),
            ZrFsDownloadListener::kAlreadyPending);

  // The retry brings the version.
  rig.cache.retryingKeys.clear();
  rig.cache.cache(L"!7_2", "retried");
  rig.deliver(*group, L"!7_2");
  EXPECT_EQ(rig.read("a.txt"), "retried");
  const std::unique_ptr<ZrFsInfo> record = rig.stored(id);
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->isStub());
  EXPECT_EQ(record->getFileKey(), L"!7_2");
  EXPECT_FALSE(rig.listener->isDownloadPending(id));
  ASSERT_TRUE(later.waitFor(1));
  EXPECT_EQ(later.all(), Lines{L"/zr/1/a done"});
  EXPECT_EQ(opener.all(), Lines{L"/zr/1/a failed"});
}

// Asked for again after a failure for now, the version keeps the urgency
// of the request that waits for it: an opener's, also one that joined a
// background download, stays ahead of the sync's large files.
TEST_F(ZrFsDownloadListenerTest, AVersionAskedForAgainAfterAFailureForNowKeepsItsPriority) {
  struct Case {
    const char* what;
    int first;
    bool openerJoins;
    uint32_t askedAgainAt;
  };
  const Case cases[] = {
      {"an opener's request", ZrFsDownloadListener::kOnDemand, false, ZrFsDownloadListener::kOnDemandPriority},
      {"a background request", 0, false, ZrFsDownloadListener::kLargeFilePriority},
      {"a background request an opener joined", 0, true, ZrFsDownloadListener::kOnDemandPriority},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name = L"f" + std::to_wstring(n++) + L".txt";
    auto group = rig.group(name, L"!7_2", ZrFsDownloadListener::kMediumFileLimit + 1);
    rig.record(name, group->getDsId(), L"");
    rig.cache.requests.clear();
    ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, c.first),
              ZrFsDownloadListener::kDownloadRequested);
    if (c.openerJoins) {
      ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, ZrFsDownloadListener::kOnDemand),
                ZrFsDownloadListener::kAlreadyPending);
    }
    rig.cache.retryingKeys.insert(L"!7_2");
    rig.listener->postError(group->clone(), L"!7_2");
    rig.listener->getTaskGroup()->waitForAllTasks();
    ASSERT_EQ(rig.cache.requests.size(), 2u);
    EXPECT_EQ(rig.cache.requests[1].priority, c.askedAgainAt);
  }
}

// A failure the cache reports late, for a request of the version made
// before the download's own (its entry gone meanwhile, the failure still
// on its way): it ends nothing while the download's own request is still
// out, nor once its reference came and its release runs or waits for a
// busy destination. The download goes on, its opener hears only how it
// ends, and nothing is asked for again.
TEST_F(ZrFsDownloadListenerTest, ALateFailureLeavesTheDownloadThatGoesOn) {
  enum class Kind { kOwnRequestOut, kReleaseWaits };
  const ZrDsId id(L"/zr/1/a");
  // Read by the replacements on the download pool.
  std::atomic<bool> busy{true};
  for (const Kind kind : {Kind::kOwnRequestOut, Kind::kReleaseWaits}) {
    for (const bool retrying : {false, true}) {
      SCOPED_TRACE(std::string(kind == Kind::kOwnRequestOut ? "its own request out" : "its release waits") +
                   (retrying ? ", the cache retrying" : ""));
      busy = true;
      rig.listener.reset();
      rig.context.replaceFile = [&](const std::wstring& destination, const std::wstring& source,
                                    const std::wstring& backup) {
        return busy ? 32 : zrFsReplaceFile(destination, source, backup);
      };
      rig.listener = std::make_unique<ZrFsDownloadListener>(rig.context);
      rig.cache.requests.clear();
      rig.cache.retryingKeys.clear();
      if (retrying) rig.cache.retryingKeys.insert(L"!7_2");
      rig.write("a.txt", "old");
      rig.record(L"a.txt", id, L"!7_1");
      auto group = rig.group(L"a.txt", L"!7_2");
      ASSERT_EQ(rig.session.saveObject(*group), 0);
      rig.cache.cache(L"!7_2", "hello");
      RecordingProgress opener;
      // An earlier request whose entry went with its answer on its way.
      ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
      ASSERT_TRUE(rig.listener->removePendingDownload(id));
      ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", &opener, ZrFsDownloadListener::kOnDemand),
                ZrFsDownloadListener::kDownloadRequested);
      if (kind == Kind::kReleaseWaits) {
        rig.deliver(*group, L"!7_2");
        ASSERT_EQ(rig.read("a.txt"), "old");
      }
      const size_t requests = rig.cache.requests.size();
      rig.listener->postError(group->clone(), L"!7_2");
      rig.listener->getTaskGroup()->waitForAllTasks();
      EXPECT_EQ(pendingKey(id), L"!7_2");
      EXPECT_TRUE(opener.all().empty());
      EXPECT_EQ(rig.cache.requests.size(), requests);

      busy = false;
      if (kind == Kind::kReleaseWaits) {
        rig.runRetries();
      } else {
        rig.deliver(*group, L"!7_2");
      }
      EXPECT_EQ(rig.read("a.txt"), "hello");
      ASSERT_TRUE(opener.waitFor(1));
      EXPECT_EQ(opener.all(), Lines{L"/zr/1/a done"});
      EXPECT_FALSE(rig.listener->isDownloadPending(id));
    }
  }
}

// What a failure ends: a failure for good (also the end of the cache's
// retry) or a request refused when asked again ends the download, and its
// listeners hear "failed"; the failure of an older version's request,
// left out when a newer version took the entry, leaves the newer one.
TEST_F(ZrFsDownloadListenerTest, AFailureEndsOnlyTheDownloadItNamesAndOnlyForGood) {
  enum class Kind { kForGood, kRefusedWhenAskedAgain, kRetryFailsForGood, kOlderVersion };
  struct Case {
    const char* what;
    Kind kind;
    const wchar_t* pendingAfter;  // empty: none
    size_t requests;
    Lines heard;
  };
  const std::vector<Case> cases = {
      {"for good", Kind::kForGood, L"", 1, {L"failed"}},
      {"refused when asked again", Kind::kRefusedWhenAskedAgain, L"", 2, {L"failed"}},
      {"the retry fails for good", Kind::kRetryFailsForGood, L"", 2, {L"failed", L"failed"}},
      {"an older version's request", Kind::kOlderVersion, L"!7_3", 2, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name = L"f" + std::to_wstring(n++) + L".txt";
    auto group = rig.group(name, L"!7_2");
    const ZrDsId id = group->getDsId();
    rig.record(name, id, L"");
    rig.cache.requests.clear();
    rig.cache.refusedKeys.clear();
    rig.cache.retryingKeys.clear();
    RecordingProgress progress;
    ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", &progress, 0), ZrFsDownloadListener::kDownloadRequested);
    if (c.kind == Kind::kOlderVersion) {
      auto newer = rig.group(name, L"!7_3");
      ASSERT_EQ(rig.listener->scheduleDownload(*newer, L"!7_3", &progress, 0),
                ZrFsDownloadListener::kDownloadRequested);
    }
    if (c.kind != Kind::kForGood) rig.cache.retryingKeys.insert(L"!7_2");
    if (c.kind == Kind::kRefusedWhenAskedAgain) rig.cache.refusedKeys.insert(L"!7_2");
    rig.listener->postError(group->clone(), L"!7_2");
    rig.listener->getTaskGroup()->waitForAllTasks();
    if (c.kind == Kind::kRetryFailsForGood) {
      // Another opener waits for the retry's end, which fails for good.
      ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", &progress, 0), ZrFsDownloadListener::kAlreadyPending);
      rig.cache.retryingKeys.clear();
      rig.listener->postError(group->clone(), L"!7_2");
      rig.listener->getTaskGroup()->waitForAllTasks();
    }
    EXPECT_EQ(pendingKey(id), c.pendingAfter);
    EXPECT_EQ(rig.cache.requests.size(), c.requests);
    Lines heard;
    for (const std::wstring& end : progress.all()) heard.push_back(end.substr(end.rfind(L' ') + 1));
    EXPECT_EQ(heard, c.heard);
  }
}

// Two requests of one version out (the first one's entry went before its
// answer came): a reference that waited in a claimed entry and was handed
// on counts for one of them, so the other is still withdrawn when the
// listener goes.
TEST_F(ZrFsDownloadListenerTest, AReferenceHandedOnFromAClaimAnswersOneRequestOnly) {
  const ZrDsId id(L"/zr/1/a");
  rig.record(L"a.txt", id, L"");
  auto group = rig.group(L"a.txt", L"!7_2");
  ASSERT_EQ(rig.session.saveObject(*group), 0);
  ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
  ASSERT_TRUE(rig.listener->removePendingDownload(id));
  ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
  ASSERT_EQ(rig.cache.requests.size(), 2u);
  rig.cache.cache(L"!7_2", "arrived");
  ZrFsDownloadListener::DependencySetPtr set;
  ASSERT_TRUE(rig.listener->claimPendingDownload(id, set));
  rig.deliver(*group, L"!7_2");
  rig.listener->unclaimPendingDownload(id, set);
  rig.listener->getTaskGroup()->waitForAllTasks();
  ASSERT_EQ(rig.read("a.txt"), "arrived");
  rig.listener.reset();
  EXPECT_EQ(rig.cache.cancelled, Lines{L"/zr/1/a:!7_2"});
}

// A refusal (here an exception) from the file cache: failed, no entry,
// the reconcile flag taken back.
TEST_F(ZrFsDownloadListenerTest, ARefusedRequestLeavesNothingPending) {
  const ZrDsId id(L"/zr/1/a");
  rig.record(L"a.txt", id, L"");
  auto group = rig.group(L"a.txt", L"!7_2");
  rig.cache.throwOnRequest = true;
  EXPECT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kScheduleFailed);
  EXPECT_FALSE(rig.listener->isDownloadPending(id));
  EXPECT_EQ(rig.stored(id)->getRecoFlags(), 0u);
  rig.cache.throwOnRequest = false;
  rig.cache.acceptRequests = false;
  EXPECT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kScheduleFailed);
  EXPECT_FALSE(rig.listener->isDownloadPending(id));
}

// The file cache refuses a version the datastore's own copy of the group
// does not hold (the notified copy ran ahead of it): the update is handled
// again from the datastore's copy in the next round of retries. A refusal
// of a version the copy holds, or when there is no copy, is not retried.
TEST_F(ZrFsDownloadListenerTest, AVersionTheDatastoresCopyLacksIsHandledAgainLater) {
  struct Case {
    const char* what;
    const wchar_t* stored;  // the datastore copy's newest key; null: none
    bool retried;
  };
  const Case cases[] = {
      {"the copy is older", L"!7_1", true},
      {"the copy holds the version", L"!7_2", false},
      {"no copy", nullptr, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name = L"f" + std::to_wstring(n++) + L".txt";
    auto group = rig.group(name, L"!7_2");
    const ZrDsId id = group->getDsId();
    rig.record(name, id, L"");
    if (c.stored != nullptr) {
      ASSERT_EQ(rig.session.saveObject(*rig.group(name, c.stored)), 0);
    }
    rig.cache.acceptRequests = false;
    EXPECT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kScheduleFailed);
    EXPECT_FALSE(rig.listener->isDownloadPending(id));
    EXPECT_EQ(rig.retries().hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, id), c.retried);
    if (!c.retried) continue;
    rig.engine.take();
    rig.runRetries();
    EXPECT_EQ(rig.engine.take(), Lines{L"update " + id.getPath()});
  }
}

// Only the downloads whose records lie on the unmounted volume go; one
// without a record is skipped.
TEST_F(ZrFsDownloadListenerTest, AnUnmountCancelsTheDownloadsToThatVolumeOnly) {
  ::mkdir(rig.dir.path("stick").c_str(), 0700);
  rig.disks.onMount(zr::fromSystemPath(rig.dir.path("stick")), L"STICK-1");
  const ZrDsId here(L"/zr/1/here");
  const ZrDsId there(L"/zr/1/there");
  rig.record(L"here", here, L"");
  ZrFsInfo onStick;
  onStick.setPath(ZrFsFilePath(zr::fromSystemPath(rig.dir.path("stick")) + L"/there", &rig.disks));
  onStick.setDsId(there);
  onStick.setFsId(ZrFsInfo::kStubFsId);
  ASSERT_EQ(rig.db.saveFileRecord(onStick), DBS_SUCCESS);
  for (const wchar_t* name : {L"here", L"there", L"norecord"}) {
    auto group = rig.group(name, L"!7_1");
    ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_1", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
  }
  zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_INFO);
  rig.listener->cancelAllDownloadsToDrive(L"STICK-1");
  EXPECT_TRUE(rig.listener->isDownloadPending(here));
  EXPECT_FALSE(rig.listener->isDownloadPending(there));
  EXPECT_TRUE(rig.listener->isDownloadPending(ZrDsId(L"/zr/1/norecord")));
  EXPECT_EQ(rig.cache.cancelled, Lines{L"/zr/1/there:!7_1"});
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"[ds] ref /zr/1/norecord not in fsdb"), 1u);
}

// The configured delay holds each release on the project clock.
// A reference that comes while another thread works on the entry (a
// repeated request checking it) waits in it and is released once that
// thread lets go: dropped, the file would never leave the cache.
TEST_F(ZrFsDownloadListenerTest, AReferenceThatComesWhileTheEntryIsClaimedIsReleasedAfterwards) {
  const ZrDsId id(L"/zr/1/a");
  rig.record(L"a.txt", id, L"");
  auto group = rig.group(L"a.txt", L"!7_2");
  ASSERT_EQ(rig.session.saveObject(*group), 0);
  rig.cache.cache(L"!7_2", "arrived");
  ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
  ZrFsDownloadListener::DependencySetPtr set;
  ASSERT_TRUE(rig.listener->claimPendingDownload(id, set));
  rig.deliver(*group, L"!7_2");
  EXPECT_FALSE(rig.exists("a.txt"));
  rig.listener->unclaimPendingDownload(id, set);
  rig.listener->getTaskGroup()->waitForAllTasks();
  EXPECT_EQ(rig.read("a.txt"), "arrived");
  EXPECT_FALSE(rig.listener->isDownloadPending(id));
}

TEST_F(ZrFsDownloadListenerTest, TheReleaseDelayWaitsOnTheClock) {
  ZrXmlFileParser<ZrConfigElement> parser;
  rig.listener->readConfiguration(parser.parseString(L"<config><download_listener delay=\"3\"/></config>"));
  EXPECT_EQ(rig.listener->getReleaseDelay(), 3);
  const ZrDsId id(L"/zr/1/a");
  rig.record(L"a.txt", id, L"");
  auto group = rig.group(L"a.txt", L"!7_2");
  ASSERT_EQ(rig.session.saveObject(*group), 0);
  rig.cache.cache(L"!7_2", "later");
  ASSERT_EQ(rig.listener->scheduleDownload(*group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kDownloadRequested);
  std::unique_ptr<ZrDatastoreObject> copy = group->clone();
  postFileRef(
      std::make_unique<ZrFileRef>(std::unique_ptr<ZrFileGroup>(static_cast<ZrFileGroup*>(copy.release())), L"!7_2"),
      *rig.listener);
  ASSERT_TRUE(rig.clock.awaitWaiters(1, std::chrono::seconds(10)));
  rig.clock.advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(rig.exists("a.txt"));
  rig.clock.advance(std::chrono::milliseconds(1));
  rig.listener->getTaskGroup()->waitForAllTasks();
  EXPECT_EQ(rig.read("a.txt"), "later");
}

}  // namespace
}  // namespace zrfsdownloadlistener_test
