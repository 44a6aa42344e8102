#pragma once
// recordWithout: a copy of a record without one of its top-level fields
// (sub-records copied whole), for tests of records that lack a field.

#include <string>

#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace zrtest {

inline ZrRecord recordWithout(const ZrRecord& source, const std::string& dropped) {
  ZrRecord copy;
  copy.setObjectTypePath(source.getObjectTypePath(), false);
  for (ZrRecordFieldIterator it = source.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& field = it.field();
    if (dropped == field.getName()) continue;
    if (field.getType() == ZrValue::kRecord) {
      ZrRecord sub;
      field.getRecord(sub);
      copy.getField(field.getName()).setRecord(sub, field.getFlags());
    } else {
      ZrValue value;
      field.getValue(value);
      copy.getField(field.getName()).setValue(value, field.getFlags());
    }
  }
  return copy;
}

}  // namespace zrtest
