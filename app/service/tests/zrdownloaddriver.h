#pragma once
// The download side of a client as the sync manager runs it, for the
// service's integration tests and the download queue benchmark, with what
// they need around it:
//
// - DownloadDriver: a standing query over the client volume's file groups
//   with a version marked for download (present on the server, no local
//   copy, download_requested); each such version is handed to the client
//   file channel's downloadFromServer, as the sync manager's download
//   request handling does. The file cache manager marks the versions; the
//   channel reports the outcome back to it.
// - ProcessCacheManager: the process's file cache manager (the one the
//   file channel reports to) working on one client for its lifetime: the
//   client volume mounted at "/" in the process's volume manager, a local
//   storage provider over the client's folder in the process's storage
//   manager, the manager enabled and started with one cache of the given
//   limit. Its end stops the manager, forgets its caches and tables, and
//   stops the volume manager (every mount goes) and clears the storage
//   manager's providers.
// - FileRefs: a file reference listener that keeps every reference and
//   error it is handed, by group path, while a test waits for a count.
//
// Thread safety: a driver is made and ended on one thread; its query's
// notifications run on the query listener's task group. FileRefs is fed on
// its own task group and read from any thread. One ProcessCacheManager at a
// time per process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filecachemanager/zrfileref.h"
#include "filecachemanager/zrfilereflistener.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupqueries.h"
#include "filegroup/zrfileinfo.h"
#include "login/zrauthtoken.h"
#include "object/zrobject.h"
#include "query/zrmapop.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "record/zrobjecttype.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace zrtest {

class DownloadDriver {
 public:
  static constexpr wchar_t kRootPath[] = L"/";
  static constexpr wchar_t kFileGroupType[] = L"ZrFileGroup.ZrDatastoreObject";
  static constexpr char kGlobalMap[] = "global_map";
  static constexpr wchar_t kQueryName[] = L"DownloadDriver";

  DownloadDriver(ZrVolume& volume, ZrFileChannel& channel)
      : m_session(&volume, ZrThreadTaskManager::getDefault()), m_listener(*this, &m_session), m_channel(channel) {
    ZrAuthToken token;
    token.setUserId(0);
    token.setRoles(ZrAuthToken::kSuperUserRole);
    m_session.open(token);
    m_query = std::make_unique<ZrQuery>(&m_session, ZrDsId(kRootPath), 0);
    m_query->setName(kQueryName);
    m_query->addTest(ZrObjectType(kFileGroupType),
                     std::make_unique<ZrMapOp>(kGlobalMap, makePendingDownloadVersionTest()));
    m_query->open(&m_listener, ZrQuery::kNotifyLive, false);
  }
  // The query closes first: no notification reaches the channel after.
  ~DownloadDriver() {
    m_query->close();
    m_listener.shutdown();
    m_session.close();
  }
  DownloadDriver(const DownloadDriver&) = delete;
  DownloadDriver& operator=(const DownloadDriver&) = delete;

  // How many downloads were handed to the channel.
  int64_t requested() const { return m_requested.load(); }

 private:
  class Listener : public ZrQueryListener {
   public:
    Listener(DownloadDriver& driver, ZrQuerySession* session) : ZrQueryListener(session), m_driver(driver) {}
    using ZrQueryListener::handleUpdate;
    void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
      auto* group = dynamic_cast<ZrFileGroup*>(object.get());
      if (group == nullptr) return;
      object.release();
      m_driver.download(std::unique_ptr<ZrFileGroup>(group));
    }

   private:
    DownloadDriver& m_driver;
  };

  // Each version of the group marked for download goes to the channel with
  // a group of its own.
  void download(std::unique_ptr<ZrFileGroup> group) {
    std::vector<std::wstring> keys;
    for (const auto& [key, version] : group->getGlobalMap()) {
      if (version.isDownloadRequested() && version.isPresentOnServer() && !version.hasLocalCopy()) {
        keys.push_back(key);
      }
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      std::unique_ptr<ZrFileGroup> own;
      if (i + 1 == keys.size()) {
        own = std::move(group);
      } else {
        std::unique_ptr<ZrDatastoreObject> copy = group->clone();
        own.reset(dynamic_cast<ZrFileGroup*>(copy.release()));
      }
      ++m_requested;
      m_channel.downloadFromServer(std::move(own), keys[i]);
    }
  }

  ZrDatastoreSession m_session;
  Listener m_listener;
  ZrFileChannel& m_channel;
  std::unique_ptr<ZrQuery> m_query;
  std::atomic<int64_t> m_requested{0};
};

class ProcessCacheManager {
 public:
  ProcessCacheManager(ZrVolume& volume, const std::string& folder, const std::wstring& cacheName, int64_t limit) {
    ZrVolumeManager::instance()->mountVolume(ZrDsId(DownloadDriver::kRootPath), &volume);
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
    std::lock_guard<std::mutex> lock(m_lock);
    const ZrDsId path = ref->getGroup() != nullptr ? ref->getGroup()->getDsId() : ZrDsId();
    m_refs[path] = std::move(ref);
    ++m_answers;
    m_changed.notify_all();
  }
  void handleError(std::unique_ptr<ZrObject> object, const wchar_t*) override {
    std::lock_guard<std::mutex> lock(m_lock);
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    m_errors.push_back(group != nullptr ? group->getDsId() : ZrDsId());
    ++m_answers;
    m_changed.notify_all();
  }

  // Waits until count answers (references and errors) came, at most
  // bound.
  bool waitFor(size_t count, std::chrono::seconds bound = kWaitUntilBound) {
    return waitUntilOn(m_lock, m_changed, bound, [&] {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_answers >= count;
    });
  }
  size_t answers() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_answers;
  }
  // The stored key of the version the reference of path names; "" without
  // one.
  std::wstring storageKey(const ZrDsId& path, const std::wstring& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_refs.find(path);
    if (found == m_refs.end() || found->second->getGroup() == nullptr) return L"";
    const ZrFileInfo* version = found->second->getGroup()->getFileInfoByKey(key.c_str());
    return version != nullptr ? version->getStorageKey() : L"";
  }
  std::vector<ZrDsId> errors() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_errors;
  }
  // Gives every reference back (before the manager forgets its caches).
  void releaseAll() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_refs.clear();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<ZrDsId, std::unique_ptr<ZrFileRef>> m_refs;
  std::vector<ZrDsId> m_errors;
  size_t m_answers = 0;
};

}  // namespace zrtest
