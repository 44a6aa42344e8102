#pragma once
// ZrFsSyncContext: what the sync engine's handlers are given of the engine
// around them: its database, query manager and datastore helpers, the
// watcher it announces its own disk changes to, the upload path, the
// download side, the retry manager, the cloud mover, content adoption, the
// roots manager's answers, the scanner, the user-interface publisher, the
// disk manager, the cache cleaner, this computer's workspace and the two
// application-data areas. The engine manager fills it; nothing in it is
// owned and all of it outlives the engine. A null collaborator (other than
// the database, the query manager and the helpers) is a part not present:
// the step that would use it is logged and skipped.

#include <functional>

#include "dsid/zrdsid.h"
#include "fspath/zrfsfilepath.h"

class ZrFsCloudMoves;
class ZrFsContentAdoption;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsDownloadScheduler;
class ZrFsQueryManager;
class ZrFsRootChanges;
class ZrFsScanScheduler;
class ZrFsSyncRetries;
class ZrFsSyncUtil;
class ZrFsUploadRequests;
class ZrFsVirtualDriveCleaner;
class ZrFsWatcher;
class ZrPlatformEventManager;
class ZrUiMessagePublisher;

struct ZrFsSyncContext {
  ZrFsDb* db = nullptr;
  ZrFsQueryManager* query = nullptr;
  ZrFsSyncUtil* util = nullptr;
  ZrFsWatcher* watcher = nullptr;
  ZrFsUploadRequests* uploads = nullptr;
  ZrFsDownloadScheduler* downloads = nullptr;
  ZrFsSyncRetries* retries = nullptr;
  ZrFsCloudMoves* cloudMover = nullptr;
  ZrFsContentAdoption* content = nullptr;
  ZrFsRootChanges* roots = nullptr;
  ZrFsScanScheduler* scanner = nullptr;
  ZrUiMessagePublisher* publisher = nullptr;
  // Null: the process's.
  ZrFsDiskManager* disks = nullptr;
  ZrPlatformEventManager* events = nullptr;
  ZrFsVirtualDriveCleaner* cleaner = nullptr;
  std::function<ZrDsId()> localWorkspaceId;
  // "temp_mon_area" and "tempmappedfolders" under the data directory.
  ZrFsFilePath tempMonArea;
  ZrFsFilePath tempMappedFolders;
};
