// Comparison, boolean and field operators: each against a record of every
// value kind, through clone and through its record form; case-insensitive
// comparison of non-ASCII text; damaged operator records refused.

#include "query/zrtestop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrrefvectormembership.h"
#include "object/zrobjectmanager.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrfieldandparentfieldnotequalop.h"
#include "query/zrfieldsnotequalop.h"
#include "query/zrquerytestutil.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "test_support/zrdynamictype.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrtestop_test {
namespace {

using zrtest::put;

// The two arrays have equal length and differ in the last byte alone, so an ordering test on them
// is decided by 2 against 1 and not by size.
constexpr uint8_t kBytes[] = {1, 2};
constexpr uint8_t kSmallerBytes[] = {1, 1};

// Move-only because of the owned operator, which is why cases are pushed with std::move and the
// vector is handed on by reference. The label is a bare pointer, so it has to outlive the case;
// string literals do.
struct OpCase {
  const char* label;
  std::unique_ptr<ZrTestOp> op;
  bool expected;
};

// Builds an operator that takes a field name, a value and a default, and returns it as the base
// type so that different classes fit in one case list. Where a real comparison must be told apart
// from a fallback, the cases pass a default opposite to the expected result: "eq other" passes
// true and expects false, so returning the default would fail.
template <class Op>
std::unique_ptr<ZrTestOp> make(const char* field, const ZrValue& value, bool defaultResult = false) {
  return std::make_unique<Op>(field, value, defaultResult);
}

class TestOpTest : public ::testing::Test {
 protected:
  // Runs before every test of the fixture, so the registration is repeated within one process. The
  // record round trips need it, because the object manager builds operators from their registered
  // types.
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }

  // One field of each kind, read back from packed bytes.
  static ZrRecord sampleRecord() {
    // The names set here are the ones the cases refer to. No field is called "none", and the cases
    // rely on that for the missing-field path, so don't add one.
    ZrRecord record;
    put(record, "s64", ZrValue(int64_t(5)));
    put(record, "u64", ZrValue(uint64_t(5)));
    put(record, "flag", ZrValue(true));
    put(record, "name", ZrValue(L"Photos"));
    put(record, "path", ZrValue(ZrPath(L"/zr/1/a")));
    put(record, "bin", ZrValue(kBytes, sizeof kBytes));
    // A field that is present but null, which the operators treat differently from a missing
    // field.
    put(record, "nul", ZrValue());
    // Lies above U+FFFF, so it takes two UTF-16 units, D83D DE00. The text ordering case depends
    // on that.
    put(record, "emoji", ZrValue(L"\U0001F600"));
    put(record, "street", ZrValue(L"Stra\u00DFe"));
    put(record, "dotless", ZrValue(L"\u0131"));
    put(record, "dotted", ZrValue(L"\u0130"));
    // Has the ordinary small sigma U+03C3 twice and ends in the final form U+03C2, so a match with
    // capitals needs both forms folded to the same letter.
    put(record, "greek", ZrValue(L"\u03C3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C2"));
    ZrRecord nested;
    put(nested, "x", ZrValue(int64_t(5)));
    zrtest::putRecord(record, "sub", nested);
    return zrtest::packed(record);
  }

  // Each case's result directly, after clone and after a record round trip
  // (which must also give back the same class).
  static void expectCases(std::vector<OpCase>& cases, const ZrRecord& record) {
    // The ASSERT lines leave just this helper when they fail: the remaining cases are skipped, but
    // the calling test goes on after the call.
    for (OpCase& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(c.op->test(record), c.expected);
      const std::unique_ptr<ZrTestOp> copy = c.op->clone();
      ASSERT_TRUE(copy);
      // Equal results alone would not show a wrong class, since for many cases two different
      // operators give the same answer; hence the check of the dynamic type as well.
      EXPECT_EQ(zrtest::dynamicType(copy), zrtest::dynamicType(c.op));
      EXPECT_EQ(copy->test(record), c.expected);
      // Null here means the record built something that is not a test operator. Saving, packing,
      // validated parsing and creation by type all have to succeed before the loaded operator is
      // tested.
      const std::unique_ptr<ZrTestOp> loaded = zrtest::opRoundTrip(*c.op);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(zrtest::dynamicType(loaded), zrtest::dynamicType(c.op));
      EXPECT_EQ(loaded->test(record), c.expected);
      EXPECT_TRUE(loaded->supportsSqlGeneration());
    }
  }
};

