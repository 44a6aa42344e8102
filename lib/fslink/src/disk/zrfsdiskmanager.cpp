#include "disk/zrfsdiskmanager.h"

#include <sstream>

#include "audit/zrauditdump.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigmanager.h"
#include "disk/zrfsdiskinfo.h"
#include "disk/zrfsdiskmountlistener.h"
#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmounttable.h"
#include "disk/zrfsmountwatcher.h"
#include "disk/zrfsvolumealiastable.h"
#include "log/zrlog.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace {

ZrLogger* diskManagerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.disk_manager");
  return s_log;
}

std::unique_ptr<ZrThreadTaskManager> makePool() {
  auto pool = std::make_unique<ZrThreadTaskManager>(ZrFsDiskManager::kPoolName);
  pool->setNumThreads(1);
  pool->start();
  return pool;
}

const wchar_t* driveText(int code, bool removableDriveTest) {
  switch (code) {
    case ZrFsDiskManager::kDriveAccepted:
      return L"Drive type accepted. Disk info...";
    case ZrFsDiskManager::kDriveNotMounted:
      return L"Drive rejected because it is not mounted.";
    case ZrFsDiskManager::kDriveRemovable:
      return removableDriveTest ? L"Drive rejected because it is not ready. Disk info..."
                                : L"Drive rejected because it is removable. Disk info...";
    case ZrFsDiskManager::kDriveCdrom:
      return L"Drive rejected because it is a CDROM. Disk info...";
    case ZrFsDiskManager::kDriveVirtual:
      return L"Drive rejected because it is virtual. Disk info...";
    case ZrFsDiskManager::kDriveNetwork:
      return L"Drive rejected because it is a network drive. Disk info...";
    default:
      break;
  }
  return L"Drive rejected because it is not writable. Disk info...";
}

}  // namespace

ZrFsDiskManager* ZrFsDiskManager::instance() {
  static ZrFsDiskManager* const s_manager = new ZrFsDiskManager(*ZrFsDiskProbe::system());
  return s_manager;
}

ZrFsDiskManager::ZrFsDiskManager(ZrFsDiskProbe& probe)
    : m_probe(probe), m_pool(makePool()), m_group(std::make_unique<ZrTaskGroup>(m_pool.get(), true)) {
  ZR_LOG(diskManagerLog(), ZR_LOG_INFO, L"Start disk manager");
  m_watcher = std::make_unique<ZrFsMountWatcher>(this, this, m_probe);
}

ZrFsDiskManager::~ZrFsDiskManager() {
  // The watcher goes first: its reports call into the maps.
  m_watcher.reset();
  m_group->stop();
  {
    ZrMutexLock lock(m_mapsLock);
    m_started = false;
  }
  m_pool->stop();
}

void ZrFsDiskManager::startMountWatching() {
  m_group->start();
  {
    // The watcher starts once per process: a later client of the process
    // finds it watching.
    ZrMutexLock lock(m_mapsLock);
    if (m_started) return;
  }
  if (m_watcher) {
    m_enumerationLatch.increment();
    m_watcher->start();
    m_enumerationLatch.wait();
  }
  ZrMutexLock lock(m_mapsLock);
  m_started = true;
}

int32_t ZrFsDiskManager::aliasOf(const std::wstring& volumeId) {
  const auto found = m_volumeIdToAliasMap.find(volumeId);
  if (found != m_volumeIdToAliasMap.end()) return found->second;
  const auto alias = static_cast<int32_t>(m_aliasToVolumeIdMap.size());
  m_aliasToVolumeIdMap.push_back(volumeId);
  m_volumeIdToAliasMap[volumeId] = alias;
  if (!m_aliasTableFile.empty()) m_unsavedAliases.insert(alias);
  return alias;
}

bool ZrFsDiskManager::isHeld(int32_t alias) {
  if (alias < 0 || static_cast<size_t>(alias) >= m_aliasToVolumeIdMap.size()) return false;
  const auto found = m_volumeIdToAliasMap.find(m_aliasToVolumeIdMap[static_cast<size_t>(alias)]);
  return found != m_volumeIdToAliasMap.end() && found->second == alias;
}

