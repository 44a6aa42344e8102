// The client file quota manager against a local volume: it starts only with
// a sync configuration; a quota increase recalculates while marks may exist
// and admits marked files first come first served within the quota left;
// own files marked one after another are recalculated once, 5 s after the
// last; marked shared-folder files are retried at once at start and 600 s
// after a later mark; it joins the start-up table after the volume manager.

#include "upload/zrclientfilequotamanager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/zrconfigelement.h"
#include "filegroup/zrfilegroupfields.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrfilegrouprecord.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "util/zrclock.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"

namespace zrclientfilequotamanager_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
constexpr int32_t kOwnBucket = zrtest::kRigUserId;
constexpr int32_t kOtherBucket = 13;

ZrLogger* managerLog() { return zrGetLogger(L"datastore.client_file_quota_manager"); }

ZrDsId at(int32_t bucket, const std::wstring& leaf) { return ZrDsId(L"/zr/" + std::to_wstring(bucket) + L"/" + leaf); }

ZrDsId quotaPath(int32_t bucket = kOwnBucket) { return at(bucket, L"quota"); }

// The user's quota record with the default file quota and committed usage.
std::unique_ptr<ZrResourceMetrics> metrics(int64_t quota, int64_t committed, int32_t bucket = kOwnBucket) {
  auto record = std::make_unique<ZrResourceMetrics>();
  record->setDsId(quotaPath(bucket));
  record->setQuota(quota);
  record->getResourceMap().insert_or_assign(getResourceKey(ZrResourceType::kCommittedFileStorage),
                                            ZrResourceRecord(ZrResourceRecord::kNoLimit, committed, 0));
  return record;
}

// A file group whose current version "!7_1" has the size, with both marks
// as given.
ZrRecord fileGroup(const ZrDsId& path, int64_t size, bool overQuota, bool sharedOverQuota) {
  ZrRecord record = zrtest::fileGroupRecord(path, size);
  ZrRecordAccess::setString(record, "last_key", L"!7_1", ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setBool(record, zr_filegroup::kOverQuota, overQuota, ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setBool(record, zr_filegroup::kSharedFolderOverQuota, sharedOverQuota, ZrRecordAccess::kKeepFlags);
  return record;
}

class ZrClientFileQuotaManagerTest : public ::testing::Test {
 protected:
  enum class SyncConfig { kGiven, kFromConfiguration };

  void SetUp() override {
    prepareTypes();
    // The recalculation's one-time query answers on the default pool.
    ZrThreadTaskManager::getDefault()->start();
  }
  void TearDown() override {
    m_manager.reset();
    m_volumes.stop();
    m_rig.volume.reset();
  }

  // Opens the volume over the quota record and the records, and makes the
  // manager on it.
  void open(int64_t quota, int64_t committed, zrtest::SeedRecords records, SyncConfig sync = SyncConfig::kGiven) {
    records.emplace_back(quotaPath(), metrics(quota, committed)->getRecord());
    openSeeded(m_rig, m_store, kVolumeId, false, std::move(records));
    m_volumes.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
    ZrClientFileQuotaManager::Options options;
    options.makeSession = [this](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(m_volumes, callbacks);
    };
    options.loginBucket = [this] { return m_loginBucket; };
    if (sync == SyncConfig::kGiven) options.isSyncConfigured = [] { return true; };
    options.clock = &m_clock;
    m_manager = std::make_unique<ZrClientFileQuotaManager>(std::move(options));
  }

  // The stored mark of the group.
  bool isMarked(const ZrDsId& path, const char* mark) {
    const std::unique_ptr<ZrRecord> record = storedRecord(*m_rig.volume, path);
    bool marked = false;
    EXPECT_NE(record, nullptr) << path.getPath();
    if (record) (void)ZrRecordAccess::getBool(*record, mark, marked);
    return marked;
  }

  void advance(int64_t seconds) { m_clock.advance(std::chrono::seconds(seconds)); }

  int32_t m_loginBucket = kOwnBucket;
  ZrManualClock m_clock;
  MemStore m_store;
  VolumeRig m_rig;
  ZrVolumeManager m_volumes{false};
  std::unique_ptr<ZrClientFileQuotaManager> m_manager;
};

ZR_THREADED_SUITE(ZrClientFileQuotaManagerTest);

TEST_F(ZrClientFileQuotaManagerTest, StartsOnlyWithASyncConfiguration) {
  open(1000, 0, {}, SyncConfig::kFromConfiguration);
  ZrConfigElementPtr root = ZrConfigElement::createDocument(L"conf");
  m_manager->configure(root.get());
  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  m_manager->start();
  EXPECT_FALSE(m_manager->isStarted());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Not starting due to lack of sync manager configuration."));

  ZrConfigElementPtr sync = ZrConfigElement::createDocument(L"sync_manager");
  root->appendChild(*sync);
  m_manager->configure(root.get());
  m_manager->start();
  EXPECT_TRUE(m_manager->isStarted());
  EXPECT_EQ(m_manager->getOverQuotaCount(), ZrClientFileQuotaManager::kUnknownCount);
  m_manager->stop();
  EXPECT_FALSE(m_manager->isStarted());
}

TEST_F(ZrClientFileQuotaManagerTest, AQuotaIncreaseRecalculatesOnlyWhileMarksMayExist) {
  open(1000, 900, {{at(kOwnBucket, L"a"), fileGroup(at(kOwnBucket, L"a"), 10, false, false)}});
  m_manager->start();
  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  // The count is not known yet: the increase looks for marked files.
  m_manager->notifyQuotaUpdated(metrics(1100, 900));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"handleOwnBucketQuotaUsageChange: found 0 records eligible"));
  EXPECT_EQ(m_manager->getOverQuotaCount(), 0);

  // Nothing is marked now: a further increase looks for nothing.
  log.clear();
  m_manager->notifyQuotaUpdated(metrics(1200, 900));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"default file quota increased from 1100 bytes to 1200"));
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"executing retry"));
  EXPECT_EQ(m_manager->getOverQuotaCount(), 0);
}

