#pragma once
// ZrFsSharedFolderFinder: finds the user's reference (ZrSharedFolderRef) of
// a folder another user shares, at the DsId computed from the workspace's
// bucket and the shared folder's id. The shared-folder roots implement it;
// the query manager's updates listener asks it before it hands on a root
// folder, which it replaces by the reference found.
//
// Thread safety: called on the "fs" pool; the implementation reads through
// a session of its own.

#include <memory>

class ZrDsId;
class ZrSharedFolderRef;

class ZrFsSharedFolderFinder {
 public:
  virtual ~ZrFsSharedFolderFinder() = default;

  // The reference of the shared folder into out (replacing what it held);
  // false, out untouched, when there is none.
  virtual bool findSharedFolderRef(const ZrDsId& sharedFolderId, std::unique_ptr<ZrSharedFolderRef>& out) = 0;
};
