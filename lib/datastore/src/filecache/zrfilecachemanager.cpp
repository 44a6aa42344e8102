/*
 * Owns the named file caches of the process and passes download outcomes on to observers. A cache
 * is made when its name is first asked for and is handed out by reference. The notify calls copy
 * the observer under the manager's lock and run it after the lock is released, so an observer may
 * call back into the manager or replace itself. One observer gets failures given by group path,
 * the other gets outcomes that carry the group.
 */
#include "filecache/zrfilecachemanager.h"

#include <utility>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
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

// An unknown name gets an empty map slot that is filled at once. The cache lives on the heap, so
// the returned reference stays good when the map grows, for as long as the entry exists.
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
  // getCache takes m_lock again, so the mutex has to be recursive. The cache's own lock is taken
  // inside the manager's, and code holding a cache's lock must not call the manager, or the order
  // would be reversed. An unknown version or cache name has no effect on any count.
  getCache(cacheName).removeReference(groupPath, key);
}

// Reaches m_downloadFailedObserver only; the overload that takes a group reaches the outcome
// observer instead.
void ZrFileCacheManager::notifyDownloadFailed(const ZrDsId& groupPath, const std::wstring& key, int32_t status) {
  DownloadFailedObserver observer;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
           L"notifyDownloadFailed: " << groupPath.getPath() << L":" << key << L" status " << status);
    // The call below uses this copy, so an observer may still be running after
    // setDownloadFailedObserver has replaced it.
    observer = m_downloadFailedObserver;
  }
  if (observer) observer(groupPath, key, status);
}

// Returns the observer set before, so that the caller can put it back later.
ZrFileCacheManager::DownloadFailedObserver ZrFileCacheManager::setDownloadFailedObserver(
    DownloadFailedObserver observer) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::swap(observer, m_downloadFailedObserver);
  return observer;
}

// Runs the observer on the calling thread and returns when it is done, so the plain pointers in
// the outcome have to last only for this call.
void ZrFileCacheManager::tellOutcome(const DownloadOutcome& outcome) {
  DownloadOutcomeObserver observer;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    observer = m_downloadOutcomeObserver;
  }
  if (observer) observer(outcome);
}

// Takes the group over and destroys it on return. The observer sees it through a plain pointer and
// must copy what it wants to keep.
void ZrFileCacheManager::notifyDownloadComplete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group) {
  // A null group is accepted: the log shows an empty path and the outcome carries a null pointer.
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"notifyDownloadComplete: " << (group ? group->getDsId().getPath() : std::wstring()) << L":" << key);
  DownloadOutcome outcome;
  outcome.kind = DownloadOutcome::Kind::kComplete;
  outcome.key = key;
  outcome.group = group.get();
  tellOutcome(outcome);
}

// The caller decides what is fatal: failDownloadOnChannel passes false for kTemporarySystemError
// and true for any other code.
void ZrFileCacheManager::notifyDownloadFailed(const std::wstring& key, std::unique_ptr<ZrFileGroup> group, bool fatal,
                                              int32_t status) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"notifyDownloadFailed: " << (group ? group->getDsId().getPath() : std::wstring()) << L":" << key
                                   << L" status " << status << (fatal ? L" (fatal)" : L""));
  DownloadOutcome outcome;
  outcome.kind = DownloadOutcome::Kind::kFailed;
  outcome.key = key;
  outcome.group = group.get();
  outcome.fatal = fatal;
  outcome.status = status;
  tellOutcome(outcome);
}

// In notifyDownloadTransferComplete the version is a copy made before the group was saved. Like
// the group, it lives only until this call returns.
void ZrFileCacheManager::notifyDownloadVersionObsolete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group,
                                                       std::unique_ptr<ZrFileInfo> version) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"notifyDownloadVersionObsolete: " << (group ? group->getDsId().getPath() : std::wstring()) << L":" << key);
  DownloadOutcome outcome;
  outcome.kind = DownloadOutcome::Kind::kVersionObsolete;
  outcome.key = key;
  outcome.group = group.get();
  outcome.version = version.get();
  tellOutcome(outcome);
}

ZrFileCacheManager::DownloadOutcomeObserver ZrFileCacheManager::setDownloadOutcomeObserver(
    DownloadOutcomeObserver observer) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::swap(observer, m_downloadOutcomeObserver);
  return observer;
}
