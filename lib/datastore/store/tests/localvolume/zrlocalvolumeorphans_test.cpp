// The orphan bookkeeping of a server-mode local volume, without an orphan
// manager: the checks of a save and the passes over a collection's
// children, on every store the volume runs on.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection/zrcollection.h"
#include "db/zrdatabase.h"
#include "db/zrdatabaselistener.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "smallrecord/zrorphanupdaterecord.h"
#include "test_support/zrcapturingappender.h"
#include "volume/zrresourcemetrics.h"

namespace zrlocalvolumeorphans_test {
namespace {

using namespace zrlocalvolumetest;

constexpr int32_t kBucket = 12;
constexpr uint32_t kVolumeId = 7;
const ZrDsId kWorking(L"/zr/12");
constexpr wchar_t kFolderVector[] = L"filefolder";
constexpr wchar_t kTagVector[] = L"tags";

ZrDsId quotaPath() { return zrlocalvolumetest::quotaPathOf(kBucket); }

ZrRecord quotaRecord() { return zrlocalvolumetest::quotaRecordOf(kBucket); }

ZrAuthToken owner() { return plainUser(kBucket); }

// A new record in the bucket, a member of each (vector, collection).
ZrRecord child(const std::vector<std::pair<std::wstring, ZrDsId>>& memberships) {
  ZrDatastoreObject object;
  object.setDsId(kWorking);
  for (const auto& [vector, collection] : memberships) object.addMembership(vector, collection, 0, false);
  return object.getRecord();
}

// The records of the type stored in the bucket.
class Collected : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) override {
    records.push_back(std::move(record));
  }
  std::vector<std::unique_ptr<ZrRecord>> records;
};

template <class Store>
class ZrLocalVolumeOrphansTest : public testing::Test {
 protected:
  void SetUp() override { prepareTypes(); }
  void TearDown() override {
    if (m_rig.volume) m_rig.volume->close();
  }

  ZrLocalVolume& open() { return openSeeded(m_rig, m_store, kVolumeId, true, {{quotaPath(), quotaRecord()}}); }
  ZrLocalVolume& volume() { return *m_rig.volume; }

  // Saves the record; answers its path.
  ZrDsId save(ZrRecord record) {
    EXPECT_EQ(ZrVolume::OK, volume().saveRecord(owner(), record, 0));
    return pathOf(record);
  }
  ZrDsId saveCollection() {
    ZrCollection collection;
    collection.setDsId(kWorking);
    return save(collection.getRecord());
  }

  // The membership of the stored record under the key (vector$collection).
  ZrRefVectorMembership membership(const ZrDsId& path, const std::wstring& vector, const ZrDsId& collection) {
    std::unique_ptr<ZrRecord> record = storedRecord(volume(), path);
    EXPECT_NE(nullptr, record) << path.getPath();
    ZrMembershipMap map;
    if (record) ZrDatastoreObject::readMemberships(*record, map);
    const auto it = map.find(ZrRefVectorMembership::membershipKey(vector, collection, false));
    EXPECT_NE(map.end(), it) << path.getPath();
    return it != map.end() ? it->second : ZrRefVectorMembership();
  }
  bool isOrphan(const ZrDsId& path, const ZrDsId& collection) {
    return membership(path, kFolderVector, collection).isOrphan();
  }
  int orphanCount(const std::vector<ZrDsId>& children, const ZrDsId& collection) {
    int count = 0;
    for (const ZrDsId& path : children) count += isOrphan(path, collection) ? 1 : 0;
    return count;
  }

  std::vector<std::unique_ptr<ZrRecord>> storedRequests() {
    ZrReaderLock state(volume().getStateLock());
    ZrQuery query(nullptr);
    query.setPath(kWorking);
    query.addTest(ZrObjectManager::instance().getFactory(L"ZrOrphanUpdateRecord").getObjectType(), nullptr);
    Collected collected;
    EXPECT_EQ(DBS_SUCCESS, volume().getDatabase()->executeQuery(&query, &collected));
    return std::move(collected.records);
  }

  Store m_store;
  VolumeRig m_rig;
};

