// The orphan manager of a server-mode local volume: the requests a pass
// leaves are worked through in the background, and the requests stored
// before a restart are found and worked through at the next open.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bdb/zrbdbtestsupport.h"
#include "collection/zrcollection.h"
#include "db/zrdatabase.h"
#include "db/zrdatabaselistener.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "localvolume/zrorphanupdatescheduler.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "session/zrorphanmanager.h"
#include "smallrecord/zrorphanupdaterecord.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "volume/zrresourcemetrics.h"

namespace zrorphanmanager_test {
namespace {

using namespace zrlocalvolumetest;

constexpr int32_t kBucket = 12;
constexpr uint32_t kVolumeId = 7;
const ZrDsId kWorking(L"/zr/12");
constexpr wchar_t kFolderVector[] = L"filefolder";
// More children than two passes take.
constexpr int kManyChildren = 60;

ZrDsId quotaPath() { return zrlocalvolumetest::quotaPathOf(kBucket); }

ZrRecord quotaRecord() { return zrlocalvolumetest::quotaRecordOf(kBucket); }

ZrAuthToken owner() { return plainUser(kBucket); }

ZrLogger* managerLog() { return zrGetLogger(L"datastore.orphan_mgr"); }

// Keeps every record a database query delivers.
class Kept : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) override {
    records.push_back(std::move(record));
  }
  std::vector<std::unique_ptr<ZrRecord>> records;
};

// A stored record of the collection's child, a live member that is not
// marked orphan.
ZrRecord seededChild(const ZrDsId& path, const ZrDsId& collection) {
  ZrDatastoreObject object;
  object.setDsId(path);
  object.addMembership(kFolderVector, collection, 0, false);
  return object.getRecord();
}

ZrRecord seededRequest(const ZrDsId& path, const ZrDsId& collection) {
  ZrOrphanUpdateRecord request;
  request.setDsId(path);
  request.setCollectionDsId(collection);
  return request.getRecord();
}

ZrRecord deletedCollection(const ZrDsId& path) {
  ZrCollection collection;
  collection.setDsId(path);
  ZrRecord record = collection.getRecord();
  ZrDatastoreObject::setDeleted(record);
  return record;
}

template <class Store>
class ZrOrphanManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    // The manager's session delivers query results on the default pool.
    ZrThreadTaskManager::getDefault()->start();
  }
  void TearDown() override {
    if (m_rig.volume) m_rig.volume->close();
  }

  // Builds the volume over a database of the store (seeded with records on
  // its first use), with the orphan manager when asked, and opens it.
  ZrLocalVolume& open(bool withManager, zrtest::SeedRecords records = {}) {
    std::unique_ptr<ZrDatabase> db = m_store.create();
    if (!m_seeded) {
      records.insert(records.begin(),
                     {{volumeInfoPath(), volumeInfo(kVolumeId, 12000, ZrLocalVolume::kSchemaVersion).getRecord()},
                      {quotaPath(), quotaRecord()}});
      seed<Store>(*db, records);
      m_seeded = true;
    }
    if (m_rig.volume) m_rig.volume->close();
    m_rig.build(std::move(db), kVolumeId, true);
    if (withManager) {
      m_rig.volume->setOrphanManagerFactory([](ZrLocalVolume& volume) {
        return std::make_unique<ZrOrphanManager>(volume, std::make_unique<zrtest::BdbMvccLeakPause>());
      });
    }
    m_rig.volume->open();
    return *m_rig.volume;
  }
  ZrLocalVolume& volume() { return *m_rig.volume; }

  ZrOrphanManager* manager() {
    ZrReaderLock state(volume().getStateLock());
    return dynamic_cast<ZrOrphanManager*>(volume().getOrphanManager());
  }
  void waitForManager() {
    ZrOrphanManager* orphans = manager();
    ASSERT_NE(nullptr, orphans);
    orphans->waitUntilIdle();
  }

  ZrDsId save(ZrRecord record) {
    EXPECT_EQ(ZrVolume::OK, volume().saveRecord(owner(), record, 0));
    return pathOf(record);
  }
  // A collection with n children: the collection's path, the children's
  // paths appended to children.
  ZrDsId saveFolder(int n, std::vector<ZrDsId>& children) {
    ZrCollection collection;
    collection.setDsId(kWorking);
    const ZrDsId folder = save(collection.getRecord());
    for (int i = 0; i < n; ++i) {
      ZrDatastoreObject object;
      object.setDsId(kWorking);
      object.addMembership(kFolderVector, folder, 0, false);
      children.push_back(save(object.getRecord()));
    }
    return folder;
  }

  int orphanCount(const std::vector<ZrDsId>& children, const ZrDsId& collection) {
    int count = 0;
    for (const ZrDsId& path : children) {
      std::unique_ptr<ZrRecord> record = storedRecord(volume(), path);
      if (!record) continue;
      ZrMembershipMap map;
      ZrDatastoreObject::readMemberships(*record, map);
      const auto it = map.find(ZrRefVectorMembership::membershipKey(kFolderVector, collection, false));
      if (it != map.end() && it->second.isOrphan()) ++count;
    }
    return count;
  }

  // The stored update requests, in the order a query over "/" gives them.
  std::vector<ZrDsId> storedRequests() {
    ZrReaderLock state(volume().getStateLock());
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/"));
    query.addTest(ZrObjectManager::instance().getFactory(L"ZrOrphanUpdateRecord").getObjectType(), nullptr);
    Kept kept;
    EXPECT_EQ(DBS_SUCCESS, volume().getDatabase()->executeQuery(&query, &kept));
    std::vector<ZrDsId> paths;
    for (const auto& record : kept.records) paths.push_back(pathOf(*record));
    return paths;
  }

  Store m_store;
  VolumeRig m_rig;
  bool m_seeded = false;
};

