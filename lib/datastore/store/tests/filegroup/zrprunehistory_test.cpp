// The ring of pruned versions kept in a group record.

#include "filegroup/zrprunehistory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"

namespace zrprunehistory_test {
namespace {

ZrRecord versionWithSize(int64_t size) {
  ZrRecord version;
  ZrRecordAccess::setInt64(version, "total_size", size, 0);
  return version;
}

int64_t sizeInSlot(const ZrRecord& history, size_t slot) {
  std::optional<std::vector<ZrRecord>> slots = ZrPruneHistory::getVector(history);
  int64_t size = -1;
  if (slots && slot < slots->size()) ZrRecordAccess::getInt64((*slots)[slot], "total_size", size);
  return size;
}

uint32_t nextOf(const ZrRecord& history) {
  uint32_t next = 99;
  ZrRecordAccess::getInt32(history, "prune_hist_next", next);
  return next;
}

TEST(ZrPruneHistoryTest, SlotsFillInTurnAndWrap) {
  ZrRecord history = ZrPruneHistory::create();
  EXPECT_EQ(ZrPruneHistory::getSize(history), 5u);
  ASSERT_TRUE(ZrPruneHistory::getVector(history));
  EXPECT_EQ(ZrPruneHistory::getVector(history)->size(), 5u);
  for (int64_t size = 1; size <= 6; ++size) addFileVersion(versionWithSize(size), history);
  EXPECT_EQ(sizeInSlot(history, 0), 6);  // the oldest was overwritten
  EXPECT_EQ(sizeInSlot(history, 4), 5);
  EXPECT_EQ(nextOf(history), 1u);
}

TEST(ZrPruneHistoryTest, BadNextOrSlotsAreLoggedAndRepaired) {
  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.pruning"), ZR_LOG_ERROR);
  ZrRecord history = ZrPruneHistory::create();
  ZrRecordAccess::setInt32(history, "prune_hist_next", 7, ZrRecordAccess::kKeepFlags);
  addFileVersion(versionWithSize(3), history);
  EXPECT_EQ(sizeInSlot(history, 0), 3);
  EXPECT_EQ(nextOf(history), 1u);

  ZrRecord broken;
  ZrRecordAccess::setInt32(broken, "prune_hist_vec", 1, 0);
  EXPECT_FALSE(ZrPruneHistory::getVector(broken));
  addFileVersion(versionWithSize(4), broken);
  EXPECT_EQ(sizeInSlot(broken, 0), 4);
  const std::vector<std::wstring> lines = capture.lines();
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"addFileVersion: bad next entry value (7); resetting"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"addFileVersion: bad history vector"), 1u);
}

// The history sits in the group record, which a client writes: a size and
// a next far past the slots it holds add no empty slots, while a next just
// past them still grows the ring by one.
TEST(ZrPruneHistoryTest, NextFarPastTheSlotsAddsNoEmptySlots) {
  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.pruning"), ZR_LOG_ERROR);
  struct Case {
    uint32_t size;
    uint32_t next;
    size_t slot;         // where the version lands
    size_t slots;        // how many the ring then holds
    uint32_t nextAfter;  // 0 once reset
  };
  const Case cases[] = {
      {4000000000u, 1000000u, 0, 5, 1},
      {4000000000u, 6, 0, 5, 1},
      {4000000000u, 5, 5, 6, 6},
      {7, 5, 5, 6, 6},
  };
  size_t resets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.next));
    ZrRecord history = ZrPruneHistory::create();
    ZrRecordAccess::setInt32(history, "prune_hist_size", c.size, ZrRecordAccess::kKeepFlags);
    ZrRecordAccess::setInt32(history, "prune_hist_next", c.next, ZrRecordAccess::kKeepFlags);
    addFileVersion(versionWithSize(9), history);
    const std::optional<std::vector<ZrRecord>> slots = ZrPruneHistory::getVector(history);
    ASSERT_TRUE(slots);
    EXPECT_EQ(slots->size(), c.slots);
    EXPECT_EQ(sizeInSlot(history, c.slot), 9);
    EXPECT_EQ(nextOf(history), c.nextAfter);
    if (c.slot != c.next) ++resets;
  }
  EXPECT_EQ(zrtest::countLinesContaining(capture.lines(), L"addFileVersion: bad next entry value"), resets);
}

