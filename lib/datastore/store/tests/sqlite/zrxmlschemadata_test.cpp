/*
 * Loads record schema documents through ZrXmlSchemaData and checks the ZrRecordSchemaSet that
 * schemaSet() gives out. The built-in documents are checked by spot values of their types, fields
 * and indexes; small documents wrapped by document() cover a repeated type and documents that
 * cannot be used. Loading happens in the constructor, so a bad document shows as an exception
 * there: ZrConfigElementException or, for a map entry whose type has no schema,
 * ZrRecordSchemaException.
 */
#include "sqlite/zrxmlschemadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/zrconfigelementexception.h"
#include "schema/zrdefaultrecordschemas.h"
#include "schema/zrrecordschema.h"
#include "schema/zrrecordschemaexception.h"
#include "sqlite/zrrecordschemaset.h"

namespace zrxmlschemadata_test {
namespace {

std::wstring document(const std::wstring& body) {
  return L"<zr_conf><record_schemas>" + body + L"</record_schemas></zr_conf>";
}

// Keeps the iteration order of schemas(), so a comparison with an expected list checks the order
// of the names as well as the names.
std::vector<std::wstring> namesOf(const ZrRecordSchemaSet& set) {
  std::vector<std::wstring> names;
  for (const auto& entry : set.schemas()) names.push_back(entry.first);
  return names;
}

TEST(ZrXmlSchemaDataTest, BuiltInSchemasLoad) {
  // A document without schemas still gives a set that can be asked; it is empty rather than null.
  const ZrXmlSchemaData empty(ZrDefaultRecordSchemas::fileCacheDatabase());
  EXPECT_TRUE(empty.schemaSet()->schemas().empty());
  EXPECT_EQ(empty.schemaSet()->baseTypeName(), L"");
  EXPECT_FALSE(empty.schemaSet()->useBucketIndex());

  const ZrXmlSchemaData sync(ZrDefaultRecordSchemas::syncEngineDatabase());
  const ZrRecordSchemaSet& syncSet = *sync.schemaSet();
  EXPECT_EQ(syncSet.baseTypeName(), L"ZrFsInfo");
  EXPECT_FALSE(syncSet.useBucketIndex());
  // An ASSERT, because the lookup below is used without a null check and lookup() gives null for a
  // type that is not in the set.
  ASSERT_EQ(namesOf(syncSet), std::vector<std::wstring>{L"ZrFsInfo"});
  const ZrRecordSchema* fsInfo = syncSet.lookup(L"ZrFsInfo");
  EXPECT_FALSE(fsInfo->subrecord());
  EXPECT_TRUE(fsInfo->index(L"idx_dsid")->unique());
  EXPECT_FALSE(fsInfo->index(L"idx_dsid")->user());
  EXPECT_EQ(fsInfo->field(L"reco_chid")->defaultValue(), L"0");

  const ZrXmlSchemaData volume(ZrDefaultRecordSchemas::localVolumeDatabase());
  const ZrRecordSchemaSet& set = *volume.schemaSet();
  EXPECT_EQ(set.baseTypeName(), L"ZrDatastoreObject");
  EXPECT_TRUE(set.useBucketIndex());
  EXPECT_EQ(namesOf(set), (std::vector<std::wstring>{L"ZrCollection", L"ZrDatastoreObject", L"ZrFileGroup",
                                                     L"ZrFileInfo", L"ZrPermissionsSet", L"ZrRefVectorMembership"}));
  for (const wchar_t* sub : {L"ZrFileInfo", L"ZrPermissionsSet", L"ZrRefVectorMembership"}) {
    EXPECT_TRUE(set.lookup(sub)->subrecord()) << sub;
  }
  for (const wchar_t* object : {L"ZrCollection", L"ZrDatastoreObject", L"ZrFileGroup"}) {
    EXPECT_FALSE(set.lookup(object)->subrecord()) << object;
  }
  const ZrRecordSchema* permissions = set.lookup(L"ZrPermissionsSet");
  // A type can be marked shred and still declare no fields.
  EXPECT_TRUE(permissions->shred());
  EXPECT_TRUE(permissions->fields().empty());
  const ZrFieldSchema* vm = set.lookup(L"ZrDatastoreObject")->field(L"vm");
  // The subtype of a map field names the schema of its entries, here one of the sub-record types
  // checked above.
  EXPECT_TRUE(vm->isMap());
  EXPECT_EQ(vm->subtype().getName(), L"ZrRefVectorMembership");
  EXPECT_EQ(set.lookup(L"ZrDatastoreObject")->field(L"f")->defaultValue(), L"15");
  EXPECT_EQ(set.lookup(L"ZrFileInfo")->indexes().size(), 7u);
  EXPECT_EQ(set.lookup(L"ZrNothing"), nullptr);
}

TEST(ZrXmlSchemaDataTest, FirstSchemaOfATypeIsKept) {
  // The part before the dot is the name lookup() takes, so both schemas claim ZrThing. The later
  // one is dropped whole and not merged: its field "second" is absent while "first" is found.
  const ZrXmlSchemaData data(document(
      L"<base_type name='ZrDatastoreObject'/>"
      L"<record_schema type='ZrThing.ZrDatastoreObject'><field name='first' type='int' shred='true'/></record_schema>"
      L"<record_schema type='ZrThing.ZrDatastoreObject'><field name='second' type='int' shred='true'/>"
      L"</record_schema>"));
  const ZrRecordSchema* thing = data.schemaSet()->lookup(L"ZrThing");
  ASSERT_NE(thing, nullptr);
  EXPECT_NE(thing->field(L"first"), nullptr);
  EXPECT_EQ(thing->field(L"second"), nullptr);
}

TEST(ZrXmlSchemaDataTest, UnusableDocumentsThrow) {
  // A map entry of a type with no schema, found after all schemas are read.
  try {
    ZrXmlSchemaData data(
        document(L"<base_type name='ZrDatastoreObject'/>"
                 L"<record_schema type='ZrThing.ZrDatastoreObject'>"
                 L"<field name='entries' type='map' shred='true' realtype='ZrEntry'/></record_schema>"));
    ADD_FAILURE() << "map entry of an undefined type accepted";
  } catch (const ZrRecordSchemaException& e) {
    // The message names the field as type and field name, without the base type that follows the
    // dot in the type attribute.
    EXPECT_EQ(e.message(), L"schema map entry references an undefined type: ZrThing.entries");
    EXPECT_EQ(e.code(), ZrRecordSchemaException::kMapEntryError);
  }

  int refused = 0;
  // Three different reasons for refusal: no record_schemas element, XML that is not well formed,
  // and a field type that is not known.
  for (const std::wstring& text : {std::wstring(L"<zr_conf><other/></zr_conf>"), std::wstring(L"<zr_conf><broken"),
                                   document(L"<record_schema type='ZrThing'><field name='a' type='word'/>"
                                            L"</record_schema>")}) {
    try {
      ZrXmlSchemaData data(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ZrConfigElementException&) {
      // Counted only for this exception type; any other one leaves the loop and fails the test.
      ++refused;
    }
  }
  EXPECT_EQ(refused, 3);
}

}  // namespace
}  // namespace zrxmlschemadata_test
