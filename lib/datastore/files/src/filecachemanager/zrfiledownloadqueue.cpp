/*
 * Keeps waiting downloads in one fifo per priority, served from the highest number down, next to
 * the path and priority of the active download. The queue methods lock for their own duration, so
 * a sequence such as popFront followed by setActive is not atomic, and between the two the entry
 * is neither queued nor active. The pending flag is a stored result that changes when
 * updatePendingFlag runs, not with each push or pop.
 */
#include "filecachemanager/zrfiledownloadqueue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

constexpr wchar_t kVersionPathSeparator[] = L"/";

}  // namespace

ZrPath ZrFileDownloadQueue::versionPath(const ZrDsId& groupPath, const std::wstring& key) {
  return ZrPath(groupPath.getPath() + kVersionPathSeparator + key);
}

// Cuts at the last separator, so "a/b/k" gives group "a/b" and key "k". It reverses versionPath as
// long as the key itself has no slash. Text without a slash becomes the key, with an empty group.
void ZrFileDownloadQueue::splitVersionPath(const ZrPath& path, ZrDsId& groupPath, std::wstring& key) {
  const std::wstring& text = path.getPath();
  const size_t slash = text.rfind(kVersionPathSeparator);
  if (slash == std::wstring::npos) {
    groupPath = ZrDsId();
    key = text;
    return;
  }
  groupPath = ZrDsId(text.substr(0, slash));
  key = text.substr(slash + 1);
}

ZrPath ZrFileDownloadQueue::push(uint32_t priority, ZrQueuedDownload entry) {
  ZrMutexLock lock(m_lock);
  ZrPath preceding;
  for (auto it = m_queue.upper_bound(priority); it != m_queue.begin();) {
    --it;
    if (!it->second.empty()) {
      preceding = versionPath(it->second.back().path, it->second.back().key);
      break;
    }
  }
  // Indexing creates the fifo for a priority not seen before. Queued entries are not compared with
  // the new one, so duplicates are kept.
  m_queue[priority].push_back(std::move(entry));
  return preceding;
}

void ZrFileDownloadQueue::pushFront(uint32_t priority, ZrQueuedDownload entry) {
  ZrMutexLock lock(m_lock);
  m_queue[priority].push_front(std::move(entry));
}

// The map sorts upwards, hence the reverse walk: with 1:[a] and 5:[b, c], three calls give b, c,
// a. Drained fifos stay in the map and must be skipped. On false the output arguments are left
// untouched.
bool ZrFileDownloadQueue::popFront(uint32_t& priority, ZrQueuedDownload& entry) {
  ZrMutexLock lock(m_lock);
  for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
    if (it->second.empty()) continue;
    priority = it->first;
    entry = std::move(it->second.front());
    it->second.pop_front();
    return true;
  }
  return false;
}

bool ZrFileDownloadQueue::front(uint32_t& priority, ZrQueuedDownload& entry) {
  ZrMutexLock lock(m_lock);
  for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
    if (it->second.empty()) continue;
    priority = it->first;
    // Copied, not moved, because the entry stays in the queue.
    entry = it->second.front();
    return true;
  }
  return false;
}

bool ZrFileDownloadQueue::empty() {
  ZrMutexLock lock(m_lock);
  for (const auto& [priority, fifo] : m_queue) {
    if (!fifo.empty()) return false;
  }
  return true;
}

// Entries come out from the lowest priority up, so 1:[a] and 5:[b, c] gives a, b, c, whereas paths
// lists b, c, a.
std::vector<ZrFileDownloadQueue::ZrQueuedDownload> ZrFileDownloadQueue::takeAll() {
  ZrMutexLock lock(m_lock);
  std::vector<ZrQueuedDownload> entries;
  for (auto& [priority, fifo] : m_queue) {
    std::move(fifo.begin(), fifo.end(), std::back_inserter(entries));
    // The move above leaves hollow entries behind; without the clear they would still count as
    // queued.
    fifo.clear();
  }
  return entries;
}

std::vector<ZrPath> ZrFileDownloadQueue::paths() {
  ZrMutexLock lock(m_lock);
  std::vector<ZrPath> paths;
  for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
    for (const ZrQueuedDownload& entry : it->second) paths.push_back(versionPath(entry.path, entry.key));
  }
  return paths;
}

ZrPath ZrFileDownloadQueue::active() {
  ZrMutexLock lock(m_lock);
  return m_active;
}

int64_t ZrFileDownloadQueue::activePriority() {
  ZrMutexLock lock(m_lock);
  return m_activePriority;
}

bool ZrFileDownloadQueue::isActive(const ZrPath& path) {
  ZrMutexLock lock(m_lock);
  return path == m_active;
}

void ZrFileDownloadQueue::setActive(const ZrPath& path, int64_t priority) {
  ZrMutexLock lock(m_lock);
  m_active = path;
  m_activePriority = priority;
}

void ZrFileDownloadQueue::setActivePriority(int64_t priority) {
  ZrMutexLock lock(m_lock);
  m_activePriority = priority;
}

void ZrFileDownloadQueue::clearActive() {
  ZrMutexLock lock(m_lock);
  // The priority keeps its last value, so activePriority means something only while active is not
  // empty.
  m_active.clear();
}

// Call this after changing the queue or the active path; until then hasPending reports the earlier
// state. An active download counts as pending even when all fifos are empty.
void ZrFileDownloadQueue::updatePendingFlag() {
  ZrMutexLock lock(m_lock);
  bool pending = !m_active.isEmpty();
  for (const auto& [priority, fifo] : m_queue) pending = pending || !fifo.empty();
  m_pending = pending;
}

bool ZrFileDownloadQueue::hasPending() {
  ZrMutexLock lock(m_lock);
  return m_pending;
}