void ZrFsDiskManager::saveAlias(int32_t alias) {
  std::wstring file;
  std::map<int32_t, std::wstring> entries;
  std::set<int32_t> covered;
  int32_t next = 0;
  {
    ZrMutexLock lock(m_mapsLock);
    // An alias being written stays unsaved until the write has ended.
    m_aliasesSaved.wait(lock.unique(),
                        [&]() ZR_NO_THREAD_SAFETY_ANALYSIS { return !m_savingAliases || !isUnsaved(alias); });
    if (!isUnsaved(alias)) return;
    // One write covers every alias handed out so far.
    m_savingAliases = true;
    file = m_aliasTableFile;
    covered = m_unsavedAliases;
    for (size_t i = 0; i < m_aliasToVolumeIdMap.size(); ++i) {
      if (isHeld(static_cast<int32_t>(i))) entries.emplace(static_cast<int32_t>(i), m_aliasToVolumeIdMap[i]);
    }
    next = static_cast<int32_t>(m_aliasToVolumeIdMap.size());
  }
  // A failure is logged by the table; the aliases stay as they are in this
  // process and go into the next write.
  (void)ZrFsVolumeAliasTable(file).save(entries, next);
  {
    ZrMutexLock lock(m_mapsLock);
    m_savingAliases = false;
    // Unless the table was replaced meanwhile: its aliases are its own.
    if (m_aliasTableFile == file) {
      for (const int32_t done : covered) m_unsavedAliases.erase(done);
    }
  }
  m_aliasesSaved.notify_all();
}

ZrFsDiskManager::AliasTableUse ZrFsDiskManager::useAliasTable(const std::wstring& file) {
  AliasTableUse use;
  ZrFsVolumeAliasTable::Contents contents;
  (void)ZrFsVolumeAliasTable(file).load(contents);
  use.refused = contents.refused;
  // Entries this process contradicts, logged after the lock.
  std::vector<std::wstring> contradicted;
  int32_t unsaved = kNoAlias;
  {
    ZrMutexLock lock(m_mapsLock);
    m_aliasTableFile = file;
    std::set<int32_t> fromTable;
    for (const auto& [alias, id] : contents.aliases) {
      const auto known = m_volumeIdToAliasMap.find(id);
      if (known != m_volumeIdToAliasMap.end() && known->second != alias) {
        contradicted.push_back(L"volume id " + id + L" has alias " + std::to_wstring(known->second) +
                               L" in this process, not " + std::to_wstring(alias));
        continue;
      }
      if (known == m_volumeIdToAliasMap.end() && isHeld(alias)) {
        contradicted.push_back(L"alias " + std::to_wstring(alias) + L" of volume id " + id + L" stands for volume id " +
                               m_aliasToVolumeIdMap[static_cast<size_t>(alias)] + L" in this process");
        continue;
      }
      if (static_cast<size_t>(alias) >= m_aliasToVolumeIdMap.size()) {
        m_aliasToVolumeIdMap.resize(static_cast<size_t>(alias) + 1);
      }
      m_aliasToVolumeIdMap[static_cast<size_t>(alias)] = id;
      m_volumeIdToAliasMap[id] = alias;
      fromTable.insert(alias);
    }
    // Aliases earlier starts handed out stay unused by new ids.
    if (static_cast<size_t>(contents.nextAlias) > m_aliasToVolumeIdMap.size()) {
      m_aliasToVolumeIdMap.resize(static_cast<size_t>(contents.nextAlias));
    }
    // What this process gave out before the table came is written to it.
    for (size_t i = 0; i < m_aliasToVolumeIdMap.size(); ++i) {
      const auto alias = static_cast<int32_t>(i);
      if (isHeld(alias) && fromTable.count(alias) == 0) m_unsavedAliases.insert(alias);
    }
    if (!m_unsavedAliases.empty()) unsaved = *m_unsavedAliases.begin();
    use.taken = fromTable.size();
  }
  use.refused += contradicted.size();
  for (const std::wstring& why : contradicted) {
    ZR_LOG_LOC(diskManagerLog(), ZR_LOG_ERROR, L"Volume alias table " << file << L": entry not taken: " << why);
  }
  ZR_LOG(diskManagerLog(), ZR_LOG_INFO,
         L"Use volume alias table " << file << L": " << use.taken << L" aliases taken, " << use.refused << L" refused");
  if (unsaved != kNoAlias) saveAlias(unsaved);
  return use;
}

