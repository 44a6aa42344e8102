/*
 * Copies each cache record unchanged and reports success, since this step changes the store and
 * not the fields.
 */
#include "migration/zrclientcachesqlitemigration.h"

#include "record/zrrecord.h"

ZrClientCacheSqliteMigration::ZrClientCacheSqliteMigration() = default;

ZrClientCacheSqliteMigration::~ZrClientCacheSqliteMigration() = default;

bool ZrClientCacheSqliteMigration::convertRecord(const ZrRecord& source, ZrRecord& target) {
  target = source;
  return true;
}
