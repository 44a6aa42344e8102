/*
 * Checks how record schemas are read from XML, validated and held by a manager. The fixture's
 * read() wraps one record_schema in a document and passes it to ZrRecordSchema::fromElement();
 * document() parses a whole text for ZrRecordSchemaManager::configure(), which also checks
 * references between schemas. Two kinds of failure are kept apart: an unknown field type or a
 * malformed default gives a ZrConfigElementException, while broken rules about fields, indexes and
 * maps give a ZrRecordSchemaException with a code. caught() and configMessage() turn these
 * exceptions into values the tests can compare.
 */
#include "schema/zrrecordschema.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrxmlfileparser.h"
#include "schema/zrfieldschema.h"
#include "schema/zrindexschema.h"
#include "schema/zrrecordschemaexception.h"
#include "schema/zrrecordschemamanager.h"

namespace zrrecordschema_test {
namespace {

// The parser is a member, so it outlives the raw element pointer that document() returns and that
// the tests do not delete.
class ZrRecordSchemaTest : public ::testing::Test {
 protected:
  // Reads the single record_schema of a document.
  std::unique_ptr<ZrRecordSchema> read(const std::wstring& body, const std::wstring& base = L"ZrDatastoreObject") {
    ZrConfigElement* root = m_parser.parseString(L"<zr_conf><record_schemas>" + body + L"</record_schemas></zr_conf>");
    EXPECT_NE(m_parser.getDocument(), nullptr);
    ZrConfigElementPtr element = root->getChild(L"record_schemas/record_schema", true);
    // base decides subrecord(): a type path that contains it gives false, as 'ZrFsInfo' does with
    // the base ZrFsInfo.
    return ZrRecordSchema::fromElement(*element, base);
  }

  ZrConfigElement* document(const std::wstring& text) {
    ZrConfigElement* root = m_parser.parseString(text);
    EXPECT_NE(m_parser.getDocument(), nullptr);
    return root;
  }

  ZrXmlFileParser<ZrConfigElement> m_parser;
};

// Returns a copy of the exception, so message and code can be checked after the catch. E must be
// copyable and constructible from a text and a number, which make the dummy returned when nothing
// was thrown. An exception of another type passes through and fails the test.
template <typename E, typename F>
E caught(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing thrown";
  return E(L"", 0);
}

std::wstring configMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const ZrConfigElementException& e) {
    return e.message();
  }
  ADD_FAILURE() << "no ZrConfigElementException";
  return L"";
}

TEST_F(ZrRecordSchemaTest, ReadsFieldsIndexesAndFlags) {
  auto schema = read(
      L"<record_schema type='ZrFileGroup.ZrDatastoreObject'>"
      L"<field name='global_map' type='map' shred='true' realtype='ZrFileInfo'/>"
      L"<field name='nested' type='record' realtype='ZrThing.ZrOther'/>"
      L"<field name='over_quota' type='bool' shred='true' default='false'/>"
      L"<field name='note' type='string'/>"
      L"<index name='idx_b_over_quota'><field name='over_quota'/></index>"
      L"<index name='idx_odd' user='false' any_map='true' unique='true' special='true'>"
      L"<field name='anything'/><field name='over_quota'/></index>"
      L"</record_schema>");

  // name() is the first part of the type path. shred() is true although the element has no such
  // attribute, because two of its fields are shredded, and subrecord() is false because the path
  // contains the base type.
  EXPECT_EQ(schema->name(), L"ZrFileGroup");
  EXPECT_TRUE(schema->shred());
  EXPECT_FALSE(schema->subrecord());
  ASSERT_EQ(schema->fields().size(), 4u);

  const ZrFieldSchema* map = schema->field(L"global_map");
  ASSERT_NE(map, nullptr);
  // The word 'map' reads as a kRecord field with isMap() set, so type() alone does not tell it
  // from the plain record field below.
  EXPECT_EQ(map->type(), ZrFieldSchema::kRecord);
  EXPECT_TRUE(map->isMap());
  EXPECT_TRUE(map->shred());
  EXPECT_EQ(map->subtype().getName(), L"ZrFileInfo");

  const ZrFieldSchema* nested = schema->field(L"nested");
  EXPECT_FALSE(nested->isMap());
  EXPECT_FALSE(nested->shred());
  EXPECT_EQ(nested->subtype().getTypePath(), L"ZrThing.ZrOther");

  EXPECT_EQ(schema->field(L"over_quota")->type(), ZrFieldSchema::kBool);
  EXPECT_EQ(schema->field(L"over_quota")->defaultValue(), L"false");
  EXPECT_EQ(schema->field(L"note")->defaultValue(), L"");

  const ZrIndexSchema* plain = schema->index(L"idx_b_over_quota");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->user());
  EXPECT_FALSE(plain->anyMap() || plain->special() || plain->unique());
  const ZrIndexSchema* odd = schema->index(L"idx_odd");
  EXPECT_FALSE(odd->user());
  EXPECT_TRUE(odd->anyMap() && odd->special() && odd->unique());
  // idx_odd loads although 'anything' is not a field of this schema. An index without its extra
  // attributes is refused for that in IndexFieldsMustBeShreddedFieldsOfTheSameSchema.
  EXPECT_EQ(odd->fields(), (std::vector<std::wstring>{L"anything", L"over_quota"}));
}

