#include "change/zrchangehistory.h"

#include <algorithm>
#include <string>

#include "change/zrchange.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrobjecttype.h"

namespace {

constexpr char kSizeField[] = "h_sz";
constexpr char kCounterField[] = "h_n";
constexpr char kEntriesField[] = "h_v";

// Reads the entry list from "h_v": entries from index 0 upwards, ending at
// the first index whose field is missing, null or not a nested record. A
// damaged nested record ends the list where it was found.
void loadHistoryEntries(const ZrRecord& record, std::vector<ZrRecord>& entries) {
  entries.clear();
  try {
    const ZrRecordField list = record.lookupField(kEntriesField);
    if (!list.isValid() || list.getType() != ZrValue::kRecord) return;
    ZrRecord nested(ZrRecord::kUnbound);
    if (!list.getRecord(nested)) return;
    // Field names are unique, so the walk ends within the nested record's
    // field count.
    char name[11];
    for (uint32_t i = 0;; ++i) {
      ZrRecordAccess::indexName(i, name);
      const ZrRecordField field = nested.lookupField(name);
      if (!field.isValid() || field.getType() != ZrValue::kRecord) break;
      ZrRecord entry(ZrRecord::kUnbound);
      if (!field.getRecord(entry)) break;
      entries.push_back(entry);
    }
  } catch (const ZrException&) {
    // A damaged "h_v" is never an error: keep what was read before it.
  }
}

}  // namespace

void ZrChangeHistory::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32FieldWithDefault(ex, kSizeField, m_size, kDefaultSize, ZrRecordAccess::kKeepFlags);
  exchangeInt32FieldWithDefault(ex, kCounterField, m_counter, 0, ZrRecordAccess::kKeepFlags);
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    loadHistoryEntries(record, m_entries);
    return;
  }
  if (m_entries.empty() && !record.lookupField(kEntriesField).isValid()) return;
  ZrRecordAccess::setVector(record, kEntriesField, m_entries.size(), [this](size_t i, ZrRecordField& field) {
    field.setRecord(m_entries[i], ZrRecordAccess::kKeepFlags);
  });
}

std::unique_ptr<ZrChange> ZrChangeHistory::getChange(size_t index) {
  if (index >= m_entries.size()) return nullptr;
  ZrRecord& entry = m_entries[index];
  std::wstring typePath;
  ZrRecordAccess::getString(entry, "c_t", typePath);
  entry.setObjectType(ZrObjectType(typePath), false);  // throws for a missing "c_t"
  // Only a change is loaded: an entry naming another class is never built
  // beyond its empty object.
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createObject(entry.getObjectType());
  auto* change = dynamic_cast<ZrChange*>(object.get());
  if (change == nullptr) return nullptr;
  object.release();
  std::unique_ptr<ZrChange> result(change);
  result->load(entry);
  return result;
}

bool ZrChangeHistory::setChange(size_t index, ZrChange& change) {
  if (index > m_entries.size()) return false;
  if (index == m_entries.size()) {
    ZrRecord entry;
    change.save(entry);
    m_entries.push_back(entry);
    return true;
  }
  change.save(m_entries[index]);
  return true;
}

std::unique_ptr<ZrChange> ZrChangeHistory::findLatestChange(size_t& index) {
  std::unique_ptr<ZrChange> latest;
  const size_t places = std::min<size_t>(m_size, m_entries.size());
  for (size_t i = 0; i < places; ++i) {
    std::unique_ptr<ZrChange> change;
    try {
      change = getChange(i);
    } catch (const ZrException&) {
      continue;  // an unreadable entry does not hide the others
    }
    if (change && (!latest || change->getTimeOfChange() > latest->getTimeOfChange())) {
      latest = std::move(change);
      index = i;
    }
  }
  return latest;
}

void clearStoredHistory(ZrRecord& record) {
  record.getField(kCounterField).setUInt32(0, ZrRecordAccess::kKeepFlags);
  ZrRecordField list = record.lookupField(kEntriesField);
  if (!list.isValid() || list.getType() != ZrValue::kRecord) return;
  ZrRecord nested(ZrRecord::kUnbound);
  if (!list.bindRecord(nested)) return;
  const uint32_t count = nested.usedFieldCount();
  for (uint32_t i = 0; i < count; ++i) {
    ZrRecordField field = nested.fieldAt(i);
    if (field.isValid()) field.setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
  }
}
