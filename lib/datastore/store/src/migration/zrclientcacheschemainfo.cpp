/*
 * Gives the cache's schema info two forms: a blank one for loading a stored record, and current(),
 * whose single SQLite migration puts it at revision 1.
 */
#include "migration/zrclientcacheschemainfo.h"

#include "migration/zrclientcachesqlitemigration.h"

ZrClientCacheSchemaInfo::ZrClientCacheSchemaInfo() = default;

ZrClientCacheSchemaInfo::ZrClientCacheSchemaInfo(std::unique_ptr<ZrDbMigration> onlyMigration)
    : ZrClientSchemaInfo(std::move(onlyMigration)) {}

ZrClientCacheSchemaInfo::~ZrClientCacheSchemaInfo() = default;

std::unique_ptr<ZrClientCacheSchemaInfo> ZrClientCacheSchemaInfo::current() {
  return std::unique_ptr<ZrClientCacheSchemaInfo>(
      new ZrClientCacheSchemaInfo(std::make_unique<ZrClientCacheSqliteMigration>()));
}
