/*
 * Copies each record to the target unchanged and reports success, so no field is converted here.
 */
#include "fsdbschema/zrfsdbsqlitemigration.h"

#include "record/zrrecord.h"

ZrFsDbSqliteMigration::ZrFsDbSqliteMigration() : ZrFsDbMigration(kName) {}

ZrFsDbSqliteMigration::~ZrFsDbSqliteMigration() = default;

bool ZrFsDbSqliteMigration::convert(const ZrRecord& source, ZrRecord& target) {
  target = source;
  return true;
}
