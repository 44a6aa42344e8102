/*
 * Brings synced root folders and shared folders from datastore updates to watched, recorded and
 * scanned folders on disk. An update passes through updateRootOrSharedFolder, which may hold it
 * until the initial sync is done, and then addRootAt, which resumes a recorded root, maps a new
 * one through mapRoot, or holds, retries or unsyncs it. Mounts, moves, stops and shared folders
 * are delegated to four helper objects working on this manager. m_restoreLock guards the waiting
 * flag, the stop flag and the updates held back; m_unmountedLock guards the roots waiting for a
 * volume. start() comes first, and stop() may be repeated.
 */
#include "roots/zrfsrootsmanager.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "disk/zrfsdiskmanager.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfsbulkremoval.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zruimessagepublisher.h"
#include "filegroup/zrfscommonfile.h"
#include "folder/zrlocalpathvalidator.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfslocalexclusionset.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "query/zrfsquerymanager.h"
#include "query/zrfsqueryupdateslistener.h"
#include "rootfolder/zrrootfolder.h"
#include "rootfolder/zrworkspacemappings.h"
#include "roots/zrfsrootmounts.h"
#include "roots/zrfsrootmoves.h"
#include "roots/zrfsrootstops.h"
#include "roots/zrfssharedfolderroots.h"
#include "session/zrdatastoresession.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "sharedfolder/zrsharedfolderref.h"
#include "stoppoint/zrstoppoint.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "tempdir/zrfstemporarydirectories.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "watch/zrfswatcher.h"
#include "workspace/zrworkspace.h"

namespace {

// Reached once the roots held for the initial sync have been restored.
constexpr wchar_t kMetadataSyncCompleteStopPoint[] = L"ZrFsRootsManager_handleWorkspaceMetadataSyncComplete_done";

ZrLogger* rootsLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.root");
  return s_log;
}

// The mappings of what the holder holds; null when it is empty.
ZrWorkspaceMappings* rootMappingsOf(ZrRootOrSharedFolder& root) {
  if (root.rootFolder() != nullptr) return &root.rootFolder()->getMappings();
  if (root.reference() != nullptr) return &root.reference()->getMappings();
  return nullptr;
}

// The folder's path with its symbolic links resolved as far as it exists,
// without a trailing '/'; empty when it cannot be resolved.
std::string realFolderText(const std::wstring& fullPath) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::weakly_canonical(zr::toSystemPath(fullPath), error);
  if (error) return std::string();
  std::string text = real.lexically_normal().string();
  // "/a/b/" becomes "/a/b", while "/" alone keeps its slash; isInFolderText relies on this form.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether the path is the folder or lies in it, by whole components.
bool isInFolderText(const std::string& path, const std::string& folder) {
  if (path.compare(0, folder.size(), folder) != 0) return false;
  // The character after the prefix decides. For folder "/a/b", the path "/a/b/c" has '/' there and
  // is inside, while "/a/bc" has 'c' and is not. The folder "/" ends in its own separator, so it
  // needs the last case.
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

}  // namespace

ZrFsRootsManager::ZrFsRootsManager(const ZrFsRootsContext& context)
    : m_context(context),
      m_rootMap(context.disks),
      m_taskGroup(std::make_unique<ZrTaskGroup>(context.fsPool, true)),
      m_publisher(context.publisher),
      m_stops(std::make_unique<ZrFsRootStops>(*this)),
      m_mounts(std::make_unique<ZrFsRootMounts>(*this)),
      m_moves(std::make_unique<ZrFsRootMoves>(*this)),
      m_sharedFolders(std::make_unique<ZrFsSharedFolderRoots>(*this)) {}

// Harmless after an explicit stop(), which returns at once the second time.
ZrFsRootsManager::~ZrFsRootsManager() { stop(); }

ZrFsDiskManager& ZrFsRootsManager::disks() { return ZrFsFilePath::diskManager(m_context.disks); }

ZrDsId ZrFsRootsManager::workspaceId() const {
  // Without a callback the id is empty, and lookups made with it go by that empty id.
  return m_context.localWorkspaceId ? m_context.localWorkspaceId() : ZrDsId();
}

// The task group runs before anything that may post to it, and the manager registers for mounts
// last, when it is already settled whether updates are held. If the workspace object cannot be
// read, the waiting flag keeps the value it had.
void ZrFsRootsManager::start() {
  ZR_LOG(rootsLog(), ZR_LOG_INFO, L"[fs] starting roots manager");
  m_taskGroup->start();
  m_sharedFolders->start();
  std::unique_ptr<ZrDatastoreObject> object = m_context.query->getObjectFromVolume(workspaceId());
  auto* workspace = dynamic_cast<ZrWorkspace*>(object.get());
  if (workspace != nullptr) {
    if (workspace->isInitialSyncComplete()) {
      ZrMutexLock lock(m_restoreLock);
      m_waitingForInitialSync = false;
    } else {
      waitForInitialSync();
    }
    ZR_LOG(rootsLog(), ZR_LOG_INFO,
           L"[fs] " << (isWaitingForInitialSync() ? L"waiting" : L"not waiting")
                    << L" for initial sync to complete to start monitoring");
  }
  disks().addDiskMountListener(this);
}

// Safe to call more than once, since m_stopped is tested and set under one lock. Mount reports are
// cut off first so that they post no more work, and the task group is stopped last. From then on
// updateRootOrSharedFolder ignores what it is given.
void ZrFsRootsManager::stop() {
  {
    ZrMutexLock lock(m_restoreLock);
    if (m_stopped) return;
    m_stopped = true;
  }
  disks().removeDiskMountListener(this);
  m_sharedFolders->stop();
  m_taskGroup->stop();
}

void ZrFsRootsManager::waitForInitialSync() {
  ZR_LOG(rootsLog(), ZR_LOG_INFO, L"Waiting for initial sync to complete before scanning and monitoring roots");
  {
    // The flag is set before the listener exists: a completion reported straight away would
    // otherwise find it false and be ignored by handleWorkspaceMetadataSyncComplete. The lock is
    // released before the listener is created.
    ZrMutexLock lock(m_restoreLock);
    m_waitingForInitialSync = true;
  }
  m_context.query->createInitialSyncListener();
}

bool ZrFsRootsManager::isWaitingForInitialSync() {
  ZrMutexLock lock(m_restoreLock);
  return m_waitingForInitialSync;
}

size_t ZrFsRootsManager::heldRootCount() {
  ZrMutexLock lock(m_restoreLock);
  // Counts both kinds of held updates, including shared folders still held after the initial sync
  // is over.
  return m_rootsToRestore.size() + m_sharedFoldersToRestore.size();
}