using PersistentStores = testing::Types<BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrOrphanManagerTest, PersistentStores);
ZR_THREADED_SUITE(ZrOrphanManagerTest);

TYPED_TEST(ZrOrphanManagerTest, ARemovedCollectionsChildrenAreAllOrphanedInTheBackground) {
  zrtest::LogCapture managerLines(managerLog(), ZR_LOG_DEBUG1);
  this->open(true);
  std::vector<ZrDsId> children;
  const ZrDsId folder = this->saveFolder(kManyChildren, children);

  zrtest::LogCapture volumeLines(volumeLog(), ZR_LOG_DEBUG1);
  ASSERT_EQ(ZrVolume::OK, this->volume().removeRecord(owner(), folder, 0, 0));
  this->waitForManager();
  EXPECT_EQ(kManyChildren, this->orphanCount(children, folder));
  EXPECT_TRUE(this->storedRequests().empty());
  // The removal's pass, then two passes of requests: 25, 25, 10.
  EXPECT_EQ(2u, zrtest::countLinesContaining(volumeLines.lines(), L"updated 25 children"));
  EXPECT_EQ(1u, zrtest::countLinesContaining(volumeLines.lines(), L"updated 10 children"));
  EXPECT_EQ(
      2u, zrtest::countLinesContaining(managerLines.lines(), L"scheduling orphan update for dsid " + folder.getPath()));
  EXPECT_EQ(1u, zrtest::countLinesContaining(managerLines.lines(), L"found 0 orphan update records"));
}

TYPED_TEST(ZrOrphanManagerTest, RequestsLeftAtCloseAreWorkedThroughAfterTheNextOpen) {
  // Without a manager the removal's request stays stored, as when the
  // service stops before the request runs.
  this->open(false);
  std::vector<ZrDsId> children;
  const ZrDsId folder = this->saveFolder(kManyChildren, children);
  ASSERT_EQ(ZrVolume::OK, this->volume().removeRecord(owner(), folder, 0, 0));
  ASSERT_EQ(ZrLocalVolume::kOrphanBatchSize, this->orphanCount(children, folder));
  ASSERT_EQ(1u, this->storedRequests().size());

  zrtest::LogCapture managerLines(managerLog(), ZR_LOG_INFO);
  this->open(true);
  this->waitForManager();
  EXPECT_EQ(kManyChildren, this->orphanCount(children, folder));
  EXPECT_TRUE(this->storedRequests().empty());
  EXPECT_EQ(1u, zrtest::countLinesContaining(managerLines.lines(), L"found 1 orphan update records"));

  // A manager stopped with requests queued leaves them stored for the
  // next start.
  std::vector<ZrDsId> more;
  const ZrDsId other = this->saveFolder(kManyChildren, more);
  ZrOrphanManager* orphans = this->manager();
  ASSERT_NE(nullptr, orphans);
  orphans->stop();
  ASSERT_EQ(ZrVolume::OK, this->volume().removeRecord(owner(), other, 0, 0));
  EXPECT_EQ(1u, this->storedRequests().size());
  this->open(true);
  this->waitForManager();
  EXPECT_EQ(kManyChildren, this->orphanCount(more, other));
  EXPECT_TRUE(this->storedRequests().empty());
}

TYPED_TEST(ZrOrphanManagerTest, StartWorksThroughStoredRequestsLastFoundFirstAndDropsThoseOfGoneCollections) {
  const ZrDsId first(L"/zr/12/7_5001");
  const ZrDsId second(L"/zr/12/7_5002");
  const ZrDsId gone(L"/zr/12/7_5003");
  const ZrDsId firstChild(L"/zr/12/7_5011");
  const ZrDsId secondChild(L"/zr/12/7_5012");
  zrtest::LogCapture volumeLines(volumeLog(), ZR_LOG_INFO);
  this->open(true, {{first, deletedCollection(first)},
                    {second, deletedCollection(second)},
                    {firstChild, seededChild(firstChild, first)},
                    {secondChild, seededChild(secondChild, second)},
                    {ZrDsId(L"/zr/12/7_5021"), seededRequest(ZrDsId(L"/zr/12/7_5021"), first)},
                    {ZrDsId(L"/zr/12/7_5022"), seededRequest(ZrDsId(L"/zr/12/7_5022"), gone)},
                    {ZrDsId(L"/zr/12/7_5023"), seededRequest(ZrDsId(L"/zr/12/7_5023"), second)}});
  this->waitForManager();
  EXPECT_EQ(1, this->orphanCount({firstChild}, first));
  EXPECT_EQ(1, this->orphanCount({secondChild}, second));
  // The collection that is gone (status 1) ends its request like a done one.
  EXPECT_TRUE(this->storedRequests().empty());

  // The passes ran in the reverse of the order the query found the
  // requests in (the volume's query over "/" gives them by path).
  std::vector<std::wstring> passes;
  for (const std::wstring& line : volumeLines.messages()) {
    if (line.rfind(L"updateOrphanMemberships: dsid=", 0) == 0) passes.push_back(line);
  }
  EXPECT_EQ(passes,
            (std::vector<std::wstring>{L"updateOrphanMemberships: dsid=" + second.getPath() + L" deleted=true",
                                       L"updateOrphanMemberships: dsid=" + first.getPath() + L" deleted=true"}));
}

}  // namespace
}  // namespace zrorphanmanager_test
