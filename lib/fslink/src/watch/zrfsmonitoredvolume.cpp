/*
 * Watches the synced folders of one volume and passes their changes on. Each topmost folder has a
 * monitor with its own thread. An event read there is made relative to the volume, tested against
 * name masks, application data areas and the exclusion trie, given full paths, compared with the
 * changes the engine announced, and queued in the consolidator if still wanted. Adding or removing
 * a folder may move the watch from one monitor to another, and a scan then covers the gap. m_lock
 * guards the folder and monitor maps and is released before monitors start or stop.
 */
#include "watch/zrfsmonitoredvolume.h"

#include <memory>
#include <string>
#include <utility>

#include "audit/zrauditdump.h"
#include "consolidator/zrfseventconsolidator.h"
#include "engine/zrfsengineservices.h"
#include "engine/zrfsscanscheduler.h"
#include "filename/zrfilenamerules.h"
#include "fsevent/zrfsevent.h"
#include "fsevent/zrfseventlistener.h"
#include "fsinfo/zrfsinfo.h"
#include "fsmonitor/zrfsmonitorthread.h"
#include "fsmonitor/zrfsrescanlistener.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "mask/zrfsscanhook.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "watch/zrfseventfilter.h"
#include "watch/zrfswatcher.h"

namespace {

ZrLogger* monitoredVolumeLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.watcher");
  return s_log;
}

constexpr wchar_t kVolumeSeparator = ZrFsFilePath::kSeparator;

// The application's data areas: set at each engine's start, read by every
// volume's event handling (several engines of one process, in tests, start
// while others already watch).
struct AppDataAreas {
  ZrMutex lock;
  std::wstring first ZR_GUARDED_BY(lock);
  std::wstring second ZR_GUARDED_BY(lock);
  std::wstring parent ZR_GUARDED_BY(lock);
};

AppDataAreas& appDataAreas() {
  // Never destroyed, so a thread that still handles events while the process exits finds the lock
  // and strings intact.
  static AppDataAreas* const s_areas = new AppDataAreas;
  return *s_areas;
}

// Whether path is prefix or lies below it, whole components, exact case.
bool volumeWithin(const std::wstring& path, const std::wstring& prefix) {
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  // The character after the prefix decides: "work/docs/x" is within "work/docs", "work/docs2" is
  // not. An empty prefix stands for the whole volume and holds every path.
  return path.size() == prefix.size() || prefix.empty() || path[prefix.size()] == kVolumeSeparator;
}

// rel below base, joined by '/'.
std::wstring volumeJoin(const std::wstring& base, const std::wstring& rel) {
  // An empty side adds no separator, so an event on the root itself keeps the root's path, and a
  // base of "/" does not give "//x".
  if (rel.empty()) return base;
  if (base.empty()) return rel;
  if (base.back() == kVolumeSeparator) return base + rel;
  return base + kVolumeSeparator + rel;
}

}  // namespace

// The monitor of one root: its events come relative to the root and go on
// relative to the volume.
class ZrFsMonitoredVolume::RootMonitor : public ZrFsEventListener, public ZrFsRescanListener {
 public:
  // m_thread is declared last, so the volume, root and prefix its callbacks use are set before it
  // is built.
  RootMonitor(ZrFsMonitoredVolume* volume, const ZrFsFilePath& root)
      : m_volume(volume), m_root(root), m_prefix(root.getRelativePath()), m_thread(this, this) {}
  // Stopped here, while the object is still whole, because the thread calls back into its
  // overrides.
  ~RootMonitor() override { m_thread.stop(); }

  void handleFsEvent(ZrFsEvent* event) override {
    if (event != nullptr) {
      if (event->hasSource()) event->src = volumeJoin(m_prefix, event->src);
      if (event->hasDestination()) event->dst = volumeJoin(m_prefix, event->dst);
    }
    // Ownership of the event goes to the volume with this call. A null one is passed on too and
    // logged there.
    m_volume->handleFsEvent(event);
  }
  void requestRescan(const std::wstring& root, ZrFsRescanReason) override {
    ZR_LOG(monitoredVolumeLog(), ZR_LOG_INFO, L"changes under \"" << root << L"\" were lost: rescanning it");
    // The whole root is scanned, whatever folder the thread named.
    m_volume->requestRescan(m_root);
  }