void ZrFsRootsManager::handleWorkspaceMetadataSyncComplete() {
  // The flag and the held roots change in one step: an update that comes
  // meanwhile is either held and taken here, or applied by its caller.
  HeldRoots restore;
  {
    ZrMutexLock lock(m_restoreLock);
    // A second report of completion, or one that comes after stop(), does nothing.
    if (!m_waitingForInitialSync || m_stopped) return;
    m_waitingForInitialSync = false;
    // Takes the held root folders and leaves the member empty. Held shared folders stay in
    // m_sharedFoldersToRestore, because each waits for its own metadata.
    restore.swap(m_rootsToRestore);
  }
  const ZrDsId workspaceDsId = workspaceId();
  std::unique_ptr<ZrDatastoreObject> object;
  ZrDatastoreSession* session = m_context.query->getSyncSession();
  if (session->getObject(object, workspaceDsId) == ZrVolume::OK) {
    if (auto* workspace = dynamic_cast<ZrWorkspace*>(object.get())) {
      // Stored in the workspace object so that the next start() finds the sync complete and does
      // not wait again. A failed save is logged, and the restore goes on regardless.
      workspace->setInitialSyncComplete(true);
      const int32_t status = session->saveObject(*workspace);
      if (status != ZrVolume::OK) {
        ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
                   L"[fs] Failed to save local workspace object dsid=" << workspaceDsId << L". Volume status=" << status
                                                                       << L".");
      }
    }
  }
  ZR_LOG(rootsLog(), ZR_LOG_INFO, L"initial sync is complete, start restore of " << restore.size() << L" roots.");
  // Runs without m_restoreLock, which updateRootOrSharedFolder takes itself. The flag is already
  // false, so these updates are applied and not held a second time.
  for (auto& [id, root] : restore) updateRootOrSharedFolder(root);
  zrStopPoint(kMetadataSyncCompleteStopPoint);
}

// Decides whether an update has to wait and, if so, keeps it. When it returns true for a root or
// shared folder, the object has been moved out of root and the caller must not use it any more. A
// later update for the same id replaces the one held, so the newest is restored.
bool ZrFsRootsManager::holdWhileWaiting(ZrRootOrSharedFolder& root) {
  // Read before the lock, since the log lines at the end still need the id after root has been
  // moved away.
  const ZrDsId id = root.folderId();
  enum class Held { kNo, kRoot, kWaitingShare, kUnsyncedShare, kOther } held = Held::kNo;
  {
    ZrMutexLock lock(m_restoreLock);
    if (m_waitingForInitialSync) {
      if (root.kind() == ZrRootOrSharedFolder::kRootFolder) {
        m_rootsToRestore.insert_or_assign(id, std::move(root));
        held = Held::kRoot;
      } else if (root.kind() == ZrRootOrSharedFolder::kSharedFolderRef) {
        m_sharedFoldersToRestore.insert_or_assign(id, std::move(root));
        held = Held::kWaitingShare;
      } else {
        held = Held::kOther;
      }
    } else if (root.kind() == ZrRootOrSharedFolder::kSharedFolderRef && m_syncedSharedFolders.count(id) == 0) {
      // The initial sync being over is not enough for a shared folder: it is held until its id is
      // in m_syncedSharedFolders.
      m_sharedFoldersToRestore.insert_or_assign(id, std::move(root));
      held = Held::kUnsyncedShare;
    }
  }
  // Logging is done after the lock has been released, which is why the outcome is carried here in
  // a variable.
  switch (held) {
    case Held::kNo:
      return false;
    case Held::kRoot:
      ZR_LOG(rootsLog(), ZR_LOG_DEBUG2, L"[ds] waiting to restore root " << id << L" after initial sync");
      break;
    case Held::kWaitingShare:
      ZR_LOG(rootsLog(), ZR_LOG_DEBUG2, L"[ds] waiting to restore shared folder " << id << L" after initial sync");
      break;
    case Held::kUnsyncedShare:
      ZR_LOG(
          rootsLog(), ZR_LOG_INFO,
          L"[ds] waiting to restore shared folder " << id << L" until after shared folder metadata is fully synced.");
      break;
    case Held::kOther:
      ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR, L"[ds] root or shared folder of unknown type");
      break;
  }
  return true;
}

// Reads the object again from the volume, so that the update works on what is stored now and not
// on what the caller was handed. It reads at the object's own id, which for a shared folder
// reference differs from the folder's. An object that is gone or is now of another kind gives
// false.
bool ZrFsRootsManager::refresh(ZrRootOrSharedFolder& root) {
  const bool isRoot = root.kind() == ZrRootOrSharedFolder::kRootFolder;
  const ZrDsId readAt = root.object()->getDsId();
  ZR_LOG(rootsLog(), ZR_LOG_DEBUG2, (isRoot ? L"[ds] refreshing root " : L"[ds] refreshing shared folder ") << readAt);
  std::unique_ptr<ZrDatastoreObject> fresh = m_context.query->getObjectFromVolume(readAt);
  if (fresh == nullptr || ZrRootOrSharedFolder::kindOf(fresh.get()) != root.kind()) return false;
  root = ZrRootOrSharedFolder::fromObject(fresh);
  return !root.isEmpty();
}

// Gives the place of the root on this computer. With the removable drive test off that is the
// mapped local path; with it on, the virtual path is resolved to where its volume is mounted. The
// result can be true with an empty text, when a mapping has no virtual path, so callers test the
// text as well.
bool ZrFsRootsManager::getRootPath(const ZrRootOrSharedFolder& root, std::wstring& out) {
  const ZrDsId workspace = workspaceId();
  if (!disks().isRemovableDriveTest()) return root.getLocalPath(workspace, out);
  std::wstring virtualPath;
  const bool mapped = root.getVirtualPath(workspace, virtualPath);
  out.clear();
  if (virtualPath.empty()) return mapped;
  // A volume that is not mounted leaves the virtual path itself, which
  // names no place on disk; a place on disk must be one a synced folder may
  // be.
  const ZrFsVirtualFilePath path(virtualPath, m_context.disks);
  if (!path.getAbsolutePath(out, m_context.disks)) {
    out = path.getPath(m_context.disks);
    return mapped;
  }
  if (!ZrLocalPathValidator::isAllowed(out)) {
    out.clear();
    return false;
  }
  return mapped;
}

// Loads what a folder id stands for, by its bucket. If the workspace's bucket is 5, an id in
// bucket 5 is read directly and must be a root folder; an id in bucket 9 is a shared folder, and
// the reference to it in bucket 5 is read instead. On failure out is left unchanged.
bool ZrFsRootsManager::findRootOrSharedFolder(const ZrDsId& id, ZrDatastoreSession& session,
                                              ZrRootOrSharedFolder& out) {
  const int32_t workspaceBucket = workspaceId().getValidBucketId();
  const int32_t bucket = id.getValidBucketId();
  ZrDsId readAt = id;
  ZrRootOrSharedFolder::Kind wanted = ZrRootOrSharedFolder::kRootFolder;
  if (bucket != workspaceBucket) {
    ZrDsIdManager::instance()->getSharedFolderDsId(readAt, workspaceBucket, bucket, id.getUniquePart());
    wanted = ZrRootOrSharedFolder::kSharedFolderRef;
  }
  std::unique_ptr<ZrDatastoreObject> object;
  if (session.getObject(object, readAt) != ZrVolume::OK) return false;
  // An id can belong to an object that is neither root nor reference, so the kind is checked
  // before the object is taken over.
  if (ZrRootOrSharedFolder::kindOf(object.get()) != wanted) return false;
  out = ZrRootOrSharedFolder::fromObject(object);
  return true;
}

