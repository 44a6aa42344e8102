#pragma once
// Helpers shared by the local volume tests: the three stores a volume runs
// on (memory, Berkeley DB, SQLite with the volume schemas), a volume set up
// with test doubles for its seams, and readers of what the volume stored.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbtestsupport.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrsavedloginrecordmaker.h"
#include "localvolume/zrvolumebootstrapchannel.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "volume/zrlocalvolumeinfo.h"
#include "zrdatastoreobjecttypes.h"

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

// ---- Paths and records ----

// The record types and DsId settings every test relies on.
inline void prepareTypes() {
  zrRegisterDatastoreObjectTypes();
  ZrDsIdManager::instance()->restoreDefaults();
}

inline ZrDsId volumeInfoPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getVolInfoDsId(path);
  return path;
}

inline ZrDsId loginInfoPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getLoginInfoDsId(path);
  return path;
}

inline ZrLocalVolumeInfo volumeInfo(int64_t vid, int64_t chidSaved, uint32_t schema) {
  ZrLocalVolumeInfo info;
  info.setVolumeId(vid);
  info.setChidSaved(chidSaved);
  info.setSchema(schema);
  info.setDsId(volumeInfoPath());
  return info;
}

// Writes records into a closed database of the store; a persistent store is
// opened for it and closed again (a memory database takes them closed).
template <class Store>
void seed(ZrDatabase& db, const std::vector<std::pair<ZrDsId, ZrRecord>>& records) {
  if (Store::kPersistent) db.open();
  for (const auto& [path, record] : records) ASSERT_EQ(DBS_SUCCESS, db.saveRecord(path, record, nullptr));
  if (Store::kPersistent) db.close();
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

// ---- Seams ----

// Hands out the id it was given and counts the requests.
class FixedBootstrapChannel : public ZrVolumeBootstrapChannel {
 public:
  FixedBootstrapChannel(int32_t id, int* requests) : m_id(id), m_requests(requests) {}
  int32_t requestVolumeId() override {
    ++*m_requests;
    return m_id;
  }

 private:
  int32_t m_id;
  int* m_requests;
};

// The saved login as a plain datastore object named after the user.
class NamedLoginMaker : public ZrSavedLoginRecordMaker {
 public:
  std::unique_ptr<ZrRecord> makeSavedLoginRecord(const ZrLoginInfo& login) override {
    ZrDatastoreObject object;
    object.setName(login.getUserName());
    return std::make_unique<ZrRecord>(object.getRecord());
  }
};

// Thrown by the test's process stopper in place of ending the process.
struct ProcessStopped {
  int exitCode;
};

// A volume over a database, wired to test doubles: a login manager holding
// a login for "alice", a saved-login maker and a process stopper that
// records the exit code and throws ProcessStopped.
struct VolumeRig {
  ZrLoginManager logins;
  std::vector<int> stopCodes;
  int bootstrapRequests = 0;
  std::unique_ptr<ZrLocalVolume> volume;

  void build(std::unique_ptr<ZrDatabase> db, uint32_t id, bool server) {
    ZrLoginInfo login;
    login.setUserName(L"alice");
    login.setUserId(12);
    logins.loginStatus(login, 0);
    volume = std::make_unique<ZrLocalVolume>();
    volume->setDatabase(std::move(db));
    volume->setVolumeId(id);
    volume->setServer(server);
    volume->setCacheSizeKb(0);
    volume->setLoginManager(&logins);
    volume->setSavedLoginRecordMaker(std::make_unique<NamedLoginMaker>());
    volume->setProcessStopper([this](int code) {
      stopCodes.push_back(code);
      throw ProcessStopped{code};
    });
  }

  void bootstrapWith(int32_t id) {
    volume->setBootstrapChannelFactory(
        [this, id]() { return std::make_unique<FixedBootstrapChannel>(id, &bootstrapRequests); });
  }

  // The stored volume info as an object (the volume must be open).
  std::unique_ptr<ZrLocalVolumeInfo> storedInfo() {
    std::unique_ptr<ZrDatastoreObject> object;
    EXPECT_EQ(ZrVolume::OK, volume->readObject(volumeInfoPath(), object, nullptr));
    auto* info = dynamic_cast<ZrLocalVolumeInfo*>(object.get());
    if (info == nullptr) return nullptr;
    object.release();
    return std::unique_ptr<ZrLocalVolumeInfo>(info);
  }
};

// Opens rig's volume with the given id over a fresh database of store that
// holds the records and the volume info of an existing volume (12000
// reserved), and returns it.
template <class Store>
ZrLocalVolume& openSeeded(VolumeRig& rig, Store& store, uint32_t id, bool server,
                          std::vector<std::pair<ZrDsId, ZrRecord>> records) {
  records.insert(records.begin(), {volumeInfoPath(), volumeInfo(id, 12000, ZrLocalVolume::kSchemaVersion).getRecord()});
  std::unique_ptr<ZrDatabase> db = store.create();
  seed<Store>(*db, records);
  rig.build(std::move(db), id, server);
  rig.volume->open();
  return *rig.volume;
}

// The record stored at path as it is (deleted or not); null when none.
inline std::unique_ptr<ZrRecord> storedRecord(ZrLocalVolume& volume, const ZrDsId& path) {
  std::unique_ptr<ZrRecord> record;
  if (volume.getFromDb(path, record, nullptr) != ZrVolume::OK) return nullptr;
  return record;
}

}  // namespace zrlocalvolumetest