// Each line names the operator, the field's situation and the expected answer. Where the default
// equals the expected result, the case checks the fallback; where they differ, it checks a real
// comparison. Pairs with both defaults, such as those on "nul", prove that the default alone
// decides.
TEST_F(TestOpTest, ComparisonOperatorsAgainstEveryValueKind) {
  std::vector<OpCase> cases;
  auto add = [&cases](const char* label, std::unique_ptr<ZrTestOp> op, bool expected) {
    cases.push_back({label, std::move(op), expected});
  };
  // Equality: by kind and bytes; missing fields and invalid comparisons give the default.
  add("eq same", make<ZrEqualOp>("s64", ZrValue(int64_t(5))), true);
  add("eq other", make<ZrEqualOp>("s64", ZrValue(int64_t(6)), true), false);
  // The value is given as a 32-bit 5 and the field was stored as a 64-bit 5; both are signed
  // integers with the same encoding, so width makes no difference.
  add("eq narrower integer encodes alike", make<ZrEqualOp>("s64", ZrValue(int32_t(5))), true);
  // Different kinds count as a valid comparison with the answer "unequal". If they fell back to
  // the default, the result would be true.
  add("eq unsigned vs signed is unequal, not default", make<ZrEqualOp>("u64", ZrValue(int64_t(5)), true), false);
  add("eq text", make<ZrEqualOp>("name", ZrValue(L"Photos")), true);
  add("eq text is case-sensitive", make<ZrEqualOp>("name", ZrValue(L"photos")), false);
  add("eq path", make<ZrEqualOp>("path", ZrValue(ZrPath(L"/zr/1/a"))), true);
  add("eq path vs text of same chars", make<ZrEqualOp>("path", ZrValue(L"/zr/1/a"), true), false);
  add("eq missing default true", make<ZrEqualOp>("none", ZrValue(int64_t(5)), true), true);
  add("eq missing default false", make<ZrEqualOp>("none", ZrValue(int64_t(5)), false), false);
  // Unlike two plain values of different kinds, a nested record can't be compared at all, so the
  // default of true comes back.
  add("eq nested record gives default", make<ZrEqualOp>("sub", ZrValue(int64_t(5)), true), true);
  add("eq null value, null field", make<ZrEqualOp>("nul", ZrValue()), true);
  add("eq null value, set field", make<ZrEqualOp>("s64", ZrValue(), true), false);
  // A missing field is not the same as a null one: the same null value matches the field "nul" two
  // lines above, but here the result stays false.
  add("eq null value, missing field", make<ZrEqualOp>("none", ZrValue()), false);
  add("eq set value, null field default true", make<ZrEqualOp>("nul", ZrValue(int64_t(5)), true), true);
  add("eq set value, null field default false", make<ZrEqualOp>("nul", ZrValue(int64_t(5)), false), false);
  add("ne other", make<ZrNotEqualOp>("s64", ZrValue(int64_t(6))), true);
  add("ne same", make<ZrNotEqualOp>("s64", ZrValue(int64_t(5)), true), false);
  add("ne other kind", make<ZrNotEqualOp>("u64", ZrValue(int64_t(5))), true);
  // A null value against a set field is a real difference, so the result is true although the
  // default is false. The reverse, a set value against a null field, gives the default, as the two
  // "nul" cases below show.
  add("ne null value, set field", make<ZrNotEqualOp>("s64", ZrValue()), true);
  add("ne null value, null field", make<ZrNotEqualOp>("nul", ZrValue(), true), false);
  add("ne set value, null field default", make<ZrNotEqualOp>("nul", ZrValue(int64_t(5)), true), true);
  add("ne set value, null field no default", make<ZrNotEqualOp>("nul", ZrValue(int64_t(5))), false);
  add("ne missing default", make<ZrNotEqualOp>("none", ZrValue(int64_t(5)), true), true);
  // Ordering: same ordered kind only.
  add("gt signed", make<ZrGreaterThanOp>("s64", ZrValue(int64_t(4))), true);
  add("gt equal", make<ZrGreaterThanOp>("s64", ZrValue(int64_t(5)), true), false);
  // Guards signed ordering: read as unsigned, -1 would be the largest 64-bit number and 5 would
  // not be greater.
  add("gt negative is smaller", make<ZrGreaterThanOp>("s64", ZrValue(int64_t(-1))), true);
  add("gt text vs integer default true", make<ZrGreaterThanOp>("name", ZrValue(int64_t(3)), true), true);
  add("gt text vs integer default false", make<ZrGreaterThanOp>("name", ZrValue(int64_t(3)), false), false);
  // Converting between the kinds would make 5 > 1 true. The expected false shows that signed and
  // unsigned are not ordered against each other and that the default is used.
  add("gt unsigned vs signed default", make<ZrGreaterThanOp>("u64", ZrValue(int64_t(1)), false), false);
  add("gt text", make<ZrGreaterThanOp>("name", ZrValue(L"Apple")), true);
  add("gt bool", make<ZrGreaterThanOp>("flag", ZrValue(false)), true);
  add("gt binary", make<ZrGreaterThanOp>("bin", ZrValue(kSmallerBytes, sizeof kSmallerBytes)), true);
  add("gt null field default", make<ZrGreaterThanOp>("nul", ZrValue(int64_t(1)), true), true);
  add("lt signed", make<ZrLessThanOp>("s64", ZrValue(int64_t(6))), true);
  add("lt equal", make<ZrLessThanOp>("s64", ZrValue(int64_t(5)), true), false);
  // The counterpart for unsigned fields: read as signed, the maximum would be -1 and 5 would not
  // be less.
  add("lt unsigned max", make<ZrLessThanOp>("u64", ZrValue(std::numeric_limits<uint64_t>::max())), true);
  add("lt bool", make<ZrLessThanOp>("flag", ZrValue(false), true), false);
  add("lt path", make<ZrLessThanOp>("path", ZrValue(ZrPath(L"/zr/1/b"))), true);
  // The first unit of the emoji, D83D, is below FFFD, so the field sorts first. By code point the
  // order would be reversed, as 1F600 is above FFFD. This holds whatever the width of wchar_t.
  add("lt text in UTF-16 unit order", make<ZrLessThanOp>("emoji", ZrValue(L"\uFFFD")), true);
  add("ge equal", make<ZrGreaterThanEqualOp>("s64", ZrValue(int64_t(5))), true);
  add("ge smaller", make<ZrGreaterThanEqualOp>("s64", ZrValue(int64_t(6)), true), false);
  // Both sides are 5, yet the result is the default false: the kind check comes before equality
  // even for the "or equal" operators.
  add("ge other kind default", make<ZrGreaterThanEqualOp>("u64", ZrValue(int64_t(5)), false), false);
  add("le equal", make<ZrLessThanEqualOp>("s64", ZrValue(int64_t(5))), true);
  add("le larger", make<ZrLessThanEqualOp>("s64", ZrValue(int64_t(4)), true), false);
  add("le missing default", make<ZrLessThanEqualOp>("none", ZrValue(int64_t(4)), true), true);
  // Text without case: full case folding, root locale.
  add("caseless ASCII", make<ZrCaselessCompareOp>("name", ZrValue(L"PHOTOS")), true);
  add("caseless prefix", make<ZrCaselessCompareOp>("name", ZrValue(L"PHOTO")), false);
  add("caseless integer field default", make<ZrCaselessCompareOp>("s64", ZrValue(L"5"), true), true);
  add("caseless integer field no default", make<ZrCaselessCompareOp>("s64", ZrValue(L"5"), false), false);
  // Full folding turns the sharp s into "ss", so texts of six and seven characters match. Folding
  // one character to one character would miss this.
  add("caseless sharp s", make<ZrCaselessCompareOp>("street", ZrValue(L"STRASSE")), true);
  add("caseless final sigma",
      make<ZrCaselessCompareOp>("greek", ZrValue(L"\u03A3\u038A\u03A3\u03A5\u03A6\u039F\u03A3")), true);
  add("caseless dotless i is not I", make<ZrCaselessCompareOp>("dotless", ZrValue(L"I")), false);
  // Full folding maps U+0130 to an i followed by the combining dot U+0307, which is not a plain i.
  // A Turkish locale would give other answers for this and the dotless case.
  add("caseless dotted I is not i", make<ZrCaselessCompareOp>("dotted", ZrValue(L"i")), false);
  add("caseless dotted I is itself", make<ZrCaselessCompareOp>("dotted", ZrValue(L"\u0130")), true);
  expectCases(cases, sampleRecord());
}

