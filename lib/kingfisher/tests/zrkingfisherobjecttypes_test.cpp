#include "zrkingfisherobjecttypes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeindex>

#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "test_support/zrdynamictype.h"

namespace zrkingfisherobjecttypes_test {
namespace {

// Every row of the library's table is found by its name after registration
// (not the default factory), below its parent's type, and creates an
// object of its own class; registering twice changes nothing.
TEST(ZrKingfisherObjectTypesTest, EveryRowIsRegisteredBelowItsParent) {
  zrRegisterKingfisherObjectTypes();
  zrRegisterKingfisherObjectTypes();
  ZrObjectManager& manager = ZrObjectManager::instance();
  size_t count = 0;
  const ZrObjectTypeRow* rows = zrKingfisherObjectTypes(count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(std::wstring(rows[i].name));
    ZrObjectFactory& factory = manager.getFactory(rows[i].name);
    EXPECT_EQ(factory.getName(), rows[i].name);
    const std::wstring parent = rows[i].parent;
    const std::wstring path = parent == L"ZrObject"
                                  ? std::wstring(rows[i].name)
                                  : rows[i].name + (L"." + manager.getFactory(parent).getObjectType().getTypePath());
    EXPECT_EQ(factory.getObjectType().getTypePath(), path);
    const std::unique_ptr<ZrObject> object = manager.createByName(path);
    ASSERT_TRUE(object);
    EXPECT_EQ(std::type_index(zrtest::dynamicType(object)), factory.getClassId());
  }
}

// The requests' type tree: the automatic request is a shared-folder request.
TEST(ZrKingfisherObjectTypesTest, SyncRequestsAndPublicFilesFollowTheTypeTree) {
  zrRegisterKingfisherObjectTypes();
  ZrObjectManager& manager = ZrObjectManager::instance();
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"ZrFolderSyncRequestBase", L"ZrFolderSyncRequestBase.ZrDatastoreObject"},
      {L"ZrFolderSyncRequest", L"ZrFolderSyncRequest.ZrFolderSyncRequestBase.ZrDatastoreObject"},
      {L"ZrSharedFolderSyncRequest", L"ZrSharedFolderSyncRequest.ZrFolderSyncRequestBase.ZrDatastoreObject"},
      {L"ZrSharedFolderAutoSyncRequest",
       L"ZrSharedFolderAutoSyncRequest.ZrSharedFolderSyncRequest.ZrFolderSyncRequestBase.ZrDatastoreObject"},
      {L"ZrPublicFiles", L"ZrPublicFiles.ZrCollection.ZrDatastoreObject"},
  };
  for (const auto& [name, path] : cases) {
    EXPECT_EQ(manager.getFactory(name).getObjectType().getTypePath(), path) << name;
  }
}

}  // namespace
}  // namespace zrkingfisherobjecttypes_test
