#include "filegroup/zrprunehistory.h"

#include <cstring>
#include <utility>

#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace {

ZrLogger* pruningLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.pruning");
  return s_log;
}

constexpr char kHistorySize[] = "prune_hist_size";
constexpr char kHistoryNext[] = "prune_hist_next";
constexpr char kHistoryVector[] = "prune_hist_vec";

// The fields of a history: size, next and the slots.
constexpr uint32_t kHistoryFieldCount = 3;
// Nested records a version written straight into a slot may hold; one with
// more goes the long way.
constexpr uint32_t kMaxNestedInPlace = 64;
// A slot's name: its index in ten zero-padded digits and the NUL.
constexpr size_t kSlotNameSize = 11;

void writeSlots(ZrRecord& history, const std::vector<ZrRecord>& slots) {
  ZrRecordAccess::setVector(history, kHistoryVector, slots.size(), [&slots](size_t i, ZrRecordField& field) {
    field.setRecord(slots[i], ZrRecordAccess::kKeepFlags);
  });
}

// Where the versions of one pass go in a history of the usual shape.
struct InPlacePlan {
  bool create = false;  // the field is missing: a new history
  uint32_t size = ZrPruneHistory::kDefaultSize;
  uint32_t next = 0;
};

// Whether the record, written at level, keeps to the nesting limits that
// ZrRecordField::setRecord checks first, with no more nested records than
// the budget left.
bool fitsAt(const ZrRecord& record, uint32_t level, uint32_t& budget) {
  if (level > ZrRecord::kMaxRecordLevel) return false;
  const uint32_t used = record.usedFieldCount();
  for (uint32_t i = 0; i < used; ++i) {
    const ZrRecordField field = record.fieldAt(i);
    if (!field.isValid()) continue;
    if (level > ZrRecord::kMaxFieldLevel) return false;
    if (field.getType() != ZrValue::kRecord) continue;
    if (budget == 0) return false;
    --budget;
    ZrRecord sub(ZrRecord::kUnbound);
    if (field.bindRecord(sub) && !fitsAt(sub, level + 1, budget)) return false;
  }
  return true;
}

// A slot field of the usual shape: named by its index, of the kind, no flags.
bool isSlot(const ZrRecordField& field, uint32_t index, int kind) {
  char name[kSlotNameSize];
  ZrRecordAccess::indexName(index, name);
  return field.isValid() && std::strcmp(field.getName(), name) == 0 && field.getType() == kind && field.getFlags() == 0;
}

std::optional<InPlacePlan> planInPlace(const ZrRecord& owner, const char* name, const std::vector<ZrRecord>& versions) {
  InPlacePlan plan;
  const ZrRecordField field = owner.lookupField(name);
  if (!field.isValid()) {
    plan.create = true;
  } else {
    ZrRecord history(ZrRecord::kUnbound);
    if (field.getType() != ZrValue::kRecord || !field.bindRecord(history)) return std::nullopt;
    plan.size = ZrPruneHistory::getSize(history);
    if (ZrRecordAccess::getInt32(history, kHistoryNext, plan.next) != ZrRecordAccess::kFound) plan.next = 0;
    if (plan.next >= plan.size || versions.size() > plan.size) return std::nullopt;
    const ZrRecordField vector = history.lookupField(kHistoryVector);
    ZrRecord slots(ZrRecord::kUnbound);
    if (!vector.isValid() || vector.getType() != ZrValue::kRecord || !vector.bindRecord(slots)) return std::nullopt;
    if (!(slots.getObjectType() == ZrObjectType())) return std::nullopt;
    const uint32_t used = slots.usedFieldCount();
    if (used == 0) return std::nullopt;
    const uint32_t count = used - 1;
    for (uint32_t i = 0; i < count; ++i) {
      if (!isSlot(slots.fieldAt(i), i, ZrValue::kRecord)) return std::nullopt;
    }
    if (!isSlot(slots.fieldAt(count), count, ZrValue::kNull)) return std::nullopt;
    for (size_t j = 0; j < versions.size(); ++j) {
      if ((plan.next + j) % plan.size >= count) return std::nullopt;
    }
  }
  if (versions.size() > plan.size) return std::nullopt;
  // The owner's field, the history, its slots, a slot's record.
  constexpr uint32_t kSlotRecordDepth = 3;
  for (const ZrRecord& version : versions) {
    uint32_t budget = kMaxNestedInPlace;
    if (!version.isBound() || !fitsAt(version, owner.level() + kSlotRecordDepth, budget)) return std::nullopt;
  }
  return plan;
}

}  // namespace

bool ZrPruneHistory::canAddInPlace(const ZrRecord& owner, const char* name, const std::vector<ZrRecord>& versions) {
  return planInPlace(owner, name, versions).has_value();
}

