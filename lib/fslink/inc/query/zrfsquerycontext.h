#pragma once
// ZrFsQueryContext: what the query manager is given of the sync engine:
// the pools its sessions call back on, the volume its sessions are bound to
// (none: the process's volume manager routes them), the login manager
// whose user the sessions and the initial-sync listener act for, the
// change-id manager, the engine's database, this computer's workspace id,
// and the three receivers of what its queries deliver (the roots manager,
// the engine's remote-change dispatcher, the shared-folder finder). The
// engine manager fills it; nothing in it is owned, and all of it outlives
// the query manager. The receivers may be set after construction, before
// the queries open.

#include <functional>

#include "dsid/zrdsid.h"

class ZrClientChidManager;
class ZrFsDb;
class ZrFsRemoteChangeHandler;
class ZrFsRootHandler;
class ZrFsSharedFolderFinder;
class ZrLoginManager;
class ZrTaskManager;
class ZrVolume;

struct ZrFsQueryContext {
  // The engine's one-thread "fs" pool.
  ZrTaskManager* fsPool = nullptr;
  // The pool of the synchronous session; null: the process's default pool.
  ZrTaskManager* defaultPool = nullptr;
  ZrVolume* volume = nullptr;
  // Null: the process's.
  ZrLoginManager* logins = nullptr;
  ZrClientChidManager* chids = nullptr;
  ZrFsDb* db = nullptr;
  // This computer's workspace id, read when a query is built.
  std::function<ZrDsId()> localWorkspaceId;
  ZrFsRootHandler* roots = nullptr;
  ZrFsRemoteChangeHandler* engine = nullptr;
  ZrFsSharedFolderFinder* sharedFolders = nullptr;
};