TEST_F(TestOpTest, CaselessComparisonFoldsFully) {
  const struct {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  } cases[] = {
      {L"Photos", L"PHOTOS", true},
      {L"Stra\u00DFe", L"STRASSE", true},
      {L"\u1E9E", L"ss", true},  // capital sharp s
      {L"I", L"i", true},
      {L"I", L"\u0131", false},
      {L"\u0130", L"i", false},
      {L"\u0130", L"i\u0307", true},
      {L"\U00010400", L"\U00010428", true},  // Deseret, above U+FFFF
      {L"", L"", true},
      {L"a", L"", false},
  };
  for (const auto& c : cases) {
    // Checked in both directions, since folding one side alone could pass in one order and fail in
    // the other.
    EXPECT_EQ(zr::compareCaseless(c.a, c.b) == 0, c.equal) << zr::wstringToUtf8String(c.a);
    EXPECT_EQ(zr::compareCaseless(c.b, c.a) == 0, c.equal) << zr::wstringToUtf8String(c.b);
  }
  // Needs folding before ordering: by raw units the small a (0x61) comes after the capital B
  // (0x42), and the result would be positive.
  EXPECT_LT(zr::compareCaseless(L"apple", L"BANANA"), 0);
  EXPECT_EQ(zr::foldCase(L"Stra\u00DFe"), L"strasse");
}