  ZrFsMonitorThread& thread() { return m_thread; }
  const ZrFsFilePath& root() const { return m_root; }

 private:
  ZrFsMonitoredVolume* const m_volume;
  const ZrFsFilePath m_root;
  const std::wstring m_prefix;
  ZrFsMonitorThread m_thread;
};

// What the trie calls when a folder becomes excluded or comes back.
class ZrFsMonitoredVolume::ScanHook : public ZrFsScanHook {
 public:
  ScanHook(const ZrFsWatchContext& context, ZrFsEventConsolidator& consolidator)
      : m_context(context), m_consolidator(consolidator) {}

  void cancelScan(const ZrFsFilePath& path) override {
    if (m_context.scanner != nullptr) m_context.scanner->cancelScan(path);
  }
  void addTempFilter(const ZrFsFilePath& path) override { m_consolidator.addTempFilter(path); }
  void handleFsEvent(const ZrFsEvent& event) override { ZrFsWatcher::handleFsEvent(event, m_context); }
  void exclusionMoved(const ZrFsFilePath& from, const ZrFsFilePath& to) override {
    if (m_context.exclusionMoved) m_context.exclusionMoved(from, to);
  }

 private:
  const ZrFsWatchContext m_context;
  ZrFsEventConsolidator& m_consolidator;
};

// The consolidator is built before the trie's hook, which keeps a reference to it. Its two
// callbacks hold copies of the context or of parts of it, not this object, because the destructor
// hands the consolidator over to release rather than destroying it with the volume.
ZrFsMonitoredVolume::ZrFsMonitoredVolume(const ZrFsFilePath& root, const ZrFsWatchContext& context)
    : m_context(context),
      m_path(root),
      m_filter(std::make_shared<ZrFsEventFilter>(context.disks)),
      m_consolidator(std::make_unique<ZrFsEventConsolidator>(
          context.listener, context.fsPool,
          [routeContext = context](const ZrFsEvent& event, ZrFsWatcherListener*, ZrFsEventConsolidator& queue) {
            ZrFsWatcher::handleFsEvent(event, routeContext, &queue);
          },
          context.disks,
          [services = context.services, disks = context.disks](const std::wstring& fullPath) {
            using Known = ZrFsEventConsolidator::Known;
            // Without services or a record the path counts as unknown; otherwise the record, not
            // the disk, tells file from folder.
            if (services == nullptr) return Known::kNothing;
            const std::unique_ptr<ZrFsInfo> record = services->getFsInfo(ZrFsFilePath(fullPath, disks));
            if (record == nullptr) return Known::kNothing;
            return record->isFile() ? Known::kFile : Known::kFolder;
          })),
      m_trie(ZrFsCasePolicy::isCaseInsensitive(root.getAlias())) {
  m_trie.setScanHook(std::make_unique<ScanHook>(m_context, *m_consolidator), m_path, m_context.disks);
}

ZrFsMonitoredVolume::~ZrFsMonitoredVolume() {
  std::map<std::wstring, std::shared_ptr<RootMonitor>> monitors;
  {
    ZrMutexLock lock(m_lock);
    // Taken out under the lock but destroyed after it, as joining a thread can take long and would
    // hold up other users of the maps.
    monitors.swap(m_monitors);
  }
  // Stopping joins each monitor: no event reaches the consolidator after.
  monitors.clear();
  ZrFsEventConsolidator::release(std::move(m_consolidator));
}