void ZrFsDiskManager::dropAliasTable(const std::wstring& file) {
  {
    ZrMutexLock lock(m_mapsLock);
    if (m_aliasTableFile != file) return;
    m_aliasTableFile.clear();
    m_unsavedAliases.clear();
  }
  m_aliasesSaved.notify_all();
}

int32_t ZrFsDiskManager::registerRootPath(const std::wstring& rootPath, const std::wstring& volumeId) {
  const int32_t alias = aliasOf(volumeId);
  m_rootPathToVolumeIdMap[rootPath] = volumeId;
  m_rootPathToAliasMap[rootPath] = alias;
  m_aliasToRootPathMap[alias] = rootPath;
  return alias;
}

void ZrFsDiskManager::onMount(const std::wstring& rootPath, const std::wstring& volumeId) {
  // Decided under the maps' lock, logged after it.
  bool alreadyIn = false;
  bool duplicate = false;
  bool inconsistent = false;
  bool unsaved = false;
  int32_t alias = kNoAlias;
  {
    ZrMutexLock lock(m_mapsLock);
    m_manualMountEnded.wait(lock.unique(),
                            [&]() ZR_NO_THREAD_SAFETY_ANALYSIS { return m_manualMounts.count(rootPath) == 0; });
    alreadyIn = m_rootPathToAliasMap.count(rootPath) != 0;
    if (!alreadyIn) {
      const bool known = m_volumeIdToAliasMap.count(volumeId) != 0;
      alias = aliasOf(volumeId);
      unsaved = isUnsaved(alias);
      const auto held = m_aliasToRootPathMap.find(alias);
      if (known && held != m_aliasToRootPathMap.end()) {
        duplicate = held->second != rootPath;
        inconsistent = !duplicate;
      }
      if (!duplicate) {
        registerRootPath(rootPath, volumeId);
        queueNotification(volumeId, true);
      }
    }
  }
  if (unsaved) saveAlias(alias);
  if (alreadyIn) {
    ZR_LOG(diskManagerLog(), ZR_LOG_INFO,
           L"Disk already in maps. rootPath = " << rootPath << L", volumeId = " << volumeId);
    return;
  }
  if (duplicate) {
    addToDuplicateMap(rootPath, volumeId);
    return;
  }
  if (inconsistent) {
    ZR_LOG_LOC(diskManagerLog(), ZR_LOG_ERROR,
               L"m_rootPathToAliasMap and m_aliasToRootPathMap are inconsistent.  root path = "
                   << rootPath << L", alias = " << alias);
  }
  ZR_LOG(diskManagerLog(), ZR_LOG_INFO,
         L"Add disk to maps. rootPath = " << rootPath << L", volumeId = " << volumeId << L", use alias " << alias);
}

void ZrFsDiskManager::onUnmount(const std::wstring& rootPath) {
  // Decided under the maps' lock, logged after it.
  bool found = false;
  bool noRootPath = false;
  bool noVolumeId = false;
  int32_t alias = kNoAlias;
  {
    ZrMutexLock lock(m_mapsLock);
    const auto entry = m_rootPathToAliasMap.find(rootPath);
    found = entry != m_rootPathToAliasMap.end();
    if (found) {
      alias = entry->second;
      noRootPath = m_aliasToRootPathMap.erase(alias) == 0;
      m_rootPathToAliasMap.erase(entry);
      std::wstring volumeId;
      noVolumeId = alias < 0 || static_cast<size_t>(alias) >= m_aliasToVolumeIdMap.size();
      if (!noVolumeId) volumeId = m_aliasToVolumeIdMap[static_cast<size_t>(alias)];
      queueNotification(volumeId, false);
    }
  }
  if (!found) {
    ZR_LOG(diskManagerLog(), ZR_LOG_INFO, L"Disk already removed from maps. rootPath = " << rootPath);
    return;
  }
  ZR_LOG(diskManagerLog(), ZR_LOG_INFO, L"Remove disk from maps. rootPath = " << rootPath);
  if (noRootPath) {
    ZR_LOG_LOC(diskManagerLog(), ZR_LOG_ERROR, L"Disk not found in m_aliasToRootPathMap. volumeAlias = " << alias);
  }
  if (noVolumeId) {
    ZR_LOG_LOC(diskManagerLog(), ZR_LOG_ERROR, L"Disk not found in m_aliasToVolumeIdMap. volumeAlias = " << alias);
  }
}

