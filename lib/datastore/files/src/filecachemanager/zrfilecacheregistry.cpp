/*
 * Keeps one ZrFileCache per name, built at the first request for it, together with the database
 * handed to new caches and a set of released version paths. One mutex guards these three, and the
 * loops over caches work on a snapshot of shared pointers so that they call into a cache without
 * holding it. Limits are applied to the cache in memory and can also be stored as datastore
 * records, which readSavedLimits feeds back through setLimit. A cache receives the database
 * pointer that is current when it is built, so setDatabase belongs before the first lookup of a
 * name.
 */
#include "filecachemanager/zrfilecacheregistry.h"

#include <utility>

#include "audit/zrauditdump.h"
#include "db/zrdatabase.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecache/zrfilecache.h"
#include "filecache/zrfilecachegroupstore.h"
#include "filecachemanager/zrcachelimit.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "log/zrlog.h"
#include "query/zrcollectingquerylistener.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "session/zrdatastoresession.h"
#include "storageprovider/zrstoragemanager.h"
#include "volume/zrvolume.h"
#include "volume/zrvolumeexception.h"

namespace {

constexpr wchar_t kCacheLimitRecordTypePath[] = L"ZrCacheLimit.ZrDatastoreObject";

// The manager's logger: the registry's lines are the manager's.
ZrLogger* cacheRegistryLog() {
  // The function-local static is initialised once, at the first call, even when several threads
  // log at the same time.
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.cache_manager");
  return s_log;
}

}  // namespace

// Reads and saves a cache's groups through the manager's session.
class ZrFileCacheRegistry::SessionGroupStore final : public ZrFileCacheGroupStore {
 public:
  explicit SessionGroupStore(ZrDatastoreSession& session) : m_session(session) {}
  int32_t getObject(std::unique_ptr<ZrDatastoreObject>& out, const ZrDsId& path) override {
    return m_session.getObject(out, path);
  }
  int32_t saveObject(ZrDatastoreObject& object) override { return m_session.saveObject(object); }

 private:
  // Held by reference, so the session must outlive each cache that was built with this store.
  ZrDatastoreSession& m_session;
};

ZrFileCacheRegistry::ZrFileCacheRegistry(ZrStorageManager& storage, ZrDatastoreSession& session)
    : m_storage(storage), m_session(session) {}

ZrFileCacheRegistry::~ZrFileCacheRegistry() = default;

// Null is accepted and leaves the registry without a database; openDatabase then does nothing, and
// caches built from then on receive a null pointer.
void ZrFileCacheRegistry::setDatabase(std::unique_ptr<ZrDatabase> database) {
  std::unique_ptr<ZrDatabase> previous;
  {
    ZrMutexLock lock(m_lock);
    previous = std::exchange(m_database, std::move(database));
  }
  // The previous database closes here, without the lock.
}

// Does nothing without a database or with one already open. The pointer is fetched under the lock
// but open runs outside it, so a slow open does not hold up cache lookups.
void ZrFileCacheRegistry::openDatabase() {
  ZrDatabase* database = nullptr;
  {
    ZrMutexLock lock(m_lock);
    database = m_database.get();
  }
  // Replaced only by setDatabase, which its owner does not run alongside.
  if (database != nullptr && !database->isOpen) database->open();
}

// setLimit uses this one path both to look for the saved record and to give a new record its id,
// so a later call for the same name finds what an earlier one stored.
ZrDsId ZrFileCacheRegistry::limitDsId(const std::wstring& cacheName) {
  ZrDsId path;
  ZrDsIdManager::instance()->getFileCacheDsId(path, cacheName);
  return path;
}

// The shared pointer from hold ends with this statement, so the reference relies on the map's own
// pointer and can dangle after resetCaches. Code that may overlap with a reset should keep the
// result of hold instead.
ZrFileCache& ZrFileCacheRegistry::get(const std::wstring& cacheName) { return *hold(cacheName); }

// Lookup and creation share one lock, so two threads asking for the same new name get the same
// cache. An empty pointer means either a name just inserted by the index operator or one emptied
// by resetCaches; both lead to a new cache.
std::shared_ptr<ZrFileCache> ZrFileCacheRegistry::hold(const std::wstring& cacheName) {
  ZrMutexLock lock(m_lock);
  std::shared_ptr<ZrFileCache>& cache = m_caches[cacheName];
  if (!cache) {
    ZR_LOG(cacheRegistryLog(), ZR_LOG_DEBUG2, L"Creating file cache: " << cacheName);
    cache = std::make_shared<ZrFileCache>(cacheName, m_database.get(), std::make_unique<SessionGroupStore>(m_session),
                                          &m_storage);
  }
  return cache;
}

