#pragma once
// Record builders shared by the SQLite generator tests.

#include <string>

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace zrtest {

// An empty record of the given type.
inline ZrRecord typedRecord(const std::wstring& typePath) {
  ZrRecord record;
  record.setObjectTypePath(typePath, false);
  return record;
}

// Stores child as the sub-record field name of parent.
inline void setSubRecord(ZrRecord& parent, const char* name, const ZrRecord& child) {
  parent.getField(name).setRecord(child, ZrRecordAccess::kKeepFlags);
}

}  // namespace zrtest
