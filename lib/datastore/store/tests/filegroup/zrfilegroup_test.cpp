// The file group object: its record through the three stores, field flags,
// removed versions, the version lookups and iterator, and the record readers.

#include "filegroup/zrfilegroup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "storage/zrvideoinfo.h"
#include "task/zrthreadtaskmanager.h"

namespace zrfilegroup_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
constexpr uint8_t kLastKeyFlags = ZrRecordField::kLocal | ZrRecordField::kManuallyResolved;

ZrFileInfo version(int64_t size, const std::wstring& previous) {
  ZrFileInfo info;
  info.setTotalSize(size);
  info.setPreviousKey(previous);
  return info;
}

// A group with one local and two global versions and every group field set.
std::unique_ptr<ZrFileGroup> fullGroup(const ZrDsId& path) {
  auto group = std::make_unique<ZrFileGroup>();
  group->setDsId(path);
  group->setName(L"a:b.txt");
  group->getGlobalMap()[L"!5_1"] = version(10, L"");
  group->getGlobalMap()[L"!5_2"] = version(20, L"!5_1");
  group->getLocalMap()[L"!5_3"] = version(30, L"!5_2");
  group->setLastKey(L"!5_2");
  group->setLastModified(1700000000);
  group->setDateDeleted(1700000100);
  group->setMonitoredTemporary(true);
  group->setLocalReplica(true);
  group->setOverQuota(true);
  group->setDeleteAfterReplication(true);
  group->getPrunedVersions()[L"5"] = 0;
  group->setMediaType(ZrMediaType("text", "plain"));
  auto video = std::make_shared<ZrVideoInfo>();
  video->setVideoKey(L"vk");
  group->getMediaInfoMap()[L"video"] = video;
  group->getMediaInfoMap()[L"audio"] = std::make_shared<ZrMediaInfo>();
  group->updateLocalName();
  return group;
}

template <class Store>
class ZrFileGroupStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    m_pool.start();
  }
  void TearDown() override {
    m_rig.volume.reset();
    m_pool.stop();
  }

  Store m_store;
  VolumeRig m_rig;
  ZrThreadTaskManager m_pool{L"FileGroupTestPool"};
};

using Stores = testing::Types<MemStore, BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrFileGroupStoreTest, Stores);

TYPED_TEST(ZrFileGroupStoreTest, StoredGroupLoadsBackWithEveryField) {
  const ZrDsId path(L"/zr/12/1_1");
  std::unique_ptr<ZrFileGroup> group = fullGroup(path);
  ZrLocalVolume& volume = openSeeded(this->m_rig, this->m_store, kVolumeId, false, {{path, group->getRecord()}});
  std::unique_ptr<ZrDatastoreObject> object;
  ASSERT_EQ(ZrVolume::OK, readObjectLocked(volume, path, object));
  auto* back = dynamic_cast<ZrFileGroup*>(object.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getLastKey(), L"!5_2");
  ASSERT_EQ(back->getGlobalMap().size(), 2u);
  ASSERT_EQ(back->getLocalMap().size(), 1u);
  EXPECT_EQ(back->getGlobalMap().at(L"!5_2").getTotalSize(), 20);
  EXPECT_EQ(back->getGlobalMap().at(L"!5_2").getPreviousKey(), L"!5_1");
  EXPECT_EQ(back->getLocalMap().at(L"!5_3").getTotalSize(), 30);
  EXPECT_EQ(back->getLastModified(), 1700000000);
  EXPECT_EQ(back->getDateDeleted(), 1700000100);
  EXPECT_TRUE(back->isMonitoredTemporary());
  EXPECT_TRUE(back->isLocalReplica());
  EXPECT_TRUE(back->isOverQuota());
  EXPECT_TRUE(back->getDeleteAfterReplication());
  EXPECT_EQ(back->getPrunedVersions().at(L"5"), 0);
  ASSERT_NE(back->getMediaType(), nullptr);
  EXPECT_EQ(back->getMediaType()->getSubtype(), "plain");
  // Media information comes back as the class it was stored as.
  ASSERT_EQ(back->getMediaInfoMap().size(), 2u);
  auto* video = dynamic_cast<ZrVideoInfo*>(back->getMediaInfoMap().at(L"video").get());
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->getVideoKey(), L"vk");
  EXPECT_EQ(dynamic_cast<ZrVideoInfo*>(back->getMediaInfoMap().at(L"audio").get()), nullptr);
  EXPECT_EQ(back->getLfn(), L"a_b.txt");
  EXPECT_EQ(back->getLastFileInfo()->getTotalSize(), 20);

  std::unique_ptr<ZrRecord> stored = storedRecord(volume, path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lookupField("last_key").getFlags(), kLastKeyFlags);
  EXPECT_EQ(stored->lookupField("local_map").getFlags(), ZrRecordField::kLocal);
  EXPECT_EQ(stored->lookupField("mon_tmp").getFlags(), ZrRecordField::kLocal);
  EXPECT_EQ(stored->lookupField("over_quota").getFlags(), 0);
}

class ZrFileGroupRecordTest : public testing::Test {
 protected:
  void SetUp() override { prepareTypes(); }
};