// ---- Adding a pass's versions in place ----

constexpr char kHistoryField[] = "prune_history";

// Gives every field, nested ones too, a revision as a stored record has
// (clean), then packs the record.
void markStored(ZrRecord& record, uint32_t& number) {
  for (uint32_t i = 0; i < record.usedFieldCount(); ++i) {
    ZrRecordField field = record.fieldAt(i);
    field.setRevision(ZrFieldRevision{1, ++number, 1, number});
    ZrRecord sub(ZrRecord::kUnbound);
    if (field.getType() == ZrValue::kRecord && field.bindRecord(sub)) markStored(sub, number);
  }
}

void store(ZrRecord& record) {
  uint32_t number = 0;
  markStored(record, number);
  record.pack();
}

// A pruned version as the pass hands it over: a stored record with text,
// a local field and a nested record.
ZrRecord prunedVersion(int64_t size) {
  ZrRecord version;
  ZrRecordAccess::setInt64(version, "total_size", size, 0);
  ZrRecordAccess::setString(version, "storage_key", L"s" + std::to_wstring(size), 0);
  ZrRecordAccess::setBool(version, "local_only", true, ZrRecordField::kLocal);
  ZrRecord children;
  ZrRecordAccess::setString(children, ("!7_" + std::to_string(size)).c_str(), L"child", 0);
  version.getField("dep_childs").setRecord(children, ZrRecordAccess::kKeepFlags);
  store(version);
  return version;
}

std::vector<ZrRecord> prunedVersions(int64_t count) {
  std::vector<ZrRecord> versions;
  for (int64_t size = 1; size <= count; ++size) versions.push_back(prunedVersion(size));
  return versions;
}

// A version whose records nest depth levels below it, the last holding a field.
ZrRecord nestedVersion(uint32_t depth) {
  ZrRecord inner;
  ZrRecordAccess::setInt32(inner, "leaf", 1, 0);
  for (uint32_t i = 0; i < depth; ++i) {
    ZrRecord outer;
    outer.getField("sub").setRecord(inner, ZrRecordAccess::kKeepFlags);
    inner = outer;
  }
  inner.pack();
  return inner;
}

// A history of size slots, next as given, the slots holding versions 11...
ZrRecord historyOf(uint32_t size, uint32_t next, uint32_t slots) {
  ZrRecord history;
  ZrRecordAccess::setInt32(history, "prune_hist_size", size, 0);
  ZrRecordAccess::setInt32(history, "prune_hist_next", next, 0);
  std::vector<ZrRecord> contents;
  for (uint32_t i = 0; i < slots; ++i) contents.push_back(prunedVersion(11 + i));
  ZrRecordAccess::setVector(history, "prune_hist_vec", slots, [&contents](size_t i, ZrRecordField& field) {
    field.setRecord(contents[i], ZrRecordAccess::kKeepFlags);
  });
  return history;
}

// A stored group record holding the history that shape leaves (none when
// shape does nothing).
ZrRecord ownerOf(const std::function<void(ZrRecord&)>& shape) {
  ZrRecord owner;
  ZrRecordAccess::setString(owner, "name", L"report.doc", 0);
  shape(owner);
  store(owner);
  return owner;
}

