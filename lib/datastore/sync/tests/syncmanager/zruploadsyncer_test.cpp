// The upload syncer between a client volume and a server volume standing in
// for the service: records the user saved go up (the client's bookkeeping
// records never do); the service's refusals and failures are answered as
// the table of statuses says; stop cancels the requests in flight, and
// answers that come afterwards find nobody.

#include "syncmanager/zruploadsyncer.h"
#include "platform/zrmutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "syncmanager/zrsyncertestsupport.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "upload/zrchidrecord.h"
#include "upload/zrfailedsyncupload.h"
#include "volume/zrvolume.h"

namespace zruploadsyncer_test {
namespace {

using zrsyncertest::kUser;
using zrsyncertest::workingPath;

ZrLogger* syncerLog() { return zrGetLogger(L"datastore.sync.vol_syncer"); }

std::vector<std::unique_ptr<ZrFailedSyncUpload>> markers(ZrLocalVolume& volume) {
  return zrlocalvolumetest::storedObjectsOfType<ZrFailedSyncUpload>(volume, ZrFailedSyncUpload::kTypeName);
}

bool isGoneOrDeleted(const std::unique_ptr<ZrRecord>& record) {
  return !record || ZrDatastoreObject::readDeleted(*record);
}

// Occupies the one thread of a pool until released (bounded).
class BlockingTask : public ZrTask {
 public:
  explicit BlockingTask(ZrTaskManager* manager) : ZrTask(0, manager) {}
  void execute() override {
    ZrMutexLock lock(m_mutex);
    m_started = true;
    m_changed.notify_all();
    m_changed.wait_for(lock.unique(), zrtest::kWaitUntilBound, [this] { return m_released; });
  }
  bool waitStarted() {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), zrtest::kWaitUntilBound, [this] { return m_started; });
  }
  void release() {
    ZrMutexLock lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  bool m_started = false;
  bool m_released = false;
};

// Marks that every task queued on the pool before it has run.
class FlagTask : public ZrTask {
 public:
  FlagTask(ZrTaskManager* manager, std::atomic<bool>& ran) : ZrTask(0, manager), m_ran(ran) {}
  void execute() override { m_ran = true; }

 private:
  std::atomic<bool>& m_ran;
};

class ZrUploadSyncerTest : public zrsyncertest::SyncerFixture {
 protected:
  void TearDown() override {
    if (m_syncer) m_syncer->stop(false);
    m_syncer.reset();
    SyncerFixture::TearDown();
  }
  void startSyncer() {
    m_syncer = std::make_unique<ZrUploadSyncer>(m_set.get(), kUser);
    m_syncer->start();
  }
  // Every request has been answered and handled.
  bool settled() { return m_syncer->getResultListenerCount() == 0; }

  std::unique_ptr<ZrUploadSyncer> m_syncer;
};

ZR_THREADED_SUITE(ZrUploadSyncerTest);

TEST_F(ZrUploadSyncerTest, UploadsUserSavesButNotBookkeepingRecords) {
  const ZrDsId before = saveLocal(L"before");
  const ZrDsId chid = saveLocal(L"chid", ZrChidRecord::kChidRecordAccessFlags);
  startSyncer();
  EXPECT_EQ(m_syncer->getName(), L"12_uploader");
  ASSERT_TRUE(zrtest::waitUntil([&] { return serviceRecord(before) != nullptr; }, zrtest::kWaitUntilBound));
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_set->completions() == 1; }, zrtest::kWaitUntilBound));
  EXPECT_TRUE(m_syncer->isInitialSyncComplete());

  // A save after the first pass goes up too.
  const ZrDsId after = saveLocal(L"after");
  ASSERT_TRUE(zrtest::waitUntil([&] { return serviceRecord(after) != nullptr; }, zrtest::kWaitUntilBound));
  EXPECT_EQ(nameOf(*serviceRecord(after)), L"after");
  EXPECT_EQ(nameOf(*serviceRecord(before)), L"before");
  ASSERT_TRUE(zrtest::waitUntil([&] { return settled(); }, zrtest::kWaitUntilBound));
  EXPECT_EQ(m_service->requestsFor(chid), 0);
  EXPECT_EQ(serviceRecord(chid), nullptr);
  EXPECT_EQ(m_set->completions(), 1);
}

