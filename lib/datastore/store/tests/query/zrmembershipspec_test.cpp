// Membership specifications: the child test against datastore objects, the
// record forms with their defaults, cloning by class, equality, and damaged
// records refused.

#include "query/zrmembershipspec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "object/zrobjectmanager.h"
#include "query/zrquerytestutil.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "test_support/zrdynamictype.h"
#include "text/zrunicode.h"

namespace zrmembershipspec_test {
namespace {

// Checks the membership specification classes: what a child specification matches, what their
// record forms contain, and how they compare and copy. The fixture's saved() and load() take a
// specification through a packed record and back by way of the object manager, which picks the
// class from the record. objectRecord() supplies the saved datastore objects to match against, as
// members of this folder. The refusal tests start from a good record and spoil one field at a
// time.
constexpr const wchar_t* kFolder = L"/zr/1/1_2";

class MembershipSpecTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }

  static ZrRecord saved(ZrMembershipSpec& spec) {
    ZrRecord record;
    spec.save(record);
    return zrtest::packed(record);
  }

  // Returns null when the record describes an object of another class. A field that is missing or
  // of the wrong kind surfaces as ZrRecordException from the creation, which the damaged-record
  // test relies on.
  static std::unique_ptr<ZrMembershipSpec> load(const ZrRecord& record) {
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(record);
    auto* spec = dynamic_cast<ZrMembershipSpec*>(object.get());
    if (spec == nullptr) return nullptr;
    // Released only after the cast has succeeded, so an object of another class is still deleted
    // by the first pointer.
    object.release();
    return std::unique_ptr<ZrMembershipSpec>(spec);
  }

  static ZrRecord objectRecord(bool removed) {
    ZrDatastoreObject object;
    object.setDsId(ZrDsId(L"/zr/1/5_6"));
    object.addMembership(L"filefolder", ZrDsId(kFolder), 0, true);
    // The membership is added first and then removed, which leaves a marked entry that a
    // specification with includeRemoved still matches.
    if (removed) object.removeMembership(ZrDsId(kFolder), L"filefolder");
    ZrRecord record;
    object.save(record);
    return zrtest::packed(record);
  }
};

TEST_F(MembershipSpecTest, ChildSpecTestsDirectMembership) {
  const ZrRecord live = objectRecord(false);
  const ZrRecord removed = objectRecord(true);
  // "live" and "removed" are the answers expected for the two records above. An empty id or name
  // puts no condition on that part.
  const struct {
    const char* label;
    const wchar_t* vecId;
    const wchar_t* vecName;
    bool includeRemoved;
    bool live;
    bool removed;
  } cases[] = {
      {"id and name", kFolder, L"filefolder", false, true, false},
      {"id and name, removed included", kFolder, L"filefolder", true, true, true},
      {"name alone", L"", L"filefolder", false, true, false},
      {"id alone", kFolder, L"", false, true, false},
      {"neither: any membership", L"", L"", false, true, false},
      {"other vector", L"/zr/1/1_9", L"filefolder", true, false, false},
      {"other name", kFolder, L"contacts", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ZrChildSpec spec{ZrDsId(c.vecId), c.vecName, c.includeRemoved};
    EXPECT_FALSE(spec.isRecursive());
    EXPECT_FALSE(spec.isSingleEntry());
    EXPECT_EQ(spec.test(live), c.live);
    EXPECT_EQ(spec.test(removed), c.removed);
    const std::unique_ptr<ZrMembershipSpec> loaded = load(saved(spec));
    auto* child = dynamic_cast<ZrChildSpec*>(loaded.get());
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->test(live), c.live);
    // Shows that the include-removed flag survived the trip: only the second row expects true
    // here.
    EXPECT_EQ(child->test(removed), c.removed);
  }
}

TEST_F(MembershipSpecTest, RecordFormsKeepEveryFieldAndClassAndWriteDefaultsOnlyWhenSet) {
  ZrChildSpec child(ZrDsId(kFolder), L"filefolder", true);
  child.setSingleEntry(true);
  ZrChildSpec plainChild(ZrDsId(kFolder), L"filefolder", false);
  ZrRecursiveChildSpec recursive(ZrDsId(kFolder), L"filefolder", false);
  ZrParentSpec parent;
  ZrMembershipSpec base(ZrDsId(kFolder), L"contacts", false, true);

  // Held by base pointer, so saving, loading and cloning have to keep the actual class by
  // themselves.
  std::vector<ZrMembershipSpec*> specs = {&child, &plainChild, &recursive, &parent, &base};
  for (ZrMembershipSpec* spec : specs) {
    SCOPED_TRACE(typeid(*spec).name());
    const ZrRecord record = saved(*spec);
    EXPECT_TRUE(record.lookupField("vec_id").isValid());
    EXPECT_TRUE(record.lookupField("vec_name").isValid());
    EXPECT_TRUE(record.lookupField("recursive").isValid());
    // Written only when true. Of the five, only the first specification sets it, so the others
    // must leave the field out.
    EXPECT_EQ(record.lookupField("include_removed").isValid(), spec->isIncludeRemoved());
    auto* asChild = dynamic_cast<ZrChildSpec*>(spec);
    EXPECT_EQ(record.lookupField("single_entry").isValid(), asChild != nullptr && asChild->isSingleEntry());

    for (const std::unique_ptr<ZrMembershipSpec>& copy : {load(record), spec->clone()}) {
      ASSERT_TRUE(copy);
      // Checked apart from the comparison below, which does not look at the class.
      EXPECT_EQ(zrtest::dynamicType(copy), zrtest::dynamicType(spec));
      EXPECT_TRUE(*copy == *spec);
      EXPECT_EQ(copy->getVecId().getPath(), spec->getVecId().getPath());
      EXPECT_EQ(copy->getVecName(), spec->getVecName());
      // Equality ignores this flag too, so a copy that lost it would pass unnoticed without this
      // check.
      if (asChild != nullptr) {
        EXPECT_EQ(dynamic_cast<ZrChildSpec&>(*copy).isSingleEntry(), asChild->isSingleEntry());
      }
    }
  }
  // The constructor gets no recursion argument; the class itself sets the flag, and the clone has
  // to keep it.
  EXPECT_TRUE(recursive.clone()->isRecursive());
  EXPECT_TRUE(ZrRecursiveChildSpec().isRecursive());
  // A recursive copy of another specification.
  const ZrRecursiveChildSpec fromChild(child);
  // The source is a plain child specification, so recursion comes from the new class while the
  // name and the include-removed flag come from the source.
  EXPECT_TRUE(fromChild.isRecursive());
  EXPECT_TRUE(fromChild.isIncludeRemoved());
  EXPECT_EQ(fromChild.getVecName(), L"filefolder");
}

