#pragma once
// ZrFsWipeServices: what the sync engine's wiper asks of the parts around
// it, which the engine's manager provides: stopping the sync manager,
// closing the engine's datastore queries (ZrFsQueryManager::closeQueries),
// taking a root out of the roots manager's watch
// (ZrFsRootsManager::stopMonitoringRoot), and the wiper's own datastore
// session: the one-off query "fs-wiper-roots" for the root folders and
// shared-folder references of the device's workspace ("rootfolder" and
// "sharedfolder" members), and the purge of a record. Tests give their own.
//
// Thread safety: called on the wipe manager's thread and on the wiper's
// serial group; the implementation guards its own state.

#include <cstdint>
#include <memory>
#include <vector>

class ZrDatastoreObject;
class ZrDsId;
class ZrFsFilePath;

class ZrFsWipeServices {
 public:
  virtual ~ZrFsWipeServices() = default;

  // The sync manager's lifecycle stop.
  virtual void stopSyncManager() = 0;
  virtual void closeQueries() = 0;
  virtual void stopMonitoringRoot(const ZrDsId& rootDsId, const ZrFsFilePath& rootPath) = 0;
  // The objects of the device's workspace vectors, in the order delivered.
  virtual std::vector<std::unique_ptr<ZrDatastoreObject>> queryWipeRoots(const ZrDsId& deviceDsId) = 0;
  // Purges the datastore record (no notification, no tombstone): 0 or the
  // volume's status.
  virtual int32_t removeRecord(const ZrDsId& dsId) = 0;
};
