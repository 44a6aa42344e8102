#pragma once
// ZrFsReconcileContext: what the engine's reconciliation is given of the
// engine around it: the database, the local-change handlers (the facade
// the watcher also calls), the dispatcher of remote changes, the engine's
// merged-folder set, the cloud mover, the retry manager, the scanner, the
// datastore session its refresh queries run on, the root folder map, the
// current reconciliation change id, the disk manager and whether a
// volume's file ids last from one mount to the next. The engine manager
// fills it; nothing in it is owned and all of it outlives the
// reconciliation. A null cloud mover, retry manager or session is a part
// not present: the step that would use it is logged and skipped.

#include <cstdint>
#include <functional>

class ZrDatastoreSession;
class ZrDsId;
class ZrFsCloudMoves;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsFilePath;
class ZrFsRemoteChangeHandler;
class ZrFsRootFolderMap;
class ZrFsScanScheduler;
class ZrFsSyncRetries;
class ZrFsWatcherListener;

struct ZrFsReconcileContext {
  ZrFsDb* db = nullptr;
  ZrFsWatcherListener* handlers = nullptr;
  ZrFsRemoteChangeHandler* dispatcher = nullptr;
  std::function<void(const ZrDsId&)> addMergedFolder;
  ZrFsCloudMoves* cloudMover = nullptr;
  ZrFsSyncRetries* retries = nullptr;
  ZrFsScanScheduler* scanner = nullptr;
  ZrDatastoreSession* session = nullptr;
  ZrFsRootFolderMap* roots = nullptr;
  std::function<uint64_t()> reconcileChid;
  // Null: the process's.
  ZrFsDiskManager* disks = nullptr;
  // Whether the file ids of an alias's volume name the same files at every
  // mount (FAT and exFAT make their inode numbers up at each mount). Where
  // they do, a file at a recorded path with the recorded size, write time
  // and attributes but another file id on the same device is another file
  // put there, handed to the edit handler. Null, or false: a file id that
  // differs proves nothing, and the record takes the one on disk.
  std::function<bool(int32_t alias)> stableFileIds;
  // Told of an item a listing found moved (recorded at from, found at to)
  // once its records follow it, so that the changes of it still queued
  // from before the move follow too. Null: nothing to tell.
  std::function<void(const ZrFsFilePath& from, const ZrFsFilePath& to)> foundMove;
};
