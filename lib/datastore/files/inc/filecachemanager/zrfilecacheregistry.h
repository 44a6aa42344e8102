#pragma once
// ZrFileCacheRegistry: the file cache manager's named caches. It creates a
// cache on first use (on the file cache database and the manager's session),
// keeps each cache's size limit as a ZrCacheLimit record and applies the
// saved limits again at start, loads the caches' entries from the database,
// cleans them of old entries and writes them into the audit. It also keeps
// the versions whose cached files were released (moved out of their cache
// to a destination), whose references no longer count. Results and
// log lines are the manager's (logger "datastore.file.cache_manager").
//
// Thread safety: any thread. The registry's lock guards only its table of
// caches, the database it hands them and the released versions; it is held for no cache operation,
// record read or save. The manager's lock may be held around a call (the
// order is manager, registry, then a cache's own lock), never the other way.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrpath.h"

class ZrAuditDump;
class ZrDatabase;
class ZrDatastoreSession;
class ZrDsId;
class ZrFileCache;
class ZrStorageManager;

class ZrFileCacheRegistry {
 public:
  // Both must outlive the registry.
  ZrFileCacheRegistry(ZrStorageManager& storage, ZrDatastoreSession& session);
  ~ZrFileCacheRegistry();
  ZrFileCacheRegistry(const ZrFileCacheRegistry&) = delete;
  ZrFileCacheRegistry& operator=(const ZrFileCacheRegistry&) = delete;

  // Installs the file cache database (owned), deleting the previous one;
  // caches created from now on keep their records there.
  void setDatabase(std::unique_ptr<ZrDatabase> database) ZR_EXCLUDES(m_lock);
  // Opens the database when there is one and it is not open yet.
  void openDatabase() ZR_EXCLUDES(m_lock);

  // The named cache, created on first use. It stays until resetCaches.
  ZrFileCache& get(const std::wstring& cacheName) ZR_EXCLUDES(m_lock);
  // The same, held: it outlives a resetCaches meanwhile (for callers on
  // other threads, such as a reference given back while the manager cleans
  // up).
  std::shared_ptr<ZrFileCache> hold(const std::wstring& cacheName) ZR_EXCLUDES(m_lock);
  // Applies the limit; with save, keeps it in the cache's ZrCacheLimit
  // record (throws ZrVolumeException when the record cannot be saved).
  void setLimit(const std::wstring& cacheName, int64_t limit, bool save) ZR_EXCLUDES(m_lock);
  // Applies every saved ZrCacheLimit record (without saving it again).
  void readSavedLimits() ZR_EXCLUDES(m_lock);
  // Loads every cache's entries from the database.
  void initFromDb() ZR_EXCLUDES(m_lock);
  // Cleans every cache of entries older than maxAgeSecs: 0, or
  // ZrFileCacheManager::kCleanupFailed when a cache failed.
  int cleanup(int64_t maxAgeSecs) ZR_EXCLUDES(m_lock);
  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);
  // Deletes the caches (a name asked for again gets a new, empty cache).
  void resetCaches() ZR_EXCLUDES(m_lock);

  // The released versions, as version paths (ZrFileDownloadQueue's).
  bool isReleased(const ZrPath& path) ZR_EXCLUDES(m_lock);
  void markReleased(const ZrPath& path) ZR_EXCLUDES(m_lock);
  // Forgets the release; true when the version was released.
  bool unmarkReleased(const ZrPath& path) ZR_EXCLUDES(m_lock);
  std::set<ZrPath> released() ZR_EXCLUDES(m_lock);

  // The DsId of a cache's ZrCacheLimit record.
  static ZrDsId limitDsId(const std::wstring& cacheName);

 private:
  class SessionGroupStore;
  using CacheList = std::vector<std::pair<std::wstring, std::shared_ptr<ZrFileCache>>>;

  // The caches as they are now, in name order (reset ones left out); the
  // shared holds keep them alive through work done without the lock.
  CacheList snapshot() ZR_EXCLUDES(m_lock);

  ZrStorageManager& m_storage;
  ZrDatastoreSession& m_session;

  ZrMutex m_lock;
  std::map<std::wstring, std::shared_ptr<ZrFileCache>> m_caches ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrDatabase> m_database ZR_GUARDED_BY(m_lock);
  std::set<ZrPath> m_released ZR_GUARDED_BY(m_lock);
};
