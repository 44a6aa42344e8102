/*
 * Runs ZrRecord::mergeRecords on small hand-built records and checks what TO holds afterwards,
 * what the conflict logger wrote and, for larger records, the serialized bytes. The helpers at the
 * top build integer fields and sub-records with chosen flags and revisions, and infoOf supplies
 * the merge type and volume. Most tests attach a log capture to the conflict logger before
 * merging, because the decision and its reason show up only there. The level of that capture also
 * matters to the merge itself: fields that exist only in FROM take a shorter path when decisions
 * are not logged, so several tests run at two levels.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "record/zrcontigbuf.h"
#include "record/zrmergeinfo.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrrecordlayout.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"

namespace zrrecordmerge_test {
namespace {

// Becomes the third number of the revision of a dirty field that is taken over. The expected
// revisions and log lines spell it out as 12, and the hashes of the merged bytes depend on it, so
// a new value here means new expectations throughout.
constexpr uint32_t kVolume = 12;

// The captures below all attach to this logger, so the name has to be the one the merge logs its
// decisions under; with another name the captured lists would stay empty.
ZrLogger* conflicts() { return zrGetLogger(L"framework.record.conflicts"); }

// What an integer field of a test record holds.
struct IntField {
  int64_t value;
  uint8_t flags;
  // Four numbers that the merge reads as two pairs. A third number of 0 marks the field as dirty,
  // that is, changed but not yet stamped with a volume: {9, 4, 0, 4} is dirty, {9, 4, 12, 4} is
  // not.
  ZrFieldRevision revision;
};

// getField adds the field when the record lacks it, unlike lookupField, which the checks use so
// that looking for a field cannot create it.
void putField(ZrRecord& record, const char* name, const IntField& contents) {
  ZrRecordField field = record.getField(name);
  field.setInt64(contents.value, contents.flags);
  field.setRevision(contents.revision);
}

// Makes the field a sub-record and binds sub to it (changes land in record).
void bindSubRecord(ZrRecord& record, const char* name, uint8_t flags, const ZrFieldRevision& revision, ZrRecord& sub) {
  // The field is turned into a record before sub is bound to it. Callers pass sub as kUnbound and
  // may fill it after this returns, since it then writes through to record.
  ZrRecordField field = record.getField(name);
  field.makeRecord();
  field.setFlags(flags);
  field.setRevision(revision);
  field.bindRecord(sub);
}

// A sub-record field holding one integer field.
void putSubField(ZrRecord& record, const char* name, uint8_t flags, const ZrFieldRevision& revision,
                 const char* innerName, const IntField& inner) {
  // This handle may go out of scope at the end: the inner field was written into record through
  // the binding, not kept in sub.
  ZrRecord sub(ZrRecord::kUnbound);
  bindSubRecord(record, name, flags, revision, sub);
  putField(sub, innerName, inner);
}

int64_t valueOf(const ZrRecord& record, const char* name) {
  // No test stores -1, so a lookup that writes nothing to v cannot be mistaken for a stored value.
  int64_t v = -1;
  record.lookupField(name).getInt64(v);
  return v;
}

// Leaves the other members as constructed. In particular refused is not pointed at anything, and a
// merge that meets a clean field missing from TO then throws.
ZrMergeInfo infoOf(int32_t type) {
  ZrMergeInfo info;
  info.type = type;
  info.volumeId = kVolume;
  return info;
}

// The decision line of a top-level field named "f".
std::wstring decision(bool accepted, const std::wstring& reason) {
  // Names are right-aligned in ten columns, hence nine spaces before the one-letter name. A
  // sub-record's fields get four more columns for their level.
  return L"         f: " + std::wstring(accepted ? L"accepted" : L"rejected") + L" because " + reason;
}

// Compares whole lines, so padding, wording and trailing spaces in an expected line all count.
bool contains(const std::vector<std::wstring>& lines, const std::wstring& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Each row merges a single field "f" and names the rule that should decide it. Checking the reason
// as well as the outcome tells apart rules that would both accept or both reject the row. FROM
// holds 2 and TO holds 1, so the value left in TO shows which side won.
TEST(ZrRecordMergeTest, FieldDecisionsByMergeType) {
  using R = ZrFieldRevision;
  constexpr uint8_t L = ZrRecordField::kLocal;
  constexpr uint8_t M = ZrRecordField::kManuallyResolved;
  // The type selects the set of rules. The plain number 1 is merged as a local save too, as the
  // second row shows, and 7 belongs to no set and is rejected as unknown.
  constexpr int32_t kSave = ZrMergeInfo::kLocalSave, kUp = ZrMergeInfo::kSyncUpload, kDown = ZrMergeInfo::kSyncDownload;
  // For a download, a first pair equal to TO's means the change is already there: {5, 7, 5, 7}
  // against {5, 7, 12, 9} is a re-download and rejected. Otherwise a different third number, 5
  // against 3, is accepted as another client's change. With the same third number the fourth
  // decides: 5 against 5 is accepted, 4 against 5 is rejected as old.
  struct Case {
    int32_t type;
    IntField from;               // value 2
    // Empty when TO lacks the field. Only accepted rows may leave it empty, because the flags
    // check below reads it for rejected ones.
    std::optional<IntField> to;  // value 1
    bool accepted;
    // For an upload, two equal pairs in FROM, as in {3, 5, 3, 5}, mean the client changed nothing.
    // FROM's first pair equal to TO's second, {3, 2} in both, means the change builds on what the
    // server holds. Failing that the third numbers are compared: 5 against 3 is rejected, while 3
    // against 3 leaves it to the fourth, where 7 against 7 is rejected and 8 against 7 accepted.
    std::wstring reason;
    // A dirty field keeps TO's first pair, takes the merge's volume and adds one to TO's fourth
    // number: {5, 7, 0, 7} over {4, 1, 3, 2} gives {4, 1, 12, 3}. A clean download puts FROM's
    // second pair in both places, so {3, 1, 3, 5} becomes {3, 5, 3, 5}. A clean upload keeps TO's
    // first pair, or zeros without a TO field, and takes FROM's second: {4, 1, 3, 8} over {2, 2,
    // 3, 7} gives {2, 2, 3, 8}.
    R revision;  // TO's revision afterwards
  } cases[] = {
      // Local save.
      {kSave, {2, 0, {9, 4, 0, 4}}, IntField{1, 0, {9, 4, 12, 4}}, true, L"dirty", {9, 4, 12, 5}},
      {1, {2, 0, {9, 4, 0, 4}}, IntField{1, 0, {9, 4, 12, 4}}, true, L"dirty", {9, 4, 12, 5}},
      {kSave, {2, 0, {0, 0, 0, 0}}, std::nullopt, true, L"dirty", {0, 0, 12, 1}},
      {kSave, {2, M, {0, 0, 0, 0}}, IntField{1, 0, {1, 1, 1, 1}}, false, L"memory is manually resolved", {1, 1, 1, 1}},
      {kSave, {2, 0, {0, 0, 0, 0}}, IntField{1, M, {1, 1, 1, 1}}, false, L"server is manually resolved", {1, 1, 1, 1}},
      {kSave, {2, 0, {3, 3, 3, 3}}, IntField{1, 0, {1, 1, 1, 1}}, false, L"not dirty", {1, 1, 1, 1}},
      // Sync download.
      {kDown, {2, L, {5, 7, 5, 7}}, IntField{1, 0, {4, 1, 3, 2}}, false, L"server is local", {4, 1, 3, 2}},
      {kDown, {2, M, {5, 7, 5, 7}}, IntField{1, 0, {4, 1, 3, 2}}, false, L"server is manually resolved", {4, 1, 3, 2}},
      {kDown, {2, 0, {5, 7, 0, 7}}, IntField{1, 0, {4, 1, 3, 2}}, true, L"dirty", {4, 1, 12, 3}},
      {kDown, {2, 0, {5, 7, 5, 7}}, std::nullopt, true, L"not on client", {5, 7, 5, 7}},
      {kDown, {2, 0, {5, 7, 5, 7}}, IntField{1, M, {4, 1, 3, 2}}, false, L"client is manually resolved", {4, 1, 3, 2}},
      {kDown, {2, 0, {5, 7, 5, 7}}, IntField{1, L, {4, 1, 3, 2}}, false, L"client is local", {4, 1, 3, 2}},
      {kDown, {2, 0, {5, 7, 5, 7}}, IntField{1, 0, {5, 7, 12, 9}}, false, L"sync re-download", {5, 7, 12, 9}},
      {kDown,
       {2, 0, {5, 7, 5, 7}},
       IntField{1, 0, {4, 1, 3, 2}},
       true,
       L"sync download of change from different client",
       {5, 7, 5, 7}},
      {kDown,
       {2, 0, {3, 1, 3, 5}},
       IntField{1, 0, {2, 2, 3, 5}},
       true,
       L"sync download of latest client version",
       {3, 5, 3, 5}},
      {kDown,
       {2, 0, {3, 1, 3, 4}},
       IntField{1, 0, {2, 2, 3, 5}},
       false,
       L"sync download of old client version",
       {2, 2, 3, 5}},
      // Sync upload.
      {kUp, {2, L, {3, 2, 3, 5}}, IntField{1, 0, {3, 2, 3, 2}}, false, L"client is local", {3, 2, 3, 2}},
      {kUp, {2, M, {1, 1, 2, 2}}, IntField{1, 0, {1, 1, 3, 3}}, true, L"client is manually resolved", {1, 1, 2, 2}},
      {kUp, {2, 0, {3, 2, 0, 5}}, IntField{1, 0, {3, 2, 3, 2}}, true, L"dirty", {3, 2, 12, 3}},
      {kUp, {2, 0, {3, 2, 3, 5}}, std::nullopt, true, L"not on server", {0, 0, 3, 5}},
      {kUp, {2, 0, {3, 2, 3, 5}}, IntField{1, M, {3, 2, 3, 2}}, true, L"server is manually resolved", {3, 2, 3, 5}},
      {kUp, {2, 0, {3, 2, 3, 5}}, IntField{1, L, {3, 2, 3, 2}}, false, L"server is local", {3, 2, 3, 2}},
      {kUp, {2, 0, {3, 5, 3, 5}}, IntField{1, 0, {3, 2, 3, 2}}, false, L"client is unchanged", {3, 2, 3, 2}},
      {kUp,
       {2, 0, {3, 2, 3, 5}},
       IntField{1, 0, {3, 2, 3, 2}},
       true,
       L"client is based on server and made a change",
       {3, 2, 3, 5}},
      {kUp,
       {2, 0, {4, 1, 5, 6}},
       IntField{1, 0, {3, 2, 3, 2}},
       false,
       L"client is older than server (different master volume)",
       {3, 2, 3, 2}},
      {kUp,
       {2, 0, {4, 1, 3, 7}},
       IntField{1, 0, {2, 2, 3, 7}},
       false,
       L"server is based on client volume and client version is not newer",
       {2, 2, 3, 7}},
      {kUp,
       {2, 0, {4, 1, 3, 8}},
       IntField{1, 0, {2, 2, 3, 7}},
       true,
       L"server is based on client volume and client version is newer",
       {2, 2, 3, 8}},
      // Anything else takes nothing over.
      {7, {2, 0, {0, 0, 0, 0}}, IntField{1, 0, {1, 1, 1, 1}}, false, L"unknown", {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ZrRecord from;
    ZrRecord to;
    putField(from, "f", c.from);
    if (c.to) putField(to, "f", *c.to);
    const ZrRecord fromBefore(from);

    // Decision lines are written at this level; at ZR_LOG_DEBUG1 there would be nothing to
    // compare.
    zrtest::LogCapture capture(conflicts(), ZR_LOG_DEBUG2);
    ZrRecord::mergeRecords(from, to, infoOf(c.type));

    EXPECT_TRUE(contains(capture.messages(), decision(c.accepted, c.reason)));
    const ZrRecordField field = to.lookupField("f");
    ASSERT_EQ(field.isValid(), c.accepted || c.to.has_value());
    EXPECT_EQ(valueOf(to, "f"), c.accepted ? 2 : 1);
    EXPECT_EQ(field.getRevision(), c.revision);
    // Flags travel with an accepted value and stay TO's otherwise.
    EXPECT_EQ(field.getFlags(), c.accepted ? c.from.flags : c.to->flags);
    // FROM is never changed.
    EXPECT_EQ(from.lookupField("f").getRevision(), fromBefore.lookupField("f").getRevision());
  }
}

// Pins the complete log of a one-field merge, line by line and in order: the frame, both records
// before, the decision with its details, and TO afterwards.
TEST(ZrRecordMergeTest, FramesTheMergeAndLogsDetails) {
  ZrRecord from;
  ZrRecord to;
  from.setObjectTypePath(L"ZrThing", false);
  putField(from, "f", {2, 0, {9, 4, 0, 4}});
  putField(to, "f", {1, 0, {9, 4, 12, 4}});

  zrtest::LogCapture capture(conflicts(), ZR_LOG_DEBUG3);
  ZrRecord::mergeRecords(from, to, infoOf(ZrMergeInfo::kLocalSave));
  const std::vector<std::wstring> m = capture.messages();
  // Stops the test here on a different count, since the lines below are read by index.
  ASSERT_EQ(m.size(), 11u);
  EXPECT_EQ(m[0], L"*** begin conflict resolution ***");
  EXPECT_EQ(m[1], L"  type: 0");
  EXPECT_EQ(m[2], L"vol-id: 12");
  EXPECT_EQ(m[3], L"  FROM: [record \n\totype='ZrThing'\n\tf='[value int 2]''[ flags=0]'.9.4.0.4\n]");
  EXPECT_EQ(m[4], L"    TO: [record \n\totype=''\n\tf='[value int 1]''[ flags=0]'.9.4.12.4\n]");
  EXPECT_EQ(m[5], L"         f: accepted because dirty");
  EXPECT_EQ(m[6], L"         f:     new info is 9.4.12.5");
  EXPECT_EQ(m[7], L"         f:     new value is [value int 2]");
  // Written for a plain integer field too: the question of recursing is asked after the decision,
  // whatever the field holds.
  EXPECT_EQ(m[8], L"         f: - not recursing into because TO or FROM field is not a record ");
  // TO has taken FROM's object type.
  EXPECT_EQ(m[9], L"    TO: [record \n\totype='ZrThing'\n\tf='[value int 2]''[ flags=0]'.9.4.12.5\n]");
  EXPECT_EQ(m[10], L"*** end conflict resolution ***");
  EXPECT_EQ(to.getObjectTypePath(), L"ZrThing");
  // Nothing is composed above the logger's level.
  capture.clear();
  // Lowers the level while the capture is still attached. FROM's field is still dirty, so this
  // merge does take it over again, and an empty list means that it did so without writing a line.
  conflicts()->setLevel(ZR_LOG_DEBUG1);
  ZrRecord::mergeRecords(from, to, infoOf(ZrMergeInfo::kLocalSave));
  EXPECT_TRUE(capture.lines().empty());
}

// "b" is clean, its third number being 1, and TO has no "b". A local save cannot explain that
// state and throws, and the merge does not roll back what it has already done.
TEST(ZrRecordMergeTest, CleanInMemoryFieldMissingFromStoreThrowsAfterEarlierFields) {
  ZrRecord from;
  ZrRecord to;
  putField(from, "a", {2, 0, {0, 0, 0, 0}});
  putField(from, "b", {3, 0, {1, 1, 1, 1}});
  zrtest::LogCapture capture(conflicts(), ZR_LOG_DEBUG2);
  try {
    ZrRecord::mergeRecords(from, to, infoOf(ZrMergeInfo::kLocalSave));
    FAIL() << "no exception";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"in-memory field 'b' not dirtied, and does not exist in new record");
  }
  // "a" was merged before the failure; the closing lines are not written.
  EXPECT_EQ(valueOf(to, "a"), 2);
  // Reading back() relies on the list not being empty, which holds because the merge of "a" has
  // logged its decision by then.
  EXPECT_NE(capture.messages().back(), L"*** end conflict resolution ***");
}

// "b" is refused between two dirty fields. The merge has to go on past it, so "c" must arrive, and
// the caller learns of the refusal only through the flag.
TEST(ZrRecordMergeTest, ACallerThatAsksIsToldOfACleanFieldInsteadOfAThrow) {
  // With and without decision lines (the short way for new fields).
  for (const int level : {ZR_LOG_DEBUG2, ZR_LOG_DEBUG1}) {
    ZrRecord from;
    ZrRecord to;
    putField(from, "a", {2, 0, {0, 0, 0, 0}});
    putField(from, "b", {3, 0, {1, 1, 1, 1}});
    putField(from, "c", {4, 0, {0, 0, 0, 0}});
    zrtest::LogCapture capture(conflicts(), level);
    bool refused = false;
    ZrMergeInfo info = infoOf(ZrMergeInfo::kLocalSave);
    // Setting the pointer is what turns the throw into a report. The merge writes through it, so
    // the bool has to outlive the call.
    info.refused = &refused;
    EXPECT_NO_THROW(ZrRecord::mergeRecords(from, to, info));
    EXPECT_TRUE(refused) << level;
    EXPECT_FALSE(to.lookupField("b").isValid()) << level;
    EXPECT_EQ(valueOf(to, "c"), 4) << level;
  }
}

// The names alternate between the two records, so both are walked in step: each new field has to
// be inserted between or after fields already in TO, and the result must stay sorted by name.
TEST(ZrRecordMergeTest, WalksBothRecordsInNameOrder) {
  ZrRecord from;
  ZrRecord to;
  putField(from, "a", {1, 0, {0, 0, 0, 0}});
  putField(from, "c", {3, 0, {0, 0, 0, 0}});
  putField(from, "e", {5, 0, {0, 0, 0, 0}});
  putField(to, "b", {20, 0, {4, 4, 4, 4}});
  putField(to, "d", {40, 0, {4, 4, 4, 4}});

  zrtest::LogCapture capture(conflicts(), ZR_LOG_DEBUG2);
  ZrRecord::mergeRecords(from, to, infoOf(ZrMergeInfo::kLocalSave));

  std::vector<std::wstring> decisions;
  for (const auto& m : capture.messages()) {
    // Keeps the accepted and skipped lines and drops the frame around them.
    if (m.find(L"because") != std::wstring::npos) decisions.push_back(m);
  }
  const std::vector<std::wstring> expected = {
      L"         a: accepted because dirty", L"         b: skipped because not in FROM",
      L"         c: accepted because dirty", L"         d: skipped because not in FROM",
      L"         e: accepted because dirty",
  };
  EXPECT_EQ(decisions, expected);
  ASSERT_EQ(to.usedFieldCount(), 5u);
  const char* names[] = {"a", "b", "c", "d", "e"};
  const int64_t values[] = {1, 20, 3, 40, 5};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_STREQ(to.fieldAt(i).getName(), names[i]);
    EXPECT_EQ(valueOf(to, names[i]), values[i]);
  }
  // A field that only TO has keeps its revision untouched, while the new "e" gets volume 12 and
  // starts counting at 1.
  EXPECT_EQ(to.lookupField("b").getRevision(), (ZrFieldRevision{4, 4, 4, 4}));
  EXPECT_EQ(to.lookupField("e").getRevision(), (ZrFieldRevision{0, 0, 12, 1}));
}

// The decision about a sub-record field and the merge of what lies inside it are separate steps.
// Rejecting the field keeps TO's flags and revision for it but does not stop the inner merge; in a
// sync, the local flag does.
TEST(ZrRecordMergeTest, SubRecordsMergeFieldByFieldUnlessLocalInSync) {
  // FROM s (re-download: rejected) holds a new field; TO s holds x. The
  // sub-record is still merged inside.
  ZrRecord from;
  ZrRecord to;
  ZrRecord fromSub(ZrRecord::kUnbound);
  // The first pair {5, 7} is the same on both sides, which makes "s" a re-download, while the
  // field inside carries {5, 8} and is unknown to TO.
  bindSubRecord(from, "s", 0, {5, 7, 5, 7}, fromSub);
  putField(fromSub, "fifteen_chars_x", {9, 0, {5, 8, 5, 8}});
  ZrRecord toSub(ZrRecord::kUnbound);
  bindSubRecord(to, "s", 0, {5, 7, 12, 9}, toSub);
  putField(toSub, "x", {1, 0, {2, 2, 2, 2}});

  zrtest::LogCapture capture(conflicts(), ZR_LOG_DEBUG3);
  ZrRecord::mergeRecords(from, to, infoOf(ZrMergeInfo::kSyncDownload));
  const auto m = capture.messages();
  EXPECT_TRUE(contains(m, L"         s: rejected because sync re-download"));
  EXPECT_TRUE(contains(m, L"         s: recursing"));
  EXPECT_TRUE(contains(m, L"    fifteen_chars_x: accepted because not on client"));
  // Thirteen spaces: four for the level and nine to right-align "x" in ten columns.
  EXPECT_TRUE(contains(m, L"             x: skipped because not in FROM"));
  ZrRecord merged(ZrRecord::kUnbound);
  ASSERT_TRUE(to.lookupField("s").getRecord(merged));
  EXPECT_EQ(valueOf(merged, "fifteen_chars_x"), 9);
  EXPECT_EQ(merged.lookupField("fifteen_chars_x").getRevision(), (ZrFieldRevision{5, 8, 5, 8}));
  EXPECT_EQ(valueOf(merged, "x"), 1);
  EXPECT_EQ(to.lookupField("s").getRevision(), (ZrFieldRevision{5, 7, 12, 9}));

  // A local sub-record is neither taken over nor entered by a sync merge...
  for (int32_t type : {ZrMergeInfo::kSyncDownload, ZrMergeInfo::kSyncUpload}) {
    ZrRecord localFrom;
    ZrRecord localTo;
    putSubField(localFrom, "s", ZrRecordField::kLocal, {5, 8, 5, 8}, "x", {9, 0, {5, 8, 5, 8}});
    putSubField(localTo, "s", 0, {5, 7, 5, 7}, "x", {1, 0, {5, 7, 5, 7}});
    // The capture from the first merge is still in use, so older lines are dropped; otherwise the
    // upload round could pass on the line the download round left behind.
    capture.clear();
    ZrRecord::mergeRecords(localFrom, localTo, infoOf(type));
    EXPECT_TRUE(contains(capture.messages(), L"         s: - not recursing into because TO or FROM field is local "));
    ZrRecord kept(ZrRecord::kUnbound);
    localTo.lookupField("s").getRecord(kept);
    EXPECT_EQ(valueOf(kept, "x"), 1);
  }
  // ...but a local save enters it.
  ZrRecord saveFrom;
  ZrRecord saveTo;
  putSubField(saveFrom, "s", ZrRecordField::kLocal, {0, 0, 0, 0}, "x", {9, 0, {0, 0, 0, 0}});
  putSubField(saveTo, "s", ZrRecordField::kLocal, {1, 1, 12, 1}, "x", {1, 0, {1, 1, 12, 1}});
  ZrRecord::mergeRecords(saveFrom, saveTo, infoOf(ZrMergeInfo::kLocalSave));
  ZrRecord saved(ZrRecord::kUnbound);
  saveTo.lookupField("s").getRecord(saved);
  EXPECT_EQ(valueOf(saved, "x"), 9);
  // The inner field follows the ordinary rule for dirty fields: TO's {1, 1, 12, 1} keeps its first
  // pair and counts from 1 to 2.
  EXPECT_EQ(saved.lookupField("x").getRevision(), (ZrFieldRevision{1, 1, 12, 2}));
}

// TO starts without "s", so the merge has to create the sub-record, carry over its flags and
// object type, and then merge the inner field into it.
TEST(ZrRecordMergeTest, NewSubRecordIsCreatedAndFilled) {
  ZrRecord from;
  ZrRecord to;
  ZrRecord fromSub(ZrRecord::kUnbound);
  bindSubRecord(from, "s", ZrRecordField::kExtra, {0, 0, 0, 0}, fromSub);
  fromSub.setObjectTypePath(L"ZrInner", false);
  putField(fromSub, "x", {9, 0, {0, 0, 0, 0}});
  ZrRecord::mergeRecords(from, to, infoOf(ZrMergeInfo::kLocalSave));
  const ZrRecordField s = to.lookupField("s");
  ASSERT_EQ(s.getType(), ZrValue::kRecord);
  EXPECT_EQ(s.getFlags(), ZrRecordField::kExtra);
  EXPECT_EQ(s.getRevision(), (ZrFieldRevision{0, 0, 12, 1}));
  ZrRecord sub(ZrRecord::kUnbound);
  s.getRecord(sub);
  EXPECT_EQ(sub.getObjectTypePath(), L"ZrInner");
  EXPECT_EQ(valueOf(sub, "x"), 9);
}

// "f" is accepted as dirty, so its revision counts from 4 to 5 and the flag is passed on, yet TO
// keeps its own value 1. "g" has no counterpart in TO, and no field is created for it.
TEST(ZrRecordMergeTest, NotPersistedFieldPassesOnlyFlagsAndRevision) {
  ZrRecord from;
  ZrRecord to;
  putField(from, "f", {2, ZrRecordField::kNotPersisted, {9, 4, 0, 4}});
  putField(from, "g", {3, ZrRecordField::kNotPersisted, {0, 0, 0, 0}});
  putField(to, "f", {1, 0, {9, 4, 12, 4}});
  ZrRecord::mergeRecords(from, to, infoOf(ZrMergeInfo::kLocalSave));
  const ZrRecordField f = to.lookupField("f");
  EXPECT_EQ(valueOf(to, "f"), 1);
  EXPECT_EQ(f.getFlags(), ZrRecordField::kNotPersisted);
  EXPECT_EQ(f.getRevision(), (ZrFieldRevision{9, 4, 12, 5}));
  EXPECT_FALSE(to.lookupField("g").isValid());
}

// Ten columns are a minimum, not a limit: "ab" is padded with eight spaces, and a name of fifteen
// characters is written in full after the four spaces of its level.
TEST(ZrRecordMergeTest, LongNamesAreWrittenWholeAndDeeperLevelsIndent) {
  ZrRecord from;
  ZrRecord to;
  putField(from, "ab", {1, 0, {0, 0, 0, 0}});
  putSubField(from, "s", 0, {0, 0, 0, 0}, "fifteen_chars_x", {2, 0, {0, 0, 0, 0}});
  zrtest::LogCapture capture(conflicts(), ZR_LOG_DEBUG2);
  ZrRecord::mergeRecords(from, to, infoOf(ZrMergeInfo::kLocalSave));
  const auto m = capture.messages();
  EXPECT_TRUE(contains(m, L"        ab: accepted because dirty"));
  EXPECT_TRUE(contains(m, L"    fifteen_chars_x: accepted because dirty"));
}

TEST(ZrRecordMergeTest, SecretValuesAreNotLogged) {
  const uint8_t hash[] = {0xAB, 0xCD, 0xEF, 0x12};
  ZrRecord from;
  ZrRecord to;
  // No revision is set here. The field still merges into an empty TO by local save, so a freshly
  // made field counts as dirty.
  from.getField("password_hash").setValue(ZrValue(hash, 4), 0);
  zrtest::LogCapture capture(conflicts(), ZR_LOG_DEBUG3);
  ZrRecord::mergeRecords(from, to, infoOf(ZrMergeInfo::kLocalSave));
  EXPECT_TRUE(contains(capture.messages(), L"password_hash:     new value is <not shown>"));
  // Goes through every captured line, not just the decision details, because at this level FROM
  // and TO are also written out as a whole. The text looked for is the four bytes in lower-case
  // hex.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(L"abcdef12"), std::wstring::npos) << line;
}

// ---- The merged bytes ----

// A field to build: a value, or (with a type, "" for none) a sub-record of
// fields; its flags and revision.
struct Spec {
  const char* name;
  ZrValue value;
  uint8_t flags;
  ZrFieldRevision revision;
  // Null means a plain value. Any string, even an empty one, makes this a sub-record, and value is
  // then ignored.
  const wchar_t* subType = nullptr;
  std::vector<Spec> fields = {};
};

// Calls itself for sub-records, to any depth.
void build(ZrRecord& record, const std::vector<Spec>& specs) {
  for (const Spec& s : specs) {
    ZrRecordField field = record.getField(s.name);
    if (s.subType != nullptr) {
      field.makeRecord();
      ZrRecord sub(ZrRecord::kUnbound);
      field.bindRecord(sub);
      if (*s.subType != 0) sub.setObjectTypePath(s.subType, false);
      build(sub, s.fields);
    } else {
      field.setValue(s.value, s.flags);
    }
    // Needed for sub-records, whose branch above sets no flags; for plain values it repeats what
    // setValue was given.
    field.setFlags(s.flags);
    field.setRevision(s.revision);
  }
}

ZrRecord recordOf(const wchar_t* type, const std::vector<Spec>& specs) {
  ZrRecord record;
  if (*type != 0) record.setObjectTypePath(type, false);
  build(record, specs);
  return record;
}

// The serialized form of a record.
std::vector<uint8_t> packed(const ZrRecord& record) {
  // pack works on the buffer of the record it is called on, and the argument is const, so a copy
  // is packed.
  ZrRecord copy(record);
  copy.pack();
  const auto buffer = copy.buffer();
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

// 64-bit FNV-1a: each byte is XORed in before the multiplication, whose overflow wraps as unsigned
// arithmetic does. The result depends on the order of the bytes, so two swapped fields change it.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// Merges of new records, updates with overlapping, removed and one-sided
// fields, and both sync directions give the same serialized TO as they
// always have (the stored record format), whether the decisions are logged
// (every field taken one by one) or not (values only in FROM copied in one
// step), and leave FROM as it was.
TEST(ZrRecordMergeTest, MergedRecordsKeepTheirBytes) {
  using R = ZrFieldRevision;
  constexpr uint8_t L = ZrRecordField::kLocal;
  constexpr uint8_t M = ZrRecordField::kManuallyResolved;
  constexpr uint8_t X = ZrRecordField::kExtra;
  constexpr uint8_t N = ZrRecordField::kNotPersisted;
  const R dirty{0, 0, 0, 0};
  // Each row mixes the rules of the single-field tests. In the local-save update, "a" is dirty
  // over {0, 0, 7, 3} and ends at {0, 0, 12, 4}, "b" is clean and stays, "k" stays 8 because TO's
  // is manually resolved, and "t" exists only in TO and is kept. In the download, "l" and "p" are
  // not taken because one side is local. In the upload, "b" is unchanged on the client and keeps
  // the server's 1.
  struct Case {
    const char* what;
    int32_t type;
    std::vector<Spec> from;
    std::vector<Spec> to;
    // Size and hash are those of the packed TO. They have to hold for both log levels, so a
    // difference between the two ways of copying shows up as one failing level. A change to the
    // merge rules or the stored format alters them.
    size_t size;
    uint64_t hash;
  } cases[] = {
      {"new record, local save",
       ZrMergeInfo::kLocalSave,
       {{"a", ZrValue(int64_t(5)), 0, dirty},
        {"b", ZrValue(L"bee"), L, dirty},
        {"c",
         ZrValue(),
         X,
         dirty,
         L"ZrInner",
         {{"x", ZrValue(int64_t(1)), 0, dirty}, {"y", ZrValue(L"why"), 0, dirty}}},
        {"d", ZrValue(int64_t(9)), N, dirty},
        {"e", ZrValue(), 0, dirty},
        {"m", ZrValue(int64_t(3)), M, dirty},
        {"s", ZrValue(L"bee"), 0, dirty},
        {"v",
         ZrValue(),
         0,
         dirty,
         L"",
         {{"!7_1", ZrValue(), 0, dirty, L"ZrFileInfo", {{"n", ZrValue(uint32_t(7)), 0, dirty}}}}}},
       {},
       410,
       0xbbbfe7752798d154ull},
      {"update, local save",
       ZrMergeInfo::kLocalSave,
       {{"a", ZrValue(int64_t(2)), 0, {0, 0, 0, 3}},
        {"b", ZrValue(L"bee"), L, {0, 0, 7, 1}},
        {"c",
         ZrValue(),
         0,
         {0, 0, 7, 1},
         L"ZrInner",
         {{"x", ZrValue(int64_t(6)), 0, dirty}, {"z", ZrValue(L"zed"), 0, dirty}}},
        {"e", ZrValue(), 0, dirty},
        {"k", ZrValue(int64_t(9)), 0, dirty},
        {"n", ZrValue(int64_t(0)), 0, dirty},
        {"u", ZrValue(), L, dirty, L"ZrInner", {{"x", ZrValue(L"new"), 0, dirty}}}},
       {{"a", ZrValue(int64_t(1)), 0, {0, 0, 7, 3}},
        {"b", ZrValue(L"bee"), L, {0, 0, 7, 1}},
        {"c",
         ZrValue(),
         0,
         {0, 0, 7, 1},
         L"ZrInner",
         {{"w", ZrValue(int64_t(4)), 0, {0, 0, 7, 1}}, {"x", ZrValue(int64_t(1)), 0, {0, 0, 7, 1}}}},
        {"e", ZrValue(L"gone"), 0, {0, 0, 7, 2}},
        {"k", ZrValue(int64_t(8)), M, {1, 1, 7, 1}},
        {"t", ZrValue(L"to only"), 0, {2, 2, 2, 2}}},
       487,
       0x126f85c189a48b00ull},
      {"sync download",
       ZrMergeInfo::kSyncDownload,
       {{"a", ZrValue(int64_t(2)), 0, {5, 7, 5, 7}},
        {"c", ZrValue(), 0, {5, 7, 5, 7}, L"ZrInner", {{"y", ZrValue(int64_t(9)), 0, {5, 8, 5, 8}}}},
        {"g", ZrValue(L"new"), 0, {6, 1, 6, 1}},
        {"l", ZrValue(int64_t(6)), 0, {6, 6, 6, 6}},
        {"p", ZrValue(int64_t(3)), L, {6, 2, 6, 2}},
        {"q", ZrValue(), 0, {6, 3, 6, 3}, L"ZrInner", {{"x", ZrValue(int64_t(4)), 0, {6, 3, 6, 3}}}},
        {"r", ZrValue(L"theirs"), 0, {3, 1, 3, 4}}},
       {{"a", ZrValue(int64_t(1)), 0, {4, 1, 3, 2}},
        {"c", ZrValue(), 0, {5, 7, 12, 9}, L"ZrInner", {{"x", ZrValue(int64_t(1)), 0, {2, 2, 2, 2}}}},
        {"l", ZrValue(int64_t(5)), L, {1, 1, 1, 1}},
        {"r", ZrValue(L"mine"), 0, {3, 1, 3, 5}}},
       400,
       0xd04ee021eb94ada5ull},
      {"sync upload",
       ZrMergeInfo::kSyncUpload,
       {{"a", ZrValue(int64_t(2)), 0, {3, 2, 3, 5}},
        {"b", ZrValue(int64_t(2)), 0, {3, 5, 3, 5}},
        {"c", ZrValue(), 0, {3, 2, 3, 5}, L"", {{"x", ZrValue(int64_t(7)), 0, {3, 2, 0, 5}}}},
        {"h", ZrValue(int64_t(4)), 0, {4, 4, 4, 4}}},
       {{"a", ZrValue(int64_t(1)), 0, {3, 2, 3, 2}},
        {"b", ZrValue(int64_t(1)), 0, {3, 2, 3, 2}},
        {"c", ZrValue(), 0, {3, 2, 3, 2}, L"", {{"x", ZrValue(int64_t(1)), 0, {3, 2, 3, 2}}}}},
       229,
       0xcd4530f7c94310b2ull},
  };
  for (const Case& c : cases) {
    for (const int level : {ZR_LOG_DEBUG1, ZR_LOG_DEBUG3}) {
      SCOPED_TRACE(std::string(c.what) + (level == ZR_LOG_DEBUG1 ? ", quiet" : ", logged"));
      const ZrRecord from = recordOf(L"ZrOuter", c.from);
      // An empty TO gets no object type, so the one in the merged bytes must have come from FROM.
      ZrRecord to = recordOf(c.to.empty() ? L"" : L"ZrOuter", c.to);
      const std::vector<uint8_t> fromBefore = packed(from);
      {
        // The inner scope ends the capture before the records are packed and printed.
        zrtest::LogCapture capture(conflicts(), level);
        ZrRecord::mergeRecords(from, to, infoOf(c.type));
      }
      const std::vector<uint8_t> merged = packed(to);
      std::wostringstream text;
      to.print(text);
      EXPECT_EQ(merged.size(), c.size) << text.str();
      // On a mismatch the message holds the hash that was computed and the whole merged record,
      // which shows which field differs.
      EXPECT_EQ(fnv1a(merged), c.hash) << std::hex << fnv1a(merged) << std::dec << " " << text.str();
      EXPECT_EQ(packed(from), fromBefore);
    }
  }
}

// ---- Values from a peer ----

// A record as a peer may send it, parsed with validation. "a" holds 3000
// bytes and a revision and is local, so no merge takes it over. "b" holds a
// block with slots that point back at a's blocks (validation follows every
// slot of every block): a string value with one slot, or a's own field block,
// which reads as a binary value.
ZrRecord peerRecordWithSlottedValue(bool fieldBlockAsValue) {
  ZrRecord src;
  const std::vector<uint8_t> pad(3000, 0x5A);
  ZrRecordField a = src.getField("a");
  a.setValue(ZrValue(pad.data(), uint32_t(pad.size())), ZrRecordField::kLocal);
  a.setRevision({5, 1, 5, 1});
  ZrRecordField b = src.getField("b");
  b.setString(L"x", 0);
  b.setRevision({5, 7, 5, 7});
  const std::shared_ptr<ZrContigBuf> buf = src.buffer();
  // Starting value for the case where a's own field block serves as b's data; the other case
  // replaces it with a new string block.
  uint32_t data = a.offset();
  if (!fieldBlockAsValue) {
    // One slot and two payload bytes: the character and its terminating zero. The slot is then
    // given the position of a's revision block, so the string is readable as usual but also refers
    // to something outside itself.
    data = buf->allocBlock(ZrValue::kStringBlock, 1, 2);
    buf->writeU32At(buf->slotAt(data, 0), buf->slotValue(a.offset(), zr_layout::kFieldRevisionSlot));
    const uint32_t text = buf->payloadOf(data);
    buf->data()[text] = 'x';
    buf->data()[text + 1] = 0;
  }
  // Redirects b from the block that setString made to the prepared one. This goes past the field's
  // own setters, which offer no way to build such a value.
  buf->writeU32At(buf->slotAt(b.offset(), zr_layout::kFieldDataSlot), data);
  src.pack();
  ZrRecord parsed(ZrRecord::kUnbound);
  // Parsing with validation has to succeed: the slots do point at real blocks of this buffer, so
  // such a record gets past the checks on arrival and reaches the merge.
  parsed.parse(true, src.buffer());
  return parsed;
}

// The slots of a value block point into the buffer it came from. A value
// taken over into another record must not carry them along: there they
// point at whatever lies at those offsets (past its end here, so the merged
// record could not be packed and saved; inside it, some other field's bytes
// copied along into what is stored and sent on).
TEST(ZrRecordMergeTest, AValueWithSlotsIsTakenOverAsItsKindAndPayload) {
  const struct {
    const char* what;
    bool fieldBlockAsValue;
    bool onClient;
  } cases[] = {
      {"a string with a slot over a stored field", false, true},
      {"a string with a slot as a new field", false, false},
      {"a field block read as binary over a stored field", true, true},
      {"a field block read as binary as a new field", true, false},
  };
  // Covers both kinds of value, with and without a field to overwrite, at both levels, because new
  // fields are copied in a different way when nothing is logged. The old {4, 1, 3, 2} has another
  // third number than FROM's {5, 7, 5, 7}, so the download accepts "b" there too.
  for (const auto& c : cases) {
    for (const int level : {ZR_LOG_DEBUG1, ZR_LOG_DEBUG3}) {
      SCOPED_TRACE(std::string(c.what) + (level == ZR_LOG_DEBUG1 ? ", quiet" : ", logged"));
      const ZrRecord from = peerRecordWithSlottedValue(c.fieldBlockAsValue);
      ZrRecord to;
      if (c.onClient) {
        ZrRecordField old = to.getField("b");
        old.setString(L"old", 0);
        old.setRevision({4, 1, 3, 2});
      }
      {
        zrtest::LogCapture capture(conflicts(), level);
        ZrRecord::mergeRecords(from, to, infoOf(ZrMergeInfo::kSyncDownload));
      }
      EXPECT_FALSE(to.lookupField("a").isValid());
      ZrValue sent;
      ZrValue taken;
      ASSERT_TRUE(from.lookupField("b").getValue(sent));
      ASSERT_TRUE(to.lookupField("b").getValue(taken));
      bool sameKind = false;
      // The payload has to survive even though the slots do not: dropping them must not turn the
      // value into an empty one or into another kind.
      EXPECT_TRUE(ZrValue::equals(sent, taken, sameKind));
      EXPECT_EQ(taken.getKind(), c.fieldBlockAsValue ? ZrValue::kBinary : ZrValue::kString);
      EXPECT_EQ(to.lookupField("b").getRevision(), (ZrFieldRevision{5, 7, 5, 7}));
      ASSERT_NO_THROW(to.pack());
      ZrRecord back(ZrRecord::kUnbound);
      // Validation follows the slots, so one left over from the other buffer would fail here or in
      // pack. Packing comes first because its output is what gets parsed.
      ASSERT_NO_THROW(back.parse(true, to.buffer()));
      // Nothing of a's 3000 bytes came along.
      EXPECT_LT(to.buffer()->size(), 200u);
      std::wstring text;
      EXPECT_EQ(back.lookupField("b").getString(text), !c.fieldBlockAsValue);
      // The binary case leaves text empty, since getString reports false for a value that is not a
      // string.
      EXPECT_EQ(text, c.fieldBlockAsValue ? L"" : L"x");
    }
  }
}

}  // namespace
}  // namespace zrrecordmerge_test