void ZrFsDiskManager::onUnmountVolume(const std::wstring& volumeId) {
  // Decided under the maps' lock, logged after it.
  bool found = false;
  bool hasRoot = false;
  bool noAliasEntry = false;
  int32_t alias = kNoAlias;
  std::wstring rootPath;
  {
    ZrMutexLock lock(m_mapsLock);
    const auto entry = m_volumeIdToAliasMap.find(volumeId);
    found = entry != m_volumeIdToAliasMap.end();
    if (found) {
      alias = entry->second;
      const auto root = m_aliasToRootPathMap.find(alias);
      hasRoot = root != m_aliasToRootPathMap.end();
      if (hasRoot) {
        rootPath = root->second;
        noAliasEntry = m_rootPathToAliasMap.erase(rootPath) == 0;
        m_aliasToRootPathMap.erase(root);
        queueNotification(volumeId, false);
      }
    }
  }
  if (!found) {
    ZR_LOG(diskManagerLog(), ZR_LOG_INFO, L"Disk already removed from maps. volumeId = " << volumeId);
    return;
  }
  ZR_LOG(diskManagerLog(), ZR_LOG_INFO, L"Remove disk from maps. volumeId = " << volumeId);
  if (!hasRoot) {
    ZR_LOG_LOC(diskManagerLog(), ZR_LOG_ERROR, L"No root path for volume alias. volumeAlias = " << alias);
  } else if (noAliasEntry) {
    ZR_LOG_LOC(diskManagerLog(), ZR_LOG_ERROR, L"Disk not found in m_rootPathToAliasMap. rootPath = " << rootPath);
  }
}

void ZrFsDiskManager::onMountEnumerationComplete() { m_enumerationLatch.decrement(); }

void ZrFsDiskManager::queueNotification(const std::wstring& volumeId, bool mounted) {
  if (!m_started) return;
  ZrClosureTask::post(m_group.get(), [this, volumeId, mounted] { notifyListeners(volumeId, mounted); });
}

void ZrFsDiskManager::notifyListeners(const std::wstring& volumeId, bool mounted) {
  std::vector<ZrFsDiskMountListener*> listeners;
  {
    ZrMutexLock lock(m_listenersLock);
    listeners.assign(m_listeners.begin(), m_listeners.end());
    m_notifyThread = std::this_thread::get_id();
  }
  for (ZrFsDiskMountListener* listener : listeners) {
    {
      // A listener removed meanwhile (perhaps by an earlier one) is skipped.
      ZrMutexLock lock(m_listenersLock);
      if (m_listeners.count(listener) == 0) continue;
      m_calling = listener;
    }
    if (mounted) {
      listener->onDiskMounted(volumeId);
    } else {
      listener->onDiskUnmounted(volumeId);
    }
    ZrMutexLock lock(m_listenersLock);
    m_calling = nullptr;
    m_callEnded.notify_all();
  }
}

void ZrFsDiskManager::addDiskMountListener(ZrFsDiskMountListener* listener) {
  ZrMutexLock lock(m_listenersLock);
  m_listeners.insert(listener);
}

void ZrFsDiskManager::removeDiskMountListener(ZrFsDiskMountListener* listener) {
  ZrMutexLock lock(m_listenersLock);
  m_listeners.erase(listener);
  // A listener that removes itself (or another) from inside a notification
  // must not wait for that notification.
  if (m_notifyThread == std::this_thread::get_id()) return;
  m_callEnded.wait(lock.unique(), [&]() ZR_NO_THREAD_SAFETY_ANALYSIS { return m_calling != listener; });
}

