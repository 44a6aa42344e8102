#pragma once
// A client of the real nimbulark-service that stores, publishes, pushes and
// downloads file versions over a file channel of its own, for the service's
// integration tests and the transfer benchmark: FileClient (a RemoteClient
// with a store of its own), the upload and download outcomes it hears of,
// and the seeded bytes its versions hold.
//
// Thread safety: one thread drives a client; outcomes are told on the
// channel's and the cache manager's threads.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfileuploadoutcomelistener.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrtest {

// The key of the one version each group holds.
inline constexpr wchar_t kVersionKey[] = L"!1_1";
// The bytes a file is written and compared in.
inline constexpr size_t kBlock = size_t{4} << 20;
// How long a whole batch of transfers may take before a wait gives up.
inline constexpr std::chrono::minutes kTransferBound{20};

inline ZrAuthToken tokenFor(int32_t userId) {
  ZrAuthToken token;
  token.setUserId(userId);
  return token;
}

// The bytes of file `seed` at `offset`: a fixed pseudo-random stream.
inline void fillBlock(uint64_t seed, uint64_t offset, uint8_t* out, size_t length) {
  for (size_t i = 0; i < length; i += 8) {
    uint64_t z = (seed << 40) + (offset + i) / 8 + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(out + i, &z, std::min<size_t>(8, length - i));
  }
}

inline std::string pathOfKey(const std::wstring& key) {
  ZrPath path;
  ZrStorageManager::storageKeyToPath(path, key);
  return zr::toNarrow(path.getPath());
}

// True when the file at path holds exactly the bytes of seed and size.
inline bool holdsBytes(const std::string& path, uint64_t seed, int64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in || static_cast<int64_t>(std::filesystem::file_size(path)) != size) return false;
  std::vector<uint8_t> want(kBlock);
  std::vector<char> got(kBlock);
  for (int64_t at = 0; at < size; at += kBlock) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, size - at));
    fillBlock(seed, at, want.data(), n);
    if (!in.read(got.data(), static_cast<std::streamsize>(n)) || std::memcmp(want.data(), got.data(), n) != 0) {
      return false;
    }
  }
  return true;
}

// Outcomes by group path: those completed and those failed with their
// codes, told on any thread while the test waits for a count of them.
class OutcomeTally {
 public:
  bool waitFor(size_t count) {
    return waitUntilOn(m_lock, m_changed, kTransferBound, [&] {
      ZrMutexLock lock(m_lock);
      return m_completed.size() + m_failed.size() >= count;
    });
  }
  size_t completed() {
    ZrMutexLock lock(m_lock);
    return m_completed.size();
  }
  std::set<ZrDsId> completedPaths() {
    ZrMutexLock lock(m_lock);
    return m_completed;
  }
  std::map<ZrDsId, int32_t> failed() {
    ZrMutexLock lock(m_lock);
    return m_failed;
  }
  // Every outcome told, a path told twice counted twice.
  size_t reports() {
    ZrMutexLock lock(m_lock);
    return m_reports;
  }
  bool waitForReports(size_t count) {
    return waitUntilOn(m_lock, m_changed, kTransferBound, [&] {
      ZrMutexLock lock(m_lock);
      return m_reports >= count;
    });
  }

 protected:
  void recordCompleted(const ZrDsId& groupPath) {
    ZrMutexLock lock(m_lock);
    m_completed.insert(groupPath);
    ++m_reports;
    m_changed.notify_all();
  }
  void recordFailed(const ZrDsId& groupPath, int32_t status) {
    ZrMutexLock lock(m_lock);
    m_failed[groupPath] = status;
    ++m_reports;
    m_changed.notify_all();
  }

 private:
  ZrMutex m_lock;
  std::condition_variable m_changed;
  std::set<ZrDsId> m_completed ZR_GUARDED_BY(m_lock);
  std::map<ZrDsId, int32_t> m_failed ZR_GUARDED_BY(m_lock);
  size_t m_reports ZR_GUARDED_BY(m_lock) = 0;
};

// The upload outcomes a client's channel reports, by group path.
class Outcomes : public ZrFileUploadOutcomeListener, public OutcomeTally {
 public:
  void uploadCompleted(const ZrDsId& groupPath, const std::wstring&, ZrFileChannel*) override {
    recordCompleted(groupPath);
  }
  void uploadFailed(const std::wstring&, const ZrDsId& groupPath, int32_t code, ZrFileChannel*) override {
    recordFailed(groupPath, code);
  }
};