// Refuses places where a synced folder may not be, and logs the reason for each refusal. addRootAt
// and mapRoot both ask before they touch the disk.
bool ZrFsRootsManager::isAllowedRootPath(const ZrDsId& id, const std::wstring& fullPath) {
  const ZrLocalPathValidator::Verdict verdict = ZrLocalPathValidator::check(fullPath);
  if (verdict != ZrLocalPathValidator::Verdict::kAllowed) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
               L"[ds] update root " << id << L" refused local path \"" << fullPath << L"\": "
                                    << ZrLocalPathValidator::describe(verdict));
    return false;
  }
  if (isInDataDirectory(fullPath)) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
               L"[ds] update root " << id << L" refused local path \"" << fullPath << L"\": the engine's data folder");
    return false;
  }
  return true;
}

// True for the data folder itself and for what lies in it. With no data folder set, or when either
// path cannot be resolved, the answer is false.
bool ZrFsRootsManager::isInDataDirectory(const std::wstring& fullPath) const {
  if (m_context.dataDirectory.empty()) return false;
  // Compared with links resolved as far as the paths exist, so that a link
  // to the data folder is found too.
  std::error_code error;
  const std::filesystem::path data =
      std::filesystem::weakly_canonical(zr::toSystemPath(m_context.dataDirectory), error);
  if (error) return false;
  const std::filesystem::path path = std::filesystem::weakly_canonical(zr::toSystemPath(fullPath), error);
  if (error) return false;
  const std::string dataText = data.lexically_normal().string();
  std::string pathText = path.lexically_normal().string();
  // A trailing slash is dropped from both texts so that the comparison goes by whole components:
  // for "/h/data", "/h/data/x" is inside and "/h/database" is not.
  const std::string folder =
      dataText.size() > 1 && dataText.back() == '/' ? dataText.substr(0, dataText.size() - 1) : dataText;
  if (pathText.size() > 1 && pathText.back() == '/') pathText.pop_back();
  if (pathText.compare(0, folder.size(), folder) != 0) return false;
  return pathText.size() == folder.size() || pathText[folder.size()] == '/' || folder == "/";
}

// Applies one update from the datastore. It ends early when the manager is stopped, the update is
// held, or the root has no usable mapping here; otherwise the root is either left in place with
// its exclusions refreshed or passed to addRootAt.
void ZrFsRootsManager::updateRootOrSharedFolder(ZrRootOrSharedFolder& root) {
  if (root.isEmpty()) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR, L"[ds] update root or shared folder received object of unknown type.");
    return;
  }
  // Copied first, because root may be moved from or replaced further down.
  const ZrDsId id = root.folderId();
  ZR_LOG(rootsLog(), ZR_LOG_DEBUG2, L"[ds] received root or shared folder update for " << id);
  {
    ZrMutexLock lock(m_restoreLock);
    if (m_stopped) return;
  }
  if (holdWhileWaiting(root)) return;
  // Has to come before refresh: it saves the local name to the volume, and refresh then reads the
  // object back from there.
  updateLocalName(root);
  if (!refresh(root)) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR, L"[ds] failed to refresh root or shared folder " << id);
    return;
  }

  const ZrDsId workspace = workspaceId();
  std::wstring localPath;
  if (!root.getLocalPath(workspace, localPath)) {
    // getLocalPath fails both when there is no mapping and when the mapped place is refused. The
    // raw list of paths tells the two apart, since a refused place must not be taken for a root
    // unlinked elsewhere. isAllowedRootPath is called there just for its log entry.
    const ZrWorkspaceMappings* mappings = rootMappingsOf(root);
    if (mappings != nullptr && mappings->getLocalPaths().count(workspace.getPath()) != 0) {
      // This computer's mapping names a place a synced folder may not be:
      // not acted on, and not taken for a mapping removed either.
      isAllowedRootPath(id, mappings->getLocalPaths().at(workspace.getPath()));
      return;
    }
    std::unique_ptr<ZrFsInfo> record;
    if (m_context.db->getByDsId(id, record) != 0) record.reset();
    if (record != nullptr && !m_context.tempMappedFolders.empty() &&
        ZrFsFilePath(m_context.tempMappedFolders, m_context.disks).isPathPrefixOf(record->getPath())) {
      // Opened through the virtual drive: its folder there never had a
      // mapping, so none was removed.
      ZR_LOG(rootsLog(), ZR_LOG_INFO,
             L"[ds] update root - " << id << L"- is temp mapped to a temporary location: " << record->getPath()
                                    << L", leaving update processing");
      return;
    }
    // No mapping but a record in the database: the root was synced here and has been unlinked
    // since, so it stops syncing with its files kept. Without a record it was not synced here and
    // there is nothing to stop.
    if (record != nullptr) {
      ZR_LOG(rootsLog(), ZR_LOG_INFO,
             L"[ds] update root " << id << L" has been removed remotely from workspace " << workspace);
      stopSyncingRoot(id, root, false);
    } else {
      ZR_LOG(rootsLog(), ZR_LOG_INFO, L"[ds] update root " << id << L" is not linked out on workspace " << workspace);
    }
    return;
  }
  ZrFsFilePath path;
  if (disks().isRemovableDriveTest()) {
    // True means the update ends here, either skipped or with the corrected path saved. False
    // means path is set and may be used.
    if (placeByVirtualPath(root, localPath, path)) return;
  } else {
    path = ZrFsFilePath(localPath, m_context.disks);
  }
  if (root.kind() == ZrRootOrSharedFolder::kSharedFolderRef) {
    ZrDsId nested;
    ZrDsId containing;
    // A shared folder must not end up inside another. The one the check names as nested is
    // unmapped, the user is told of both, and the update goes no further.
    if (opResultsInNesting(root, nested, containing)) {
      unmapSharedFolder(nested);
      if (ZrUiMessagePublisher* publisher = m_publisher.load()) {
        publisher->showSharedFolderNestedMessage(nested.getPath(), containing.getPath());
      }
      updateWatcherExclusions(root, path);
      ZR_LOG(rootsLog(), ZR_LOG_INFO,
             L"[ds] unmapping shared folder " << nested << L" because it is nested within " << containing);
      return;
    }
  }
  ZR_LOG(rootsLog(), ZR_LOG_DEBUG2, L"[ds] update root " << id << L" at \"" << localPath << L"\"");

  std::unique_ptr<ZrFsInfo> record;
  std::error_code statError;
  // A root that is mapped and recorded at this path normally just has its exclusions refreshed. It
  // gets past this block when three things hold together: its first download is not complete, the
  // updates listener has an entry for the path, and there is no directory on disk.
  if (m_rootMap.contains(id) && m_context.db->get(path, record) == 0 && record != nullptr) {
    // While the first enumeration of the root's children runs, mapping the
    // root again would start a second one over it (the engine's own save of
    // the root coming back does this at once): only a folder gone from
    // disk meanwhile is mapped again.
    if (record->getRootDownloadSyncComplete() || !m_context.query->getUpdatesListener().hasNestLevelEntry(path) ||
        std::filesystem::is_directory(zr::toSystemPath(localPath), statError)) {
      updateWatcherExclusions(root, path);
      return;
    }
  }
  addRootAt(localPath, path, root);
}

