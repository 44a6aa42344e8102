#pragma once
// Exchange of an ordered map as a sub-record with one field per entry, named
// by the entry's key in UTF-8, for the records of this folder. Only the files
// of this folder include it. Plain functions: any thread, on records and
// maps the caller owns.
//
// Save: the field is created only when the map is not empty; an existing
// sub-record is walked with the map so that the fields of entries still in
// the map keep their flags (and any fields the entry does not exchange),
// missing entries get new fields and fields whose key left the map are kept
// with a null value. The map field's flags are then set to flags.
// Load: the map is emptied and gets one entry per field that has a value (a
// null field is a removed entry); a field that loadValue refuses empties the
// map and ends the load.

#include <cstdint>
#include <string>

#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace zr_filegroup {

// saveValue(field, value) writes one entry into its field;
// loadValue(field, value) reads one, false when the field holds no such value.
template <class Map, class SaveValue, class LoadValue>
void exchangeMapField(ZrRecordExchange& ex, const char* name, Map& map, uint8_t flags, SaveValue&& saveValue,
                      LoadValue&& loadValue) {
  ZrRecord& record = ex.record();
  if (!ex.isLoading()) {
    ZrRecordField field = record.lookupField(name);
    if (!field.isValid()) {
      if (map.empty()) return;
      field = record.getField(name);
    }
    field.makeRecord();
    ZrRecord sub(ZrRecord::kUnbound);
    field.bindRecord(sub);
    for (auto& [key, value] : map) {
      ZrRecordField entry = sub.getField(zr::toNarrow(key).c_str());
      saveValue(entry, value);
    }
    for (ZrRecordFieldIterator it = sub.beginFields(); it.hasNext(); ++it) {
      it.next();
      ZrRecordField entry = it.field();
      if (entry.getType() == ZrValue::kNull) continue;
      if (map.find(zr::fromNarrow(entry.getName())) == map.end()) entry.setValue(ZrValue(), ZrRecordField::kKeepFlags);
    }
    record.lookupField(name).setFlags(flags);
    return;
  }
  map.clear();
  const ZrRecordField field = record.lookupField(name);
  ZrRecord sub(ZrRecord::kUnbound);
  if (!field.isValid() || field.getType() != ZrValue::kRecord || !field.getRecord(sub)) return;
  for (ZrRecordFieldIterator it = sub.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& entry = it.field();
    if (entry.getType() == ZrValue::kNull) continue;
    typename Map::mapped_type value{};
    if (!loadValue(entry, value)) {
      map.clear();
      return;
    }
    map.insert_or_assign(zr::fromNarrow(entry.getName()), std::move(value));
  }
}

}  // namespace zr_filegroup