using Stores = testing::Types<MemStore, BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrLocalVolumeOrphansTest, Stores);

TYPED_TEST(ZrLocalVolumeOrphansTest, ANewRecordsMembershipsAreOrphansExactlyWhenTheirParentIsMissingOrDeleted) {
  this->open();
  const ZrDsId live = this->saveCollection();
  const ZrDsId removed = this->saveCollection();
  ASSERT_EQ(ZrVolume::OK, this->volume().removeRecord(owner(), removed, 0, 0));
  const ZrDsId missing(L"/zr/12/7_99999");

  zrtest::LogCapture log(volumeLog(), ZR_LOG_DEBUG1);
  // Two memberships to the same missing parent: it is read once.
  const ZrDsId path = this->save(
      child({{kFolderVector, live}, {kFolderVector, removed}, {kFolderVector, missing}, {kTagVector, missing}}));
  EXPECT_FALSE(this->isOrphan(path, live));
  EXPECT_TRUE(this->isOrphan(path, removed));
  EXPECT_TRUE(this->isOrphan(path, missing));
  EXPECT_TRUE(this->membership(path, kTagVector, missing).isOrphan());
  EXPECT_EQ(1u,
            zrtest::countLinesContaining(log.lines(), L"is orphaned: parent at " + missing.getPath() + L" not found"));
  EXPECT_EQ(1u,
            zrtest::countLinesContaining(log.lines(), L"is orphaned: parent at " + removed.getPath() + L" is deleted"));

  // An update checks only the memberships it adds.
  ZrDatastoreObject update;
  std::unique_ptr<ZrRecord> stored = storedRecord(this->volume(), path);
  ASSERT_NE(nullptr, stored);
  update.load(*stored);
  const ZrDsId otherMissing(L"/zr/12/7_99998");
  update.addMembership(kFolderVector, otherMissing, 0, false);
  log.clear();
  this->save(update.getRecord());
  EXPECT_TRUE(this->isOrphan(path, otherMissing));
  EXPECT_FALSE(this->isOrphan(path, live));
  EXPECT_EQ(1u, zrtest::countLinesContaining(log.lines(), L"is orphaned"));
}

TYPED_TEST(ZrLocalVolumeOrphansTest, RemovingACollectionOrphansItsChildrenInBatchesAndStoresTheRest) {
  this->open();
  const ZrDsId folder = this->saveCollection();
  std::vector<ZrDsId> children;
  for (int i = 0; i < 60; ++i) children.push_back(this->save(child({{kFolderVector, folder}})));
  EXPECT_EQ(0, this->orphanCount(children, folder));

  ASSERT_EQ(ZrVolume::OK, this->volume().removeRecord(owner(), folder, 0, 0));
  EXPECT_EQ(ZrLocalVolume::kOrphanBatchSize, this->orphanCount(children, folder));
  std::vector<std::unique_ptr<ZrRecord>> requests = this->storedRequests();
  ASSERT_EQ(1u, requests.size());
  std::unique_ptr<ZrDatastoreObject> request = ZrDatastoreObject::createFromRecord(std::move(requests[0]));
  auto* update = dynamic_cast<ZrOrphanUpdateRecord*>(request.get());
  ASSERT_NE(nullptr, update);
  EXPECT_EQ(folder.getPath(), update->getCollectionDsId().getPath());
  EXPECT_EQ(kBucket, update->getDsId().getBucketId());

  // The passes a stored request runs: 25, then the last 10, which leaves no
  // new request behind.
  zrtest::LogCapture log(volumeLog(), ZR_LOG_DEBUG1);
  ASSERT_EQ(ZrVolume::OK, this->volume().updateOrphanMemberships(folder));
  EXPECT_EQ(50, this->orphanCount(children, folder));
  EXPECT_EQ(2u, this->storedRequests().size());
  ASSERT_EQ(ZrVolume::OK, this->volume().updateOrphanMemberships(folder));
  EXPECT_EQ(60, this->orphanCount(children, folder));
  EXPECT_EQ(2u, this->storedRequests().size());
  EXPECT_EQ(1u, zrtest::countLinesContaining(log.lines(), L"updated 10 children"));
  EXPECT_EQ(1u, zrtest::countLinesContaining(log.lines(), L"batch size reached.  scheduling next batch"));
  EXPECT_EQ(2u, zrtest::countLinesContaining(log.lines(),
                                             L"updateOrphanMemberships: dsid=" + folder.getPath() + L" deleted=true"));

  // A collection that is gone ends its requests.
  EXPECT_EQ(ZrVolume::NOT_FOUND, this->volume().updateOrphanMemberships(ZrDsId(L"/zr/12/7_99999")));
}

