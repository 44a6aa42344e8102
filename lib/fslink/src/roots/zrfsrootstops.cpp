/*
 * Takes sync roots out of sync, whether they are root folders or shared folders held by reference,
 * and tracks the stops in progress. removeRoot, reached directly or from stopSyncingRootAtPath and
 * deleteRoot, notes the root as pending, cancels its scan and runs stopSyncingRootTask inline or
 * on the manager's task group. That task has the manager stop the root, clears the pending entry,
 * posts a status event and offers a folder that is still mapped back to the engine.
 * stopMonitoringRoot is the lighter path: it touches neither mapping nor files. The pending map is
 * shared between threads and guarded by m_lock.
 */
#include "roots/zrfsrootstops.h"

#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "disk/zrfsdiskmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfsbulkremoval.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zrfswatcherlistener.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "log/zrlog.h"
#include "mask/zrfsexclusiontrie.h"
#include "query/zrfsquerymanager.h"
#include "rootfolder/zrrootfolder.h"
#include "rootfolder/zrworkspacemappings.h"
#include "roots/zrfsrootsmanager.h"
#include "session/zrdatastoresession.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "sharedfolder/zrsharedfolderref.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "volume/zrvolume.h"
#include "watch/zrfsmonitoredvolume.h"
#include "watch/zrfswatcher.h"

namespace {

ZrLogger* rootStopsLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.root");
  return s_log;
}

// Returns the mappings of whichever object the root holds, the root folder first. The pointer
// leads into that object, so it is good only while root keeps it. Null means root holds neither,
// which stopSyncingRoot treats as a failed unmapping.
ZrWorkspaceMappings* stopMappingsOf(ZrRootOrSharedFolder& root) {
  if (root.rootFolder() != nullptr) return &root.rootFolder()->getMappings();
  if (root.reference() != nullptr) return &root.reference()->getMappings();
  return nullptr;
}

void postStopEvent(const std::wstring& path, const ZrDsId& id, int32_t remaining) {
  ZrPlatformEventManager::instance()->postEvent(new ZrFsSyncStatusEvent(path, id, remaining));
}

}  // namespace

ZrFsRootStops::ZrFsRootStops(ZrFsRootsManager& manager) : m_manager(manager) {}

ZrFsRootStops::~ZrFsRootStops() = default;

// The order of the tests sets the priority. Keeping files wins over everything, and a deleted root
// wins over a well-known one: a deleted well-known folder gives kRemovalDeletedRoot with
// removeFiles set, and kRemovalKeepObjects without it.
int32_t ZrFsRootStops::removalTypeOf(const ZrRootOrSharedFolder& root, bool removeFiles) {
  if (!removeFiles) return ZrFsBulkRemoval::kRemovalKeepObjects;
  if (root.object() != nullptr && root.object()->isDeleted()) return ZrFsBulkRemoval::kRemovalDeletedRoot;
  if (root.rootFolder() != nullptr && root.rootFolder()->isWellKnownFolder()) {
    return ZrFsBulkRemoval::kRemovalWellKnownFolder;
  }
  return ZrFsBulkRemoval::kRemovalObjects;
}

