#pragma once
// throughTheStores: a record as each of the three stores a volume runs on
// (memory, Berkeley DB, SQLite with the volume schemas) gives it back after
// storing it at its "p", each store fresh. A record tests then read field by
// field: what the stores keep of its values, flags and missing fields.
//
// For tests only: runs on the test's thread, in temporary folders.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrdatabasestatus.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "record/zrrecord.h"

namespace zrtest {

struct StoredRecord {
  const char* store;
  ZrRecord record;
};

template <class Store>
StoredRecord throughStore(const char* name, const ZrRecord& record) {
  Store store;
  std::unique_ptr<ZrDatabase> db = store.create();
  db->open();
  const ZrDsId path = ZrDatastoreObject::readDsId(record);
  EXPECT_EQ(db->saveRecord(path, record, nullptr), DBS_SUCCESS) << name;
  ZrRecord back;
  EXPECT_EQ(db->getRecord(path, back, nullptr), DBS_SUCCESS) << name;
  db->close();
  return {name, back};
}

inline std::vector<StoredRecord> throughTheStores(const ZrRecord& record) {
  return {throughStore<zrlocalvolumetest::MemStore>("memory", record),
          throughStore<zrlocalvolumetest::BdbStore>("Berkeley DB", record),
          throughStore<zrlocalvolumetest::SqliteStore>("SQLite", record)};
}

}  // namespace zrtest