// What waited while the computer was apart goes up in the order it was
// saved, not in the order of its paths: a file moved into a folder made
// since (the file's path sorts first) reaches the service after the
// folder, so other computers never get the file in a folder they do not
// have yet.
TEST_F(ZrUploadSyncerTest, SendsWhatWaitedInTheOrderOfItsSaves) {
  std::vector<ZrDsId> saved;
  for (const wchar_t* name : {L"file", L"folder", L"other"}) saved.push_back(saveLocal(name));
  auto first = std::min_element(saved.begin(), saved.end(), [](const ZrDsId& a, const ZrDsId& b) {
    return zr::compareUtf16Units(a.getPath(), b.getPath()) < 0;
  });
  const ZrDsId moved = *first;
  saved.erase(first);
  ZrDatastoreObject again;
  again.setDsId(moved);
  again.setName(L"moved");
  ASSERT_EQ(ZrVolume::OK, m_local->saveObject(again));
  startSyncer();
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_set->completions() == 1 && settled(); }, zrtest::kWaitUntilBound));

  const std::vector<std::wstring> order = m_service->requestOrder();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], saved[0].getPath());
  EXPECT_EQ(order[1], saved[1].getPath());
  EXPECT_EQ(order[2], moved.getPath());
  ASSERT_NE(serviceRecord(moved), nullptr);
  EXPECT_EQ(nameOf(*serviceRecord(moved)), L"moved");
}

TEST_F(ZrUploadSyncerTest, AnswersOfTheServiceAsTheStatusTableSays) {
  zrtest::LogCapture capture(syncerLog(), ZR_LOG_DEBUG3);
  const ZrDsId goneRemoved = saveLocal(L"goneRemoved");
  const ZrDsId goneSaved = saveLocal(L"goneSaved");
  const ZrDsId denied = saveLocal(L"denied");
  const ZrDsId failed = saveLocal(L"failed");
  m_service->answer(goneRemoved, ZrVolume::NOT_FOUND);
  m_service->answer(goneSaved, ZrVolume::NOT_FOUND);
  m_service->answer(denied, ZrVolume::ACCESS_DENIED);
  m_service->answer(failed, ZrVolume::ERROR);
  startSyncer();
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_set->completions() == 1 && settled(); }, zrtest::kWaitUntilBound));

  // The user removes one record; the service no longer has it.
  ASSERT_EQ(ZrVolume::OK, m_local->removeRecord(goneRemoved));
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_service->requestsFor(goneRemoved) == 2; }, zrtest::kWaitUntilBound));
  ASSERT_TRUE(zrtest::waitUntil([&] { return settled(); }, zrtest::kWaitUntilBound));
  // A later save, reported after everything above, proves nothing else is
  // still on its way (the query reports in order).
  const ZrDsId last = saveLocal(L"last");
  ASSERT_TRUE(zrtest::waitUntil([&] { return serviceRecord(last) != nullptr && settled(); }, zrtest::kWaitUntilBound));

  const std::vector<std::wstring> lines = capture.lines();
  EXPECT_TRUE(zrtest::anyLineContains(
      lines, L"12_uploader - unable to delete " + goneRemoved.getPath() + L" on the server. object not found."));
  // Removed here as well: the tombstone no longer waits for upload.
  std::unique_ptr<ZrRecord> tombstone = localRecord(goneRemoved);
  ASSERT_NE(tombstone, nullptr);
  EXPECT_TRUE(ZrDatastoreObject::readDeleted(*tombstone));
  bool synced = false;
  EXPECT_EQ(ZrRecordAccess::getBool(*tombstone, "fs", synced), ZrRecordAccess::kFound);
  EXPECT_TRUE(synced);
  EXPECT_EQ(m_service->requestsFor(goneRemoved), 2);
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"12_uploader - record deleted. dsid = " + goneSaved.getPath()));
  ASSERT_NE(localRecord(goneSaved), nullptr);
  EXPECT_EQ(nameOf(*localRecord(goneSaved)), L"goneSaved");
  EXPECT_EQ(zrtest::countLinesContaining(
                lines, L"12_uploader - sync failed with status 3. dsid = " + failed.getPath() + L", bDeletion = 0"),
            1u);
  ASSERT_NE(localRecord(failed), nullptr);
  EXPECT_FALSE(isGoneOrDeleted(localRecord(failed)));

  // Exactly one marker, for the refused record, under a fresh DsId of its
  // bucket; the upload query never reports it.
  const std::vector<std::unique_ptr<ZrFailedSyncUpload>> stored = markers(*m_localRig.volume);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->getObjectPath(), denied);
  EXPECT_EQ(stored[0]->getAccessFlags(), 12u);
  EXPECT_EQ(stored[0]->getDsId().getBucketId(), kUser);
  EXPECT_FALSE(stored[0]->getDsId().isWorkingDsId());
  EXPECT_EQ(m_service->requestsFor(stored[0]->getDsId()), 0);
  EXPECT_FALSE(isGoneOrDeleted(localRecord(denied)));
  EXPECT_EQ(m_service->requestsFor(denied), 1);
}

