// Folder sync requests: the four kinds through the three stores with their
// fields, defaults and flags, each loaded as its own kind by type name, and
// the required fields without which a request does not load.

#include "syncrequest/zrfoldersyncrequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <utility>

#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "syncrequest/zrfoldersyncrequestbase.h"
#include "syncrequest/zrsharedfolderautosyncrequest.h"
#include "syncrequest/zrsharedfoldersyncrequest.h"
#include "test_support/zrdynamictype.h"
#include "test_support/zrrecordwithout.h"
#include "test_support/zrthroughstores.h"
#include "text/zrunicode.h"
#include "zrkingfisherobjecttypes.h"

namespace zrfoldersyncrequest_test {
namespace {

const ZrDsId kFolder(L"/zr/12/7_40");
const ZrDsId kDestination(L"/zr/12/3_1");
const ZrDsId kOrigin(L"/zr/12/5_9");
const ZrDsId kSource(L"/zr/12/4_2");

struct Kind {
  const char* name;
  std::function<std::unique_ptr<ZrFolderSyncRequestBase>()> make;
  std::type_index type;
};

const Kind kKinds[] = {
    {"base", [] { return std::make_unique<ZrFolderSyncRequestBase>(); }, typeid(ZrFolderSyncRequestBase)},
    {"root folder", [] { return std::make_unique<ZrFolderSyncRequest>(); }, typeid(ZrFolderSyncRequest)},
    {"shared folder", [] { return std::make_unique<ZrSharedFolderSyncRequest>(); }, typeid(ZrSharedFolderSyncRequest)},
    {"automatic", [] { return std::make_unique<ZrSharedFolderAutoSyncRequest>(); },
     typeid(ZrSharedFolderAutoSyncRequest)},
};

std::unique_ptr<ZrFolderSyncRequestBase> fullRequest(const Kind& kind) {
  std::unique_ptr<ZrFolderSyncRequestBase> request = kind.make();
  request->setDsId(ZrDsId(L"/zr/12/5_77"));
  request->setName(L"syncRequest: Documents");
  request->setFolderId(kFolder);
  request->setDestWorkspaceId(kDestination);
  request->setOriginWorkspaceId(kOrigin);
  request->setDisplayed(true);
  if (auto* root = dynamic_cast<ZrFolderSyncRequest*>(request.get())) root->setSourceWorkspaceId(kSource);
  return request;
}

std::set<std::string> fieldNames(const ZrRecord& record) {
  std::set<std::string> names;
  for (ZrRecordFieldIterator it = record.beginFields(); it.hasNext(); ++it) {
    it.next();
    names.insert(it.field().getName());
  }
  return names;
}

std::string loadFailure(ZrObject& object, const ZrRecord& record) {
  try {
    object.load(record);
  } catch (const ZrRecordException& e) {
    return zr::toNarrow(e.message());
  }
  return "";
}

class ZrFolderSyncRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterKingfisherObjectTypes(); }
};

TEST_F(ZrFolderSyncRequestTest, EveryKindRoundTripsThroughTheStoresAsItself) {
  const std::set<std::string> baseFields = fieldNames(fullRequest(kKinds[0])->getRecord());
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<ZrFolderSyncRequestBase> request = fullRequest(kind);
    const bool isRoot = kind.type == typeid(ZrFolderSyncRequest);
    // The shared-folder kinds have exactly the base request's fields.
    std::set<std::string> expected = baseFields;
    if (isRoot) expected.insert("src_ws_id");
    EXPECT_EQ(fieldNames(request->getRecord()), expected);

    for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(request->getRecord())) {
      SCOPED_TRACE(stored.store);
      for (const char* key : {"folder_id", "dest_ws_id", "origin_ws_id", "is_displayed"}) {
        EXPECT_EQ(stored.record.lookupField(key).getFlags(), 0) << key;
      }
      // Made by the type name alone.
      std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(stored.record);
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(std::type_index(zrtest::dynamicType(object)), kind.type);
      auto* back = dynamic_cast<ZrFolderSyncRequestBase*>(object.get());
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->getName(), L"syncRequest: Documents");
      EXPECT_EQ(back->getFolderId(), kFolder);
      EXPECT_EQ(back->getDestWorkspaceId(), kDestination);
      EXPECT_EQ(back->getOriginWorkspaceId(), kOrigin);
      EXPECT_TRUE(back->isDisplayed());
      if (isRoot) {
        EXPECT_EQ(dynamic_cast<ZrFolderSyncRequest&>(*back).getSourceWorkspaceId(), kSource);
        EXPECT_EQ(stored.record.lookupField("src_ws_id").getFlags(), 0);
      }
    }
  }
}

