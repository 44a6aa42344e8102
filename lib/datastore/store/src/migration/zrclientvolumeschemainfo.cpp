/*
 * Gives the volume's schema info a blank form for loading a stored record and a current form,
 * whose one SQLite migration makes the application's revision 1.
 */
#include "migration/zrclientvolumeschemainfo.h"

#include "migration/zrclientsqlitemigration.h"

ZrClientVolumeSchemaInfo::ZrClientVolumeSchemaInfo() = default;

ZrClientVolumeSchemaInfo::ZrClientVolumeSchemaInfo(std::unique_ptr<ZrDbMigration> onlyMigration)
    : ZrClientSchemaInfo(std::move(onlyMigration)) {}

ZrClientVolumeSchemaInfo::~ZrClientVolumeSchemaInfo() = default;

std::unique_ptr<ZrClientVolumeSchemaInfo> ZrClientVolumeSchemaInfo::current() {
  return std::unique_ptr<ZrClientVolumeSchemaInfo>(
      new ZrClientVolumeSchemaInfo(std::make_unique<ZrClientSqliteMigration>()));
}
