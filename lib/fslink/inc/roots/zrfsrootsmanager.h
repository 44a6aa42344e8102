#pragma once
// ZrFsRootsManager: the folders this computer syncs, root folders of the
// user's bucket and references of folders other users share. For each it
// works out the local path from this computer's mapping, creates the folder
// when it is new, records it in the root folder map and in the engine's
// database, and hands it to the watcher and the scanner; a new root's
// datastore children and disk contents are then merged by a task on the
// manager's group. Root updates are held back until this computer's first
// metadata download is complete, then restored.
//
// A local path from a record is outside input: it is acted on only when it
// passes ZrLocalPathValidator (the mapping's getLocalPath, and again for the
// path finally created or watched), so a mapping another computer wrote
// for this one lands only in the user's home folder or in a place the user
// configured for synced folders (ZrLocalPathValidator::addConfiguredPlace).
// A refused mapping is logged and left alone: nothing is created, watched,
// recorded or unsynced for it.
//
// In removable-drive-test mode (the disk manager's "removable_drive_test")
// a root is found by its virtual path (the volume id and the path below the
// volume's root), so that it is found again wherever its volume is mounted:
// the first update of a root only stores the virtual path formed from its
// local path, and a virtual path that now resolves elsewhere replaces the
// local path; each of these saves comes back as a further update.
//
// Logger "fs.sync.root"; error lines carry the source position.
//
// Thread safety: updates arrive on the query listeners' threads (the "fs"
// pool, the default pool at start), the initial-sync event on the "fs"
// pool, start and stop from the engine manager. The restore lock guards the
// wait flag and the maps of roots held back (taken with the flag in one
// step, so an update is either held and restored or applied); the
// unmounted lock guards the unmounted roots. Neither is held while a root
// is mapped, a record saved or a line logged. The merge tasks run on the
// manager's serial group on the "fs" pool.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "disk/zrfsdiskmountlistener.h"
#include "dsid/zrdsid.h"
#include "fsevent/zrfsstatus.h"
#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrfsroothandler.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "sharedfolder/zrrootorsharedfolder.h"

class ZrAuditDump;
class ZrDatastoreSession;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsInfo;
class ZrFsQueryManager;
class ZrFsScanScheduler;
class ZrFsWatcher;
class ZrTaskGroup;
class ZrTaskManager;
class ZrUiMessagePublisher;

// What the roots manager is given of the engine; nothing owned, all of it
// outliving the manager. The publisher and the retry may be absent (the
// publisher may also be set later, setUiMessagePublisher).
struct ZrFsRootsContext {
  ZrTaskManager* fsPool = nullptr;
  ZrFsQueryManager* query = nullptr;
  ZrFsDb* db = nullptr;
  ZrFsWatcher* watcher = nullptr;
  ZrFsScanScheduler* scanner = nullptr;
  // Null: the process's.
  ZrFsDiskManager* disks = nullptr;
  ZrUiMessagePublisher* publisher = nullptr;
  std::function<ZrDsId()> localWorkspaceId;
  // Asks for the root's update to be tried again later (a failed mkdir).
  std::function<void(const ZrDsId&)> retryUpdateById;
};

class ZrFsRootsManager : public ZrFsDiskMountListener, public ZrFsRootHandler {
 public:
  // The temporary directory the engine keeps on each volume, excluded from
  // every root.
  static constexpr wchar_t kTempDirectoryName[] = L"NimbularkTemp";

  explicit ZrFsRootsManager(const ZrFsRootsContext& context);
  // stop, then the members.
  ~ZrFsRootsManager() override;
  ZrFsRootsManager(const ZrFsRootsManager&) = delete;
  ZrFsRootsManager& operator=(const ZrFsRootsManager&) = delete;

  // Starts the group, decides from the workspace object whether to wait for
  // the initial sync, and listens to the disk manager's mounts.
  void start() ZR_EXCLUDES(m_restoreLock);
  // Stops listening and waits for the group's tasks; later updates do
  // nothing.
  void stop();

  // ---- The initial sync ----
  void waitForInitialSync() ZR_EXCLUDES(m_restoreLock);
  void handleWorkspaceMetadataSyncComplete() override ZR_EXCLUDES(m_restoreLock);
  bool isWaitingForInitialSync() ZR_EXCLUDES(m_restoreLock);
  size_t heldRootCount() ZR_EXCLUDES(m_restoreLock);

  // ---- Root updates ----
  void updateRootOrSharedFolder(ZrRootOrSharedFolder& root) override ZR_EXCLUDES(m_restoreLock);
  void handleRootRemoved(ZrRootOrSharedFolder& root) override;
  void childrenQueryForRootComplete(const ZrFsFilePath& rootPath) override;
  // Starts syncing the root at the full local path.
  void addRoot(const std::wstring& fullPath, ZrRootOrSharedFolder& root);
  // The first mapping of a root: its folder, record and watch, then the
  // merge of its contents.
  void mapRoot(const std::wstring& fullPath, ZrRootOrSharedFolder& root);

