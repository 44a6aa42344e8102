#pragma once
// Records that tests tell apart by name: a datastore object's record at a
// path with a name, and the name of such a record.
//
// Thread safety: plain functions; any thread.

#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "record/zrrecord.h"

namespace zrtest {

inline ZrRecord namedRecord(const ZrDsId& path, const std::wstring& name) {
  ZrDatastoreObject object;
  object.setDsId(path);
  object.setName(name);
  return object.getRecord();
}

inline std::wstring nameOf(const ZrRecord& record) {
  ZrDatastoreObject object;
  object.load(record);
  return object.getName();
}

}  // namespace zrtest