TEST_F(ZrClientFileQuotaManagerTest, MarkedFilesAreAdmittedInQueryOrderWhileTheyFit) {
  const ZrDsId a = at(kOwnBucket, L"a");
  const ZrDsId b = at(kOwnBucket, L"b");
  const ZrDsId c = at(kOwnBucket, L"c");
  open(1000, 900,
       {{a, fileGroup(a, 80, true, false)}, {b, fileGroup(b, 50, true, false)}, {c, fileGroup(c, 20, true, false)}});
  m_manager->start();
  zrtest::LogCapture log(managerLog(), ZR_LOG_INFO);
  // 100 bytes left: 80 fit, 50 do not, 20 still do.
  m_manager->notifyQuotaUpdated(metrics(1100, 1000));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"executing retry.  available quota = 100"));
  EXPECT_TRUE(zrtest::anyLineContains(
      log.lines(),
      L"not clearing over-quota status for file at /zr/12/b with size 50 - insufficient available space 20"));
  EXPECT_FALSE(isMarked(a, zr_filegroup::kOverQuota));
  EXPECT_TRUE(isMarked(b, zr_filegroup::kOverQuota));
  EXPECT_FALSE(isMarked(c, zr_filegroup::kOverQuota));
  EXPECT_EQ(m_manager->getOverQuotaCount(), 1);

  // A quota that the committed usage fills admits nothing.
  zrtest::LogCapture debug(managerLog(), ZR_LOG_DEBUG2);
  m_manager->notifyQuotaUpdated(metrics(1200, 1200));
  EXPECT_TRUE(zrtest::anyLineContains(debug.lines(), L"handleOwnBucketQuotaUsageChange: no capacity available"));
  EXPECT_TRUE(isMarked(b, zr_filegroup::kOverQuota));
  EXPECT_EQ(m_manager->getOverQuotaCount(), 1);
}

TEST_F(ZrClientFileQuotaManagerTest, AQuotaLiftedToNoLimitAdmitsEveryMarkedFile) {
  const ZrDsId a = at(kOwnBucket, L"a");
  const ZrDsId b = at(kOwnBucket, L"b");
  open(1000, 1000, {{a, fileGroup(a, 80, true, false)}, {b, fileGroup(b, 50, true, false)}});
  m_manager->start();
  // A quota of -1 has no limit: more room than any quota before it.
  m_manager->notifyQuotaUpdated(metrics(ZrResourceRecord::kNoLimit, 1000));
  EXPECT_FALSE(isMarked(a, zr_filegroup::kOverQuota));
  EXPECT_FALSE(isMarked(b, zr_filegroup::kOverQuota));
  EXPECT_EQ(m_manager->getOverQuotaCount(), 0);
}

TEST_F(ZrClientFileQuotaManagerTest, AStartForAnotherUserLooksForThatUsersMarks) {
  const ZrDsId mine = at(kOwnBucket, L"a");
  const ZrDsId theirs = at(kOtherBucket, L"b");
  open(1000, 0,
       {{mine, fileGroup(mine, 10, false, false)},
        {theirs, fileGroup(theirs, 10, true, false)},
        {quotaPath(kOtherBucket), metrics(1000, 0, kOtherBucket)->getRecord()}});
  m_manager->start();
  m_manager->notifyQuotaUpdated(metrics(2000, 0));  // the first user has nothing marked
  ASSERT_EQ(m_manager->getOverQuotaCount(), 0);
  m_manager->stop();

  m_loginBucket = kOtherBucket;
  m_manager->start();
  EXPECT_EQ(m_manager->getOverQuotaCount(), ZrClientFileQuotaManager::kUnknownCount);
  m_manager->notifyQuotaUpdated(metrics(2000, 0, kOtherBucket));
  EXPECT_FALSE(isMarked(theirs, zr_filegroup::kOverQuota));
  EXPECT_EQ(m_manager->getOverQuotaCount(), 0);
}

