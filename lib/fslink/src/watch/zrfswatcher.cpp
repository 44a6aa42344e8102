#include "watch/zrfswatcher.h"

#include <utility>

#include "audit/zrauditdump.h"
#include "consolidator/zrfseventconsolidator.h"
#include "engine/zrfsengineservices.h"
#include "engine/zrfswatcherlistener.h"
#include "fs/zrfilestat.h"
#include "fsevent/zrfsevent.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfslocalexclusionset.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "watch/zrfsmonitoredvolume.h"

namespace {

ZrLogger* watcherLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.watcher");
  return s_log;
}

// A path of an event that lies on a volume the disk manager has mounted.
bool watcherPlaced(const ZrFsFilePath& path, ZrFsDiskManager* disks) {
  return path.isValid() && !path.isEmpty() && path.isVolumeMounted(disks);
}

// Whether nothing stands at the source of a move any more (a move there and
// back leaves it in place).
bool sourceGone(const ZrFsFilePath& source, const ZrFsWatchContext& context) {
  ZrFsInfo info;
  return context.services->getExtendedFileInfo(source, info) == ZR_FS_NOT_FOUND;
}

// Whether the item a delete names is at its path still, the one its record
// names (same file id and birth time): the event is an old one, of a name
// that was replaced since and recorded (a download put in place by swapping
// names), and taken it would delete the item in place. A folder removed and
// made again at once often gets its file id back, the new one born later:
// that delete stands, or the removed folder's files would stay recorded.
bool recordedItemInPlace(const ZrFsFilePath& source, const ZrFsInfo& record, const ZrFsWatchContext& context) {
  if (record.getFsId() <= 0) return false;  // a stub, a folder not made yet, or no id recorded
  ZrFsInfo info;
  if (context.services->getExtendedFileInfo(source, info) != ZR_FS_OK) return false;
  return info.getFsId() == record.getFsId() && info.getFsDev() == record.getFsDev() &&
         info.isFile() == record.isFile() && !ZrFsInfo::isOtherItemExactly(info, record);
}

// Whether an item never synced stands at path: a link (not followed), or
// neither a file nor a folder.
bool holdsUnsyncedItem(const ZrFsFilePath& path, ZrFsDiskManager* disks) {
  ZrFileStat stat;
  if (ZrFsFileUtilities::statFsPath(path, stat, disks) != 0) return false;
  return stat.isSymbolicLink() || (!stat.isRegularFile() && !stat.isDirectory());
}

}  // namespace

ZrFsWatcher::ZrFsWatcher(const ZrFsWatchContext& context) : m_context(context) {}

ZrFsWatcher::~ZrFsWatcher() { stop(); }

void ZrFsWatcher::stop() {
  std::map<ZrFsFilePath, std::shared_ptr<ZrFsMonitoredVolume>> volumes;
  {
    ZrMutexLock lock(m_lock);
    m_started = false;
    volumes.swap(m_volumes);
  }
  for (auto& [root, volume] : volumes) volume->stopMonitoring();
}

std::vector<std::shared_ptr<ZrFsMonitoredVolume>> ZrFsWatcher::snapshot() {
  ZrMutexLock lock(m_lock);
  std::vector<std::shared_ptr<ZrFsMonitoredVolume>> volumes;
  for (auto& [root, volume] : m_volumes) volumes.push_back(volume);
  return volumes;
}

void ZrFsWatcher::start() {
  {
    ZrMutexLock lock(m_lock);
    m_started = true;
  }
  for (const auto& volume : snapshot()) volume->startMonitoring();
}

bool ZrFsWatcher::isStarted() {
  ZrMutexLock lock(m_lock);
  return m_started;
}

size_t ZrFsWatcher::volumeCount() {
  ZrMutexLock lock(m_lock);
  return m_volumes.size();
}

