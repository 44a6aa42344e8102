#include "filecache/zrfilecache.h"

#include <atomic>
#include <cwchar>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "db/zrdatabase.h"
#include "db/zrdatabaseexception.h"
#include "db/zrdatabaselistener.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filecache/zrfilecachegroupstore.h"
#include "filecache/zrfilecacherecord.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "fs/zrfilestat.h"
#include "log/zrlog.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "util/zrclock.h"
#include "util/zrpath.h"

namespace {

ZrLogger* cacheLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.cache");
  return s_log;
}

// The status a missing group store answers lookups and saves with (the
// volume's ERROR).
constexpr int32_t kNoStoreStatus = 3;
// The status a store answers for a path that holds nothing (the volume's
// NOT_FOUND).
constexpr int32_t kGroupGoneStatus = 1;
constexpr int64_t kMillisPerSecond = 1000;
constexpr const wchar_t* kAgentPrefix = L"FileCache_";
constexpr const wchar_t* kLocalKeyPrefix = L"file://";
constexpr const wchar_t* kRecordType = L"ZrFileCacheRecord";

// Numbers the "initializing cache entry from DB" lines of the process.
std::atomic<int64_t> g_loadedRecords{0};

// Splits an entry key into the group's id text and the version key (its
// last component).
void splitEntryKey(const std::wstring& entryKey, std::wstring& group, std::wstring& key) {
  const size_t slash = entryKey.rfind(L'/');
  if (slash == std::wstring::npos) {
    group.clear();
    key = entryKey;
    return;
  }
  group = entryKey.substr(0, slash);
  key = entryKey.substr(slash + 1);
}

// Forgets the version's local copy in its group.
void clearLocalCopy(ZrFileInfo& info) {
  info.setHaveLocalCopy(false);
  info.setLocalCopyReleased(false);
  info.setStorageKey(std::wstring());
  info.setStorageClass(std::wstring());
}

}  // namespace

// Hands each record of the cache's load query to the cache.
class ZrFileCacheDbListener : public ZrDatabaseListener {
 public:
  explicit ZrFileCacheDbListener(ZrFileCache& cache) : m_cache(cache) {}
  ~ZrFileCacheDbListener() override = default;

  void handleRecord(ZrQuery*, std::unique_ptr<ZrRecord> record) override ZR_NO_THREAD_SAFETY_ANALYSIS {
    // Runs inside initFromDb, which holds the cache's lock.
    ZrFileCacheRecord cacheRecord;
    try {
      cacheRecord.load(*record);
    } catch (const ZrException& e) {
      ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR, m_cache.getName() << L" - unreadable cache record skipped: " << e.text());
      return;
    }
    // Not every back end narrows a query to the path below the cache's
    // name (SQLite selects every record of the type): the record says whose
    // it is.
    if (cacheRecord.getCacheName() != m_cache.getName()) return;
    m_cache.loadRecord(cacheRecord);
  }

 private:
  ZrFileCache& m_cache;
};

ZrFileCache::ZrFileCache(std::wstring name, ZrDatabase* database, std::unique_ptr<ZrFileCacheGroupStore> groups,
                         ZrStorageProvider* storage)
    : m_name(std::move(name)),
      m_database(database),
      m_groups(std::move(groups)),
      m_storage(storage != nullptr ? storage : ZrStorageManager::instance()) {}

ZrFileCache::~ZrFileCache() = default;

std::wstring ZrFileCache::agentName(const std::wstring& cacheName) { return kAgentPrefix + cacheName; }

std::wstring ZrFileCache::entryKey(const ZrDsId& group, const std::wstring& key) {
  return group.getPath() + L"/" + key;
}

std::wstring ZrFileCache::versionText(const ZrDsId& group, const std::wstring& key) {
  return group.getPath() + L":" + key;
}

bool ZrFileCache::fits(int64_t size) const {
  return m_lockedBytes + m_evictableBytes + m_reservedBytes + size <= m_limit;
}

// ---- Limits and counts ----

void ZrFileCache::setLimit(int64_t bytes) {
  ZrMutexLock guard(m_lock);
  ZR_LOG(cacheLog(), ZR_LOG_INFO, m_name << L" - Setting cache limit to " << bytes << L" bytes");
  while (m_lockedBytes + m_evictableBytes + m_reservedBytes > bytes) {
    if (!evictFromLRULocked()) {
      ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - could not reduce cache usage to new limit");
      break;
    }
  }
  m_limit = bytes;
}

