/*
 * Remembers, for each datastore id, the modification time a file had, so that a later stat can
 * show whether it was written since. A map serves lookups and a list keeps the order of use; each
 * map entry holds an iterator into the list, so both change together under one lock. Beyond
 * kMaxRemembered ids, the one remembered longest ago is dropped.
 */
#include "sync/zrfssyncedwritetimes.h"

#include <iterator>

#include "dsid/zrdsid.h"
#include "fs/zrfilestat.h"

void ZrFsSyncedWriteTimes::remember(const ZrDsId& id, const ZrFileStat& stat) {
  const std::wstring& key = id.getPath();
  ZrMutexLock lock(m_lock);
  if (stat.getKind() == ZrFileStat::kEmpty) {
    forgetLocked(key);
    return;
  }
  auto found = m_times.find(key);
  if (found != m_times.end()) {
    found->second.modifiedNanos = stat.getModificationTimeNanos();
    // Splicing moves the node to the newest end and keeps the stored iterator valid.
    m_order.splice(m_order.end(), m_order, found->second.order);
    return;
  }
  m_order.push_back(key);
  m_times.emplace(key, Entry{stat.getModificationTimeNanos(), std::prev(m_order.end())});
  while (m_times.size() > kMaxRemembered) {
    m_times.erase(m_order.front());
    m_order.pop_front();
  }
}

// Any difference counts, an older time too; an unknown id or an empty stat gives false.
bool ZrFsSyncedWriteTimes::writtenSince(const ZrDsId& id, const ZrFileStat& stat) const {
  if (stat.getKind() == ZrFileStat::kEmpty) return false;
  int64_t remembered = 0;
  return find(id, remembered) && remembered != stat.getModificationTimeNanos();
}

bool ZrFsSyncedWriteTimes::find(const ZrDsId& id, int64_t& modifiedNanos) const {
  ZrMutexLock lock(m_lock);
  const auto found = m_times.find(id.getPath());
  if (found == m_times.end()) return false;
  modifiedNanos = found->second.modifiedNanos;
  return true;
}

void ZrFsSyncedWriteTimes::forget(const ZrDsId& id) {
  ZrMutexLock lock(m_lock);
  forgetLocked(id.getPath());
}

size_t ZrFsSyncedWriteTimes::size() const {
  ZrMutexLock lock(m_lock);
  return m_times.size();
}

// The caller must hold m_lock. The list node goes first, as its iterator lives in the map entry.
void ZrFsSyncedWriteTimes::forgetLocked(const std::wstring& key) {
  const auto found = m_times.find(key);
  if (found == m_times.end()) return;
  m_order.erase(found->second.order);
  m_times.erase(found);
}
