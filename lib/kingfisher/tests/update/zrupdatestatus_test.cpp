// The update status record: a new one writes no count, a count is kept by
// every store as an unsigned field, a record without it loads as 0, and a
// count back at 0 is still written once the record has the field.

#include "update/zrupdatestatus.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "dsid/zrdsidmanager.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "test_support/zrrecordwithout.h"
#include "test_support/zrthroughstores.h"
#include "zrkingfisherobjecttypes.h"

namespace zrupdatestatus_test {
namespace {

TEST(ZrUpdateStatusTest, TheDelayCountIsKeptByEveryStoreAndMissingMeansZero) {
  zrlocalvolumetest::prepareTypes();
  zrRegisterKingfisherObjectTypes();
  ZrDsIdManager::instance()->restoreDefaults();
  ZrDsId working;
  ZrDsIdManager::instance()->getWorkingDsId(working, 12);
  EXPECT_EQ(ZrUpdateStatus::updateStatusDsId(12).getPath(), working.getPath() + L"/update_status");

  ZrUpdateStatus fresh;
  fresh.setDsId(ZrUpdateStatus::updateStatusDsId(12));
  EXPECT_FALSE(fresh.getRecord().lookupField("upds").isValid());

  ZrUpdateStatus counted(fresh);
  counted.setDelayCount(65535);
  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(counted.getRecord())) {
    SCOPED_TRACE(stored.store);
    EXPECT_EQ(stored.record.getObjectTypePath(), L"ZrUpdateStatus.ZrDatastoreObject");
    ZrUpdateStatus back;
    back.load(stored.record);
    EXPECT_EQ(back.getDelayCount(), 65535);
    // Back at 0: written, since the record has the field.
    back.setDelayCount(0);
    ZrRecord again = stored.record;
    back.save(again);
    uint32_t value = 7;
    EXPECT_EQ(ZrRecordAccess::getInt32(again, "upds", value), 0);
    EXPECT_EQ(value, 0u);
  }

  ZrUpdateStatus loaded;
  loaded.setDelayCount(4);
  loaded.load(zrtest::recordWithout(counted.getRecord(), "upds"));
  EXPECT_EQ(loaded.getDelayCount(), 0);
}

}  // namespace
}  // namespace zrupdatestatus_test