// In the asynchronous case root is moved into the posted task, so the caller must not use its
// contents afterwards. In the synchronous case the stop works on the caller's own root and may
// fill it in.
void ZrFsRootStops::removeRoot(const ZrDsId& id, ZrRootOrSharedFolder& root, const ZrFsFilePath& path, bool removeFiles,
                               bool synchronous) {
  const ZrFsRootsContext& context = m_manager.m_context;
  ZrFsFilePath stopPath;
  bool isRootFolder = false;
  ZrDatastoreSession* session = context.query != nullptr ? context.query->getSyncSession() : nullptr;
  if (session != nullptr) {
    std::unique_ptr<ZrDatastoreObject> object;
    if (session->getObject(object, id) == ZrVolume::OK &&
        ZrRootOrSharedFolder::kindOf(object.get()) == ZrRootOrSharedFolder::kRootFolder) {
      isRootFolder = true;
      const ZrRootOrSharedFolder found = ZrRootOrSharedFolder::fromObject(object);
      std::wstring text;
      if (m_manager.getRootPath(found, text) && !text.empty()) stopPath = ZrFsFilePath(text, context.disks);
    }
  }
  // Only a root folder read from the sync session sets stopPath above. A shared folder, an absent
  // session or a failed read all arrive here and go on with the caller's path, which may itself be
  // empty.
  if (stopPath.isEmpty()) {
    ZR_LOG_LOC(rootStopsLog(), ZR_LOG_ERROR,
               L"attempt to find file-system path for: " << path << L" failed, limping along...");
    stopPath = path;
  }
  if (isRootFolder) m_manager.setNestedRootExclusion(stopPath, false);
  // The entry must exist before the task can run. If the task were posted first, it could finish
  // and find nothing to erase, and the entry added afterwards would stay pending.
  addPendingStop(stopPath, id);
  if (context.scanner != nullptr && !stopPath.isEmpty()) context.scanner->cancelScan(stopPath);
  if (synchronous) {
    stopSyncingRootTask(m_manager, id, root, removeFiles);
    return;
  }
  // The shared pointer keeps the root's objects alive until the task has run and lets the closure
  // be copied. The manager is captured as a bare pointer, so it has to outlive the tasks posted to
  // its group.
  auto held = std::make_shared<ZrRootOrSharedFolder>(std::move(root));
  ZrFsRootsManager* manager = &m_manager;
  ZrClosureTask::post(m_manager.m_taskGroup.get(),
                      [manager, id, held, removeFiles] { stopSyncingRootTask(*manager, id, *held, removeFiles); });
}

// The result of the stop is not looked at: the pending entry is erased and the event posted after
// a failed stop as well, so that no root stays pending. The same root then goes to handBack,
// holding whatever the stop loaded into it.
void ZrFsRootStops::stopSyncingRootTask(ZrFsRootsManager& manager, const ZrDsId& id, ZrRootOrSharedFolder& root,
                                        bool removeFiles) {
  manager.stopSyncingRoot(id, root, removeFiles);
  if (!manager.removePendingStop(id)) {
    ZR_LOG_LOC(rootStopsLog(), ZR_LOG_ERROR, L"failed removing root " << id << L" from pending map");
  }
  postStopEvent(std::wstring(), id, 0);
  // After a stop that removed the mapping nothing is found here. A root
  // nested in another one needs nothing either: the stop took it out of
  // the enclosing root's excluded folders, and the watcher hands a folder
  // it no longer excludes to the engine itself.
  manager.m_stops->handBack(root);
}

// Serves a folder that still has its mapping after the stop, for instance because the stop gave up
// early. The folder goes to the engine only if it has a valid path, a watched volume that does not
// exclude it, and can be read on disk; otherwise nothing happens.
void ZrFsRootStops::handBack(ZrRootOrSharedFolder& root) {
  const ZrFsRootsContext& context = m_manager.m_context;
  if (context.engine == nullptr || context.watcher == nullptr || root.isEmpty()) return;
  std::wstring text;
  if (!m_manager.getRootPath(root, text) || text.empty()) return;
  const ZrFsFilePath path(text, context.disks);
  if (path.isEmpty() || !path.isValid()) return;
  std::shared_ptr<ZrFsMonitoredVolume> volume = context.watcher->findVolume(path, false);
  if (volume == nullptr || volume->getTrie().isExcluded(volume->getRelativePath(path))) return;
  ZrFsInfo info;
  if (m_manager.statRoot(text, path, ZrDsId(), info) != ZR_FS_OK) return;
  std::unique_ptr<ZrFsInfo> record;
  // A failed lookup is passed on as null, meaning no earlier record. The record belongs to this
  // method and is freed when it returns.
  if (context.db->get(path, record) != 0) record.reset();
  context.engine->add(path, info, record.get());
}

