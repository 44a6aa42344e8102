#pragma once
// ZrFsDbSchema: the sync engine database's application schema and what
// happens when the database ("fslink.db" under the data directory) is
// opened. The schema, built afresh for every open, holds the current
// ZrFsDbSchemaInfo (revision 4, the program's version, the process's path
// mode) and the four migrations, revision by revision: "normalize case",
// "windows_stat", "virtual file path" and "sqlite". The list is the same in
// both path modes, and the schema record says which mode the keys are in:
// a database of the other mode is refused ("invalid DB schema"), never read
// with keys of the wrong form.
//
// initDb creates a new SQLite database, opens a current one, refuses a newer
// one, or migrates an older one one revision at a time through a copy
// swapped in at the end (ZrDbSchemaDriver: crash-safe, the copy is built
// beside the database and moved in). Every migration writes the SQLite
// form; the Berkeley DB form ("default_db.bdb" with its three indexes) is
// only ever read, by the first migration that runs on it, even when its
// record says the current revision. The directory is owner-only (0700).
//
// Unlike the client databases, too little room for a migration never ends
// the process: initDb throws and the engine does not start. Any failure
// posts ZrFsDbMigrationProgressEvent state 3 and is thrown on.
//
// Logger "fs.db.schema".
//
// Thread safety: one thread at a time (the engine's start-up, before any
// other part uses the database).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsdbschema/zrfsdbschemainfo.h"
#include "fsdbschema/zrfsdbvirtualfilepathmigration.h"
#include "fspath/zrfspathmode.h"
#include "migration/zrdbschemadriver.h"

class ZrDatabase;
class ZrDbMigration;
class ZrPath;

class ZrFsDbSchema : public ZrDbSchemaDriver {
 public:
  static constexpr wchar_t kDbName[] = L"fslink.db";
  static constexpr wchar_t kSchemaInfoKey[] = L"schema_info";
  // The number of migrations, and so the current revision.
  static constexpr int32_t kRevision = 4;
  // The settings of both forms.
  static constexpr uint64_t kPageBytes = 32'768;
  static constexpr uint64_t kCacheBytes = 4'000'000;
  // SQLite open flags: read-write, created when missing.
  static constexpr int32_t kSqliteOpenFlags = 6;
  // Mode of the database directory and its siblings.
  static constexpr uint32_t kDirectoryMode = 0700;

  struct Options : ZrDbSchemaDriver::Options {
    // The mode the process keys paths in.
    ZrFsPathMode pathMode = ZrFsPathMode::kMunged;
    // The volume id of an alias, for the virtual-path conversion.
    ZrFsDbVirtualFilePathMigration::VolumeIdOfAlias volumeIdOfAlias;
  };

  ZrFsDbSchema();
  explicit ZrFsDbSchema(Options options);
  ~ZrFsDbSchema() override;

  // The application's schema record and migrations (migrations()[r - 1]
  // leads to revision r; tests may replace one).
  const ZrFsDbSchemaInfo& current() const { return m_current; }
  std::vector<std::unique_ptr<ZrDbMigration>>& migrations() { return m_migrations; }

  // The open database in dbPath at the current revision, owned by the
  // caller. Throws ZrDatabaseException ("invalid DB schema", "failed to
  // retrieve schema info", ...), ZrFileException, or what a migration or
  // store throws.
  std::unique_ptr<ZrDatabase> initDb(const ZrPath& dbPath);

  // The schema record of database (revision 0 when there is none); throws
  // ZrDatabaseException "failed to retrieve schema info" when the read fails.
  std::unique_ptr<ZrFsDbSchemaInfo> getSchemaInfo(ZrDatabase& database);
  // Writes info under "schema_info" in one transaction; throws
  // ZrDatabaseException "failed to save schema info".
  void saveSchemaInfo(ZrFsDbSchemaInfo& info, ZrDatabase& database);
  // Whether dbPath holds "default_db.bdb".
  bool isBdbPresent(const ZrPath& dbPath) { return bdbExists(dbPath); }
  // Open databases of the two forms in dbPath (created when missing).
  std::unique_ptr<ZrDatabase> openBdbFsDb(const ZrPath& dbPath);
  std::unique_ptr<ZrDatabase> openSqliteFsDb(const ZrPath& dbPath);
  // Moves dbPath_swap back when dbPath is missing (removes it when dbPath
  // is there).
  void restoreInterruptedSwap(const ZrPath& dbPath) { restore(dbPath); }

 protected:
  std::unique_ptr<ZrDatabase> openSqliteStore(const ZrPath& path, Purpose purpose) override;
  std::unique_ptr<ZrDatabase> openBdbStore(const ZrPath& path) override;
  StoredSchema readStored(ZrDatabase& database) override;
  void checkStored(const StoredSchema& stored) override;
  void saveCurrent(ZrDatabase& database) override;
  void saveMigrated(ZrDatabase& database, int32_t revision) override;
  int32_t currentRevision() const override { return m_current.getRevision(); }
  std::wstring currentText() const override;
  size_t migrationCount() const override { return m_migrations.size(); }
  ZrDbMigration& migrationTo(int32_t revision) override;
  void logSchemaUpToDate(const StoredSchema& stored, Store store) override;
  void postFailure() override;
  void fail(const std::wstring& message) override;

 private:
  ZrFsDbSchemaInfo m_current;
  std::vector<std::unique_ptr<ZrDbMigration>> m_migrations;
  // The path mode of the record readStored read last.
  ZrFsPathMode m_storedMode = ZrFsPathMode::kMunged;
};

// Makes path an owner-only directory (created when missing); throws
// ZrFileException on failure.
void zrMakeOwnerOnlyDirectory(const std::wstring& path);