int64_t ZrFileCache::getLimit() const {
  ZrMutexLock guard(m_lock);
  return m_limit;
}

int64_t ZrFileCache::getUsage() const {
  ZrMutexLock guard(m_lock);
  return m_lockedBytes + m_evictableBytes + m_reservedBytes;
}

int64_t ZrFileCache::getLockedBytes() const {
  ZrMutexLock guard(m_lock);
  return m_lockedBytes;
}

int64_t ZrFileCache::getEvictableBytes() const {
  ZrMutexLock guard(m_lock);
  return m_evictableBytes;
}

bool ZrFileCache::isCached(const ZrDsId& group, const std::wstring& key) const {
  ZrMutexLock guard(m_lock);
  return m_entries.count(entryKey(group, key)) != 0;
}

int32_t ZrFileCache::getReferenceCount(const ZrDsId& group, const std::wstring& key) const {
  ZrMutexLock guard(m_lock);
  const auto it = m_entries.find(entryKey(group, key));
  return it == m_entries.end() ? -1 : it->second.refCount;
}

// ---- Inserts ----

bool ZrFileCache::insertUnReferenced(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                                     const std::wstring& storageClass, int64_t size) {
  // The caller holds the lock or runs alone.
  m_lock.assertHeld();
  return insertUnReferencedLocked(group, key, storageKey, storageClass, size);
}

bool ZrFileCache::insertUnReferencedLocked(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                                           const std::wstring& storageClass, int64_t size) {
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - insertUnreferenced: " << versionText(group, key));
  const std::wstring entryText = entryKey(group, key);
  if (m_entries.count(entryText) != 0) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - insertUnReferenced: file already cached");
    return true;
  }
  if (!fits(size)) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - insertUnReferenced: capacity exceeded");
    return false;
  }
  m_evictableBytes += size;
  m_lru.push_front(entryText);
  Entry& entry = m_entries[entryText];
  entry.lruPosition = m_lru.begin();
  entry.size = size;
  entry.storageKey = storageKey;
  entry.storageClass = storageClass;
  return true;
}

bool ZrFileCache::insertUnReferencedAndSave(const ZrDsId& group, const std::wstring& key,
                                            const std::wstring& storageKey, const std::wstring& storageClass,
                                            int64_t size) {
  ZrMutexLock guard(m_lock);
  if (!insertUnReferencedLocked(group, key, storageKey, storageClass, size)) return false;
  if (m_database != nullptr) {
    // A version that was cached already keeps its own key and size: the
    // record says what the cache holds.
    const Entry& entry = m_entries.find(entryKey(group, key))->second;
    saveEntryToDb(group, key, entry.storageKey, entry.storageClass, entry.size);
  }
  return true;
}

bool ZrFileCache::insertReferenced(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                                   const std::wstring& storageClass, int64_t size) {
  ZrMutexLock guard(m_lock);
  return insertReferencedLocked(group, key, storageKey, storageClass, size);
}

bool ZrFileCache::insertReferencedLocked(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                                         const std::wstring& storageClass, int64_t size) {
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2,
         m_name << L" - insertReferenced: " << versionText(group, key) << L" with initial refcount " << 1);
  if (m_entries.count(entryKey(group, key)) != 0) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - insertReferenced: file already cached");
    addReferenceLocked(group, key);
    return true;
  }
  if (!fits(size)) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - insertReferenced: capacity exceeded");
    return false;
  }
  m_lockedBytes += size;
  Entry& entry = m_entries[entryKey(group, key)];
  entry.refCount = 1;
  entry.size = size;
  entry.storageKey = storageKey;
  entry.storageClass = storageClass;
  if (m_database != nullptr) saveEntryToDb(group, key, storageKey, storageClass, size);
  return true;
}

bool ZrFileCache::insertUnReferencedVersion(ZrFileGroup& group, const std::wstring& key) {
  const ZrFileInfo* info = group.getFileInfoByKey(key.c_str());
  if (info == nullptr) return false;
  return insertUnReferencedAndSave(group.getDsId(), key, info->getStorageKey(), info->getStorageClass(),
                                   info->getLocalSize());
}

