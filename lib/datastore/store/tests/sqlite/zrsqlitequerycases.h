#pragma once
// Records and queries shared by the SQLite query tests: a handful of file
// groups, a collection and an object whose map keys, values and paths hold
// texts that would change a statement built by pasting them into SQL, and a
// table of queries over them with the paths each one matches.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "object/zrrecordaccess.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrmapop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "sqlite/zrsqlitetestrecords.h"
#include "util/zrpath.h"
#include "zrdatastoreobjecttypes.h"

namespace zrtest::sqlitequery {

inline const wchar_t* const kFileGroup = L"ZrFileGroup.ZrDatastoreObject";
inline const wchar_t* const kCollection = L"ZrCollection.ZrDatastoreObject";
inline const wchar_t* const kObject = L"ZrDatastoreObject";

// Texts that would change a statement built by pasting them into SQL.
inline const char* const kQuoteOr = "x' OR '1'='1";
inline const char* const kApostrophe = "o'neil@x";
inline const char* const kCommentEnd = "*/";

inline ZrRecord typed(const std::wstring& typePath) { return zrtest::typedRecord(typePath); }

inline void setSub(ZrRecord& parent, const char* name, const ZrRecord& child) {
  zrtest::setSubRecord(parent, name, child);
}

inline ZrRecord fileInfo(bool present, const std::wstring& source) {
  ZrRecord info = typed(L"ZrFileInfo");
  ZrRecordAccess::setBool(info, "present_on_server", present, 0);
  ZrRecordAccess::setPath(info, "source_dsid", ZrPath(source), 0);
  return info;
}

inline ZrRecord membership(const std::wstring& name, const std::wstring& path, bool removed) {
  ZrRecord entry = typed(L"ZrRefVectorMembership");
  ZrRecordAccess::setString(entry, "vn", name, 0);
  ZrRecordAccess::setPath(entry, "vp", ZrPath(path), 0);
  if (removed) ZrRecordAccess::setBool(entry, "rm", true, 0);
  return entry;
}

inline std::wstring wide(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

inline std::wstring pathOf(const ZrRecord& record) {
  ZrPath path;
  ZrRecordAccess::getPath(record, "p", path);
  return path.getPath();
}

// One query of the table: its path, chid_min and one test.
struct QueryCase {
  const char* label;
  const wchar_t* path;
  const wchar_t* type;
  std::function<std::unique_ptr<ZrTestOp>()> op;
  std::function<std::unique_ptr<ZrMembershipSpec>()> member;
  ZrChangeId chidMin;
  // Paths the query matches, and how many rows the SQL returns.
  std::set<std::wstring> expected;
  size_t sqlRows;
};

inline std::unique_ptr<ZrQuery> makeQuery(const QueryCase& c) {
  auto query = std::make_unique<ZrQuery>();  // notify mask 3: deleted records are left out
  query->setName(L"q");
  query->setPath(ZrDsId(c.path));
  if (c.chidMin != 0) query->setChidMin(c.chidMin, false);
  if (c.type != nullptr) {
    query->addTestSpec(ZrObjectType(c.type), c.op ? c.op() : nullptr, c.member ? c.member() : nullptr, std::string(),
                       true, ZrQuery::kNoLimit, 0);
  }
  return query;
}

using Op = std::unique_ptr<ZrTestOp>;

// The stored records with the paths they are saved under, in order.
inline std::vector<std::pair<std::wstring, ZrRecord>> records() {
  std::vector<std::pair<std::wstring, ZrRecord>> out;
  auto store = [&out](ZrRecord record, const std::wstring& path) {
    ZrRecordAccess::setPath(record, "p", ZrPath(path), 0);
    out.emplace_back(path, std::move(record));
  };
  ZrRecord one = typed(kFileGroup);
  ZrRecordAccess::setInt64(one, "ch", 10, 0);
  ZrRecordAccess::setBool(one, "over_quota", true, 0);
  ZrRecord global;
  setSub(global, kQuoteOr, fileInfo(true, L"/zr/7/a"));
  setSub(one, "global_map", global);
  ZrRecord vm;
  setSub(vm, kQuoteOr, membership(wide(kApostrophe), L"/zr/7/'quoted'", false));
  setSub(one, "vm", vm);
  store(one, L"/zr/7/1_1");

  ZrRecord two = typed(kFileGroup);
  ZrRecordAccess::setInt64(two, "ch", 20, 0);
  ZrRecordAccess::setBool(two, "over_quota", false, 0);
  ZrRecord global2;
  setSub(global2, kApostrophe, fileInfo(false, L"/zr/7/*/"));
  setSub(two, "global_map", global2);
  ZrRecord vm2;
  setSub(vm2, "k", membership(L"folder", L"/zr/7/9_9", true));
  setSub(two, "vm", vm2);
  store(two, L"/zr/7/1_2");

  ZrRecord deleted = typed(kFileGroup);
  ZrRecordAccess::setBool(deleted, "d", true, 0);
  ZrRecordAccess::setBool(deleted, "over_quota", true, 0);
  store(deleted, L"/zr/7/1_3");

  ZrRecord collection = typed(kCollection);
  ZrRecordAccess::setInt64(collection, "ch", 30, 0);
  ZrRecord vm4;
  setSub(vm4, kCommentEnd, membership(wide(kQuoteOr), L"/zr/7/1_1", false));
  setSub(collection, "vm", vm4);
  store(collection, L"/zr/7/1_4");

  ZrRecord otherBucket = typed(kFileGroup);
  ZrRecordAccess::setInt64(otherBucket, "ch", 40, 0);
  ZrRecordAccess::setBool(otherBucket, "over_quota", true, 0);
  store(otherBucket, L"/zr/8/1_5");

  // ch present and null; over_quota missing (stored with its default).
  ZrRecord bare = typed(kFileGroup);
  bare.getField("ch").setValue(ZrValue(), 0);
  ZrRecordAccess::setBool(bare, "d", false, 0);
  store(bare, L"/zr/7/1_6");

  ZrRecord object = typed(kObject);
  ZrRecordAccess::setInt64(object, "ch", 50, 0);
  store(object, L"/zr/7/1_7");

  // Bucket 9, for the parent specifications: who is a parent in "folder"
  // and "other", counting only live memberships held by records of the
  // bucket. 2_1 is the parent of two members, 2_2 of a removed membership
  // alone, 2_5 a parent in both vectors, 2_6 only of a member in bucket 8.
  auto emptyCollection = [](int64_t ch) {
    ZrRecord record = typed(kCollection);
    ZrRecordAccess::setInt64(record, "ch", ch, 0);
    return record;
  };
  auto member = [](const wchar_t* type, std::vector<ZrRecord> entries) {
    ZrRecord record = typed(type);
    ZrRecord vm;
    for (size_t i = 0; i < entries.size(); ++i) setSub(vm, std::string(1, char('a' + i)).c_str(), entries[i]);
    setSub(record, "vm", vm);
    return record;
  };
  store(emptyCollection(5), L"/zr/9/2_1");
  store(emptyCollection(6), L"/zr/9/2_2");
  store(member(kObject, {membership(L"folder", L"/zr/9/2_1", false), membership(L"folder", L"/zr/9/2_2", true),
                         membership(L"other", L"/zr/9/2_5", false)}),
        L"/zr/9/2_3");
  store(member(kFileGroup, {membership(L"folder", L"/zr/9/2_1", false), membership(L"folder", L"/zr/9/2_5", false)}),
        L"/zr/9/2_4");
  store(emptyCollection(9), L"/zr/9/2_5");
  store(emptyCollection(10), L"/zr/9/2_6");
  store(member(kObject, {membership(L"folder", L"/zr/9/2_6", false)}), L"/zr/8/2_7");
  return out;
}

// A parent specification selecting the parents in the vector name (made as
// its factory makes it, then loaded from its record form).
inline std::unique_ptr<ZrMembershipSpec> parentSpec(const std::wstring& vectorName) {
  zrRegisterDatastoreObjectTypes();
  ZrParentSpec blank;
  ZrRecord record;
  blank.save(record);
  ZrRecordAccess::setString(record, "vec_name", vectorName, ZrRecordAccess::kKeepFlags);
  auto spec = std::make_unique<ZrParentSpec>();
  spec->load(record);
  return spec;
}

// Whether the case's test has a parent specification: only the database
// decides those, the record test in memory lets every record pass.
inline bool decidedByDatabase(const QueryCase& c) {
  return c.member && dynamic_cast<ZrParentSpec*>(c.member().get()) != nullptr;
}

// Each query of the table over records(): what it matches and how many rows
// the generated pre-filter returns.
inline std::vector<QueryCase> queryCases() {
  const std::vector<QueryCase> cases = {
      {"bool field",
       L"/zr/7",
       kFileGroup,
       [] { return Op(std::make_unique<ZrEqualOp>("over_quota", ZrValue(true))); },
       nullptr,
       0,
       {L"/zr/7/1_1"},
       1},
      // over_quota is stored as false when missing, so "= 0" keeps those too.
      {"bool field whose default passes",
       L"/zr/7",
       kFileGroup,
       [] { return Op(std::make_unique<ZrEqualOp>("over_quota", ZrValue(false), true)); },
       nullptr,
       0,
       {L"/zr/7/1_2", L"/zr/7/1_6"},
       2},
      {"value of another kind",
       L"/zr/7",
       kFileGroup,
       [] { return Op(std::make_unique<ZrEqualOp>("over_quota", ZrValue(int64_t(1)))); },
       nullptr,
       0,
       {},
       0},
      {"hostile map key",
       L"/zr/7",
       kFileGroup,
       [] {
         return Op(std::make_unique<ZrMapOp>("global_map", kQuoteOr,
                                             std::make_unique<ZrEqualOp>("present_on_server", ZrValue(true))));
       },
       nullptr,
       0,
       {L"/zr/7/1_1"},
       1},
      {"hostile key and path value",
       L"/zr/7",
       kFileGroup,
       [] {
         return Op(std::make_unique<ZrMapOp>("global_map", kApostrophe,
                                             std::make_unique<ZrEqualOp>("source_dsid", ZrValue(ZrPath(L"/zr/7/*/")))));
       },
       nullptr,
       0,
       {L"/zr/7/1_2"},
       1},
      {"hostile value in any entry",
       L"/zr/7",
       kObject,
       [] { return Op(std::make_unique<ZrMapOp>("vm", std::make_unique<ZrEqualOp>("vn", ZrValue(kApostrophe)))); },
       nullptr,
       0,
       {L"/zr/7/1_1"},
       1},
      {"hostile key that exists nowhere",
       L"/zr/7",
       kObject,
       [] {
         return Op(std::make_unique<ZrMapOp>("vm", "' OR 1=1 --", std::make_unique<ZrEqualOp>("vn", ZrValue(L"x"))));
       },
       nullptr,
       0,
       {},
       0},
      {"child spec with hostile name",
       L"/zr/7",
       kObject,
       nullptr,
       [] { return std::make_unique<ZrChildSpec>(ZrDsId(L"/zr/7/1_1"), wide(kQuoteOr), false); },
       0,
       {L"/zr/7/1_4"},
       1},
      {"child spec skips removed membership",
       L"/zr",
       kObject,
       nullptr,
       [] { return std::make_unique<ZrChildSpec>(ZrDsId(L"/zr/7/9_9"), L"folder", false); },
       0,
       {},
       0},
      {"child spec with removed membership",
       L"/zr",
       kObject,
       nullptr,
       [] { return std::make_unique<ZrChildSpec>(ZrDsId(L"/zr/7/9_9"), L"folder", true); },
       0,
       {L"/zr/7/1_2"},
       1},
      {"caseless compare is left to memory",
       L"/zr/7",
       kObject,
       [] {
         return Op(std::make_unique<ZrMapOp>("vm", std::make_unique<ZrCaselessCompareOp>("vn", ZrValue(L"O'NEIL@X"))));
       },
       nullptr,
       0,
       {L"/zr/7/1_1"},
       3},
      {"or with a string ordering side",
       L"/zr/7",
       kObject,
       [] {
         return Op(std::make_unique<ZrOrOp>(std::make_unique<ZrGreaterThanOp>("ch", ZrValue(int64_t(25))),
                                            std::make_unique<ZrLessThanOp>("typename", ZrValue(L"a"))));
       },
       nullptr,
       0,
       {L"/zr/7/1_4", L"/zr/7/1_7"},
       5},
      {"and of integer bounds",
       L"/",
       kObject,
       [] {
         return Op(std::make_unique<ZrAndOp>(std::make_unique<ZrGreaterThanEqualOp>("ch", ZrValue(int64_t(20))),
                                             std::make_unique<ZrLessThanEqualOp>("ch", ZrValue(int64_t(40)))));
       },
       nullptr,
       0,
       {L"/zr/7/1_2", L"/zr/7/1_4", L"/zr/8/1_5"},
       3},
      {"not equal skips missing",
       L"/zr/7",
       kObject,
       [] { return Op(std::make_unique<ZrNotEqualOp>("ch", ZrValue(int64_t(20)))); },
       nullptr,
       0,
       {L"/zr/7/1_1", L"/zr/7/1_4", L"/zr/7/1_7"},
       3},
      {"equal null",
       L"/zr/7",
       kObject,
       [] { return Op(std::make_unique<ZrEqualOp>("ch", ZrValue())); },
       nullptr,
       0,
       {L"/zr/7/1_6"},
       1},
      {"not equal null",
       L"/zr/7",
       kObject,
       [] { return Op(std::make_unique<ZrNotEqualOp>("ch", ZrValue())); },
       nullptr,
       0,
       {L"/zr/7/1_1", L"/zr/7/1_2", L"/zr/7/1_4", L"/zr/7/1_7"},
       4},
      {"chid_min keeps records without ch",
       L"/zr/7",
       kObject,
       nullptr,
       nullptr,
       15,
       {L"/zr/7/1_2", L"/zr/7/1_4", L"/zr/7/1_6", L"/zr/7/1_7"},
       4},
      {"type restriction", L"/zr/7", kCollection, nullptr, nullptr, 0, {L"/zr/7/1_4"}, 1},
      {"hostile query path", L"/zr/7/x' OR '1'='1", kObject, nullptr, nullptr, 0, {}, 0},
      {"one object with a test", L"/zr/7/1_2", kFileGroup, nullptr, nullptr, 0, {L"/zr/7/1_2"}, 1},
      {"one object without a test", L"/zr/7/1_2", nullptr, nullptr, nullptr, 0, {L"/zr/7/1_2"}, 1},
      {"root without a test",
       L"/",
       nullptr,
       nullptr,
       nullptr,
       0,
       {L"/zr/7/1_1", L"/zr/7/1_2", L"/zr/7/1_4", L"/zr/8/1_5", L"/zr/7/1_6", L"/zr/7/1_7", L"/zr/9/2_1", L"/zr/9/2_2",
        L"/zr/9/2_3", L"/zr/9/2_4", L"/zr/9/2_5", L"/zr/9/2_6", L"/zr/8/2_7"},
       13},
      {"parent spec",
       L"/zr/9",
       kObject,
       nullptr,
       [] { return parentSpec(L"folder"); },
       0,
       {L"/zr/9/2_1", L"/zr/9/2_5"},
       2},
      {"parent spec of another vector",
       L"/zr/9",
       kObject,
       nullptr,
       [] { return parentSpec(L"other"); },
       0,
       {L"/zr/9/2_5"},
       1},
      // The test is left out of the SQL and applied to the rows it returns.
      {"parent spec with a test",
       L"/zr/9",
       kObject,
       [] { return Op(std::make_unique<ZrEqualOp>("ch", ZrValue(int64_t(9)))); },
       [] { return parentSpec(L"folder"); },
       0,
       {L"/zr/9/2_5"},
       2},
      {"parent spec with a type no parent has",
       L"/zr/9",
       kFileGroup,
       nullptr,
       [] { return parentSpec(L"folder"); },
       0,
       {},
       0},
      {"parent spec on one object",
       L"/zr/9/2_1",
       kObject,
       nullptr,
       [] { return parentSpec(L"folder"); },
       0,
       {L"/zr/9/2_1"},
       1},
  };
  return cases;
}

}  // namespace zrtest::sqlitequery