TEST_F(TestOpTest, BooleanOperatorsAndNestedTrees) {
  // Lambdas rather than shared objects, because every tree takes ownership of its operands and
  // needs fresh ones. On the sample record, where s64 is 5, yes() passes and no() fails.
  auto yes = [] { return make<ZrEqualOp>("s64", ZrValue(int64_t(5))); };
  auto no = [] { return make<ZrEqualOp>("s64", ZrValue(int64_t(6))); };
  std::vector<OpCase> cases;
  auto add = [&cases](const char* label, std::unique_ptr<ZrTestOp> op, bool expected) {
    cases.push_back({label, std::move(op), expected});
  };
  add("and both", std::make_unique<ZrAndOp>(yes(), yes()), true);
  add("and right fails", std::make_unique<ZrAndOp>(yes(), no()), false);
  add("and left fails", std::make_unique<ZrAndOp>(no(), yes()), false);
  add("and both absent", std::make_unique<ZrAndOp>(nullptr, nullptr), true);
  add("and absent left counts true", std::make_unique<ZrAndOp>(nullptr, yes()), true);
  add("and absent right, failing left", std::make_unique<ZrAndOp>(no(), nullptr), false);
  // An OR with no operands passes, but an absent side does not count as true once the other is
  // present: the next case, a failing left with no right, must be false. The lone operand decides.
  add("or both absent", std::make_unique<ZrOrOp>(nullptr, nullptr), true);
  add("or failing left only", std::make_unique<ZrOrOp>(no(), nullptr), false);
  add("or passing right only", std::make_unique<ZrOrOp>(nullptr, yes()), true);
  add("or both fail", std::make_unique<ZrOrOp>(no(), no()), false);
  add("or one passes", std::make_unique<ZrOrOp>(no(), yes()), true);
  // (s64 == 6 AND true) OR (name ~ "photos" AND (flag > false OR s64 < 0))
  add("nested tree",
      std::make_unique<ZrOrOp>(
          std::make_unique<ZrAndOp>(no(), nullptr),
          std::make_unique<ZrAndOp>(make<ZrCaselessCompareOp>("name", ZrValue(L"photos")),
                                    std::make_unique<ZrOrOp>(make<ZrGreaterThanOp>("flag", ZrValue(false)),
                                                             make<ZrLessThanOp>("s64", ZrValue(int64_t(0)))))),
      true);
  // The failure sits three levels down: (no OR no) is false, which makes the inner AND false and
  // then the outer one, though both left operands pass.
  add("nested tree failing deep",
      std::make_unique<ZrAndOp>(yes(), std::make_unique<ZrAndOp>(yes(), std::make_unique<ZrOrOp>(no(), no()))), false);
  expectCases(cases, sampleRecord());
}

