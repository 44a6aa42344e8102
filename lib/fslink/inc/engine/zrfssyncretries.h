#pragma once
// ZrFsSyncRetries: how the sync engine's handlers hand work they cannot
// finish now (a parent folder not on disk yet, a failed move, a failed
// removal) to the sync retry manager, which replays it on the "fs" pool
// later. The retry manager implements it; tests give their own.
//
// Thread safety: called on the "fs" pool; the implementation guards its
// own state.

class ZrDsId;
class ZrFsInfo;

class ZrFsSyncRetries {
 public:
  virtual ~ZrFsSyncRetries() = default;

  // The datastore update of the object is replayed later.
  virtual void retryUpdateById(const ZrDsId& id) = 0;
  // The update of the record's object is replayed later (marked in the
  // record as stored; nothing else of the record handed over is saved).
  virtual void retryUpdate(const ZrFsInfo& record) = 0;
  // The removal of the record's local item is replayed later (marked as
  // retryUpdate marks).
  virtual void retryRemove(const ZrFsInfo& record) = 0;
  // Whether a replay of the object's update is waiting for its turn (not
  // one that is running).
  virtual bool isUpdateWaiting(const ZrDsId& id) = 0;
};
