#pragma once
// ZrFsLocalFileFinder: what the sync storage provider asks of the sync
// engine: the local file the engine links to a file group, and the version
// of the group that file is (the record's file key). The sync engine
// (ZrFsSyncEngine) answers through its database; ZrFsDbLocalFileFinder is
// that answer over a ZrFsDb, and tests give their own.
//
// Thread safety: called on the threads that use the storage manager
// (uploads, transfers, the file cache); implementations guard their own
// state.

#include <string>

class ZrDsId;

class ZrFsLocalFileFinder {
 public:
  virtual ~ZrFsLocalFileFinder() = default;

  // The full local path of the file linked to the group and its record's
  // file key; false when the engine links no local file to it. A file
  // inside the engine's temporary monitoring area counts only with
  // includeTemporaryAreas.
  virtual bool findLocalPath(const ZrDsId& groupId, std::wstring& path, std::wstring& fileKey,
                             bool includeTemporaryAreas) = 0;
};