TEST_F(ZrFileGroupRecordTest, SavingAgainKeepsFlagsAndNullsRemovedVersions) {
  std::unique_ptr<ZrFileGroup> group = fullGroup(ZrDsId(L"/zr/12/1_2"));
  ZrRecord record;
  group->save(record);
  // Flags other Parts set on a shared field and on a version stay.
  record.lookupField("over_quota").setFlags(ZrRecordField::kManuallyResolved);
  ZrRecord versions(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("global_map").bindRecord(versions));
  versions.lookupField("!5_2").setFlags(ZrRecordField::kManuallyResolved);

  group->getGlobalMap().erase(L"!5_1");
  group->save(record);
  group->save(record);
  EXPECT_EQ(record.lookupField("last_key").getFlags(), kLastKeyFlags);
  EXPECT_EQ(record.lookupField("over_quota").getFlags(), ZrRecordField::kManuallyResolved);
  ASSERT_TRUE(record.lookupField("global_map").getRecord(versions));
  EXPECT_EQ(versions.lookupField("!5_1").getType(), ZrValue::kNull);
  EXPECT_EQ(versions.lookupField("!5_2").getFlags(), ZrRecordField::kManuallyResolved);

  ZrFileGroup back;
  back.load(record);
  EXPECT_EQ(back.getGlobalMap().count(L"!5_1"), 0u);
  EXPECT_EQ(back.getGlobalMap().count(L"!5_2"), 1u);
}

TEST_F(ZrFileGroupRecordTest, LoadWithoutHistoryMakesOneAndBadVersionThrows) {
  ZrDatastoreObject base;
  base.setDsId(ZrDsId(L"/zr/12/1_4"));
  ZrRecord bare;
  base.save(bare);
  ASSERT_FALSE(bare.lookupField("c_h").isValid());
  ZrFileGroup empty;
  empty.load(bare);
  EXPECT_TRUE(empty.getGlobalMap().empty());
  ZrRecord out;
  empty.save(out);
  EXPECT_EQ(out.lookupField("c_h").getType(), ZrValue::kRecord);

  ZrRecord version;
  ZrRecordAccess::setBool(version, "present_on_server", true, 0);
  ZrRecord versions;
  versions.getField("!1_1").setRecord(version, 0);
  ZrRecord group = bare;
  group.getField("global_map").setRecord(versions, 0);
  ZrFileGroup target;
  try {
    target.load(group);
    ADD_FAILURE() << "loaded";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of total_size failed with status 2");
  }

  // A version field that holds no record empties the map.
  ZrRecord odd;
  odd.getField("!1_1").setInt64(4, 0);
  group.getField("global_map").setRecord(odd, 0);
  target.load(group);
  EXPECT_TRUE(target.getGlobalMap().empty());
}

TEST_F(ZrFileGroupRecordTest, LookupsPreferLocalVersionsAndIteratorWalksGlobalFirst) {
  ZrFileGroup group;
  group.getLocalMap()[L"!5_2"] = version(2, L"");
  group.getGlobalMap()[L"!5_1"] = version(1, L"");
  group.getGlobalMap()[L"!5_2"] = version(3, L"");
  std::wstring key;
  ASSERT_NE(group.getFileInfo(key), nullptr);
  EXPECT_EQ(key, L"!5_2");
  EXPECT_EQ(group.getFileInfoByKey(L"!5_2")->getTotalSize(), 2);
  EXPECT_EQ(group.getFileInfoByKey(nullptr), nullptr);
  EXPECT_EQ(group.getFileInfoByKey(L"!9_9"), nullptr);

  ZrFileGroup::FileInfoIterator it(group);
  std::vector<std::pair<std::wstring, bool>> walked;
  bool fromGlobal = false;
  ZrFileInfo* info = nullptr;
  while (it.next(key, fromGlobal, info)) walked.emplace_back(key, fromGlobal);
  EXPECT_EQ(walked, (std::vector<std::pair<std::wstring, bool>>{{L"!5_1", true}, {L"!5_2", true}, {L"!5_2", false}}));
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(info, nullptr);

  ZrFileGroup globalOnly;
  globalOnly.getGlobalMap()[L"!5_4"] = version(4, L"");
  globalOnly.getGlobalMap()[L"!5_3"] = version(5, L"");
  EXPECT_EQ(globalOnly.getLastFileInfo()->getTotalSize(), 5);
}

TEST_F(ZrFileGroupRecordTest, RecordReaders) {
  std::unique_ptr<ZrFileGroup> group = fullGroup(ZrDsId(L"/zr/12/1_3"));
  ZrRecord record;
  group->save(record);
  ZrFileInfo info;
  EXPECT_TRUE(ZrFileGroup::readFileInfo(record, info, L"!5_3"));
  EXPECT_EQ(info.getTotalSize(), 30);
  EXPECT_FALSE(ZrFileGroup::readFileInfo(record, info, L"!5_9"));
  EXPECT_EQ(info.getTotalSize(), 30);

  int64_t pruned = -1;
  EXPECT_EQ(ZrRecordAccess::getInt64(ZrFileGroup::readPrunedVersions(record, "pruned_versions"), "5", pruned),
            ZrRecordAccess::kFound);
  EXPECT_EQ(ZrFileGroup::readPrunedVersions(record, "client_pruned_versions").usedFieldCount(), 0u);
  EXPECT_STREQ(ZrFileGroup::prunedVersionsField(true).name, "client_pruned_versions");
  EXPECT_EQ(ZrFileGroup::prunedVersionsField(true).mode, 1);
  EXPECT_EQ(ZrFileGroup::prunedVersionsField(true).writeBackFlags(), ZrRecordField::kLocal);
  EXPECT_STREQ(ZrFileGroup::prunedVersionsField(false).name, "pruned_versions");
  EXPECT_EQ(ZrFileGroup::prunedVersionsField(false).mode, 0);
  EXPECT_EQ(ZrFileGroup::prunedVersionsField(false).writeBackFlags(), ZrRecordField::kKeepFlags);
}

}  // namespace
}  // namespace zrfilegroup_test