// Counts its tests; the boolean operators must evaluate both sides always.
class CountingOp : public ZrTestOp {
 public:
  // The counter is borrowed, not owned, so it must outlive the operator and its clones. Sharing
  // one counter between two operands lets a test read the total number of evaluations.
  CountingOp(bool result, int* calls) : m_result(result), m_calls(calls) {}
  bool test(const ZrRecord&) override {
    ++*m_calls;
    return m_result;
  }
  // Copies the pointer too, so tests run on a clone add to the same counter as the original.
  std::unique_ptr<ZrTestOp> clone() const override { return std::make_unique<CountingOp>(*this); }

 private:
  bool m_result;
  int* m_calls;
};

TEST_F(TestOpTest, BooleanOperatorsEvaluateBothSidesLeftFirst) {
  const ZrRecord record = sampleRecord();
  int calls = 0;
  // The left operand already settles the AND as false, so stopping early would leave the count at
  // 1 instead of 2. The OR below puts true on the left for the same reason.
  ZrAndOp andOp(std::make_unique<CountingOp>(false, &calls), std::make_unique<CountingOp>(true, &calls));
  EXPECT_FALSE(andOp.test(record));
  EXPECT_EQ(calls, 2);
  calls = 0;
  ZrOrOp orOp(std::make_unique<CountingOp>(true, &calls), std::make_unique<CountingOp>(false, &calls));
  EXPECT_TRUE(orOp.test(record));
  EXPECT_EQ(calls, 2);
  // A clone owns copies: the original keeps working after the clone goes.
  calls = 0;
  // The clone is destroyed at the end of this statement. Had it shared its operands with the
  // original, the next test would run on freed objects.
  andOp.clone().reset();
  EXPECT_FALSE(andOp.test(record));
  EXPECT_EQ(calls, 2);
}

TEST_F(TestOpTest, FieldsNotEqualComparesTwoFieldsOfTheRecord) {
  ZrRecord record;
  put(record, "a", ZrValue(int64_t(5)));
  put(record, "b", ZrValue(int64_t(5)));
  put(record, "c", ZrValue(int64_t(6)));
  put(record, "u", ZrValue(uint64_t(5)));
  put(record, "n", ZrValue());
  put(record, "m", ZrValue());
  // The operators then see values as they come out of parsed bytes, not as they were set in
  // memory.
  record = zrtest::packed(record);
  std::vector<OpCase> cases;
  auto add = [&cases](const char* label, const char* left, const char* right, bool def, bool expected) {
    cases.push_back({label, std::make_unique<ZrFieldsNotEqualOp>(left, right, def), expected});
  };
  // The defaults in this and the next three cases are the opposite of the expected result, so each
  // one proves a real comparison: differing kinds count as unequal and two nulls as equal. The
  // last four cases expect the default itself, for a null against a set value or for a missing
  // field on either side.
  add("differ", "a", "c", false, true);
  add("same", "a", "b", true, false);
  add("kinds differ", "a", "u", false, true);
  add("both null", "n", "m", true, false);
  add("null vs set default true", "a", "n", true, true);
  add("null vs set default false", "n", "a", false, false);
  add("missing left", "none", "a", true, true);
  add("missing right", "a", "none", false, false);
  expectCases(cases, record);
}

