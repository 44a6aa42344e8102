/*
 * Orders bucket ids by last use, least recent first, with a map from each id to its list position
 * so that touch needs no search.
 */
#include "membershipcache/zrlrucacheinfo.h"
#include "platform/zrmutex.h"

ZrLRUCacheInfo::ZrLRUCacheInfo() = default;
ZrLRUCacheInfo::~ZrLRUCacheInfo() = default;

void ZrLRUCacheInfo::touch(int32_t bucket) {
  ZrMutexLock lock(m_lock);
  auto found = m_places.find(bucket);
  if (found == m_places.end()) {
    m_places.emplace(bucket, m_order.insert(m_order.end(), bucket));
    return;
  }
  // splice moves the node without invalidating its iterator, so the position stored in m_places
  // stays right.
  m_order.splice(m_order.end(), m_order, found->second);
}

bool ZrLRUCacheInfo::front(int32_t& bucket) {
  ZrMutexLock lock(m_lock);
  if (m_order.empty()) {
    return false;
  }
  bucket = m_order.front();
  return true;
}

size_t ZrLRUCacheInfo::size() {
  ZrMutexLock lock(m_lock);
  return m_order.size();
}
