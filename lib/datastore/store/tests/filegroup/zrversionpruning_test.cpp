// Pruning of obsolete versions: the pruning pass (deleted marks, dependent
// versions, deletion scheduling, the pruned-versions record, the prune
// history and excising), the obsolete-key test, and the filter that keeps
// pruned versions from coming back with an incoming copy of the group.

#include "filegroup/zrversionpruning.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilekey.h"
#include "filegroup/zrprunecheck.h"
#include "filegroup/zrprunehistory.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrvolumerig.h"
#include "text/zrunicode.h"

namespace zrversionpruning_test {
namespace {

// The group's path carries 12 while the version keys in the tests carry 7, 8 and 9, so a pruned
// entry filed under the group's number instead of the key's would not be found.
const ZrDsId kGroupPath(L"/zr/12/g1");
constexpr uint8_t kDeleted = ZrRecordField::kNotPersisted;

// One entry for groupOf to write. Without previous the version gets no previous_key field, while
// an empty string still writes the field; flags go on the version's field in the map, so kDeleted
// here yields a version that is already pruned.
struct Version {
  Version(std::wstring k, std::optional<std::wstring> p = std::nullopt, std::vector<std::wstring> d = {}, uint8_t f = 0)
      : key(std::move(k)), previous(std::move(p)), dependents(std::move(d)), flags(f) {}
  std::wstring key;
  std::optional<std::wstring> previous;
  std::vector<std::wstring> dependents;
  uint8_t flags;
};

// A group record at kGroupPath with the versions in "global_map" (each with
// its storage key "s" + key) and, when not empty, the last key.
ZrRecord groupOf(const std::vector<Version>& versions, const std::wstring& lastKey = L"") {
  ZrFileGroup group;
  group.setDsId(kGroupPath);
  ZrRecord record = group.getRecord();
  if (!lastKey.empty()) ZrRecordAccess::setString(record, "last_key", lastKey, 5);
  // An unbound record becomes a view of the field it is bound to: what is written through map, and
  // through info and deps below, lands in the group record that is returned.
  ZrRecord map(ZrRecord::kUnbound);
  ZrRecordField mapField = record.getField("global_map");
  if (mapField.getType() != ZrValue::kRecord) mapField.makeRecord();
  EXPECT_TRUE(mapField.bindRecord(map));
  for (const Version& v : versions) {
    ZrRecordField field = map.getField(zr::toNarrow(v.key).c_str());
    field.makeRecord();
    ZrRecord info(ZrRecord::kUnbound);
    EXPECT_TRUE(field.bindRecord(info));
    ZrRecordAccess::setString(info, "storage_key", L"s" + v.key, 0);
    if (v.previous) ZrRecordAccess::setString(info, "previous_key", *v.previous, 0);
    if (!v.dependents.empty()) {
      info.getField("dep_childs").makeRecord();
      ZrRecord deps(ZrRecord::kUnbound);
      EXPECT_TRUE(info.getField("dep_childs").bindRecord(deps));
      // The field names d0, d1 and so on only have to differ; the dependent's key is the value.
      for (size_t i = 0; i < v.dependents.size(); ++i)
        ZrRecordAccess::setString(deps, ("d" + std::to_string(i)).c_str(), v.dependents[i], 0);
    }
    field.setFlags(v.flags);
  }
  return record;
}

ZrRecord globalMapOf(const ZrRecord& group) {
  ZrRecord map(ZrRecord::kUnbound);
  EXPECT_TRUE(group.lookupField("global_map").getRecord(map));
  return map;
}

ZrRecordField versionField(const ZrRecord& group, const std::wstring& key) {
  return globalMapOf(group).lookupField(zr::toNarrow(key).c_str());
}

// Prunes the keys it was given and remembers what it was asked.
class ListCheck : public ZrPruneCheck {
 public:
  explicit ListCheck(std::set<std::wstring> prune) : m_prune(std::move(prune)) {}
  bool shouldPrune(const ZrRecord& /*group*/, const std::wstring& key) override {
    // The key is noted before the answer, so asked lists the versions that were kept as well as
    // the pruned ones, in the order of the pass.
    asked.push_back(key);
    return m_prune.count(key) != 0;
  }
  std::vector<std::wstring> asked;

