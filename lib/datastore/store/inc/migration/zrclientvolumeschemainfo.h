#pragma once
// ZrClientVolumeSchemaInfo: the schema record of the local volume database
// ("lvol.db"); see ZrClientSchemaInfo. Revision 0 is a Berkeley DB store
// without a schema record, revision 1 a SQLite store (or a Berkeley DB store
// that already says 1, which is kept); the one migration is
// ZrClientSqliteMigration ("Sqlite Volume Migration").
//
// Thread safety: none; one thread at a time.

#include <memory>

#include "migration/zrclientschemainfo.h"

class ZrClientVolumeSchemaInfo : public ZrClientSchemaInfo {
 public:
  // Revision 0, no migrations (the factory's object, and what a database
  // without a schema record holds).
  ZrClientVolumeSchemaInfo();
  ~ZrClientVolumeSchemaInfo() override;

  // The application's schema of the volume database: revision 1.
  static std::unique_ptr<ZrClientVolumeSchemaInfo> current();

 private:
  explicit ZrClientVolumeSchemaInfo(std::unique_ptr<ZrDbMigration> onlyMigration);
};
