// The traffic-controlled query with two tests over client volumes on disk:
// collections and file groups interleave in change id, and their paths run
// against it, so a store that answered a batch one test after the other, or
// in key order, would make the query resume past records it never read.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbsyncchidindex.h"
#include "collection/zrcollection.h"
#include "db/zrtxn.h"
#include "filegroup/zrfilegroup.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrobjectmanager.h"
#include "platform/zrmutex.h"
#include "query/zrmembershipspec.h"
#include "query/zrrecordchanges.h"
#include "query/zrtrafficcontrolledquery.h"
#include "query/zrtrafficcontrolledquerylistener.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"

namespace zrorderedbatches_test {
namespace {

using namespace zrlocalvolumetest;

constexpr int32_t kBucket = 12;
constexpr uint32_t kVolumeId = 7;
// Past one batch of the query (2048), with each type alone under it.
constexpr int kPerType = 1100;

// A Berkeley DB volume with the client change-id index a client volume
// keeps, which serves the query's hint.
struct IndexedBdbStore : BdbStore {
  std::unique_ptr<ZrDatabase> create() {
    std::unique_ptr<ZrDatabase> db = BdbStore::create();
    db->addIndex(ZrBdbSyncChidIndex::kKind, L"index_client_chid.db");
    return db;
  }
};

// Keeps the path and change id of every record handed over.
class Recorder : public ZrTrafficControlledQueryListener {
 public:
  explicit Recorder(ZrQuerySession* session) : ZrTrafficControlledQueryListener(session) {}

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    ZrMutexLock lock(m_mutex);
    m_delivered.emplace_back(object->getDsId().getPath(), object->getClch());
  }

  std::vector<std::pair<std::wstring, int64_t>> delivered() {
    ZrMutexLock lock(m_mutex);
    return m_delivered;
  }

 private:
  ZrMutex m_mutex;
  std::vector<std::pair<std::wstring, int64_t>> m_delivered;
};

template <class Object>
ZrRecord objectAt(const std::wstring& path, int64_t clch) {
  Object object;
  object.setDsId(ZrDsId(path));
  object.setName(L"o");
  object.setClch(clch);
  return object.getRecord();
}

template <class Store>
class ZrOrderedBatchesTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    m_pool.start();
  }
  void TearDown() override { m_pool.stop(); }

  // Collections at odd change ids, file groups at even ones; within a type
  // the paths rise as the change ids fall. Written in one transaction.
  void openVolume() {
    zrtest::SeedRecords records;
    records.push_back({volumeInfoPath(), volumeInfo(kVolumeId, 12000, ZrLocalVolume::kSchemaVersion).getRecord()});
    for (int i = 0; i < kPerType; ++i) {
      const int64_t rank = kPerType - i;
      const ZrDsId collection(L"/zr/12/7_" + std::to_wstring(100000 + i));
      const ZrDsId fileGroup(L"/zr/12/7_" + std::to_wstring(200000 + i));
      records.push_back({collection, objectAt<ZrCollection>(collection.getPath(), 2 * rank - 1)});
      records.push_back({fileGroup, objectAt<ZrFileGroup>(fileGroup.getPath(), 2 * rank)});
    }
    std::unique_ptr<ZrDatabase> db = m_store.create();
    db->open();
    std::unique_ptr<ZrTxn> txn = db->createTxn();
    ASSERT_EQ(DBS_SUCCESS, txn->start());
    for (const auto& [path, record] : records) ASSERT_EQ(DBS_SUCCESS, db->saveRecord(path, record, txn.get()));
    ASSERT_EQ(DBS_SUCCESS, txn->commit());
    txn.reset();
    db->close();
    m_rig.build(std::move(db), kVolumeId, /*server=*/false);
    m_rig.volume->open();
  }

  ZrThreadTaskManager m_pool{L"OrderedBatchesPool"};
  Store m_store;
  VolumeRig m_rig;
};

using Stores = testing::Types<SqliteStore, BdbStore, IndexedBdbStore>;
TYPED_TEST_SUITE(ZrOrderedBatchesTest, Stores);

ZR_THREADED_SUITE(ZrOrderedBatchesTest);

TYPED_TEST(ZrOrderedBatchesTest, ExecuteOverTwoTestsDeliversEveryRecordOnceInChangeIdOrder) {
  this->openVolume();
  {
    VolumeSession session(*this->m_rig.volume, &this->m_pool, plainUser(kBucket));
    Recorder listener(&session);
    ZrTrafficControlledQuery query(&session);
    query.templateQuery().setPath(ZrDsId(L"/zr/12"));
    query.templateQuery().setName(L"fs-two-types");
    for (const wchar_t* type : {L"ZrCollection", L"ZrFileGroup"}) {
      query.addTest(ZrObjectManager::instance().getFactory(type).getObjectType(), 1, nullptr, nullptr);
    }
    query.execute(&listener, 0);
    listener.getTaskGroup()->waitForAllTasks();

    const std::vector<std::pair<std::wstring, int64_t>> delivered = listener.delivered();
    std::map<std::wstring, int> times;
    size_t falls = 0;
    for (size_t i = 0; i < delivered.size(); ++i) {
      ++times[delivered[i].first];
      if (i > 0 && delivered[i].second < delivered[i - 1].second) ++falls;
    }
    EXPECT_EQ(times.size(), size_t{2 * kPerType}) << "records lost";
    EXPECT_EQ(delivered.size(), size_t{2 * kPerType}) << "records lost or repeated";
    EXPECT_EQ(falls, 0u) << "change ids out of order";
  }
  this->m_rig.volume->close();
}

}  // namespace
}  // namespace zrorderedbatches_test