ZrFsStatus ZrFsWatcher::addSyncedFolder(const ZrFsFilePath& folder, const std::vector<std::wstring>& excluded) {
  if (folder.isEmpty() || !folder.isValid()) {
    ZR_LOG_LOC(watcherLog(), ZR_LOG_ERROR, L"addSyncedFolder: failed getting volume path for \"" << folder << L"\"");
    return ZR_FS_ERROR;
  }
  const ZrFsFilePath root = folder.getVolumeRoot();
  std::shared_ptr<ZrFsMonitoredVolume> volume;
  bool startNew = false;
  {
    ZrMutexLock lock(m_lock);
    std::shared_ptr<ZrFsMonitoredVolume>& slot = m_volumes[root];
    if (!slot) {
      slot = std::make_shared<ZrFsMonitoredVolume>(root, m_context);
      startNew = m_started;
    }
    volume = slot;
  }
  // A volume already started watches the new root at once; a new one is
  // started when the watcher is.
  ZrFsStatus status = volume->addSyncedFolder(folder, excluded);
  if (startNew && status == ZR_FS_OK) status = volume->startMonitoring();
  if (status != ZR_FS_OK) {
    ZR_LOG_LOC(watcherLog(), ZR_LOG_ERROR,
               L"addSyncedFolder: failed starting volume \"" << root << L"\" with status " << status
                                                             << L" to monitor \"" << folder << L"\"");
    return ZR_FS_ERROR;
  }
  return ZR_FS_OK;
}

ZrFsStatus ZrFsWatcher::updateExcludeList(const ZrFsFilePath& folder, const std::vector<std::wstring>& excluded) {
  if (folder.isEmpty() || !folder.isValid()) {
    ZR_LOG_LOC(watcherLog(), ZR_LOG_ERROR, L"addSyncedFolder: failed getting volume path for \"" << folder << L"\"");
    return ZR_FS_ERROR;
  }
  const std::shared_ptr<ZrFsMonitoredVolume> volume = findVolume(folder, false);
  if (!volume) return ZR_FS_ERROR;
  volume->updateExcludeList(folder, excluded);
  return ZR_FS_OK;
}

ZrFsStatus ZrFsWatcher::removeSyncedFolder(const ZrFsFilePath& folder) {
  if (folder.isEmpty() || !folder.isValid()) {
    ZR_LOG_LOC(watcherLog(), ZR_LOG_ERROR, L"removeSyncedFolder: failed getting volume path for \"" << folder << L"\"");
    return ZR_FS_ERROR;
  }
  const std::shared_ptr<ZrFsMonitoredVolume> volume = findVolume(folder, false);
  if (!volume) return ZR_FS_NOT_FOUND;
  volume->removeSyncedFolder(folder);
  if (volume->isEmpty()) {
    volume->stopMonitoring();
    ZrMutexLock lock(m_lock);
    const auto found = m_volumes.find(folder.getVolumeRoot());
    if (found != m_volumes.end() && found->second == volume) m_volumes.erase(found);
  }
  // The last holder deletes the volume, outside the lock.
  return ZR_FS_OK;
}

std::shared_ptr<ZrFsMonitoredVolume> ZrFsWatcher::findVolume(const ZrFsFilePath& path, bool isRoot) {
  if (path.isEmpty()) return nullptr;
  const ZrFsFilePath root = isRoot ? path : path.getVolumeRoot();
  ZrMutexLock lock(m_lock);
  const auto found = m_volumes.find(root);
  return found == m_volumes.end() ? nullptr : found->second;
}

std::shared_ptr<ZrFsEventFilter> ZrFsWatcher::getVolumeEventFilter(const ZrFsFilePath& path) {
  const std::shared_ptr<ZrFsMonitoredVolume> volume = findVolume(path, false);
  return volume ? volume->getEventFilter() : nullptr;
}

std::unique_ptr<ZrFsLocalExclusionSet> ZrFsWatcher::getLocalExclusionSet(const ZrFsFilePath& path) {
  const std::shared_ptr<ZrFsMonitoredVolume> volume = findVolume(path, false);
  return volume ? volume->getLocalExclusionSet(path) : nullptr;
}

