// The client side of differential sync over a local volume, a local store
// and a hand-played service (the test saves the service's states into the
// volume as synced records): which versions qualify; one request per
// version however many ask, every asker told the one outcome; the delta
// made against the service's signature patches the previous version into
// the new one and goes up with the highest priority; a failed delta leaves
// no file behind and the version goes whole from then on; a request the
// service leaves alone fails after five minutes of the project clock.

#include "diffsync/zrdiffsyncmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrdatabaselistener.h"
#include "diffsync/zrdiffsynclistener.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrdiffuploadstatusentry.h"
#include "event/zrplatformevents.h"
#include "filecachemanager/zrfilereflistener.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfileremovalrequest.h"
#include "filehash/zrrsyncfile.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace zrdiffsyncmanager_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
constexpr int32_t kUser = 12;
constexpr wchar_t kOld[] = L"!7_1";
constexpr wchar_t kNew[] = L"!7_2";

std::string noise(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (char& c : data) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return data;
}

// The old version on the server, the new one of the least size that goes
// as a delta, on disk and waiting.
void makeEligible(ZrFileGroup& group) {
  group.getGlobalMap()[kOld].setPresentOnServer(true);
  ZrFileInfo& version = group.getGlobalMap()[kNew];
  version.setPreviousKey(kOld);
  version.setTotalSize(ZrDiffSyncManager::kMinimumSize);
  version.setHaveLocalCopy(true);
}

class Kept : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) override {
    records.push_back(std::move(record));
  }
  std::vector<std::unique_ptr<ZrRecord>> records;
};

class Listener : public ZrDiffSyncListener {
 public:
  Listener() : ZrDiffSyncListener(nullptr) {}
  void diffSyncComplete(bool success, const ZrDsId&, const std::wstring&) override {
    ZrMutexLock lock(m_mutex);
    m_outcomes.push_back(success);
  }
  std::vector<bool> outcomes() {
    ZrMutexLock lock(m_mutex);
    return m_outcomes;
  }

 private:
  ZrMutex m_mutex;
  std::vector<bool> m_outcomes;
};

// A local store that, once armed, cannot read delta files back.
class DeltaUnreadable : public ZrLocalStorageProvider {
 public:
  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrURLStorageTxn>& txn) override {
    if (refuse && key.find(L"delta") != std::wstring::npos) return ZrStorageException::kNotFound;
    return ZrLocalStorageProvider::createReadTxn(key, offset, txn);
  }
  std::atomic<bool> refuse{false};
};

class ZrDiffSyncManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    ZrThreadTaskManager::getDefault()->start();
    auto local = std::make_unique<DeltaUnreadable>();
    local->addFileServer(ZrPath(zr::fromNarrow(m_dir.path())));
    m_provider = local.get();
    m_storage.registerProvider(std::move(local));
    openSeeded(m_rig, m_store, kVolumeId, false, {});
    m_volumes.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
    m_session = std::make_unique<ZrDatastoreSession>(m_volumes, ZrThreadTaskManager::getDefault());
    ZrAuthToken token;
    token.setUserId(kUser);
    m_session->open(token);
  }
  void TearDown() override {
    m_manager.reset();
    m_session.reset();
    m_volumes.stop();
    m_rig.volume.reset();
  }

  void start(bool enabled = true) {
    ZrDiffSyncManager::Options options;
    options.makeSession = [this](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(m_volumes, callbacks);
    };
    options.storage = &m_storage;
    options.requireFullySynced = false;
    options.userId = [] { return kUser; };
    options.getFileReference = [this](ZrFileRefListener& listener, const ZrDsId& path, const std::wstring& key,
                                      const std::wstring&, uint32_t priority, bool, int32_t*, bool) {
      {
        ZrMutexLock lock(m_mutex);
        m_references.push_back(path.getPath() + L"/" + key + L"@" + std::to_wstring(priority));
      }
      if (m_signatureFetch == SignatureFetch::kRefused) return false;
      if (m_signatureFetch == SignatureFetch::kFails) {
        // The cache's failure hands back the group it was asked for.
        std::unique_ptr<ZrDatastoreObject> group;
        EXPECT_EQ(m_session->getObject(group, path), ZrVolume::OK);
        listener.postError(std::move(group), key);
      }
      return true;
    };
    options.postEvent = [this](ZrDiffTransferStatusEvent* event) {
      event->addRef();
      ZrMutexLock lock(m_mutex);
      // A status without its entry is recorded as -1.
      const ZrDiffUploadStatusEntry* entry = event->getEntry();
      m_events.push_back(entry != nullptr ? entry->m_state : -1);
      event->release();
    };
    m_manager = std::make_unique<ZrDiffSyncManager>(std::move(options));
    m_manager->setEnabled(enabled);
    m_manager->start();
  }

  // Stores bytes as the group's version key in the store.
  void store(ZrFileGroup& group, const std::wstring& key, const std::string& bytes) {
    ZrFileInfo& version = group.getGlobalMap()[key];
    std::wstring storageKey;
    std::wstring storageClass;
    ASSERT_EQ(m_storage.createStorageKey(group, key, nullptr, storageKey, storageClass, nullptr), 0);
    const std::string path = pathOf(storageKey);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    zrtest::writeFile(path, bytes);
    version.setTotalSize(static_cast<int64_t>(bytes.size()));
    version.setLocalSize(static_cast<int64_t>(bytes.size()));
    version.setStorageKey(storageKey);
    version.setStorageClass(storageClass);
    version.setHaveLocalCopy(true);
  }
  static std::string pathOf(const std::wstring& key) {
    ZrPath path;
    ZrStorageManager::storageKeyToPath(path, key);
    return zr::toSystemPath(path.getPath());
  }

  // A group whose old version is on the server and whose new one, of the
  // given bytes, waits for upload; saved in the volume.
  std::unique_ptr<ZrFileGroup> saveTarget(const std::wstring& name, const std::string& oldBytes,
                                          const std::string& newBytes) {
    auto group = std::make_unique<ZrFileGroup>();
    group->setDsId(ZrDsId(L"/zr/12/" + name));
    group->setName(name);
    store(*group, kOld, oldBytes);
    group->getGlobalMap()[kOld].setPresentOnServer(true);
    store(*group, kNew, newBytes);
    group->getGlobalMap()[kNew].setPreviousKey(kOld);
    group->setLastKey(kNew);
    EXPECT_EQ(m_session->saveObject(*group), ZrVolume::OK);
    return group;
  }

  // The requests in the volume.
  std::vector<std::unique_ptr<ZrDiffSyncRequest>> requests() {
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/"));
    query.addTest(ZrObjectManager::instance().getFactory(L"ZrDiffSyncRequest").getObjectType(), nullptr);
    Kept kept;
    {
      ZrReaderLock state(m_rig.volume->getStateLock());
      EXPECT_EQ(DBS_SUCCESS, m_rig.volume->getDatabase()->executeQuery(&query, &kept));
    }
    std::vector<std::unique_ptr<ZrDiffSyncRequest>> out;
    for (auto& record : kept.records) {
      auto request = std::make_unique<ZrDiffSyncRequest>();
      request->load(*record);
      out.push_back(std::move(request));
    }
    return out;
  }
  std::unique_ptr<ZrDiffSyncRequest> onlyRequest() {
    std::vector<std::unique_ptr<ZrDiffSyncRequest>> all;
    zrtest::waitUntil([&] {
      all = requests();
      return !all.empty();
    });
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? nullptr : std::move(all.front());
  }
  // The service's save of the request, changed by change. (A local save
  // cannot mark a record fully synced, which only the sync does: the
  // manager's query here leaves that mark out.)
  template <class Change>
  void serviceSaves(ZrDiffSyncRequest& request, Change change) {
    change(request);
    ASSERT_EQ(m_session->saveObject(request), ZrVolume::OK);
  }
  // The service's signature of the old version, stored as the request's
  // "signature" with state 2.
  void serviceSignsOld(ZrDiffSyncRequest& request, const ZrFileGroup& target) {
    ZrDiffSyncRequest& r = request;
    store(r, ZrDiffSyncRequest::kSignatureKey, "");
    ZrFileInfo& signature = r.getGlobalMap()[ZrDiffSyncRequest::kSignatureKey];
    const std::string path = pathOf(signature.getStorageKey());
    ASSERT_EQ(ZrRsyncFile::signature(pathOf(target.getGlobalMap().at(kOld).getStorageKey()), path),
              ZrRsyncFile::Status::kOk);
    signature.setTotalSize(static_cast<int64_t>(std::filesystem::file_size(path)));
    signature.setPresentOnServer(true);
    serviceSaves(request, [](ZrDiffSyncRequest& req) { req.setState(ZrDiffSyncRequest::kDeltaPending); });
  }
  std::vector<int32_t> events() {
    ZrMutexLock lock(m_mutex);
    return m_events;
  }

  zrtest::TempDir m_dir;
  ZrStorageManager m_storage;
  MemStore m_store;
  VolumeRig m_rig;
  ZrVolumeManager m_volumes{false};
  std::unique_ptr<ZrDatastoreSession> m_session;
  ZrMutex m_mutex;
  std::vector<std::wstring> m_references;
  std::vector<int32_t> m_events;
  std::unique_ptr<ZrDiffSyncManager> m_manager;
  DeltaUnreadable* m_provider = nullptr;
  // How the file cache answers the ask for a signature: it is downloaded
  // (the test stores it), refused, or its download fails.
  enum class SignatureFetch { kQueued, kRefused, kFails };
  std::atomic<SignatureFetch> m_signatureFetch{SignatureFetch::kQueued};
};

