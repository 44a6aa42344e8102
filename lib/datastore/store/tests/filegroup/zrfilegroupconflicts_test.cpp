#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfileconflictresolutionexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrfilegrouprecord.h"
#include "text/zrunicode.h"

namespace zrfilegroupconflicts_test {
namespace {

constexpr wchar_t kGroupId[] = L"/zr/12/5_678";

// Each version's "last_modified", made from its key.
int64_t modifiedOf(const std::wstring& key) { return 1000 * static_cast<int64_t>(key.size() + key.back()); }

// A group record: an id, an optional "last_key" and versions in
// "global_map", each with its previous key and its "last_modified".
class Group {
 public:
  Group() { ZrDatastoreObject::writeDsId(m_record, ZrDsId(kGroupId)); }
  Group& lastKey(const std::wstring& key) {
    ZrRecordAccess::setString(m_record, "last_key", key, ZrRecordField::kLocal | ZrRecordField::kManuallyResolved);
    return *this;
  }
  Group& version(const std::wstring& key, const std::wstring& previous, bool deleted = false) {
    ZrRecord info = zrtest::versionEntry(m_record, key);
    if (!previous.empty()) ZrRecordAccess::setString(info, "previous_key", previous, ZrRecordAccess::kKeepFlags);
    ZrRecordAccess::setInt64(info, "total_size", 1, ZrRecordAccess::kKeepFlags);
    ZrRecordAccess::setInt64(info, "last_modified", modifiedOf(key), ZrRecordAccess::kKeepFlags);
    if (deleted) map().lookupField(zr::toNarrow(key).c_str()).setFlags(ZrRecordField::kNotPersisted);
    return *this;
  }
  ZrRecord record() const { return m_record; }

