#pragma once
// ZrFsDownloadEngine: what the download listener and the file releaser ask
// of the sync engine core when a remote version comes into a synced
// folder: the local path of a datastore object, its parent folder, a free
// name in that folder, the datastore bookkeeping of the version (local,
// released, locked by another program) and of the object's name, and the
// exact write time of the file the engine last synced. The engine
// implements it over its datastore utilities; tests give their own.
//
// Thread safety: called on the download listener's callback group, on the
// threads of the engine's handlers and on the retry manager's group; the
// implementation guards its own state.

#include <cstdint>
#include <string>

class ZrDatastoreObject;
class ZrDsId;
class ZrFileGroup;
class ZrFileInfo;
class ZrFileStat;
class ZrFsFilePath;

class ZrFsDownloadEngine {
 public:
  // findAvailableFileName's results.
  static constexpr int kNameFound = 0;
  static constexpr int kNoNameFound = 1;
  static constexpr int kNameDriveNotMounted = 2;

  virtual ~ZrFsDownloadEngine() = default;

  // The object's full local path, when its parent folder is mapped to a
  // local folder; false otherwise.
  virtual bool getLocalPathOfObject(ZrDatastoreObject& object, std::wstring& path) = 0;
  // The datastore id of the group's parent folder; false when it has none.
  virtual bool getParentFolderId(ZrFileGroup& group, ZrDsId& parentId) = 0;
  // A name for the version that is free in the parent folder.
  virtual int findAvailableFileName(const std::wstring& name, const ZrDsId& parentId, const ZrFsFilePath& parentPath,
                                    const ZrFileInfo& version, std::wstring& freeName) = 0;
  // Renames the datastore object.
  virtual void renameObject(const ZrDsId& id, const std::wstring& name) = 0;
  // The version's state in the datastore.
  virtual void markFileInfoAsLocal(const ZrDsId& id, const std::wstring& key) = 0;
  virtual void markFileInfoLocalCopyReleased(const ZrDsId& id, const std::wstring& key) = 0;
  virtual void markFileInfoAsLocked(const ZrDsId& id, const std::wstring& key) = 0;
  // The modification time, to the nanosecond, that the file of id had when
  // the engine last handed its contents up or a release last put a version
  // of it in place; false when none is remembered. Records keep whole
  // seconds: this time tells a rewrite of the same size within that second
  // from the recorded file.
  virtual bool getSyncedWriteTime(const ZrDsId& id, int64_t& modifiedNanos) = 0;
  // A release saved the record of id as the file whose status is stat; an
  // empty stat forgets the release's time (the record is not the file's).
  // Only releases read it back: the engine's own edit check keeps to the
  // times of its uploads.
  virtual void rememberReleasedWriteTime(const ZrDsId& id, const ZrFileStat& stat) = 0;
};