ZR_THREADED_SUITE(ZrDiffSyncManagerTest);

TEST_F(ZrDiffSyncManagerTest, OnlyNewVersionsOfAtLeastOneMebibyteAfterAStoredOneQualify) {
  start();
  struct Case {
    const char* name;
    int64_t size;
    bool oldOnServer;
    bool newOnServer;
    bool newLocal;
    bool eligible;
  };
  const Case cases[] = {
      {"1 MiB", ZrDiffSyncManager::kMinimumSize, true, false, true, true},
      {"1 MiB less a byte", ZrDiffSyncManager::kMinimumSize - 1, true, false, true, false},
      {"previous not stored", ZrDiffSyncManager::kMinimumSize, false, false, true, false},
      {"already stored", ZrDiffSyncManager::kMinimumSize, true, true, true, false},
      {"no local copy", ZrDiffSyncManager::kMinimumSize, true, false, false, false},
  };
  for (const Case& c : cases) {
    ZrFileGroup group;
    group.setDsId(ZrDsId(L"/zr/12/e"));
    group.getGlobalMap()[kOld].setPresentOnServer(c.oldOnServer);
    ZrFileInfo& version = group.getGlobalMap()[kNew];
    version.setPreviousKey(kOld);
    version.setTotalSize(c.size);
    version.setPresentOnServer(c.newOnServer);
    version.setHaveLocalCopy(c.newLocal);
    EXPECT_EQ(m_manager->isEligibleForDifferentialUpload(group, kNew), c.eligible) << c.name;
  }
  // A request is never itself uploaded as a delta.
  ZrDiffSyncRequest request;
  makeEligible(request);
  EXPECT_FALSE(m_manager->isEligibleForDifferentialUpload(request, kNew));
}

TEST_F(ZrDiffSyncManagerTest, ADisabledManagerOffersNothing) {
  start(false);
  ZrFileGroup group;
  makeEligible(group);
  EXPECT_FALSE(m_manager->isEligibleForDifferentialUpload(group, kNew));
}