 private:
  ZrRecord map() { return zrtest::boundSubRecord(m_record, "global_map"); }
  ZrRecord m_record;
};

std::optional<std::wstring> lastKeyOf(const ZrRecord& group) {
  std::wstring key;
  if (!ZrFileGroup::readLastKey(group, key)) return std::nullopt;
  return key;
}

std::wstring previousOf(const ZrRecord& group, const std::wstring& key) {
  ZrRecord version(ZrRecord::kUnbound);
  if (!ZrFileGroup::getVersionRecord(group, key, version)) return L"<missing>";
  bool ok = false;
  const std::wstring previous = ZrFileInfo::readPreviousKey(version, &ok);
  return ok ? previous : L"<none>";
}

bool resolvedMark(const ZrRecord& group, const std::wstring& key) {
  ZrRecord version(ZrRecord::kUnbound);
  bool resolved = false;
  return ZrFileGroup::getVersionRecord(group, key, version) &&
         ZrRecordAccess::getBool(version, "did_conflict_resolution", resolved) == ZrRecordAccess::kFound && resolved;
}

// Head cases that settle without a branch: stored, saved, the last key
// expected afterwards.
struct Settled {
  const char* name;
  Group stored;
  Group saved;
  std::optional<std::wstring> lastKey;
};

TEST(ZrFileGroupConflictsTest, HeadsFromOneVolumeSettleOnTheNewest) {
  const std::vector<Settled> cases = {
      {"one head without a stored last key", Group(), Group().version(L"!7_1", L""), L"!7_1"},
      {"one head after the stored one", Group().lastKey(L"!7_1").version(L"!7_1", L""),
       Group().lastKey(L"!7_1").version(L"!7_1", L"").version(L"!9_2", L"!7_1"), L"!9_2"},
      {"two new heads of the stored head's volume: the higher counter", Group().lastKey(L"!7_1").version(L"!7_1", L""),
       Group().lastKey(L"!7_1").version(L"!7_1", L"").version(L"!7_12", L"!7_1").version(L"!7_9", L"!7_1"), L"!7_12"},
      {"no stored last key: every new head counts, the highest counter wins", Group(),
       Group().version(L"!7_1", L"").version(L"!7_3", L"!7_1").version(L"!9_5", L"!7_1").version(L"!8_4", L"!7_1"),
       L"!9_5"},
      {"a stored last key that is no key: the highest counter wins", Group().lastKey(L"!seven").version(L"!7_1", L""),
       Group().lastKey(L"!seven").version(L"!7_1", L"").version(L"!7_3", L"!7_1").version(L"!9_2", L"!7_1"), L"!7_3"},
      {"a deleted version is no head and hides nothing", Group().lastKey(L"!7_1").version(L"!7_1", L""),
       Group().lastKey(L"!7_1").version(L"!7_1", L"").version(L"!7_2", L"!7_1", /*deleted=*/true), L"!7_1"},
      {"no head at all: the last key stays", Group().lastKey(L"!7_1"),
       Group().lastKey(L"!7_1").version(L"!7_1", L"!7_2").version(L"!7_2", L"!7_1"), L"!7_1"},
  };
  for (const Settled& c : cases) {
    SCOPED_TRACE(c.name);
    ZrRecord saved = c.saved.record();
    ZrRecord branch;
    std::wstring branchKey = L"untouched";
    EXPECT_FALSE(ZrFileGroup::resolveConflicts(saved, c.stored.record(), branch, branchKey));
    EXPECT_EQ(L"untouched", branchKey);
    EXPECT_EQ(c.lastKey, lastKeyOf(saved));
    // The head's "last_modified" becomes the group's.
    int64_t modified = 0;
    if (ZrFileGroup::getHeadRevisions(c.saved.record()).empty()) {
      EXPECT_FALSE(saved.lookupField("last_modified").isValid());
    } else {
      ASSERT_EQ(ZrRecordAccess::kFound, ZrRecordAccess::getInt64(saved, "last_modified", modified));
      EXPECT_EQ(modifiedOf(*c.lastKey), modified);
    }
    for (const wchar_t* key : {L"!7_1", L"!7_3", L"!9_5"}) {
      ZrRecord version(ZrRecord::kUnbound);
      if (ZrFileGroup::getVersionRecord(saved, key, version)) {
        EXPECT_TRUE(resolvedMark(saved, key)) << key;
      }
    }
  }
}

TEST(ZrFileGroupConflictsTest, AnotherComputersHeadIsBranchedIntoACopy) {
  // !7_2 is the stored head; the save brings !9_3 and !9_4, another
  // computer's two edits of !7_1.
  const Group stored = Group().lastKey(L"!7_2").version(L"!7_1", L"").version(L"!7_2", L"!7_1");
  ZrRecord saved = Group()
                       .lastKey(L"!7_2")
                       .version(L"!7_1", L"")
                       .version(L"!7_2", L"!7_1")
                       .version(L"!9_3", L"!7_1")
                       .version(L"!9_4", L"!9_3")
                       .record();
  ZrRecord branch;
  std::wstring branchKey;
  ASSERT_TRUE(ZrFileGroup::resolveConflicts(saved, stored.record(), branch, branchKey));
  EXPECT_EQ(L"!9_4", branchKey);
  // Every new version is cut off; the known ones keep their chain.
  EXPECT_EQ(L"!branch", previousOf(saved, L"!9_3"));
  EXPECT_EQ(L"!branch", previousOf(saved, L"!9_4"));
  EXPECT_EQ(L"!7_1", previousOf(saved, L"!7_2"));
  EXPECT_EQ(L"!7_2", lastKeyOf(saved));
  EXPECT_EQ(ZrFileGroup::KeySet{L"!7_2"}, ZrFileGroup::getHeadRevisions(saved));
  for (const wchar_t* key : {L"!7_1", L"!7_2", L"!9_3", L"!9_4"}) EXPECT_TRUE(resolvedMark(saved, key)) << key;
  // The copy holds the branched version alone, as its only head.
  EXPECT_EQ(ZrFileGroup::KeySet{L"!9_4"}, ZrFileGroup::getHeadRevisions(branch));
  ZrRecord copied(ZrRecord::kUnbound);
  EXPECT_FALSE(ZrFileGroup::getVersionRecord(branch, L"!7_2", copied));
}

TEST(ZrFileGroupConflictsTest, UnsettledHeadsThrowWithBothRecords) {
  struct Unsettled {
    const char* name;
    Group stored;
    Group saved;
    std::wstring message;
  };
  const std::wstring id = kGroupId;
  const std::vector<Unsettled> cases = {
      {"two new heads from two other volumes", Group().lastKey(L"!7_1").version(L"!7_1", L""),
       Group().lastKey(L"!7_1").version(L"!7_1", L"").version(L"!8_2", L"!7_1").version(L"!9_2", L"!7_1"),
       L"Multiple branch candidates on dsid " + id},
      {"two heads, none of them new",
       Group().lastKey(L"!7_2").version(L"!7_1", L"").version(L"!7_2", L"!7_1").version(L"!9_2", L"!7_1"),
       Group().lastKey(L"!7_2").version(L"!7_1", L"").version(L"!7_2", L"!7_1").version(L"!9_2", L"!7_1"),
       L"Multiple head revisions on dsid " + id},
  };
  for (const Unsettled& c : cases) {
    SCOPED_TRACE(c.name);
    ZrRecord saved = c.saved.record();
    ZrRecord branch;
    std::wstring branchKey;
    try {
      ZrFileGroup::resolveConflicts(saved, c.stored.record(), branch, branchKey);
      ADD_FAILURE() << "no exception";
    } catch (const ZrFileConflictResolutionException& e) {
      EXPECT_EQ(L"ZrFileConflictResolutionExeption", e.typeName());
      EXPECT_EQ(c.message, e.message());
      EXPECT_EQ(lastKeyOf(c.stored.record()), lastKeyOf(e.getStoredRecord()));
      EXPECT_EQ(lastKeyOf(c.saved.record()), lastKeyOf(e.getSavedRecord()));
      bool found = false;
      EXPECT_EQ(id, ZrDatastoreObject::readDsIdIfPresent(e.getSavedRecord(), found).getPath());
    }
  }
}

TEST(ZrFileGroupConflictsTest, AGroupWithoutVersionsIsLeftAlone) {
  ZrRecord saved = Group().lastKey(L"!7_1").record();
  const ZrRecord before(saved);
  ZrRecord branch;
  std::wstring key;
  EXPECT_FALSE(ZrFileGroup::resolveConflicts(saved, Group().record(), branch, key));
  EXPECT_EQ(lastKeyOf(before), lastKeyOf(saved));
  EXPECT_FALSE(saved.lookupField("last_modified").isValid());
  EXPECT_EQ(L"", ZrFileGroup::getFirstHeadRevision(saved));
}

}  // namespace
}  // namespace zrfilegroupconflicts_test