// Saves the object when its local name had to be set anew. Objects that are not a ZrFsCommonFile,
// or whose local name did not change, are left unsaved.
void ZrFsRootsManager::updateLocalName(ZrRootOrSharedFolder& root) {
  auto* file = dynamic_cast<ZrFsCommonFile*>(root.object());
  if (file == nullptr || !file->updateLocalName()) return;
  ZR_LOG(rootsLog(), ZR_LOG_INFO,
         L"[ds] update root " << root.folderId() << L" set local dn to \"" << file->getLocalName()
                              << L"\" instead of \"" << root.object()->getName() << L"\"");
  m_context.query->saveToLocalVolume(*root.object());
}

// Brings the local and the virtual path of a root into agreement. It returns false, with path set,
// when they already agree or the volume is not mounted; in that second case addRootAt can hold the
// root. In the other cases it returns true and the update is over.
bool ZrFsRootsManager::placeByVirtualPath(ZrRootOrSharedFolder& root, const std::wstring& localPath,
                                          ZrFsFilePath& path) {
  const ZrDsId id = root.folderId();
  const ZrDsId workspace = workspaceId();
  std::wstring virtualPath;
  if (!root.getVirtualPath(workspace, virtualPath) || virtualPath.empty()) {
    // The volume the local path lies on, registered when no mount report
    // covered it; a path on no known volume has no virtual path.
    disks().mountManually(localPath);
    const ZrFsFilePath local(localPath, m_context.disks);
    if (!local.isEmpty()) virtualPath = local.getVirtualPath(m_context.disks);
    if (virtualPath.empty()) {
      ZR_LOG(rootsLog(), ZR_LOG_INFO,
             L"[ds] update root " << id << L". disk removed while updating \"" << localPath << L"\". skip update.");
      return true;
    }
    // First time with a local path alone: the virtual path worked out from it is stored beside it.
    ZR_LOG(rootsLog(), ZR_LOG_INFO, L"[ds] update root " << id << L" set virtual path to \"" << virtualPath << L"\"");
    root.setVirtualPath(workspace, virtualPath);
    m_context.query->saveToLocalVolume(*root.object());
    return true;
  }
  path = ZrFsVirtualFilePath(virtualPath, m_context.disks);
  std::wstring current;
  // Say the mapping has "/mnt/a/Docs" and the volume is now mounted at "/mnt/b". The virtual path
  // then resolves to "/mnt/b/Docs", which differs, so the stored local path is rewritten and
  // saved.
  if (!path.getAbsolutePath(current, m_context.disks) || current == localPath) return false;
  // The volume is mounted at another place now: the root's local path
  // follows it, when that is a place a synced folder may be.
  if (!isAllowedRootPath(id, current)) return true;
  root.setLocalPath(workspace, current);
  m_context.query->saveToLocalVolume(*root.object());
  return true;
}

void ZrFsRootsManager::showMissingRoot(const std::wstring& path) {
  if (ZrUiMessagePublisher* publisher = m_publisher.load()) publisher->showMissingRootMessage(path);
}

// Entry for callers that have just the text of a path. An update with a virtual path calls
// addRootAt directly, because its path may lie on a volume the text does not lead to.
void ZrFsRootsManager::addRoot(const std::wstring& fullPath, ZrRootOrSharedFolder& root) {
  addRootAt(fullPath, ZrFsFilePath(fullPath, m_context.disks), root);
}