bool ZrFsDiskManager::splitPath(const std::wstring& fullPath, int32_t& alias, std::wstring& relativePath) {
  bool found = false;
  bool unsaved = false;
  {
    ZrMutexLock lock(m_mapsLock);
    // Of nested root paths the longer sorts later, so a walk from the last
    // key meets it first.
    for (auto it = m_rootPathToVolumeIdMap.rbegin(); it != m_rootPathToVolumeIdMap.rend() && !found; ++it) {
      const std::wstring& root = it->first;
      if (!ZrFsMountTable::isWithin(fullPath, root)) continue;
      alias = aliasOf(it->second);
      unsaved = isUnsaved(alias);
      size_t start = root.size();
      if (start < fullPath.size() && fullPath[start] == L'/') ++start;
      relativePath = fullPath.substr(start);
      found = true;
    }
  }
  if (unsaved) saveAlias(alias);
  return found;
}

bool ZrFsDiskManager::getRootPath(int32_t alias, std::wstring& rootPath) {
  ZrMutexLock lock(m_mapsLock);
  const auto found = m_aliasToRootPathMap.find(alias);
  if (found == m_aliasToRootPathMap.end()) return false;
  rootPath = found->second;
  return true;
}

bool ZrFsDiskManager::hasRootPath(int32_t alias) {
  ZrMutexLock lock(m_mapsLock);
  return m_aliasToRootPathMap.count(alias) != 0;
}

bool ZrFsDiskManager::getVolumeId(int32_t alias, std::wstring& volumeId) {
  if (alias == kNoAlias) {
    ZR_LOG_LOC(diskManagerLog(), ZR_LOG_ERROR, L"Bad volume alias. volumeAlias = " << alias);
    return false;
  }
  ZrMutexLock lock(m_mapsLock);
  if (!isHeld(alias)) return false;
  volumeId = m_aliasToVolumeIdMap[static_cast<size_t>(alias)];
  return true;
}

int32_t ZrFsDiskManager::getAlias(const std::wstring& volumeId) {
  int32_t alias = kNoAlias;
  bool unsaved = false;
  {
    ZrMutexLock lock(m_mapsLock);
    alias = aliasOf(volumeId);
    unsaved = isUnsaved(alias);
  }
  if (unsaved) saveAlias(alias);
  return alias;
}

bool ZrFsDiskManager::isRemovableDriveTest() {
  if (!m_removableDriveTestRead.load()) {
    bool on = false;
    if (ZrConfigElement* root = ZrConfigManager::instance()->getRootElement()) {
      on = root->getChild(kRemovableDriveTestElement, false) != nullptr;
    }
    m_removableDriveTest = on;
    m_removableDriveTestRead = true;
  }
  return m_removableDriveTest.load();
}

void ZrFsDiskManager::setRemovableDriveTest(bool on) {
  m_removableDriveTest = on;
  m_removableDriveTestRead = true;
}

int ZrFsDiskManager::classifyDrive(ZrFsDiskInfo& info, bool removableDriveTest) {
  if (!info.isMounted()) return kDriveNotMounted;
  if (removableDriveTest ? (info.isRemovable() && !info.isReady()) : info.isRemovable()) return kDriveRemovable;
  if (info.isCdrom()) return kDriveCdrom;
  if (info.isVirtual()) return kDriveVirtual;
  if (info.isNetworkDrive()) return kDriveNetwork;
  return info.isWritable() ? kDriveAccepted : kDriveNotWritable;
}

int ZrFsDiskManager::checkDrive(const std::wstring& rootPath) {
  const bool removableDriveTest = isRemovableDriveTest();
  std::unique_ptr<ZrFsDiskInfo> info = createDiskInfo(rootPath, m_probe);
  const int code = classifyDrive(*info, removableDriveTest);
  ZR_LOG(diskManagerLog(), ZR_LOG_DEBUG2,
         driveText(code, removableDriveTest) << (code == kDriveNotMounted ? std::wstring() : info->dumpText()));
  return code;
}