TEST_F(TestOpTest, FieldAndParentFieldNotEqualUsesTheHandedValue) {
  ZrRecord record;
  put(record, "user", ZrValue(L"u1"));
  put(record, "nul", ZrValue());
  record = zrtest::packed(record);

  // "user" is read from the tested record, while "owner" merely names a field of the parent. The
  // operator doesn't look that value up itself: a caller has to hand it over before test() can
  // compare anything.
  ZrFieldAndParentFieldNotEqualOp op("owner", "user", true);
  EXPECT_EQ(op.getParentFieldName(), "owner");
  EXPECT_TRUE(op.getParentFieldValue().isEmpty());
  EXPECT_TRUE(op.test(record)) << "no parent value: default";
  op.setParentFieldValue(ZrValue(L"u1"));
  EXPECT_FALSE(op.test(record));
  op.setParentFieldValue(ZrValue(L"u2"));
  EXPECT_TRUE(op.test(record));
  ZrFieldAndParentFieldNotEqualOp onNull("owner", "nul", false);
  onNull.setParentFieldValue(ZrValue(L"u2"));
  EXPECT_FALSE(onNull.test(record)) << "null against set: default";
  ZrFieldAndParentFieldNotEqualOp onMissing("owner", "none", true);
  onMissing.setParentFieldValue(ZrValue(L"u1"));
  EXPECT_TRUE(onMissing.test(record));

  // The record form keeps the field names and the default, not the value.
  const std::unique_ptr<ZrTestOp> loaded = zrtest::opRoundTrip(op);
  auto* typed = dynamic_cast<ZrFieldAndParentFieldNotEqualOp*>(loaded.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getParentFieldName(), "owner");
  EXPECT_EQ(typed->getFieldName(), "user");
  EXPECT_TRUE(typed->getDefault());
  EXPECT_TRUE(typed->getParentFieldValue().isEmpty());
}

