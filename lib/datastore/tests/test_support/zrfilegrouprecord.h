#pragma once
// File-group records as tests build them by hand: the group at a path with
// one version "!7_1" of the given total size in its "global_map", every
// field dirty as a caller's new object has it; and the sub-records of a
// group (its version maps, one version's entry) made and bound in place, so
// that what a test writes into them lands in the group.
//
// Thread safety: a plain function; any thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace zrtest {

inline constexpr const char* kFileGroupVersionKey = "!7_1";

// The sub-record in the record's field (made when the field holds none),
// bound in place.
inline ZrRecord boundSubRecord(ZrRecord& record, const char* field) {
  ZrRecordField sub = record.getField(field);
  if (sub.getType() != ZrValue::kRecord) sub.makeRecord();
  ZrRecord bound(ZrRecord::kUnbound);
  EXPECT_TRUE(sub.bindRecord(bound));
  return bound;
}

// A new, empty version entry at key in the group's map, bound in place.
inline ZrRecord versionEntry(ZrRecord& group, const std::wstring& key, const char* mapName = "global_map") {
  ZrRecordField field = boundSubRecord(group, mapName).getField(zr::toNarrow(key).c_str());
  field.makeRecord();
  ZrRecord info(ZrRecord::kUnbound);
  EXPECT_TRUE(field.bindRecord(info));
  return info;
}

inline ZrRecord fileGroupRecord(const ZrDsId& path, int64_t size) {
  ZrDatastoreObject object;
  object.setDsId(path);
  ZrRecord record = object.getRecord();
  record.setObjectTypePath(L"ZrFileGroup.ZrDatastoreObject", false);
  ZrRecord version;
  version.setObjectTypePath(L"ZrFileInfo", false);
  ZrRecordAccess::setInt64(version, "total_size", size, ZrRecordAccess::kKeepFlags);
  ZrRecord map;
  map.getField(kFileGroupVersionKey).setRecord(version, ZrRecordAccess::kKeepFlags);
  record.getField("global_map").setRecord(map, ZrRecordAccess::kKeepFlags);
  return record;
}

}  // namespace zrtest
