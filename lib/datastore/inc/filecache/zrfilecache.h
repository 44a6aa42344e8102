#pragma once
// ZrFileCache: the bookkeeping of one named cache of file contents on the
// local disk: which file versions it holds, how many bytes they take, and
// how many references each has. A referenced version is locked; an
// unreferenced one sits in the eviction list (newest first) and its bytes
// count as evictable. Usage is locked plus evictable plus reserved bytes; a
// version fits when usage plus its size stays within the limit (-1 until the
// limit is set, so nothing fits before).
//
// So far the cache keeps its bookkeeping in memory only: it neither persists
// entries nor deletes stored files, so it gives nothing up when its limit is
// lowered below its usage.
//
// Thread safety: every public operation holds the cache's recursive lock.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

class ZrDsId;

class ZrFileCache {
 public:
  explicit ZrFileCache(std::wstring name);
  ZrFileCache(const ZrFileCache&) = delete;
  ZrFileCache& operator=(const ZrFileCache&) = delete;

  const std::wstring& getName() const { return m_name; }
  void setLimit(int64_t bytes);
  int64_t getLimit() const;
  int64_t getUsage() const;
  int64_t getLockedBytes() const;
  int64_t getEvictableBytes() const;

  bool isCached(const ZrDsId& group, const std::wstring& key) const;
  // The version's reference count; -1 when it is not cached.
  int32_t getReferenceCount(const ZrDsId& group, const std::wstring& key) const;

  // Adds the version with one reference; a version already cached gets one
  // more reference instead. False when it does not fit.
  bool insertReferenced(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                        const std::wstring& storageClass, int64_t size);
  // One more reference; false when the version is not cached.
  bool addReference(const ZrDsId& group, const std::wstring& key);
  // One reference less; at none the version becomes evictable. False when
  // the version is not cached.
  bool removeReference(const ZrDsId& group, const std::wstring& key);

 private:
  struct Entry {
    std::list<std::wstring>::iterator lruPosition;  // valid while unreferenced
    int32_t refCount = 0;
    int64_t size = 0;
    std::wstring storageKey;
    std::wstring storageClass;
  };

  // The entry key: the group's id, "/" and the version key.
  static std::wstring entryKey(const ZrDsId& group, const std::wstring& key);
  // "group:key" as log lines name a version.
  static std::wstring versionText(const ZrDsId& group, const std::wstring& key);

  mutable std::recursive_mutex m_lock;
  int64_t m_limit = -1;
  int64_t m_lockedBytes = 0;
  int64_t m_evictableBytes = 0;
  int64_t m_reservedBytes = 0;
  const std::wstring m_name;
  std::map<std::wstring, Entry> m_entries;
  std::list<std::wstring> m_lru;
};
