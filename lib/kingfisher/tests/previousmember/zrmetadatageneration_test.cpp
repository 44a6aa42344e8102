// The metadata generation record: a new one holds 0 with access flags 12 and
// writes its number as a local field; a record without the number loads as
// "no generation"; the three stores keep both.

#include "previousmember/zrmetadatageneration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "dsid/zrdsidmanager.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "test_support/zrrecordwire.h"
#include "test_support/zrrecordwithout.h"
#include "zrkingfisherobjecttypes.h"

namespace zrmetadatageneration_test {
namespace {

// Two routes check the generation record. The plain test sends a new object through the wire form,
// reads the fields one by one, then drops the number to see what load falls back to. The typed
// suite seeds a volume on each store with a finished record, reads it back as an object, and then
// looks at the raw stored record. A constructed object and a record that lacks the number must end
// in different states, 0 and kNoGeneration.
TEST(ZrMetadataGenerationTest, NewRecordsHoldZeroAndMissingNumbersLoadAsNoGeneration) {
  zrRegisterKingfisherObjectTypes();
  ZrMetadataGeneration fresh;
  EXPECT_EQ(fresh.getNumber(), 0u);
  EXPECT_EQ(fresh.getAccessFlags(), 12u);
  const ZrRecord parsed = zrtest::onTheWire(fresh);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrMetadataGeneration.ZrDatastoreObject");
  // Starts at 1 so that the 0 expected below has to come from the record.
  uint32_t value = 1;
  ASSERT_EQ(ZrRecordAccess::getInt32(parsed, "metadata_generation_number", value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(parsed.lookupField("metadata_generation_number").getFlags(), ZrRecordField::kLocal);
  ASSERT_EQ(ZrRecordAccess::getInt32(parsed, "f", value), 0);
  EXPECT_EQ(value, 12u);

  ZrMetadataGeneration loaded;
  // The 9 is there to be overwritten: if load left the member alone when the field is missing, the
  // old number would survive.
  loaded.setNumber(9);
  loaded.load(zrtest::recordWithout(parsed, "metadata_generation_number"));
  EXPECT_EQ(loaded.getNumber(), ZrMetadataGeneration::kNoGeneration);
  // No generation is the default: a record without the field stays without it.
  ZrRecord saved;
  loaded.save(saved);
  EXPECT_FALSE(saved.lookupField("metadata_generation_number").isValid());
}

template <class Store>
class ZrMetadataGenerationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrlocalvolumetest::prepareTypes();
    zrRegisterKingfisherObjectTypes();
    // The id manager is one shared instance, so settings left by an earlier test are dropped
    // before an id is asked for.
    ZrDsIdManager::instance()->restoreDefaults();
  }
  // Closes the volume while the store it was opened on still exists.
  void TearDown() override { m_rig.volume.reset(); }

  // Declared ahead of the rig: members are destroyed in reverse order, so the store outlives it.
  Store m_store;
  zrlocalvolumetest::VolumeRig m_rig;
};

using Stores =
    ::testing::Types<zrlocalvolumetest::MemStore, zrlocalvolumetest::BdbStore, zrlocalvolumetest::SqliteStore>;
TYPED_TEST_SUITE(ZrMetadataGenerationStoreTest, Stores);

TYPED_TEST(ZrMetadataGenerationStoreTest, StoredNumberAndFlagsComeBack) {
  ZrDsId path;
  ZrDsIdManager::instance()->getMetadataGenerationDsId(path, 12);
  ZrMetadataGeneration generation;
  generation.setDsId(path);
  // Has the top bit set and would read as -2 if signed, so a store that mishandled large unsigned
  // numbers would show here.
  generation.setNumber(0xFFFFFFFEu);
  ZrLocalVolume& volume =
      zrlocalvolumetest::openSeeded(this->m_rig, this->m_store, 7, false, {{path, generation.getRecord()}});
  std::unique_ptr<ZrDatastoreObject> object;
  ASSERT_EQ(ZrVolume::OK, zrlocalvolumetest::readObjectLocked(volume, path, object));
  auto* back = dynamic_cast<ZrMetadataGeneration*>(object.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getNumber(), 0xFFFFFFFEu);
  EXPECT_EQ(back->getAccessFlags(), 12u);
  std::unique_ptr<ZrRecord> stored = zrlocalvolumetest::storedRecord(volume, path);
  ASSERT_TRUE(stored);
  // The flag belongs to the record field and not to the object, so it is checked on the stored
  // record itself.
  EXPECT_EQ(stored->lookupField("metadata_generation_number").getFlags(), ZrRecordField::kLocal);
}

}  // namespace
}  // namespace zrmetadatageneration_test