TEST_F(ZrDiffSyncManagerTest, ADeltaAgainstTheServiceSignatureCarriesTheEditAndBothAskersHearTheOutcome) {
  start();
  const std::string oldBytes = noise(1 << 20, 1);
  std::string newBytes = oldBytes;
  newBytes.replace(5000, 200, noise(200, 2));
  newBytes += noise(3000, 3);
  std::unique_ptr<ZrFileGroup> target = saveTarget(L"big", oldBytes, newBytes);
  ASSERT_TRUE(m_manager->isEligibleForDifferentialUpload(*target, kNew));

  Listener first;
  Listener second;
  EXPECT_TRUE(m_manager->requestDiffSync(*target, kNew, &first));
  EXPECT_TRUE(m_manager->requestDiffSync(*target, kNew, &second));
  std::unique_ptr<ZrDiffSyncRequest> request = onlyRequest();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->getState(), ZrDiffSyncRequest::kSignaturePending);
  EXPECT_EQ(request->getTarget(), target->getDsId());
  EXPECT_TRUE(request->getHaveLocalTarget());

  // The signature not yet here: it is asked for once, at 5/6 priority.
  serviceSaves(*request, [](ZrDiffSyncRequest& r) {
    r.getGlobalMap()[ZrDiffSyncRequest::kSignatureKey].setPresentOnServer(true);
    r.setState(ZrDiffSyncRequest::kDeltaPending);
  });
  ASSERT_TRUE(zrtest::waitUntil([&] {
    ZrMutexLock lock(m_mutex);
    return !m_references.empty();
  }));
  EXPECT_EQ(m_references.front(), request->getDsId().getPath() + L"/signature@1789569705");

  // Once stored, the delta is made, the signature dropped, state 3.
  request = onlyRequest();
  serviceSignsOld(*request, *target);
  std::unique_ptr<ZrDiffSyncRequest> patched;
  ASSERT_TRUE(zrtest::waitUntil([&] {
    patched = onlyRequest();
    return patched && patched->getState() == ZrDiffSyncRequest::kPatchPending;
  }));
  // A copy: the service's save below reloads the request.
  const ZrFileInfo delta = patched->getGlobalMap().at(ZrDiffSyncRequest::kDeltaKey);
  EXPECT_EQ(delta.getUploadPriority(), ZrDiffSyncManager::kHighestUploadPriority);
  EXPECT_FALSE(patched->getGlobalMap().at(ZrDiffSyncRequest::kSignatureKey).hasLocalCopy());
  EXPECT_LT(delta.getTotalSize(), static_cast<int64_t>(newBytes.size() / 20));
  const std::string out = m_dir.file("patched");
  ASSERT_EQ(ZrRsyncFile::patch(pathOf(target->getGlobalMap().at(kOld).getStorageKey()), pathOf(delta.getStorageKey()),
                               out, static_cast<int64_t>(newBytes.size())),
            ZrRsyncFile::Status::kOk);
  EXPECT_TRUE(zrtest::readFile(out) == newBytes);

  // The service's patch: both askers hear success, the request goes.
  serviceSaves(*patched, [](ZrDiffSyncRequest& r) { r.setState(ZrDiffSyncRequest::kComplete); });
  ASSERT_TRUE(zrtest::waitUntil([&] { return first.outcomes().size() == 1 && second.outcomes().size() == 1; }));
  EXPECT_EQ(first.outcomes(), std::vector<bool>{true});
  EXPECT_EQ(second.outcomes(), std::vector<bool>{true});
  EXPECT_TRUE(zrtest::waitUntil([&] { return requests().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(pathOf(delta.getStorageKey())));
  const std::vector<int32_t> seen = events();
  EXPECT_EQ(seen.front(), ZrDiffSyncManager::kRequested);
  EXPECT_EQ(seen.back(), ZrDiffSyncManager::kTransferComplete);

  // A late report of the finished request is stale whatever its change
  // value, past 32 bits too: it completes nothing a second time.
  ZrDiffSyncRequest late;
  late.load(patched->getRecord());
  late.setState(ZrDiffSyncRequest::kComplete);
  for (const int64_t clch : {int64_t{4294967295}, (int64_t{1} << 32) + 5, int64_t{1} << 50}) {
    late.setClch(clch);
    m_manager->notifyRequestUpdated(late);
  }
  EXPECT_EQ(events().size(), seen.size());
  EXPECT_EQ(first.outcomes().size(), 1u);
}

TEST_F(ZrDiffSyncManagerTest, AFailedDeltaLeavesNoFileAndTheVersionGoesWholeFromThenOn) {
  start();
  // Fails before the delta file is opened: a damaged signature. Fails while
  // the delta is written: the new version's file is shorter than its
  // recorded size, so reading it runs short. Fails once the delta file is
  // complete: it cannot be read back to be linked to the request.
  enum class Damage { kSignature, kShortTarget, kUnreadableDelta };
  const char* const names[] = {"bad", "short", "unreadable"};
  for (const Damage damage : {Damage::kSignature, Damage::kShortTarget, Damage::kUnreadableDelta}) {
    const std::string name = names[static_cast<int>(damage)];
    SCOPED_TRACE(name);
    m_provider->refuse = damage == Damage::kUnreadableDelta;
    const std::string oldBytes = noise(1 << 20, 4);
    // Unlike bytes, so that the delta is written as it is made.
    const std::string newBytes = damage == Damage::kShortTarget ? noise(2 << 20, 6) : oldBytes + "more";
    std::unique_ptr<ZrFileGroup> target = saveTarget(zr::fromNarrow(name), oldBytes, newBytes);
    if (damage == Damage::kShortTarget) {
      ZrFileInfo& version = target->getGlobalMap()[kNew];
      version.setTotalSize(version.getTotalSize() + (int64_t{1} << 20));
      ASSERT_EQ(m_session->saveObject(*target), ZrVolume::OK);
    }
    Listener listener;
    m_manager->requestDiffSync(*target, kNew, &listener);
    std::unique_ptr<ZrDiffSyncRequest> request = onlyRequest();
    ASSERT_NE(request, nullptr);
    if (damage == Damage::kSignature) {
      store(*request, ZrDiffSyncRequest::kSignatureKey, noise(5000, 5));
      request->getGlobalMap()[ZrDiffSyncRequest::kSignatureKey].setPresentOnServer(true);
      serviceSaves(*request, [](ZrDiffSyncRequest& r) { r.setState(ZrDiffSyncRequest::kDeltaPending); });
    } else {
      serviceSignsOld(*request, *target);
    }

    ASSERT_TRUE(zrtest::waitUntil([&] { return listener.outcomes().size() == 1; }));
    EXPECT_EQ(listener.outcomes(), std::vector<bool>{false});
    EXPECT_TRUE(zrtest::waitUntil([&] { return requests().empty(); }));
    EXPECT_FALSE(m_manager->isEligibleForDifferentialUpload(*target, kNew));
    // Nothing of the request is left in the store (signature nor delta).
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.path())) {
      const std::string file = entry.path().filename().string();
      EXPECT_EQ(file.find("delta"), std::string::npos) << file;
      EXPECT_EQ(file.find("signature"), std::string::npos) << file;
    }
    EXPECT_EQ(events().back(), ZrDiffSyncManager::kTransferFailed);
  }
}

