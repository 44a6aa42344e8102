#pragma once
// ZrFsDbWindowsNativeStatMigration: the migration to revision 2 ("windows_stat"):
// copies each record and adds "nw_at", the item's native attributes,
// derived from the old "file_attr" bits (0x2 folder, 0x1 file, 0x8 hidden):
// folder 0x10, file 0x80, hidden | 0x2; a record without "file_attr" counts
// as a file (0x80). "file_attr" stays in the record.
//
// Thread safety: as ZrFsDbMigration.

#include "fsdbschema/zrfsdbmigration.h"

class ZrFsDbWindowsNativeStatMigration : public ZrFsDbMigration {
 public:
  static constexpr wchar_t kName[] = L"windows_stat";

  ZrFsDbWindowsNativeStatMigration();
  ~ZrFsDbWindowsNativeStatMigration() override;

  bool convert(const ZrRecord& source, ZrRecord& target) override;
};
