// Map, member and sub-object operators against records with nested maps,
// datastore objects with memberships, and saved user records.

#include "query/zrmapop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zremailaddrtest.h"
#include "query/zrfieldandparentfieldnotequalop.h"
#include "query/zrmemberop.h"
#include "query/zrquerytestutil.h"
#include "query/zrsubobjectop.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrdynamictype.h"
#include "user/zruser.h"

namespace zrmapop_test {
namespace {

using zrtest::put;
using zrtest::putRecord;

// Runs the map, sub-object and member operators over hand-built records and compares each answer
// with an expected one. Two of the tests collect rows of this struct and pass them to expectCases,
// which checks an operator as built, as a clone, and after a trip through its record form. The
// other tests call the operators directly, because they also look at getters, log messages or a
// record that changes between calls. The fixture keeps no state: its static helpers build the
// records, and SetUp registers the object types before anything is loaded.
struct OpCase {
  const char* label;
  std::unique_ptr<ZrTestOp> op;
  bool expected;
};

// Builds a new operator per call, because the enclosing operator takes it over through the
// unique_ptr and one instance could not serve two cases.
std::unique_ptr<ZrTestOp> xIs(int64_t x) { return std::make_unique<ZrEqualOp>("x", ZrValue(x)); }

// A map operator of the given mode loaded from its record form (modes 0 and
// 3 have no constructor).
std::unique_ptr<ZrTestOp> mapOpFromRecord(uint32_t mode, const char* keyField, std::unique_ptr<ZrTestOp> entryOp) {
  // Saving an any-entry operator first gives the record its class, map name and entry test. The
  // puts then replace the mode and the key field name, so the loader also meets a mode such as 7.
  ZrRecord record;
  ZrMapOp("m", std::move(entryOp)).save(record);
  put(record, "mode", ZrValue(mode));
  put(record, "map_key_field_name", ZrValue(keyField));
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(zrtest::packed(record));
  auto* op = dynamic_cast<ZrTestOp*>(object.get());
  // Ownership moves to the result only after the cast has succeeded. Otherwise the first pointer
  // still deletes the object, and the null returned here is caught by ASSERT_TRUE in expectCases.
  if (op == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<ZrTestOp>(op);
}

class MapOpTest : public ::testing::Test {
 protected:
  // Runs before each test body, since the round trips and mapOpFromRecord create objects from the
  // type stored in a record.
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }

  // A null operator or a failed load ends this function through ASSERT_TRUE and leaves the
  // remaining rows untested. A wrong answer only marks the test as failed, and the loop goes on.
  static void expectCases(std::vector<OpCase>& cases, const ZrRecord& record) {
    for (OpCase& c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_TRUE(c.op);
      EXPECT_EQ(c.op->test(record), c.expected);
      EXPECT_EQ(c.op->clone()->test(record), c.expected);
      const std::unique_ptr<ZrTestOp> loaded = zrtest::opRoundTrip(*c.op);
      ASSERT_TRUE(loaded);
      // Equal answers are not enough: a derived operator loaded as its base class could still give
      // the right result for this one record.
      EXPECT_EQ(zrtest::dynamicType(loaded), zrtest::dynamicType(c.op));
      EXPECT_EQ(loaded->test(record), c.expected);
    }
  }

  // "m": k1 {x 1}, k2 {x 2}, k3 a plain value; "key" names k2, "badkey" is
  // not text, "flat" is not a map, "empty" is an empty map, "plain" a map
  // whose only entry is a plain value.
  static ZrRecord mapRecord() {
    ZrRecord map;
    ZrRecord k1;
    put(k1, "x", ZrValue(int64_t(1)));
    ZrRecord k2;
    put(k2, "x", ZrValue(int64_t(2)));
    putRecord(map, "k1", k1);
    putRecord(map, "k2", k2);
    // The plain value is 2, the same number that k2 holds in its field, so a case that looks for x
    // equal to 2 must reach it through k2 and not through this entry.
    put(map, "k3", ZrValue(int64_t(2)));
    ZrRecord record;
    putRecord(record, "m", map);
    put(record, "key", ZrValue(L"k2"));
    put(record, "badkey", ZrValue(int64_t(7)));
    put(record, "flat", ZrValue(int64_t(1)));
    putRecord(record, "empty", ZrRecord());
    ZrRecord plain;
    put(plain, "a", ZrValue(int64_t(1)));
    putRecord(record, "plain", plain);
    return zrtest::packed(record);
  }

  // A datastore object in the vector "filefolder" of kOwner.
  static ZrDatastoreObject memberObject() {
    ZrDatastoreObject object;
    object.setDsId(ZrDsId(L"/zr/1/5_6"));
    object.addMembership(L"filefolder", ZrDsId(kOwner), 0, false);
    return object;
  }

  // Operators test the saved form, not the object, so memberships have to be added or removed
  // before this call.
  static ZrRecord recordOf(ZrDatastoreObject& object) {
    ZrRecord record;
    object.save(record);
    return zrtest::packed(record);
  }

  static constexpr const wchar_t* kOwner = L"/zr/1/1_2";
  // No object in these tests is a member of this one, so an operator that names it must fail even
  // where the vector name matches.
  static constexpr const wchar_t* kOtherOwner = L"/zr/1/1_3";
};

// One record serves all rows; what varies is the mode, the key and the entry test.
TEST_F(MapOpTest, ModesAgainstAMapField) {
  std::vector<OpCase> cases;
  // Rows are moved in one at a time because OpCase holds a unique_ptr, and the elements of a
  // braced list could only be copied into the vector.
  auto add = [&cases](const char* label, std::unique_ptr<ZrTestOp> op, bool expected) {
    cases.push_back({label, std::move(op), expected});
  };
  // Mode 1: the entry under the key.
  add("key, any entry", std::make_unique<ZrMapOp>("m", "k1", nullptr), true);
  add("key, entry passes", std::make_unique<ZrMapOp>("m", "k2", xIs(2)), true);
  add("key, entry fails", std::make_unique<ZrMapOp>("m", "k1", xIs(2)), false);
  // Without an entry test the operator accepts any record under the key, but not any value: k3
  // exists and still fails.
  add("key, entry not a record", std::make_unique<ZrMapOp>("m", "k3", nullptr), false);
  add("key missing", std::make_unique<ZrMapOp>("m", "k9", nullptr), false);
  add("map missing", std::make_unique<ZrMapOp>("none", "k1", nullptr), false);
  add("map not a record", std::make_unique<ZrMapOp>("flat", "k1", nullptr), false);
  // Mode 2: any entry that is a record.
  add("any, one passes", std::make_unique<ZrMapOp>("m", xIs(2)), true);
  // k1 has x 1 and k2 has x 2, so neither equals 3.
  add("any, none passes", std::make_unique<ZrMapOp>("m", xIs(3)), false);
  add("any, no entry test", std::make_unique<ZrMapOp>("m", nullptr), true);
  add("any, empty map", std::make_unique<ZrMapOp>("empty", nullptr), false);
  add("any, entries that are not records", std::make_unique<ZrMapOp>("plain", nullptr), false);
  // The last argument makes the comparison pass when the field is missing. Neither 1 nor 2 equals
  // 5, so the answer could only become true if k3, which has no x, were handed to the entry test.
  add("any, a plain entry is skipped, not tested",
      std::make_unique<ZrMapOp>("m", std::make_unique<ZrEqualOp>("x", ZrValue(int64_t(5)), true)), false);
  add("any, map missing", std::make_unique<ZrMapOp>("none", nullptr), false);
  // k1 with x 1 meets both bounds; k2 with x 2 passes the lower one and fails the upper one.
  add("any, compound entry test",
      std::make_unique<ZrMapOp>("m",
                                std::make_unique<ZrAndOp>(std::make_unique<ZrGreaterThanOp>("x", ZrValue(int64_t(0))),
                                                          std::make_unique<ZrLessThanOp>("x", ZrValue(int64_t(2))))),
      true);
  // Mode 3: the key read from the tested record.
  add("key field", mapOpFromRecord(3, "key", xIs(2)), true);
  // "key" holds the text k2, so the lookup lands on the entry with x 2, which is not 1.
  add("key field, entry fails", mapOpFromRecord(3, "key", xIs(1)), false);
  add("key field missing", mapOpFromRecord(3, "nokey", nullptr), false);
  // The field is present but holds the number 7, which is not turned into text to look up a key.
  add("key field not text", mapOpFromRecord(3, "badkey", nullptr), false);
  // Any other mode.
  add("mode 0", mapOpFromRecord(0, "", nullptr), false);
  add("mode 7", mapOpFromRecord(7, "", nullptr), false);
  expectCases(cases, mapRecord());

  EXPECT_FALSE(ZrMapOp().test(mapRecord())) << "a factory-made operator has mode 0";
  EXPECT_EQ(ZrMapOp().getMode(), ZrMapOp::kModeUnset);
}

TEST_F(MapOpTest, EntriesComparedWithAFieldOfTheTestedRecord) {
  // Shares of an item: each entry names a user; the item names its owner.
  auto item = [](bool withOwner, const wchar_t* secondUser) {
    ZrRecord shares;
    ZrRecord a;
    put(a, "user", ZrValue(L"u1"));
    ZrRecord b;
    // The same user goes into share b and into "meta", so one argument steers both the map
    // operator and the sub-object operator.
    put(b, "user", ZrValue(secondUser));
    putRecord(shares, "a", a);
    putRecord(shares, "b", b);
    ZrRecord record;
    putRecord(record, "shares", shares);
    ZrRecord meta;
    put(meta, "user", ZrValue(secondUser));
    putRecord(record, "meta", meta);
    if (withOwner) put(record, "owner", ZrValue(L"u1"));
    return zrtest::packed(record);
  };
  // "owner" is read from the tested record and "user" from the entry. With u2 as second user,
  // share a equals the owner u1 but share b differs, so one entry passes; with u1 both are equal
  // and none does.
  ZrMapOp anyOther("shares", std::make_unique<ZrFieldAndParentFieldNotEqualOp>("owner", "user", false));
  ZrSubObjectOp metaOther("meta", std::make_unique<ZrFieldAndParentFieldNotEqualOp>("owner", "user", false));
  EXPECT_TRUE(anyOther.test(item(true, L"u2")));
  EXPECT_FALSE(anyOther.test(item(true, L"u1")));
  EXPECT_FALSE(anyOther.test(item(false, L"u2"))) << "no owner field: the map operator fails";
  EXPECT_TRUE(metaOther.test(item(true, L"u2")));
  EXPECT_FALSE(metaOther.test(item(true, L"u1")));
  EXPECT_FALSE(metaOther.test(item(false, L"u2")));
  // The value handed over belongs to the last record tested, not the first.
  const std::unique_ptr<ZrTestOp> loaded = zrtest::opRoundTrip(anyOther);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->test(item(true, L"u2")));
  EXPECT_FALSE(loaded->test(item(true, L"u1")));
}

TEST_F(MapOpTest, SubObjectOperator) {
  ZrRecord inner;
  put(inner, "x", ZrValue(int64_t(2)));
  ZrRecord record;
  putRecord(record, "sub", inner);
  put(record, "flat", ZrValue(int64_t(2)));
  record = zrtest::packed(record);
  std::vector<OpCase> cases;
  auto add = [&cases](const char* label, std::unique_ptr<ZrTestOp> op, bool expected) {
    cases.push_back({label, std::move(op), expected});
  };
  add("inner passes", std::make_unique<ZrSubObjectOp>("sub", xIs(2)), true);
  add("inner fails", std::make_unique<ZrSubObjectOp>("sub", xIs(3)), false);
  // With no inner test, the presence of a record under the name is enough.
  add("no inner", std::make_unique<ZrSubObjectOp>("sub", nullptr), true);
  add("missing", std::make_unique<ZrSubObjectOp>("none", nullptr), false);
  // "flat" holds a plain 2, so the operator fails although there is no inner test to refuse it.
  add("not a record", std::make_unique<ZrSubObjectOp>("flat", nullptr), false);
  expectCases(cases, record);
}

TEST_F(MapOpTest, MemberOperatorOnDatastoreObjects) {
  ZrDatastoreObject member = memberObject();
  const ZrRecord live = recordOf(member);
  ZrDatastoreObject removed = memberObject();
  // Removal leaves a marked entry in the saved record instead of erasing it, which is why an
  // operator that includes removed memberships still finds it.
  removed.removeMembership(ZrDsId(kOwner), L"filefolder");
  const ZrRecord gone = recordOf(removed);
  ZrDatastoreObject loner;
  loner.setDsId(ZrDsId(L"/zr/1/5_7"));
  const ZrRecord none = recordOf(loner);

  // The last two columns are the expected answers for the live and the removed record. An empty
  // owner or name puts no condition on that part; whatever is given must match.
  const struct {
    const char* label;
    const wchar_t* owner;
    const wchar_t* name;
    bool includeRemoved;
    bool live;
    bool removed;
  } cases[] = {
      {"name only", L"", L"filefolder", false, true, false},
      {"name only, removed included", L"", L"filefolder", true, true, true},
      {"path only", kOwner, L"", false, true, false},
      {"other path", kOtherOwner, L"", false, false, false},
      {"name and path", kOwner, L"filefolder", false, true, false},
      {"name and other path", kOtherOwner, L"filefolder", true, false, false},
      {"other name and path", kOwner, L"contacts", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ZrMemberOp op(ZrDsId(c.owner), c.name, c.includeRemoved);
    // The member operator is a map operator that runs over the entries of "vm", with name, path
    // and removed mark checked on each entry.
    EXPECT_EQ(op.getMapFieldName(), "vm");
    EXPECT_EQ(op.getMode(), ZrMapOp::kModeAnyEntry);
    EXPECT_EQ(op.test(live), c.live);
    EXPECT_EQ(op.test(gone), c.removed);
    EXPECT_FALSE(op.test(none));
    const std::unique_ptr<ZrTestOp> loaded = zrtest::opRoundTrip(op);
    ASSERT_NE(dynamic_cast<ZrMemberOp*>(loaded.get()), nullptr);
    EXPECT_EQ(loaded->test(live), c.live);
    EXPECT_EQ(loaded->test(gone), c.removed);
    // The removed record is used here because it shows whether the clone kept the includeRemoved
    // flag: the second row expects true, the first false.
    EXPECT_EQ(op.clone()->test(gone), c.removed);
  }
}

TEST_F(MapOpTest, MemberOperatorWithoutNameOrPathIsLoggedAndMatchesAnyMembership) {
  // The capture has to exist before the operator, because the message is written during
  // construction.
  zrtest::LogCapture capture(zrGetLogger(L"datastore.testop"), ZR_LOG_ERROR);
  ZrMemberOp op(ZrDsId(), L"", false);
  // An assertion, since the lines below index the first message.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find(L"Invalid ZrMemberOp: no vector path and name specified."), std::wstring::npos);
  EXPECT_NE(capture.messages()[0].find(L"zrmemberop.cpp:"), std::wstring::npos);

  ZrDatastoreObject member = memberObject();
  ZrDatastoreObject removed = memberObject();
  removed.removeMembership(ZrDsId(kOwner), L"filefolder");
  ZrDatastoreObject loner;
  // The logged operator stays usable: with neither name nor path to compare, any membership that
  // is not removed passes.
  EXPECT_TRUE(op.test(recordOf(member)));
  EXPECT_FALSE(op.test(recordOf(removed)));
  EXPECT_FALSE(op.test(recordOf(loner)));
  EXPECT_TRUE(ZrMemberOp(ZrDsId(), L"", true).test(recordOf(removed)));
}

TEST_F(MapOpTest, MemberEntryWithRemovedMarkSetExplicitly) {
  // Entries written by hand: "rm" true, "rm" false, and no "rm" at all.
  auto recordWith = [](const ZrValue* rm) {
    ZrRecord entry;
    put(entry, "vn", ZrValue(L"filefolder"));
    put(entry, "vp", ZrValue(ZrPath(kOwner)));
    // A null pointer leaves the field out, which is a different case from a false value.
    if (rm != nullptr) put(entry, "rm", *rm);
    ZrRecord vm;
    // The operator visits the entries instead of looking one up, so the match rests on "vn" and
    // "vp" and not on this key.
    putRecord(vm, "filefolder$/zr/1/1_2", entry);
    ZrRecord record;
    putRecord(record, "vm", vm);
    return zrtest::packed(record);
  };
  const ZrValue yes(true);
  const ZrValue no(false);
  const ZrValue text(L"true");
  ZrMemberOp op(ZrDsId(kOwner), L"filefolder", false);
  EXPECT_FALSE(op.test(recordWith(&yes)));
  EXPECT_TRUE(op.test(recordWith(&no)));
  EXPECT_TRUE(op.test(recordWith(nullptr)));
  EXPECT_FALSE(op.test(recordWith(&text))) << "a mark of another kind is not equal to false";
}

TEST_F(MapOpTest, EmailAddressTestFindsASavedUser) {
  ZrUser user;
  user.setDsId(ZrDsId(L"/zr/42/user_42"));
  user.setUserId(42);
  user.setPasswordSalt(ZrValue(uint64_t(1)));
  user.setPasswordHash(ZrValue(uint64_t(2)));
  user.addEmailAddr(L"Ann.Smith@Example.com", true);
  user.addEmailAddr(L"ann@work.example", false);
  ZrRecord saved;
  user.save(saved);
  saved = zrtest::packed(saved);

  const std::unique_ptr<ZrMapOp> op = makeEmailAddrTest(L"ANN.SMITH@example.COM");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->getMapFieldName(), "email_addrs");
  EXPECT_EQ(op->getMode(), ZrMapOp::kModeKey);
  // The address is lowercased before it becomes the key, so the lookup works only because saved
  // addresses are keyed in lowercase as well.
  EXPECT_EQ(op->getMapKeyName(), "ann.smith@example.com");
  // No entry test is needed: an entry under the address already means that the user has it.
  EXPECT_EQ(op->getEntryOp(), nullptr);

  const struct {
    const wchar_t* address;
    bool found;
  } cases[] = {
      {L"ANN.SMITH@example.COM", true},
      {L"ann@WORK.example", true},
      {L"ann.smith@example.co", false},
      {L"bob@example.com", false},
      {L"", false},
  };
  // The row ending in ".co" is a prefix of a saved address and must fail, because the whole key
  // has to match.
  for (const auto& c : cases) {
    const std::unique_ptr<ZrMapOp> test = makeEmailAddrTest(c.address);
    EXPECT_EQ(test->test(saved), c.found) << zr::wstringToUtf8String(c.address);
    const std::unique_ptr<ZrTestOp> loaded = zrtest::opRoundTrip(*test);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->test(saved), c.found);
  }
  ZrUser other;
  other.addEmailAddr(L"bob@example.com", true);
  ZrRecord otherRecord;
  other.save(otherRecord);
  // Reuses the operator for the first address on a user who has a different one.
  EXPECT_FALSE(op->test(zrtest::packed(otherRecord)));
}

}  // namespace
}  // namespace zrmapop_test
