/*
 * Checks how a permissions set, which maps string keys to 32-bit masks beside one value for the
 * whole collection, is stored in a record, and how it looks up, merges and compares. The storage
 * tests save or hand-build a record, repack it and load it into a set that often already has
 * entries, which shows that loading replaces the contents. A key dropped between two saves to one
 * record remains there as a null field. Damaged records make the load throw, with a message that
 * names the failing field and a status.
 */
#include "acl/zrpermissionsset.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exception/zrexception.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "zracltestutil.h"

namespace zrpermissionsset_test {
namespace {

class PermissionsSetTest : public ::testing::Test {
 protected:
  void SetUp() override { zrtest::registerAclTypes(); }

  // Drains the iterator into a vector in the order it delivers, so comparing two results checks
  // the order of the keys as well as their values.
  static std::vector<std::pair<std::wstring, uint32_t>> entriesOf(const ZrPermissionsSet& set) {
    std::vector<std::pair<std::wstring, uint32_t>> out;
    std::wstring key;
    uint32_t value = 0;
    for (auto it = set.entries(); it.next(key, value);) out.emplace_back(key, value);
    return out;
  }
};

TEST_F(PermissionsSetTest, RoundTripsThroughPackedBytesInKeyOrder) {
  ZrPermissionsSet set;
  // U+10000 sorts before U+FFFD in the system's UTF-8 (surrogates first).
  const std::wstring astral = L"\U00010000";
  const std::wstring bmp = L"\uFFFD";
  set.setPermission(L"filefolder", ZrPermissionsSet::kRead | ZrPermissionsSet::kWrite);
  set.setPermission(L"graveyard", ZrPermissionsSet::kRead);
  set.setPermission(bmp, 7);
  // A mask with all 32 bits set shows that the value is not cut or turned negative on the way
  // through the record.
  set.setPermission(astral, 0xFFFFFFFFu);
  set.setCollectionPermissions(1);

  ZrRecord parsed;
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(set, &parsed);
  auto* loaded = dynamic_cast<ZrPermissionsSet*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrPermissionsSet");
  EXPECT_TRUE(loaded->equals(set));
  EXPECT_EQ(loaded->getCollectionPermissions(), 1u);
  // This order differs from the order of insertion, where bmp came before astral. The first
  // surrogate of U+10000 is D800, which encodes with lead byte ED, below the EF of U+FFFD. The
  // standard four-byte form would begin with F0 and sort last.
  const std::vector<std::pair<std::wstring, uint32_t>> expected = {
      {L"filefolder", 3}, {L"graveyard", 1}, {astral, 0xFFFFFFFFu}, {bmp, 7}};
  EXPECT_EQ(entriesOf(*loaded), expected);
}

TEST_F(PermissionsSetTest, EmptySetStillWritesBothFields) {
  ZrPermissionsSet set;
  ZrRecord record;
  set.save(record);
  zrtest::repack(record);
  const ZrRecordField map = record.lookupField("map");
  ASSERT_TRUE(map.isValid());
  ASSERT_EQ(map.getType(), ZrValue::kRecord);
  ZrRecord nested(ZrRecord::kUnbound);
  ASSERT_TRUE(map.getRecord(nested));
  EXPECT_EQ(nested.usedFieldCount(), 0u);
  // Starting from 99 makes sure that the 0 checked below was read from the field and is not just
  // the initial value.
  uint32_t colPerms = 99;
  EXPECT_EQ(ZrRecordAccess::getInt32(record, "col_perms", colPerms), ZrRecordAccess::kFound);
  EXPECT_EQ(colPerms, 0u);

  ZrPermissionsSet loaded;
  // An empty stored map must still clear what the set held before the load.
  loaded.setPermission(L"stale", 1);
  loaded.load(record);
  EXPECT_EQ(loaded.size(), 0u);
}

TEST_F(PermissionsSetTest, RemovedEntryStaysAsNullFieldAndIsSkippedOnLoad) {
  ZrPermissionsSet before;
  before.setPermission(L"a", 1);
  before.setPermission(L"b", 2);
  ZrRecord record;
  before.save(record);

  ZrPermissionsSet after;  // "a" gone, "c" new
  after.setPermission(L"b", 3);
  after.setPermission(L"c", 1);
  // Saving over the earlier record leaves "a" as a null field, updates "b" and adds "c", which
  // makes three fields for two entries.
  after.save(record);
  zrtest::repack(record);

  ZrRecord nested(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("map").getRecord(nested));
  ASSERT_EQ(nested.usedFieldCount(), 3u);
  EXPECT_EQ(nested.lookupField("a").getType(), ZrValue::kNull);

  ZrPermissionsSet loaded;
  loaded.load(record);
  EXPECT_TRUE(loaded.equals(after));

  // The key can come back: the null field takes the value again.
  ZrPermissionsSet again = after;
  again.setPermission(L"a", 2);
  again.save(record);
  // The same target is loaded again, so "a" must reappear with 2 beside the entries it already
  // had.
  loaded.load(record);
  EXPECT_TRUE(loaded.equals(again));
}

TEST_F(PermissionsSetTest, DamagedRecordsThrowTheExchangeErrorAndLeaveNoEntries) {
  struct Case {
    const char* what;
    void (*damage)(ZrRecord&);
    std::wstring message;
  };
  // The status in the message tells the cases apart: 2 where the field is absent, 1 where it is
  // present but its content has the wrong kind. A bad entry inside the map is reported as a
  // failure of the map itself.
  const std::vector<Case> cases = {
      {"no map", [](ZrRecord& r) { r.getField("col_perms").setUInt32(1, 0x80); },
       L"exchange of map failed with status 2"},
      {"map not a record",
       [](ZrRecord& r) {
         r.getField("map").setValue(ZrValue(L"x"), 0x80);
         r.getField("col_perms").setUInt32(1, 0x80);
       },
       L"exchange of map failed with status 1"},
      {"entry not an integer",
       [](ZrRecord& r) {
         ZrRecord nested;
         // The valid "a" stands beside the bad "b", so the size check below also covers an entry
         // that could have been read before the failure.
         nested.getField("a").setUInt32(1, 0x80);
         nested.getField("b").setValue(ZrValue(L"rw"), 0x80);
         r.getField("map").setRecord(nested, 0x80);
         r.getField("col_perms").setUInt32(1, 0x80);
       },
       L"exchange of map failed with status 1"},
      {"no col_perms",
       [](ZrRecord& r) {
         ZrRecord nested;
         nested.getField("a").setUInt32(1, 0x80);
         r.getField("map").setRecord(nested, 0x80);
       },
       L"exchange of col_perms failed with status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZrRecord record;
    c.damage(record);
    zrtest::repack(record);
    ZrPermissionsSet set;
    set.setPermission(L"stale", 1);
    try {
      set.load(record);
      // This records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const ZrRecordException& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // The entries are checked only when the map was what failed. In the last case the map is
    // intact and the error concerns col_perms, so nothing is asserted about the entries there.
    if (c.message.find(L"map") != std::wstring::npos) {
      EXPECT_EQ(set.size(), 0u);
    }
  }
}

TEST_F(PermissionsSetTest, SignedEntriesAndMapsStoredAsBinaryLoad) {
  ZrRecord nested;
  // A signed -1 is accepted as an entry and reads back as the same 32 bits, 0xFFFFFFFF.
  nested.getField("a").setInt32(-1, 0x80);
  nested.getField("b").setUInt32(2, 0x80);
  ZrRecord record;
  record.getField("map").setRecord(nested, ZrRecordField::kBinaryRecord);
  record.getField("col_perms").setUInt32(3, 0x80);
  zrtest::repack(record);
  // Without this check the test could pass on an ordinary nested record and never reach the binary
  // path.
  ASSERT_EQ(record.lookupField("map").getType(), ZrValue::kBinary);

  ZrPermissionsSet set;
  set.load(record);
  uint32_t value = 0;
  EXPECT_TRUE(set.lookup(L"a", value));
  EXPECT_EQ(value, 0xFFFFFFFFu);

  // Saving over a binary map converts it and still nulls the dropped key.
  ZrPermissionsSet smaller;
  smaller.setPermission(L"b", 1);
  smaller.save(record);
  zrtest::repack(record);
  ZrRecord map(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("map").getRecord(map));
  EXPECT_EQ(map.lookupField("a").getType(), ZrValue::kNull);
  set.load(record);
  EXPECT_TRUE(set.equals(smaller));
}

// Merging takes over the other set's entries, keeps keys found only in the target and adds new
// ones. Equality covers both the entries and the collection value.
TEST_F(PermissionsSetTest, LookupMergeAndEquality) {
  ZrPermissionsSet a;
  a.setPermission(L"filefolder", 1);
  a.setPermission(L"keep", 2);
  a.setCollectionPermissions(1);
  uint32_t value = 42;
  EXPECT_FALSE(a.lookup(L"missing", value));
  EXPECT_TRUE(a.lookup(L"filefolder", value));
  EXPECT_EQ(value, 1u);

  ZrPermissionsSet copy = a;
  EXPECT_TRUE(copy.equals(a));
  copy.setCollectionPermissions(3);
  EXPECT_FALSE(copy.equals(a));  // same entries, other collection value
  ZrPermissionsSet fewer;
  fewer.setPermission(L"filefolder", 1);
  fewer.setCollectionPermissions(1);
  // Compared both ways, because a check that only walks one set's entries would call a subset
  // equal from one side.
  EXPECT_FALSE(a.equals(fewer));
  EXPECT_FALSE(fewer.equals(a));

  ZrPermissionsSet other;
  other.setPermission(L"filefolder", 3);
  other.setPermission(L"graveyard", 1);
  other.setCollectionPermissions(2);
  // The collection value goes from 1 to 2, so it is replaced and not combined by bits, which would
  // give 3. The key "keep" is missing from the other set and stays.
  a.mergeFrom(other);
  const std::vector<std::pair<std::wstring, uint32_t>> merged = {{L"filefolder", 3}, {L"graveyard", 1}, {L"keep", 2}};
  EXPECT_EQ(entriesOf(a), merged);
  EXPECT_EQ(a.getCollectionPermissions(), 2u);
}

TEST_F(PermissionsSetTest, LiveInstancesAreCounted) {
  const int64_t base = ZrPermissionsSet::liveCount();
  {
    ZrPermissionsSet one;
    EXPECT_EQ(ZrPermissionsSet::liveCount(), base + 1);
    ZrPermissionsSet copy = one;
    EXPECT_EQ(ZrPermissionsSet::liveCount(), base + 2);
    copy = one;  // assignment is no new instance
    EXPECT_EQ(ZrPermissionsSet::liveCount(), base + 2);
    // A counter that stands alone, outside any set, still reports the object size of the set class
    // but has the class name "NA".
    ZrClassInstanceCounterT<ZrPermissionsSet> probe;
    EXPECT_EQ(probe.className(), L"NA");
    EXPECT_TRUE(probe.isInitialised());
    EXPECT_EQ(probe.objectSize(), sizeof(ZrPermissionsSet));
    // The collection starts with the probe in it, so ending up empty shows that copyInstances
    // clears what it is given and lists nothing, although two sets are alive.
    ZrClassInstanceCounterBase::InstanceSet instances{&probe};
    probe.copyInstances(instances);
    EXPECT_TRUE(instances.empty());
  }
  EXPECT_EQ(ZrPermissionsSet::liveCount(), base);
}

}  // namespace
}  // namespace zrpermissionsset_test