bool ZrFileCache::insertReservedVersion(ZrFileGroup& group, const std::wstring& key, int32_t references) {
  const ZrFileInfo* info = group.getFileInfoByKey(key.c_str());
  const ZrDsId& path = group.getDsId();
  ZrMutexLock guard(m_lock);
  releaseReservationLocked(path, key);
  if (info == nullptr) return false;
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2,
         m_name << L" - insertReserved: " << versionText(path, key) << L" with initial refcount " << references);
  // A version already cached keeps its entry.
  if (!insertUnReferencedLocked(path, key, info->getStorageKey(), info->getStorageClass(), info->getLocalSize())) {
    return false;
  }
  for (int32_t i = 0; i < references; ++i) addReferenceLocked(path, key);
  if (m_database != nullptr) {
    // A version that was cached already keeps its own key and size: the
    // record says what the cache holds.
    const Entry& entry = m_entries.find(entryKey(path, key))->second;
    saveEntryToDb(path, key, entry.storageKey, entry.storageClass, entry.size);
  }
  return true;
}

// ---- References ----

bool ZrFileCache::addReference(const ZrDsId& group, const std::wstring& key) {
  ZrMutexLock guard(m_lock);
  return addReferenceLocked(group, key);
}

bool ZrFileCache::addReferenceLocked(const ZrDsId& group, const std::wstring& key) {
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - addReference: " << versionText(group, key));
  const auto it = m_entries.find(entryKey(group, key));
  if (it == m_entries.end()) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - addReference: file not found");
    return false;
  }
  Entry& entry = it->second;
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
  ZrMutexLock guard(m_lock);
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - removeReference: " << versionText(group, key));
  const auto it = m_entries.find(entryKey(group, key));
  if (it == m_entries.end()) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - removeReference: file not found");
    return false;
  }
  Entry& entry = it->second;
  if (entry.refCount <= 0) {
    // A reference given back twice. Counting below zero would let the next
    // reference leave the version evictable while it is in use.
    ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR,
               m_name << L" - removeReference: file not referenced: " << versionText(group, key));
    return true;
  }
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG3,
         m_name << L" - removeReference: " << entry.storageKey << L" new count = " << entry.refCount - 1);
  --entry.refCount;
  if (entry.refCount == 0) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - removeReference: pushing unreferenced to LRU: " << it->first);
    m_lru.push_front(it->first);
    entry.lruPosition = m_lru.begin();
    m_lockedBytes -= entry.size;
    m_evictableBytes += entry.size;
    if (entry.pendingEviction) {
      ZR_LOG(cacheLog(), ZR_LOG_DEBUG2,
             m_name << L" - removeReference: evicting file with pending eviction and zero refcount: " << it->first);
      evictEntry(it, group, key);
    }
  }
  return true;
}

// ---- Reservations ----

bool ZrFileCache::reserveCapacity(const ZrDsId& group, const std::wstring& key, int64_t bytes) {
  ZrMutexLock guard(m_lock);
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2,
         m_name << L" - reserveCapacity: " << bytes << L" bytes" << L" for " << versionText(group, key));
  const std::wstring entryText = entryKey(group, key);
  if (m_reservations.count(entryText) != 0) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - capacity already reserved");
    return true;
  }
  if (m_lockedBytes + bytes > m_limit) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - reserveCapacity: insufficient free or evictable capacity");
    return false;
  }
  while (!fits(bytes)) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - reserveCapacity: evicting file from LRU");
    if (!evictFromLRULocked()) break;  // cannot happen: the test above left room
  }
  m_lockedBytes += bytes;
  m_reservations[entryText] = bytes;
  return true;
}

void ZrFileCache::releaseReservedCapacity(const ZrDsId& group, const std::wstring& key) {
  ZrMutexLock guard(m_lock);
  releaseReservationLocked(group, key);
}

void ZrFileCache::releaseReservationLocked(const ZrDsId& group, const std::wstring& key) {
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - releaseReservedCapacity: " << versionText(group, key));
  const auto it = m_reservations.find(entryKey(group, key));
  if (it == m_reservations.end()) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - no capacity reserved for file");
    return;
  }
  const int64_t bytes = it->second;
  m_reservations.erase(it);
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - releasing " << bytes << L" reserved bytes");
  if (m_lockedBytes >= bytes) {
    m_lockedBytes -= bytes;
  } else {
    ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR, m_name << L" - releaseReservedCapacity: insufficient reserve");
  }
}

