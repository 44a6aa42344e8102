#pragma once
// Helpers shared by the local volume tests: the three stores a volume runs
// on (memory, Berkeley DB, SQLite with the volume schemas), the volume rig of
// the test support with checks of its own, and readers of what the volume
// stored.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbtestsupport.h"
#include "db/zrdatabaselistener.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "object/zrobjectmanager.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrvolumerig.h"
#include "volume/zrlocalvolumeinfo.h"
#include "volume/zrresourcemetrics.h"

namespace zrlocalvolumetest {

// The local volume's own logger, which the tests capture.
inline ZrLogger* volumeLog() { return zrGetLogger(L"datastore.local_volume"); }

// ---- Stores ----

struct MemStore {
  static constexpr bool kPersistent = false;
  std::unique_ptr<ZrDatabase> create() { return std::make_unique<ZrMemDatabase>(); }
};

struct BdbStore {
  static constexpr bool kPersistent = true;
  std::unique_ptr<ZrDatabase> create() {
    auto db = std::make_unique<ZrBdbDatabase>(ZrPath(m_dir.wpath("env")), ZrBdbDatabase::kDefaultName, false);
    zrtest::applyBdbDefaults(*db);
    return db;
  }
  // The primary file.
  std::string mainFile() const { return m_dir.path("env") + "/default_db.bdb"; }
  zrtest::ScopedBdbMvccLeak m_leak;
  zrtest::TempDir m_dir;
};

struct SqliteStore {
  static constexpr bool kPersistent = true;
  std::unique_ptr<ZrDatabase> create() {
    static const ZrXmlSchemaData schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
    return std::make_unique<ZrSqliteDatabase>(ZrPath(m_dir.wpath("db")), schemas.schemaSet());
  }
  std::string mainFile() const { return m_dir.path("db") + "/default_db.sqlite"; }
  zrtest::TempDir m_dir;
};

// ---- Paths, records and seams ----

// The shared rig's pieces, under the names these tests use.
using zrtest::FixedBootstrapChannel;
using zrtest::loginInfoPath;
using zrtest::NamedLoginMaker;
using zrtest::prepareTypes;
using zrtest::ProcessStopped;
using zrtest::volumeInfo;
using zrtest::volumeInfoPath;
using zrtest::VolumeSession;

// Writes records into a closed database of the store; a persistent store is
// opened for it and closed again (a memory database takes them closed).
template <class Store>
void seed(ZrDatabase& db, const zrtest::SeedRecords& records) {
  ASSERT_TRUE(zrtest::seedRecords(db, Store::kPersistent, records));
}

inline ZrAuthToken superUser() {
  ZrAuthToken token;
  token.setUserId(99);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  return token;
}

inline ZrAuthToken plainUser(int32_t userId) {
  ZrAuthToken token;
  token.setUserId(userId);
  return token;
}

// The volume's reads for code under an operation's locks (getFromDb,
// readObject), called as an operation calls them: under the read side of the
// state lock. The caller holds no lock of the volume.
inline int32_t getFromDbLocked(ZrLocalVolume& volume, const ZrDsId& path, std::unique_ptr<ZrRecord>& out) {
  ZrReaderLock state(volume.getStateLock());
  return volume.getFromDb(path, out, nullptr);
}
inline int32_t readObjectLocked(ZrLocalVolume& volume, const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out) {
  ZrReaderLock state(volume.getStateLock());
  return volume.readObject(path, out, nullptr);
}

// The shared rig, with a checked reader of the volume info it stored.
struct VolumeRig : zrtest::VolumeRig {
  // The stored volume info as an object (the volume must be open).
  std::unique_ptr<ZrLocalVolumeInfo> storedInfo() {
    std::unique_ptr<ZrDatastoreObject> object;
    EXPECT_EQ(ZrVolume::OK, readObjectLocked(*volume, volumeInfoPath(), object));
    auto* info = dynamic_cast<ZrLocalVolumeInfo*>(object.get());
    if (info == nullptr) return nullptr;
    object.release();
    return std::unique_ptr<ZrLocalVolumeInfo>(info);
  }
};

// Opens rig's volume with the given id over a fresh database of store that
// holds the records and the volume info of an existing volume (12000
// reserved), and returns it. Its membership cache keeps nothing unless
// given a size.
template <class Store>
ZrLocalVolume& openSeeded(VolumeRig& rig, Store& store, uint32_t id, bool server, zrtest::SeedRecords records,
                          uint32_t cacheSizeKb = 0) {
  records.insert(records.begin(), {volumeInfoPath(), volumeInfo(id, 12000, ZrLocalVolume::kSchemaVersion).getRecord()});
  std::unique_ptr<ZrDatabase> db = store.create();
  seed<Store>(*db, records);
  rig.build(std::move(db), id, server, cacheSizeKb);
  rig.volume->open();
  return *rig.volume;
}

// The record stored at path as it is (deleted or not); null when none.
inline std::unique_ptr<ZrRecord> storedRecord(ZrLocalVolume& volume, const ZrDsId& path) {
  std::unique_ptr<ZrRecord> record;
  if (getFromDbLocked(volume, path, record) != ZrVolume::OK) return nullptr;
  return record;
}

// Every stored object of the type (by its type name), decoded as T, in the
// database's order.
template <class T>
std::vector<std::unique_ptr<T>> storedObjectsOfType(ZrLocalVolume& volume, const wchar_t* typeName) {
  class Kept : public ZrDatabaseListener {
   public:
    void handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) override {
      records.push_back(std::move(record));
    }
    std::vector<std::unique_ptr<ZrRecord>> records;
  };
  ZrQuery query(nullptr);
  query.setPath(ZrDsId(L"/"));
  query.addTest(ZrObjectManager::instance().getFactory(typeName).getObjectType(), nullptr);
  Kept kept;
  {
    ZrReaderLock state(volume.getStateLock());
    EXPECT_EQ(DBS_SUCCESS, volume.getDatabase()->executeQuery(&query, &kept));
  }
  std::vector<std::unique_ptr<T>> out;
  for (const auto& record : kept.records) {
    auto object = std::make_unique<T>();
    object->load(*record);
    out.push_back(std::move(object));
  }
  return out;
}

// The DsId a record carries (empty when none).
inline ZrDsId pathOf(const ZrRecord& record) {
  bool found = false;
  return ZrDatastoreObject::readDsIdIfPresent(record, found);
}

// A bucket's quota DsId, and an empty quota record at it, which a server
// volume needs before it takes saves into the bucket.
inline ZrDsId quotaPathOf(int32_t bucket) {
  ZrDsId path;
  ZrDsIdManager::instance()->getQuotaDsId(path, bucket);
  return path;
}
inline ZrRecord quotaRecordOf(int32_t bucket) {
  ZrResourceMetrics metrics;
  metrics.setDsId(quotaPathOf(bucket));
  return metrics.getRecord();
}

}  // namespace zrlocalvolumetest
