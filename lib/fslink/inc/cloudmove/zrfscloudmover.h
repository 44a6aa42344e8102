#pragma once
// ZrFsCloudMover: takes a synced folder whose datastore object went to the
// graveyard out of the synced tree without throwing its files' contents
// away ("moveToCache"). The folder is renamed in one step into its
// temporary area on its own file system ("NimbularkTemp/<id>/<millis>/
// <name>" at the top of its synced root), so its place is free at once;
// then each synced file is handed to the file cache and its record
// removed (a file that never went up, having no version to cache, and one
// edited since its record was made, whose contents are not its version's,
// go to the trash), what is left in the temporary area goes to the trash, and
// the folder's own record goes last.
//
// The move survives a stop: the folder's record carries bit 0x08 of
// reco_flags before anything moves; a run that stopped anywhere leaves the
// folder in its temporary area and the mark in the record, and the next
// execute on that record finds it there ("Resuming moveToCache") and goes
// on. Nothing is deleted outright: a file the cache refuses or that the
// trash refuses stays where it is (then in the temporary area, which is
// only ever emptied of empty folders) and the record keeps its mark.
//
// One mover serves one execute on the caller's stack; moveSingleFileToCache
// also serves the handlers of a single graveyard file. Loggers
// "fs.sync.cloud" and "fs.db".
//
// Thread safety: the caller's thread (a thread of the "fs" pool); no lock
// is held; the collaborators guard themselves.

#include <cstdint>
#include <functional>
#include <string>

#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"

class ZrDatastoreSession;
class ZrDsId;
class ZrFileGroup;
class ZrFileInfo;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsDownloadScheduler;
class ZrFsSyncRetries;
class ZrFsTemporaryDirectories;
class ZrFsWatcher;
class ZrPath;
class ZrStorageManager;
struct ZrFsWatchContext;

// What a mover reaches. None of it is owned; all of it outlives the mover.
struct ZrFsCloudMoverContext {
  ZrFsDb* db = nullptr;
  // The engine's session: file groups are read through it.
  ZrDatastoreSession* session = nullptr;
  const ZrFsTemporaryDirectories* temps = nullptr;
  // The changes are announced to it (null: to nobody).
  ZrFsWatcher* watcher = nullptr;
  // The routing of the add of a new folder at the old place (null: none).
  const ZrFsWatchContext* watch = nullptr;
  ZrFsSyncRetries* retries = nullptr;
  ZrFsDownloadScheduler* downloads = nullptr;
  // Null: the process's.
  ZrStorageManager* storage = nullptr;
  ZrFsDiskManager* disks = nullptr;
  // The file cache's move of the file at source into the cache named.
  std::function<int(const std::wstring& key, ZrFileGroup& group, const std::wstring& cacheName, const ZrPath& source)>
      moveToCache;
  // Saves the group through the engine's query manager.
  std::function<bool(ZrFileGroup& group)> saveGroup;
  // Clears the local-copy marks of the group's versions but key's (all for
  // an empty key), in memory.
  std::function<void(const std::wstring& key, ZrFileGroup& group)> clearLocalCopyMarks;
  // Re-reads the group and marks its version's local copy not released.
  std::function<bool(const std::wstring& key, const ZrDsId& id)> markLocalCopyNotReleased;
};

class ZrFsCloudMover {
 public:
  enum Status {
    OK = 0,
    ERROR_RECOFLAG = 1,
    ERROR_MKDIR_ERR = 2,
    ERROR_MKDIR_MAX = 3,
    SRC_MISSING = 4,
    SRC_LOCKED = 5,
    STAT_FAILED = 6,
    STAT_UNEXPECTED = 7,
    TMPCLOUD_MISSING = 8,
    TMPCLOUD_EMPTY = 9,
    TMPCLOUD_LOCKED = 10,
    FSDB_ENUM_ERROR = 11,
    FSDB_REMOVE_ERROR = 12,
    CLEANUP_ERROR = 13,
    UNMOUNTED_DRIVE = 14,
    GETOBJECT_ERROR = 15,
    SCHEDULED_RETRY = 16,
    CACHE_ERROR = 17,
    CACHE_UNEXPECTED = 18,
  };
  // moveSingleFileToCache's results besides the file cache's own codes.
  static constexpr int kFileMoved = 0;
  static constexpr int kFileNoSuchVersion = 2;
  static constexpr int kFileNoCanonicalPath = 6;
  static constexpr int kFileDriveNotMounted = 13;
  // The deepest folder the cleanup enters; below it a folder is trashed
  // whole.
  static constexpr int kCleanupMaxDepth = 100;
  // Seconds a file's time may stand from its record's and still be the
  // recorded one.
  static constexpr int64_t kSameTimeSlack = 2;