void ZrPruneHistory::addInPlace(ZrRecord& owner, const char* name, const std::vector<ZrRecord>& versions) {
  const std::optional<InPlacePlan> plan = planInPlace(owner, name, versions);
  if (!plan) return;
  ZrRecordField field = owner.getField(name);
  if (plan->create) field.makeRecord(kHistoryFieldCount);
  ZrRecord history(ZrRecord::kUnbound);
  field.bindRecord(history);
  ZrRecord slots(ZrRecord::kUnbound);
  char index[kSlotNameSize];
  if (plan->create) {
    // The fields create() writes, the versions in the first slots.
    ZrRecordAccess::setInt32(history, kHistorySize, kDefaultSize, ZrRecordAccess::kKeepFlags);
    ZrRecordField vector = history.getField(kHistoryVector);
    vector.makeRecord(kDefaultSize + 1);
    vector.bindRecord(slots);
    for (uint32_t i = 0; i < kDefaultSize; ++i) {
      ZrRecordAccess::indexName(i, index);
      ZrRecordField slot = slots.getField(index);
      if (i < versions.size()) {
        slot.setRecord(versions[i], ZrRecordAccess::kKeepFlags);
      } else {
        slot.makeRecord(0);
      }
    }
    ZrRecordAccess::indexName(kDefaultSize, index);
    slots.getField(index).setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
  } else {
    history.lookupField(kHistoryVector).bindRecord(slots);
    for (size_t j = 0; j < versions.size(); ++j) {
      ZrRecordField slot = slots.fieldAt(static_cast<uint32_t>((plan->next + j) % plan->size));
      slot.setRecord(versions[j], ZrRecordAccess::kKeepFlags);
    }
  }
  const uint32_t next = static_cast<uint32_t>((plan->next + versions.size()) % plan->size);
  ZrRecordAccess::setInt32(history, kHistoryNext, next, ZrRecordAccess::kKeepFlags);
}

ZrRecord ZrPruneHistory::create() {
  ZrRecord history;
  ZrRecordAccess::setInt32(history, kHistorySize, kDefaultSize, ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setInt32(history, kHistoryNext, 0, ZrRecordAccess::kKeepFlags);
  writeSlots(history, std::vector<ZrRecord>(kDefaultSize));
  return history;
}

uint32_t ZrPruneHistory::getSize(const ZrRecord& history) {
  uint32_t size = kDefaultSize;
  if (ZrRecordAccess::getInt32(history, kHistorySize, size) != ZrRecordAccess::kFound) size = kDefaultSize;
  return size;
}

std::optional<std::vector<ZrRecord>> ZrPruneHistory::getVector(const ZrRecord& history) {
  std::vector<ZrRecord> slots;
  const int status = ZrRecordAccess::getVector(history, kHistoryVector, [&slots](const ZrRecordField& field) {
    ZrRecord slot(ZrRecord::kUnbound);
    if (field.getType() != ZrValue::kRecord || !field.getRecord(slot)) return false;
    ZrRecord copy;
    copy.copyFrom(slot);
    slots.push_back(std::move(copy));
    return true;
  });
  if (status != ZrRecordAccess::kFound) return std::nullopt;
  return slots;
}

void addFileVersion(const ZrRecord& version, ZrRecord& history) {
  std::optional<std::vector<ZrRecord>> slots = ZrPruneHistory::getVector(history);
  if (!slots) {
    ZR_LOG_LOC(pruningLog(), ZR_LOG_ERROR, L"addFileVersion: bad history vector");
    history = ZrPruneHistory::create();
    slots = ZrPruneHistory::getVector(history);
  }
  uint32_t next = 0;
  if (ZrRecordAccess::getInt32(history, kHistoryNext, next) != ZrRecordAccess::kFound) next = 0;
  const uint32_t size = ZrPruneHistory::getSize(history);
  // The ring grows one slot at a time. A next past the slots held would
  // make room for as many empty slots as the record names (billions, in a
  // record a client wrote), so it is taken as a bad next.
  if (next >= size || next > slots->size()) {
    ZR_LOG_LOC(pruningLog(), ZR_LOG_ERROR, L"addFileVersion: bad next entry value (" << next << L"); resetting");
    next = 0;
  }
  if (slots->size() <= next) slots->resize(next + 1);
  ZrRecord copy;
  copy.copyFrom(version);
  (*slots)[next] = std::move(copy);
  ZrRecordAccess::setInt32(history, kHistoryNext, next + 1 < size ? next + 1 : 0, ZrRecordAccess::kKeepFlags);
  writeSlots(history, *slots);
}