// Decides what becomes of a root at this path. Refused, unmounted and already held places are
// sorted out first, then a root moved to another folder, then one not yet fully downloaded. What
// remains is a known root to resume, whose folder on disk is compared with its record before the
// watch and the scan start.
void ZrFsRootsManager::addRootAt(const std::wstring& fullPath, const ZrFsFilePath& path, ZrRootOrSharedFolder& root) {
  const ZrDsId id = root.folderId();
  ZR_LOG(rootsLog(), ZR_LOG_INFO, L"[ds] adding root " << id << L" mapped to " << fullPath);
  // A refused place ends the call without unsyncing: map, record and mapping stay as they were.
  if (!isAllowedRootPath(id, fullPath)) return;
  if (path.isEmpty() || !path.isValid()) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR, L"[ds] addRoot failed because root " << id << L" is missing");
    // With the removable drive test on, an unusable path is just logged. Otherwise the folder
    // counts as missing: the user is told and the root is unsynced, with its files kept.
    if (!disks().isRemovableDriveTest()) {
      ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR, L"[ds] unsync root " << id);
      showMissingRoot(fullPath);
      ZrRootOrSharedFolder none;
      removeRoot(id, none, ZrFsFilePath(), false, true);
    }
    return;
  }
  // Has to come before the stat further down, where a folder on an absent volume would look
  // missing and could get its root unsynced.
  if (!path.isVolumeMounted(m_context.disks)) {
    ZR_LOG(rootsLog(), ZR_LOG_INFO,
           L"[ds] add root " << id << L" at file path \"" << path << L"\". Disk not mounted. Skip adding root");
    addUnmountedRoot(id, path);
    return;
  }
  ZrDsId holder;
  if (findOtherRootAt(id, path, holder) || findRootThroughLink(id, fullPath, path, holder)) {
    // Mapping it too would take over the other root's record and merge the
    // two roots through one folder. Tried again later: the other root may
    // be on its way out.
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
               L"[ds] update root " << id << L" at \"" << path << L"\" is held by root " << holder << L"; not mapped");
    if (m_context.retryUpdateById) m_context.retryUpdateById(id);
    return;
  }
  ZrFsFilePath monitored;
  std::error_code folderError;
  if (m_rootMap.getPath(id, monitored) && !monitored.isEmpty() && monitored != path &&
      std::filesystem::is_directory(zr::toSystemPath(fullPath), folderError)) {
    // The mapping here was changed elsewhere to a folder that is there,
    // while the root is synced at another one: that folder stops being
    // watched and recorded, its files and their objects kept, and the root
    // is mapped afresh at the new one, where its contents are merged.
    // Taking the old folder's record for the new one would leave both
    // watched and never bring the root's files to the new folder. (A new
    // folder that is not there unsyncs the root as a missing one, below.)
    ZR_LOG(rootsLog(), ZR_LOG_INFO,
           L"[ds] update root " << id << L" remapped from \"" << monitored << L"\" to \"" << path << L"\"");
    m_context.watcher->removeSyncedFolder(monitored);
    if (m_context.scanner != nullptr) m_context.scanner->cancelScan(monitored);
    // The records and watch of the old folder go while its objects are kept in the datastore, so
    // the root's contents can be merged into the new folder.
    if (m_context.remover != nullptr) {
      m_context.remover->removeFiles(monitored, id, ZrFsBulkRemoval::kRemovalKeepObjects);
    }
    // The old entry must go before mapRoot, which inserts the id when it is not in the map;
    // otherwise the map would keep pointing at the old folder.
    m_rootMap.remove(id);
    mapRoot(fullPath, root);
    excludeTempDirectory(root);
    return;
  }
  std::unique_ptr<ZrFsInfo> record;
  // Without a record, or with a first download that did not finish, the root is mapped from the
  // start, so an interrupted first sync is enumerated again in full.
  if (m_context.db->getByDsId(id, record) != 0 || record == nullptr || !record->getRootDownloadSyncComplete()) {
    mapRoot(fullPath, root);
    excludeTempDirectory(root);
    return;
  }
  // Done before the watcher is given the root's excluded paths below, so that the temporary folder
  // is among them.
  excludeTempDirectory(root);

  // A record at the path that belongs to another object: its records go,
  // and the root is mapped afresh.
  std::unique_ptr<ZrFsInfo> atPath;
  if (m_context.db->get(path, atPath) == 0 && atPath != nullptr && atPath->getDsId() != id) {
    ZR_LOG_LOC(
        rootsLog(), ZR_LOG_ERROR,
        L"[ds] update root " << id << L" name conflict with " << atPath->getDsId() << L" at \"" << path << L"\"");
    const ZrDatabaseStatus removed = m_context.db->deleteDescendants(path, m_rootMap.getRootsBelow(path));
    // Statuses 0 and 1 both count as done. A failure is logged, and the root is mapped all the
    // same.
    if (removed != 0 && removed != 1) {
      ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
                 L"db error " << removed << L" when removing records below \"" << path << L"\"");
    }
    if (m_context.db->remove(path) != 0) {
      ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR, L"db error when removing the record of \"" << path << L"\"");
    }
    mapRoot(fullPath, root);
    return;
  }

  // statRoot writes over *record, so the values recorded earlier are copied aside for the
  // comparisons below.
  const ZrFsInfo previous = *record;
  ZrFsStatus status = statRoot(fullPath, path, id, *record);
  // Without a recorded file id there is nothing to compare. If the record has id 70 and the disk
  // gives 91, the record saved below keeps 70 and the old creation time, while attributes and
  // write time come from the disk.
  if (status == ZR_FS_OK && previous.getFsId() > 0 &&
      (record->getFsId() != previous.getFsId() || ZrFsInfo::isOtherItemExactly(previous, *record))) {
    // Another folder than the one the records describe (a disk not mounted
    // under its mount point, a folder made anew, perhaps with the number of
    // the one removed): the recorded identity, birth time included, stays,
    // so that reconciliation does not take its missing items for deletions.
    ZR_LOG(rootsLog(), ZR_LOG_INFO,
           L"[ds] update root " << id << L" at \"" << path << L"\" is not the folder recorded (fsid "
                                << previous.getFsId() << L", on disk " << record->getFsId() << L"): keeping it");
    ZrFsInfo::copyFields(previous, *record, ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldCreationTime);
  }
  // A missing folder is explained in three steps before the root is given up: its recorded volume
  // is not mounted, its folder was renamed within the same parent, or it is really gone. Just the
  // last one unsyncs the root.
  if (status == ZR_FS_NOT_FOUND) {
    // The records place the root on a volume that is not here: a disk not
    // plugged in when the process started, whose mount point is not known,
    // so the local path names the folder under it. The root waits for its
    // volume; it is not gone.
    const ZrFsFilePath& recordedPath = previous.getPath();
    if (!recordedPath.isEmpty() && recordedPath.getAlias() != path.getAlias() &&
        !recordedPath.isVolumeMounted(m_context.disks)) {
      ZR_LOG(rootsLog(), ZR_LOG_INFO,
             L"[ds] add root " << id << L" at file path \"" << path << L"\" recorded on a volume not mounted at \""
                               << recordedPath << L"\". Skip adding root");
      // Held under the recorded path and not the one asked for, because the mount task finds held
      // roots by the alias of their volume.
      addUnmountedRoot(id, recordedPath);
      return;
    }
    // True also when the renamed folder could not be watched: the root was found, so it must not
    // be unsynced.
    if (findRenamedRoot(id, previous, path, root)) return;
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
               L"[ds] update root " << id << L" is missing at \"" << path << L"\": unsyncing");
    showMissingRoot(fullPath);
    ZrRootOrSharedFolder none;
    removeRoot(previous.getDsId(), none, path, false, true);
    return;
  }
  // On such an error, for example denied access, statRoot has set just the path and the id, so the
  // other fields saved below are those recorded before.
  if (status != ZR_FS_OK) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
               L"[ds] update root " << id << L" failed stat at \"" << path << L"\" with status " << int(status)
                                    << L"; processing as if root exists");
  }
  // The id is inserted when absent; a root already mapped at this path keeps its entry.
  if (!m_rootMap.contains(id)) m_rootMap.insert(id, path);
  if (m_context.db->saveFileRecord(*record) != 0) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR, L"db error when saving root folder \"" << path << L"\"");
  }
  // A process ended between a download's steps leaves empty folders in
  // the root's temporary folder: they go (what holds a file stays for the
  // work that resumes it).
  const int cleaned = ZrFsTemporaryDirectories::removeEmptyFolders(
      ZrFsFilePath(path, ZrFsTemporaryDirectories::kTempFolderName), m_context.disks);
  if (cleaned != 0) {
    ZR_LOG(rootsLog(), ZR_LOG_INFO,
           L"[ds] update root " << id << L" removed " << cleaned << L" empty temporary folders of \"" << path << L"\"");
  }
  ZR_LOG(rootsLog(), ZR_LOG_INFO, L"[ds] update root " << id << L" start monitoring and scanning \"" << path << L"\"");
  status = m_context.watcher->addSyncedFolder(path, root.excludedPaths(true));
  if (status != ZR_FS_OK) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
               L"failed start monitoring " << id << L" at \"" << path << L"\" with status " << int(status));
    // Leaving here skips removeUnmountedRoot, so a root that was waiting for its volume stays held
    // and the next mount tries it again.
    return;
  }
  // The scan comes after the watch, so a change made while it runs is reported by the watcher and
  // does not fall between the two.
  if (m_context.scanner != nullptr) m_context.scanner->scheduleScan(path);
  removeUnmountedRoot(id);
}

