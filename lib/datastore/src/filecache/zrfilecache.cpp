/*
 * Keeps the byte and reference accounts of the versions in one named cache. A version with
 * references counts as locked; when its last reference goes, its bytes move to the evictable total
 * and it enters the least-recently-used list, and a new reference moves it back. Usage is the sum
 * of locked, evictable and reserved bytes, and only the insertion of a new version is checked
 * against the limit. One recursive lock guards counters, entries and list together.
 */
#include "filecache/zrfilecache.h"

#include "dsid/zrdsid.h"
#include "log/zrlog.h"

namespace {

ZrLogger* cacheLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.cache");
  return s_log;
}

}  // namespace

ZrFileCache::ZrFileCache(std::wstring name) : m_name(std::move(name)) {}

// The key of m_entries and of the LRU list: group path /g and key k give /g/k.
std::wstring ZrFileCache::entryKey(const ZrDsId& group, const std::wstring& key) {
  return group.getPath() + L"/" + key;
}

std::wstring ZrFileCache::versionText(const ZrDsId& group, const std::wstring& key) {
  return group.getPath() + L":" + key;
}

void ZrFileCache::setLimit(int64_t bytes) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ZR_LOG(cacheLog(), ZR_LOG_INFO, m_name << L" - Setting cache limit to " << bytes << L" bytes");
  // Giving versions up needs their stored files deleted, which this cache
  // does not do yet: a lower limit only stops new versions from coming in.
  if (m_lockedBytes + m_evictableBytes + m_reservedBytes > bytes) {
    // With 80 bytes held and a new limit of 50 this is logged and the limit is lowered all the
    // same.
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - could not reduce cache usage to new limit");
  }
  m_limit = bytes;
}

int64_t ZrFileCache::getLimit() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_limit;
}

int64_t ZrFileCache::getUsage() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_lockedBytes + m_evictableBytes + m_reservedBytes;
}

int64_t ZrFileCache::getLockedBytes() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_lockedBytes;
}

int64_t ZrFileCache::getEvictableBytes() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_evictableBytes;
}

bool ZrFileCache::isCached(const ZrDsId& group, const std::wstring& key) const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_entries.count(entryKey(group, key)) != 0;
}

int32_t ZrFileCache::getReferenceCount(const ZrDsId& group, const std::wstring& key) const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto it = m_entries.find(entryKey(group, key));
  // Minus one means not cached, which is different from 0, a cached version that nobody
  // references.
  return it == m_entries.end() ? -1 : it->second.refCount;
}

// True means that the caller now holds one reference, whether the version was new or cached
// before. On false nothing was changed and there is no reference to give back.
bool ZrFileCache::insertReferenced(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                                   const std::wstring& storageClass, int64_t size) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2,
         m_name << L" - insertReferenced: " << versionText(group, key) << L" with initial refcount " << 1);
  if (m_entries.count(entryKey(group, key)) != 0) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - insertReferenced: file already cached");
    // The storage key, class and size given for a version already cached are ignored. addReference
    // takes the lock again, which the recursive mutex allows.
    addReference(group, key);
    return true;
  }
  // Evictable bytes count as used: with a limit of 100, 60 locked and 30 evictable, a version of
  // 10 fits and one of 11 is refused.
  if (m_lockedBytes + m_evictableBytes + m_reservedBytes + size > m_limit) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - insertReferenced: capacity exceeded");
    return false;
  }
  m_lockedBytes += size;
  Entry& entry = m_entries[entryKey(group, key)];
  entry.refCount = 1;
  entry.size = size;
  entry.storageKey = storageKey;
  entry.storageClass = storageClass;
  return true;
}

bool ZrFileCache::addReference(const ZrDsId& group, const std::wstring& key) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - addReference: " << versionText(group, key));
  const auto it = m_entries.find(entryKey(group, key));
  if (it == m_entries.end()) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - addReference: file not found");
    return false;
  }
  Entry& entry = it->second;
  // A count of 0 means that the entry is in the LRU list, and only then is lruPosition valid. So
  // this test runs before the count is raised.
  if (entry.refCount == 0) {
    m_lru.erase(entry.lruPosition);
    m_evictableBytes -= entry.size;
    m_lockedBytes += entry.size;
  }
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG3,
         m_name << L" - addReference: " << entry.storageKey << L" new count = " << entry.refCount + 1);
  ++entry.refCount;
  return true;
}

bool ZrFileCache::removeReference(const ZrDsId& group, const std::wstring& key) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - removeReference: " << versionText(group, key));
  const auto it = m_entries.find(entryKey(group, key));
  if (it == m_entries.end()) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - removeReference: file not found");
    return false;
  }
  Entry& entry = it->second;
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG3,
         m_name << L" - removeReference: " << entry.storageKey << L" new count = " << entry.refCount - 1);
  // The count must be at least 1 here: callers release just the references that insertReferenced
  // and addReference gave them.
  --entry.refCount;
  if (entry.refCount == 0) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - removeReference: pushing unreferenced to LRU: " << it->first);
    // The latest release goes to the front, so the back holds the version left unreferenced
    // longest. The saved position lets addReference take it out without a search. Total usage
    // stays the same, as the bytes only change sides.
    m_lru.push_front(it->first);
    entry.lruPosition = m_lru.begin();
    m_lockedBytes -= entry.size;
    m_evictableBytes += entry.size;
  }
  return true;
}
