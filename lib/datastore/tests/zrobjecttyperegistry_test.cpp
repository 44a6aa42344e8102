// Every record type of the framework, protocol and datastore tables is
// registered under its own name, creates an object of its own class and
// carries the full path of its registered ancestors.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <typeindex>
#include <vector>

#include "object/zrframeworkobjecttypes.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "record/zrrecord.h"
#include "test_support/zrdynamictype.h"
#include "zrdatastoreobjecttypes.h"

namespace zrobjecttyperegistry_test {
namespace {

std::vector<ZrObjectTypeRow> allRows() {
  std::vector<ZrObjectTypeRow> rows;
  size_t n = 0;
  const ZrObjectTypeRow* framework = zrFrameworkObjectTypes(n);
  rows.insert(rows.end(), framework, framework + n);
  // The protocol's types are parents of the datastore's channels.
  const ZrObjectTypeRow* protocol = zrProtocolObjectTypes(n);
  rows.insert(rows.end(), protocol, protocol + n);
  const ZrObjectTypeRow* datastore = zrDatastoreObjectTypes(n);
  rows.insert(rows.end(), datastore, datastore + n);
  return rows;
}

TEST(ZrObjectTypeRegistryTest, EveryTypeCreatesItsOwnClassWithItsFullPath) {
  zrRegisterDatastoreObjectTypes();
  const std::vector<ZrObjectTypeRow> rows = allRows();
  std::map<std::wstring, std::wstring> parentOf;
  for (const ZrObjectTypeRow& row : rows) {
    EXPECT_TRUE(parentOf.emplace(row.name, row.parent).second) << "registered twice: " << row.name;
  }
  ZrObjectManager& manager = ZrObjectManager::instance();
  for (const ZrObjectTypeRow& row : rows) {
    SCOPED_TRACE(std::wstring(row.name));
    // The expected path: the type and its ancestors below the root.
    std::wstring path = row.name;
    for (std::wstring p = row.parent; p != L"ZrObject"; p = parentOf[p]) {
      ASSERT_TRUE(parentOf.count(p)) << "unregistered parent";
      path += L"." + p;
    }
    ZrObjectFactory& factory = manager.getFactory(row.name);
    EXPECT_EQ(factory.getName(), row.name);
    EXPECT_EQ(factory.getObjectType().getTypePath(), path);
    if (row.abstract) {
      EXPECT_THROW(manager.createByName(row.name), ZrRecordException);
      continue;
    }
    const std::unique_ptr<ZrObject> object = manager.createByName(path);
    ASSERT_TRUE(object);
    EXPECT_EQ(std::type_index(zrtest::dynamicType(object)), factory.getClassId());
    EXPECT_EQ(&manager.getFactory(*object), &factory);
  }
}

TEST(ZrObjectTypeRegistryTest, PathsFollowTheTypeTree) {
  zrRegisterDatastoreObjectTypes();
  ZrObjectManager& manager = ZrObjectManager::instance();
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"ZrVersion", L"ZrVersion"},
      {L"ZrAcl::AclElem", L"ZrAcl::AclElem"},
      {L"ZrContactGroup", L"ZrContactGroup.ZrCollection.ZrDatastoreObject"},
      {L"ZrMoveChange", L"ZrMoveChange.ZrChange"},
      {L"ZrShareListAddRequest", L"ZrShareListAddRequest.ZrShareRequestBase.ZrDatastoreObject"},
      {L"ZrWebLinkInfo", L"ZrWebLinkInfo"},
      {L"ZrSearchFileNameQuery",
       L"ZrSearchFileNameQuery.ZrSearchSubstringQuery.ZrSearchQuerySpec.ZrSearchQuerySpecBase"},
      {L"ZrSearchUserCreationDateQuery",
       L"ZrSearchUserCreationDateQuery.ZrSearchDateFieldQuery.ZrSearchQuerySpec.ZrSearchQuerySpecBase"},
      {L"ZrSearchFilteredQuery", L"ZrSearchFilteredQuery.ZrSearchQuerySpec.ZrSearchQuerySpecBase"},
      {L"ZrSearchRange<zr_int64>", L"ZrSearchRange<zr_int64>"},
  };
  for (const auto& [name, path] : cases) {
    EXPECT_EQ(manager.getFactory(name).getObjectType().getTypePath(), path) << name;
  }
  // A name nothing registered gives a plain object.
  EXPECT_EQ(std::type_index(zrtest::dynamicType(manager.createByName(L"ZrNoSuchType"))),
            std::type_index(typeid(ZrObject)));
}

}  // namespace
}  // namespace zrobjecttyperegistry_test
