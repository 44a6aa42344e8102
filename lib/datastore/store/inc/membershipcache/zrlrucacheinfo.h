#pragma once
// ZrLRUCacheInfo: the order in which the buckets of a membership cache were
// last used, least recently used first. Buckets are only ever appended or
// moved to the most-recent end, never removed: eviction empties a bucket but
// keeps its place.
//
// Thread safety: every operation takes the object's own lock.

#include <cstdint>
#include <list>
#include <unordered_map>

#include "platform/zrmutex.h"

class ZrLRUCacheInfo {
 public:
  ZrLRUCacheInfo();
  ZrLRUCacheInfo(const ZrLRUCacheInfo&) = delete;
  ZrLRUCacheInfo& operator=(const ZrLRUCacheInfo&) = delete;
  ~ZrLRUCacheInfo();

  // Appends an unknown bucket at the most-recent end, or moves a known one
  // there.
  void touch(int32_t bucket);
  // The least recently used bucket; false when no bucket was touched yet.
  bool front(int32_t& bucket);
  size_t size();

 private:
  ZrMutex m_lock;
  std::list<int32_t> m_order ZR_GUARDED_BY(m_lock);
  std::unordered_map<int32_t, std::list<int32_t>::iterator> m_places ZR_GUARDED_BY(m_lock);
};
