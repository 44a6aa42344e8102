// The file removal request's record: local fields, empty ones left out,
// made back by name from its type.

#include "filegroup/zrfileremovalrequest.h"

#include <gtest/gtest.h>

#include <memory>

#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace zrfileremovalrequest_test {
namespace {

TEST(ZrFileRemovalRequestTest, SavesLocalFieldsAndLoadsBackByType) {
  zrlocalvolumetest::prepareTypes();
  ZrRecord empty;
  ZrFileRemovalRequest().save(empty);
  for (const char* name : {"frr_storage_key", "frr_dsid", "frr_file_info_key"}) {
    EXPECT_FALSE(empty.lookupField(name).isValid()) << name;
  }

  ZrFileRemovalRequest request;
  request.setStorageKey(L"file:///data/7/101");
  request.setGroupDsId(ZrDsId(L"/zr/12/f1"));
  request.setFileInfoKey(L"!7_101");
  ZrRecord record;
  request.save(record);
  for (const char* name : {"frr_storage_key", "frr_dsid", "frr_file_info_key"}) {
    EXPECT_EQ(record.lookupField(name).getFlags(), ZrRecordField::kLocal) << name;
  }
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createObject(record.getObjectType());
  auto* back = dynamic_cast<ZrFileRemovalRequest*>(object.get());
  ASSERT_NE(back, nullptr);
  back->load(record);
  EXPECT_EQ(back->getStorageKey(), L"file:///data/7/101");
  EXPECT_EQ(back->getGroupDsId(), ZrDsId(L"/zr/12/f1"));
  EXPECT_EQ(back->getFileInfoKey(), L"!7_101");
}

}  // namespace
}  // namespace zrfileremovalrequest_test
