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
// The work of stopping and deleting roots (ZrFsRootStops), of volumes
// coming and going (ZrFsRootMounts), of roots moved or deleted on disk and
// sub-folders excluded (ZrFsRootMoves) and of folders other users share
// (ZrFsSharedFolderRoots) is done by four helpers the manager owns; its
// operations of those names forward to them.
//
// Logger "fs.sync.root"; error lines carry the source position.
//
// Thread safety: updates arrive on the query listeners' threads (the "fs"
// pool, the default pool at start), the initial-sync event on the "fs"
// pool, start and stop from the engine manager, stops and exclusions from
// the client's threads. The restore lock guards the wait flag and the maps
// of roots held back (taken with the flag in one step, so an update is
// either held and restored or applied); the unmounted lock guards the
// unmounted roots. Neither is held while a root is mapped, a record saved
// or a line logged. The merge, stop, mount and exclusion tasks run on the
// manager's serial group on the "fs" pool, one at a time, in order.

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
#include "query/zrfssharedfolderfinder.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "sharedfolder/zrrootorsharedfolder.h"

class ZrAuditDump;
class ZrDatastoreObject;
class ZrDatastoreSession;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsBulkRemoval;
class ZrFsInfo;
class ZrFsLocalExclusionSet;
class ZrFsQueryManager;
class ZrFsRootMounts;
class ZrFsRootMoves;
class ZrFsRootStops;
class ZrFsScanScheduler;
class ZrFsSharedFolderRoots;
class ZrFsWatcher;
class ZrFsWatcherListener;
class ZrSharedFolderRef;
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
  // Asks for the root's update to be tried again later (a failed mkdir, a
  // move of its folder that could not be recorded).
  std::function<void(const ZrDsId&)> retryUpdateById;
  // The engine's bulk removal of a stopped root's records; absent: none are
  // removed.
  ZrFsBulkRemoval* remover = nullptr;
  // The engine's handlers of local changes: the folder of a root whose
  // stop left it mapped is handed back as added. May be absent.
  ZrFsWatcherListener* engine = nullptr;
  // Advances the engine's reconciliation change id (before the roots of a
  // volume mounted again are added). May be absent.
  std::function<void()> incrementReconcileChid;
  // The engine's own data folder (its database, its temporary areas): no
  // root may be mapped there or below. Empty: none.
  std::wstring dataDirectory;
  // The area in it where roots opened through the virtual drive get their
  // folders (records without a mapping here). Empty: none.
  std::wstring tempMappedFolders;
};

class ZrFsRootsManager : public ZrFsDiskMountListener, public ZrFsRootHandler, public ZrFsSharedFolderFinder {
 public:
  // The temporary directory the engine keeps on each volume, excluded from
  // every root.
  static constexpr wchar_t kTempDirectoryName[] = L"NimbularkTemp";

  explicit ZrFsRootsManager(const ZrFsRootsContext& context);
  // stop, then the members.
  ~ZrFsRootsManager() override;
  ZrFsRootsManager(const ZrFsRootsManager&) = delete;
  ZrFsRootsManager& operator=(const ZrFsRootsManager&) = delete;

  // Starts the group, opens the standing query over the received-share
  // records, decides from the workspace object whether to wait for the
  // initial sync, and listens to the disk manager's mounts.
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

  // ---- Stopping and deleting roots (ZrFsRootStops) ----
  // The common entry of every stop: the root leaves the enclosing root's
  // excluded folders, is marked pending and its scans cancelled, then
  // stopSyncingRoot runs at once (synchronous) or on the group, followed by
  // the end event. With removeFiles its records and datastore objects go.
  void removeRoot(const ZrDsId& id, ZrRootOrSharedFolder& root, const ZrFsFilePath& path, bool removeFiles,
                  bool synchronous);
  // The stop itself: this computer's mapping, the watch, the records (by
  // removal type), the map entry; the object saved. False, the root left
  // as it was, when the root, its path or its mapping cannot be had.
  bool stopSyncingRoot(const ZrDsId& id, ZrRootOrSharedFolder& root, bool removeFiles);
  // The client's stop of a root at a local path, files kept (queued).
  void stopSyncingRootAtPath(const ZrDsId& id, ZrRootOrSharedFolder& root, const std::wstring& path);
  // The client's deletion of a root: stopped with its files (queued).
  void deleteRoot(const ZrDsId& id);
  // The absolute path of the first root (in id order) whose stop is pending
  // and whose volume is mounted; false when none is.
  bool isAnyRootPendingStopSync(std::wstring& path);
  // Takes the root out of the watcher and the map; the datastore object and
  // the local files are left alone (the wipe).
  void stopMonitoringRoot(const ZrDsId& id, const ZrFsFilePath& path);
  void addPendingStop(const ZrFsFilePath& path, const ZrDsId& id);
  bool removePendingStop(const ZrDsId& id);

  // ---- Volumes mounted and unmounted (ZrFsRootMounts) ----
  // Each queues its task on the group and returns.
  void handleDiskMount(const std::wstring& volumeId);
  void handleDiskUnmount(const std::wstring& volumeId);
  // ZrFsDiskMountListener: handleDiskMount and handleDiskUnmount.
  void onDiskMounted(const std::wstring& volumeId) override { handleDiskMount(volumeId); }
  void onDiskUnmounted(const std::wstring& volumeId) override { handleDiskUnmount(volumeId); }
  // The root waits for its volume (only the volume of path is kept).
  void addUnmountedRoot(const ZrDsId& id, const ZrFsFilePath& path) ZR_EXCLUDES(m_unmountedLock);
  void removeUnmountedRoot(const ZrDsId& id) ZR_EXCLUDES(m_unmountedLock);