// The new version cannot be read when the request is made (its file went,
// or the file moved on to a newer version): the request is saved failed,
// and that failure ends it like any other, so the version goes whole. So
// does a request that cannot be made at all (looking the target up fails:
// here its path holds no group), which no query report would ever end.
TEST_F(ZrDiffSyncManagerTest, ARequestWhoseTargetCannotBeHashedFailsAndTheVersionGoesWhole) {
  start();
  std::unique_ptr<ZrFileGroup> gone = saveTarget(L"gone", noise(1 << 20, 10), noise(1 << 20, 11));
  ASSERT_TRUE(std::filesystem::remove(pathOf(gone->getGlobalMap().at(kNew).getStorageKey())));
  ZrFileRemovalRequest notAGroup;
  notAGroup.setDsId(ZrDsId(L"/zr/12/notagroup"));
  ASSERT_EQ(m_session->saveObject(notAGroup), ZrVolume::OK);
  ZrFileGroup unreadable;
  unreadable.setDsId(notAGroup.getDsId());
  makeEligible(unreadable);
  for (ZrFileGroup* target : {gone.get(), &unreadable}) {
    SCOPED_TRACE(zr::toNarrow(target->getDsId().getPath()));
    Listener listener;
    m_manager->requestDiffSync(*target, kNew, &listener);
    ASSERT_TRUE(zrtest::waitUntil([&] { return listener.outcomes().size() == 1; }));
    EXPECT_EQ(listener.outcomes(), std::vector<bool>{false});
    EXPECT_TRUE(zrtest::waitUntil([&] { return requests().empty(); }));
    EXPECT_FALSE(m_manager->isEligibleForDifferentialUpload(*target, kNew));
  }
  EXPECT_EQ(events().back(), ZrDiffSyncManager::kTransferFailed);
}

