#pragma once
// Exchange of an ordered map as a sub-record with one field per entry, named
// by the entry's key in UTF-8 (ZrRecordMapField), for the records of this
// folder. Only the files of this folder include it. Plain functions: any
// thread, on records and maps the caller owns.
//
// Save: the field is created only when the map is not empty; entries are
// written as ZrRecordMapField::save writes them, and the map field's flags
// are then set to flags. Load: as ZrRecordMapField::load, a field missing or
// of another kind leaving the map empty.

#include <cstdint>
#include <string>

#include "object/zrrecordexchange.h"
#include "object/zrrecordmapfield.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace zr_filegroup {

// saveValue(field, value) writes one entry into its field;
// loadValue(field, value) reads one, false when the field holds no such value.
template <class Map, class SaveValue, class LoadValue>
void exchangeMapField(ZrRecordExchange& ex, const char* name, Map& map, uint8_t flags, SaveValue&& saveValue,
                      LoadValue&& loadValue) {
  ZrRecord& record = ex.record();
  if (!ex.isLoading()) {
    ZrRecordMapField::save(record, name, map, false, saveValue);
    ZrRecordField field = record.lookupField(name);
    if (field.isValid()) field.setFlags(flags);
    return;
  }
  ZrRecordMapField::load(record, name, map, loadValue);
}

}  // namespace zr_filegroup
