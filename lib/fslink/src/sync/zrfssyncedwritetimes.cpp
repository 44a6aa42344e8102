#include "sync/zrfssyncedwritetimes.h"

#include <iterator>

#include "dsid/zrdsid.h"
#include "fs/zrfilestat.h"

void ZrFsSyncedWriteTimes::remember(const ZrDsId& id, const ZrFileStat& stat) {
  if (stat.getKind() == ZrFileStat::kEmpty) {
    forget(id);
    return;
  }
  const std::wstring& key = id.getPath();
  auto found = m_times.find(key);
  if (found != m_times.end()) {
    found->second.modifiedNanos = stat.getModificationTimeNanos();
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

bool ZrFsSyncedWriteTimes::writtenSince(const ZrDsId& id, const ZrFileStat& stat) const {
  if (stat.getKind() == ZrFileStat::kEmpty) return false;
  const auto found = m_times.find(id.getPath());
  return found != m_times.end() && found->second.modifiedNanos != stat.getModificationTimeNanos();
}

void ZrFsSyncedWriteTimes::forget(const ZrDsId& id) {
  const auto found = m_times.find(id.getPath());
  if (found == m_times.end()) return;
  m_order.erase(found->second.order);
  m_times.erase(found);
}