void ZrFsDiskManager::verifyRootPath(ZrFsDiskInfo& info) {
  std::wstring rootPath;
  if (!info.getDrivePath(rootPath) || rootPath.empty()) return;
  std::wstring volumeId;
  const bool haveId = info.getVolumeId(volumeId);
  {
    ZrMutexLock lock(m_mapsLock);
    const auto found = m_rootPathToVolumeIdMap.find(rootPath);
    if (found == m_rootPathToVolumeIdMap.end()) return;
    if (haveId && found->second == volumeId) return;
  }
  removeRootPath(rootPath);
}

void ZrFsDiskManager::removeRootPath(const std::wstring& rootPath) {
  ZrMutexLock lock(m_mapsLock);
  m_rootPathToVolumeIdMap.erase(rootPath);
  const auto found = m_rootPathToAliasMap.find(rootPath);
  if (found == m_rootPathToAliasMap.end()) return;
  const auto root = m_aliasToRootPathMap.find(found->second);
  if (root != m_aliasToRootPathMap.end() && root->second == rootPath) m_aliasToRootPathMap.erase(root);
  m_rootPathToAliasMap.erase(found);
}

bool ZrFsDiskManager::mountManually(const std::wstring& path) {
  // The question to the file system and the watcher's manual mount run
  // without any lock: they may call back into the maps (verifyRootPath,
  // checkDrive) and the watcher's report of the mount takes the maps' lock
  // on its own thread.
  ZrFsMountTable table;
  if (!m_probe.readMountTable(table)) return false;
  const ZrFsMountEntry* entry = table.mountOf(path);
  if (entry == nullptr || !m_watcher) return false;
  const std::wstring rootPath = entry->mountPoint;
  {
    ZrMutexLock lock(m_mapsLock);
    if (m_rootPathToAliasMap.count(rootPath) != 0) return true;
  }
  if (!isRemovableDriveTest()) {
    std::unique_ptr<ZrFsDiskInfo> info = createDiskInfo(rootPath, m_probe);
    if (classifyDrive(*info, false) != kDriveAccepted || info->hasFileSystemUuid()) return false;
  }
  {
    ZrMutexLock lock(m_mapsLock);
    // Registered by a report meanwhile; otherwise reports of this root path
    // wait until the manual mount is done.
    if (m_rootPathToAliasMap.count(rootPath) != 0) return true;
    m_manualMounts.insert(rootPath);
  }
  std::wstring volumeId;
  const bool mounted = m_watcher->manualMount(rootPath, volumeId);
  int32_t alias = kNoAlias;
  bool unsaved = false;
  {
    ZrMutexLock lock(m_mapsLock);
    m_manualMounts.erase(m_manualMounts.find(rootPath));
    if (mounted && m_rootPathToAliasMap.count(rootPath) == 0) {
      alias = registerRootPath(rootPath, volumeId);
      unsaved = isUnsaved(alias);
    }
    m_manualMountEnded.notify_all();
  }
  if (unsaved) saveAlias(alias);
  return mounted;
}

void ZrFsDiskManager::addToDuplicateMap(const std::wstring& rootPath, const std::wstring& volumeId) {
  bool already = false;
  {
    ZrMutexLock lock(m_duplicatesLock);
    const auto range = m_duplicateVolumeIdMap.equal_range(volumeId);
    for (auto it = range.first; it != range.second && !already; ++it) already = it->second == rootPath;
    if (!already) m_duplicateVolumeIdMap.emplace(volumeId, rootPath);
  }
  if (already) {
    ZR_LOG(diskManagerLog(), ZR_LOG_DEBUG2, L"rootPath already in duplicate map. rootPath = " << rootPath);
  } else {
    ZR_LOG(diskManagerLog(), ZR_LOG_INFO,
           L"Add to duplicate map. volumeId = " << volumeId << L", rootPath = " << rootPath);
  }
}

size_t ZrFsDiskManager::getDuplicateVolumeCount() {
  ZrMutexLock lock(m_duplicatesLock);
  return m_duplicateVolumeIdMap.size();
}

