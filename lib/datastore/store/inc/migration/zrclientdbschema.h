#pragma once
// ZrClientDbSchema: brings a client database directory (the file cache's
// "filecache.db" or the local volume's "lvol.db") to the application's
// schema at start-up, with ZrDbSchemaDriver's algorithm (open, migrate one
// revision at a time into a copy, crash-safe swap; see there). The schema
// revision is kept in a ZrClientSchemaInfo record at the DsId manager's
// client schema-info DsId. A database newer than the application is
// refused.
//
// ZrClientCacheDbSchema and ZrClientVolumeDbSchema supply their stores,
// texts and events.
//
// Thread safety: one thread at a time (start-up).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "migration/zrdbschemadriver.h"

class ZrClientSchemaInfo;
class ZrDatabase;
class ZrLogger;
class ZrPath;

class ZrClientDbSchema : public ZrDbSchemaDriver {
 public:
  // Settings of both stores of both databases.
  static constexpr uint64_t kCacheBytes = 16'000'000;
  static constexpr uint64_t kPageBytes = 65'536;
  static constexpr int32_t kLockCount = 20'000;

  ~ZrClientDbSchema() override;

  // initDb for the client's start-up: a database that cannot be brought to
  // the application's schema (one newer than the application, a failed
  // read, save, migration or swap) logs one clear error line and ends the
  // process with kStopExitCode, as too little room does, so the client
  // never runs without its database and never exits 0 for it. Returns null
  // only when the endProcess hook returns.
  std::unique_ptr<ZrDatabase> initDbOrStop(const ZrPath& dbPath, ZrClientSchemaInfo& current);

  // Reads the schema record (a default of revision 0 with the schema-info
  // DsId when there is none); throws ZrDbMigrationException when the read
  // fails.
  std::unique_ptr<ZrClientSchemaInfo> readSchemaInfo(ZrDatabase& database);
  // Writes info at the schema-info DsId in one transaction; throws
  // ZrDbMigrationException when that fails.
  void saveSchemaInfo(ZrClientSchemaInfo& info, ZrDatabase& database);

 protected:
  // keepBdbAtCurrentRevision: a Berkeley DB store whose record already has
  // the current revision is used as it is (else it is migrated again).
  ZrClientDbSchema(ZrLogger* log, const Texts& texts, bool keepBdbAtCurrentRevision, Options options);

  // The driver's algorithm towards current's revision and migrations.
  std::unique_ptr<ZrDatabase> initDbWith(const ZrPath& dbPath, ZrClientSchemaInfo& current);

  // A schema info of revision 0 of the database's kind.
  virtual std::unique_ptr<ZrClientSchemaInfo> newInfo() const = 0;
  // The line of a database at the current revision.
  virtual void logUpToDate(int32_t revision, Store store) = 0;

  StoredSchema readStored(ZrDatabase& database) override;
  void saveCurrent(ZrDatabase& database) override;
  void saveMigrated(ZrDatabase& database, int32_t revision) override;
  int32_t currentRevision() const override;
  std::wstring currentText() const override;
  size_t migrationCount() const override;
  ZrDbMigration& migrationTo(int32_t revision) override;
  void logSchemaUpToDate(const StoredSchema& stored, Store store) override;

 private:
  // The application's schema while initDbWith runs.
  ZrClientSchemaInfo* m_current = nullptr;
  // The record readStored read last.
  std::unique_ptr<ZrClientSchemaInfo> m_stored;
};
