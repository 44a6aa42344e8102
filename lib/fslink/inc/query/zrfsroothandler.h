#pragma once
// ZrFsRootHandler: what the query manager tells the roots manager: a root
// folder or shared-folder reference was added, changed or removed in the
// datastore, the enumeration of a root's datastore children has delivered
// everything, and this computer's first metadata download is complete.
// The roots manager implements it.
//
// Thread safety: the updates and removals come from the query listeners
// (the "fs" pool, and the default pool for the roots query at start), the
// completion notices from the "fs" pool; the implementation guards its own
// state.

class ZrFsFilePath;
class ZrRootOrSharedFolder;

class ZrFsRootHandler {
 public:
  virtual ~ZrFsRootHandler() = default;

  // A root folder or reference (not empty) was added or changed; the
  // handler may take the object out of the holder.
  virtual void updateRootOrSharedFolder(ZrRootOrSharedFolder& root) = 0;
  // A root folder or reference was removed from the datastore.
  virtual void handleRootRemoved(ZrRootOrSharedFolder& root) = 0;
  // The first enumeration of the root's datastore children is complete.
  virtual void childrenQueryForRootComplete(const ZrFsFilePath& rootPath) = 0;
  // The service reports the logged-in user's metadata download complete.
  virtual void handleWorkspaceMetadataSyncComplete() = 0;
};