// ---- Eviction ----

bool ZrFileCache::evictFromLRU() {
  ZrMutexLock guard(m_lock);
  return evictFromLRULocked();
}

bool ZrFileCache::evictFromLRULocked() {
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - evicting file from LRU");
  if (m_lru.empty()) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - evictFromLRU: no files evictable");
    return false;
  }
  const std::wstring entryText = m_lru.front();
  m_lru.pop_front();
  std::wstring groupText;
  std::wstring key;
  splitEntryKey(entryText, groupText, key);
  const ZrDsId groupPath(groupText);
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - popped file " << versionText(groupPath, key) << L" from LRU");

  const auto it = m_entries.find(entryText);
  const Entry entry = it->second;
  m_entries.erase(it);
  m_evictableBytes -= entry.size;

  // The group forgets the local copy first, then the record goes, then the
  // file: a crash on the way leaves at worst an orphan file.
  bool keepFile = false;
  bool groupGone = false;
  std::unique_ptr<ZrFileGroup> group;
  if (lookupFileGroup(groupPath, group, &groupGone)) {
    if (ZrFileInfo* info = group->getFileInfoByKey(key.c_str())) {
      if (info->isPresentOnServer()) {
        clearLocalCopy(*info);
      } else {
        ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - marking LRU file for deletion pending upload");
        info->setCacheName(kCachePendingUpload);
        keepFile = true;
      }
      saveFileGroup(*group);
    } else {
      ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR,
                 m_name << L" - evictFromLRU: file group " << key << L" not found in group " << groupText);
    }
  } else {
    ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR, m_name << L" - evictFromLRU: file group lookup failed at " << groupText);
    // A group that is there but could not be read still names the file, and
    // it may be the only copy of a version not uploaded yet: the file stays,
    // an orphan at worst.
    keepFile = !groupGone;
  }
  if (m_database != nullptr) removeEntryFromDb(groupPath, key);
  if (!keepFile) unlinkFile(entry.storageKey);
  return true;
}

bool ZrFileCache::evictFileGroup(const ZrDsId& group, const std::wstring& key) {
  ZrMutexLock guard(m_lock);
  return evictFileGroupLocked(group, key);
}

bool ZrFileCache::evictFileGroupLocked(const ZrDsId& group, const std::wstring& key) {
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - evictFile: " << versionText(group, key));
  const auto it = m_entries.find(entryKey(group, key));
  if (it == m_entries.end()) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - file not cached");
    return false;
  }
  if (it->second.refCount > 0) {
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - evictFileGroup: file referenced. marked for pending eviction");
    it->second.pendingEviction = true;
    return true;
  }
  evictEntry(it, group, key);
  return true;
}

int ZrFileCache::releaseFile(const ZrDsId& group, const std::wstring& key) { return releaseEntry(group, key, false); }

int ZrFileCache::releaseHeldFile(const ZrDsId& group, const std::wstring& key) {
  return releaseEntry(group, key, true);
}

int ZrFileCache::releaseEntry(const ZrDsId& group, const std::wstring& key, bool held) {
  ZrMutexLock guard(m_lock);
  const wchar_t* const what = held ? L"releaseHeldFile" : L"releaseFile";
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, m_name << L" - " << what << L": " << versionText(group, key));
  const auto it = m_entries.find(entryKey(group, key));
  if (it == m_entries.end()) {
    ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR, m_name << L" - file not cached");
    return kNotCached;
  }
  // The holder's own count does not keep the file.
  if (it->second.refCount > (held ? 1 : 0)) {
    if (held) --it->second.refCount;
    ZR_LOG(cacheLog(), ZR_LOG_DEBUG1, m_name << L" - " << what << L": file referenced; not releasing");
    return kReferenced;
  }
  removeEntry(it, group, key);
  return kReleased;
}