// One client with a store of its own and a file channel to the service.
class FileClient {
 public:
  // databaseFolder: where the client volume's database is kept ("": a
  // folder of the client's own, gone with it); user: who logs in (the
  // service's test user unless given).
  FileClient(const ServiceProcess& service, const std::string& password, const std::string& folder,
             const std::string& databaseFolder = "", const std::wstring& user = zr::fromNarrow(kServiceTestUser))
      : m_service(service), m_remote(service, user, password, databaseFolder) {
    std::filesystem::create_directories(folder);
    auto local = std::make_unique<ZrLocalStorageProvider>();
    local->addFileServer(ZrPath(zr::fromNarrow(folder)));
    m_storage.registerProvider(std::move(local));
  }
  ~FileClient() {
    if (m_channel != nullptr) m_channel->setUploadOutcomeListener(nullptr);
  }

  // The client volume, then a file channel of the client's own.
  void open() {
    ASSERT_TRUE(waitUntil([&] { return m_remote.allOpen(); }));
    userId = m_remote.userId();
    ASSERT_GT(userId, 0);
    m_remote.openVolume(userId);
    connectChannel();
  }
  void connectChannel() {
    auto channel = std::make_unique<ZrFileChannel>(ZrFileChannel::End::kClient);
    channel->setVolume(&m_remote.volume());
    channel->setStorageManager(&m_storage);
    channel->setUploadOutcomeListener(&outcomes);
    m_channel = &m_remote.open(m_service.tlsPort(), std::move(channel));
    ASSERT_TRUE(waitUntil([&] { return m_channel->getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  }

  // A group of the user holding version kVersionKey of the given bytes,
  // stored in this client's store; returns the group with the version's
  // storage key, sizes and Merkle hash set.
  std::unique_ptr<ZrFileGroup> storeVersion(const std::wstring& leaf, uint64_t seed, int64_t size) {
    auto group = std::make_unique<ZrFileGroup>();
    group->setDsId(recordPath(userId, leaf));
    group->getGlobalMap()[kVersionKey] = ZrFileInfo();
    group->setLastKey(kVersionKey);
    std::wstring key;
    std::wstring storageClass;
    EXPECT_EQ(m_storage.createStorageKey(*group, kVersionKey, nullptr, key, storageClass, nullptr), 0);
    ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    {
      const std::string path = pathOfKey(key);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::vector<uint8_t> block(kBlock);
      for (int64_t at = 0; at < size; at += kBlock) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, size - at));
        fillBlock(seed, at, block.data(), n);
        hasher.update(block.data(), n);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      }
    }
    const ZrHashBlock root = hasher.finish();
    ZrFileInfo& version = group->getGlobalMap()[kVersionKey];
    version.setTotalSize(size);
    version.setLocalSize(size);
    version.setStorageKey(key);
    version.setStorageClass(storageClass);
    version.setHaveLocalCopy(true);
    version.setFileHashEx(std::make_unique<ZrMerkleTreeFileHash>(root.bytes.get(), root.length).get());
    return group;
  }

  // Saves the group on the service as the sync would: without the fields
  // that only this client's replica keeps.
  int32_t publish(ZrFileGroup& group) {
    std::unique_ptr<ZrDatastoreObject> copy = group.clone();
    auto& shared = dynamic_cast<ZrFileGroup&>(*copy);
    for (auto& [key, version] : shared.getGlobalMap()) forgetLocalCopy(version);
    return m_remote.remote().saveRecord(tokenFor(userId), shared.getRecord(), 0);
  }