// Looks for another root at exactly this folder, first in the map and then, through the record at
// the path, among roots not mapped yet. holder can be overwritten even when the result is false,
// so it counts just when the result is true.
bool ZrFsRootsManager::findOtherRootAt(const ZrDsId& id, const ZrFsFilePath& path, ZrDsId& holder) {
  ZrFsFilePath own;
  const bool ownHere = m_rootMap.getPath(id, own) && own == path;
  // The deepest root above an entry of the folder is the one at the folder.
  ZrFsFilePath rootPath;
  // The child "x" need not exist; it serves as a path below the folder, so the root found may be
  // the folder itself. For "/s/R" the lookup is made with "/s/R/x", and a root mapped at "/s/R" is
  // the answer, while one at "/s" fails the comparison with path.
  if (!ownHere && m_rootMap.getEnclosingRoot(ZrFsFilePath(path, L"x"), holder, rootPath) && rootPath == path &&
      holder != id) {
    return true;
  }
  // A root recorded here whose update has not come since the start: its
  // mapping on this computer still names the folder.
  std::unique_ptr<ZrFsInfo> atPath;
  if (m_context.db->get(path, atPath) != 0 || atPath == nullptr) return false;
  const ZrDsId other = atPath->getDsId();
  if (other.getPath().empty() || other == id) return false;
  // For a mapped root the map decides and not the record: if it is mapped elsewhere, the record
  // found here does not make it the holder.
  if (m_rootMap.contains(other)) {
    ZrFsFilePath otherPath;
    if (m_rootMap.getPath(other, otherPath) && otherPath == path) {
      holder = other;
      return true;
    }
    return false;
  }
  // The other root is not in the map yet, so its mapping is read from the datastore. The folder is
  // held if that mapping still leads to the same path.
  ZrDatastoreSession* session = m_context.query->getSyncSession();
  ZrRootOrSharedFolder found;
  std::wstring text;
  if (session == nullptr || !findRootOrSharedFolder(other, *session, found) || !getRootPath(found, text) ||
      text.empty() || !(ZrFsFilePath(text, m_context.disks) == path)) {
    return false;
  }
  holder = other;
  return true;
}

// Catches what a comparison of paths misses: two roots that reach one folder, or lie within each
// other, because of symbolic links. It resolves the new path once and each mapped root's path in
// turn; those that cannot be resolved are passed over.
bool ZrFsRootsManager::findRootThroughLink(const ZrDsId& id, const std::wstring& fullPath, const ZrFsFilePath& path,
                                           ZrDsId& holder) {
  const std::string real = realFolderText(fullPath);
  if (real.empty()) return false;
  for (const auto& [other, otherPath] : m_rootMap.getRoots()) {
    if (other == id) continue;
    std::wstring otherText;
    if (!otherPath.getAbsolutePath(otherText, m_context.disks) || otherText.empty()) continue;
    const std::string otherReal = realFolderText(otherText);
    if (otherReal.empty()) continue;
    // Both are true when the resolved folders are the same. If "/s/link" leads to "/s/real" and a
    // root is mapped at "/s/real", both texts are "/s/real", so that root is the holder. One true
    // and the other false means nesting, which is allowed when the unresolved paths show it too.
    const bool inside = isInFolderText(real, otherReal);
    const bool around = isInFolderText(otherReal, real);
    if (!inside && !around) continue;
    // Nested as their paths say too: the enclosing root leaves the inner
    // one to itself.
    if (inside != around && (inside ? otherPath.isPathPrefixOf(path) : path.isPathPrefixOf(otherPath))) continue;
    // One folder by two paths, or nested through a link.
    holder = other;
    return true;
  }
  return false;
}

// Finds a root whose folder was renamed while nothing was watching, by its file id, and moves the
// root there. Just the entries of the old parent are searched, so a folder moved to another parent
// is not found here.
bool ZrFsRootsManager::findRenamedRoot(const ZrDsId& id, const ZrFsInfo& record, const ZrFsFilePath& path,
                                       ZrRootOrSharedFolder& root) {
  if (record.getFsId() == 0) return false;
  // The entry of the parent with the root's file id (on the parent's own
  // file system): its folder under another name.
  ZrFsFilePath renamed;
  std::wstring renamedText;
  if (!ZrFsFileUtilities::findByFileIndex(path.getParent(), record.getFsId(), renamed, m_context.disks) ||
      !renamed.getAbsolutePath(renamedText, m_context.disks)) {
    return false;
  }
  ZrFsInfo moved;
  // What carries the id must be readable and a directory; otherwise the root counts as missing.
  if (statRoot(renamedText, renamed, id, moved) != ZR_FS_OK ||
      (moved.getAttributes() & ZrFsInfo::kAttributeDirectory) == 0) {
    return false;
  }
  // A folder made since, given the number of the root removed.
  if (ZrFsInfo::isOtherItemExactly(record, moved)) {
    ZR_LOG(rootsLog(), ZR_LOG_INFO,
           L"[ds] update root " << id << L": \"" << renamed << L"\" holds its fsid " << record.getFsId()
                                << L" but is another folder");
    return false;
  }
  // handleMove works on roots in the map, and after a start this one may not be there yet. It is
  // entered at its old path first, so that the move has something to carry over to the new one.
  if (!m_rootMap.contains(id)) m_rootMap.insert(id, path);
  handleMove(moved, path);
  const ZrFsStatus watched = m_context.watcher->addSyncedFolder(renamed, root.excludedPaths(true));
  if (watched != ZR_FS_OK) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
               L"failed start monitoring " << id << L" at \"" << renamed << L"\" with status " << int(watched));
    // Still true, because the move has been handled; false would make addRootAt unsync a root
    // whose folder exists.
    return true;
  }
  if (m_context.scanner != nullptr) m_context.scanner->scheduleScan(renamed);
  removeUnmountedRoot(id);
  return true;
}

// Fills a record from the disk. Path and id are set even on failure; the remaining fields are set
// on success alone, so a record passed in keeps its earlier values when the stat fails.
ZrFsStatus ZrFsRootsManager::statRoot(const std::wstring& fullPath, const ZrFsFilePath& path, const ZrDsId& id,
                                      ZrFsInfo& out) {
  ZrFileStat stat;
  const int error = ZrFileStat::stat(stat, fullPath);
  out.setPath(path);
  out.setDsId(id);
  // A missing entry and a parent that is no directory both count as not found, which can lead to
  // unsyncing. Other errors, such as denied access, are kept apart so that a folder which merely
  // cannot be read does not cost the root its sync.
  if (error != 0) return error == ENOENT || error == ENOTDIR ? ZR_FS_NOT_FOUND : ZR_FS_ERROR;
  out.setFsId(stat.getFileIndex());
  out.setFsDev(stat.getDevice());
  out.setAttributes(stat.getAttributes());
  out.setCreationTimeOf(stat);
  out.setLastWriteTime(stat.getModificationTime());
  return ZR_FS_OK;
}