// An empty root is loaded here and stays with the caller. Each return of false comes before the
// watcher, the files and the root map are touched; once the mapping is gone, later failures are
// only logged and the result is true.
bool ZrFsRootStops::stopSyncingRoot(const ZrDsId& id, ZrRootOrSharedFolder& root, bool removeFiles) {
  const ZrFsRootsContext& context = m_manager.m_context;
  ZR_LOG(rootStopsLog(), ZR_LOG_INFO, L"[fs] stopSyncingRoot: attempting to stop syncing root folder " << id);
  const ZrDsId workspace = m_manager.workspaceId();
  if (root.isEmpty()) {
    // The bucket tells the two kinds apart: an id in the workspace's own bucket is read as an
    // object from the volume, while one from another bucket is a shared folder, reached through
    // its reference.
    if (id.getValidBucketId() != workspace.getValidBucketId()) {
      std::unique_ptr<ZrSharedFolderRef> reference;
      if (m_manager.findSharedFolderRef(id, reference)) {
        ZR_LOG(rootStopsLog(), ZR_LOG_DEBUG1, L"[fs] stopSyncingRoot: found shared folder ref for " << id);
        root.setReference(std::move(reference));
      } else {
        ZR_LOG(rootStopsLog(), ZR_LOG_DEBUG1,
               L"[fs] stopSyncingRoot: the received share info had no shared folder references: " << id);
        // The reference is gone (the share left or withdrawn): a folder still
        // synced here stops where its records place it, so that nothing more
        // is synced through it; its files and their objects stay.
        if (!m_manager.m_rootMap.contains(id)) return false;
        // root stays empty on this branch. With the flag cleared, removalTypeOf answers
        // kRemovalKeepObjects without looking at root.
        removeFiles = false;
      }
    } else {
      std::unique_ptr<ZrDatastoreObject> object;
      const int32_t status = context.query->getFsSession()->getObject(object, id);
      if (status != ZrVolume::OK) {
        ZR_LOG_LOC(rootStopsLog(), ZR_LOG_ERROR, L"failed get root " << id << L" from volume with status " << status);
        return false;
      }
      root = ZrRootOrSharedFolder::fromObject(object);
      if (root.isEmpty()) {
        ZR_LOG_LOC(rootStopsLog(), ZR_LOG_ERROR, L"[fs] stopSyncingRoot: could not reset object pointer.");
        return false;
      }
      ZR_LOG(rootStopsLog(), ZR_LOG_DEBUG2, L"success in getting root " << id << L" from volume with status " << 0);
    }
  }

  std::wstring text;
  ZrFsFilePath path;
  // The mapping is asked first and the file database second. fromMapping remembers which one
  // answered, because a path taken from the database leaves no mapping to remove below.
  const bool fromMapping = m_manager.getRootPath(root, text) && !text.empty();
  if (fromMapping) {
    path = ZrFsFilePath(text, context.disks);
  } else {
    std::unique_ptr<ZrFsInfo> record;
    if (context.db->getByDsId(id, record) != 0 || record == nullptr) {
      ZR_LOG_LOC(rootStopsLog(), ZR_LOG_ERROR, L"root " << id << L"isn't linked out to workspace " << workspace);
      return false;
    }
    path = record->getPath();
  }
  ZR_LOG(rootStopsLog(), ZR_LOG_INFO, L"[ds] stop sync root " << id << L" at \"" << path << L"\"");
  if (fromMapping) {
    ZrWorkspaceMappings* mappings = stopMappingsOf(root);
    // Unmapping comes before the watcher and file steps, so that a failure here leaves the root
    // watched and recorded as before.
    if (mappings == nullptr || !mappings->removeMapping(workspace)) {
      ZR_LOG_LOC(rootStopsLog(), ZR_LOG_ERROR, L"failed removing " << id << L" from workspace at \"" << path << L"\"");
      return false;
    }
  }
  // A watcher failure does not end the stop. Whether the volume is mounted changes only the log
  // text, and an unmounted disk can still have its root removed.
  const ZrFsStatus watched = context.watcher->removeSyncedFolder(path);
  if (watched != ZR_FS_OK) {
    if (path.isVolumeMounted(context.disks)) {
      ZR_LOG(rootStopsLog(), ZR_LOG_INFO,
             L"failed removing " << id << L" from watcher at \"" << path << L"\" with status " << int(watched));
    } else {
      ZR_LOG(rootStopsLog(), ZR_LOG_INFO,
             L"failed removing " << id << L" from watcher at \"" << path << L"\". disk is unmounted");
    }
  }
  const int32_t removalType = removalTypeOf(root, removeFiles);
  if (context.remover == nullptr || !context.remover->removeFiles(path, id, removalType)) {
    ZR_LOG(rootStopsLog(), ZR_LOG_DEBUG2, L"failed removing files under root " << id << L" at \"" << path << L"\"");
  }
  // A mapping changed elsewhere names another folder than the one the root
  // is monitored at: that folder stops being watched and recorded too, its
  // files and their objects kept.
  ZrFsFilePath monitored;
  // This has to be read before m_rootMap.remove drops the entry. If the mapping names folder B
  // while the root is monitored at folder A, the steps above handled B and these handle A, with
  // kRemovalKeepObjects whatever removeFiles says.
  if (m_manager.m_rootMap.getPath(id, monitored) && !monitored.isEmpty() && !(monitored == path)) {
    ZR_LOG(rootStopsLog(), ZR_LOG_INFO, L"[ds] stop sync root " << id << L" monitored at \"" << monitored << L"\"");
    context.watcher->removeSyncedFolder(monitored);
    if (context.scanner != nullptr) context.scanner->cancelScan(monitored);
    if (context.remover != nullptr) context.remover->removeFiles(monitored, id, ZrFsBulkRemoval::kRemovalKeepObjects);
  }
  if (!m_manager.m_rootMap.remove(id)) {
    ZR_LOG(rootStopsLog(), ZR_LOG_DEBUG2, L"failed removing root " << id << L" at \"" << path << L"\" in trie");
  }
  // The mapping was taken out of the loaded object, so the object is saved to make that last. A
  // root that stayed empty has nothing to save.
  if (root.object() != nullptr) context.query->saveToLocalVolume(*root.object());
  ZR_LOG(rootStopsLog(), ZR_LOG_INFO, L"[fs] stopSyncingRoot: successfully stopped syncing root folder " << id);
  return true;
}

