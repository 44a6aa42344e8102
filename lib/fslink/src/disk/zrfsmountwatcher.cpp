#include "disk/zrfsmountwatcher.h"

#include <vector>

#include "disk/zrfsdiskinfo.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmountlistener.h"
#include "disk/zrfsmounttable.h"
#include "disk/zrfssessionwatch.h"
#include "disk/zrfsvolumetagmanager.h"
#include "log/zrlog.h"
#include "task/zrclosuretask.h"
#include "task/zrcountdown.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace {

ZrLogger* watcherLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.mount_watcher");
  return s_log;
}

std::unique_ptr<ZrThreadTaskManager> makeOneThreadPool(const wchar_t* name) {
  auto pool = std::make_unique<ZrThreadTaskManager>(name);
  pool->setNumThreads(1);
  pool->start();
  return pool;
}

std::unique_ptr<ZrTaskGroup> makeStartedGroup(ZrThreadTaskManager* pool) {
  auto group = std::make_unique<ZrTaskGroup>(pool, true);
  group->start();
  return group;
}

std::wstring upperAsciiId(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

}  // namespace

ZrFsMountWatcher::ZrFsMountWatcher(ZrFsMountListener* listener, ZrFsDiskManager* diskManager, ZrFsDiskProbe& probe)
    : m_listener(listener),
      m_diskManager(diskManager),
      m_probe(probe),
      m_watcherPool(makeOneThreadPool(kWatcherPoolName)),
      m_watcherGroup(makeStartedGroup(m_watcherPool.get())),
      m_eventPool(makeOneThreadPool(kEventPoolName)),
      m_eventGroup(makeStartedGroup(m_eventPool.get())) {}

ZrFsMountWatcher::~ZrFsMountWatcher() {
  stop();
  m_eventGroup->stop();
  m_eventPool->stop();
  m_watcherGroup->stop();
  m_watcherPool->stop();
  closeWatch();
}

void ZrFsMountWatcher::start() {
  {
    ZrMutexLock lock(m_lock);
    if (m_started) return;
    m_started = true;
  }
  ZR_LOG(watcherLog(), ZR_LOG_INFO, L"Start ZrFsMountWatcher");
  // The watching loop opens the table before it reads it for the first
  // time, so a change after this read is seen there.
  ZrFsMountTable table;
  if (!m_probe.readMountTable(table)) {
    ZR_LOG_LOC(watcherLog(), ZR_LOG_ERROR, L"Cannot read the mount table; no volume is reported");
  }
  {
    ZrMutexLock lock(m_lock);
    m_known = snapshotOf(table);
  }
  enumerateVolumes(table);
  if (m_listener != nullptr) notifyMountEnumerationComplete();
  startWatching();
}

void ZrFsMountWatcher::stop() { stopWatching(); }

void ZrFsMountWatcher::checkNow() {
  ZrCountdown done(1);
  ZrClosureTask::post(m_watcherGroup.get(), [this, &done] {
    checkMountTable();
    done.decrement();
  });
  done.wait();
}

ZrFsMountWatcher::Snapshot ZrFsMountWatcher::snapshotOf(const ZrFsMountTable& table) {
  Snapshot snapshot;
  for (const ZrFsMountEntry* entry : table.visible()) {
    snapshot[entry->mountPoint] = {entry->major, entry->minor};
  }
  return snapshot;
}

void ZrFsMountWatcher::enumerateVolumes(const ZrFsMountTable& table) {
  for (const ZrFsMountEntry* entry : table.visible()) {
    const std::wstring& rootPath = entry->mountPoint;
    std::wstring volumeId;
    if (checkDrive(rootPath) != ZrFsDiskManager::kDriveAccepted) {
      ZR_LOG(watcherLog(), ZR_LOG_INFO,
             L"Enumerate volumes. Drive type is not supported for disk at path: " << rootPath);
    } else if (getVolumeIdForRootPath(rootPath, volumeId)) {
      ZR_LOG(watcherLog(), ZR_LOG_INFO, L"Enumerate volumes. rootPath = " << rootPath << L", volumeId = " << volumeId);
      notifyMount(rootPath, volumeId);
    }
  }
}

void ZrFsMountWatcher::checkMountTable() {
  ZrFsMountTable table;
  if (!m_probe.readMountTable(table)) {
    ZR_LOG_LOC(watcherLog(), ZR_LOG_ERROR, L"Cannot read the mount table after a change");
    return;
  }
  Snapshot now = snapshotOf(table);
  std::vector<std::wstring> removed;
  {
    ZrMutexLock lock(m_lock);
    // Deeper mount points first: they sort after the ones they lie in.
    for (auto it = m_known.rbegin(); it != m_known.rend(); ++it) {
      const auto found = now.find(it->first);
      if (found == now.end() || found->second != it->second) removed.push_back(it->first);
    }
    std::swap(m_known, now);
  }
  for (const std::wstring& rootPath : removed) {
    ZR_LOG(watcherLog(), ZR_LOG_INFO, L"Unmount event. rootPath = " << rootPath);
    if (m_listener != nullptr) notifyUnmount(rootPath);
  }
  // now holds the previous snapshot.
  for (const ZrFsMountEntry* entry : table.visible()) {
    const auto before = now.find(entry->mountPoint);
    if (before == now.end() || before->second != std::make_pair(entry->major, entry->minor)) {
      reportArrival(entry->mountPoint);
    }
  }
}

