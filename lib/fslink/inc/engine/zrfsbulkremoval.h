#pragma once
// ZrFsBulkRemoval: the sync engine core's bulk removal, which the roots
// manager calls when a root stops syncing or a sub-folder is excluded: the
// engine's records of everything below a local path go and, by the removal
// type, the datastore objects too, in batches, with progress told through
// ZrFsSyncStatusEvent. The records of roots nested below the path are left
// alone. The engine's ZrFsFileRemover implements it; tests give their own.
//
// Thread safety: called on the roots manager's group on the "fs" pool and
// on the threads of the engine's handlers; the implementation guards its
// own state.

#include <cstdint>

class ZrDsId;
class ZrFsFilePath;

class ZrFsBulkRemoval {
 public:
  // The removal types: what becomes of the datastore objects below the path.
  // Kept; only objects of files that exist only locally go.
  static constexpr int32_t kRemovalKeepObjects = 0;
  // A local folder was deleted and its object went to the deleted items.
  static constexpr int32_t kRemovalLocalDelete = 1;
  // A well-known root folder (recycle bin, web root, web Carryall, web
  // mobile photos) stops with its files: its own record goes directly.
  static constexpr int32_t kRemovalWellKnownFolder = 2;
  // Every object below the path goes.
  static constexpr int32_t kRemovalObjects = 3;
  // As kRemovalObjects for a root whose object is marked deleted; removal
  // errors are not logged.
  static constexpr int32_t kRemovalDeletedRoot = 4;

  virtual ~ZrFsBulkRemoval() = default;

  // True when the path had a record and the removal ran; dsId is the root
  // the progress events name.
  virtual bool removeFiles(const ZrFsFilePath& path, const ZrDsId& dsId, int32_t removalType) = 0;
};
