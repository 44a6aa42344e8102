// The differential sync request's record: its own fields after the file
// group's (the local flag on "have_local_target"), the required ones
// refused when missing, and loaded back by name as a file group subtype.

#include "filegroup/zrdiffsyncrequest.h"

#include <gtest/gtest.h>

#include <memory>

#include "exception/zrexception.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrobjectmanager.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace zrdiffsyncrequest_test {
namespace {

TEST(ZrDiffSyncRequestTest, SavesItsFieldsAndLoadsBackAsAFileGroup) {
  zrlocalvolumetest::prepareTypes();
  ZrDiffSyncRequest request;
  request.setState(ZrDiffSyncRequest::kSignaturePending);
  request.setHaveLocalTarget(true);
  request.setTarget(ZrDsId(L"/zr/12/f1"));
  request.setTargetKey(L"!7_101");
  request.getGlobalMap()[ZrDiffSyncRequest::kSignatureKey] = ZrFileInfo();
  ZrRecord record;
  request.save(record);
  EXPECT_TRUE(record.getObjectType().isA(ZrObjectType(L"ZrFileGroup")));
  EXPECT_EQ(record.lookupField("have_local_target").getFlags(), ZrRecordField::kLocal);
  EXPECT_EQ(request.targetVersionPath(), L"/zr/12/f1/!7_101");

  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createObject(record.getObjectType());
  auto* back = dynamic_cast<ZrDiffSyncRequest*>(object.get());
  ASSERT_NE(back, nullptr);
  back->load(record);
  EXPECT_EQ(back->getState(), ZrDiffSyncRequest::kSignaturePending);
  EXPECT_TRUE(back->getHaveLocalTarget());
  EXPECT_EQ(back->getTarget(), ZrDsId(L"/zr/12/f1"));
  EXPECT_EQ(back->getTargetKey(), L"!7_101");
  EXPECT_EQ(back->getGlobalMap().count(ZrDiffSyncRequest::kSignatureKey), 1u);

  // A default request leaves the local flag out; a group's record, which
  // lacks the required fields, does not load as a request.
  ZrRecord plain;
  ZrDiffSyncRequest().save(plain);
  EXPECT_FALSE(plain.lookupField("have_local_target").isValid());
  ZrRecord group;
  ZrFileGroup().save(group);
  ZrDiffSyncRequest loaded;
  EXPECT_THROW(loaded.load(group), ZrRecordException);
}

}  // namespace
}  // namespace zrdiffsyncrequest_test