void ZrFsDiskManager::getDuplicateVolumes(std::multimap<std::wstring, std::wstring>& out) {
  out.clear();
  // Inconsistencies found under the locks, logged after them.
  std::vector<std::wstring> noAlias;
  std::vector<int32_t> noRootPath;
  {
    ZrMutexLock maps(m_mapsLock);
    ZrMutexLock duplicates(m_duplicatesLock);
    for (const auto& [volumeId, rootPath] : m_duplicateVolumeIdMap) {
      const auto alias = m_volumeIdToAliasMap.find(volumeId);
      if (alias == m_volumeIdToAliasMap.end()) {
        noAlias.push_back(volumeId);
        continue;
      }
      const auto holder = m_aliasToRootPathMap.find(alias->second);
      if (holder == m_aliasToRootPathMap.end()) {
        noRootPath.push_back(alias->second);
        continue;
      }
      out.emplace(holder->second, rootPath);
    }
  }
  for (const std::wstring& volumeId : noAlias) {
    ZR_LOG_LOC(diskManagerLog(), ZR_LOG_ERROR,
               L"m_duplicateVolumeIdMap and m_volumeIdToAliasMap are inconsistent, cannot find alias, volumeId = "
                   << volumeId);
  }
  for (const int32_t alias : noRootPath) {
    ZR_LOG_LOC(diskManagerLog(), ZR_LOG_ERROR,
               L"m_duplicateVolumeIdMap and m_aliasToRootPathMap are inconsistent, cannot find root path, volume "
               L"alias = "
                   << alias);
  }
}

void ZrFsDiskManager::audit(ZrAuditDump& dump) {
  dump.startElement(L"volume_mount");
  {
    ZrMutexLock lock(m_mapsLock);
    auto section = [&dump](const wchar_t* name, size_t size) {
      dump.startElement(name);
      dump.writeAttribute(L"size", static_cast<uint64_t>(size));
    };
    auto entry = [&dump](const wchar_t* keyName, const std::wstring& key, const wchar_t* valueName,
                         const std::wstring& value) {
      dump.startElement(L"entry");
      dump.writeAttribute(keyName, key);
      dump.writeAttribute(valueName, value);
      dump.endElement();
    };
    section(L"rootPath_volumeId", m_rootPathToVolumeIdMap.size());
    for (const auto& [root, id] : m_rootPathToVolumeIdMap) entry(L"rootPath", root, L"volumeId", id);
    dump.endElement();
    section(L"rootPath_volumeAlias", m_rootPathToAliasMap.size());
    for (const auto& [root, alias] : m_rootPathToAliasMap) entry(L"rootPath", root, L"alias", std::to_wstring(alias));
    dump.endElement();
    section(L"volumeId_volumeAlias", m_volumeIdToAliasMap.size());
    for (const auto& [id, alias] : m_volumeIdToAliasMap) entry(L"volumeId", id, L"volumeAlias", std::to_wstring(alias));
    dump.endElement();
    section(L"volumeAlias_RootPath", m_aliasToRootPathMap.size());
    for (const auto& [alias, root] : m_aliasToRootPathMap)
      entry(L"volumeAlias", std::to_wstring(alias), L"rootPath", root);
    dump.endElement();
    section(L"volumeAlias_VolumeId", m_aliasToVolumeIdMap.size());
    for (size_t i = 0; i < m_aliasToVolumeIdMap.size(); ++i) {
      entry(L"volumeAlias", std::to_wstring(i), L"volumeId", m_aliasToVolumeIdMap[i]);
    }
    dump.endElement();
  }
  {
    ZrMutexLock lock(m_duplicatesLock);
    dump.startElement(L"duplicate_volumes");
    dump.writeAttribute(L"size", static_cast<uint64_t>(m_duplicateVolumeIdMap.size()));
    for (const auto& [id, root] : m_duplicateVolumeIdMap) {
      dump.startElement(L"entry");
      dump.writeAttribute(L"volumeId", id);
      dump.writeAttribute(L"rootPath", root);
      dump.endElement();
    }
    dump.endElement();
  }
  dump.endElement();
}