std::unordered_set<std::wstring> ZrFsWatcher::getQueuedEventPaths(const ZrFsFilePath& folder,
                                                                  const std::wstring& folderText) {
  const std::shared_ptr<ZrFsMonitoredVolume> volume = findVolume(folder, false);
  if (!volume) return {};
  return volume->getConsolidator().queuedPathsBelow(folderText);
}

bool ZrFsWatcher::excludePath(const ZrFsFilePath& path) {
  for (const auto& volume : snapshot()) {
    if (path.isWithin(volume->getPath())) {
      volume->getTrie().excludePath(volume->getRelativePath(path));
      return true;
    }
  }
  return false;
}

void ZrFsWatcher::followOwnMove(const std::wstring& fromText, const ZrFsFilePath& to) {
  const std::shared_ptr<ZrFsMonitoredVolume> volume = findVolume(to, false);
  std::wstring toText;
  if (!volume || fromText.empty() || !to.getCanonicalPath(toText, m_context.disks)) return;
  volume->getConsolidator().followMove(fromText, toText);
}

void ZrFsWatcher::followDroppedMove(const ZrFsEvent& event, const ZrFsFilePath& source, const ZrFsWatchContext& context,
                                    ZrFsEventConsolidator* queue) {
  // Moved away and back before the move was read (or on through other
  // names and back): the records stayed where the item is, and the changes
  // queued since under its name then follow it there.
  if (queue == nullptr) return;
  std::unique_ptr<ZrFsInfo> record = context.services->getFsInfo(source);
  if (record == nullptr || !recordedItemInPlace(source, *record, context)) return;
  ZR_LOG(watcherLog(), ZR_LOG_INFO,
         L"move " << event << L": the item is back at its source; the changes queued of it follow it there");
  queue->followDroppedMove(event.dst, event.src);
}

void ZrFsWatcher::followFoundMove(const ZrFsFilePath& from, const ZrFsFilePath& to) {
  const std::shared_ptr<ZrFsMonitoredVolume> volume = findVolume(to, false);
  std::wstring fromText;
  std::wstring toText;
  if (!volume || !from.getCanonicalPath(fromText, m_context.disks) || !to.getCanonicalPath(toText, m_context.disks)) {
    return;
  }
  volume->getConsolidator().followFoundMove(fromText, toText);
}

void ZrFsWatcher::reportEdit(const ZrFsFilePath& path) {
  const std::shared_ptr<ZrFsMonitoredVolume> volume = findVolume(path, false);
  if (!volume) return;
  volume->handleFsEvent(
      new ZrFsEvent(ZrFsEvent::kEdit | ZrFsEvent::kData, std::wstring(), volume->getRelativePath(path)));
}