// A new request writes its required fields, empty, and no origin; a
// record without an origin loads with an empty one.
TEST_F(ZrFolderSyncRequestTest, ANewRequestWritesItsRequiredFieldsAndNoOrigin) {
  ZrFolderSyncRequest fresh;
  fresh.setDsId(ZrDsId(L"/zr/12/5_78"));
  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(fresh.getRecord())) {
    SCOPED_TRACE(stored.store);
    EXPECT_FALSE(stored.record.lookupField("origin_ws_id").isValid());
    for (const char* key : {"folder_id", "dest_ws_id", "src_ws_id", "is_displayed"}) {
      EXPECT_TRUE(stored.record.lookupField(key).isValid()) << key;
    }
    std::unique_ptr<ZrFolderSyncRequestBase> back = fullRequest(kKinds[1]);
    back->load(stored.record);
    EXPECT_TRUE(back->getFolderId().isEmpty());
    EXPECT_TRUE(back->getDestWorkspaceId().isEmpty());
    EXPECT_TRUE(back->getOriginWorkspaceId().isEmpty());
    EXPECT_FALSE(back->isDisplayed());
    EXPECT_TRUE(dynamic_cast<ZrFolderSyncRequest&>(*back).getSourceWorkspaceId().isEmpty());
  }
}

// Each required field, missing or of another kind, fails the load with the
// exchange's message; a missing origin does not.
TEST_F(ZrFolderSyncRequestTest, ARequiredFieldMissingOrOfAnotherKindFailsTheLoad) {
  const ZrRecord good = fullRequest(kKinds[1])->getRecord();
  int refused = 0;
  for (const char* key : {"folder_id", "dest_ws_id", "is_displayed", "src_ws_id"}) {
    SCOPED_TRACE(key);
    ZrRecord wrongKind = good;
    ZrRecordAccess::setInt32(wrongKind, key, 1, ZrRecordAccess::kKeepFlags);
    for (const auto& [record, status] : {std::pair{zrtest::recordWithout(good, key), 2}, std::pair{wrongKind, 1}}) {
      ZrFolderSyncRequest request;
      const std::string failure = loadFailure(request, record);
      EXPECT_EQ(failure, std::string("exchange of ") + key + " failed with status " + std::to_string(status));
      if (!failure.empty()) ++refused;
    }
  }
  EXPECT_EQ(refused, 8);

  ZrFolderSyncRequest taken;
  EXPECT_EQ(loadFailure(taken, zrtest::recordWithout(good, "origin_ws_id")), "");
  EXPECT_TRUE(taken.getOriginWorkspaceId().isEmpty());
  EXPECT_EQ(taken.getFolderId(), kFolder);
  EXPECT_EQ(taken.getSourceWorkspaceId(), kSource);
  EXPECT_TRUE(taken.isDisplayed());
  // A base-kind record lacks "src_ws_id": it does not load as a root
  // folder's request.
  ZrFolderSyncRequest fromBase;
  EXPECT_EQ(loadFailure(fromBase, fullRequest(kKinds[3])->getRecord()), "exchange of src_ws_id failed with status 2");
}

}  // namespace
}  // namespace zrfoldersyncrequest_test