// What the pass stored before: the history read from the owner (or a new
// one), addFileVersion of each version, and the history stored back.
void addTheLongWay(ZrRecord& owner, const std::vector<ZrRecord>& versions) {
  ZrRecord history(ZrRecord::kUnbound);
  const ZrRecordField field = owner.lookupField(kHistoryField);
  if (!field.isValid() || field.getType() != ZrValue::kRecord || !field.getRecord(history)) {
    history = ZrPruneHistory::create();
  }
  for (const ZrRecord& version : versions) addFileVersion(version, history);
  owner.getField(kHistoryField).setRecord(history, ZrRecordAccess::kKeepFlags);
}

std::string packed(ZrRecord record) {
  record.pack();
  const ZrContigBuf& buffer = *record.buffer();
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// Adds the versions in place when allowed, else the long way; the owner
// must come out byte for byte as the long way leaves it.
void expectSameAsTheLongWay(const std::function<void(ZrRecord&)>& shape, const std::vector<ZrRecord>& versions,
                            bool inPlace) {
  ZrRecord expected = ownerOf(shape);
  addTheLongWay(expected, versions);
  ZrRecord actual = ownerOf(shape);
  EXPECT_EQ(ZrPruneHistory::canAddInPlace(actual, kHistoryField, versions), inPlace);
  if (ZrPruneHistory::canAddInPlace(actual, kHistoryField, versions)) {
    ZrPruneHistory::addInPlace(actual, kHistoryField, versions);
  } else {
    addTheLongWay(actual, versions);
  }
  EXPECT_EQ(packed(actual), packed(expected));
}

void setHistory(ZrRecord& owner, const ZrRecord& history) {
  owner.getField(kHistoryField).setRecord(history, ZrRecordAccess::kKeepFlags);
}

// A shape storing a full history of five slots after edit has changed its
// slot vector.
std::function<void(ZrRecord&)> slotsEdited(std::function<void(ZrRecord& slots)> edit) {
  return [edit = std::move(edit)](ZrRecord& owner) {
    ZrRecord history = historyOf(5, 0, 5);
    ZrRecord slots(ZrRecord::kUnbound);
    history.getField("prune_hist_vec").bindRecord(slots);
    edit(slots);
    setHistory(owner, history);
  };
}

TEST(ZrPruneHistoryTest, InPlaceAddsLeaveWhatTheLongWayLeaves) {
  struct Case {
    const char* name;
    std::function<void(ZrRecord&)> shape;
    // In place for up to this many versions of one pass (0: never).
    int64_t inPlaceUpTo;
  };
  const std::vector<Case> cases = {
      {"no history", [](ZrRecord&) {}, 5},
      {"new history", [](ZrRecord& owner) { setHistory(owner, ZrPruneHistory::create()); }, 5},
      {"half full", [](ZrRecord& owner) { setHistory(owner, historyOf(5, 3, 5)); }, 5},
      {"last slot next", [](ZrRecord& owner) { setHistory(owner, historyOf(5, 4, 5)); }, 5},
      {"larger ring", [](ZrRecord& owner) { setHistory(owner, historyOf(7, 6, 7)); }, 7},
      {"more slots than the size", [](ZrRecord& owner) { setHistory(owner, historyOf(3, 1, 5)); }, 3},
      {"fewer slots than the size", [](ZrRecord& owner) { setHistory(owner, historyOf(5, 1, 3)); }, 2},
      {"next missing",
       [](ZrRecord& owner) {
         ZrRecord history = historyOf(5, 2, 5);
         history.getField("prune_hist_next").setValue(ZrValue(), 0);
         setHistory(owner, history);
       },
       5},
      {"next of another integer kind",
       [](ZrRecord& owner) {
         ZrRecord history = historyOf(5, 2, 5);
         ZrRecordAccess::setInt64(history, "prune_hist_next", 2, 0);
         setHistory(owner, history);
       },
       5},
      {"size missing (five)",
       [](ZrRecord& owner) {
         ZrRecord history = historyOf(5, 2, 5);
         history.getField("prune_hist_size").setValue(ZrValue(), 0);
         setHistory(owner, history);
       },
       5},
      {"other fields beside the ring",
       [](ZrRecord& owner) {
         ZrRecord history = historyOf(5, 2, 5);
         ZrRecordAccess::setString(history, "note", L"kept", ZrRecordField::kLocal);
         setHistory(owner, history);
         owner.getField(kHistoryField).setFlags(ZrRecordField::kLocal);
       },
       5},
      {"next beyond the size", [](ZrRecord& owner) { setHistory(owner, historyOf(5, 7, 5)); }, 0},
      {"size zero", [](ZrRecord& owner) { setHistory(owner, historyOf(0, 0, 5)); }, 0},
      {"no slots", [](ZrRecord& owner) { setHistory(owner, historyOf(5, 0, 0)); }, 0},
      {"slot with flags", slotsEdited([](ZrRecord& slots) { slots.fieldAt(0).setFlags(ZrRecordField::kLocal); }), 0},
      {"terminator with flags",
       slotsEdited([](ZrRecord& slots) { slots.getField("0000000005").setFlags(ZrRecordField::kLocal); }), 0},
      {"field after the terminator",
       slotsEdited([](ZrRecord& slots) { ZrRecordAccess::setInt32(slots, "0000000006", 1, 0); }), 0},
      {"slot that is no record",
       slotsEdited([](ZrRecord& slots) { ZrRecordAccess::setInt32(slots, "0000000002", 1, 0); }), 0},
      {"typed slot vector",
       slotsEdited([](ZrRecord& slots) { slots.setObjectTypePath(L"ZrFileInfo.ZrObject", false); }), 0},
      {"slots stored as binary",
       [](ZrRecord& owner) {
         ZrRecord history = historyOf(5, 0, 5);
         ZrRecord slots(ZrRecord::kUnbound);
         history.lookupField("prune_hist_vec").getRecord(slots);
         history.getField("prune_hist_vec").setRecord(slots, ZrRecordField::kBinaryRecord);
         setHistory(owner, history);
       },
       0},
      {"slots that are no record",
       [](ZrRecord& owner) {
         ZrRecord history = historyOf(5, 0, 5);
         ZrRecordAccess::setInt32(history, "prune_hist_vec", 1, 0);
         setHistory(owner, history);
       },
       0},
      {"history that is no record",
       [](ZrRecord& owner) { ZrRecordAccess::setString(owner, kHistoryField, L"damaged", 0); }, 0},
  };
  for (const Case& c : cases) {
    for (const int64_t count : {1, 2, 3, 5, 6, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", versions: " + std::to_string(count));
      expectSameAsTheLongWay(c.shape, prunedVersions(count), count <= c.inPlaceUpTo);
    }
  }
  // A version the slot already holds, unchanged: its fields stay clean.
  SCOPED_TRACE("the same version again");
  expectSameAsTheLongWay([](ZrRecord& owner) { setHistory(owner, historyOf(5, 0, 5)); }, {prunedVersion(11)}, true);
}

// Versions that a slot cannot hold, or that nest many records, go the long
// way (and the long way refuses the first when it stores the history).
TEST(ZrPruneHistoryTest, DeepOrBranchedVersionsGoTheLongWay) {
  const auto noHistory = [](ZrRecord&) {};
  // A slot's record lies three levels below the owner: leaves down to level 15.
  expectSameAsTheLongWay(noHistory, {nestedVersion(ZrRecord::kMaxFieldLevel - 3)}, true);
  ZrRecord owner = ownerOf(noHistory);
  EXPECT_FALSE(ZrPruneHistory::canAddInPlace(owner, kHistoryField, {nestedVersion(ZrRecord::kMaxFieldLevel - 2)}));

  ZrRecord branched = prunedVersion(1);
  for (int i = 0; i < 70; ++i) branched.getField(("sub" + std::to_string(i)).c_str()).makeRecord();
  expectSameAsTheLongWay(noHistory, {branched}, false);
}

}  // namespace
}  // namespace zrprunehistory_test