void ZrFsMountWatcher::reportArrival(const std::wstring& rootPath) {
  // The disk manager drops a registration of the root path that belongs to
  // another volume. That runs on the event thread, after the reports queued
  // before it: a removal of the same mount point reported just now reaches
  // the disk manager (and its listeners) first.
  ZrClosureTask::post(m_eventGroup.get(), [this, rootPath] {
    std::unique_ptr<ZrFsDiskInfo> info = createDiskInfo(rootPath, m_probe);
    verifyDisk(*info);
  });
  std::wstring volumeId;
  if (checkDrive(rootPath) != ZrFsDiskManager::kDriveAccepted) {
    ZR_LOG(watcherLog(), ZR_LOG_INFO,
           L"Mount event suppressed because drive type is not supported for drive at root path " << rootPath);
  } else if (getVolumeIdForRootPath(rootPath, volumeId)) {
    ZR_LOG(watcherLog(), ZR_LOG_INFO, L"Mount event. rootPath = " << rootPath << L", volumeId = " << volumeId);
    notifyMount(rootPath, volumeId);
  }
}

int ZrFsMountWatcher::checkDrive(const std::wstring& rootPath) {
  if (m_diskManager != nullptr) return m_diskManager->checkDrive(rootPath);
  std::unique_ptr<ZrFsDiskInfo> info = createDiskInfo(rootPath, m_probe);
  return ZrFsDiskManager::classifyDrive(*info, false);
}

bool ZrFsMountWatcher::getVolumeIdForRootPath(const std::wstring& rootPath, std::wstring& volumeId) {
  std::unique_ptr<ZrFsDiskInfo> info = createDiskInfo(rootPath, m_probe);
  if (info->isVirtual() || info->isCdrom()) return false;
  return info->getVolumeId(volumeId);
}

void ZrFsMountWatcher::verifyDisk(ZrFsDiskInfo& info) {
  if (m_diskManager != nullptr) m_diskManager->verifyRootPath(info);
}

bool ZrFsMountWatcher::needsVolumeTag(const std::wstring& path) {
  std::unique_ptr<ZrFsDiskInfo> info = createDiskInfo(path, m_probe);
  if (!info->isMounted() || info->isVirtual() || info->isNetworkDrive() || info->isCdrom()) return false;
  if (!((info->isRemovable() && info->isFat()) || !info->hasFileSystemUuid())) return false;
  return info->isWritable();
}

bool ZrFsMountWatcher::manualMount(const std::wstring& path, std::wstring& volumeId) {
  ZR_LOG(watcherLog(), ZR_LOG_INFO, L"manual mount volume with path: " << path);
  std::unique_ptr<ZrFsDiskInfo> info = createDiskInfo(path, m_probe);
  if (info->getVolumeId(volumeId)) return true;
  if (!needsVolumeTag(path)) return false;
  ZR_LOG(watcherLog(), ZR_LOG_INFO, L"Creating volume tag for disk..." << info->dumpText());
  std::wstring id;
  if (!createUniqueId(id)) return false;
  id = upperAsciiId(id);
  if (!ZrFsVolumeTagManager::instance()->writeTag(path, id)) return false;
  volumeId = id;
  notifyMount(path, volumeId);
  return true;
}

void ZrFsMountWatcher::notifyMount(const std::wstring& rootPath, const std::wstring& volumeId) {
  if (m_listener == nullptr) return;
  ZrFsMountListener* listener = m_listener;
  ZrClosureTask::post(m_eventGroup.get(), [listener, rootPath, volumeId] { listener->onMount(rootPath, volumeId); });
}

void ZrFsMountWatcher::notifyUnmount(const std::wstring& rootPath) {
  if (m_listener == nullptr) return;
  ZrFsMountListener* listener = m_listener;
  ZrClosureTask::post(m_eventGroup.get(), [listener, rootPath] { listener->onUnmount(rootPath); });
}

void ZrFsMountWatcher::notifyMountEnumerationComplete() {
  if (m_listener == nullptr) return;
  ZrFsMountListener* listener = m_listener;
  ZrClosureTask::post(m_eventGroup.get(), [listener] { listener->onMountEnumerationComplete(); });
}
