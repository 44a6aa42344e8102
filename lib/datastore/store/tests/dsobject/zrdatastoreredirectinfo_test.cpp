#include "dsobject/zrdatastoreredirectinfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"
#include "test_support/zrrecordwire.h"
#include "zrdatastoreobjecttypes.h"

namespace zrdatastoreredirectinfo_test {
namespace {

using zrtest::onTheWire;

class DatastoreRedirectInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
  }
  void TearDown() override { ZrDsIdManager::instance()->restoreDefaults(); }
};

TEST_F(DatastoreRedirectInfoTest, LivesAtTheRootBucketWithReadWriteFlags) {
  const ZrDatastoreRedirectInfo info;
  EXPECT_EQ(info.getDsId().getPath(), L"/zr/1/redirect_info");
  EXPECT_EQ(info.getAccessFlags(), 12u);
  EXPECT_EQ(info.getRedirect(), ZrRedirectInfo());
}

TEST_F(DatastoreRedirectInfoTest, RedirectRoundTripsAndADefaultOneIsLeftOut) {
  ZrDatastoreRedirectInfo empty;
  const ZrRecord emptyRecord = onTheWire(empty);
  EXPECT_EQ(emptyRecord.getObjectTypePath(), L"ZrDatastoreRedirectInfo.ZrDatastoreObject");
  EXPECT_FALSE(emptyRecord.lookupField("redirect").isValid());
  uint32_t flags = 0;
  ASSERT_TRUE(emptyRecord.lookupField("f").getUInt32(flags));
  EXPECT_EQ(flags, 12u);

  ZrDatastoreRedirectInfo info;
  const ZrRedirectInfo target(L"pod7.example", 65535, -1, true);
  info.setRedirect(target);
  const ZrRecord record = onTheWire(info);
  ASSERT_TRUE(record.lookupField("redirect").isValid());

  // Built by type from the stored record, the way the datastore reads it back.
  std::unique_ptr<ZrDatastoreObject> loaded = ZrDatastoreObject::createFromRecord(&record);
  auto* typed = dynamic_cast<ZrDatastoreRedirectInfo*>(loaded.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getRedirect(), target);
  EXPECT_EQ(typed->getDsId().getPath(), L"/zr/1/redirect_info");
  EXPECT_EQ(typed->getAccessFlags(), 12u);

  // A stored record without the redirect clears what the object held.
  typed->load(emptyRecord);
  EXPECT_EQ(typed->getRedirect(), ZrRedirectInfo());
}

}  // namespace
}  // namespace zrdatastoreredirectinfo_test
