#pragma once
// ZrClientSqliteMigration: the step that moves the local volume database
// from Berkeley DB to SQLite. Every record is saved unchanged.
//
// Thread safety: as ZrRecordCopyMigration.

#include "migration/zrclientvolumemigration.h"

class ZrClientSqliteMigration : public ZrClientVolumeMigration {
 public:
  ZrClientSqliteMigration();
  ~ZrClientSqliteMigration() override;

  // target shares source's contents; always true.
  bool convertRecord(const ZrRecord& source, ZrRecord& target) override;
};