// The signature cannot be had: the file cache refuses to fetch it, or its
// download fails. Nothing would report the request again, so it fails and
// the version goes whole.
TEST_F(ZrDiffSyncManagerTest, ARequestWhoseSignatureCannotBeDownloadedFailsAndTheVersionGoesWhole) {
  start();
  for (const SignatureFetch fetch : {SignatureFetch::kRefused, SignatureFetch::kFails}) {
    const std::wstring name = fetch == SignatureFetch::kRefused ? L"refused" : L"fails";
    SCOPED_TRACE(zr::toNarrow(name));
    m_signatureFetch = fetch;
    std::unique_ptr<ZrFileGroup> target = saveTarget(name, noise(1 << 20, 12), noise(1 << 20, 13));
    Listener listener;
    m_manager->requestDiffSync(*target, kNew, &listener);
    std::unique_ptr<ZrDiffSyncRequest> request = onlyRequest();
    ASSERT_NE(request, nullptr);
    // The service's signature, which this client has yet to download.
    serviceSaves(*request, [](ZrDiffSyncRequest& r) {
      ZrFileInfo& signature = r.getGlobalMap()[ZrDiffSyncRequest::kSignatureKey];
      signature.setTotalSize(1000);
      signature.setPresentOnServer(true);
      r.setState(ZrDiffSyncRequest::kDeltaPending);
    });
    ASSERT_TRUE(zrtest::waitUntil([&] { return listener.outcomes().size() == 1; }));
    EXPECT_EQ(listener.outcomes(), std::vector<bool>{false});
    EXPECT_TRUE(zrtest::waitUntil([&] { return requests().empty(); }));
    EXPECT_FALSE(m_manager->isEligibleForDifferentialUpload(*target, kNew));
  }
}

TEST_F(ZrDiffSyncManagerTest, ProgressOfTheSignatureAndTheDeltaIsPostedAndOtherKeysOnlyLogged) {
  start();
  std::unique_ptr<ZrFileGroup> target = saveTarget(L"p", noise(1 << 20, 6), noise(1 << 20, 7));
  Listener listener;
  m_manager->requestDiffSync(*target, kNew, &listener);
  std::unique_ptr<ZrDiffSyncRequest> request = onlyRequest();
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(zrtest::waitUntil([&] { return !events().empty(); }));
  const size_t before = events().size();
  m_manager->notifyFileTransferProgress(ZrDiffSyncRequest::kSignatureKey, request->getDsId(), 1, 10);
  m_manager->notifyFileTransferProgress(ZrDiffSyncRequest::kDeltaKey, request->getDsId(), 5, 10);
  m_manager->notifyFileTransferProgress(ZrDiffSyncRequest::kDeltaKey, request->getDsId(), 10, 10);
  m_manager->notifyFileTransferProgress(L"!7_2", request->getDsId(), 10, 10);
  const std::vector<int32_t> seen = events();
  EXPECT_EQ(std::vector<int32_t>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
            (std::vector<int32_t>{ZrDiffSyncManager::kSignatureDownloading, ZrDiffSyncManager::kDeltaUploading,
                                  ZrDiffSyncManager::kDeltaUploadFinished}));
}

class ZrDiffSyncManagerTimeoutTest : public ZrDiffSyncManagerTest {
 protected:
  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
};

ZR_THREADED_SUITE(ZrDiffSyncManagerTimeoutTest);

TEST_F(ZrDiffSyncManagerTimeoutTest, ARequestTheServiceLeavesAloneFailsAfterFiveMinutes) {
  start();
  std::unique_ptr<ZrFileGroup> target = saveTarget(L"t", noise(1 << 20, 8), noise(1 << 20, 9));
  Listener listener;
  m_manager->requestDiffSync(*target, kNew, &listener);
  std::unique_ptr<ZrDiffSyncRequest> request = onlyRequest();
  ASSERT_NE(request, nullptr);
  // The service's copy of the request, still signature pending, arms the
  // time limit.
  serviceSaves(*request, [](ZrDiffSyncRequest&) {});
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_manager->runningTimeLimitCount() == 1; }));
  m_clock.advance(std::chrono::seconds(ZrDiffSyncManager::kRequestTimeoutSeconds - 1));
  EXPECT_TRUE(listener.outcomes().empty());
  m_clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(zrtest::waitUntil([&] { return listener.outcomes().size() == 1; }));
  EXPECT_EQ(listener.outcomes(), std::vector<bool>{false});
  EXPECT_TRUE(zrtest::waitUntil([&] { return requests().empty(); }));
  EXPECT_FALSE(m_manager->isEligibleForDifferentialUpload(*target, kNew));
}

}  // namespace
}  // namespace zrdiffsyncmanager_test
