// File deletion requests: a pruned version's storage key becomes a removal
// request saved as a new object of the group's bucket by a posted task;
// versions without contents and groups without an id post nothing, and a
// failed save is logged.

#include "session/zrfiledeletionrequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfileremovalrequest.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrobjectmanager.h"
#include "query/zrquery.h"
#include "query/zrquerytestsession.h"
#include "record/zrrecord.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrfiledeletionrequest_test {
namespace {

using namespace zrlocalvolumetest;

// The tests also spell this bucket out in literal paths such as /zr/12/g1, so a new number here
// has to be carried into those as well.
constexpr int32_t kBucket = 12;

ZrLogger* groupLog() { return zrGetLogger(L"datastore.file.group"); }

// Goes through ZrFileInfo::save, so the key sits in the record as the file info class itself
// writes it. An empty string gives a version whose key was set but is empty, which the tests keep
// apart from one whose key was never set.
ZrRecord versionWithStorageKey(const wchar_t* storageKey) {
  ZrFileInfo info;
  info.setTotalSize(5);
  info.setStorageKey(storageKey);
  ZrRecord record;
  info.save(record);
  return record;
}

// Only the record is built; the group itself is never stored in the volume.
ZrRecord groupAt(const ZrDsId& path) {
  ZrFileGroup group;
  group.setDsId(path);
  return group.getRecord();
}

// Members are declared in order of dependency: m_tasks takes the address of m_pool, so the pool
// must be constructed first and destroyed last.
class ZrFileDeletionRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    m_pool.start();
    m_tasks.start();
    // The bucket starts with its quota record alone, so every removal request found later came
    // from the test.
    openSeeded(m_rig, m_store, 7, /*server=*/true, {{quotaPathOf(kBucket), quotaRecordOf(kBucket)}});
  }
  // The group stops before the volume goes, because posted tasks work on a raw pointer to that
  // volume; the pool that runs them stops last.
  void TearDown() override {
    m_tasks.stop();
    m_rig.volume.reset();
    m_pool.stop();
  }

  void schedule(const ZrRecord& group, const ZrRecord& version, const std::wstring& key) {
    scheduleFileDeletionRequest(group, version, key, &m_tasks, m_rig.volume.get());
    // Without this wait the checks that follow could run before the posted save, and a test
    // expecting no request could pass too early.
    m_tasks.waitForAllTasks();
  }

  // The removal requests stored in the bucket.
  std::vector<std::unique_ptr<ZrFileRemovalRequest>> storedRequests(int32_t bucket) {
    VolumeSession session(*m_rig.volume, &m_pool, superUser());
    zrtest::JournalListener listener(&session);
    ZrQuery query(&session);
    query.setPath(ZrDsId(L"/zr/" + std::to_wstring(bucket)));
    query.setName(L"removal requests");
    // With a null test, the object type alone selects the results.
    query.addTest(ZrObjectManager::instance().getFactory(L"ZrFileRemovalRequest").getObjectType(), nullptr);
    query.execute(&listener, ZrQuery::kNotifyLive);
    // Updates arrive through the listener's task group, so its events are complete only once that
    // group has drained.
    listener.getTaskGroup()->waitForAllTasks();
    std::vector<std::unique_ptr<ZrFileRemovalRequest>> requests;
    for (const std::wstring& event : listener.events()) {
      if (!event.starts_with(L"update ")) continue;
      // The prefix "update " is 7 characters long, so "update /zr/12/g1" leaves the path
      // "/zr/12/g1", which is then read back from the volume.
      std::unique_ptr<ZrRecord> record = storedRecord(*m_rig.volume, ZrDsId(event.substr(7)));
      if (!record) continue;
      auto request = std::make_unique<ZrFileRemovalRequest>();
      request->load(*record);
      requests.push_back(std::move(request));
    }
    return requests;
  }

  MemStore m_store;
  VolumeRig m_rig;
  ZrThreadTaskManager m_pool{L"DeletionRequestPool"};
  ZrTaskGroup m_tasks{&m_pool, true};
};

ZR_THREADED_SUITE(ZrFileDeletionRequestTest);

TEST_F(ZrFileDeletionRequestTest, SavesARequestAsANewObjectOfTheGroupsBucket) {
  const ZrDsId groupPath(L"/zr/12/g1");
  zrtest::LogCapture capture(groupLog(), ZR_LOG_DEBUG1);
  schedule(groupAt(groupPath), versionWithStorageKey(L"file:///data/7/3"), L"!7_3");
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"Saving file removal request with dsid /zr/12"));

  const std::vector<std::unique_ptr<ZrFileRemovalRequest>> requests = storedRequests(kBucket);
  ASSERT_EQ(requests.size(), 1u);
  const ZrFileRemovalRequest& request = *requests.front();
  EXPECT_EQ(request.getStorageKey(), L"file:///data/7/3");
  EXPECT_EQ(request.getGroupDsId(), groupPath);
  EXPECT_EQ(request.getFileInfoKey(), L"!7_3");
  EXPECT_EQ(request.getAccessFlags(), 12u);
  EXPECT_EQ(request.getDsId().getBucketId(), kBucket);
  EXPECT_FALSE(request.getDsId().isWorkingDsId());  // the volume gave it an id of its own
}

TEST_F(ZrFileDeletionRequestTest, PostsNothingWithoutStorageKeyOrGroupId) {
  zrtest::LogCapture capture(groupLog(), ZR_LOG_DEBUG2);
  ZrRecord noKey;
  ZrFileInfo bare;
  // A size but no storage key: the version has file info, yet names no contents to delete.
  bare.setTotalSize(5);
  bare.save(noKey);
  schedule(groupAt(ZrDsId(L"/zr/12/g1")), noKey, L"!7_1");
  schedule(groupAt(ZrDsId(L"/zr/12/g1")), versionWithStorageKey(L""), L"!7_2");
  ZrRecord noId;
  schedule(noId, versionWithStorageKey(L"file:///data/7/4"), L"!7_4");

  // Two lines, one for the key never set and one for the empty key; the third call has a key and
  // fails on the group id instead.
  EXPECT_EQ(zrtest::countLinesContaining(capture.lines(),
                                         L"Not scheduling file deletion request: storage key empty or not found"),
            2u);
  EXPECT_TRUE(zrtest::anyLineContains(
      capture.lines(), L"Cannot schedule file deletion request for 'file:///data/7/4'; file group dsid not available"));
  EXPECT_FALSE(zrtest::anyLineContains(capture.lines(), L"Saving file removal request"));
  EXPECT_TRUE(storedRequests(kBucket).empty());
}

TEST_F(ZrFileDeletionRequestTest, FailedSaveIsLoggedAndDropped) {
  // Closing the volume first makes the save fail.
  m_rig.volume->close();
  zrtest::LogCapture capture(groupLog(), ZR_LOG_ERROR);
  // Called directly instead of through schedule(), so the save has finished on return and no wait
  // is needed.
  saveFileDeletionRequest(ZrDsId(L"/zr/12/g2"), L"!7_5", L"file:///data/7/5", m_rig.volume.get());
  // Exactly one error line: a failed save is reported once.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages().front().ends_with(
      L"saveFileDeletionRequest: saveRecord /zr/12/g2:!7_5 failed; status=" + std::to_wstring(ZrVolume::ERROR)))
      << capture.messages().front();
}

}  // namespace
}  // namespace zrfiledeletionrequest_test
