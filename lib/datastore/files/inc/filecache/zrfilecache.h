#pragma once
// ZrFileCache: the bookkeeping of one named cache of file contents on the
// local disk: which file versions it holds, how many bytes they take, how
// many references each has, how much room is promised to downloads in
// progress, and which unused version to give up when room is needed. The
// cache never downloads; its manager calls it when downloads start, finish
// or are released.
//
// A referenced version is locked; an unreferenced one sits in the eviction
// list (the LRU of the log lines), newest first, and its bytes count as
// evictable. Reservations are booked as locked bytes. Usage is locked plus
// evictable plus reserved bytes; a version fits when usage plus its size
// stays within the limit (-1 until the limit is set, so nothing fits
// before). Eviction takes the front of the list: the version that most
// recently became unreferenced.
//
// Evicting a version deletes its stored file through the storage provider,
// unless the version is not on the server yet: then its group's cache name
// becomes "Cache pending upload" and the file stays. A group that is there
// but cannot be read keeps the file too (it may be such a version). The
// version's group is read and saved through the cache's group store.
//
// With a database (the shared "filecache.db"), every cached version has a
// ZrFileCacheRecord there, so initFromDb knows the versions again after a
// restart; they all start unreferenced (references and reservations are not
// kept). A version's record goes before its file: a crash in between leaves
// an orphan file, never a record of contents that are gone. Database write
// failures throw ZrDatabaseException after the in-memory change; every other
// failure is a result and a log line on "datastore.file.cache".
//
// Thread safety: any thread may call. Every public operation holds the
// cache's lock for its whole run, group reads and saves, database writes
// and file deletions included (the storage manager's lock is taken inside
// it, never around it); the lock is not recursive, so nothing called under
// it may call the cache again. insertUnReferenced takes no lock: its callers
// hold it, or load the cache before it is shared.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "filecache/zrfilecachegroupstore.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrAuditDump;
class ZrDatabase;
class ZrDsId;
class ZrFileCacheRecord;
class ZrFileGroup;
class ZrStorageProvider;

class ZrFileCache {
 public:
  // The cache a version joins when it is evicted before its upload.
  static constexpr const wchar_t* kCachePendingUpload = L"Cache pending upload";
  // The limit of a new cache: nothing fits.
  static constexpr int64_t kNoLimit = -1;
  // releaseFile's results.
  static constexpr int kReleased = 0;
  static constexpr int kNotCached = 1;
  static constexpr int kReferenced = 2;

  // database (not owned, may be null: nothing is persisted) must outlive the
  // cache. groups reads and saves the groups of evicted versions (null: every
  // lookup fails and is logged). storage deletes evicted files (null: the
  // process's storage manager).
  explicit ZrFileCache(std::wstring name, ZrDatabase* database = nullptr,
                       std::unique_ptr<ZrFileCacheGroupStore> groups = nullptr, ZrStorageProvider* storage = nullptr);
  // Frees the entries; writes nothing and deletes no file.
  ~ZrFileCache();
  ZrFileCache(const ZrFileCache&) = delete;
  ZrFileCache& operator=(const ZrFileCache&) = delete;

  // The agent name of the session behind a cache's group store:
  // "FileCache_" and the cache name.
  static std::wstring agentName(const std::wstring& cacheName);

  const std::wstring& getName() const { return m_name; }
  // Evicts from the front of the list until usage is within bytes (or
  // nothing is left to evict), then keeps bytes as the limit.
  void setLimit(int64_t bytes) ZR_EXCLUDES(m_lock);
  int64_t getLimit() const ZR_EXCLUDES(m_lock);
  int64_t getUsage() const ZR_EXCLUDES(m_lock);
  int64_t getLockedBytes() const ZR_EXCLUDES(m_lock);
  int64_t getEvictableBytes() const ZR_EXCLUDES(m_lock);

