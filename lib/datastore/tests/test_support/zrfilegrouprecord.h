#pragma once
// A file group's record as a test builds it by hand: the group at a path
// with one version "!7_1" of the given total size in its "global_map", every
// field dirty as a caller's new object has it.
//
// Thread safety: a plain function; any thread.

#include <cstdint>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"

namespace zrtest {

inline constexpr const char* kFileGroupVersionKey = "!7_1";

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
