// Excising a pruned version from the head chain (ancestors marked dead, the
// follower relinked locally, the successor map kept up to date, a cycle
// stopped after a hundred steps) and localizing the versions the server
// counts as pruned.

#include "filegroup/zrversionexcision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exception/zrexception.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekey.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"

namespace zrversionexcision_test {
namespace {

// One entry of a version map. A previous key of nullopt leaves the field out, while an empty text
// stores an empty field; excision treats the two differently, so the cases need both.
struct Version {
  Version(std::wstring k, std::optional<std::wstring> p = std::nullopt, uint8_t f = 0)
      : key(std::move(k)), previous(std::move(p)), flags(f) {}
  std::wstring key;
  std::optional<std::wstring> previous;
  uint8_t flags;
};

// A "global_map" record holding the versions.
ZrRecord versionsOf(const std::vector<Version>& versions) {
  // Each version becomes a nested record under its key. The flags go on the field that holds the
  // record, not on the fields inside it, because that is where localizeObsoleteVersions reads and
  // sets them.
  ZrRecord map;
  for (const Version& v : versions) {
    ZrRecordField field = map.getField(zr::toNarrow(v.key).c_str());
    field.makeRecord();
    ZrRecord info(ZrRecord::kUnbound);
    // The field must already be a record for this to succeed; what is then written through info
    // lands in the map.
    EXPECT_TRUE(field.bindRecord(info));
    ZrRecordAccess::setInt64(info, "total_size", 1, 0);
    if (v.previous) ZrRecordAccess::setString(info, "previous_key", *v.previous, 0);
    field.setFlags(v.flags);
  }
  return map;
}

// A missing key fails the test and names the key.
ZrRecord versionOf(const ZrRecord& versions, const std::wstring& key) {
  ZrRecord version(ZrRecord::kUnbound);
  EXPECT_TRUE(versions.lookupField(zr::toNarrow(key).c_str()).getRecord(version)) << zr::toNarrow(key);
  return version;
}

bool isDead(const ZrRecord& versions, const std::wstring& key) {
  // Stays false when the field is missing, so an unmarked version counts as not dead.
  bool dead = false;
  ZrRecordAccess::getBool(versionOf(versions, key), "not_head_revision", dead);
  return dead;
}

// The follower's "local_previous_key": its text, or nothing when missing.
std::optional<std::wstring> localPrevious(const ZrRecord& versions, const std::wstring& key) {
  std::wstring text;
  const ZrRecord version = versionOf(versions, key);
  if (ZrRecordAccess::getString(version, "local_previous_key", text) != ZrRecordAccess::kFound) return std::nullopt;
  // Every link that is found is checked to carry the local flag and no other.
  EXPECT_EQ(version.lookupField("local_previous_key").getFlags(), ZrRecordField::kLocal);
  return text;
}

TEST(ZrVersionExcisionTest, ExcisesFromTheHeadChain) {
  struct Case {
    const char* name;
    std::vector<Version> versions;
    std::wstring excised;
    // The ancestors of the excised version; the excised version itself is not marked.
    std::vector<std::wstring> dead;
    std::wstring follower;  // empty: none to look at
    // nullopt means the follower got no link at all, an empty text that it got an empty one. They
    // mirror an excised version without a previous key and one whose previous key is empty.
    std::optional<std::wstring> followerLink;
    ZrSuccessorMap successorsAfter;
  };
  const std::vector<Case> cases = {
      {"middle of A <- B <- C",
       {{L"!1_1", L""}, {L"!1_2", L"!1_1"}, {L"!1_3", L"!1_2"}},
       L"!1_2",
       {L"!1_1"},
       L"!1_3",
       L"!1_1",
       {{L"!1_1", L"!1_3"}, {L"!1_2", L"!1_3"}}},
      {"first version without previous key",
       {{L"!1_1"}, {L"!1_2", L"!1_1"}, {L"!1_3", L"!1_2"}},
       L"!1_1",
       {},
       L"!1_2",
       std::nullopt,
       {{L"!1_1", L"!1_2"}, {L"!1_2", L"!1_3"}}},
      {"first version with an empty previous key",
       {{L"!1_1", L""}, {L"!1_2", L"!1_1"}, {L"!1_3", L"!1_2"}},
       L"!1_1",
       {},
       L"!1_2",
       L"",
       {{L"!1_1", L"!1_2"}, {L"!1_2", L"!1_3"}}},
      {"the head",
       {{L"!1_1", L""}, {L"!1_2", L"!1_1"}, {L"!1_3", L"!1_2"}},
       L"!1_3",
       {L"!1_1", L"!1_2"},
       L"",
       std::nullopt,
       {{L"!1_1", L"!1_2"}, {L"!1_2", L"!1_3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrRecord versions = versionsOf(c.versions);
    // Maps each version to its follower, starting from the head "!1_3": "!1_1" to "!1_2" and
    // "!1_2" to "!1_3". The head has no entry. It is built before the excision, which finds the
    // follower through it and updates it: excising "!1_2" points "!1_1" at "!1_3" and leaves the
    // entry of "!1_2" in place.
    ZrSuccessorMap successors = buildSuccessorMap(L"!1_3", versions);
    exciseVersion(versions, c.excised, successors);
    // Goes through all versions, not just the dead ones, so a mark set on the excised version or
    // its follower fails too.
    for (const Version& v : c.versions) {
      const bool expected = std::find(c.dead.begin(), c.dead.end(), v.key) != c.dead.end();
      EXPECT_EQ(isDead(versions, v.key), expected) << zr::toNarrow(v.key);
    }
    if (!c.follower.empty()) {
      EXPECT_EQ(localPrevious(versions, c.follower), c.followerLink);
    }
    EXPECT_EQ(successors, c.successorsAfter);
  }
  // An empty local link leaves the follower's effective previous key at the
  // excised version.
  ZrRecord versions = versionsOf(cases[2].versions);
  ZrSuccessorMap successors = buildSuccessorMap(L"!1_3", versions);
  exciseVersion(versions, L"!1_1", successors);
  bool ok = false;
  // The follower's own "previous_key" still names "!1_1", and an empty local link does not
  // override it.
  EXPECT_EQ(ZrFileInfo::readEffectivePreviousKey(versionOf(versions, L"!1_2"), ok), L"!1_1");
}

// A hundred ancestors are all marked; a hundred and one mean a cycle.
TEST(ZrVersionExcisionTest, StopsAfterAHundredAncestors) {
  std::vector<Version> chain = {{L"!1_0", L""}};
  // Gives 102 versions, "!1_0" to "!1_101", each following the one numbered just below it.
  for (int i = 1; i <= 101; ++i) chain.push_back({L"!1_" + std::to_wstring(i), L"!1_" + std::to_wstring(i - 1)});
  ZrRecord versions = versionsOf(chain);
  // The walk starts at the predecessor, so it marks "!1_99" down to "!1_0", exactly a hundred, and
  // not "!1_100" itself.
  markDeadRevisions(versions, L"!1_100");
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(isDead(versions, L"!1_" + std::to_wstring(i))) << i;
  EXPECT_FALSE(isDead(versions, L"!1_100"));

  // A new map is needed because the first walk has already marked "!1_0", which is expected to be
  // unmarked after the second.
  ZrRecord fresh = versionsOf(chain);
  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group"), ZR_LOG_ERROR);
  try {
    // One ancestor more than before: "!1_100" down to "!1_1" use up the hundred steps, and "!1_0"
    // is where the walk gives up.
    markDeadRevisions(fresh, L"!1_101");
    ADD_FAILURE() << "no cycle detected";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"Detected a cycle on the version history at !1_0");
  }
  // Marks made before the exception stay; the walk does not undo them.
  EXPECT_TRUE(isDead(fresh, L"!1_1"));
  EXPECT_FALSE(isDead(fresh, L"!1_0"));
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"Detected a cycle on the version history at !1_0"));

  // A real cycle ends the same way instead of walking for ever.
  ZrRecord loop = versionsOf({{L"!1_1", L"!1_2"}, {L"!1_2", L"!1_1"}});
  EXPECT_THROW(markDeadRevisions(loop, L"!1_1"), ZrRecordException);
}

TEST(ZrVersionExcisionTest, LocalizesVersionsTheServerPruned) {
  ZrRecord group;
  group.getField("global_map")
      .setRecord(versionsOf({{L"!7_2", L"", ZrRecordField::kLocal},
                             {L"!7_3"},
                             {L"!7_4", L"", ZrRecordField::kNotPersisted},
                             {L"!7_5"},
                             {L"!7_6"},
                             {L"!8_1"},
                             {L"!bad"}}),
                 0);
  ZrRecord map(ZrRecord::kUnbound);
  ASSERT_TRUE(group.getField("global_map").bindRecord(map));
  // An entry that is no record must be logged and passed over without ending the pass.
  map.getField("plain").setString(L"no version", 0);

  // The level is lowered to debug so that progress lines are captured along with errors.
  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group"), ZR_LOG_DEBUG1);
  EXPECT_FALSE(localizeObsoleteVersions(group));  // no "pruned_versions"
  ZrRecord pruned;
  // For volume 7, versions with counters up to and including 5 count as pruned. So "!7_5" is
  // localized and "!7_6" is not, while "!8_1" belongs to a volume the map does not list.
  ZrRecordAccess::setInt64(pruned, "7", 5, 0);
  // Copied while the group still lacks "pruned_versions", so this record has only the client's
  // list, and that alone must not localize anything.
  ZrRecord clientOnly(group);
  clientOnly.getField("client_pruned_versions").setRecord(pruned, ZrRecordField::kLocal);
  EXPECT_FALSE(localizeObsoleteVersions(clientOnly));

  group.getField("pruned_versions").setRecord(pruned, 0);
  EXPECT_TRUE(localizeObsoleteVersions(group));
  ZrRecord after(ZrRecord::kUnbound);
  // Read back from the group, to show that the new flags were stored there.
  ASSERT_TRUE(group.lookupField("global_map").getRecord(after));
  struct Expected {
    const char* key;
    uint8_t flags;
  };
  for (const Expected& e : std::vector<Expected>{{"!7_2", ZrRecordField::kLocal},
                                                 {"!7_3", ZrRecordField::kLocal},
                                                 {"!7_4", ZrRecordField::kNotPersisted},
                                                 {"!7_5", ZrRecordField::kLocal},
                                                 {"!7_6", 0},
                                                 {"!8_1", 0},
                                                 {"!bad", 0}}) {
    EXPECT_EQ(after.lookupField(e.key).getFlags(), e.flags) << e.key;
    // Localizing changes the flags only; the version's record stays in the map.
    EXPECT_EQ(after.lookupField(e.key).getType(), ZrValue::kRecord) << e.key;
  }
  const std::vector<std::wstring> lines = capture.lines();
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"localizeObsoleteVersions: Unable to retrieve pruned versions map"));
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"localizeObsoleteVersions: marked key :!7_3 local"));
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"localizeObsoleteVersions: encountered non-record 4 in global map"));
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"localizeObsoleteVersions : Bad file key: !bad"));

  // Only an already local version left: still a change.
  ZrRecord onlyLocal;
  onlyLocal.getField("global_map").setRecord(versionsOf({{L"!7_2", L"", ZrRecordField::kLocal}}), 0);
  onlyLocal.getField("pruned_versions").setRecord(pruned, 0);
  // True therefore does not prove that a flag was altered, only that a pruned version was met.
  EXPECT_TRUE(localizeObsoleteVersions(onlyLocal));

  ZrRecord noMap;
  EXPECT_FALSE(localizeObsoleteVersions(noMap));
}

}  // namespace
}  // namespace zrversionexcision_test
