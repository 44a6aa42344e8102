#pragma once
// ZrFsMonitoredVolume: one mounted volume that holds synced roots, and
// everything that watches it: the inotify monitors of its roots, the
// exclusion trie of its roots and excluded folders, the event filter of the
// engine's expected events and the event consolidator.
//
// Every raw event of a root's monitor arrives here with a path relative to
// the volume, in the case the kernel reported. handleFsEvent drops the
// sides whose names are masked out or which lie in the application's data
// directory outside its two areas (on the appdata volume), passes the event
// through the trie (which may reshape itself or drop a side), makes its
// paths full, lets the filter cancel what the engine announced itself, and
// queues the rest in the consolidator.
//
// Linux has no whole-volume watch: each synced root gets a monitor of its
// own (one watch per folder), except a root that lies inside another
// monitored root, whose tree that monitor already covers. A root whose
// monitor changes (the root covering it comes or goes) is rescanned once the
// new one runs: what the old one had not handed on goes with it. A monitor that
// lost changes (a full kernel queue or buffer, the watch limit) asks for a
// rescan of its root through the scanner.
//
// Logger "fs.watcher".
//
// Thread safety: the root operations (addSyncedFolder, updateExcludeList,
// removeSyncedFolder, startMonitoring, stopMonitoring) come from the
// watcher, one at a time; handleFsEvent and requestRescan from the
// monitors' read tasks; the rest from any thread. One plain lock guards the
// monitors and the roots; no monitor is started, stopped or called under
// it. Destruction stops the monitors first, then releases the consolidator
// (deleted at once, or on the "fs" pool after a dequeue run that is going).

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fsevent/zrfsstatus.h"
#include "fspath/zrfsfilepath.h"
#include "mask/zrfsexclusiontrie.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "watch/zrfswatchcontext.h"

class ZrAuditDump;
class ZrFsEvent;
class ZrFsEventConsolidator;
class ZrFsEventFilter;
class ZrFsLocalExclusionSet;

class ZrFsMonitoredVolume {
 public:
  // root: the volume's root (an alias with an empty relative path).
  ZrFsMonitoredVolume(const ZrFsFilePath& root, const ZrFsWatchContext& context);
  ~ZrFsMonitoredVolume();
  ZrFsMonitoredVolume(const ZrFsMonitoredVolume&) = delete;
  ZrFsMonitoredVolume& operator=(const ZrFsMonitoredVolume&) = delete;

  // Starts the monitor of every root; the first failure, else ZR_FS_OK.
  // Roots added afterwards are watched at once.
  ZrFsStatus startMonitoring() ZR_EXCLUDES(m_lock);
  void stopMonitoring() ZR_EXCLUDES(m_lock);
  // Whether monitoring was started and every root's monitor runs.
  bool isMonitored() ZR_EXCLUDES(m_lock);

  // A synced root of this volume and its excluded folders (relative to the
  // root). Watched at once when monitoring has started: the status of its
  // monitor's start.
  ZrFsStatus addSyncedFolder(const ZrFsFilePath& root, const std::vector<std::wstring>& excluded) ZR_EXCLUDES(m_lock);
  void updateExcludeList(const ZrFsFilePath& root, const std::vector<std::wstring>& excluded);
  void removeSyncedFolder(const ZrFsFilePath& root) ZR_EXCLUDES(m_lock);
  // No synced root left.
  bool isEmpty() ZR_EXCLUDES(m_lock);

  // An event of a root's monitor, relative to the volume; taken over.
  void handleFsEvent(ZrFsEvent* event);
  // A monitor that lost changes: rescans its root.
  void requestRescan(const ZrFsFilePath& root);

  // The munged text of a path below the root relative to it (the trie's key).
  std::wstring getRelativePath(const ZrFsFilePath& path) const;
  // The excluded folders below the folder at path.
  std::unique_ptr<ZrFsLocalExclusionSet> getLocalExclusionSet(const ZrFsFilePath& path);

  const ZrFsFilePath& getPath() const { return m_path; }
  void setAppData(bool appdata) { m_appdata = appdata; }
  bool isAppData() const { return m_appdata; }
  const std::shared_ptr<ZrFsEventFilter>& getEventFilter() const { return m_filter; }
  ZrFsEventConsolidator& getConsolidator() { return *m_consolidator; }
  ZrFsExclusionTrie& getTrie() { return m_trie; }

  // Element "volume" with the root, "monitored", "appdata", the monitors,
  // the filter, the consolidator and the trie.
  void dump(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

  // The application's data areas, relative to the appdata volume: set at
  // each engine's start, read by the event handling of every volume (any
  // thread; a lock of their own guards them).
  static void setAppDataAreas(const std::wstring& first, const std::wstring& second);
  // Whether the path (relative to the volume) lies in the parent folder of
  // the first area but in neither area (whole components, exact case: Linux
  // names are case-sensitive).
  static bool isOutsideAppDataAreas(const std::wstring& path);

 private:
  class RootMonitor;
  class ScanHook;

  // Watches each root that no other watched root covers; monitors to start
  // and to stop are handed back to be handled without the lock, with the
  // roots a monitor to stop watched that stay synced (another monitor takes
  // them over: what the old one had not yet handed on is lost).
  void arrangeMonitorsLocked(std::vector<std::shared_ptr<RootMonitor>>& added,
                             std::vector<std::shared_ptr<RootMonitor>>& removed, std::vector<ZrFsFilePath>& handedOver)
      ZR_REQUIRES(m_lock);
  // Starts monitors when monitoring has started; the first failure.
  ZrFsStatus startMonitors(const std::vector<std::shared_ptr<RootMonitor>>& monitors);

  const ZrFsWatchContext m_context;
  const ZrFsFilePath m_path;
  std::atomic<bool> m_appdata{false};
  std::shared_ptr<ZrFsEventFilter> m_filter;
  std::unique_ptr<ZrFsEventConsolidator> m_consolidator;
  ZrFsExclusionTrie m_trie;

  ZrMutex m_lock;
  // Real-case relative path of each root, by its munged key.
  std::map<std::wstring, ZrFsFilePath> m_roots ZR_GUARDED_BY(m_lock);
  std::map<std::wstring, std::shared_ptr<RootMonitor>> m_monitors ZR_GUARDED_BY(m_lock);
  bool m_started ZR_GUARDED_BY(m_lock) = false;
};