// Works out which roots need a monitor and changes the map to fit, but starts and stops nothing
// itself: the caller does that with the lock released. With roots "a", "a/b" and "c", monitors are
// needed for "a" and "c"; once "a" is removed, "a/b" and "c" need them. Here handedOver receives
// the roots that a dropped monitor had covered and that are still synced.
void ZrFsMonitoredVolume::arrangeMonitorsLocked(std::vector<std::shared_ptr<RootMonitor>>& added,
                                                std::vector<std::shared_ptr<RootMonitor>>& removed,
                                                std::vector<ZrFsFilePath>& handedOver) {
  // A root needs a monitor of its own unless another root above it is
  // watched (the roots are in key order, so ancestors come first).
  std::set<std::wstring> needed;
  for (const auto& [key, root] : m_roots) {
    bool covered = false;
    // Looking at the last needed root alone would not do: "a-b" sorts between "a" and "a/b", yet
    // "a" is the one that covers "a/b".
    for (const std::wstring& above : needed) {
      if (above.size() < key.size() && volumeWithin(key, above)) covered = true;
    }
    if (!covered) needed.insert(key);
  }
  for (auto it = m_monitors.begin(); it != m_monitors.end();) {
    if (needed.count(it->first) == 0) {
      for (const auto& [key, root] : m_roots) {
        if (volumeWithin(key, it->first)) handedOver.push_back(root);
      }
      removed.push_back(std::move(it->second));
      it = m_monitors.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::wstring& key : needed) {
    // A monitor that is still needed is left alone, so its watch has no gap.
    if (m_monitors.count(key) != 0) continue;
    auto monitor = std::make_shared<RootMonitor>(this, m_roots.at(key));
    added.push_back(monitor);
    m_monitors.emplace(key, std::move(monitor));
  }
}

// Tries every monitor even after a failure and returns the first error. One that could not start
// stays in the map, where a later startMonitoring finds it not running and tries again.
ZrFsStatus ZrFsMonitoredVolume::startMonitors(const std::vector<std::shared_ptr<RootMonitor>>& monitors) {
  ZrFsStatus status = ZR_FS_OK;
  for (const auto& monitor : monitors) {
    std::wstring path;
    if (!monitor->root().getCanonicalPath(path, m_context.disks)) {
      if (status == ZR_FS_OK) status = ZR_FS_ERROR;
      continue;
    }
    const ZrFsStatus started = monitor->thread().start(path);
    if (started != ZR_FS_OK && status == ZR_FS_OK) status = started;
  }
  return status;
}

ZrFsStatus ZrFsMonitoredVolume::startMonitoring() {
  std::vector<std::shared_ptr<RootMonitor>> monitors;
  {
    ZrMutexLock lock(m_lock);
    // Set even if a monitor then fails to start, so folders added later are watched at once.
    m_started = true;
    for (auto& [key, monitor] : m_monitors) {
      // Running monitors are passed over, so a repeated call starts only those that are missing.
      if (!monitor->thread().isRunning()) monitors.push_back(monitor);
    }
  }
  // The monitors stay in the map: only the watcher's thread removes them.
  return startMonitors(monitors);
}

void ZrFsMonitoredVolume::stopMonitoring() {
  std::vector<std::shared_ptr<RootMonitor>> monitors;
  {
    ZrMutexLock lock(m_lock);
    // From here on added folders get a monitor that is not started. Stopped monitors stay in the
    // map for the next startMonitoring.
    m_started = false;
    for (auto& [key, monitor] : m_monitors) monitors.push_back(monitor);
  }
  for (const auto& monitor : monitors) monitor->thread().stop();
}

bool ZrFsMonitoredVolume::isMonitored() {
  ZrMutexLock lock(m_lock);
  // One monitor that is not running makes the whole volume count as unmonitored; a started volume
  // without folders counts as monitored.
  if (!m_started) return false;
  for (auto& [key, monitor] : m_monitors) {
    if (!monitor->thread().isRunning()) return false;
  }
  return true;
}

ZrFsStatus ZrFsMonitoredVolume::addSyncedFolder(const ZrFsFilePath& root, const std::vector<std::wstring>& excluded) {
  const std::wstring key = getRelativePath(root);
  // The trie learns the folder and its exclusions before a monitor starts, so the first events are
  // already filtered by them.
  m_trie.addSyncedFolder(key, excluded);
  std::vector<std::shared_ptr<RootMonitor>> added;
  std::vector<std::shared_ptr<RootMonitor>> removed;
  std::vector<ZrFsFilePath> handedOver;
  bool started;
  {
    ZrMutexLock lock(m_lock);
    m_roots.insert_or_assign(key, root);
    arrangeMonitorsLocked(added, removed, handedOver);
    started = m_started;
  }
  // Dropping a monitor stops its thread. This comes before the new ones start, so that old and new
  // do not report the same change twice, and outside the lock, since it waits for the thread.
  removed.clear();
  if (!started) return ZR_FS_OK;
  const ZrFsStatus status = startMonitors(added);
  // What the stopped monitors had read but not handed on, and what changed
  // before the new ones watched, is found by a scan.
  for (const ZrFsFilePath& rescan : handedOver) requestRescan(rescan);
  return status;
}

void ZrFsMonitoredVolume::updateExcludeList(const ZrFsFilePath& root, const std::vector<std::wstring>& excluded) {
  m_trie.updateExcludeList(getRelativePath(root), excluded);
}

// Removing a folder may call for new monitors: with "a" gone, a synced "a/b" that it had covered
// needs its own. Removing "a/b" while "a" stays changes no monitor.
void ZrFsMonitoredVolume::removeSyncedFolder(const ZrFsFilePath& root) {
  const std::wstring key = getRelativePath(root);
  m_trie.removeSyncedFolder(key);
  std::vector<std::shared_ptr<RootMonitor>> added;
  std::vector<std::shared_ptr<RootMonitor>> removed;
  std::vector<ZrFsFilePath> handedOver;
  bool started;
  {
    ZrMutexLock lock(m_lock);
    m_roots.erase(key);
    arrangeMonitorsLocked(added, removed, handedOver);
    started = m_started;
  }
  removed.clear();
  if (!started) return;
  startMonitors(added);
  // Asked for only after the new monitors were started: a scan finished earlier could miss a
  // change made before they watch.
  for (const ZrFsFilePath& rescan : handedOver) requestRescan(rescan);
}

bool ZrFsMonitoredVolume::isEmpty() {
  ZrMutexLock lock(m_lock);
  return m_roots.empty();
}

void ZrFsMonitoredVolume::requestRescan(const ZrFsFilePath& root) {
  if (m_context.scanner != nullptr) m_context.scanner->scheduleScan(root);
}

std::wstring ZrFsMonitoredVolume::getRelativePath(const ZrFsFilePath& path) const {
  return m_path.getRelativePath(path);
}

std::unique_ptr<ZrFsLocalExclusionSet> ZrFsMonitoredVolume::getLocalExclusionSet(const ZrFsFilePath& path) {
  return m_trie.getLocalExclusionSet(getRelativePath(path), path);
}

// Takes ownership of the event and frees it wherever it is dropped. It runs on the monitors'
// threads, so events of several roots may be here at the same time. The order of steps matters:
// masks, data areas and trie work on paths relative to the volume, the announced changes and the
// consolidator on full ones.
void ZrFsMonitoredVolume::handleFsEvent(ZrFsEvent* raw) {
  if (raw == nullptr) {
    ZR_LOG_LOC(monitoredVolumeLog(), ZR_LOG_ERROR, L"[fs] ZrFsMonitoredVolume::handleFsEvent received a null event.");
    return;
  }
  std::unique_ptr<ZrFsEvent> event(raw);
  // Read once, so that both sides of a move are judged alike.
  const bool appdata = m_appdata.load();
  const auto excluded = [appdata](const std::wstring& path) {
    return zr::isFileNameMaskedOut(path) != zr::kNotMaskedOut || (appdata && isOutsideAppDataAreas(path));
  };
  const bool dropSource = event->hasSource() && excluded(event->src);
  const bool dropDestination = event->hasDestination() && excluded(event->dst);
  // The trie is asked only about an event that the masks have not already dropped whole.
  if (event->dropSides(dropSource, dropDestination) || !m_trie.filterEvent(*event)) {
    ZR_LOG(monitoredVolumeLog(), ZR_LOG_DEBUG3, L"filtered event " << *event);
    return;
  }
  std::wstring rootText;
  if (!m_path.getCanonicalPath(rootText, m_context.disks)) return;  // not mounted
  if (event->hasSource()) event->src = volumeJoin(rootText, event->src);
  if (event->hasDestination()) event->dst = volumeJoin(rootText, event->dst);
  // The engine's own move of a file or folder, read: the changes queued of
  // it and below it follow it to its new place if the engine did not have
  // them follow it as it moved, and the changes read from now on were made
  // after it. A move may come as the delete of its source alone.
  const uint8_t kind = event->kind();
  // Copied before match, which may take the matched sides off the event; ownMoveSeen still needs
  // both paths. For a delete the destination stays empty.
  const std::wstring from = kind == ZrFsEvent::kMove || kind == ZrFsEvent::kDelete ? event->src : std::wstring();
  const std::wstring to = kind == ZrFsEvent::kMove ? event->dst : std::wstring();
  if (m_filter->match(*event)) {
    ZR_LOG(monitoredVolumeLog(), ZR_LOG_DEBUG2, L"dropped expected event " << *event);
    if (!from.empty()) m_consolidator->ownMoveSeen(from, to);
    return;
  }
  m_consolidator->enqueue(std::move(event));
}

void ZrFsMonitoredVolume::setAppDataAreas(const std::wstring& first, const std::wstring& second) {
  // The folder holding the first area bounds the test in isOutsideAppDataAreas. If first has no
  // separator, the parent is empty and the test covers the whole volume.
  const size_t slash = first.rfind(kVolumeSeparator);
  std::wstring parent = slash == std::wstring::npos ? std::wstring() : first.substr(0, slash);
  AppDataAreas& areas = appDataAreas();
  ZrMutexLock lock(areas.lock);
  // All three change under one lock, so no event is tested against a mix of old and new areas.
  areas.first = first;
  areas.second = second;
  areas.parent = std::move(parent);
}

// Takes a path relative to the volume, as the areas must be too. With areas "data/app" and
// "data/shared", "data/other/x" is outside, and so is "data" itself; "data/app/x" is not, nor is
// "docs/x", which does not lie below the parent.
bool ZrFsMonitoredVolume::isOutsideAppDataAreas(const std::wstring& path) {
  AppDataAreas& areas = appDataAreas();
  ZrMutexLock lock(areas.lock);
  // Until areas are set, no path counts as outside.
  if (areas.first.empty() || !volumeWithin(path, areas.parent)) return false;
  return !volumeWithin(path, areas.first) && (areas.second.empty() || !volumeWithin(path, areas.second));
}

void ZrFsMonitoredVolume::dump(ZrAuditDump& dump) {
  std::vector<std::shared_ptr<RootMonitor>> monitors;
  {
    ZrMutexLock lock(m_lock);
    for (auto& [key, monitor] : m_monitors) monitors.push_back(monitor);
  }
  dump.startElement(L"volume");
  dump.writeAttribute(L"path", m_path.getPath(m_context.disks));
  // Takes m_lock itself, so the lock above has to be released by now.
  dump.writeAttribute(L"monitored", isMonitored());
  if (m_appdata.load()) dump.writeAttribute(L"appdata", L"true");
  for (const auto& monitor : monitors) monitor->thread().dump(dump);
  m_filter->dump(dump);
  m_consolidator->dump(dump);
  m_trie.dump(dump);
  dump.endElement();
}
