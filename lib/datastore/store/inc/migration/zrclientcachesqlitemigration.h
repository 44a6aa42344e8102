#pragma once
// ZrClientCacheSqliteMigration: the step that moves the file cache database
// from Berkeley DB to SQLite. Every file cache record is saved unchanged.
//
// Thread safety: as ZrRecordCopyMigration.

#include "migration/zrclientcachemigration.h"

class ZrClientCacheSqliteMigration : public ZrClientCacheMigration {
 public:
  ZrClientCacheSqliteMigration();
  ~ZrClientCacheSqliteMigration() override;

  // target shares source's contents; always true.
  bool convertRecord(const ZrRecord& source, ZrRecord& target) override;
};
