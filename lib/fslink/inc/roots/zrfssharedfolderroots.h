#pragma once
// ZrFsSharedFolderRoots: the roots manager's part for folders other users
// share with this user, reached through the user's ZrSharedFolderRef and
// described by a ZrReceivedShareInfo. It follows a standing query over the
// received-share records: a share whose folder's metadata is synced lets
// its held reference be applied; a share that became read-only, hidden,
// not joined or without permissions stops being synced here (files kept).
// It also finds the reference of a shared folder, tells whether two mapped
// shared folders lie one inside the other, and takes a nested one off this
// computer. Owned by ZrFsRootsManager, which forwards its operations of the
// same names here.
//
// Thread safety: share updates arrive one at a time on the query
// listener's serial group on the "fs" pool, which keeps them in order (no
// lock is held while they stop or restore folders); the look-ups may come
// from any thread and read through the query manager's synchronous
// session. opResultsInNesting blocks its caller while a private one-thread
// pool runs its query. start and stop belong to the roots manager.

#include <memory>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrDatastoreObject;
class ZrDsId;
class ZrFolder;
class ZrFsFilePath;
class ZrFsRootsManager;
class ZrQuery;
class ZrRootOrSharedFolder;
class ZrSharedFolderRef;

class ZrFsSharedFolderRoots {
 public:
  // The permission-set entry of the folder's rights, and its bits.
  static constexpr wchar_t kFolderPermission[] = L"filefolder";
  static constexpr uint32_t kReadBit = 1;
  static constexpr uint32_t kWriteBit = 2;
  // syncStatus of a share whose folder's metadata is fully synced.
  static constexpr int32_t kMetadataSynced = 1;
  // The most parent steps isAncestorFolder takes.
  static constexpr int kMaxParentSteps = 100;

  explicit ZrFsSharedFolderRoots(ZrFsRootsManager& manager);
  ~ZrFsSharedFolderRoots();
  ZrFsSharedFolderRoots(const ZrFsSharedFolderRoots&) = delete;
  ZrFsSharedFolderRoots& operator=(const ZrFsSharedFolderRoots&) = delete;

  // Opens the standing received-share query ("ZrFsRootsManager::start").
  void start() ZR_EXCLUDES(m_lock);
  // Closes it and waits for its listener.
  void stop() ZR_EXCLUDES(m_lock);

  void handleShareInfoUpdate(ZrDatastoreObject& object);
  bool findSharedFolderRef(const ZrDsId& sharedFolderId, std::unique_ptr<ZrSharedFolderRef>& out);
  void restoreSharedFolder(const ZrDsId& sharedFolderId);
  bool opResultsInNesting(const ZrRootOrSharedFolder& root, ZrDsId& nested, ZrDsId& containing);
  // Whether folder a is b or one of b's ancestors (same bucket, different
  // ids; at most kMaxParentSteps steps up from b).
  bool isAncestorFolder(const ZrFolder& a, const ZrFolder& b);
  void unmapSharedFolder(const ZrDsId& sharedFolderId);
  bool unmapSharedFolderFromLocalWorkspace(const ZrDsId& sharedFolderId, const ZrFsFilePath& path);

 private:
  class ShareInfoListener;
  class RefAggregator;

  // The folder at the id through the synchronous session, or null.
  std::unique_ptr<ZrFolder> readFolder(const ZrDsId& id);

  ZrFsRootsManager& m_manager;
  ZrMutex m_lock;
  std::unique_ptr<ZrQuery> m_shareInfoQuery ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ShareInfoListener> m_shareInfoListener ZR_GUARDED_BY(m_lock);
};
