#pragma once
// ZrClientCacheSchemaInfo: the schema record of the file cache database
// ("filecache.db"); see ZrClientSchemaInfo. Revision 0 is a Berkeley DB
// store without a schema record, revision 1 a SQLite store; the one
// migration is ZrClientCacheSqliteMigration ("cache migration").
//
// Thread safety: none; one thread at a time.

#include <memory>

#include "migration/zrclientschemainfo.h"

class ZrClientCacheSchemaInfo : public ZrClientSchemaInfo {
 public:
  // Revision 0, no migrations (the factory's object, and what a database
  // without a schema record holds).
  ZrClientCacheSchemaInfo();
  ~ZrClientCacheSchemaInfo() override;

  // The application's schema of the cache database: revision 1.
  static std::unique_ptr<ZrClientCacheSchemaInfo> current();

 private:
  explicit ZrClientCacheSchemaInfo(std::unique_ptr<ZrDbMigration> onlyMigration);
};
