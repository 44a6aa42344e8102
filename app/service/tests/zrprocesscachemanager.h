#pragma once
// The file cache side of a client for the service's integration tests and
// the download queue benchmark:
//
// - ProcessCacheManager: the process's file cache manager (the one a file
//   channel reports downloads to) working on one client for its lifetime:
//   the client volume mounted at "/" in the process's volume manager, a
//   local storage provider over the client's folder in the process's
//   storage manager, the manager enabled and started with one cache of the
//   given limit. Its end stops the manager, forgets its caches and tables,
//   and stops the volume manager (every mount goes) and clears the storage
//   manager's providers.
// - FileRefs: a file reference listener that keeps every reference and
//   error it is handed, by group path, while a test waits for a count.
//
// Thread safety: made and ended on one thread. FileRefs is fed on its own
// task group and read from any thread. One ProcessCacheManager at a time per
// process.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filecachemanager/zrfileref.h"
#include "filecachemanager/zrfilereflistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "object/zrobject.h"
#include "platform/zrmutex.h"
#include "session/zrvolumemanager.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace zrtest {

inline constexpr wchar_t kProcessRootPath[] = L"/";

class ProcessCacheManager {
 public:
  ProcessCacheManager(ZrVolume& volume, const std::string& folder, const std::wstring& cacheName, int64_t limit) {
    ZrVolumeManager::instance()->mountVolume(ZrDsId(kProcessRootPath), &volume);
    auto local = std::make_unique<ZrLocalStorageProvider>();
    local->addFileServer(ZrPath(zr::fromNarrow(folder)));
    ZrStorageManager::instance()->registerProvider(std::move(local));
    ZrFileCacheManager* manager = ZrFileCacheManager::instance();
    manager->setEnabled(true);
    manager->start();
    manager->setCacheLimit(cacheName, limit);
  }
  ~ProcessCacheManager() {
    ZrFileCacheManager* manager = ZrFileCacheManager::instance();
    manager->stop();
    manager->cleanup();
    manager->setEnabled(false);
    ZrStorageManager::instance()->clearProviders();
    ZrVolumeManager::instance()->stop();
  }
  ProcessCacheManager(const ProcessCacheManager&) = delete;
  ProcessCacheManager& operator=(const ProcessCacheManager&) = delete;
};

class FileRefs : public ZrFileRefListener {
 public:
  FileRefs() : ZrFileRefListener(nullptr) {}
  ~FileRefs() override { shutdown(); }

  void handleReference(std::unique_ptr<ZrFileRef> ref) override {
    ZrMutexLock lock(m_lock);
    const ZrDsId path = ref->getGroup() != nullptr ? ref->getGroup()->getDsId() : ZrDsId();
    m_refs[path] = std::move(ref);
    ++m_answers;
    m_changed.notify_all();
  }
  void handleError(std::unique_ptr<ZrObject> object, const wchar_t*) override {
    ZrMutexLock lock(m_lock);
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    m_errors.push_back(group != nullptr ? group->getDsId() : ZrDsId());
    ++m_answers;
    m_changed.notify_all();
  }

  // Waits until count answers (references and errors) came, at most
  // bound.
  bool waitFor(size_t count, std::chrono::seconds bound = kWaitUntilBound) {
    return waitUntilOn(m_lock, m_changed, bound, [&] {
      ZrMutexLock lock(m_lock);
      return m_answers >= count;
    });
  }
  size_t answers() {
    ZrMutexLock lock(m_lock);
    return m_answers;
  }
  // The stored key of the version the reference of path names; "" without
  // one.
  std::wstring storageKey(const ZrDsId& path, const std::wstring& key) {
    ZrMutexLock lock(m_lock);
    const auto found = m_refs.find(path);
    if (found == m_refs.end() || found->second->getGroup() == nullptr) return L"";
    const ZrFileInfo* version = found->second->getGroup()->getFileInfoByKey(key.c_str());
    return version != nullptr ? version->getStorageKey() : L"";
  }
  std::vector<ZrDsId> errors() {
    ZrMutexLock lock(m_lock);
    return m_errors;
  }
  // Gives every reference back (before the manager forgets its caches).
  void releaseAll() {
    ZrMutexLock lock(m_lock);
    m_refs.clear();
  }

 private:
  ZrMutex m_lock;
  std::condition_variable m_changed;
  std::map<ZrDsId, std::unique_ptr<ZrFileRef>> m_refs ZR_GUARDED_BY(m_lock);
  std::vector<ZrDsId> m_errors ZR_GUARDED_BY(m_lock);
  size_t m_answers ZR_GUARDED_BY(m_lock) = 0;
};

}  // namespace zrtest