 private:
  std::set<std::wstring> m_prune;
};

int64_t entryOf(const ZrRecord& pruned, const char* volume) {
  int64_t value = 0;
  EXPECT_EQ(ZrRecordAccess::getInt64(pruned, volume, value), ZrRecordAccess::kFound) << volume;
  return value;
}

// Prints the whole record so that two states of a group can be compared as text, which also shows
// an unwanted change in a field the test does not name.
std::wstring dump(const ZrRecord& record) {
  std::wostringstream out;
  record.print(out);
  return out.str();
}

class ZrVersionPruningTest : public testing::Test {
 protected:
  void SetUp() override { zrtest::prepareTypes(); }
};

// A server pass: !7_2 (in the chain !7_1 <- !7_2 <- !7_3) and its two
// dependents are marked deleted, scheduled dependents first, recorded and
// kept in the history; the chain is relinked around !7_2.
TEST_F(ZrVersionPruningTest, PrunesAVersionWithItsDependents) {
  // !9_404 is named as a dependent but has no entry in the map. The pass must step over it: it is
  // not among the deletions asked for, and it does not stop the others.
  ZrRecord group = groupOf(
      {{L"!7_1", L""}, {L"!7_2", L"!7_1", {L"!9_5", L"!9_6", L"!9_404"}}, {L"!7_3", L"!7_2"}, {L"!9_5"}, {L"!9_6"}},
      L"!7_3");
  ListCheck check({L"!7_2"});
  std::vector<std::wstring> scheduled;
  ZrRecord pruned;
  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group"), ZR_LOG_DEBUG1);
  EXPECT_TRUE(pruneObsoleteVersions(
      group, check,
      [&](const ZrRecord& g, const ZrRecord& version, const std::wstring& key) {
        EXPECT_EQ(ZrDatastoreObject::readDsId(g), kGroupPath);
        std::wstring storage;
        ZrRecordAccess::getString(version, "storage_key", storage);
        EXPECT_EQ(storage, L"s" + key);
        scheduled.push_back(key);
      },
      pruned, /*keepHistory=*/true));

  // Each of the five versions is put to the check once, including the two that go as dependents of
  // !7_2.
  EXPECT_EQ(check.asked, (std::vector<std::wstring>{L"!7_1", L"!7_2", L"!7_3", L"!9_5", L"!9_6"}));
  EXPECT_EQ(scheduled, (std::vector<std::wstring>{L"!9_5", L"!9_6", L"!7_2"}));
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"Pruning " + kGroupPath.getPath() + L":!7_2"));
  for (const wchar_t* key : {L"!7_2", L"!9_5", L"!9_6"}) {
    SCOPED_TRACE(zr::toNarrow(key));
    EXPECT_EQ(versionField(group, key).getFlags(), kDeleted);
    EXPECT_EQ(versionField(group, key).getType(), ZrValue::kRecord);
  }
  EXPECT_EQ(versionField(group, L"!7_1").getFlags(), 0);
  // The key !7_2 splits into volume 7 and version 2, which becomes the entry "7" with the value 2.
  EXPECT_EQ(entryOf(pruned, "7"), 2);
  EXPECT_FALSE(pruned.lookupField("9").isValid());  // dependents are not recorded
  // With !7_2 deleted, !7_1 has lost the version that named it as previous. It must still not
  // count as a head, which the not_head_revision mark checked below records.
  EXPECT_EQ(ZrFileGroup::getHeadRevisions(group), ZrFileGroup::KeySet{L"!7_3"});