TEST_F(TestOpTest, DamagedOperatorRecordsAreRefused) {
  // One saved record of each registered operator class.
  std::vector<std::unique_ptr<ZrTestOp>> ops;
  // The list drives the counts checked below, so adding an operator also changes the expected
  // number of fields.
  ops.push_back(make<ZrEqualOp>("s64", ZrValue(int64_t(5))));
  ops.push_back(make<ZrNotEqualOp>("s64", ZrValue(int64_t(6))));
  ops.push_back(make<ZrGreaterThanOp>("s64", ZrValue(int64_t(4))));
  ops.push_back(make<ZrLessThanOp>("s64", ZrValue(int64_t(6))));
  ops.push_back(make<ZrGreaterThanEqualOp>("s64", ZrValue(int64_t(5))));
  ops.push_back(make<ZrLessThanEqualOp>("s64", ZrValue(int64_t(5))));
  ops.push_back(make<ZrCaselessCompareOp>("name", ZrValue(L"PHOTOS")));
  // One operand is left out here and in the OR, on opposite sides. The absent side still has its
  // own field in the saved form, and dropping that field must be refused too.
  ops.push_back(std::make_unique<ZrAndOp>(make<ZrEqualOp>("s64", ZrValue(int64_t(5))), nullptr));
  ops.push_back(std::make_unique<ZrOrOp>(nullptr, make<ZrEqualOp>("s64", ZrValue(int64_t(5)))));
  ops.push_back(std::make_unique<ZrFieldsNotEqualOp>("s64", "u64", false));
  ops.push_back(std::make_unique<ZrFieldAndParentFieldNotEqualOp>("owner", "s64", true));
  const ZrRecord sample = sampleRecord();

  // Every field of every form is required: a copy missing any one is
  // refused, and the complete copies are taken and test as the original.
  int refused = 0;
  int taken = 0;
  int fields = 0;
  for (const auto& op : ops) {
    ZrRecord saved;
    op->save(saved);
    saved = zrtest::packed(saved);
    SCOPED_TRACE(saved.getObjectTypePath());
    // Runs one pass beyond the last field. That pass removes nothing, so the loop ends on a
    // complete copy that must be accepted, built through the same copying code as the damaged
    // ones.
    for (uint32_t i = 0; i <= saved.usedFieldCount(); ++i) {
      const std::string skipped = i < saved.usedFieldCount() ? saved.fieldAt(i).getName() : "";
      if (!skipped.empty()) ++fields;
      // The copy keeps the object type, so the manager still picks the same class and the refusal
      // comes from the lost field. Packing again gives a well-formed record that parses with
      // validation.
      const ZrRecord variant = zrtest::packed(zrtest::withoutField(saved, skipped));
      try {
        std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(variant);
        auto* loaded = dynamic_cast<ZrTestOp*>(object.get());
        ASSERT_NE(loaded, nullptr);
        ++taken;
        EXPECT_TRUE(skipped.empty()) << "taken without " << skipped;
        // Both sides are tested on the same sample. For the parent-field operator neither has a
        // parent value, so the two defaults are compared.
        EXPECT_EQ(loaded->test(sample), op->test(sample));
      } catch (const ZrRecordException& e) {
        ++refused;
        // The message must name the very field that was removed. Status 2 stands for a missing
        // field, in contrast to status 1 for a wrong kind further down.
        EXPECT_NE(e.message().find(L"exchange of " + zr::utf8ToWide(skipped) + L" failed with status 2"),
                  std::wstring::npos)
            << zr::wstringToUtf8String(e.message());
      }
    }
  }
  // Seven comparison operators with 3 fields give 21, the two boolean ones with 2 give 4, and the
  // two field-comparing ones with 3 give 6: 31 in total. The fixed number keeps the loop from
  // passing on empty records.
  EXPECT_EQ(fields, 31);
  EXPECT_EQ(refused, fields);
  // One complete copy per operator, so 11 are taken beside the 31 refusals.
  EXPECT_EQ(taken, int(ops.size()));

  // Fields of the wrong kind: a field name that is not text, a value that
  // is a nested record, a default that is not a bool, an inner operator that
  // is not a test operator. Each is refused with status 1; a value of any
  // plain kind is taken.
  ZrRecord base;
  make<ZrEqualOp>("s64", ZrValue(int64_t(5)))->save(base);
  ZrRecord notAnOp;
  // A saved object of a class that is no test operator. It serves twice below: as a nested record
  // where a plain value belongs, and as an operand of the wrong class.
  ZrRefVectorMembership(ZrDsId(L"/zr/1/a"), L"x", 0).save(notAnOp);
  ZrRecord andRecord;
  ZrAndOp(nullptr, nullptr).save(andRecord);
  std::vector<ZrRecord> bad;
  {
    // Starts from an intact copy each time and changes a single field, so a refusal can be traced
    // to that field.
    ZrRecord r(base);
    put(r, "fname", ZrValue(int64_t(1)));
    bad.push_back(r);
  }
  {
    ZrRecord r(base);
    zrtest::putRecord(r, "value", notAnOp);
    bad.push_back(r);
  }
  {
    ZrRecord r(base);
    put(r, "default", ZrValue(L"yes"));
    bad.push_back(r);
  }
  {
    ZrRecord r(andRecord);
    zrtest::putRecord(r, "op_left", notAnOp);
    bad.push_back(r);
  }
  // The counter is reused, so it has to start again from zero.
  refused = 0;
  for (const ZrRecord& r : bad) {
    try {
      // The built object is dropped. A record that is wrongly accepted throws nothing here and
      // shows up as a short count in the check after the loop.
      ZrObjectManager::instance().createFromRecord(zrtest::packed(r));
    } catch (const ZrRecordException& e) {
      ++refused;
      EXPECT_NE(e.message().find(L"failed with status 1"), std::wstring::npos);
    }
  }
  EXPECT_EQ(refused, int(bad.size()));

  ZrRecord textValue(base);
  // Replacing the integer by text is legal because the saved form doesn't tie the value to one
  // kind. The operator loads with a string and then finds it unequal to the integer field.
  put(textValue, "value", ZrValue(L"5"));
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(zrtest::packed(textValue));
  auto* loaded = dynamic_cast<ZrEqualOp*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getValue().getKind(), ZrValue::kString);
  EXPECT_FALSE(loaded->test(sample)) << "text \"5\" against the integer 5";
}

TEST_F(TestOpTest, AbstractBaseCannotBeCreatedByName) {
  EXPECT_THROW(ZrObjectManager::instance().createByName(L"ZrTestOp"), ZrRecordException);
  // The type path lists the class itself first and then its bases up to ZrTestOp. ZrMemberOp below
  // shows an intermediate base, ZrMapOp, in its place.
  EXPECT_EQ(ZrObjectManager::instance().getFactory(L"ZrGreaterThanOp").getObjectType().getTypePath(),
            L"ZrGreaterThanOp.ZrTestOp");
  EXPECT_EQ(ZrObjectManager::instance().getFactory(L"ZrMemberOp").getObjectType().getTypePath(),
            L"ZrMemberOp.ZrMapOp.ZrTestOp");
}

}  // namespace
}  // namespace zrtestop_test