int ZrFileCache::cleanup(int64_t maxAgeSeconds) {
  ZrMutexLock guard(m_lock);
  const int64_t now = ZrClock::current().wallMillis() / kMillisPerSecond;
  std::vector<std::pair<ZrDsId, std::wstring>> expired;
  for (const auto& [entryText, entry] : m_entries) {
    std::wstring groupText;
    std::wstring key;
    splitEntryKey(entryText, groupText, key);
    const ZrDsId groupPath(groupText);
    std::unique_ptr<ZrFileGroup> group;
    if (!lookupFileGroup(groupPath, group)) continue;
    const ZrFileInfo* info = group->getFileInfoByKey(key.c_str());
    if (info == nullptr || !info->isPresentOnServer()) continue;
    std::wstring localPath = entry.storageKey;
    if (localPath.compare(0, std::wcslen(kLocalKeyPrefix), kLocalKeyPrefix) == 0) {
      ZrPath path;
      ZrStorageManager::storageKeyToPath(path, entry.storageKey);
      localPath = path.getPath();
    }
    ZrFileStat stat;
    if (ZrFileStat::stat(stat, localPath) == 0 && now - stat.getCreationTime() > maxAgeSeconds) {
      expired.emplace_back(groupPath, key);
    }
  }
  for (const auto& [groupPath, key] : expired) {
    // The group forgets the copy before the file goes, so a crash between
    // the two never leaves the group naming a deleted file.
    std::unique_ptr<ZrFileGroup> group;
    if (lookupFileGroup(groupPath, group)) {
      if (ZrFileInfo* info = group->getFileInfoByKey(key.c_str())) {
        clearLocalCopy(*info);
        saveFileGroup(*group);
      }
    }
    evictFileGroupLocked(groupPath, key);
  }
  return 0;
}

bool ZrFileCache::unlinkFile(const std::wstring& storageKey) {
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2, L"unlinking file at " << storageKey);
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG1, L"ZrFileCache::unlinkFile: removeFile () ");
  try {
    m_storage->remove(storageKey);
  } catch (const ZrStorageException&) {
    return false;
  }
  return true;
}

// ---- Internal steps ----

void ZrFileCache::removeEntry(EntryMap::iterator entry, const ZrDsId& group, const std::wstring& key) {
  if (entry->second.refCount > 0) {
    m_lockedBytes -= entry->second.size;
  } else {
    m_lru.erase(entry->second.lruPosition);
    m_evictableBytes -= entry->second.size;
  }
  m_entries.erase(entry);
  if (m_database != nullptr) removeEntryFromDb(group, key);
}

void ZrFileCache::evictEntry(EntryMap::iterator entry, const ZrDsId& group, const std::wstring& key) {
  // The record goes before the file (see the class comment).
  const std::wstring storageKey = entry->second.storageKey;
  removeEntry(entry, group, key);
  unlinkFile(storageKey);
}

bool ZrFileCache::lookupFileGroup(const ZrDsId& path, std::unique_ptr<ZrFileGroup>& group, bool* gone) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_groups != nullptr ? m_groups->getObject(object, path) : kNoStoreStatus;
  // Without a store no group can name the file.
  if (gone != nullptr) *gone = m_groups == nullptr || status == kGroupGoneStatus;
  if (status != 0) {
    ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR,
               m_name << L" - file group lookup failed at " << path.getPath() << L" with status " << status);
    return false;
  }
  auto* fileGroup = dynamic_cast<ZrFileGroup*>(object.get());
  if (fileGroup == nullptr) {
    ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR, m_name << L" - bad file group at " << path.getPath());
    return false;
  }
  object.release();
  group.reset(fileGroup);
  return true;
}

void ZrFileCache::saveFileGroup(ZrFileGroup& group) {
  const int32_t status = m_groups != nullptr ? m_groups->saveObject(group) : kNoStoreStatus;
  if (status != 0) {
    ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR,
               m_name << L" - file group save failed at " << group.getDsId().getPath() << L" with status " << status);
  }
}

void ZrFileCache::saveEntryToDb(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                                const std::wstring& storageClass, int64_t size) {
  ZrFileCacheRecord cacheRecord(m_name, group, key, storageKey, storageClass, size);
  ZrRecord record;
  cacheRecord.save(record);
  std::unique_ptr<ZrTxn> txn = m_database->createTxn();
  ZrDatabaseStatus status = txn->start();
  if (status == DBS_SUCCESS)
    status = m_database->saveRecord(ZrFileCacheRecord::dbPath(m_name, group, key), record, txn.get());
  if (status == DBS_SUCCESS) status = txn->commit();
  if (status != DBS_SUCCESS) {
    ZR_THROW(cacheLog(),
             ZrDatabaseException(ZR_MSG(m_name << L" - db error " << status << L" saving cache record for file "
                                               << versionText(group, key))));
  }
}

