/*
 * Copies each record as it is and reports success, so changing the store keeps the fields.
 */
#include "migration/zrclientsqlitemigration.h"

#include "record/zrrecord.h"

ZrClientSqliteMigration::ZrClientSqliteMigration() = default;

ZrClientSqliteMigration::~ZrClientSqliteMigration() = default;

bool ZrClientSqliteMigration::convertRecord(const ZrRecord& source, ZrRecord& target) {
  target = source;
  return true;
}
