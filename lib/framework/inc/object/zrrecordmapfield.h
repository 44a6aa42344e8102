#pragma once
// ZrRecordMapField: a map keyed by wide text kept in one field of a record
// as a sub-record with one field per entry, named by the entry's key in
// UTF-8. The records of the search layer and of file groups keep their maps
// so; each says how one entry's value is written and read.
//
// save: when the record has no such field, the sub-record is made only when
// writeWhenEmpty or the map is not empty. An existing sub-record is walked
// with the map, so that the fields of entries still in the map keep their
// flags (and whatever the entry does not write), new entries get new fields,
// and the fields of keys that left the map are kept with a null value.
// saveValue(field, value) writes one entry.
//
// load: the map is emptied and gets one entry per field that has a value (a
// null field is a removed entry). Status kMissing (2) when the record has no
// such field, kWrongKind (1) when it holds no record or loadValue(field,
// value) refuses a field (the map is then emptied), kFound (0) otherwise.
//
// Static functions over records and maps the caller owns; any thread.

#include <utility>

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

class ZrRecordMapField {
 public:
  template <class Map, class SaveValue>
  static void save(ZrRecord& record, const char* name, Map& map, bool writeWhenEmpty, SaveValue&& saveValue) {
    ZrRecordField field = record.lookupField(name);
    if (!field.isValid()) {
      if (map.empty() && !writeWhenEmpty) return;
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
      if (map.find(zr::fromNarrow(entry.getName())) == map.end()) {
        entry.setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
      }
    }
  }

  template <class Map, class LoadValue>
  static int load(const ZrRecord& record, const char* name, Map& map, LoadValue&& loadValue) {
    map.clear();
    const ZrRecordField field = record.lookupField(name);
    if (!field.isValid()) return ZrRecordAccess::kMissing;
    ZrRecord sub(ZrRecord::kUnbound);
    if (field.getType() != ZrValue::kRecord || !field.getRecord(sub)) return ZrRecordAccess::kWrongKind;
    for (ZrRecordFieldIterator it = sub.beginFields(); it.hasNext(); ++it) {
      it.next();
      const ZrRecordField& entry = it.field();
      if (entry.getType() == ZrValue::kNull) continue;
      typename Map::mapped_type value{};
      if (!loadValue(entry, value)) {
        map.clear();
        return ZrRecordAccess::kWrongKind;
      }
      map.insert_or_assign(zr::fromNarrow(entry.getName()), std::move(value));
    }
    return ZrRecordAccess::kFound;
  }
};