void ZrFileCache::removeEntryFromDb(const ZrDsId& group, const std::wstring& key) {
  std::unique_ptr<ZrTxn> txn = m_database->createTxn();
  ZrDatabaseStatus status = txn->start();
  if (status == DBS_SUCCESS) status = m_database->remove(ZrFileCacheRecord::dbPath(m_name, group, key), txn.get());
  if (status == DBS_NOT_FOUND) {
    ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR,
               m_name << L" - removeEntryFromDb - " << versionText(group, key) << L" not found");
    (void)txn->abort();
    return;
  }
  if (status == DBS_SUCCESS) status = txn->commit();
  if (status != DBS_SUCCESS) {
    ZR_THROW(cacheLog(),
             ZrDatabaseException(ZR_MSG(m_name << L" - db error " << status << L" removing cache record for file "
                                               << versionText(group, key))));
  }
}

// ---- Loading and audit ----

void ZrFileCache::initFromDb() {
  ZrMutexLock guard(m_lock);
  if (m_database != nullptr) {
    ZrPath root(L"/");
    root.append(m_name);
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(root));
    query.addTest(ZrObjectType(kRecordType), nullptr);
    ZrFileCacheDbListener listener(*this);
    const ZrDatabaseStatus status = m_database->executeQuery(&query, &listener);
    if (status != DBS_SUCCESS) {
      ZR_LOG_LOC(cacheLog(), ZR_LOG_ERROR, m_name << L" - loading cache records failed with status " << status);
    }
  }
  ZR_LOG(cacheLog(), ZR_LOG_INFO, m_name << L" - initialized caches from db: " << m_evictableBytes << L" bytes cached");
}

void ZrFileCache::loadRecord(const ZrFileCacheRecord& record) {
  const int64_t count = ++g_loadedRecords;
  ZR_LOG(cacheLog(), ZR_LOG_DEBUG2,
         m_name << L" - initializing cache entry from DB: " << versionText(record.getGroupPath(), record.getGroupKey())
                << L" counter=" << count);
  insertUnReferencedLocked(record.getGroupPath(), record.getGroupKey(), record.getStorageKey(),
                           record.getStorageClass(), record.getFileSize());
}

void ZrFileCache::audit(ZrAuditDump& dump) const {
  ZrMutexLock guard(m_lock);
  dump.startElement(L"cache");
  dump.writeAttribute(L"name", m_name);
  writeAuditAttributeInt64(dump, L"limit", m_limit);
  writeAuditAttributeInt64(dump, L"locked", m_lockedBytes);
  writeAuditAttributeInt64(dump, L"evictable", m_evictableBytes);
  writeAuditAttributeInt64(dump, L"reserved", m_reservedBytes);
  if (!m_entries.empty()) {
    dump.startElement(L"cachedfiles");
    dump.writeAttribute(L"size", static_cast<uint64_t>(m_entries.size()));
    for (const auto& [entryText, entry] : m_entries) {
      dump.startElement(L"file");
      dump.writeAttribute(L"path", entryText);
      if (entry.refCount != 0) dump.writeAttribute(L"refcount", entry.refCount);
      if (entry.pendingEviction) dump.writeAttribute(L"pending_eviction", true);
      writeAuditAttributeInt64(dump, L"size", entry.size);
      dump.writeAttribute(L"key", entry.storageKey);
      if (!entry.storageClass.empty()) dump.writeAttribute(L"class", entry.storageClass);
      dump.endElement();
    }
    dump.endElement();
  }
  if (!m_reservations.empty()) {
    dump.startElement(L"reserve");
    dump.writeAttribute(L"size", static_cast<uint64_t>(m_reservations.size()));
    for (const auto& [entryText, bytes] : m_reservations) {
      dump.startElement(L"file");
      dump.writeAttribute(L"path", entryText);
      writeAuditAttributeInt64(dump, L"size", bytes);
      dump.endElement();
    }
    dump.endElement();
  }
  if (!m_lru.empty()) {
    dump.startElement(L"lru");
    dump.writeAttribute(L"size", static_cast<uint64_t>(m_lru.size()));
    for (const std::wstring& entryText : m_lru) {
      dump.startElement(L"file");
      dump.writeAttribute(L"path", entryText);
      dump.endElement();
    }
    dump.endElement();
  }
  dump.endElement();
}