void ZrFsWatcher::handleFsEvent(const ZrFsEvent& event, const ZrFsWatchContext& context, ZrFsEventConsolidator* queue) {
  ZrFsDiskManager* const disks = context.disks;
  ZrFsFilePath source;
  if (event.hasSource()) {
    source.setPath(event.src, disks);
    if (!watcherPlaced(source, disks)) {
      ZR_LOG(watcherLog(), ZR_LOG_DEBUG2, L"dropping " << event << L": " << L". disk is unmounted");
      return;
    }
  }
  ZrFsFilePath destination;
  ZrFsInfo info;
  const uint8_t kind = event.kind();
  if (kind != ZrFsEvent::kDelete) {
    destination.setPath(event.dst, disks);
    if (!watcherPlaced(destination, disks)) {
      ZR_LOG(watcherLog(), ZR_LOG_DEBUG2, L"dropping " << event << L": " << L". disk is unmounted");
      return;
    }
    const ZrFsStatus status = context.services->getExtendedFileInfo(destination, info);
    const bool unsynced = status == ZR_FS_EXCLUDED && holdsUnsyncedItem(destination, disks);
    if (unsynced) {
      // A link (or another item never synced) stands at the name. One made
      // elsewhere and renamed over a file ("ln -sf" does so) brings no
      // delete of the file, whose record would stay for good: the file the
      // engine holds at the name is gone from it.
      std::unique_ptr<ZrFsInfo> replaced = context.services->getFsInfo(destination);
      if (replaced != nullptr && replaced->isFile()) {
        ZR_LOG(watcherLog(), ZR_LOG_INFO, event << L": an item never synced replaced the recorded file, deleting it");
        context.listener->remove(destination, replaced.get());
      }
    }
    if ((status == ZR_FS_NOT_FOUND || unsynced) && kind == ZrFsEvent::kMove && sourceGone(source, context)) {
      // Moved on or deleted since (or the name taken by an item never
      // synced): the source is gone all the same, and a later event of the
      // new name finds no record to carry on from. The source's record goes
      // now, or the old name would stay for good.
      ZR_LOG(watcherLog(), ZR_LOG_INFO, L"move " << event << L": destination gone, deleting the source");
      std::unique_ptr<ZrFsInfo> record = context.services->getFsInfo(source);
      context.listener->remove(source, record.get());
      return;
    }
    if (status != ZR_FS_OK) {
      if (status != ZR_FS_EXCLUDED) {
        ZR_LOG_LOC(watcherLog(), ZR_LOG_ERROR, L"getExtendedFileInfo returned an status error");
      }
      ZR_LOG(watcherLog(), ZR_LOG_INFO, L"dropping " << event << L": " << getFsStatusName(status));
      if (status == ZR_FS_NOT_FOUND && kind == ZrFsEvent::kMove) followDroppedMove(event, source, context, queue);
      return;
    }
    std::wstring canonical;
    if (!destination.resolveCanonicalPath(canonical, disks)) {
      ZR_LOG(watcherLog(), ZR_LOG_INFO,
             L"dropping " << event << L": " << L". disk is unmounted on path: " << event.dst);
      return;
    }
  }
  ZrFsWatcherListener* const listener = context.listener;
  std::unique_ptr<ZrFsInfo> record =
      context.services->getFsInfo(kind == ZrFsEvent::kDelete || kind == ZrFsEvent::kMove ? source : destination);
  bool edited = false;
  switch (kind) {
    case ZrFsEvent::kDelete:
      if (record != nullptr && recordedItemInPlace(source, *record, context)) {
        ZR_LOG(watcherLog(), ZR_LOG_INFO, L"dropping " << event << L": the recorded item is in place");
        return;
      }
      listener->remove(source, record.get());
      return;
    case ZrFsEvent::kAdd:
      listener->add(destination, info, record.get());
      if (info.isFile()) return;
      if (event.flags & ZrFsEvent::kData) {
        listener->edit(destination, info, record.get());
        edited = true;
      }
      break;
    case ZrFsEvent::kEdit:
      if (event.flags & ZrFsEvent::kData) {
        listener->edit(destination, info, record.get());
        edited = true;
      }
      break;
    default:  // move
      listener->move(source, destination, info, record.get());
      if (record) {
        record = context.services->getFsInfo(destination);
        if (!record) {
          ZR_LOG(watcherLog(), ZR_LOG_INFO,
                 L"handleFsEvent - failed to get fsdb record for \"" << destination << L"\"");
          return;
        }
      } else {
        // An unknown source made the move an add: the edit goes with what
        // is recorded at the destination now, or a file already recorded
        // there would look new and clash with itself.
        record = context.services->getFsInfo(destination);
      }
      listener->edit(destination, info, record.get());
      edited = true;
      break;
  }
  if (event.flags & (ZrFsEvent::kXattr | ZrFsEvent::kFinder)) {
    const ZrFsAttributeSet attributes;
    if (edited && record) {
      record = context.services->getFsInfo(destination);
      if (!record) {
        ZR_LOG_LOC(watcherLog(), ZR_LOG_ERROR,
                   L"handleFsEvent - failed to get fsdb record for \"" << destination << L"\"");
        return;
      }
    }
    listener->attributes(destination, info, attributes, record.get());
  }
}

void ZrFsWatcher::dump(ZrAuditDump& dump) {
  dump.startElement(L"watcher");
  for (const auto& volume : snapshot()) volume->dump(dump);
  dump.endElement();
}