TYPED_TEST(ZrLocalVolumeOrphansTest, CreatingACollectionClearsTheFlagsOfMembershipsThatPointToIt) {
  this->open();
  const ZrDsId folder(L"/zr/12/7_5000");
  const ZrDsId first = this->save(child({{kFolderVector, folder}}));
  const ZrDsId second = this->save(child({{kFolderVector, folder}, {kTagVector, folder}}));
  ASSERT_TRUE(this->isOrphan(first, folder));
  ASSERT_TRUE(this->membership(second, kTagVector, folder).isOrphan());

  ZrCollection collection;
  collection.setDsId(folder);
  EXPECT_EQ(folder.getPath(), this->save(collection.getRecord()).getPath());
  EXPECT_FALSE(this->isOrphan(first, folder));
  EXPECT_FALSE(this->isOrphan(second, folder));
  EXPECT_FALSE(this->membership(second, kTagVector, folder).isOrphan());
  EXPECT_TRUE(this->storedRequests().empty());
}

TYPED_TEST(ZrLocalVolumeOrphansTest, ARemovedMembershipIsNeverTouchedByTheChildrenUpdate) {
  this->open();
  const ZrDsId folder = this->saveCollection();
  const ZrDsId kept = this->save(child({{kFolderVector, folder}}));
  const ZrDsId left = this->save(child({{kFolderVector, folder}}));
  ZrDatastoreObject leaving;
  leaving.load(*storedRecord(this->volume(), left));
  leaving.removeMembership(folder, kFolderVector);
  this->save(leaving.getRecord());
  ASSERT_TRUE(this->membership(left, kFolderVector, folder).isRemoved());
  std::unique_ptr<ZrRecord> before = storedRecord(this->volume(), left);
  ASSERT_NE(nullptr, before);

  ASSERT_EQ(ZrVolume::OK, this->volume().removeRecord(owner(), folder, 0, 0));
  EXPECT_TRUE(this->isOrphan(kept, folder));
  EXPECT_FALSE(this->membership(left, kFolderVector, folder).isOrphan());
  std::unique_ptr<ZrRecord> after = storedRecord(this->volume(), left);
  ASSERT_NE(nullptr, after);
  EXPECT_EQ(ZrDatastoreObject::readChangeId(*before), ZrDatastoreObject::readChangeId(*after));
}

// The children pass finds the children as last committed; a batch may have
// written one of them already, and that write must stand.
TYPED_TEST(ZrLocalVolumeOrphansTest, AChildWrittenEarlierInTheBatchKeepsThatWriteThroughItsCollectionsPass) {
  this->open();
  ZrLocalVolume& volume = this->volume();

  // Removing a file and then its folder in one batch: the file stays removed.
  const ZrDsId folder = this->saveCollection();
  const ZrDsId file = this->save(child({{kFolderVector, folder}}));
  ASSERT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner(), file, true, 0, 0));
  ASSERT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner(), folder, true, 0, 0));
  ASSERT_EQ(ZrVolume::OK, volume.batchRemoveRecord(owner(), folder, false, 0, 0));
  std::unique_ptr<ZrRecord> removed = storedRecord(volume, file);
  ASSERT_NE(nullptr, removed);
  EXPECT_TRUE(ZrDatastoreObject::readDeleted(*removed));
  EXPECT_TRUE(this->membership(file, kFolderVector, folder).isRemoved());
  std::unique_ptr<ZrRecord> answer;
  EXPECT_EQ(ZrVolume::NOT_FOUND, volume.getRecord(owner(), file, answer));

  // Updating a file and then creating its folder in one batch: the update
  // stays, and the file's membership is no longer an orphan.
  const ZrDsId later(L"/zr/12/7_5001");
  const ZrDsId tag = this->saveCollection();
  const ZrDsId waiting = this->save(child({{kFolderVector, later}}));
  ASSERT_TRUE(this->isOrphan(waiting, later));
  ZrDatastoreObject update;
  update.load(*storedRecord(volume, waiting));
  update.addMembership(kTagVector, tag, 0, false);
  ZrRecord updated = update.getRecord();
  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), updated, true, 0));
  ZrCollection collection;
  collection.setDsId(later);
  ZrRecord created = collection.getRecord();
  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), created, true, 0));
  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), created, false, 0));
  EXPECT_FALSE(this->membership(waiting, kTagVector, tag).isRemoved());
  EXPECT_FALSE(this->isOrphan(waiting, later));
}