  ZrRecord first(ZrRecord::kUnbound);
  ASSERT_TRUE(ZrFileGroup::getVersionRecord(group, L"!7_1", first));
  bool dead = false;
  EXPECT_EQ(ZrRecordAccess::getBool(first, "not_head_revision", dead), ZrRecordAccess::kFound);
  EXPECT_TRUE(dead);
  ZrRecord head(ZrRecord::kUnbound);
  ASSERT_TRUE(ZrFileGroup::getVersionRecord(group, L"!7_3", head));
  EXPECT_EQ(head.lookupField("local_previous_key").getFlags(), ZrRecordField::kLocal);

  ZrRecord history(ZrRecord::kUnbound);
  ASSERT_TRUE(group.lookupField("prune_history").getRecord(history));
  // The history gives its slots as an optional list, so it is tested before use; slot 0 holds the
  // record of the pruned version, recognised by its storage key.
  const std::optional<std::vector<ZrRecord>> slots = ZrPruneHistory::getVector(history);
  ASSERT_TRUE(slots);
  std::wstring storage;
  ZrRecordAccess::getString(slots->at(0), "storage_key", storage);
  EXPECT_EQ(storage, L"s!7_2");
}

// A client pass (no deletions, no history) and passes that change nothing.
TEST_F(ZrVersionPruningTest, ClientPassesAndPassesThatPruneNothing) {
  const std::vector<Version> versions = {{L"!7_1", L""}, {L"!7_2", L"!7_1"}};
  {
    SCOPED_TRACE("client");
    ZrRecord group = groupOf(versions, L"!7_2");
    ListCheck check({L"!7_1"});
    ZrRecord pruned;
    // With an empty scheduler and no history the pass still marks the version and records it, so
    // neither is a condition for pruning.
    EXPECT_TRUE(pruneObsoleteVersions(group, check, {}, pruned, false));
    EXPECT_FALSE(group.lookupField("prune_history").isValid());
    EXPECT_EQ(versionField(group, L"!7_1").getFlags(), kDeleted);
    EXPECT_EQ(entryOf(pruned, "7"), 1);
  }
  {
    SCOPED_TRACE("the check keeps everything");
    ZrRecord group = groupOf(versions, L"!7_2");
    const std::wstring before = dump(group);
    ListCheck check({});
    ZrRecord pruned;
    bool scheduled = false;
    EXPECT_FALSE(pruneObsoleteVersions(
        group, check, [&](const ZrRecord&, const ZrRecord&, const std::wstring&) { scheduled = true; }, pruned, true));
    EXPECT_EQ(check.asked.size(), 2u);
    EXPECT_FALSE(scheduled);
    EXPECT_EQ(dump(group), before);
    EXPECT_EQ(pruned.usedFieldCount(), 0u);
  }
  {
    SCOPED_TRACE("no global map");
    ZrRecord group;
    ZrDatastoreObject::writeDsId(group, kGroupPath);
    zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group"), ZR_LOG_DEBUG1);
    ListCheck check({L"!7_1"});
    ZrRecord pruned;
    EXPECT_FALSE(pruneObsoleteVersions(group, check, {}, pruned, true));
    EXPECT_TRUE(check.asked.empty());
    EXPECT_TRUE(zrtest::anyLineContains(
        capture.lines(), L"Unable to retrieve global map in pruneObsoleteVersions " + kGroupPath.getPath()));
  }
}

