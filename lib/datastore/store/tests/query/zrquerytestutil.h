#pragma once
// Shared pieces of the query tests: records built field by field, operators
// through their record form, and damaged copies of saved records.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "object/zrobjectmanager.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "zrdatastoreobjecttypes.h"

namespace zrtest {

// Sets a plain value field.
inline void put(ZrRecord& record, const char* name, const ZrValue& value) {
  record.getField(name).setValue(value, ZrRecordField::kKeepFlags);
}

// Sets a nested record field.
inline void putRecord(ZrRecord& record, const char* name, const ZrRecord& nested) {
  record.getField(name).setRecord(nested, ZrRecordField::kKeepFlags);
}

// Packs the record and parses its bytes with validation, as a stored or
// received record is read.
inline ZrRecord packed(const ZrRecord& source) {
  ZrRecord record(source);
  record.pack();
  ZrRecord parsed;
  parsed.parse(true, record.buffer());
  return parsed;
}

// The operator saved, packed, parsed and built again by the object manager;
// null when the record does not build a test operator.
inline std::unique_ptr<ZrTestOp> opRoundTrip(ZrTestOp& op) {
  ZrRecord record;
  op.save(record);
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(packed(record));
  auto* typed = dynamic_cast<ZrTestOp*>(object.get());
  if (typed == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<ZrTestOp>(typed);
}

// A copy of the record (same object type) without the named field.
inline ZrRecord withoutField(const ZrRecord& record, const std::string& skipped) {
  ZrRecord copy;
  copy.setObjectType(record.getObjectType(), false);
  for (uint32_t i = 0; i < record.usedFieldCount(); ++i) {
    const ZrRecordField field = record.fieldAt(i);
    if (skipped == field.getName()) continue;
    ZrRecord nested(ZrRecord::kUnbound);
    if (field.getType() == ZrValue::kRecord && field.getRecord(nested)) {
      putRecord(copy, field.getName(), nested);
    } else {
      ZrValue value;
      field.getValue(value);
      put(copy, field.getName(), value);
    }
  }
  return copy;
}

}  // namespace zrtest
