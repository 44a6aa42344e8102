#pragma once
// ZrFsDownloadContext: what the download listener, its file releasers and
// the sync retry manager are given of the sync engine: its database, its
// datastore session (the query manager's first), the engine's datastore
// helpers, the file cache, the watcher whose event filters hear of every
// change made on disk (null: nothing is announced), the synced roots (which
// hold the temporary folders), the disk manager (null: the process's), the
// locked-file messages (null: none are shown), the retry manager, the task
// manager of the listener's callbacks (null: the default pool) and the
// replacement of an existing file. The engine's manager fills it; none of
// it is owned, and all of it outlives the listener.

#include "download/zrfsreplacefile.h"

class ZrDatastoreSession;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsDownloadEngine;
class ZrFsDownloadFileCache;
class ZrFsLockedFileMessages;
class ZrFsRootFolderMap;
class ZrFsSyncRetryManager;
class ZrFsWatcher;
class ZrTaskManager;

struct ZrFsDownloadContext {
  ZrFsDb* db = nullptr;
  ZrDatastoreSession* session = nullptr;
  ZrFsDownloadEngine* engine = nullptr;
  ZrFsDownloadFileCache* cache = nullptr;
  ZrFsWatcher* watcher = nullptr;
  ZrFsRootFolderMap* roots = nullptr;
  ZrFsDiskManager* disks = nullptr;
  ZrFsLockedFileMessages* messages = nullptr;
  ZrFsSyncRetryManager* retries = nullptr;
  ZrTaskManager* callbacks = nullptr;
  // Empty: zrFsReplaceFile.
  ZrFsReplaceFileFunction replaceFile;
};