// Deleted versions are offered again and pruned again; a key that does not
// parse throws and leaves the group as it was, with no deletion asked for.
TEST_F(ZrVersionPruningTest, DeletedVersionsAreOfferedAgainAndBadKeysThrow) {
  ZrRecord group = groupOf({{L"!7_1", L""}, {L"!7_2", L"!7_1"}}, L"!7_2");
  std::vector<std::wstring> scheduled;
  const ZrDeletionScheduler schedule = [&](const ZrRecord&, const ZrRecord&, const std::wstring& key) {
    scheduled.push_back(key);
  };
  ZrRecord pruned;
  ListCheck first({L"!7_1"});
  ASSERT_TRUE(pruneObsoleteVersions(group, first, schedule, pruned, false));
  ListCheck second({L"!7_1"});
  // The second pass returns true although !7_1 is already marked, and it asks for the deletion
  // again, so a scheduler has to cope with the same key more than once.
  EXPECT_TRUE(pruneObsoleteVersions(group, second, schedule, pruned, false));
  EXPECT_EQ(second.asked, (std::vector<std::wstring>{L"!7_1", L"!7_2"}));
  EXPECT_EQ(scheduled, (std::vector<std::wstring>{L"!7_1", L"!7_1"}));
  EXPECT_EQ(versionField(group, L"!7_1").getFlags(), kDeleted);

  ZrRecord bad = groupOf({{L"!7_1", L""}, {L"!7_x", L"!7_1"}}, L"!7_x");
  const std::wstring before = dump(bad);
  // Both keys are on the list, so !7_1 is due for pruning in the same pass in which !7_x, whose
  // version part is no number, throws.
  ListCheck check({L"!7_1", L"!7_x"});
  scheduled.clear();
  EXPECT_THROW(pruneObsoleteVersions(bad, check, schedule, pruned, true), ZrFileKeyFormatException);
  EXPECT_EQ(dump(bad), before);
  // !7_1 is given back with its contents: no deletion is asked for.
  EXPECT_TRUE(scheduled.empty());
}

TEST_F(ZrVersionPruningTest, PrunedVersionsOnlyGrow) {
  EXPECT_EQ(formatVolumeId(0), "0");
  EXPECT_EQ(formatVolumeId(4294967295u), "4294967295");
  ZrRecord pruned;
  recordPrunedVersion(pruned, 7, 10);
  // 4 is below the recorded 10 and is ignored; the 12 that follows is above it and replaces it.
  recordPrunedVersion(pruned, 7, 4);
  EXPECT_EQ(entryOf(pruned, "7"), 10);
  recordPrunedVersion(pruned, 7, 12);
  EXPECT_EQ(entryOf(pruned, "7"), 12);
  // Entries compare unsigned: the highest counter is never lowered.
  recordPrunedVersion(pruned, 8, UINT64_MAX);
  // The entry is read back as a signed 64-bit number, where UINT64_MAX appears as -1. A signed
  // comparison would find 5 greater and lower the entry.
  recordPrunedVersion(pruned, 8, 5);
  EXPECT_EQ(static_cast<uint64_t>(entryOf(pruned, "8")), UINT64_MAX);
}

TEST_F(ZrVersionPruningTest, ObsoleteKeys) {
  ZrRecord group = groupOf({});
  ZrRecord pruned;
  recordPrunedVersion(pruned, 7, 10);
  recordPrunedVersion(pruned, 8, UINT64_MAX);
  struct Case {
    const wchar_t* key;
    bool obsolete;
  };
  // With 10 recorded for volume 7 the bound is inclusive: 10 and 3 are obsolete, 11 is not. Volume
  // 9 has no entry. A key without the leading mark, with a version that is no number or with no
  // text is reported as not obsolete, without an exception.
  for (const Case& c : std::vector<Case>{{L"!7_10", true},
                                         {L"!7_3", true},
                                         {L"!7_11", false},
                                         {L"!9_1", false},
                                         {L"!8_18446744073709551615", true},
                                         {L"!7_x", false},
                                         {L"7_3", false},
                                         {L"", false}}) {
    SCOPED_TRACE(zr::toNarrow(c.key));
    EXPECT_FALSE(ZrFileGroup::isObsoleteKey(c.key, group));  // no "pruned_versions" yet
    // Works on a copy, since the expectation above needs group without this field in each round; a
    // write that reached the original would make the next round fail.
    ZrRecord withPruned(group);
    withPruned.getField("pruned_versions").setRecord(pruned, 0);
    EXPECT_EQ(ZrFileGroup::isObsoleteKey(c.key, withPruned), c.obsolete);
    // The client's own record is not what the test reads.
    ZrRecord clientOnly(group);
    clientOnly.getField("client_pruned_versions").setRecord(pruned, ZrRecordField::kLocal);
    EXPECT_FALSE(ZrFileGroup::isObsoleteKey(c.key, clientOnly));
  }
}

