#pragma once
// ZrBdbFileCheck: the look at a closed Berkeley DB database's files (see
// ZrDatabaseFileCheck). The directory is the environment directory. Damage
// is a zero-byte primary or index file; one shorter than a meta page or its
// page size, or not a whole number of pages; a wrong meta-page magic or page
// size; a failed Db::verify, read without an environment so a healthy
// environment is left exactly as it was. When a file fails in a way a crash
// can explain and transaction logs lie beside it, the environment is first
// recovered as its open would do (DB_RECOVER, private regions) and the
// files are judged again: after a crash the files lag behind the log, and
// that is no damage. The files are held through the environment's process
// lock: an environment in use here or elsewhere is neither judged nor moved.
// The index files (those named and every one with a marker) with their
// markers, the transaction logs and the region files move with the primary
// file, so the environment opens fresh.
//
// Thread safety: as ZrDatabaseFileCheck.

#include <memory>

#include "db/zrdatabasefilecheck.h"

class ZrBdbProcessLock;

class ZrBdbFileCheck : public ZrDatabaseFileCheck {
 public:
  // indexFileNames: the names in the directory of the database's index
  // files; they are verified and move with it.
  ZrBdbFileCheck(std::wstring directory, std::wstring fileName, std::vector<std::wstring> indexFileNames = {});
  ~ZrBdbFileCheck() override;

  bool holdFiles(int& error) override;
  void releaseFiles() override;
  std::wstring inspect() override;
  std::vector<std::wstring> filesToMove() const override;

 private:
  // The primary file, then the index files. recoverable: the finding is one
  // that replaying the transaction log might cure.
  std::wstring inspectFiles(bool& recoverable);
  std::wstring inspectFile(const std::wstring& path, bool& recoverable);
  bool hasLogs() const;
  // Normal recovery of the environment, as its open runs it: 0 or Berkeley
  // DB's code, with the code and first message in error.
  int recoverEnvironment(std::wstring& error);

  const std::vector<std::wstring> m_indexFileNames;
  std::unique_ptr<ZrBdbProcessLock> m_lock;
};
