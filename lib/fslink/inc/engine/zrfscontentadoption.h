#pragma once
// ZrFsContentAdoption: how the sync engine's handlers make a local file
// count as a version's downloaded copy without moving bytes, copy a version
// the file cache holds into place, and leave records for items not on disk
// yet (download stubs and folder stubs). The engine's local paths part
// implements it; tests give their own.
//
// Thread safety: called on the "fs" pool.

#include <string>

class ZrDsId;
class ZrFileGroup;
class ZrFsFilePath;
class ZrFsInfo;

class ZrFsContentAdoption {
 public:
  virtual ~ZrFsContentAdoption() = default;

  // Whether the file at path holds the contents of the group's version key
  // (its hash equals the version's; size and time are not enough).
  virtual bool isLocalCopyOf(const ZrFsFilePath& path, const ZrFileGroup& group, const std::wstring& key) = 0;
  // The file of the record (saved with the group's id and key) is the
  // downloaded copy of the group's version key; false when the group was
  // not saved so (no such version, no "FsSync" key, or other contents).
  virtual bool simulateDownload(const ZrFsInfo& record, const ZrFileGroup& group, const std::wstring& key) = 0;
  // Copies the group's version key, available locally, to target.
  virtual void importFromPath(const ZrFileGroup& group, const std::wstring& key, const ZrFsFilePath& target) = 0;
  // A record at path for the object's version key still to be fetched;
  // forReconcile also marks it for refresh (the disk is not mounted).
  virtual void addDownloadStub(const ZrFsFilePath& path, const ZrDsId& id, const std::wstring& key,
                               bool forReconcile) = 0;
  // A record at path for a folder not yet made on disk, marked for refresh.
  virtual void addFolderStub(const ZrFsFilePath& path, const ZrDsId& id) = 0;
};
