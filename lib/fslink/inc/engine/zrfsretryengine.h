#pragma once
// ZrFsRetryEngine: the sync engine's operations that the sync retry manager
// replays: the handling of a datastore update for an object read again,
// and the removal of a record's local item. Each logs its own failures and
// schedules its retry again when it fails again. The engine implements it;
// tests give their own.
//
// Thread safety: called on the retry manager's serial group on the "fs"
// pool; the implementation guards its own state.

#include <memory>

class ZrDatastoreObject;
class ZrFsInfo;

class ZrFsRetryEngine {
 public:
  virtual ~ZrFsRetryEngine() = default;

  // Applies the object (taken over) to the local folders.
  virtual void handleDsUpdate(std::unique_ptr<ZrDatastoreObject> object) = 0;
  // Removes the local copy of the record's item.
  virtual void removeLocalItem(ZrFsInfo& record) = 0;
};