  // The group as the service holds it, kept in this client's volume
  // without a local copy, as the sync brings a new version down.
  std::unique_ptr<ZrFileGroup> fetch(const ZrDsId& path) {
    std::unique_ptr<ZrRecord> record;
    const int32_t got = m_remote.remote().getRecord(tokenFor(userId), path, record);
    if (got != ZrVolume::OK || !record) {
      ADD_FAILURE() << "the service's group at " << zr::toNarrow(path.getPath()) << ": status " << got;
      return nullptr;
    }
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group == nullptr) return nullptr;
    // A new record of this client's replica with the service's versions.
    auto owned = std::make_unique<ZrFileGroup>();
    owned->setDsId(group->getDsId());
    owned->setLastKey(group->getLastKey());
    for (auto& [key, version] : group->getGlobalMap()) {
      owned->getGlobalMap()[key] = version;
      forgetLocalCopy(owned->getGlobalMap()[key]);
    }
    const int32_t saved = m_remote.volume().saveRecord(tokenFor(userId), owned->getRecord(), 0);
    if (saved != ZrVolume::OK) {
      ADD_FAILURE() << "the client's save of " << zr::toNarrow(path.getPath()) << ": status " << saved;
      return nullptr;
    }
    return owned;
  }

  // The object the service holds at path, read as T; null when it holds
  // none or another type.
  template <class T>
  std::unique_ptr<T> serviceObject(const ZrDsId& path) {
    std::unique_ptr<ZrRecord> record;
    if (m_remote.remote().getRecord(tokenFor(userId), path, record) != ZrVolume::OK || !record) return nullptr;
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    T* typed = dynamic_cast<T*>(object.get());
    if (typed == nullptr) return nullptr;
    object.release();
    return std::unique_ptr<T>(typed);
  }
  // Waits until the service's differential sync request is in a state
  // other than from (within bound); that state, or -1.
  int32_t awaitDiffSyncStateAfter(const ZrDsId& request, int32_t from,
                                  std::chrono::milliseconds bound = kWaitUntilBound) {
    int32_t state = -1;
    waitUntil(
        [&] {
          std::unique_ptr<ZrDiffSyncRequest> stored = serviceObject<ZrDiffSyncRequest>(request);
          state = stored ? stored->getState() : -1;
          return state != from;
        },
        bound);
    return state;
  }

  // Where this client stores the version now, or "" when it has none.
  std::wstring storedKey(const ZrDsId& path) {
    std::unique_ptr<ZrRecord> record;
    if (m_remote.volume().getRecord(tokenFor(userId), path, record) != ZrVolume::OK || !record) return L"";
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group == nullptr) return L"";
    auto found = group->getGlobalMap().find(kVersionKey);
    if (found == group->getGlobalMap().end() || !found->second.hasLocalCopy()) return L"";
    return found->second.getStorageKey();
  }

  ZrFileChannel& channel() { return *m_channel; }
  ZrStorageManager& storage() { return m_storage; }
  RemoteClient& remote() { return m_remote; }

  int32_t userId = -1;
  Outcomes outcomes;

 private:
  static void forgetLocalCopy(ZrFileInfo& version) {
    version.setStorageKey(L"");
    version.setStorageClass(L"");
    version.setLocalSize(-1);
    version.setHaveLocalCopy(false);
  }

  const ServiceProcess& m_service;
  RemoteClient m_remote;
  ZrStorageManager m_storage;
  ZrFileChannel* m_channel = nullptr;
};

// The download outcomes the file cache manager hears of, by group path.
class Downloads : public OutcomeTally {
 public:
  Downloads() {
    m_previous = ZrFileCacheManager::instance()->setDownloadOutcomeObserver(
        [this](const ZrFileCacheManager::DownloadOutcome& outcome) {
          const ZrDsId path = outcome.group != nullptr ? outcome.group->getDsId() : ZrDsId();
          if (outcome.kind == ZrFileCacheManager::DownloadOutcome::Kind::kComplete) {
            recordCompleted(path);
          } else {
            recordFailed(path, outcome.status);
          }
        });
    m_previousFailed = ZrFileCacheManager::instance()->setDownloadFailedObserver(
        [this](const ZrDsId& groupPath, const std::wstring&, int32_t status) { recordFailed(groupPath, status); });
  }
  ~Downloads() {
    ZrFileCacheManager::instance()->setDownloadOutcomeObserver(m_previous);
    ZrFileCacheManager::instance()->setDownloadFailedObserver(m_previousFailed);
  }

 private:
  ZrFileCacheManager::DownloadOutcomeObserver m_previous;
  ZrFileCacheManager::DownloadFailedObserver m_previousFailed;
};

// The real service in a folder of its own and two clients of its user, a
// pusher and a puller, whose stores read each other's files as one
// machine's stores do; for benchmarks that move files between them. start
// brings them up; stop (also at destruction) ends the clients, then the
// service.
class ServiceClients {
 public:
  ServiceClients() = default;
  ~ServiceClients() { stop(); }
  ServiceClients(const ServiceClients&) = delete;
  ServiceClients& operator=(const ServiceClients&) = delete;