  // ---- Roots moved or deleted on disk, sub-folders excluded (ZrFsRootMoves) ----
  // A folder moved on disk from oldPath to the record's path: the roots at
  // or below it follow. True when the move concerned roots only (the engine
  // then drops the event).
  bool handleMove(const ZrFsInfo& newRecord, const ZrFsFilePath& oldPath);
  // A folder deleted on disk: the roots at or below it stop syncing, files
  // kept. True when the deletion concerned roots only.
  bool handleDelete(const ZrFsFilePath& path);
  // Adds or removes the path in the excluded folders of the root enclosing
  // it; false when no root encloses it or nothing changed.
  bool setNestedRootExclusion(const ZrFsFilePath& path, bool exclude);
  // The client excludes a sub-folder of a root: its events are filtered at
  // once, its records and objects removed on the group.
  void excludeFolder(const ZrFsFilePath& path);
  // An excluded folder was moved on disk and the watcher's mask keeps it
  // excluded at its new place: the enclosing root's excluded folders take
  // the new place in too, on the group, so that it stays excluded after a
  // restart.
  void excludedFolderMoved(const ZrFsFilePath& from, const ZrFsFilePath& to);
  // The roots strictly below the path, relative to it.
  std::unique_ptr<ZrFsLocalExclusionSet> getNestedRootPaths(const ZrFsFilePath& path);
  // Whether the path's record belongs to another bucket than the workspace's.
  bool isSharedFolderPath(const ZrFsFilePath& path);
  // The nearest monitored root at or above the object (the object itself
  // only with includeSelf); empty when none is within 99 ancestors.
  ZrDsId findMonitoredRoot(const ZrDsId& id, bool includeSelf);

  // ---- Folders other users share (ZrFsSharedFolderRoots) ----
  // An update of the standing received-share query.
  void handleShareInfoUpdate(ZrDatastoreObject& object);
  // ZrFsSharedFolderFinder, through the synchronous session.
  bool findSharedFolderRef(const ZrDsId& sharedFolderId, std::unique_ptr<ZrSharedFolderRef>& out) override;
  // The folder's metadata is synced: its held reference is applied.
  void restoreSharedFolder(const ZrDsId& sharedFolderId) ZR_EXCLUDES(m_restoreLock);
  // Whether the reference's folder and another shared folder mapped here
  // lie one inside the other: nested is the inner one, containing the outer.
  bool opResultsInNesting(const ZrRootOrSharedFolder& root, ZrDsId& nested, ZrDsId& containing);
  // Takes the shared folder off this computer: mapping, records, watch and
  // map entry; its files stay.
  void unmapSharedFolder(const ZrDsId& sharedFolderId);
  bool unmapSharedFolderFromLocalWorkspace(const ZrDsId& sharedFolderId, const ZrFsFilePath& path);

  // Element "roots": "pending_stops", the root folder map's dump and
  // "unmounted roots".
  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_unmountedLock);

  // The publisher the user's messages go to from now on (null: none).
  void setUiMessagePublisher(ZrUiMessagePublisher* publisher) { m_publisher.store(publisher); }

  ZrFsRootFolderMap& getRootMap() { return m_rootMap; }
  bool isUnmounted(const ZrDsId& id) ZR_EXCLUDES(m_unmountedLock);
  // Blocks until the tasks queued so far have run.
  void waitForTasks();
  // The serial group the manager's tasks run on.
  ZrTaskGroup* taskGroup() { return m_taskGroup.get(); }

 private:
  friend class ZrFsRootMounts;
  friend class ZrFsRootMoves;
  friend class ZrFsRootStops;
  friend class ZrFsSharedFolderRoots;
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
  // Whether the path is the engine's data folder or lies in it.
  bool isInDataDirectory(const std::wstring& fullPath) const;
  void showMissingRoot(const std::wstring& path);
  // A root missing at its recorded path found again by its file id among
  // the entries of its parent folder (renamed there): moved to it and
  // watched. False when no entry of the parent has the record's file id.
  bool findRenamedRoot(const ZrDsId& id, const ZrFsInfo& record, const ZrFsFilePath& path, ZrRootOrSharedFolder& root);
  // Whether another root holds the folder at path: one monitored there, or
  // one recorded there whose mapping on this computer names it (holder: its
  // id).
  bool findOtherRootAt(const ZrDsId& id, const ZrFsFilePath& path, ZrDsId& holder);
  // Whether the folder at fullPath and the folder of another monitored root
  // are one folder, or one lies in the other, once symbolic links are
  // resolved, while their paths do not say so (holder: that root's id). The
  // watcher and the scanner know folders by their paths only, so such a root
  // would sync the other root's files as its own.
  bool findRootThroughLink(const ZrDsId& id, const std::wstring& fullPath, const ZrFsFilePath& path, ZrDsId& holder);
  ZrFsDiskManager& disks();

  const ZrFsRootsContext m_context;
  ZrFsRootFolderMap m_rootMap;
  const std::unique_ptr<ZrTaskGroup> m_taskGroup;
  std::atomic<ZrUiMessagePublisher*> m_publisher;
  const std::unique_ptr<ZrFsRootStops> m_stops;
  const std::unique_ptr<ZrFsRootMounts> m_mounts;
  const std::unique_ptr<ZrFsRootMoves> m_moves;
  const std::unique_ptr<ZrFsSharedFolderRoots> m_sharedFolders;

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