  bool isCached(const ZrDsId& group, const std::wstring& key) const ZR_EXCLUDES(m_lock);
  // The version's reference count; -1 when it is not cached.
  int32_t getReferenceCount(const ZrDsId& group, const std::wstring& key) const ZR_EXCLUDES(m_lock);

  // Adds the version unreferenced at the front of the eviction list. True
  // when added or already cached (then nothing changes), false when it does
  // not fit. Writes no record. Caller holds the lock or runs alone.
  bool insertUnReferenced(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                          const std::wstring& storageClass, int64_t size);
  // insertUnReferenced under the lock; when it gives true, saves the
  // version's record as the cache holds it.
  bool insertUnReferencedAndSave(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                                 const std::wstring& storageClass, int64_t size) ZR_EXCLUDES(m_lock);
  // Adds the version with one reference and saves its record; a version
  // already cached gets one more reference instead. False when it does not
  // fit (nothing is evicted for it).
  bool insertReferenced(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                        const std::wstring& storageClass, int64_t size) ZR_EXCLUDES(m_lock);
  // insertUnReferencedAndSave with the version's storage key, class and
  // local size from the group; false when the group has no such version.
  bool insertUnReferencedVersion(ZrFileGroup& group, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // Turns the room promised to the version into its entry in one step, with
  // `references` references (none: evictable at once), and saves its record.
  // Given back first and inserted after, the room could go to another
  // download, or the unreferenced entry be evicted before its holders'
  // counts were added. A version already cached takes the references; the
  // promise goes back either way. False when the version does not fit
  // (nothing is evicted for it) or the group has no such version.
  bool insertReservedVersion(ZrFileGroup& group, const std::wstring& key, int32_t references) ZR_EXCLUDES(m_lock);

  // One more reference; false when the version is not cached.
  bool addReference(const ZrDsId& group, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // One reference less; at none the version becomes evictable, and one
  // marked for eviction is evicted. False when the version is not cached.
  bool removeReference(const ZrDsId& group, const std::wstring& key) ZR_EXCLUDES(m_lock);

  // Promises bytes to the version's download, evicting from the front of
  // the list as needed. True when promised (or a promise already exists:
  // its amount stays), false when even evicting everything unreferenced
  // would not make room.
  bool reserveCapacity(const ZrDsId& group, const std::wstring& key, int64_t bytes) ZR_EXCLUDES(m_lock);
  // Gives a promise back; nothing when there is none.
  void releaseReservedCapacity(const ZrDsId& group, const std::wstring& key) ZR_EXCLUDES(m_lock);

  // Evicts the front of the eviction list; false when it is empty.
  bool evictFromLRU() ZR_EXCLUDES(m_lock);
  // Evicts the version now when unreferenced, else marks it to go with its
  // last reference. False when it is not cached.
  bool evictFileGroup(const ZrDsId& group, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // Drops the version and its record but keeps its file (the manager hands
  // the file over): kReleased, kNotCached or kReferenced (nothing changes).
  int releaseFile(const ZrDsId& group, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // releaseFile for a holder of one of the version's references, which is
  // given back in the same step, so no eviction can take the file between
  // the two: kReleased, kNotCached, or kReferenced (others hold it still;
  // the holder's count is given back all the same).
  int releaseHeldFile(const ZrDsId& group, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // Evicts every version on the server whose file was created more than
  // maxAgeSeconds ago (project clock) and clears its local copy in the
  // group. Returns 0.
  int cleanup(int64_t maxAgeSeconds) ZR_EXCLUDES(m_lock);
  // Deletes the stored file of the key; false only when the storage
  // provider throws.
  bool unlinkFile(const std::wstring& storageKey);

  // Loads this cache's records from the database as unreferenced versions;
  // a record that does not fit or is already cached is skipped (and kept).
  void initFromDb() ZR_EXCLUDES(m_lock);
  // Writes the "cache" element of the audit.
  void audit(ZrAuditDump& dump) const ZR_EXCLUDES(m_lock);

 private:
  // Loads the records of initFromDb.
  friend class ZrFileCacheDbListener;

  struct Entry {
    std::list<std::wstring>::iterator lruPosition;  // valid while unreferenced
    int32_t refCount = 0;
    int64_t size = 0;
    std::wstring storageKey;
    std::wstring storageClass;
    bool pendingEviction = false;
  };
  using EntryMap = std::map<std::wstring, Entry>;

  // The entry key: the group's id, "/" and the version key.
  static std::wstring entryKey(const ZrDsId& group, const std::wstring& key);
  // "group:key" as log lines name a version.
  static std::wstring versionText(const ZrDsId& group, const std::wstring& key);
  // Whether size more bytes fit under the limit.
  bool fits(int64_t size) const ZR_REQUIRES(m_lock);

  // The operations of the same names, with the lock held.
  bool insertUnReferencedLocked(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                                const std::wstring& storageClass, int64_t size) ZR_REQUIRES(m_lock);
  bool insertReferencedLocked(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                              const std::wstring& storageClass, int64_t size) ZR_REQUIRES(m_lock);
  bool addReferenceLocked(const ZrDsId& group, const std::wstring& key) ZR_REQUIRES(m_lock);
  void releaseReservationLocked(const ZrDsId& group, const std::wstring& key) ZR_REQUIRES(m_lock);
  bool evictFromLRULocked() ZR_REQUIRES(m_lock);
  bool evictFileGroupLocked(const ZrDsId& group, const std::wstring& key) ZR_REQUIRES(m_lock);

  // Drops the entry and its record; the file stays.
  void removeEntry(EntryMap::iterator entry, const ZrDsId& group, const std::wstring& key) ZR_REQUIRES(m_lock);
  // releaseFile, or releaseHeldFile when held.
  int releaseEntry(const ZrDsId& group, const std::wstring& key, bool held) ZR_EXCLUDES(m_lock);
  // removeEntry, then deletes the file.
  void evictEntry(EntryMap::iterator entry, const ZrDsId& group, const std::wstring& key) ZR_REQUIRES(m_lock);
  // Reads the group at the path into group (replacing what it held); false,
  // logged, when it cannot be read or is no file group. gone, when given,
  // tells whether nothing stored can name the group (the store holds
  // nothing at the path, or the cache has no store).
  bool lookupFileGroup(const ZrDsId& path, std::unique_ptr<ZrFileGroup>& group, bool* gone = nullptr)
      ZR_REQUIRES(m_lock);
  // Saves the group; a failure is logged.
  void saveFileGroup(ZrFileGroup& group) ZR_REQUIRES(m_lock);
  void saveEntryToDb(const ZrDsId& group, const std::wstring& key, const std::wstring& storageKey,
                     const std::wstring& storageClass, int64_t size) ZR_REQUIRES(m_lock);
  void removeEntryFromDb(const ZrDsId& group, const std::wstring& key) ZR_REQUIRES(m_lock);
  // Called by the database listener for each loaded record.
  void loadRecord(const ZrFileCacheRecord& record) ZR_REQUIRES(m_lock);

  mutable ZrMutex m_lock;
  int64_t m_limit ZR_GUARDED_BY(m_lock) = kNoLimit;
  int64_t m_lockedBytes ZR_GUARDED_BY(m_lock) = 0;
  int64_t m_evictableBytes ZR_GUARDED_BY(m_lock) = 0;
  // Never changed: reservations are booked as locked bytes. Counted in the
  // usage and reported by the audit.
  int64_t m_reservedBytes ZR_GUARDED_BY(m_lock) = 0;
  const std::wstring m_name;
  EntryMap m_entries ZR_GUARDED_BY(m_lock);
  std::map<std::wstring, int64_t> m_reservations ZR_GUARDED_BY(m_lock);
  std::list<std::wstring> m_lru ZR_GUARDED_BY(m_lock);
  ZrDatabase* const m_database;
  const std::unique_ptr<ZrFileCacheGroupStore> m_groups;
  ZrStorageProvider* const m_storage;
};
