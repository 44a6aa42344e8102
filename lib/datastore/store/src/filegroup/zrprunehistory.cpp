#include "filegroup/zrprunehistory.h"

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

void writeSlots(ZrRecord& history, const std::vector<ZrRecord>& slots) {
  ZrRecordAccess::setVector(history, kHistoryVector, slots.size(), [&slots](size_t i, ZrRecordField& field) {
    field.setRecord(slots[i], ZrRecordAccess::kKeepFlags);
  });
}

}  // namespace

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
  if (next >= size) {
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
