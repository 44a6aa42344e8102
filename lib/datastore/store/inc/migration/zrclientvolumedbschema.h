#pragma once
// ZrClientVolumeDbSchema: ZrClientDbSchema for the local volume database
// ("lvol.db" under the client's data directory), on the logger
// "volume.schema". Revision 0 is a Berkeley DB store without a schema
// record, with the ten secondary index files of kBdbIndexes; revision 1 a
// SQLite store with the built-in record schemas of the datastore types. A
// Berkeley DB store whose record already says the current revision is used
// as it is. A failing initDb posts ZrClientVolumeMigrationProgressEvent
// state 3.
//
// Thread safety: one thread at a time (start-up).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "migration/zrclientdbschema.h"
#include "migration/zrclientvolumeschemainfo.h"

class ZrClientVolumeDbSchema : public ZrClientDbSchema {
 public:
  // One secondary index of the Berkeley DB store.
  struct IndexFile {
    int32_t id;
    const wchar_t* fileName;
  };
  static constexpr size_t kBdbIndexCount = 10;
  // In the order they are added.
  static const IndexFile kBdbIndexes[kBdbIndexCount];

  explicit ZrClientVolumeDbSchema(Options options = {});
  ~ZrClientVolumeDbSchema() override;

  // The open volume database at dbPath, at current's revision (see
  // ZrClientDbSchema). Throws ZrDbMigrationException and ZrFileException;
  // may end the process.
  std::unique_ptr<ZrDatabase> initDb(const ZrPath& dbPath, ZrClientVolumeSchemaInfo& current);
  std::unique_ptr<ZrClientVolumeSchemaInfo> getSchemaInfo(ZrDatabase& database);

  // Open stores of the volume database at path. reportProgress: the
  // database reports index progress.
  std::unique_ptr<ZrDatabase> openSqlite(const ZrPath& path, bool reportProgress);
  std::unique_ptr<ZrDatabase> openBdb(const ZrPath& path);

 protected:
  std::unique_ptr<ZrDatabase> openSqliteStore(const ZrPath& path, Purpose purpose) override;
  std::unique_ptr<ZrDatabase> openBdbStore(const ZrPath& path) override;
  std::unique_ptr<ZrClientSchemaInfo> newInfo() const override;
  void logUpToDate(int32_t revision, Store store) override;
  void postFailure() override;
};
