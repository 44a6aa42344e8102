#pragma once
// ZrFsFileObjectHelpers: the sync engine core's helpers on the datastore
// object of a synced file that the virtual-drive cache cleaner uses: whether
// a version's contents are on the server, and marking the object as having
// no local copy. The engine implements them over its query manager's
// session; tests give their own.
//
// Thread safety: any thread; the calls reach the datastore and may block.

#include <string>

class ZrDsId;

class ZrFsFileObjectHelpers {
 public:
  virtual ~ZrFsFileObjectHelpers() = default;

  // Loads the file group of dsId: whether its version with fileKey exists
  // and is present on the server.
  virtual bool isKeyPresentOnServer(const ZrDsId& dsId, const std::wstring& fileKey) = 0;
  // Marks the file's datastore object as not local and saves it; success.
  virtual bool markFileObjectAsNotLocal(const ZrDsId& dsId) = 0;
};
