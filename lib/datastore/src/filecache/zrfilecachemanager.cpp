#include "filecache/zrfilecachemanager.h"

#include <utility>

#include "dsid/zrdsid.h"
#include "log/zrlog.h"

namespace {

ZrLogger* managerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.cache_manager");
  return s_log;
}

}  // namespace

ZrFileCacheManager* ZrFileCacheManager::instance() {
  // Never destroyed: references may be released by threads still running at exit.
  static ZrFileCacheManager* const s_manager = new ZrFileCacheManager();
  return s_manager;
}

ZrFileCache& ZrFileCacheManager::getCache(const std::wstring& cacheName) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::unique_ptr<ZrFileCache>& cache = m_caches[cacheName];
  if (!cache) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"Creating file cache: " << cacheName);
    cache = std::make_unique<ZrFileCache>(cacheName);
  }
  return *cache;
}

void ZrFileCacheManager::removeReference(const std::wstring& cacheName, const ZrDsId& groupPath,
                                         const std::wstring& key) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"removeReference: " << groupPath.getPath() << L":" << key << L" from cache " << cacheName);
  getCache(cacheName).removeReference(groupPath, key);
}

void ZrFileCacheManager::notifyDownloadFailed(const ZrDsId& groupPath, const std::wstring& key, int32_t status) {
  DownloadFailedObserver observer;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"notifyDownloadFailed: " << groupPath.getPath() << L":" << key << L" status " << status);
    observer = m_downloadFailedObserver;
  }
  if (observer) observer(groupPath, key, status);
}

ZrFileCacheManager::DownloadFailedObserver ZrFileCacheManager::setDownloadFailedObserver(
    DownloadFailedObserver observer) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::swap(observer, m_downloadFailedObserver);
  return observer;
}
