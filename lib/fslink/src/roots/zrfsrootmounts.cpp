/*
 * Takes synced roots out of service when their volume goes and puts them back when it returns.
 * Both handlers post a closure to the manager's task group, and the tasks do the work there. They
 * meet in the manager's m_unmountedRoots: the unmount task holds a root there once the watcher and
 * the root map have been told to let go of it, and the mount task copies that map under
 * m_unmountedLock and adds the matching roots again.
 */
#include "roots/zrfsrootmounts.h"

#include <map>

#include "engine/zrfsscanscheduler.h"
#include "fspath/zrfsfilepath.h"
#include "log/zrlog.h"
#include "query/zrfsquerymanager.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "roots/zrfsrootsmanager.h"
#include "roots/zrfsrootstops.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "watch/zrfswatcher.h"

namespace {

ZrLogger* rootMountsLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.root");
  return s_log;
}

}  // namespace

void ZrFsRootMounts::handleDiskMount(const std::wstring& volumeId) {
  ZrFsRootsManager* manager = &m_manager;
  // The closure holds the manager's address and its own copy of the volume id, so it needs neither
  // this object nor the caller's string when it runs.
  ZrClosureTask::post(m_manager.m_taskGroup.get(), [manager, volumeId] { diskMountedTask(*manager, volumeId); });
}

void ZrFsRootMounts::handleDiskUnmount(const std::wstring& volumeId) {
  ZrFsRootsManager* manager = &m_manager;
  ZrClosureTask::post(m_manager.m_taskGroup.get(), [manager, volumeId] { diskUnmountedTask(*manager, volumeId); });
}

void ZrFsRootMounts::diskMountedTask(ZrFsRootsManager& manager, const std::wstring& volumeId) {
  const ZrFsRootsContext& context = manager.m_context;
  ZR_LOG(rootMountsLog(), ZR_LOG_INFO,
         L"Volume " << volumeId << L" mounted. If there are root folders on this volume, start syncing them.");
  const ZrFsVolumeFilePath volume(volumeId, context.disks);
  // A copy: addRoot takes the roots it adds out of the map.
  std::map<ZrDsId, ZrFsFilePath, ZrFsRootFolderMap::DsIdOrder> unmounted;
  {
    ZrMutexLock lock(manager.m_unmountedLock);
    unmounted = manager.m_unmountedRoots;
  }
  bool added = false;
  for (const auto& [id, path] : unmounted) {
    // Held paths carry just the volume's alias (see addUnmountedRoot), so aliases are what can be
    // compared. An empty volume matches no root.
    if (volume.isEmpty() || path.getAlias() != volume.getAlias()) continue;
    ZrRootOrSharedFolder root;
    ZrDatastoreSession* session = context.query->getSyncSession();
    if (session == nullptr || !manager.findRootOrSharedFolder(id, *session, root)) {
      ZR_LOG_LOC(rootMountsLog(), ZR_LOG_ERROR,
                 L"ZrFsRootsManager::handleDiskMount. Not a root or shared folder. dsid = " << id);
      continue;
    }
    // The held entry has no folder path, so the place is read from the root's mapping as it is
    // now, which may have changed while the volume was away.
    std::wstring text;
    if (!manager.getRootPath(root, text) || text.empty()) {
      ZR_LOG(rootMountsLog(), ZR_LOG_DEBUG2,
             L"root " << id << L"isn't linked out to workspace " << manager.workspaceId());
      continue;
    }
    ZR_LOG(rootMountsLog(), ZR_LOG_INFO, L"Volume " << volumeId << L" mounted. adding root \"" << id << L"\"");
    // Runs once for a mount, before the first root is added, however many roots match.
    if (!added && context.incrementReconcileChid) context.incrementReconcileChid();
    added = true;
    manager.addRoot(text, root);
  }
  if (added && context.scanner != nullptr) context.scanner->scheduleScan(volume);
}

void ZrFsRootMounts::diskUnmountedTask(ZrFsRootsManager& manager, const std::wstring& volumeId) {
  const ZrFsRootsContext& context = manager.m_context;
  ZR_LOG(rootMountsLog(), ZR_LOG_INFO,
         L"Volume " << volumeId << L" unmounted. If there are root folders on this volume, stop syncing them");
  const ZrFsVolumeFilePath volume(volumeId, context.disks);
  if (volume.isEmpty()) return;
  for (const ZrDsId& id : manager.m_rootMap.getPathSet(volume)) {
    ZR_LOG(rootMountsLog(), ZR_LOG_INFO, L"Volume " << volumeId << L" unmounted. stopping root \"" << id << L"\"");
    ZrFsFilePath path;
    if (!manager.m_rootMap.getPath(id, path)) {
      ZR_LOG_LOC(rootMountsLog(), ZR_LOG_ERROR, L"unable to get file path for root " << id << L". skip it.");
      continue;
    }
    // The pending stop spans the steps in which the watcher and the map give up the root.
    manager.addPendingStop(path, id);
    if (context.scanner != nullptr) context.scanner->cancelScan(path);
    const ZrFsStatus status = context.watcher->removeSyncedFolder(path);
    // A failure here or in the map is logged and the loop goes on, so the root still ends up held
    // for the next mount.
    if (status != ZR_FS_OK) {
      ZR_LOG(rootMountsLog(), ZR_LOG_INFO,
             L"failed removing " << id << L" from watcher at \"" << path << L"\" with status " << int(status));
    }
    if (!manager.m_rootMap.remove(id)) {
      ZR_LOG(rootMountsLog(), ZR_LOG_DEBUG2, L"failed removing root " << id << L" at \"" << path << L"\" in trie");
    }
    if (!manager.removePendingStop(id)) {
      ZR_LOG_LOC(rootMountsLog(), ZR_LOG_ERROR, L"failed removing root " << id << L" from pending map");
    }
    manager.addUnmountedRoot(id, path);
  }
}