TEST_F(ZrRecordSchemaTest, ShredAndSubrecordFollowFieldsAndBaseType) {
  // No fields, shred on the element: a table with no columns of its own.
  auto permissions = read(L"<record_schema type='ZrPermissionsSet' shred='true'/>");
  EXPECT_TRUE(permissions->shred());
  EXPECT_TRUE(permissions->subrecord());
  EXPECT_TRUE(permissions->fields().empty());

  auto unshredded = read(L"<record_schema type='ZrThing'><field name='a' type='int'/></record_schema>");
  EXPECT_FALSE(unshredded->shred());

  // The path is the base type itself, so this is no sub-record, unlike ZrPermissionsSet above,
  // whose path lacks its base.
  auto base = read(L"<record_schema type='ZrFsInfo'/>", L"ZrFsInfo");
  EXPECT_FALSE(base->subrecord());
}

TEST_F(ZrRecordSchemaTest, UnknownFieldTypeNamesTheWord) {
  const std::wstring message =
      configMessage([&] { read(L"<record_schema type='ZrThing'><field name='a' type='text'/></record_schema>"); });
  EXPECT_NE(message.find(L"Unknown type 'text'"), std::wstring::npos) << message;
}

TEST_F(ZrRecordSchemaTest, DefaultsAreCheckedByFieldType) {
  struct Case {
    const wchar_t* type;
    const wchar_t* value;
    bool valid;
  };
  // A leading space is accepted and a trailing one refused. The int limits are those of 64 bits:
  // -2^63 passes and 2^63 fails. The uint limit is that of 32 bits: 2^32 - 1 passes and 2^32
  // fails. Booleans are matched exactly, in lower case.
  const Case cases[] = {
      {L"int", L"12", true},
      {L"int", L" 12", true},
      {L"int", L"12 ", false},
      {L"int", L"-9223372036854775808", true},
      {L"int", L"9223372036854775808", false},
      {L"int", L"1x", false},
      {L"uint", L"4294967295", true},
      {L"uint", L"4294967296", false},
      {L"uint", L"-1", false},
      {L"bool", L"true", true},
      {L"bool", L"TRUE", false},
      {L"bool", L"1", false},
      {L"string", L"any text", true},
      {L"path", L"/a/b", true},
  };
  int accepted = 0;
  int refused = 0;
  for (const Case& c : cases) {
    // The value goes into the XML as it stands, inside single quotes, so a case cannot hold a
    // single quote, a bare & or a <.
    const std::wstring body = std::wstring(L"<record_schema type='ZrThing'><field name='f' type='") + c.type +
                              L"' default='" + c.value + L"'/></record_schema>";
    if (c.valid) {
      auto schema = read(body);
      // The default is kept as written, so " 12" comes back with its space.
      EXPECT_EQ(schema->field(L"f")->defaultValue(), c.value) << c.type << L" " << c.value;
      ++accepted;
    } else {
      const std::wstring message = configMessage([&] { read(body); });
      EXPECT_NE(message.find(std::wstring(L"default value of field is an invalid format: ") + c.value),
                std::wstring::npos)
          << message;
      ++refused;
    }
  }
  // There are seven rows of each kind; a new row needs its count raised here.
  EXPECT_EQ(accepted, 7);
  EXPECT_EQ(refused, 7);
}

TEST_F(ZrRecordSchemaTest, IndexFieldsMustBeShreddedFieldsOfTheSameSchema) {
  // Both refusals in this test carry the same code, so only the message tells an undefined field
  // from an unshredded one.
  const auto undefined = caught<ZrRecordSchemaException>([&] {
    read(
        L"<record_schema type='ZrThing'><field name='a' type='int' shred='true'/>"
        L"<index name='i'><field name='b'/></index></record_schema>");
  });
  EXPECT_EQ(undefined.message(), L"index entry references an undefined field: b");
  EXPECT_EQ(undefined.code(), ZrRecordSchemaException::kIndexEntryError);

  const auto unshredded = caught<ZrRecordSchemaException>([&] {
    read(
        L"<record_schema type='ZrThing'><field name='a' type='int'/>"
        L"<index name='i'><field name='a'/></index></record_schema>");
  });
  EXPECT_EQ(unshredded.message(), L"index entry references an unshredded field: a");
  EXPECT_EQ(unshredded.code(), ZrRecordSchemaException::kIndexEntryError);
}