TEST_F(MembershipSpecTest, EqualityIgnoresSingleEntryAndClass) {
  ZrChildSpec a(ZrDsId(kFolder), L"filefolder", false);
  ZrChildSpec singleEntry(a);
  singleEntry.setSingleEntry(true);
  ZrMembershipSpec sameFields(ZrDsId(kFolder), L"filefolder", false, false);
  EXPECT_TRUE(a == singleEntry);
  EXPECT_TRUE(a == sameFields);
  // Each entry differs from the first specification in one field. Two differ only in letter case,
  // in the path or in the name, so both are compared case-sensitively.
  const ZrMembershipSpec differs[] = {
      ZrMembershipSpec(ZrDsId(L"/zr/1/1_3"), L"filefolder", false, false),
      ZrMembershipSpec(ZrDsId(L"/ZR/1/1_2"), L"filefolder", false, false),
      ZrMembershipSpec(ZrDsId(kFolder), L"Filefolder", false, false),
      ZrMembershipSpec(ZrDsId(kFolder), L"filefolder", true, false),
      ZrMembershipSpec(ZrDsId(kFolder), L"filefolder", false, true),
  };
  for (const ZrMembershipSpec& other : differs) {
    EXPECT_TRUE(a != other) << zr::wstringToUtf8String(other.getVecId().getPath());
  }
  // The class does not count, but this one sets the recursive flag, and that field does.
  EXPECT_FALSE(a == ZrRecursiveChildSpec(ZrDsId(kFolder), L"filefolder", false));
}

TEST_F(MembershipSpecTest, DamagedRecordsAreRefused) {
  ZrChildSpec child(ZrDsId(kFolder), L"filefolder", true);
  // Both optional flags are true, so their fields are in the good record and a default of false
  // can be told from a kept value.
  child.setSingleEntry(true);
  const ZrRecord good = saved(child);
  // Missing fields: the three required ones are refused, the two defaulted
  // ones load as false.
  int refused = 0;
  int taken = 0;
  for (const char* name : {"vec_id", "vec_name", "recursive", "include_removed", "single_entry"}) {
    SCOPED_TRACE(name);
    try {
      const std::unique_ptr<ZrMembershipSpec> spec = load(zrtest::packed(zrtest::withoutField(good, name)));
      ASSERT_TRUE(spec);
      ++taken;
      auto& loaded = dynamic_cast<ZrChildSpec&>(*spec);
      // Only the flag whose field was left out falls back to false; the other one keeps its true.
      EXPECT_EQ(loaded.isIncludeRemoved(), std::string(name) != "include_removed");
      EXPECT_EQ(loaded.isSingleEntry(), std::string(name) != "single_entry");
      EXPECT_EQ(loaded.getVecId().getPath(), kFolder);
      EXPECT_EQ(loaded.getVecName(), L"filefolder");
    } catch (const ZrRecordException& e) {
      ++refused;
      EXPECT_EQ(e.message(), L"exchange of " + zr::utf8ToWide(name) + L" failed with status 2");
    }
  }
  // The checks in the catch block run only when something is thrown, so the counts prove that
  // three of the five names were refused and two loaded.
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(taken, 2);

  // Wrong kinds: a text id, a numeric name, a text flag. Refused with status 1.
  const std::pair<const char*, ZrValue> wrong[] = {
      {"vec_id", ZrValue(kFolder)},
      {"vec_name", ZrValue(int64_t(3))},
      {"recursive", ZrValue(L"false")},
  };
  refused = 0;
  for (const auto& [name, value] : wrong) {
    // A fresh copy for each case, so that a single field is wrong at a time.
    ZrRecord record(good);
    zrtest::put(record, name, value);
    try {
      // If nothing is thrown, the counter stays behind and the check after the loop fails.
      load(zrtest::packed(record));
    } catch (const ZrRecordException& e) {
      ++refused;
      EXPECT_EQ(e.message(), L"exchange of " + zr::utf8ToWide(name) + L" failed with status 1");
    }
  }
  EXPECT_EQ(refused, 3);
}

}  // namespace
}  // namespace zrmembershipspec_test
