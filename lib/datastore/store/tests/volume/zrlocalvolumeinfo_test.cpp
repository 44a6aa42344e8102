/*
 * Checks the local volume's info object by sending it through its record form and building it
 * again by type. The first half starts from a fresh object, then compares what was set with both
 * the raw record fields and the reloaded object. The second half loads a record with no values
 * into that same object, so the two halves depend on running in this order.
 */
#include "volume/zrlocalvolumeinfo.h"

#include <gtest/gtest.h>

#include <memory>

#include "dsid/zrdsidmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "test_support/zrrecordwire.h"
#include "zrdatastoreobjecttypes.h"

namespace zrlocalvolumeinfo_test {
namespace {

using zrtest::onTheWire;

TEST(LocalVolumeInfoTest, StartsEmptyWithFlags12AndRoundTripsByType) {
  // Type registration has to precede createFromRecord, and the restored defaults are what make the
  // path below /zr/1/volinfo.
  zrRegisterDatastoreObjectTypes();
  ZrDsIdManager::instance()->restoreDefaults();
  ZrLocalVolumeInfo fresh;
  EXPECT_EQ(fresh.getVolumeId(), 0);
  EXPECT_EQ(fresh.getChidSaved(), 0);
  EXPECT_EQ(fresh.getSchema(), 0u);
  EXPECT_EQ(fresh.getAccessFlags(), 12u);

  ZrDsId path;
  ZrDsIdManager::instance()->getVolInfoDsId(path);
  EXPECT_EQ(path.getPath(), L"/zr/1/volinfo");
  ZrLocalVolumeInfo info;
  info.setDsId(path);
  // Needs more than 32 bits, so a field narrowed on the way would come back changed.
  info.setVolumeId(0x1234567890LL);
  info.setChidSaved(12000);
  info.setSchema(ZrLocalVolumeInfo::kCurrentSchema);
  // Given a value other than 0 so that the 0 after loading proves it was dropped, not merely never
  // set.
  info.setNextChangeId(11000);
  const ZrRecord record = onTheWire(info);
  EXPECT_EQ(record.getObjectTypePath(), L"ZrLocalVolumeInfo.ZrDatastoreObject");
  uint32_t flags = 0;
  EXPECT_EQ(ZrRecordAccess::getInt32(record, "f", flags), ZrRecordAccess::kFound);
  EXPECT_EQ(flags, 12u);
  uint32_t schema = 0;
  EXPECT_EQ(ZrRecordAccess::getInt32(record, "schema", schema), ZrRecordAccess::kFound);
  EXPECT_EQ(schema, 32u);

  // Built by type from the stored record, the way the volume reads it back.
  std::unique_ptr<ZrDatastoreObject> loaded = ZrDatastoreObject::createFromRecord(&record);
  auto* typed = dynamic_cast<ZrLocalVolumeInfo*>(loaded.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getDsId(), path);
  EXPECT_EQ(typed->getVolumeId(), 0x1234567890LL);
  EXPECT_EQ(typed->getChidSaved(), 12000);
  EXPECT_EQ(typed->getSchema(), 32u);
  EXPECT_EQ(typed->getNextChangeId(), 0) << "the next change id is not stored";

  // A record without the three fields loads them as 0, which the volume
  // treats as an invalid record.
  ZrLocalVolumeInfo empty;
  empty.setDsId(path);
  const ZrRecord emptyRecord = onTheWire(empty);
  EXPECT_FALSE(emptyRecord.lookupField("vid").isValid());
  // Loads into an object that still holds 12000 and schema 32, which shows that absent fields are
  // reset to 0 and do not keep their old values.
  typed->load(emptyRecord);
  EXPECT_EQ(typed->getVolumeId(), 0);
  EXPECT_EQ(typed->getChidSaved(), 0);
  EXPECT_EQ(typed->getSchema(), 0u);
}

}  // namespace
}  // namespace zrlocalvolumeinfo_test
