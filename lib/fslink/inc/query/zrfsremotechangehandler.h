#pragma once
// ZrFsRemoteChangeHandler: the sync engine's dispatcher of remote changes,
// to which the query manager hands every folder and file its queries
// deliver (the objects that are neither root folders nor shared-folder
// references): an update or a removal made in the datastore, to be carried
// out on the local folders. The sync engine implements it.
//
// Thread safety: called on the "fs" pool from the query manager's
// listeners, one call at a time; the temp-monitored query's listener calls
// from the default pool.

#include <memory>

class ZrDatastoreObject;

class ZrFsRemoteChangeHandler {
 public:
  virtual ~ZrFsRemoteChangeHandler() = default;

  // The object was added or changed; the handler takes it.
  virtual void handleUpdate(std::unique_ptr<ZrDatastoreObject> object) = 0;
  // The object was removed; the handler takes it.
  virtual void handleRemove(std::unique_ptr<ZrDatastoreObject> object) = 0;
};