  // Starts the service and opens both clients; false, with the service's
  // error output in error, when the service did not start.
  bool start(std::string& error) {
    prepareServiceClients();
    if (!service.start({"--port", "0"}, {{"XDG_DATA_HOME", home.path()}}) || !service.waitReady()) {
      error = service.stderrText();
      return false;
    }
    const std::string password = printedPassword(service.stdoutText());
    pusher = std::make_unique<FileClient>(service, password, home.path("pusher"));
    puller = std::make_unique<FileClient>(service, password, home.path("puller"));
    m_stores = std::make_unique<ChainedStoredFiles>(pusher->storage(), puller->storage());
    m_stores->install();
    pusher->open();
    puller->open();
    return true;
  }
  void stop() {
    pusher.reset();
    puller.reset();
    m_stores.reset();
    service.stop();
  }

  TempDir home;
  ServiceProcess service;
  std::unique_ptr<FileClient> pusher;
  std::unique_ptr<FileClient> puller;

 private:
  std::unique_ptr<ChainedStoredFiles> m_stores;
};

// A fixture of the real service and two clients of its user, a pusher and
// a puller, whose stores read each other's files; SetUp starts them and
// TearDown ends the clients. A fixture with its own SetUp or TearDown calls
// these (TearDown after ending what the clients report to).
class TwoClientServiceTest : public ServiceTestBase {
 protected:
  void SetUp() override {
    startService(m_service);
    m_password = printedPassword(m_service.stdoutText());
    ASSERT_FALSE(m_password.empty());
    m_pusher = std::make_unique<FileClient>(m_service, m_password, m_dir.path("pusher"));
    m_puller = std::make_unique<FileClient>(m_service, m_password, m_dir.path("puller"));
    // Both clients live in this process and keep their files apart: a key
    // is read from the store that holds it.
    m_stores = std::make_unique<ChainedStoredFiles>(m_pusher->storage(), m_puller->storage());
    m_stores->install();
    ASSERT_NO_FATAL_FAILURE(m_pusher->open());
    ASSERT_NO_FATAL_FAILURE(m_puller->open());
  }
  void TearDown() override {
    m_pusher.reset();
    m_puller.reset();
    m_stores.reset();
  }

  TempDir m_dir;
  ServiceProcess m_service;
  std::string m_password;
  std::unique_ptr<FileClient> m_pusher;
  std::unique_ptr<FileClient> m_puller;
  std::unique_ptr<ChainedStoredFiles> m_stores;
};

// A fixture of the real service with a second user beside its test user,
// and one client of each: m_testUser logs in as the test user, m_otherUser
// as kOtherUser; their stores read each other's files. SetUp starts them
// and TearDown ends the clients.
class TwoUserServiceTest : public ServiceTestBase {
 protected:
  static constexpr const wchar_t* kOtherUser = zrtest::kOtherUser;
  static constexpr const char* kOtherPassword = zrtest::kOtherPassword;

  void SetUp() override {
    startService(m_service);
    const std::string password = printedPassword(m_service.stdoutText());
    ASSERT_FALSE(password.empty());
    expectCleanStop(m_service);
    ASSERT_NO_FATAL_FAILURE(addUser(kOtherUser, kOtherPassword));
    startService(m_service);
    m_testUser = std::make_unique<FileClient>(m_service, password, m_dir.path("test-user"));
    m_otherUser = std::make_unique<FileClient>(m_service, kOtherPassword, m_dir.path("other-user"), "", kOtherUser);
    m_stores = std::make_unique<ChainedStoredFiles>(m_testUser->storage(), m_otherUser->storage());
    m_stores->install();
    ASSERT_NO_FATAL_FAILURE(m_testUser->open());
    ASSERT_NO_FATAL_FAILURE(m_otherUser->open());
    ASSERT_NE(m_testUser->userId, m_otherUser->userId);
  }
  void TearDown() override {
    m_testUser.reset();
    m_otherUser.reset();
    m_stores.reset();
  }

  TempDir m_dir;
  ServiceProcess m_service;
  std::unique_ptr<FileClient> m_testUser;
  std::unique_ptr<FileClient> m_otherUser;
  std::unique_ptr<ChainedStoredFiles> m_stores;
};

}  // namespace zrtest
