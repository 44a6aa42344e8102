/*
 * Tests how the kinds of change are saved to records and loaded back. Each kind passes through a
 * packed record and is rebuilt by the object manager from the type path stored with it. The other
 * tests look at single fields: optional ones are left out at their default and fall back to it
 * when missing or mistyped, while required ones make the load throw with a status. Status 1 stands
 * for a field that is present with the wrong type, status 2 for one that is absent.
 */
#include "change/zrchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "change/zrmovechange.h"
#include "change/zrrenamechange.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "test_support/zrdynamictype.h"
#include "zrchangetestutil.h"

namespace zrchange_test {
namespace {

using zrtest::fieldNames;
using zrtest::reparsed;

class ChangeRecordTest : public zrtest::ChangeTest {};

// Gives the fields common to all changes values away from their defaults, so that a field lost on
// the way shows up after loading.
void fillBase(ZrChange& change) {
  change.setTimeOfChange(1700000000);
  change.setUser(4242);
  change.setFlag(true);
  change.setProcessedTime(1600000000);
}

TEST_F(ChangeRecordTest, EveryKindRoundTripsThroughAPackedRecord) {
  struct Case {
    // A factory function, because the cases build different classes and some set fields of their
    // own before handing the object over as a ZrChange.
    std::function<std::unique_ptr<ZrChange>()> make;
    std::wstring typePath;
  };
  const std::vector<Case> cases = {
      {[] { return std::make_unique<ZrChange>(); }, L"ZrChange"},
      {[] { return std::make_unique<ZrAddChange>(); }, L"ZrAddChange.ZrChange"},
      {[] { return std::make_unique<ZrEditChange>(); }, L"ZrEditChange.ZrChange"},
      {[] { return std::make_unique<ZrDeleteChange>(); }, L"ZrDeleteChange.ZrChange"},
      {[] {
         auto c = std::make_unique<ZrRenameChange>();
         c->setOldName(L"alt.txt");
         c->setNewName(L"neu \u00e9\U0001F600.txt");
         return c;
       },
       L"ZrRenameChange.ZrChange"},
      {[] {
         auto c = std::make_unique<ZrMoveChange>();
         c->setOldParent(ZrDsId(L"/zr/12/3_4"));
         c->setNewParent(ZrDsId(L"/zr/12/5_6"));
         return c;
       },
       L"ZrMoveChange.ZrChange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typePath);
    std::unique_ptr<ZrChange> original = c.make();
    fillBase(*original);
    ZrRecord record;
    original->save(record);
    EXPECT_EQ(record.getObjectTypePath(), c.typePath);
    std::wstring storedType;
    // The type path is stored a second time in the field "c_t", beside the record's own object
    // type; both must name the same kind.
    ASSERT_EQ(ZrRecordAccess::getString(record, "c_t", storedType), ZrRecordAccess::kFound);
    EXPECT_EQ(storedType, c.typePath);
    // The processed flag fields carry the kLocal flag, and it is the flags alone that are compared
    // here.
    EXPECT_EQ(record.lookupField("c_pr").getFlags(), ZrRecordField::kLocal);
    EXPECT_EQ(record.lookupField("c_local_pt").getFlags(), ZrRecordField::kLocal);

    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(reparsed(record));
    auto* loaded = dynamic_cast<ZrChange*>(object.get());
    ASSERT_NE(loaded, nullptr);
    // The cast above accepts any class derived from ZrChange, so the exact dynamic type is
    // compared too. A rename rebuilt as a plain ZrChange would otherwise pass, and the casts below
    // would silently skip its checks.
    EXPECT_EQ(zrtest::dynamicType(loaded), zrtest::dynamicType(original));
    EXPECT_EQ(loaded->getTimeOfChange(), 1700000000);
    EXPECT_EQ(loaded->getUser(), 4242u);
    EXPECT_TRUE(loaded->getFlag());
    EXPECT_EQ(loaded->getProcessedTime(), 1600000000);
    if (auto* rename = dynamic_cast<ZrRenameChange*>(loaded)) {
      EXPECT_EQ(rename->getOldName(), L"alt.txt");
      EXPECT_EQ(rename->getNewName(), L"neu \u00e9\U0001F600.txt");
    }
    if (auto* move = dynamic_cast<ZrMoveChange*>(loaded)) {
      EXPECT_EQ(move->getOldParent().getPath(), L"/zr/12/3_4");
      EXPECT_EQ(move->getNewParent().getPath(), L"/zr/12/5_6");
    }
  }
}

TEST_F(ChangeRecordTest, OptionalFieldsAreWrittenOnlyAwayFromTheirDefaults) {
  ZrMoveChange move;
  move.setTimeOfChange(5);
  ZrRecord record;
  move.save(record);
  // The user was never set, yet "c_u" is written because it is required. The flag, the processed
  // time and both parents are at their defaults and leave no field.
  EXPECT_EQ(fieldNames(record), "c_t,c_tc,c_u");

  // Once the record has the fields, they are written back even at the default.
  move.setFlag(true);
  move.setProcessedTime(5);
  move.setNewParent(ZrDsId(L"/zr/1/x"));
  move.save(record);
  EXPECT_EQ(fieldNames(record), "c_local_pt,c_pr,c_t,c_tc,c_u,change_new_parent");
  // Saving into the same record must overwrite the fields of the previous save. If defaults were
  // skipped here, the old values true, 5 and "/zr/1/x" would stay in the record and come back on
  // load.
  move.setFlag(false);
  move.setProcessedTime(0);
  move.setNewParent(ZrDsId());
  move.save(record);
  EXPECT_EQ(fieldNames(record), "c_local_pt,c_pr,c_t,c_tc,c_u,change_new_parent");

  ZrRecordAccess::setString(record, "change_old_parent", L"/zr/1/y", 0x80);  // not a path
  ZrMoveChange loaded;
  // Set beforehand to prove that load resets the parent when its field holds a string where a path
  // is expected, instead of keeping the old value.
  loaded.setOldParent(ZrDsId(L"/zr/9/stale"));
  loaded.load(reparsed(record));
  EXPECT_FALSE(loaded.getFlag());
  EXPECT_EQ(loaded.getProcessedTime(), 0);
  EXPECT_TRUE(loaded.getOldParent().getPath().empty());  // missing: the default
  EXPECT_TRUE(loaded.getNewParent().getPath().empty());
}

TEST_F(ChangeRecordTest, MistypedOrMissingRequiredFieldsFailOptionalOnesLoadAsDefaults) {
  struct Case {
    const char* label;
    // Runs after a complete save, so the damaged field is the one thing that can make the load
    // fail.
    std::function<void(ZrRecord&)> damage;  // applied to a complete rename record
    std::wstring error;                     // empty: loads
  };
  const std::vector<Case> cases = {
      {"c_tc null", [](ZrRecord& r) { r.getField("c_tc").setValue(ZrValue(), 0x80); },
       L"exchange of c_tc failed with status 1"},
      {"c_u as text", [](ZrRecord& r) { r.getField("c_u").setString(L"7", 0x80); },
       L"exchange of c_u failed with status 1"},
      {"rename_new as path", [](ZrRecord& r) { r.getField("rename_new").setPath(ZrPath(L"/a", L'/'), 0x80); },
       L"exchange of rename_new failed with status 1"},
      {"c_pr and c_local_pt mistyped",
       [](ZrRecord& r) {
         r.getField("c_pr").setString(L"yes", 0x80);
         r.getField("c_local_pt").setString(L"1", 0x80);
       },
       L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZrRenameChange original;
    original.setTimeOfChange(10);
    original.setUser(3);
    original.setFlag(true);
    original.setProcessedTime(10);
    original.setOldName(L"a");
    original.setNewName(L"b");
    ZrRecord record;
    original.save(record);
    c.damage(record);
    ZrRenameChange loaded;
    if (c.error.empty()) {
      loaded.load(record);
      // The saved values were true and 10. The mistyped fields must turn into false and 0, while
      // the rest of the record still loads, as the new name shows.
      EXPECT_FALSE(loaded.getFlag());
      EXPECT_EQ(loaded.getProcessedTime(), 0);
      EXPECT_EQ(loaded.getNewName(), L"b");
      continue;
    }
    try {
      loaded.load(record);
      // Reached when load did not throw; without it a load that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << "loaded";
    } catch (const ZrRecordException& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }

  // Fields that are absent altogether: status 2.
  ZrRecord sparse;
  // The two base fields and the old name are present, so "rename_new" is the one required field
  // missing and the one the message must name.
  ZrRecordAccess::setInt64(sparse, "c_tc", 1, 0x80);
  ZrRecordAccess::setInt32(sparse, "c_u", 1, 0x80);
  ZrRecordAccess::setString(sparse, "rename_old", L"a", 0x80);
  ZrRenameChange rename;
  try {
    rename.load(sparse);
    ADD_FAILURE() << "loaded without rename_new";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of rename_new failed with status 2");
  }
  ZrRecord noUser;
  // "c_tc" is given so that the load gets past it and fails on "c_u".
  ZrRecordAccess::setInt64(noUser, "c_tc", 1, 0x80);
  ZrAddChange add;
  try {
    add.load(noUser);
    ADD_FAILURE() << "loaded without c_u";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of c_u failed with status 2");
  }
}

}  // namespace
}  // namespace zrchange_test