// Queues a stop that keeps the files. A missing volume is only logged, and an empty text becomes
// an empty path, which removeRoot uses when it finds no better one.
void ZrFsRootStops::stopSyncingRootAtPath(const ZrDsId& id, ZrRootOrSharedFolder& root, const std::wstring& text) {
  const ZrFsRootsContext& context = m_manager.m_context;
  const ZrFsFilePath path = text.empty() ? ZrFsFilePath() : ZrFsFilePath(text, context.disks);
  if (!text.empty()) {
    std::wstring volumeRoot;
    if (path.isEmpty() || !m_manager.disks().getRootPath(path.getAlias(), volumeRoot)) {
      ZR_LOG(rootStopsLog(), ZR_LOG_INFO,
             L"remove root " << id << L" at " << text << L". disk is removed. limped along.");
    }
  }
  removeRoot(id, root, path, false, false);
}

// Loads the root by the same bucket rule as stopSyncingRoot, then queues a stop with file removal.
// A root without a path from its mapping is not queued.
void ZrFsRootStops::deleteRoot(const ZrDsId& id) {
  const ZrFsRootsContext& context = m_manager.m_context;
  ZrRootOrSharedFolder root;
  int32_t status = ZrVolume::NOT_FOUND;
  if (id.getValidBucketId() == m_manager.workspaceId().getValidBucketId()) {
    std::unique_ptr<ZrDatastoreObject> object;
    status = context.query->getFsSession()->getObject(object, id);
    if (status == ZrVolume::OK) root = ZrRootOrSharedFolder::fromObject(object);
  } else {
    std::unique_ptr<ZrSharedFolderRef> reference;
    if (m_manager.findSharedFolderRef(id, reference)) {
      status = ZrVolume::OK;
      root.setReference(std::move(reference));
    }
  }
  if (root.isEmpty()) {
    ZR_LOG_LOC(rootStopsLog(), ZR_LOG_ERROR, L"failed get root " << id << L" from volume with status " << status);
  }
  std::wstring text;
  if (!m_manager.getRootPath(root, text) || text.empty()) {
    ZR_LOG_LOC(rootStopsLog(), ZR_LOG_ERROR, L"unable to get file path for root " << id);
    return;
  }
  removeRoot(id, root, ZrFsFilePath(text, context.disks), true, false);
}