// The limit takes effect in memory before any record is touched, so it stays in force even when
// storing it fails. A record that cannot be read is logged and ends the call quietly, while a
// failed save throws.
void ZrFileCacheRegistry::setLimit(const std::wstring& cacheName, int64_t limit, bool save) {
  ZR_LOG(cacheRegistryLog(), ZR_LOG_DEBUG2,
         L"ZrFileCacheManager::setCacheLimit_nomutex :  cache name=" << cacheName << L"  cache size=" << limit
                                                                     << L" bupdateSaved=" << (save ? 1 : 0));
  get(cacheName).setLimit(limit);
  if (!save) return;
  const ZrDsId path = limitDsId(cacheName);
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_session.getObject(object, path);
  std::unique_ptr<ZrCacheLimit> record;
  if (status == ZrVolume::OK) {
    auto* stored = dynamic_cast<ZrCacheLimit*>(object.get());
    if (stored == nullptr) {
      ZR_LOG_LOC(cacheRegistryLog(), ZR_LOG_ERROR, L"Could not retrieve saved cache limit");
      return;
    }
    // Ownership moves after the cast has been checked, so an object of another type is still freed
    // by its unique_ptr.
    object.release();
    record.reset(stored);
  } else if (status == ZrVolume::NOT_FOUND) {
    // No limit has been stored for this name yet, so a new record is set up with the name that
    // readSavedLimits later uses to find the cache.
    record = std::make_unique<ZrCacheLimit>();
    record->setName(cacheName);
    record->setDsId(path);
  } else {
    ZR_LOG_LOC(cacheRegistryLog(), ZR_LOG_ERROR, L"Could not retrieve saved cache limit");
    return;
  }
  record->setLimit(limit);
  if (m_session.saveObject(*record) != ZrVolume::OK) {
    ZR_LOG_LOC(cacheRegistryLog(), ZR_LOG_ERROR, L"Could not save cache limit");
    throw ZrVolumeException(L"Could not save cache limit");
  }
}

void ZrFileCacheRegistry::readSavedLimits() {
  ZrCollectingQueryListener listener(&m_session);
  ZrQuery query(&m_session);
  ZrDsIdManager* ids = ZrDsIdManager::instance();
  ZrDsId root;
  ids->getWorkingDsId(root, ids->getRootBucket());
  query.setPath(root);
  query.setName(L"readSavedCacheLimits");
  query.addTest(ZrObjectType(kCacheLimitRecordTypePath), nullptr);
  query.execute(&listener, ZrQuery::kNotifyLive);
  for (std::unique_ptr<ZrDatastoreObject>& object : listener.take()) {
    auto* limit = dynamic_cast<ZrCacheLimit*>(object.get());
    if (limit == nullptr) continue;
    ZR_LOG(cacheRegistryLog(), ZR_LOG_DEBUG2,
           L"ZrCacheLimitListener::handleUpdate :  cache name=" << limit->getName() << L"  cache size="
                                                                << limit->getLimit() << L" bupdateSaved=" << 0);
    // The value has just come from its record, so save is false and nothing is written back. A
    // name without a cache gets one here, because setLimit goes through get.
    setLimit(limit->getName(), limit->getLimit(), false);
  }
}

// The copied pointers keep each cache alive while the caller walks the list, even if resetCaches
// runs meanwhile. Names whose pointer is empty after a reset are left out.
ZrFileCacheRegistry::CacheList ZrFileCacheRegistry::snapshot() {
  ZrMutexLock lock(m_lock);
  CacheList caches;
  for (const auto& [name, cache] : m_caches) {
    if (cache) caches.emplace_back(name, cache);
  }
  return caches;
}

void ZrFileCacheRegistry::initFromDb() {
  ZR_LOG(cacheRegistryLog(), ZR_LOG_DEBUG2, L"initializing caches from filecache db");
  for (const auto& [name, cache] : snapshot()) cache->initFromDb();
}

// One failing cache does not stop the others from being cleaned; the result is kCleanupFailed if
// at least one failed, otherwise 0.
int ZrFileCacheRegistry::cleanup(int64_t maxAgeSecs) {
  int result = 0;
  for (const auto& [name, cache] : snapshot()) {
    if (cache->cleanup(maxAgeSecs) != 0) {
      ZR_LOG_LOC(cacheRegistryLog(), ZR_LOG_ERROR, L"cacheCleanup: failed to cleanup cache " << name);
      result = ZrFileCacheManager::kCleanupFailed;
    }
  }
  return result;
}

void ZrFileCacheRegistry::audit(ZrAuditDump& dump) {
  for (const auto& [name, cache] : snapshot()) cache->audit(dump);
}

void ZrFileCacheRegistry::resetCaches() {
  std::map<std::wstring, std::shared_ptr<ZrFileCache>> caches;
  {
    ZrMutexLock lock(m_lock);
    // The names stay in m_caches with empty pointers, which snapshot skips and hold fills again at
    // the next request.
    for (auto& [name, cache] : m_caches) caches[name] = std::move(cache);
  }
  // The caches end here (or with the last snapshot that holds one), without
  // the lock.
}

bool ZrFileCacheRegistry::isReleased(const ZrPath& path) {
  ZrMutexLock lock(m_lock);
  return m_released.count(path) != 0;
}

void ZrFileCacheRegistry::markReleased(const ZrPath& path) {
  ZrMutexLock lock(m_lock);
  m_released.insert(path);
}

// Test and removal are one step under the lock, so of two callers racing on the same path just one
// gets true.
bool ZrFileCacheRegistry::unmarkReleased(const ZrPath& path) {
  ZrMutexLock lock(m_lock);
  return m_released.erase(path) != 0;
}

std::set<ZrPath> ZrFileCacheRegistry::released() {
  ZrMutexLock lock(m_lock);
  return m_released;
}
