#pragma once
// ZrClientCacheDbSchema: ZrClientDbSchema for the file cache database
// ("filecache.db" under the client's data directory), on the logger
// "cache.schema". Revision 0 is a Berkeley DB store without a schema
// record; revision 1 a SQLite store with no record schemas. A Berkeley DB
// store whose record already says the current revision is migrated again.
// A failing initDb posts ZrClientCacheMigrationProgressEvent state 3.
//
// Thread safety: one thread at a time (start-up).

#include <memory>

#include "migration/zrclientcacheschemainfo.h"
#include "migration/zrclientdbschema.h"

class ZrClientCacheDbSchema : public ZrClientDbSchema {
 public:
  explicit ZrClientCacheDbSchema(Options options = {});
  ~ZrClientCacheDbSchema() override;

  // The open cache database at dbPath, at current's revision (see
  // ZrClientDbSchema). Throws ZrDbMigrationException and ZrFileException;
  // may end the process.
  std::unique_ptr<ZrDatabase> initDb(const ZrPath& dbPath, ZrClientCacheSchemaInfo& current);
  std::unique_ptr<ZrClientCacheSchemaInfo> getSchemaInfo(ZrDatabase& database);

  // Open stores of the cache database at path.
  std::unique_ptr<ZrDatabase> openSqlite(const ZrPath& path);
  std::unique_ptr<ZrDatabase> openBdb(const ZrPath& path);

 protected:
  std::unique_ptr<ZrDatabase> openSqliteStore(const ZrPath& path, Purpose purpose) override;
  std::unique_ptr<ZrDatabase> openBdbStore(const ZrPath& path) override;
  std::unique_ptr<ZrClientSchemaInfo> newInfo() const override;
  void logUpToDate(int32_t revision, Store store) override;
  void postFailure() override;
};