// Sets a root up from nothing: creates the folder, enters it in the map, saves its record, starts
// the watch and posts the merge of its contents. Each step needs the ones before it, so most
// failures end the call there.
void ZrFsRootsManager::mapRoot(const std::wstring& fullPath, ZrRootOrSharedFolder& root) {
  const ZrDsId id = root.folderId();
  ZR_LOG(rootsLog(), ZR_LOG_INFO, L"Mapping root " << id << L" to " << fullPath);
  if (!isAllowedRootPath(id, fullPath)) return;
  std::error_code error;
  std::filesystem::create_directories(zr::toSystemPath(fullPath), error);
  // EEXIST is let through, because the attributes read below show whether what exists is a
  // directory.
  if (error && error.value() != EEXIST) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
               L"[ds] update root " << id << L" failed mkdir \"" << fullPath << L"\" with error " << error.value()
                                    << L": " << zr::utf8ToWide(error.message()));
    if (m_context.retryUpdateById) m_context.retryUpdateById(id);
    return;
  }
  const ZrFsFilePath path(fullPath, m_context.disks);
  if (!m_rootMap.contains(id)) m_rootMap.insert(id, path);

  ZrFsInfo record;
  const ZrFsStatus status = statRoot(fullPath, path, id, record);
  // The folder was just created or found, so a failed stat does not stop the mapping: a bare
  // directory record with path and id is used in its place.
  if (status != ZR_FS_OK && status != ZR_FS_EXCLUDED) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
               L"failed stat new root " << id << L" at \"" << path << L"\" with status " << getFsStatusName(status));
    record = ZrFsInfo();
    record.setPath(path);
    record.setDsId(id);
    record.setAttributes(ZrFsInfo::kAttributeDirectory);
  }
  if ((record.getAttributes() & ZrFsInfo::kAttributeDirectory) == 0) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR, L"root folder \"" << path << L"\" became a file " << record.getAttributes());
    return;
  }
  // Saved before the enumeration is posted, because childrenQueryForRootComplete looks this record
  // up by path to mark the download complete.
  const ZrDatabaseStatus saved = m_context.db->saveFileRecord(record);
  if (saved != 0) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR, L"db error " << saved << L" when saving root folder \"" << path << L"\"");
    return;
  }
  const ZrFsStatus watched = m_context.watcher->addSyncedFolder(path, root.excludedPaths(true));
  if (watched != ZR_FS_OK) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
               L"failed start monitoring " << id << L" at \"" << path << L"\" with status " << int(watched));
    return;
  }
  // Posted so that the caller does not wait for the enumeration; the closure has its own copies of
  // the id and path.
  ZrClosureTask::post(m_taskGroup.get(), [this, id, path] { mergeRootContentsTask(id, path); });
}

// Asks for the root's children in the datastore first and schedules the scan of the folder second.
// Both sides are gone through because the folder may already hold files when it is mapped.
void ZrFsRootsManager::mergeRootContentsTask(const ZrDsId& id, const ZrFsFilePath& path) {
  ZR_LOG(rootsLog(), ZR_LOG_INFO,
         L"starting ds enumeration of root " << id << L" at \"" << path << L"\" to merge contents");
  m_context.query->executeRootChildrenQuery(id, path);
  ZR_LOG(rootsLog(), ZR_LOG_INFO,
         L"starting fs enumeration of root " << id << L" at \"" << path << L"\" to merge contents");
  if (m_context.scanner != nullptr) m_context.scanner->scheduleScan(path);
}

// Adds the temporary folder to the root's excluded paths once. Names are compared with case
// folded, so an entry that differs just in case counts as present, and then nothing is saved.
void ZrFsRootsManager::excludeTempDirectory(ZrRootOrSharedFolder& root) {
  ZrWorkspaceMappings* mappings = rootMappingsOf(root);
  if (mappings == nullptr) return;
  for (const std::wstring& excluded : mappings->excludedPaths(false)) {
    if (zr::foldCase(excluded) == zr::foldCase(kTempDirectoryName)) return;
  }
  mappings->setExcludedPath(kTempDirectoryName, true);
  if (m_context.query->saveToLocalVolume(*root.object())) {
    ZR_LOG(rootsLog(), ZR_LOG_INFO, L"excluded temp dir: " << kTempDirectoryName);
  }
}

void ZrFsRootsManager::updateWatcherExclusions(const ZrRootOrSharedFolder& root, const ZrFsFilePath& path) {
  m_context.watcher->updateExcludeList(path, root.excludedPaths(true));
}

// The path comes from the database record and not from the object's mappings. A root without a
// record has nothing here to unsync.
void ZrFsRootsManager::handleRootRemoved(ZrRootOrSharedFolder& root) {
  const ZrDsId id = root.folderId();
  std::unique_ptr<ZrFsInfo> record;
  const ZrDatabaseStatus status = m_context.db->getByDsId(id, record);
  if (status != 0 || record == nullptr) {
    ZR_LOG(rootsLog(), ZR_LOG_INFO, L"[ds] remove root " << id << L" missing in fsdb with status " << status);
    return;
  }
  ZrRootOrSharedFolder none;
  removeRoot(id, none, record->getPath(), false, true);
}

void ZrFsRootsManager::childrenQueryForRootComplete(const ZrFsFilePath& rootPath) {
  std::unique_ptr<ZrFsInfo> record;
  if (m_context.db->get(rootPath, record) != 0 || record == nullptr) {
    ZR_LOG(rootsLog(), ZR_LOG_INFO,
           L"[ds] childrenQueryForRootComplete the root " << rootPath << L" not found in fsdb, maybe unsynced");
    return;
  }
  // With this flag set, a later addRootAt resumes the root instead of mapping and enumerating it
  // again. If the save fails, the next start repeats the first download.
  record->setRootDownloadSyncComplete(true);
  const ZrDatabaseStatus status = m_context.db->saveFileRecord(*record);
  if (status != 0) {
    ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR, L"db error " << status << L" when saving root folder \"" << rootPath << L"\"");
  }
}

// Unlike a direct call to the database, a missing record is logged as an error here, so this suits
// paths that are expected to have one.
bool ZrFsRootsManager::getFsInfoFromDb(const ZrFsFilePath& path, std::unique_ptr<ZrFsInfo>& out) {
  if (m_context.db->get(path, out) == 0 && out != nullptr) return true;
  ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
             L"ZrFsRootsManager::getFsInfoFromDb failed to get \"" << path << L"\" from the file system database.");
  return false;
}

bool ZrFsRootsManager::getFsInfoFromDb(const ZrDsId& id, std::unique_ptr<ZrFsInfo>& out) {
  if (m_context.db->getByDsId(id, out) == 0 && out != nullptr) return true;
  ZR_LOG_LOC(rootsLog(), ZR_LOG_ERROR,
             L"ZrFsRootsManager::getFsInfoFromDb failed to get \"" << id << L"\" from the file system database.");
  return false;
}

