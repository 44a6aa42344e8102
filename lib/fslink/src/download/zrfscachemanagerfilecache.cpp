/*
 * Passes the download code's file cache calls on to the cache manager, filling in arguments that
 * callers don't choose. It keeps no request state of its own, so results come straight from the
 * manager.
 */
#include "download/zrfscachemanagerfilecache.h"

#include <utility>

#include "dsid/zrdsid.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filecachemanager/zrfileref.h"
#include "storageprovider/zrstoragemanager.h"
#include "upload/zrfssyncstorageprovider.h"
#include "util/zrpath.h"

// A null argument selects the shared instance, which is only asked for in that case.
ZrFsCacheManagerFileCache::ZrFsCacheManagerFileCache(ZrFileCacheManager* cache, ZrStorageManager* storage)
    : m_cache(cache != nullptr ? *cache : *ZrFileCacheManager::instance()),
      m_storage(storage != nullptr ? *storage : *ZrStorageManager::instance()) {}

bool ZrFsCacheManagerFileCache::getFileReference(ZrFileRefListener* listener, const ZrDsId& id, const std::wstring& key,
                                                 const std::wstring& cacheName, uint32_t priority) {
  return m_cache.getFileReference(listener, id, key, cacheName, priority, true, nullptr, false);
}

bool ZrFsCacheManagerFileCache::getCachedFileReference(const ZrDsId& id, std::unique_ptr<ZrFileRef>& ref,
                                                       const std::wstring& key, bool& needsRelease) {
  return m_cache.getCachedFileReference(id, ref, key, needsRelease);
}

bool ZrFsCacheManagerFileCache::cancelFileRefListener(const ZrDsId& id, const std::wstring& key,
                                                      ZrFileRefListener* listener) {
  // ZrFsDownloadListener stops withdrawing a version's requests at the first false.
  return m_cache.cancelFileRefListener(id, key, listener);
}

void ZrFsCacheManagerFileCache::reprioritizeDownload(const ZrDsId& id, const std::wstring& key, uint32_t priority) {
  m_cache.reprioritizeDownload(id, key, priority);
}

bool ZrFsCacheManagerFileCache::isRetryingDownload(const ZrDsId& id, const std::wstring& key) {
  // One recorded retry is enough: with a count of 1 handleError may ask again and keep its entry,
  // with 0 it ends the download.
  return m_cache.getRetryCount(id, key) > 0;
}

int ZrFsCacheManagerFileCache::releaseFile(std::unique_ptr<ZrFileRef> ref, const std::wstring& path) {
  // The reference is taken by value and moved on, so the caller has given it up even when the
  // returned status is a failure.
  return m_cache.releaseFile(m_storage.getProvider(ZrFsSyncStorageProvider::kName), std::move(ref), ZrPath(path, L'/'));
}

int ZrFsCacheManagerFileCache::moveToCache(const std::wstring& key, ZrFileGroup& group, const std::wstring& cacheName,
                                           const ZrPath& source) {
  return m_cache.moveToCache(key, group, cacheName, &source);
}