// A collection may not go inside itself: two computers moving two folders
// into each other would leave both out of reach of the root. The save that
// would close the loop is refused and the stored record stays as it was;
// every other move is taken.
TYPED_TEST(ZrLocalVolumeOrphansTest, ASaveThatPutsACollectionInsideItselfIsRefused) {
  this->open();
  ZrLocalVolume& volume = this->volume();
  const auto collectionIn = [&](const ZrDsId& parent) {
    ZrCollection collection;
    collection.setDsId(kWorking);
    if (!parent.getPath().empty()) collection.addMembership(kFolderVector, parent, 0, false);
    return this->save(collection.getRecord());
  };
  // Whether the stored record is a live member of the collection.
  const auto isIn = [&](const ZrDsId& path, const ZrDsId& collection) {
    std::unique_ptr<ZrRecord> stored = storedRecord(volume, path);
    ZrMembershipMap map;
    if (stored) ZrDatastoreObject::readMemberships(*stored, map);
    const auto it = map.find(ZrRefVectorMembership::membershipKey(kFolderVector, collection, false));
    return it != map.end() && !it->second.isRemoved();
  };
  // top holds a, a holds b, b holds c; e stands beside top; f is a file in c.
  const ZrDsId top = collectionIn(ZrDsId());
  const ZrDsId a = collectionIn(top);
  const ZrDsId b = collectionIn(a);
  const ZrDsId c = collectionIn(b);
  const ZrDsId e = collectionIn(ZrDsId());
  const ZrDsId f = this->save(child({{kFolderVector, c}}));
  const struct {
    const char* name;
    ZrDsId moved;
    ZrDsId from;
    ZrDsId to;
    int32_t status;
  } cases[] = {
      {"into its grandchild", a, top, c, ZrVolume::ACCESS_DENIED},
      {"into its child", b, a, c, ZrVolume::ACCESS_DENIED},
      {"into itself", b, a, b, ZrVolume::ACCESS_DENIED},
      {"beside its folder", c, b, a, ZrVolume::OK},
      {"into another tree", b, a, e, ZrVolume::OK},
      {"a file into a folder above it", f, c, top, ZrVolume::OK},
  };
  int refused = 0;
  int taken = 0;
  for (const auto& move : cases) {
    SCOPED_TRACE(move.name);
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(storedRecord(volume, move.moved));
    ASSERT_NE(nullptr, object);
    object->removeMembership(move.from, kFolderVector);
    object->addMembership(kFolderVector, move.to, 0, false);
    ZrRecord record = object->getRecord();
    const int32_t status = volume.saveRecord(owner(), record, 0);
    EXPECT_EQ(move.status, status);
    // The stored record holds the move exactly when it was taken.
    EXPECT_EQ(status == ZrVolume::OK, isIn(move.moved, move.to));
    EXPECT_EQ(status != ZrVolume::OK, isIn(move.moved, move.from));
    (status == ZrVolume::OK ? taken : refused) += 1;
  }
  EXPECT_EQ(3, refused);
  EXPECT_EQ(3, taken);
}

}  // namespace
}  // namespace zrlocalvolumeorphans_test
