#pragma once
// ZrFsDbNormalizeCaseMigration: the migration to revision 1 ("normalize case"):
// copies each record with the text of its "fs_path" upper-cased by the
// file-name rules of ZrFileNameHandler, so that every key is upper-case like
// the munged paths the database is keyed by. A record without a path value
// in "fs_path" ends the migration ("key not found").
//
// Thread safety: as ZrFsDbMigration.

#include "fsdbschema/zrfsdbmigration.h"

class ZrFsDbNormalizeCaseMigration : public ZrFsDbMigration {
 public:
  static constexpr wchar_t kName[] = L"normalize case";

  ZrFsDbNormalizeCaseMigration();
  ~ZrFsDbNormalizeCaseMigration() override;

  bool convert(const ZrRecord& source, ZrRecord& target) override;
};
