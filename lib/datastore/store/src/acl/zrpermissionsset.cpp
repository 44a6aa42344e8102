#include "acl/zrpermissionsset.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace {

const char kMapField[] = "map";

// Reads one entry's value: unsigned or signed integer fields are accepted.
bool readEntryValue(const ZrRecordField& field, uint32_t& value) {
  if (field.getUInt32(value)) return true;
  int32_t signedValue = 0;
  if (field.getInt32(signedValue)) {
    value = static_cast<uint32_t>(signedValue);
    return true;
  }
  return false;
}

// Status as the record getters: 0 loaded, 1 not a nested record or an entry
// that is not an integer (entries then empty), 2 missing.
int loadEntries(const ZrRecord& record, ZrPermissionsSet::Entries& entries) {
  entries.clear();
  const ZrRecordField field = record.lookupField(kMapField);
  if (!field.isValid()) return ZrRecordAccess::kMissing;
  const int kind = field.getType();
  ZrRecord nested(ZrRecord::kUnbound);
  if ((kind != ZrValue::kRecord && kind != ZrValue::kBinary) || !field.getRecord(nested)) {
    return ZrRecordAccess::kWrongKind;
  }
  const uint32_t used = nested.usedFieldCount();
  for (uint32_t i = 0; i < used; ++i) {
    const ZrRecordField entry = nested.fieldAt(i);
    if (entry.getType() == ZrValue::kNull) continue;  // a removed entry
    uint32_t value = 0;
    if (!readEntryValue(entry, value)) {
      entries.clear();
      return ZrRecordAccess::kWrongKind;
    }
    entries[zr::utf8ToWideLenient(entry.getName())] = value;
  }
  return ZrRecordAccess::kFound;
}

// Merges the entries into the "map" field, creating it when missing: keys in
// both take the new value, new keys get a field, keys only in the record
// keep their field set to null. Every field is written with flags 128.
void saveEntries(ZrRecord& record, const ZrPermissionsSet::Entries& entries) {
  ZrRecordField field = record.getField(kMapField);
  if (field.getType() != ZrValue::kRecord) {
    // A map stored as binary is turned into a nested record with the same
    // fields first, so that its entries are still nulled, not dropped.
    ZrRecord old(ZrRecord::kUnbound);
    if (field.getType() == ZrValue::kBinary && field.getRecord(old)) {
      field.setRecord(old, ZrRecordField::kKeepFlags);
    } else {
      field.makeRecord();
    }
  }
  ZrRecord nested(ZrRecord::kUnbound);
  field.bindRecord(nested);

  std::vector<std::string> existing;
  const uint32_t used = nested.usedFieldCount();
  existing.reserve(used);
  for (uint32_t i = 0; i < used; ++i) existing.emplace_back(nested.fieldAt(i).getName());

  std::unordered_set<std::string> written;
  for (const auto& [key, value] : entries) {
    std::string name = zr::wstringToUtf8String(key);
    nested.getField(name.c_str()).setUInt32(value, ZrRecordField::kKeepFlags);
    written.insert(std::move(name));
  }
  for (const std::string& name : existing) {
    if (written.count(name) != 0) continue;
    nested.lookupField(name.c_str()).setValue(ZrValue(), ZrRecordField::kKeepFlags);
  }
}

}  // namespace

bool ZrPermissionsSet::EntryIterator::next(std::wstring& key, uint32_t& value) {
  if (m_it == m_end) return false;
  key = m_it->first;
  value = m_it->second;
  ++m_it;
  return true;
}

ZrPermissionsSet::~ZrPermissionsSet() = default;

void ZrPermissionsSet::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  if (ex.isLoading()) {
    const int status = loadEntries(ex.record(), m_entries);
    if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(kMapField, status);
  } else {
    saveEntries(ex.record(), m_entries);
  }
  exchangeInt32Field(ex, "col_perms", m_colPerms);
}

void ZrPermissionsSet::setPermission(const std::wstring& key, uint32_t value) { m_entries[key] = value; }

bool ZrPermissionsSet::lookup(const std::wstring& key, uint32_t& value) const {
  const auto it = m_entries.find(key);
  if (it == m_entries.end()) {
    value = 0;
    return false;
  }
  value = it->second;
  return true;
}

void ZrPermissionsSet::mergeFrom(const ZrPermissionsSet& other) {
  for (const auto& [key, value] : other.m_entries) m_entries[key] = value;
  m_colPerms = other.m_colPerms;
}

bool ZrPermissionsSet::equals(const ZrPermissionsSet& other) const {
  if (m_entries.size() != other.m_entries.size() || m_colPerms != other.m_colPerms) return false;
  for (const auto& [key, value] : other.m_entries) {
    const auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second != value) return false;
  }
  return true;
}
