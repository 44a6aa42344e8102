#pragma once
// ZrSyncIndexPredicates: the sync manager's tests of a stored record that
// the sync-state and transfer-status indexes key on: does the record need
// its metadata synced, its file synced, is a transfer pending. The sync
// manager installs its predicates process-wide before the volume database
// opens; until then every answer is false.
//
// Thread safety: install may be called from any thread; the predicates are
// called on the thread that writes a record (inside the database's
// exclusive lock) and take no lock of the database.

#include <memory>

class ZrRecord;

class ZrSyncIndexPredicates {
 public:
  virtual ~ZrSyncIndexPredicates();

  virtual bool isMetaSyncRequired(const ZrRecord& record) = 0;
  virtual bool isFileSyncRequired(const ZrRecord& record) = 0;
  virtual bool isTransferPending(const ZrRecord& record) = 0;

  // Installs the predicates (null removes them).
  static void install(std::shared_ptr<ZrSyncIndexPredicates> predicates);
  // The installed predicates, or null.
  static std::shared_ptr<ZrSyncIndexPredicates> installed();
};