// The paths are copied under the lock and resolved after it is released. Entries whose path is
// empty or cannot be made absolute are passed over, so false does not prove that the map is empty;
// out is written only on true.
bool ZrFsRootStops::isAnyRootPendingStopSync(std::wstring& out) {
  std::vector<ZrFsFilePath> pending;
  {
    ZrMutexLock lock(m_lock);
    for (const auto& [id, path] : m_pendingStops) pending.push_back(path);
  }
  for (const ZrFsFilePath& path : pending) {
    std::wstring text;
    if (!path.isEmpty() && path.getAbsolutePath(text, m_manager.m_context.disks)) {
      out = text;
      return true;
    }
  }
  return false;
}

// Runs entirely in the caller's thread and leaves the mapping, the files and their records alone.
// An unmonitored root returns before a pending entry is made; otherwise the entry lasts from the
// scan's cancelling to the root map's update.
void ZrFsRootStops::stopMonitoringRoot(const ZrDsId& id, const ZrFsFilePath& path) {
  const ZrFsRootsContext& context = m_manager.m_context;
  if (!m_manager.m_rootMap.contains(id)) {
    ZR_LOG(rootStopsLog(), ZR_LOG_INFO, L"Root " << id << L" not being monitored at \"" << path << L"\"");
    return;
  }
  ZR_LOG(rootStopsLog(), ZR_LOG_INFO, L"Stop monitoring root " << id << L" at \"" << path << L"\"");
  addPendingStop(path, id);
  if (context.scanner != nullptr && !path.isEmpty()) context.scanner->cancelScan(path);
  const ZrFsStatus status = context.watcher->removeSyncedFolder(path);
  if (status != ZR_FS_OK) {
    ZR_LOG(rootStopsLog(), ZR_LOG_INFO,
           L"Unable to remove root " << id << L" from watcher at \"" << path << L"\" with status " << int(status));
  }
  if (!m_manager.m_rootMap.remove(id)) {
    ZR_LOG(rootStopsLog(), ZR_LOG_DEBUG2, L"Unable to remove root " << id << L" at \"" << path << L"\" in trie");
  }
  if (!removePendingStop(id)) {
    ZR_LOG_LOC(rootStopsLog(), ZR_LOG_ERROR, L"failed removing root " << id << L" from pending map");
  }
  ZR_LOG(rootStopsLog(), ZR_LOG_INFO, L"Stopped monitoring root " << id);
}

void ZrFsRootStops::addPendingStop(const ZrFsFilePath& path, const ZrDsId& id) {
  ZrMutexLock lock(m_lock);
  // There is one entry per id: a second stop of the same root replaces the path, and a single
  // removal clears it.
  m_pendingStops.insert_or_assign(id, path);
}

bool ZrFsRootStops::removePendingStop(const ZrDsId& id) {
  ZrMutexLock lock(m_lock);
  return m_pendingStops.erase(id) != 0;
}

// Copies the entries under the lock so that the dump is written without it. With no stops pending,
// no element is written at all.
void ZrFsRootStops::audit(ZrAuditDump& dump) {
  std::vector<std::pair<std::wstring, std::wstring>> pending;
  {
    ZrMutexLock lock(m_lock);
    for (const auto& [id, path] : m_pendingStops) pending.emplace_back(id.getPath(), path.getDisplayText());
  }
  if (pending.empty()) return;
  dump.startElement(L"pending_stops");
  for (const auto& [id, path] : pending) {
    dump.startElement(L"root");
    dump.writeAttribute(L"dsid", id);
    dump.writeAttribute(L"path", path);
    dump.endElement();
  }
  dump.endElement();
}