TEST_F(ZrClientFileQuotaManagerTest, OwnFilesMarkedInARowAreRecalculatedOnceAfterTheLast) {
  const ZrDsId a = at(kOwnBucket, L"a");
  const ZrDsId b = at(kOwnBucket, L"b");
  const ZrDsId c = at(kOwnBucket, L"c");
  open(1000, 0,
       {{a, fileGroup(a, 10, false, false)}, {b, fileGroup(b, 10, false, false)}, {c, fileGroup(c, 10, false, false)}});
  m_manager->start();
  m_manager->notifyQuotaUpdated(metrics(2000, 0));  // finds nothing marked
  ASSERT_EQ(m_manager->getOverQuotaCount(), 0);

  // The first mark has nothing to wait for.
  m_manager->notifyFileOverQuota(a);
  EXPECT_TRUE(isMarked(a, zr_filegroup::kOverQuota));
  EXPECT_EQ(m_manager->getOverQuotaCount(), 1);
  EXPECT_EQ(m_manager->pendingRecalculationCount(), 0u);

  m_manager->notifyFileOverQuota(b);
  EXPECT_EQ(m_manager->getOverQuotaCount(), 2);
  EXPECT_EQ(m_manager->pendingRecalculationCount(), 1u);
  advance(3);
  m_manager->notifyFileOverQuota(c);  // moves the recalculation to 5 s from now
  EXPECT_EQ(m_manager->getOverQuotaCount(), 3);
  EXPECT_EQ(m_manager->pendingRecalculationCount(), 1u);
  advance(2);
  EXPECT_EQ(m_manager->pendingRecalculationCount(), 1u);
  EXPECT_EQ(m_manager->getOverQuotaCount(), 3);

  advance(3);
  // Done once the one recalculation has left its group.
  ASSERT_TRUE(zrtest::waitUntil(
      [this] { return m_manager->getOverQuotaCount() == 0 && m_manager->pendingRecalculationCount() == 0; }));
  for (const ZrDsId& path : {a, b, c}) EXPECT_FALSE(isMarked(path, zr_filegroup::kOverQuota)) << path.getPath();
}

TEST_F(ZrClientFileQuotaManagerTest, SharedFolderFilesAreRetriedAtOnceAtStartAndLaterAfterTenMinutes) {
  const ZrDsId s1 = at(kOtherBucket, L"s1");
  const ZrDsId s2 = at(kOtherBucket, L"s2");
  const ZrDsId s3 = at(kOtherBucket, L"s3");
  open(1000, 0,
       {{s1, fileGroup(s1, 10, false, true)},
        {s2, fileGroup(s2, 10, false, true)},
        {s3, fileGroup(s3, 10, false, false)}});
  m_manager->start();
  ASSERT_TRUE(zrtest::waitUntil([&] {
    return !isMarked(s1, zr_filegroup::kSharedFolderOverQuota) && !isMarked(s2, zr_filegroup::kSharedFolderOverQuota);
  }));
  ASSERT_TRUE(zrtest::waitUntil([this] { return m_manager->getSharedRetryDelaySeconds() == 600; }));
  // Groups whose mark the retries cleared have nothing left to retry.
  ASSERT_TRUE(zrtest::waitUntil([this] { return m_manager->pendingRetryCount() == 0; }));

  // A file of another bucket gets the shared-folder mark, not the own one.
  m_manager->notifyFileOverQuota(s3);
  EXPECT_TRUE(isMarked(s3, zr_filegroup::kSharedFolderOverQuota));
  EXPECT_FALSE(isMarked(s3, zr_filegroup::kOverQuota));
  EXPECT_EQ(m_manager->getOverQuotaCount(), ZrClientFileQuotaManager::kUnknownCount);
  ASSERT_TRUE(zrtest::waitUntil([this] { return m_manager->pendingRetryCount() == 1; }));
  advance(599);
  EXPECT_EQ(m_manager->pendingRetryCount(), 1u);
  EXPECT_TRUE(isMarked(s3, zr_filegroup::kSharedFolderOverQuota));
  advance(1);
  ASSERT_TRUE(zrtest::waitUntil([&] { return !isMarked(s3, zr_filegroup::kSharedFolderOverQuota); }));
  ASSERT_TRUE(zrtest::waitUntil([this] { return m_manager->pendingRetryCount() == 0; }));
}

TEST_F(ZrClientFileQuotaManagerTest, StopDropsWaitingRetries) {
  const ZrDsId s1 = at(kOtherBucket, L"s1");
  open(1000, 0, {{s1, fileGroup(s1, 10, false, false)}});
  m_manager->start();
  ASSERT_TRUE(zrtest::waitUntil([this] { return m_manager->getSharedRetryDelaySeconds() == 600; }));
  m_manager->notifyFileOverQuota(s1);
  ASSERT_TRUE(zrtest::waitUntil([this] { return m_manager->pendingRetryCount() == 1; }));
  m_manager->stop();
  EXPECT_EQ(m_manager->pendingRetryCount(), 0u);
  advance(600);
  EXPECT_TRUE(isMarked(s1, zr_filegroup::kSharedFolderOverQuota));
}

}  // namespace
}  // namespace zrclientfilequotamanager_test
