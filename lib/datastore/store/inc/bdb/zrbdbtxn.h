#pragma once
// ZrBdbTxn: a Berkeley DB transaction of one ZrBdbDatabase, made by its
// createTxn and owned by the caller. It is created without a handle, gets
// one on start, loses it on commit or abort and may be started again. When
// its database closes, a started transaction is aborted and the transaction
// is detached: start, commit and abort then answer DBS_FAILURE. Every
// transaction must be destroyed before its database object.
//
// Thread safety: one thread at a time per transaction; every operation
// takes its database's lock exclusively.

#include <string>
#include <vector>

#include "db/zrtxn.h"
#include "platform/zrmutex.h"

class DbTxn;
class ZrBdbDatabase;

class ZrBdbTxn : public ZrTxn {
 public:
  ZrBdbTxn(ZrSharedMutex* lock, ZrBdbDatabase* database);
  // Aborts a started transaction and unregisters it; never throws.
  ~ZrBdbTxn() override;

  ZrDatabaseStatus start() override;
  ZrDatabaseStatus commit() override;
  ZrDatabaseStatus abort() override;

  // The Berkeley DB handle while started, else null.
  DbTxn* handle() const { return m_dbTxn; }

 private:
  friend class ZrBdbDatabase;

  ZrSharedMutex* m_lock;
  ZrBdbDatabase* m_database;
  DbTxn* m_dbTxn = nullptr;
  // Paths whose cached parents this transaction changed; forgotten again
  // when it commits or aborts, so that the cache follows what was stored.
  std::vector<std::wstring> m_parentPaths;
};
