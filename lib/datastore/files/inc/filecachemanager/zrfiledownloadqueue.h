#pragma once
// ZrFileDownloadQueue: the file cache manager's queue of downloads waiting
// to start and its one active download. Entries wait in first-in first-out
// order per priority, the highest priority first; the same version may be
// queued more than once (the manager skips stale entries as it takes them).
// The queue also keeps whether any download is pending, as the manager last
// published it, for callers that must not wait for the manager's lock.
//
// Thread safety: any thread. The queue's own lock is held only while its
// tables change or are read: no I/O, save or listener call runs under it.
// The manager's lock may be held around a call, never the other way.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrpath.h"

class ZrFileDownloadQueue {
 public:
  struct ZrQueuedDownload {
    ZrDsId path;
    int64_t totalSize = 0;
    std::wstring key;
    std::wstring cacheName;
  };

  ZrFileDownloadQueue() = default;
  ZrFileDownloadQueue(const ZrFileDownloadQueue&) = delete;
  ZrFileDownloadQueue& operator=(const ZrFileDownloadQueue&) = delete;

  // A version's path in the queue and the manager's tables: the group's
  // path, "/", the key; and back.
  static ZrPath versionPath(const ZrDsId& groupPath, const std::wstring& key);
  static void splitVersionPath(const ZrPath& path, ZrDsId& groupPath, std::wstring& key);

  // Queues the entry behind the others of its priority. Returns the version
  // path of the entry it queues behind: the last of its priority, else the
  // last of the nearest lower priority that has entries (empty when none).
  ZrPath push(uint32_t priority, ZrQueuedDownload entry) ZR_EXCLUDES(m_lock);
  // Puts an entry taken by popFront back at the front of its priority.
  void pushFront(uint32_t priority, ZrQueuedDownload entry) ZR_EXCLUDES(m_lock);
  // Takes the front entry of the highest priority; false when none waits.
  bool popFront(uint32_t& priority, ZrQueuedDownload& entry) ZR_EXCLUDES(m_lock);
  // A copy of the entry popFront would take; false when none waits.
  bool front(uint32_t& priority, ZrQueuedDownload& entry) ZR_EXCLUDES(m_lock);
  bool empty() ZR_EXCLUDES(m_lock);
  // Empties the queue; the entries, lowest priority first.
  std::vector<ZrQueuedDownload> takeAll() ZR_EXCLUDES(m_lock);
  // The waiting entries, front first, as version paths.
  std::vector<ZrPath> paths() ZR_EXCLUDES(m_lock);

  // The active download's version path (empty when none) and priority.
  ZrPath active() ZR_EXCLUDES(m_lock);
  int64_t activePriority() ZR_EXCLUDES(m_lock);
  bool isActive(const ZrPath& path) ZR_EXCLUDES(m_lock);
  void setActive(const ZrPath& path, int64_t priority) ZR_EXCLUDES(m_lock);
  void setActivePriority(int64_t priority) ZR_EXCLUDES(m_lock);
  void clearActive() ZR_EXCLUDES(m_lock);

  // Publishes whether a download is active or queued now; hasPending gives
  // what was last published.
  void updatePendingFlag() ZR_EXCLUDES(m_lock);
  bool hasPending() ZR_EXCLUDES(m_lock);

 private:
  ZrMutex m_lock;
  std::map<uint32_t, std::deque<ZrQueuedDownload>> m_queue ZR_GUARDED_BY(m_lock);
  ZrPath m_active ZR_GUARDED_BY(m_lock);
  int64_t m_activePriority ZR_GUARDED_BY(m_lock) = 0;
  bool m_pending ZR_GUARDED_BY(m_lock) = false;
};