  // The root's path on this computer into out: in removable-drive-test
  // mode resolved from its virtual path, otherwise its local path. False
  // when this computer has no such (allowed) mapping for it.
  bool getRootPath(const ZrRootOrSharedFolder& root, std::wstring& out);
  // The root folder at the id (an id of this workspace's bucket), or the
  // user's reference of the folder another user shares at the id, read
  // through the session into out; false, out untouched, when there is none
  // or the object is of another type. Throws ZrDsIdException for an id
  // that is not valid.
  bool findRootOrSharedFolder(const ZrDsId& id, ZrDatastoreSession& session, ZrRootOrSharedFolder& out);
  // The database's record of the path or of the id into out; false
  // (logged) when there is none.
  bool getFsInfoFromDb(const ZrFsFilePath& path, std::unique_ptr<ZrFsInfo>& out);
  bool getFsInfoFromDb(const ZrDsId& id, std::unique_ptr<ZrFsInfo>& out);
  // Adds the temporary directory to the root's excluded sub-folders once
  // and saves the object.
  void excludeTempDirectory(ZrRootOrSharedFolder& root);
  void updateWatcherExclusions(const ZrRootOrSharedFolder& root, const ZrFsFilePath& path);
  // Takes the root out of the watcher and the map.
  void stopMonitoringRoot(const ZrDsId& id, const ZrFsFilePath& path);

  // ZrFsDiskMountListener.
  void onDiskMounted(const std::wstring& volumeId) override;
  void onDiskUnmounted(const std::wstring& volumeId) override;

  // Element "roots": the root folder map's dump and "unmounted roots".
  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_unmountedLock);

  // The publisher the user's messages go to from now on (null: none).
  void setUiMessagePublisher(ZrUiMessagePublisher* publisher) { m_publisher.store(publisher); }

  ZrFsRootFolderMap& getRootMap() { return m_rootMap; }
  bool isUnmounted(const ZrDsId& id) ZR_EXCLUDES(m_unmountedLock);
  // Blocks until the merge tasks queued so far have run.
  void waitForTasks();

 private:
  using DsIdOrder = ZrFsRootFolderMap::DsIdOrder;

  // The merge of a new root's datastore children and disk contents.
  void mergeRootContentsTask(const ZrDsId& id, const ZrFsFilePath& path);
  // Holds the update back when waiting (true), taking the object.
  bool holdWhileWaiting(ZrRootOrSharedFolder& root) ZR_EXCLUDES(m_restoreLock);
  // Replaces the holder's object by the one the datastore holds now.
  bool refresh(ZrRootOrSharedFolder& root);
  // A root whose name cannot be a local file name gets a local name of its
  // own (saved).
  void updateLocalName(ZrRootOrSharedFolder& root);
  // Removable-drive-test mode: stores the virtual path of the local path,
  // or a new local path resolved from the virtual path (true: saved, the
  // update ends here). Otherwise path becomes the path to add the root at.
  bool placeByVirtualPath(ZrRootOrSharedFolder& root, const std::wstring& localPath, ZrFsFilePath& path);
  // addRoot at a path already placed on its volume (full path: its text).
  void addRootAt(const std::wstring& fullPath, const ZrFsFilePath& path, ZrRootOrSharedFolder& root);
  ZrDsId workspaceId() const;
  // Reads the path from disk into a directory record with the id.
  ZrFsStatus statRoot(const std::wstring& fullPath, const ZrFsFilePath& path, const ZrDsId& id, ZrFsInfo& out);
  // Whether the path may be created, watched or written (logged when not).
  bool isAllowedRootPath(const ZrDsId& id, const std::wstring& fullPath);
  void showMissingRoot(const std::wstring& path);
  ZrFsDiskManager& disks();

  const ZrFsRootsContext m_context;
  ZrFsRootFolderMap m_rootMap;
  const std::unique_ptr<ZrTaskGroup> m_taskGroup;
  std::atomic<ZrUiMessagePublisher*> m_publisher;

  ZrMutex m_restoreLock;
  bool m_waitingForInitialSync ZR_GUARDED_BY(m_restoreLock) = false;
  bool m_stopped ZR_GUARDED_BY(m_restoreLock) = false;
  // Held roots and references, each in a holder of its own.
  using HeldRoots = std::map<ZrDsId, ZrRootOrSharedFolder, DsIdOrder>;
  HeldRoots m_rootsToRestore ZR_GUARDED_BY(m_restoreLock);
  HeldRoots m_sharedFoldersToRestore ZR_GUARDED_BY(m_restoreLock);
  std::set<ZrDsId, DsIdOrder> m_syncedSharedFolders ZR_GUARDED_BY(m_restoreLock);

  ZrMutex m_unmountedLock;
  std::map<ZrDsId, ZrFsFilePath, DsIdOrder> m_unmountedRoots ZR_GUARDED_BY(m_unmountedLock);
};
