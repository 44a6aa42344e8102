#pragma once
// ZrSqliteFileCheck: the look at a closed SQLite database's files (see
// ZrDatabaseFileCheck). Damage is a zero-byte main file; one too short for
// its header, shorter than its header says or not a whole number of pages;
// a wrong header magic or page size; a "-wal" whose recovery would drop a
// committed transaction (ZrSqliteWalCheck); a failed "PRAGMA
// integrity_check" on a read-only connection of the check's own (a "-wal"
// beside the file is read, never checkpointed or removed; a database in WAL
// mode without a "-wal" is open nowhere and is read as an immutable file, so
// the check creates no "-wal" or "-shm" beside it), and after it a record of
// ZrBase whose bytes fail their checksum (ZrSqliteRecordChecksum). The
// integrity check also finds rows lost with a b-tree page (pages that no
// tree uses) and index entries that no longer match their rows (a path whose
// look-up would find nothing). The "-wal", "-shm" and "-journal"
// companions move with the main file and keep their suffix after its new
// name, so a moved-aside set still opens as one database.
//
// Thread safety: as ZrDatabaseFileCheck.

#include "db/zrdatabasefilecheck.h"

class ZrSqliteFileCheck : public ZrDatabaseFileCheck {
 public:
  // How long the read-only check waits for a lock another connection holds.
  static constexpr int kBusyMillis = 5000;

  ZrSqliteFileCheck(std::wstring directory, std::wstring fileName);
  ~ZrSqliteFileCheck() override;

  std::wstring inspect() override;
  std::vector<std::wstring> filesToMove() const override;
  std::wstring movedName(const std::wstring& file, const std::wstring& suffix) const override;
};