TEST_F(ZrVersionPruningTest, FilterKeepsPrunedVersionsFromComingBack) {
  ZrRecord pruned;
  // Versions of volume 7 up to 3 count as pruned. Of the incoming ones, !7_1, !7_2 and !7_3 fall
  // under that, !7_4 lies above it and !8_1 has no entry.
  recordPrunedVersion(pruned, 7, 3);
  // The stored copy knows !7_2, even if only as deleted, and !7_3, so the filter leaves both
  // alone. !7_1 is covered by the entry and missing here, which makes it the one to stop.
  const ZrRecord stored = groupOf({{L"!7_2", L"", {}, kDeleted}, {L"!7_3", L"!7_2"}});
  ZrRecord incoming = groupOf({{L"!7_1", L""}, {L"!7_2", L"!7_1"}, {L"!7_3", L"!7_2"}, {L"!7_4", L"!7_3"}, {L"!8_1"}});
  ZrRecord incomingMap(ZrRecord::kUnbound);
  ASSERT_TRUE(incoming.getField("global_map").bindRecord(incomingMap));
  // A field of the map that is not a record is logged, and the call still returns true.
  incomingMap.getField("plain").setString(L"no version", 0);

  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group"), ZR_LOG_DEBUG1);
  EXPECT_TRUE(filterPrunedVersions(stored, incoming, pruned));
  // A stopped version loses its contents as well as getting the mark, unlike one marked by
  // pruneObsoleteVersions, which stays a record.
  EXPECT_EQ(versionField(incoming, L"!7_1").getType(), ZrValue::kNull);
  EXPECT_EQ(versionField(incoming, L"!7_1").getFlags(), kDeleted);
  for (const wchar_t* kept : {L"!7_2", L"!7_3", L"!7_4", L"!8_1"}) {
    SCOPED_TRACE(zr::toNarrow(kept));
    EXPECT_EQ(versionField(incoming, kept).getType(), ZrValue::kRecord);
    EXPECT_EQ(versionField(incoming, kept).getFlags(), 0);
  }
  const std::wstring id = kGroupPath.getPath();
  EXPECT_EQ(zrtest::countLinesContaining(capture.lines(), L"Avoiding revivification of file key"), 1u);
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"Avoiding revivification of file key !7_1 in " + id));
  EXPECT_TRUE(
      zrtest::anyLineContains(capture.lines(), L"filterPrunedVersions: encountered non-record 4 in global map " + id));

  // A key that does not parse ends the pass; what was marked stays marked.
  ZrRecord broken = groupOf({{L"!7_1", L""}, {L"!bad", L""}});
  // The stored group has an empty map, so !7_1 is unknown there and gets marked. The parse error
  // of !bad is logged, not thrown, and the result is still true, as the group was changed.
  EXPECT_TRUE(filterPrunedVersions(groupOf({}), broken, pruned));
  EXPECT_EQ(versionField(broken, L"!7_1").getFlags(), kDeleted);
  EXPECT_TRUE(
      zrtest::anyLineContains(capture.lines(), L"Error in filterPrunedVersions " + id + L": Bad file key: !bad"));

  // Without either map nothing happens.
  ZrRecord noMap;
  ZrDatastoreObject::writeDsId(noMap, kGroupPath);
  EXPECT_FALSE(filterPrunedVersions(stored, noMap, pruned));
  EXPECT_FALSE(filterPrunedVersions(noMap, incoming, pruned));
  EXPECT_TRUE(
      zrtest::anyLineContains(capture.lines(), L"Unable to retrieve new global map in filterPrunedVersions " + id));
  EXPECT_TRUE(
      zrtest::anyLineContains(capture.lines(), L"Unable to retrieve original global map in filterPrunedVersions" + id));
}

}  // namespace
}  // namespace zrversionpruning_test
