#pragma once
// ZrFsFileRemover: removes the engine's records of everything at and below
// a local path (a deleted folder, a root that stops syncing, an excluded
// sub-folder) and, by the removal type, their datastore objects too, in
// batches committed every kCommitEvery records, posting a ZrFsSyncStatusEvent
// per record with the count still to go and a last one with 0. Roots nested
// below the path keep their records. Logger "fs.sync.remove".
//
//   0 kStopKeepFiles      a root stops syncing, files kept: objects kept,
//                         except those of files that exist only here
//   1 kLocalDelete        a local folder was deleted (its object went to
//                         the deleted items): as 0
//   2 kStopWellKnown      a well-known root stops with its files removed:
//                         every object below removed, the root's record
//                         removed directly
//   3 kStopRemoveFiles    any other stop with its files removed: every
//                         object below removed
//   4 kStopDeletedObject  as 3 for a root whose object is marked deleted;
//                         removal errors are not logged
//
// The engine's database removes in one batch; on the datastore side only
// the removals of types 2 to 4 are batched (the objects of types 0 and 1
// are read one by one, which the volume's open batch would hold up). An
// object the volume's batch refuses (another bucket than the batch's, a
// bucket whose quota record the replica lacks) ends the batch: its objects
// and the rest are removed one by one, so none of them is left behind
// while its record goes.
//
// Excluding a sub-folder on this computer is no deletion: its objects stay
// for the other computers unless the user asked for them to go as well,
// which the caller says explicitly (removeExcludedFiles).
//
// Thread safety: no state between calls; runs on the caller's task (the
// "fs" pool). The batches it opens belong to the call and are always ended.

#include <cstdint>
#include <string>

#include "engine/zrfsbulkremoval.h"
#include "sync/zrfssynccontext.h"

class ZrDatastoreObject;
class ZrDsId;
class ZrFileGroup;
class ZrFsFilePath;
class ZrFsInfo;

class ZrFsFileRemover : public ZrFsBulkRemoval {
 public:
  enum RemovalType : int32_t {
    kStopKeepFiles = kRemovalKeepObjects,
    kLocalDelete = kRemovalLocalDelete,
    kStopWellKnown = kRemovalWellKnownFolder,
    kStopRemoveFiles = kRemovalObjects,
    kStopDeletedObject = kRemovalDeletedRoot,
  };
  // Records removed between two commits.
  static constexpr size_t kCommitEvery = 5001;

  explicit ZrFsFileRemover(const ZrFsSyncContext& context);

  // True when the path had a record and the removal ran.
  bool removeFiles(const ZrFsFilePath& path, const ZrDsId& id, RemovalType type);
  // The roots manager's entry, with the removal type as a number (the
  // same values as RemovalType).
  bool removeFiles(const ZrFsFilePath& path, const ZrDsId& id, int32_t removalType) override {
    return removeFiles(path, id, static_cast<RemovalType>(removalType));
  }
  // An excluded sub-folder: its records go; its objects go only when the
  // user asked for them to be deleted from the cloud as well.
  bool removeExcludedFiles(const ZrFsFilePath& path, const ZrDsId& id, bool deleteFromCloud);
  // Whether the group's version key was made on this computer.
  bool isLocalVersionFromThisWorkspace(const std::wstring& key, ZrFileGroup& group) const;

 private:
  struct Removal;

  void removeFsInfo(Removal& removal, const ZrFsInfo& record, bool moreToCome);
  void removeSingleFsInfo(Removal& removal, const ZrFsInfo& record);
  // The removal of a file group object under types 0 and 1: kept (with its
  // cached copies unmarked) when the server has a version, else removed.
  void keepOrRemoveGroup(Removal& removal, const ZrFsInfo& record, ZrFileGroup& group, bool batched);
  // Removes the object in the removal's batch. Once the batch refuses an
  // object or is lost (its earlier removals with it), the batch is ended
  // and the objects it held, this one and every later one are removed one
  // by one: the volume's status.
  int32_t removeObjectInBatch(Removal& removal, const ZrDsId& id);
  void postStatus(const std::wstring& path, const ZrDsId& id, int64_t count);

  const ZrFsSyncContext m_context;
};