TEST(ZrFieldSchemaTest, DefaultAndSubtypeBelongToTheirKinds) {
  ZrFieldSchema record(L"r", ZrFieldSchema::kRecord);
  ZrFieldSchema number(L"n", ZrFieldSchema::kInt);
  int refused = 0;
  // Each kind refuses both the getter and the setter of what belongs to the other, with the same
  // code for all four calls.
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { record.defaultValue(); }, [&] { record.setDefaultValue(L"1"); }, [&] { number.subtype(); },
           [&] { number.setSubtype(ZrObjectType(L"ZrThing")); }}) {
    const auto e = caught<ZrRecordSchemaException>(attempt);
    EXPECT_EQ(e.code(), ZrRecordSchemaException::kFieldError);
    ++refused;
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(caught<ZrRecordSchemaException>([&] { record.defaultValue(); }).message(),
            L"subrecord fields can't have default values");
  EXPECT_EQ(caught<ZrRecordSchemaException>([&] { number.subtype(); }).message(),
            L"only subrecord fields can have a subtype");
  // What the kinds do have.
  record.setSubtype(ZrObjectType(L"ZrFileInfo"));
  number.setDefaultValue(L"7");
  EXPECT_EQ(record.subtype().getName(), L"ZrFileInfo");
  EXPECT_EQ(number.defaultValue(), L"7");
}

TEST_F(ZrRecordSchemaTest, ManagerReplacesSchemasAndAddsTheBaseType) {
  ZrRecordSchemaManager manager(false);
  // A document without record_schemas is not an error: configure() returns and the manager stays
  // unconfigured.
  manager.configure(document(L"<zr_conf><other/></zr_conf>"));
  EXPECT_FALSE(manager.isConfigured());
  EXPECT_EQ(manager.lookup(L"ZrDatastoreObject"), nullptr);

  // ZrFileGroup appears twice, and the later schema replaces the earlier one instead of adding to
  // it, so only b is left. No record_schema describes ZrDatastoreObject, yet the manager must
  // supply one, shredded, and the name in base_type does not change which type that is.
  manager.configure(
      document(L"<zr_conf><record_schemas><base_type name='Ignored'/>"
               L"<record_schema type='ZrFileGroup.ZrDatastoreObject'><field name='a' type='int' shred='true'/>"
               L"<field name='m' type='map' shred='true' realtype='ZrFileInfo'/></record_schema>"
               L"<record_schema type='ZrFileInfo'><field name='x' type='bool' shred='true'/></record_schema>"
               L"<record_schema type='ZrFileGroup.ZrDatastoreObject'><field name='b' type='int' shred='true'/>"
               L"</record_schema>"
               L"</record_schemas></zr_conf>"));
  EXPECT_TRUE(manager.isConfigured());
  const ZrRecordSchema* group = manager.lookup(L"ZrFileGroup");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->field(L"a"), nullptr);
  EXPECT_NE(group->field(L"b"), nullptr);
  EXPECT_TRUE(manager.lookup(L"ZrFileInfo")->subrecord());
  const ZrRecordSchema* base = manager.lookup(L"ZrDatastoreObject");
  ASSERT_NE(base, nullptr);
  EXPECT_TRUE(base->shred());
}

TEST_F(ZrRecordSchemaTest, ManagerRefusesMapEntriesOfMissingOrObjectTypes) {
  ZrRecordSchemaManager manager(false);
  const auto missing = caught<ZrRecordSchemaException>([&] {
    manager.configure(
        document(L"<zr_conf><record_schemas><record_schema type='ZrGroup.ZrDatastoreObject'>"
                 L"<field name='m' type='map' shred='true' realtype='ZrNothing'/></record_schema>"
                 L"</record_schemas></zr_conf>"));
  });
  // The message names the schema and its field, not the realtype that could not be found.
  EXPECT_EQ(missing.message(), L"schema map entry references an undefined type: ZrGroup.m");
  EXPECT_EQ(missing.code(), ZrRecordSchemaException::kMapEntryError);
  EXPECT_FALSE(manager.isConfigured());
  // Registered before the failure, and kept.
  EXPECT_NE(manager.lookup(L"ZrGroup"), nullptr);

  // The same manager is configured again after the failure. ZrFolder comes after the map that
  // refers to it, and still the complaint is about its kind, not that it is undefined, so map
  // entries are checked once the later schemas are registered.
  const auto object = caught<ZrRecordSchemaException>([&] {
    manager.configure(
        document(L"<zr_conf><record_schemas><record_schema type='ZrGroup.ZrDatastoreObject'>"
                 L"<field name='m' type='map' shred='true' realtype='ZrFolder.ZrDatastoreObject'/></record_schema>"
                 L"<record_schema type='ZrFolder.ZrDatastoreObject'/></record_schemas></zr_conf>"));
  });
  EXPECT_EQ(object.message(), L"schema map entry references an object that is not a subrecord: ZrGroup.m");
}

}  // namespace
}  // namespace zrrecordschema_test