// ---- Stopping and deleting roots ----

void ZrFsRootsManager::removeRoot(const ZrDsId& id, ZrRootOrSharedFolder& root, const ZrFsFilePath& path,
                                  bool removeFiles, bool synchronous) {
  m_stops->removeRoot(id, root, path, removeFiles, synchronous);
}

bool ZrFsRootsManager::stopSyncingRoot(const ZrDsId& id, ZrRootOrSharedFolder& root, bool removeFiles) {
  return m_stops->stopSyncingRoot(id, root, removeFiles);
}

void ZrFsRootsManager::stopSyncingRootAtPath(const ZrDsId& id, ZrRootOrSharedFolder& root, const std::wstring& path) {
  m_stops->stopSyncingRootAtPath(id, root, path);
}

void ZrFsRootsManager::deleteRoot(const ZrDsId& id) { m_stops->deleteRoot(id); }

bool ZrFsRootsManager::isAnyRootPendingStopSync(std::wstring& path) { return m_stops->isAnyRootPendingStopSync(path); }

void ZrFsRootsManager::stopMonitoringRoot(const ZrDsId& id, const ZrFsFilePath& path) {
  m_stops->stopMonitoringRoot(id, path);
}

// Calls come in pairs with removePendingStop; the unmount task, for one, sets the entry before it
// takes a root down and clears it afterwards.
void ZrFsRootsManager::addPendingStop(const ZrFsFilePath& path, const ZrDsId& id) { m_stops->addPendingStop(path, id); }

bool ZrFsRootsManager::removePendingStop(const ZrDsId& id) { return m_stops->removePendingStop(id); }

// ---- Volumes mounted and unmounted ----

void ZrFsRootsManager::handleDiskMount(const std::wstring& volumeId) { m_mounts->handleDiskMount(volumeId); }

void ZrFsRootsManager::handleDiskUnmount(const std::wstring& volumeId) { m_mounts->handleDiskUnmount(volumeId); }

// Holds a root until its volume is mounted. A root held twice keeps the latest entry, so one whose
// volume changed waits for the new one.
void ZrFsRootsManager::addUnmountedRoot(const ZrDsId& id, const ZrFsFilePath& path) {
  ZrMutexLock lock(m_unmountedLock);
  // Just the alias is kept. A root at "docs/work" on volume A is held as A with an empty relative
  // path, and the folder is read from the root's mapping when A is mounted.
  m_unmountedRoots.insert_or_assign(id, ZrFsFilePath(path.getAlias(), std::wstring()));
}

// Called once a root is watched again; an id that is not held is ignored.
void ZrFsRootsManager::removeUnmountedRoot(const ZrDsId& id) {
  ZrMutexLock lock(m_unmountedLock);
  m_unmountedRoots.erase(id);
}

// ---- Roots moved or deleted on disk, sub-folders excluded ----

bool ZrFsRootsManager::handleMove(const ZrFsInfo& newRecord, const ZrFsFilePath& oldPath) {
  // Also reached from findRenamedRoot, with a record made from a stat rather than from a watcher
  // event; just the path of that record is used.
  return m_moves->handleMove(newRecord, oldPath);
}

bool ZrFsRootsManager::handleDelete(const ZrFsFilePath& path) { return m_moves->handleDelete(path); }

bool ZrFsRootsManager::setNestedRootExclusion(const ZrFsFilePath& path, bool exclude) {
  return m_moves->setNestedRootExclusion(path, exclude);
}

void ZrFsRootsManager::excludeFolder(const ZrFsFilePath& path) { m_moves->excludeFolder(path); }

void ZrFsRootsManager::excludedFolderMoved(const ZrFsFilePath& from, const ZrFsFilePath& to) {
  m_moves->excludedFolderMoved(from, to);
}

std::unique_ptr<ZrFsLocalExclusionSet> ZrFsRootsManager::getNestedRootPaths(const ZrFsFilePath& path) {
  return m_moves->getNestedRootPaths(path);
}

bool ZrFsRootsManager::isSharedFolderPath(const ZrFsFilePath& path) { return m_moves->isSharedFolderPath(path); }

ZrDsId ZrFsRootsManager::findMonitoredRoot(const ZrDsId& id, bool includeSelf) {
  return m_moves->findMonitoredRoot(id, includeSelf);
}

// ---- Folders other users share ----

void ZrFsRootsManager::handleShareInfoUpdate(ZrDatastoreObject& object) {
  m_sharedFolders->handleShareInfoUpdate(object);
}

bool ZrFsRootsManager::findSharedFolderRef(const ZrDsId& sharedFolderId, std::unique_ptr<ZrSharedFolderRef>& out) {
  return m_sharedFolders->findSharedFolderRef(sharedFolderId, out);
}

void ZrFsRootsManager::restoreSharedFolder(const ZrDsId& sharedFolderId) {
  m_sharedFolders->restoreSharedFolder(sharedFolderId);
}

bool ZrFsRootsManager::opResultsInNesting(const ZrRootOrSharedFolder& root, ZrDsId& nested, ZrDsId& containing) {
  return m_sharedFolders->opResultsInNesting(root, nested, containing);
}

void ZrFsRootsManager::unmapSharedFolder(const ZrDsId& sharedFolderId) {
  m_sharedFolders->unmapSharedFolder(sharedFolderId);
}

bool ZrFsRootsManager::unmapSharedFolderFromLocalWorkspace(const ZrDsId& sharedFolderId, const ZrFsFilePath& path) {
  return m_sharedFolders->unmapSharedFolderFromLocalWorkspace(sharedFolderId, path);
}

bool ZrFsRootsManager::isUnmounted(const ZrDsId& id) {
  ZrMutexLock lock(m_unmountedLock);
  return m_unmountedRoots.count(id) != 0;
}

// Mount and unmount work, sub-folder exclusions and merges of new roots run on this group, so
// their effects can be relied on after it returns.
void ZrFsRootsManager::waitForTasks() { m_taskGroup->waitForAllTasks(); }

void ZrFsRootsManager::audit(ZrAuditDump& dump) {
  // The texts are copied under the lock and written after it is released, so m_unmountedLock is
  // not held while the dump is produced.
  std::vector<std::pair<std::wstring, std::wstring>> unmounted;
  {
    ZrMutexLock lock(m_unmountedLock);
    for (const auto& [id, path] : m_unmountedRoots) unmounted.emplace_back(id.getPath(), path.getDisplayText());
  }
  dump.startElement(L"roots");
  m_stops->audit(dump);
  m_rootMap.dump(dump);
  dump.startElement(L"unmounted roots");
  for (const auto& [id, path] : unmounted) {
    dump.startElement(L"entry");
    dump.writeAttribute(L"dsid", id);
    dump.writeAttribute(L"path", path);
    dump.endElement();
  }
  // Closes "unmounted roots"; the call after it closes "roots", which also encloses the pending
  // stops and the map.
  dump.endElement();
  dump.endElement();
}