TEST_F(ZrUploadSyncerTest, StopCancelsRequestsInFlight) {
  m_service->hold(true);
  for (int i = 0; i < 3; ++i) {
    std::wstring name = L"held";
    name += std::to_wstring(i);
    saveLocal(name);
  }
  startSyncer();
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_service->heldCount() == 3; }, zrtest::kWaitUntilBound));
  EXPECT_EQ(m_syncer->getResultListenerCount(), 3u);

  zrtest::LogCapture capture(syncerLog(), ZR_LOG_ERROR);
  m_syncer->stop(false);
  EXPECT_EQ(m_service->cancelledCount(), 3);
  EXPECT_EQ(m_service->heldCount(), 0u);
  EXPECT_EQ(m_syncer->getResultListenerCount(), 0u);
  EXPECT_FALSE(m_syncer->isRunning());

  // Deleting twice only says so.
  m_syncer->deleteAllResultListeners();
  EXPECT_EQ(
      zrtest::countLinesContaining(capture.lines(), L"12_uploader - already deleting all listeners for path /zr/12"),
      1u);
}

TEST_F(ZrUploadSyncerTest, AnswersArrivingAfterStopFindNobody) {
  const ZrDsId first = saveLocal(L"first");
  const ZrDsId second = saveLocal(L"second");
  m_service->answer(first, ZrVolume::ACCESS_DENIED);
  m_service->answer(second, ZrVolume::NOT_FOUND);
  // The syncer's pool is busy: the service's answers wait in its queue.
  ZrTaskGroupPtr side = ZrTaskGroup::create(m_host->getTaskManager(), true);
  side->start();
  auto owned = std::make_unique<BlockingTask>(m_host->getTaskManager());
  BlockingTask* blocker = owned.get();
  side->addTask(std::move(owned));
  ASSERT_TRUE(blocker->waitStarted());
  startSyncer();
  ASSERT_TRUE(
      zrtest::waitUntil([&] { return m_service->requestsFor(first) == 1 && m_service->requestsFor(second) == 1; },
                        zrtest::kWaitUntilBound));
  ASSERT_EQ(m_syncer->getResultListenerCount(), 2u);

  zrtest::LogCapture capture(syncerLog(), ZR_LOG_DEBUG3);
  m_syncer->stop(true);
  EXPECT_EQ(m_syncer->getResultListenerCount(), 0u);
  blocker->release();
  // The syncer's group hands its queued answers to the pool one at a time:
  // one round of the pool per answer lets each of them run.
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> ran{false};
    side->addTask(std::make_unique<FlagTask>(m_host->getTaskManager(), ran));
    ASSERT_TRUE(zrtest::waitUntil([&] { return ran.load(); }, zrtest::kWaitUntilBound));
  }
  side->stop();

  EXPECT_TRUE(markers(*m_localRig.volume).empty());
  EXPECT_FALSE(zrtest::anyLineContains(capture.lines(), L"access denied"));
  EXPECT_FALSE(zrtest::anyLineContains(capture.lines(), L"record deleted"));
}

TEST_F(ZrUploadSyncerTest, RestartedSyncerUploadsAgain) {
  startSyncer();
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_set->completions() == 1; }, zrtest::kWaitUntilBound));
  m_syncer->restartQuery(ACE_Time_Value::zero);
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_set->completions() == 2; }, zrtest::kWaitUntilBound));
  const ZrDsId later = saveLocal(L"later");
  ASSERT_TRUE(zrtest::waitUntil([&] { return serviceRecord(later) != nullptr; }, zrtest::kWaitUntilBound));
}

}  // namespace
}  // namespace zruploadsyncer_test
