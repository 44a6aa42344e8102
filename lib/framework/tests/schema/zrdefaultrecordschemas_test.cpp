/*
 * Reads the XML schema texts that ZrDefaultRecordSchemas supplies and checks them without calling
 * the schema loader. readDocument() parses one text, reports unknown attributes, bad booleans, bad
 * defaults and index keys that name no shredded field, and returns plain structs. The tests
 * compare those structs with the expected types, index counts, scopes and uniqueness. The checks
 * in readDocument() are non-fatal, so one run can report several problems. A change to a default
 * schema has to agree with both the rules there and the expected values in the tests.
 */
#include "schema/zrdefaultrecordschemas.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "config/zrnewxmlelement.h"
#include "config/zrxmlfileparser.h"
#include "text/zrunicode.h"

namespace zrdefaultrecordschemas_test {
namespace {

using Element = ZrNewXmlElementPtr;

struct Index {
  std::wstring name;
  bool user = true;
  bool unique = false;
  std::vector<std::wstring> fields;
};

struct Schema {
  std::wstring type;
  std::map<std::wstring, bool> shredded;  // field name -> shred
  std::vector<Index> indexes;
};

struct Document {
  std::wstring baseType;
  bool useBucketIndex = false;
  std::vector<Schema> schemas;
};

// The string_view measures up to the terminating zero, so text must be non-null and terminated.
std::wstring fromXmlText(const char16_t* text) { return zr::fromUtf16(std::u16string_view(text)); }

// Every attribute of the element must be one the loader knows.
void expectOnlyAttributes(const Element& e, const std::set<std::wstring>& allowed) {
  // The element's own attribute list is walked, because lookups by name would not show a name that
  // nobody asks for.
  const XERCES_CPP_NAMESPACE::DOMNamedNodeMap* attributes = e->getElement()->getAttributes();
  for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
    const std::wstring name = fromXmlText(attributes->item(i)->getNodeName());
    EXPECT_TRUE(allowed.count(name)) << "unknown attribute " << zr::toNarrow(name) << " on "
                                     << zr::toNarrow(e->getTagName());
  }
}

// A boolean attribute: absent gives the default, else exactly "true" or "false".
bool boolAttribute(const Element& e, const wchar_t* name, bool def) {
  const std::wstring text = e->getAttribute(name, false);
  // An empty attribute counts as absent. Other wording, such as "TRUE", fails the test and reads
  // as false.
  if (text.empty()) return def;
  EXPECT_TRUE(text == L"true" || text == L"false") << zr::toNarrow(name) << "=" << zr::toNarrow(text);
  return text == L"true";
}

// Types not named here, record among them, refuse a default, while string and path take any text.
bool validDefault(const std::wstring& type, const std::wstring& value) {
  if (type == L"bool") return value == L"true" || value == L"false";
  if (type == L"int" || type == L"uint") {
    if (value.empty() || (type == L"uint" && value[0] == L'-')) return false;
    wchar_t* end = nullptr;
    std::wcstoll(value.c_str(), &end, 10);
    // wcstoll() stops at the first character it cannot use: for "12x" end points at the x, and for
    // "-" it stays at the start, so neither reaches the terminator.
    return *end == 0;
  }
  return type == L"string" || type == L"path";
}

// Parses a document and checks it the way the schema loader will.
Document readDocument(const std::wstring& text) {
  ZrXmlFileParser<ZrNewXmlElement> parser;
  ZrNewXmlElement* root = parser.parseString(text);
  // The result holds copies of the strings, so it can outlive the parser, which goes away on
  // return.
  Document doc;
  if (parser.getDocument() == nullptr) {
    ADD_FAILURE() << "not well-formed";
    return doc;
  }
  EXPECT_EQ(root->getTagName(), L"zr_conf");
  std::vector<Element> containers;
  root->getChildren(containers, L"record_schemas", true);
  EXPECT_EQ(containers.size(), 1u);
  const Element& schemas = containers.front();

  // Without base_type the name stays empty and useBucketIndex stays false, which is what the file
  // cache case expects.
  if (Element base = schemas->getChild(L"base_type", false)) {
    expectOnlyAttributes(base, {L"name", L"useBucketIndex"});
    doc.baseType = base->getAttribute(L"name", true);
    doc.useBucketIndex = boolAttribute(base, L"useBucketIndex", false);
  }
  std::vector<Element> recordSchemas;
  schemas->getChildren(recordSchemas, L"record_schema", false);
  for (const Element& rs : recordSchemas) {
    expectOnlyAttributes(rs, {L"type", L"shred"});
    // The result is dropped; the call is there for its check that the text is "true" or "false".
    boolAttribute(rs, L"shred", false);
    Schema schema;
    schema.type = rs->getAttribute(L"type", true);
    std::vector<Element> fields;
    rs->getChildren(fields, L"field", false);
    for (const Element& f : fields) {
      expectOnlyAttributes(f, {L"name", L"type", L"shred", L"realtype", L"default"});
      const std::wstring name = f->getAttribute(L"name", true);
      const std::wstring type = f->getAttribute(L"type", true);
      // The extra parentheses keep the commas of the braced list from splitting the macro's
      // argument.
      EXPECT_TRUE((std::set<std::wstring>{L"int", L"uint", L"bool", L"string", L"record", L"path", L"map"}.count(type)))
          << zr::toNarrow(type);
      const std::wstring def = f->getAttribute(L"default", false);
      if (type == L"map") {
        EXPECT_FALSE(f->getAttribute(L"realtype", false).empty()) << zr::toNarrow(name);
        EXPECT_TRUE(def.empty()) << zr::toNarrow(name);
      } else if (!def.empty()) {
        EXPECT_TRUE(validDefault(type, def)) << zr::toNarrow(name) << " default " << zr::toNarrow(def);
      }
      // emplace() refuses a name already present, so a field listed twice fails here and the first
      // entry stays. The fields are read before the indexes because the key check below looks them
      // up in shredded.
      EXPECT_TRUE(schema.shredded.emplace(name, boolAttribute(f, L"shred", false)).second) << zr::toNarrow(name);
    }
    std::vector<Element> indexes;
    rs->getChildren(indexes, L"index", false);
    for (const Element& ie : indexes) {
      expectOnlyAttributes(ie, {L"name", L"user", L"any_map", L"special", L"unique"});
      Index index;
      index.name = ie->getAttribute(L"name", true);
      index.user = boolAttribute(ie, L"user", true);
      index.unique = boolAttribute(ie, L"unique", false);
      boolAttribute(ie, L"any_map", false);
      boolAttribute(ie, L"special", false);
      std::vector<Element> keys;
      ie->getChildren(keys, L"field", true);
      for (const Element& k : keys) {
        expectOnlyAttributes(k, {L"name"});
        const std::wstring key = k->getAttribute(L"name", true);
        const auto it = schema.shredded.find(key);
        EXPECT_TRUE(it != schema.shredded.end() && it->second)
            << zr::toNarrow(index.name) << " references " << zr::toNarrow(key);
        // Keys keep their document order, which the tests compare. A key that failed the check is
        // added too.
        index.fields.push_back(key);
      }
      schema.indexes.push_back(index);
    }
    doc.schemas.push_back(schema);
  }
  return doc;
}

// Returns the first match in document order, or null. The pointer is into doc, so doc must be a
// variable that outlives it, not a temporary.
const Index* findIndex(const Document& doc, const std::wstring& name) {
  for (const Schema& s : doc.schemas) {
    for (const Index& i : s.indexes) {
      if (i.name == name) return &i;
    }
  }
  return nullptr;
}

TEST(ZrDefaultRecordSchemasTest, DocumentsPassTheLoadersChecksWithTheExpectedShape) {
  // types lists full type paths in document order and indexCount is the sum over the schemas, so
  // adding, removing or reordering a record_schema, or changing the number of indexes, needs the
  // table changed too.
  struct Case {
    const char* label;
    const std::wstring& text;
    const wchar_t* baseType;
    bool useBucketIndex;
    std::vector<std::wstring> types;
    size_t indexCount;
  };
  const Case cases[] = {
      {"file cache", ZrDefaultRecordSchemas::fileCacheDatabase(), L"", false, {}, 0},
      {"sync engine", ZrDefaultRecordSchemas::syncEngineDatabase(), L"ZrFsInfo", false, {L"ZrFsInfo"}, 3},
      {"local volume",
       ZrDefaultRecordSchemas::localVolumeDatabase(),
       L"ZrDatastoreObject",
       true,
       {L"ZrDatastoreObject", L"ZrRefVectorMembership", L"ZrFileInfo", L"ZrFileGroup.ZrDatastoreObject",
        L"ZrCollection.ZrDatastoreObject", L"ZrPermissionsSet"},
       18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Document doc = readDocument(c.text);
    EXPECT_EQ(doc.baseType, c.baseType);
    EXPECT_EQ(doc.useBucketIndex, c.useBucketIndex);
    std::vector<std::wstring> types;
    size_t indexCount = 0;
    for (const Schema& s : doc.schemas) {
      types.push_back(s.type);
      indexCount += s.indexes.size();
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(indexCount, c.indexCount);
  }
}

TEST(ZrDefaultRecordSchemasTest, IndexScopeAndUniqueness) {
  const Document volume = readDocument(ZrDefaultRecordSchemas::localVolumeDatabase());
  const Document sync = readDocument(ZrDefaultRecordSchemas::syncEngineDatabase());
  // No "user" attribute means user-scoped.
  for (const wchar_t* name : {L"idx_b_over_quota", L"idx_b_mon_tmp", L"idx_user_ch"}) {
    const Index* index = findIndex(volume, name);
    ASSERT_NE(index, nullptr) << zr::toNarrow(name);
    EXPECT_TRUE(index->user) << zr::toNarrow(name);
  }
  ASSERT_NE(findIndex(volume, L"idx_shrf_over_quota"), nullptr);
  EXPECT_FALSE(findIndex(volume, L"idx_shrf_over_quota")->user);
  // The name index serves queries whose conditions name no bucket.
  const Index* names = findIndex(volume, L"idx_dn");
  ASSERT_NE(names, nullptr);
  EXPECT_FALSE(names->user);
  EXPECT_EQ(names->fields, std::vector<std::wstring>{L"dn"});
  // Every other index named "idx_b_" is user-scoped too.
  for (const Schema& s : volume.schemas) {
    for (const Index& i : s.indexes) {
      // rfind() with position 0 can match only at the start, which makes it a prefix test:
      // "idx_b_mon_tmp" passes and "idx_shrf_over_quota" does not.
      if (i.name.rfind(L"idx_b_", 0) == 0) {
        EXPECT_TRUE(i.user) << zr::toNarrow(i.name);
      }
      // Applies to all the volume's indexes, not just those with the prefix.
      EXPECT_FALSE(i.unique) << zr::toNarrow(i.name);
    }
  }
  // The one unique index of the three documents.
  const Index* dsid = findIndex(sync, L"idx_dsid");
  ASSERT_NE(dsid, nullptr);
  EXPECT_TRUE(dsid->unique);
  EXPECT_FALSE(dsid->user);
  EXPECT_EQ(dsid->fields, std::vector<std::wstring>{L"dsid"});
}

}  // namespace
}  // namespace zrdefaultrecordschemas_test