  // folder is the folder's record, held by the caller.
  ZrFsCloudMover(const ZrFsCloudMoverContext& context, ZrFsInfo& folder);
  // Hands the add of a new folder at the old place to the watcher's
  // routing, and removes the empty folders of the temporary area.
  ~ZrFsCloudMover();
  ZrFsCloudMover(const ZrFsCloudMover&) = delete;
  ZrFsCloudMover& operator=(const ZrFsCloudMover&) = delete;

  Status execute();

  // Moves the file at path, the group's version key, into the cache: 0
  // moved, or nothing to move; 2 no such version; 6 no canonical path on a
  // mounted volume; 13 the volume is unmounted; another value is the
  // cache's code. expect announces the delete of path first. A file
  // reached through a link stays where it is (0).
  static int moveSingleFileToCache(const ZrFsCloudMoverContext& context, const std::wstring& key,
                                   const ZrFsFilePath& path, bool expect, ZrFileGroup& group);
  // Puts a copy of the file at path into the cache as the group's version
  // key, the file staying where it is: the copy is made in the group's
  // temporary folder ("kept" below it) on the file's own file system and
  // moved in as moveSingleFileToCache moves a file, so a version held back
  // from upload goes up from the cache. The results of
  // moveSingleFileToCache; 2 when the copy cannot be placed or made. A copy
  // the cache refuses is removed again.
  static int copySingleFileToCache(const ZrFsCloudMoverContext& context, const std::wstring& key,
                                   const ZrFsFilePath& path, ZrFileGroup& group);

  static const wchar_t* statusName(int status);

 private:
  // Whether a folder between the synced root and path is a link (path then
  // leads out of the synced tree).
  static bool reachedThroughLink(const ZrFsCloudMoverContext& context, const ZrFsFilePath& path);
  // The bookkeeping of a version whose file is not at path: its local-copy
  // marks go unless the cache holds it, or its pending download is
  // cancelled.
  static void settleFileNotOnDisk(const ZrFsCloudMoverContext& context, ZrFileInfo& version, const std::wstring& key,
                                  const ZrFsFilePath& path, ZrFileGroup& group);
  class CloudFunctor;
  class CleanupScanner;

  Status markMoveInProgress();
  Status locateFolderInMappedOrTempCloud();
  Status makeTempArea();
  Status prepareDestination();
  Status moveToTempCloud();
  Status findInTempCloud();
  Status moveDescendants();
  Status moveFileToCache(ZrFsInfo& record);
  // Whether the file at present is not the one its record describes (its
  // number, size or time changed since the engine last saw it).
  bool editedSinceRecorded(const ZrFsInfo& record, const ZrFsFilePath& present) const;
  // A file record without a version key: the file goes to the trash.
  Status recycleNeverUploaded(const ZrFsInfo& record);
  Status cleanupTempCloudArea();
  Status cleanupPartialDir();
  void releaseTempDirectory();
  // The failure line of execute's statuses, at info for an unmounted
  // drive, else at error.
  Status failed(Status status) const;

  const ZrFsCloudMoverContext& m_context;
  ZrFsInfo& m_fsInfo;
  ZrFsFilePath m_tempArea;
  ZrFsFilePath m_destination;
  // The dsid directory held; its empty folders go when it is released.
  ZrFsFilePath m_tempDirectory;
  bool m_newFolderAdded = false;
};
