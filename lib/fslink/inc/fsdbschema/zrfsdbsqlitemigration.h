#pragma once
// ZrFsDbSqliteMigration: the last migration ("sqlite"): copies each record
// unchanged; its effect is the move of a database into the SQLite form.
//
// Thread safety: as ZrFsDbMigration.

#include "fsdbschema/zrfsdbmigration.h"

class ZrFsDbSqliteMigration : public ZrFsDbMigration {
 public:
  static constexpr wchar_t kName[] = L"sqlite";

  ZrFsDbSqliteMigration();
  ~ZrFsDbSqliteMigration() override;

  bool convert(const ZrRecord& source, ZrRecord& target) override;
};
