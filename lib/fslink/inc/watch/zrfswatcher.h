#pragma once
// ZrFsWatcher: the sync engine's one entry to change detection. It keeps a
// monitored volume (ZrFsMonitoredVolume) for every mounted volume that holds
// a synced root, makes and deletes them as roots come and go, starts their
// monitors, answers exclusion questions for any path through the volume's
// trie (ZrFsMask), and owns the routing (handleFsEvent) that turns one
// consolidated event into the engine's add, delete, move, edit and
// attribute operations.
//
// Logger "fs.watcher".
//
// Thread safety: the root operations and start come from the engine core;
// the look-ups (findVolume, getVolumeEventFilter, getLocalExclusionSet,
// excludePath) from any thread. One plain lock guards the map of volumes;
// volumes are shared, so one found stays usable while another thread removes
// it from the map. No volume is started, changed or deleted under the lock.
// handleFsEvent takes no lock of the watcher.

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fsevent/zrfsstatus.h"
#include "fspath/zrfsfilepath.h"
#include "mask/zrfsmask.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "watch/zrfswatchcontext.h"

class ZrAuditDump;
class ZrFsEvent;
class ZrFsEventConsolidator;
class ZrFsEventFilter;
class ZrFsLocalExclusionSet;
class ZrFsMonitoredVolume;

class ZrFsWatcher : public ZrFsMask {
 public:
  explicit ZrFsWatcher(const ZrFsWatchContext& context);
  // stop.
  ~ZrFsWatcher() override;
  ZrFsWatcher(const ZrFsWatcher&) = delete;
  ZrFsWatcher& operator=(const ZrFsWatcher&) = delete;

  // Sets started and starts the monitors of every volume (statuses ignored);
  // volumes made later start at once.
  void start() ZR_EXCLUDES(m_lock);
  bool isStarted() ZR_EXCLUDES(m_lock);
  // Clears started, stops every volume's monitors (their threads end) and
  // deletes the volumes; a volume still held elsewhere goes with its last
  // holder.
  void stop() ZR_EXCLUDES(m_lock);

  // A synced root (full path) and its excluded folders (relative to it).
  // ZR_FS_ERROR when the root has no volume or its monitor cannot start
  // (the volume then stays, unmonitored).
  ZrFsStatus addSyncedFolder(const ZrFsFilePath& folder, const std::vector<std::wstring>& excluded) ZR_EXCLUDES(m_lock);
  // Replaces the root's excluded folders; ZR_FS_ERROR when no volume holds it.
  ZrFsStatus updateExcludeList(const ZrFsFilePath& folder, const std::vector<std::wstring>& excluded)
      ZR_EXCLUDES(m_lock);
  // ZR_FS_NOT_FOUND when no volume holds the root. The last root of a volume
  // takes the volume with it.
  ZrFsStatus removeSyncedFolder(const ZrFsFilePath& folder) ZR_EXCLUDES(m_lock);

  // The volume of path (path itself when isRoot), or null.
  std::shared_ptr<ZrFsMonitoredVolume> findVolume(const ZrFsFilePath& path, bool isRoot) ZR_EXCLUDES(m_lock);
  // The event filter of the volume that holds path, or null.
  std::shared_ptr<ZrFsEventFilter> getVolumeEventFilter(const ZrFsFilePath& path) ZR_EXCLUDES(m_lock);
  size_t volumeCount() ZR_EXCLUDES(m_lock);

  // ZrFsMask.
  std::unique_ptr<ZrFsLocalExclusionSet> getLocalExclusionSet(const ZrFsFilePath& path) override ZR_EXCLUDES(m_lock);
  std::unordered_set<std::wstring> getQueuedEventPaths(const ZrFsFilePath& folder,
                                                       const std::wstring& folderText) override ZR_EXCLUDES(m_lock);
  bool excludePath(const ZrFsFilePath& path) override ZR_EXCLUDES(m_lock);

  // Routes one consolidated event (full paths) into the engine's listener;
  // does not take the event. queue: the consolidator it came from, told of
  // a dropped move whose item is back at its source (null: none).
  static void handleFsEvent(const ZrFsEvent& event, const ZrFsWatchContext& context,
                            ZrFsEventConsolidator* queue = nullptr);
  // Hands the volume that holds path an edit of it with the data bit, as its
  // monitor would, so that the engine compares the file with its record;
  // a path on no watched volume is left alone.
  void reportEdit(const ZrFsFilePath& path) ZR_EXCLUDES(m_lock);
  // The engine has just moved a file or folder to `to` itself, from the
  // place whose full text it read before the move: the changes queued of it
  // and below its old place, and those the watcher reads before the move
  // itself, follow it (ZrFsEventConsolidator::followMove). A place on no
  // watched volume is left alone.
  void followOwnMove(const std::wstring& fromText, const ZrFsFilePath& to) ZR_EXCLUDES(m_lock);
  // A listing found at `to` by its file id an item recorded at `from`, and
  // the engine moved its records: the changes still queued of it from
  // before it left follow it (ZrFsEventConsolidator::followFoundMove).
  void followFoundMove(const ZrFsFilePath& from, const ZrFsFilePath& to) ZR_EXCLUDES(m_lock);
  // What the watcher was given, for the engine's own routing of an event.
  const ZrFsWatchContext& context() const { return m_context; }

  // Element "watcher" with each volume's element.
  void dump(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

 private:
  std::vector<std::shared_ptr<ZrFsMonitoredVolume>> snapshot() ZR_EXCLUDES(m_lock);
  static void followDroppedMove(const ZrFsEvent& event, const ZrFsFilePath& source, const ZrFsWatchContext& context,
                                ZrFsEventConsolidator* queue);

  const ZrFsWatchContext m_context;
  ZrMutex m_lock;
  std::map<ZrFsFilePath, std::shared_ptr<ZrFsMonitoredVolume>> m_volumes ZR_GUARDED_BY(m_lock);
  bool m_started ZR_GUARDED_BY(m_lock) = false;
};
