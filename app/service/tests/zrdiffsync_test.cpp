// Differential sync and file removals through the real nimbulark-service.
// A client stores a version whole, then asks for its edit to go as a delta:
// the service answers the request with the rsync signature of the version
// before, the client's delta against that signature reaches the service,
// which patches, checks the Merkle root and stores the edit, and a second
// client downloads the edit byte for byte. A request whose previous version
// the service lacks fails, as does one that names a stored file the service
// did not put there for it; one for a group its user may not reach is
// refused when it is saved. What the client saves of the group while the
// service patches stays, and a patched version whose group cannot be saved
// leaves the bytes a whole upload of it stored meanwhile. File removal
// requests remove stored contents only when nothing of the bucket still
// uses them, and are removed themselves.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfileremovalrequest.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "filehash/zrrsyncfile.h"
#include "login/zrauthtoken.h"
#include "record/zrrecord.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrbucketaccess.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrdiffsync_test {
namespace {

using zrtest::FileClient;
using zrtest::kVersionKey;
using zrtest::pathOfKey;
using zrtest::tokenFor;
using zrtest::waitUntil;

// Just over the size that differential sync takes on.
constexpr int64_t kFileBytes = (int64_t{3} << 20) / 2;
constexpr uint64_t kSeed = 11;
constexpr wchar_t kEditKey[] = L"!1_2";

std::string seeded(uint64_t seed, int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  zrtest::fillBlock(seed, 0, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  return bytes;
}

// Large enough that the service hashes the patched file on a thread of its
// own while it writes it.
constexpr int64_t kLargeFileBytes = int64_t{6} << 20;
// Large enough that the patch gives a test the time to act while it runs.
constexpr int64_t kHugeFileBytes = int64_t{48} << 20;

// The seeded file of size bytes with bytes changed, inserted and cut.
std::string edited(int64_t size) {
  std::string bytes = seeded(kSeed, size);
  bytes.replace(1000, 100, seeded(99, 100));
  bytes.insert(600000, seeded(98, 5000));
  bytes.erase(1200000, 3000);
  return bytes;
}

// The version's fields as a copy of the service keeps them: none of the
// client's storage.
ZrFileInfo shared(const ZrFileInfo& version) {
  ZrFileInfo copy = version;
  copy.setStorageKey(L"");
  copy.setStorageClass(L"");
  copy.setLocalSize(-1);
  copy.setHaveLocalCopy(false);
  return copy;
}

class ZrDiffSyncTest : public zrtest::TwoClientServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoClientServiceTest::SetUp());
    m_user = m_pusher->userId;
  }

  // The service's object at the path, as its registered type; null when
  // there is none.
  template <class T>
  std::unique_ptr<T> serviceObject(const ZrDsId& path) {
    return m_pusher->serviceObject<T>(path);
  }
  int32_t saveOnService(ZrDatastoreObject& object) {
    return m_pusher->remote().remote().saveRecord(tokenFor(m_user), object.getRecord(), 0);
  }
  int32_t awaitStateAfter(const ZrDsId& request, int32_t from) {
    return m_pusher->awaitDiffSyncStateAfter(request, from);
  }
  // Stores bytes at the pusher as the group's version key, with its sizes,
  // storage key and Merkle hash.
  void storeAtPusher(ZrFileGroup& group, const std::wstring& key, const std::string& bytes) {
    ZrFileInfo& version = group.getGlobalMap()[key];
    std::wstring storageKey;
    std::wstring storageClass;
    ASSERT_EQ(m_pusher->storage().createStorageKey(group, key, nullptr, storageKey, storageClass, nullptr), 0);
    const std::string path = pathOfKey(storageKey);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    zrtest::writeFile(path, bytes);
    ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    hasher.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const ZrHashBlock root = hasher.finish();
    version.setTotalSize(static_cast<int64_t>(bytes.size()));
    version.setLocalSize(static_cast<int64_t>(bytes.size()));
    version.setStorageKey(storageKey);
    version.setStorageClass(storageClass);
    version.setHaveLocalCopy(true);
    version.setFileHashEx(std::make_unique<ZrMerkleTreeFileHash>(root.bytes.get(), root.length).get());
  }
  // The version's stored key in the client's own volume, "" without one.
  static std::wstring localKey(FileClient& client, const ZrDsId& path, const std::wstring& key) {
    std::unique_ptr<ZrRecord> record;
    if (client.remote().volume().getRecord(tokenFor(client.userId), path, record) != ZrVolume::OK || !record) {
      return L"";
    }
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group == nullptr) return L"";
    const auto found = group->getGlobalMap().find(key);
    return found != group->getGlobalMap().end() && found->second.hasLocalCopy() ? found->second.getStorageKey() : L"";
  }
  // The file where the service keeps the group's version: a storage
  // manager over the service's store folder derives the same key.
  std::wstring serviceKeyOf(const ZrDsId& group, const std::wstring& version) const {
    ZrStorageManager derive;
    auto local = std::make_unique<ZrLocalStorageProvider>();
    local->addFileServer(ZrPath(zr::fromNarrow(data("/files"))));
    derive.registerProvider(std::move(local));
    std::wstring key;
    std::wstring storageClass;
    EXPECT_EQ(derive.storageKeyOf(group, version, key, storageClass), 0);
    return key;
  }
  std::string serviceFileOf(const ZrDsId& group, const std::wstring& version) const {
    return pathOfKey(serviceKeyOf(group, version));
  }
  // The client downloads the version of the service's group into its store.
  std::wstring download(FileClient& client, const ZrDsId& path, const std::wstring& key, size_t downloadsSoFar) {
    std::unique_ptr<ZrFileGroup> group = client.fetch(path);
    if (!group) return L"";
    client.channel().downloadFromServer(std::move(group), key);
    EXPECT_TRUE(m_downloads.waitFor(downloadsSoFar + 1));
    EXPECT_TRUE(m_downloads.failed().empty());
    return localKey(client, path, key);
  }

  // What sendEdit reached.
  struct SentEdit {
    ZrDsId target;
    size_t deltaBytes = 0;
    // The request's state once the service has dealt with the delta.
    int32_t state = -1;
  };
  // Sends an edit through differential sync: the first version (size
  // seeded bytes) goes whole, the edit's metadata and request follow, and
  // the delta of sent against the service's signature goes up (sent is the
  // edit itself, unless a case sends other bytes in its place);
  // beforeDelta, when set, runs just before the delta goes up; duringPatch,
  // when set, right after it starts going up (while the service patches),
  // and the request's state is then read as it is, without waiting for the
  // service to move it on.
  void sendEdit(const std::wstring& leaf, int64_t size, const std::string& edit, const std::string& sent,
                SentEdit& result, const std::function<void(const ZrDsId& target)>& beforeDelta = {},
                const std::function<void(const ZrDsId& target)>& duringPatch = {}) {
    // The first version goes whole.
    const size_t uploads = m_pusher->outcomes.completed();
    std::unique_ptr<ZrFileGroup> group = m_pusher->storeVersion(leaf, kSeed, size);
    const ZrDsId target = group->getDsId();
    result.target = target;
    ASSERT_EQ(m_pusher->publish(*group), ZrVolume::OK);
    const ZrFileInfo& first = group->getGlobalMap()[kVersionKey];
    m_pusher->channel().initiateUpload(target, kVersionKey, std::make_unique<ZrFileInfo>(first),
                                       dynamic_cast<const ZrFileHash*>(first.getFileHashEx())->clone());
    ASSERT_TRUE(m_pusher->outcomes.waitFor(uploads + 1));
    ASSERT_EQ(m_pusher->outcomes.completed(), uploads + 1);

    // The edit reaches the service as metadata, then its request.
    ASSERT_NO_FATAL_FAILURE(storeAtPusher(*group, kEditKey, edit));
    group->getGlobalMap()[kEditKey].setPreviousKey(kVersionKey);
    std::unique_ptr<ZrFileGroup> onService = serviceObject<ZrFileGroup>(target);
    ASSERT_NE(onService, nullptr);
    onService->getGlobalMap()[kEditKey] = shared(group->getGlobalMap()[kEditKey]);
    onService->setLastKey(kEditKey);
    ASSERT_EQ(saveOnService(*onService), ZrVolume::OK);

    ZrDiffSyncRequest request;
    const ZrDsId requestPath = zrtest::recordPath(m_user, L"diffsync_" + leaf);
    request.setDsId(requestPath);
    request.setState(ZrDiffSyncRequest::kSignaturePending);
    request.setTarget(target);
    request.setTargetKey(kEditKey);
    ASSERT_EQ(saveOnService(request), ZrVolume::OK);
    ASSERT_EQ(awaitStateAfter(requestPath, ZrDiffSyncRequest::kSignaturePending), ZrDiffSyncRequest::kDeltaPending);

    // The delta of sent against the service's signature, uploaded as the
    // request's version "delta".
    const std::wstring signatureKey =
        download(*m_pusher, requestPath, ZrDiffSyncRequest::kSignatureKey, m_downloadsDone++);
    ASSERT_FALSE(signatureKey.empty());
    std::unique_ptr<ZrDiffSyncRequest> stored = serviceObject<ZrDiffSyncRequest>(requestPath);
    ASSERT_NE(stored, nullptr);
    ZrDiffSyncRequest local;
    local.setDsId(requestPath);
    local.getGlobalMap()[ZrDiffSyncRequest::kDeltaKey] = ZrFileInfo();
    std::wstring deltaKey;
    std::wstring deltaClass;
    ASSERT_EQ(m_pusher->storage().createStorageKey(local, ZrDiffSyncRequest::kDeltaKey, nullptr, deltaKey, deltaClass,
                                                   nullptr),
              0);
    const std::string deltaPath = pathOfKey(deltaKey);
    std::filesystem::create_directories(std::filesystem::path(deltaPath).parent_path());
    const std::string sentPath = deltaPath + ".sent";
    zrtest::writeFile(sentPath, sent);
    ASSERT_EQ(ZrRsyncFile::delta(pathOfKey(signatureKey), sentPath, deltaPath), ZrRsyncFile::Status::kOk);
    const std::string delta = zrtest::readFile(deltaPath);
    result.deltaBytes = delta.size();
    ASSERT_NO_FATAL_FAILURE(storeAtPusher(local, ZrDiffSyncRequest::kDeltaKey, delta));
    const ZrFileInfo& deltaVersion = local.getGlobalMap()[ZrDiffSyncRequest::kDeltaKey];
    stored->getGlobalMap()[ZrDiffSyncRequest::kDeltaKey] = shared(deltaVersion);
    if (beforeDelta) beforeDelta(target);
    stored->setState(ZrDiffSyncRequest::kPatchPending);
    ASSERT_EQ(saveOnService(*stored), ZrVolume::OK);
    m_pusher->channel().initiateUpload(requestPath, ZrDiffSyncRequest::kDeltaKey,
                                       std::make_unique<ZrFileInfo>(deltaVersion),
                                       dynamic_cast<const ZrFileHash*>(deltaVersion.getFileHashEx())->clone());
    if (duringPatch) duringPatch(target);
    ASSERT_TRUE(m_pusher->outcomes.waitFor(uploads + 2));
    EXPECT_EQ(m_pusher->outcomes.completed(), uploads + 2);
    if (duringPatch) {
      stored = serviceObject<ZrDiffSyncRequest>(requestPath);
      ASSERT_NE(stored, nullptr);
      result.state = stored->getState();
      return;
    }
    result.state = awaitStateAfter(requestPath, ZrDiffSyncRequest::kPatchPending);
  }

  zrtest::Downloads m_downloads;
  size_t m_downloadsDone = 0;
  int32_t m_user = -1;
};

ZR_THREADED_SUITE(ZrDiffSyncTest);

TEST_F(ZrDiffSyncTest, AnEditTravelsAsADeltaAndASecondClientDownloadsItByteIdentical) {
  const std::string edit = edited(kFileBytes);
  SentEdit sent;
  ASSERT_NO_FATAL_FAILURE(sendEdit(L"large", kFileBytes, edit, edit, sent));
  EXPECT_LT(sent.deltaBytes, edit.size() / 50) << "the delta carries the edit, not the file";
  ASSERT_EQ(sent.state, ZrDiffSyncRequest::kComplete);

  // The service holds the edit; a second client gets it whole.
  const std::wstring pulled = download(*m_puller, sent.target, kEditKey, m_downloadsDone++);
  ASSERT_FALSE(pulled.empty());
  EXPECT_TRUE(zrtest::readFile(pathOfKey(pulled)) == edit);
}

// The service keeps a patched version only when it is the file the client
// hashed, a large one (hashed aside as it is written) as a small one, and
// stops a patch that outgrows the version's size. A refused patch leaves
// what the version's key held: here the edit, sent whole meanwhile (the
// client gave up waiting), whose record does not yet say it is stored.
TEST_F(ZrDiffSyncTest, ALargePatchedVersionIsKeptOnlyWhenItsHashMatches) {
  const std::string edit = edited(kLargeFileBytes);
  std::string other = edit;
  other.replace(static_cast<size_t>(kLargeFileBytes / 2), 100, seeded(97, 100));
  const std::string longer = edit + seeded(96, 4096);
  struct Case {
    const wchar_t* leaf;
    const std::string* sent;
    bool wholeCopyLands;
    int32_t state;
  };
  const Case cases[] = {{L"large_edit", &edit, false, ZrDiffSyncRequest::kComplete},
                        {L"large_other", &other, false, ZrDiffSyncRequest::kFailed},
                        {L"large_longer", &longer, false, ZrDiffSyncRequest::kFailed},
                        {L"large_other_whole_copy", &other, true, ZrDiffSyncRequest::kFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.leaf));
    SentEdit sent;
    std::string wholeCopy;
    const auto landWholeCopy = [&](const ZrDsId& target) {
      wholeCopy = serviceFileOf(target, kEditKey);
      std::filesystem::create_directories(std::filesystem::path(wholeCopy).parent_path());
      zrtest::writeFile(wholeCopy, edit);
    };
    ASSERT_NO_FATAL_FAILURE(sendEdit(c.leaf, kLargeFileBytes, edit, *c.sent, sent,
                                     c.wholeCopyLands ? std::function<void(const ZrDsId&)>(landWholeCopy) : nullptr));
    EXPECT_EQ(sent.state, c.state);
    if (c.wholeCopyLands) {
      EXPECT_TRUE(zrtest::exists(wholeCopy) && zrtest::readFile(wholeCopy) == edit);
    }
    std::unique_ptr<ZrFileGroup> onService = serviceObject<ZrFileGroup>(sent.target);
    ASSERT_NE(onService, nullptr);
    const ZrFileInfo* held = onService->getFileInfoByKey(kEditKey);
    ASSERT_NE(held, nullptr);
    const bool kept = c.state == ZrDiffSyncRequest::kComplete;
    EXPECT_EQ(held->isPresentOnServer(), kept);
    if (kept) {
      EXPECT_TRUE(zrtest::readFile(pathOfKey(held->getStorageKey())) == edit);
    }
  }
}

// The service with a super user beside the test user, who makes the test
// user's bucket read-only and writable again.
class ZrDiffSyncLockedBucketTest : public ZrDiffSyncTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(configureWithOtherAndAdmin(m_service, m_password));
    ASSERT_NO_FATAL_FAILURE(startService(m_service));
    m_pusher = std::make_unique<FileClient>(m_service, m_password, m_dir.path("pusher"));
    m_puller = std::make_unique<FileClient>(m_service, m_password, m_dir.path("puller"));
    m_stores = std::make_unique<zrtest::ChainedStoredFiles>(m_pusher->storage(), m_puller->storage());
    m_stores->install();
    ASSERT_NO_FATAL_FAILURE(m_pusher->open());
    ASSERT_NO_FATAL_FAILURE(m_puller->open());
    m_user = m_pusher->userId;
    m_admin = std::make_unique<zrtest::RemoteClient>(m_service, zrtest::kAdminUser, zrtest::kAdminPassword);
    ASSERT_TRUE(waitUntil([&] { return m_admin->allOpen() && m_admin->userId() > 0; }));
  }
  void TearDown() override {
    m_admin.reset();
    ZrDiffSyncTest::TearDown();
  }

  int32_t setWritable(bool writable) {
    ZrDsId lock;
    ZrDsIdManager::instance()->getLockDsId(lock, m_user);
    ZrBucketAccess access;
    access.setDsId(lock);
    access.setWritesEnabled(writable);
    ZrAuthToken super;
    super.setUserId(m_admin->userId());
    super.setRoles(ZrAuthToken::kSuperUserRole);
    return m_admin->remote().saveRecord(super, access.getRecord(), 0);
  }

  std::unique_ptr<zrtest::RemoteClient> m_admin;
};

ZR_THREADED_SUITE(ZrDiffSyncLockedBucketTest);

// The edit goes whole as well while the service patches it (the client gave
// up waiting), and its bucket turns read-only before the service saves the
// patched version: the bytes the whole upload stored, which the patch wrote
// again at the same key, stay for the record that says they are there.
TEST_F(ZrDiffSyncLockedBucketTest, APatchWhoseSaveFailsLeavesTheVersionAWholeUploadStored) {
  const std::string edit = edited(kHugeFileBytes);
  std::string stored;
  const auto wholeUploadThenLock = [&](const ZrDsId& target) {
    stored = serviceFileOf(target, kEditKey);
    const std::string part = stored + ZrRsyncFile::kPartSuffix;
    ASSERT_TRUE(waitUntil([&] { return zrtest::exists(part); }));
    // The record as the whole upload leaves it: stored at the service's key.
    std::unique_ptr<ZrFileGroup> group = serviceObject<ZrFileGroup>(target);
    ASSERT_NE(group, nullptr);
    ZrFileInfo& version = group->getGlobalMap()[kEditKey];
    version.setStorageKey(serviceKeyOf(target, kEditKey));
    version.setLocalSize(kHugeFileBytes);
    version.setPresentOnServer(true);
    version.setHaveLocalCopy(true);
    ASSERT_EQ(saveOnService(*group), ZrVolume::OK);
    ASSERT_EQ(setWritable(false), ZrVolume::OK);
    EXPECT_TRUE(zrtest::exists(part)) << "the patch was over before the bucket was locked";
    ASSERT_TRUE(waitUntil([&] { return !zrtest::exists(part); }));
  };
  SentEdit sent;
  ASSERT_NO_FATAL_FAILURE(sendEdit(L"locked", kHugeFileBytes, edit, edit, sent, nullptr, wholeUploadThenLock));
  // The service neither completed nor failed the request: the bucket took
  // no write after the lock.
  EXPECT_EQ(sent.state, ZrDiffSyncRequest::kPatchPending);
  ASSERT_EQ(setWritable(true), ZrVolume::OK);

  // The service's turn ends with the request failed, when its failure is
  // saved after the unlock, or else with the request kept as it was: saved
  // again, it completes at once (the version is stored) once that turn is
  // over.
  const ZrDsId requestPath = zrtest::recordPath(m_user, L"diffsync_locked");
  std::unique_ptr<ZrDiffSyncRequest> request = serviceObject<ZrDiffSyncRequest>(requestPath);
  ASSERT_NE(request, nullptr);
  request->setName(L"again");
  ASSERT_EQ(saveOnService(*request), ZrVolume::OK);
  const int32_t ended = awaitStateAfter(requestPath, ZrDiffSyncRequest::kPatchPending);
  EXPECT_TRUE(ended == ZrDiffSyncRequest::kComplete || ended == ZrDiffSyncRequest::kFailed) << ended;

  EXPECT_TRUE(zrtest::exists(stored) && zrtest::readFile(stored) == edit);
  const std::wstring pulled = download(*m_puller, sent.target, kEditKey, m_downloadsDone++);
  ASSERT_FALSE(pulled.empty());
  EXPECT_TRUE(zrtest::readFile(pathOfKey(pulled)) == edit);
}

// What the client saves of the group while the service patches (a rename,
// a newer version, a field of the version being patched: kept from pruning,
// which a version not yet stored would be once a newer one is the head)
// stays beside the patched version.
TEST_F(ZrDiffSyncTest, ChangesSavedWhileAPatchRunsStayBesideThePatchedVersion) {
  constexpr wchar_t kNewerKey[] = L"!1_3";
  const std::string edit = edited(kHugeFileBytes);
  const auto changeMeanwhile = [&](const ZrDsId& target) {
    const std::string part = serviceFileOf(target, kEditKey) + ZrRsyncFile::kPartSuffix;
    ASSERT_TRUE(waitUntil([&] { return zrtest::exists(part); }));
    std::unique_ptr<ZrFileGroup> group = serviceObject<ZrFileGroup>(target);
    ASSERT_NE(group, nullptr);
    group->getGlobalMap()[kEditKey].setImmuneFromPruning(true);
    ZrFileInfo newer = group->getGlobalMap()[kEditKey];
    newer.setPreviousKey(kEditKey);
    group->getGlobalMap()[kNewerKey] = newer;
    group->setLastKey(kNewerKey);
    group->setName(L"renamed");
    ASSERT_EQ(saveOnService(*group), ZrVolume::OK);
    EXPECT_TRUE(zrtest::exists(part)) << "the patch was over before the change was saved";
    ASSERT_TRUE(waitUntil([&] { return !zrtest::exists(part); }));
  };
  SentEdit sent;
  ASSERT_NO_FATAL_FAILURE(sendEdit(L"changed", kHugeFileBytes, edit, edit, sent, nullptr, changeMeanwhile));
  const ZrDsId requestPath = zrtest::recordPath(m_user, L"diffsync_changed");
  ASSERT_EQ(awaitStateAfter(requestPath, ZrDiffSyncRequest::kPatchPending), ZrDiffSyncRequest::kComplete);

  std::unique_ptr<ZrFileGroup> onService = serviceObject<ZrFileGroup>(sent.target);
  ASSERT_NE(onService, nullptr);
  EXPECT_EQ(onService->getName(), L"renamed");
  EXPECT_EQ(onService->getLastKey(), kNewerKey);
  EXPECT_NE(onService->getFileInfoByKey(kNewerKey), nullptr);
  const ZrFileInfo* patched = onService->getFileInfoByKey(kEditKey);
  ASSERT_NE(patched, nullptr);
  EXPECT_TRUE(patched->isImmuneFromPruning());
  EXPECT_TRUE(patched->isPresentOnServer());
  EXPECT_TRUE(zrtest::readFile(pathOfKey(patched->getStorageKey())) == edit);
}

// A record saying the edit is stored already (present, at the service's
// own key) is the client's word: the request is not taken as patched
// before until the service holds the bytes there, so the patch runs and a
// second client gets the edit.
TEST_F(ZrDiffSyncTest, ARecordClaimingTheEditStoredDoesNotEndTheRequestWithoutItsBytes) {
  const std::string edit = edited(kFileBytes);
  const auto claimStored = [&](const ZrDsId& target) {
    std::unique_ptr<ZrFileGroup> group = serviceObject<ZrFileGroup>(target);
    ASSERT_NE(group, nullptr);
    ZrFileInfo& version = group->getGlobalMap()[kEditKey];
    version.setStorageKey(serviceKeyOf(target, kEditKey));
    version.setPresentOnServer(true);
    ASSERT_EQ(saveOnService(*group), ZrVolume::OK);
    EXPECT_FALSE(zrtest::exists(serviceFileOf(target, kEditKey)));
  };
  SentEdit sent;
  ASSERT_NO_FATAL_FAILURE(sendEdit(L"claimed", kFileBytes, edit, edit, sent, claimStored));
  ASSERT_EQ(sent.state, ZrDiffSyncRequest::kComplete);
  EXPECT_TRUE(zrtest::readFile(serviceFileOf(sent.target, kEditKey)) == edit);
  const std::wstring pulled = download(*m_puller, sent.target, kEditKey, m_downloadsDone++);
  ASSERT_FALSE(pulled.empty());
  EXPECT_TRUE(zrtest::readFile(pathOfKey(pulled)) == edit);
}

TEST_F(ZrDiffSyncTest, ARequestWithoutThePreviousVersionOnTheServiceFails) {
  std::unique_ptr<ZrFileGroup> group = m_pusher->storeVersion(L"unsent", kSeed, kFileBytes);
  ASSERT_EQ(m_pusher->publish(*group), ZrVolume::OK);  // metadata only: no contents on the service
  std::unique_ptr<ZrFileGroup> onService = serviceObject<ZrFileGroup>(group->getDsId());
  ASSERT_NE(onService, nullptr);
  ZrFileInfo edit = onService->getGlobalMap()[kVersionKey];
  edit.setPreviousKey(kVersionKey);
  onService->getGlobalMap()[kEditKey] = edit;
  ASSERT_EQ(saveOnService(*onService), ZrVolume::OK);

  struct Case {
    const wchar_t* leaf;
    const wchar_t* key;
  };
  const Case cases[] = {{L"diffsync_unsent", kEditKey}, {L"diffsync_nokey", L"!1_9"}};
  for (const Case& c : cases) {
    ZrDiffSyncRequest request;
    request.setDsId(zrtest::recordPath(m_user, c.leaf));
    request.setState(ZrDiffSyncRequest::kSignaturePending);
    request.setTarget(group->getDsId());
    request.setTargetKey(c.key);
    ASSERT_EQ(saveOnService(request), ZrVolume::OK);
    EXPECT_EQ(awaitStateAfter(request.getDsId(), ZrDiffSyncRequest::kSignaturePending), ZrDiffSyncRequest::kFailed);
  }
}

TEST_F(ZrDiffSyncTest, FileRemovalRequestsRemoveOnlyContentsNoLongerInUse) {
  std::unique_ptr<ZrFileGroup> group = m_pusher->storeVersion(L"pruned", kSeed, 4096);
  ASSERT_EQ(m_pusher->publish(*group), ZrVolume::OK);
  const ZrFileInfo& version = group->getGlobalMap()[kVersionKey];
  m_pusher->channel().initiateUpload(group->getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(version),
                                     dynamic_cast<const ZrFileHash*>(version.getFileHashEx())->clone());
  ASSERT_TRUE(m_pusher->outcomes.waitFor(1));
  ASSERT_EQ(m_pusher->outcomes.completed(), 1u);
  std::unique_ptr<ZrFileGroup> onService = serviceObject<ZrFileGroup>(group->getDsId());
  ASSERT_NE(onService, nullptr);
  const std::wstring storedKey = onService->getGlobalMap()[kVersionKey].getStorageKey();
  ASSERT_TRUE(std::filesystem::exists(pathOfKey(storedKey)));

  // Each request is removed; only the last, once the group no longer has
  // the version, removes the contents.
  struct Case {
    const wchar_t* leaf;
    ZrDsId groupPath;
    bool pruneFirst;
    bool removed;
  };
  const Case cases[] = {
      {L"removal_in_use", group->getDsId(), false, false},
      {L"removal_other_bucket", zrtest::recordPath(m_user + 1, L"pruned"), false, false},
      {L"removal_pruned", group->getDsId(), true, true},
  };
  for (const Case& c : cases) {
    if (c.pruneFirst) {
      onService = serviceObject<ZrFileGroup>(group->getDsId());
      ASSERT_NE(onService, nullptr);
      onService->removeFile(kVersionKey);
      ASSERT_EQ(saveOnService(*onService), ZrVolume::OK);
    }
    ZrFileRemovalRequest removal;
    removal.setDsId(zrtest::recordPath(m_user, c.leaf));
    removal.setGroupDsId(c.groupPath);
    removal.setStorageKey(storedKey);
    removal.setFileInfoKey(kVersionKey);
    ASSERT_EQ(saveOnService(removal), ZrVolume::OK);
    EXPECT_TRUE(waitUntil([&] { return !serviceObject<ZrFileRemovalRequest>(removal.getDsId()); }))
        << zr::toNarrow(c.leaf);
    EXPECT_EQ(std::filesystem::exists(pathOfKey(storedKey)), !c.removed) << zr::toNarrow(c.leaf);
  }
}

// The service with a second user: the owner, who stores a file and edits
// it, and the requester (the test user), whose requests must not reach it.
class ZrDiffSyncBucketTest : public zrtest::TwoUserServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoUserServiceTest::SetUp());
    m_requester = m_testUser.get();
    m_owner = m_otherUser.get();
  }

  // Stored files below the service's folder whose name ends with suffix.
  size_t storedEndingWith(const std::string& suffix) const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data("/files"))) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        ++count;
      }
    }
    return count;
  }

  FileClient* m_requester = nullptr;
  FileClient* m_owner = nullptr;
};

ZR_THREADED_SUITE(ZrDiffSyncBucketTest);

TEST_F(ZrDiffSyncBucketTest, ARequestReachesNeitherAnotherUsersGroupNorAFileItsRecordNames) {
  // The owner's file, stored whole on the service, and an edit of it that
  // awaits its contents.
  std::unique_ptr<ZrFileGroup> group = m_owner->storeVersion(L"secret", kSeed, kFileBytes);
  ASSERT_EQ(m_owner->publish(*group), ZrVolume::OK);
  const ZrFileInfo& first = group->getGlobalMap()[kVersionKey];
  m_owner->channel().initiateUpload(group->getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(first),
                                    dynamic_cast<const ZrFileHash*>(first.getFileHashEx())->clone());
  ASSERT_TRUE(m_owner->outcomes.waitFor(1));
  ASSERT_EQ(m_owner->outcomes.completed(), 1u);
  std::unique_ptr<ZrFileGroup> owned = m_owner->serviceObject<ZrFileGroup>(group->getDsId());
  ASSERT_NE(owned, nullptr);
  const std::wstring ownerKey = owned->getGlobalMap()[kVersionKey].getStorageKey();
  const std::string ownerFile = pathOfKey(ownerKey);
  ASSERT_EQ(ownerFile.rfind(data("/files/"), 0), 0u) << ownerFile;
  const std::string ownerBytes = zrtest::readFile(ownerFile);
  ZrFileInfo edit = owned->getGlobalMap()[kVersionKey];
  edit.setStorageKey(L"");
  edit.setPreviousKey(kVersionKey);
  owned->getGlobalMap()[kEditKey] = edit;
  ASSERT_EQ(m_owner->remote().remote().saveRecord(tokenFor(m_owner->userId), owned->getRecord(), 0), ZrVolume::OK);

  // The requester's own group whose record names the owner's file as the
  // stored version before its edit.
  const int32_t me = m_requester->userId;
  ZrFileGroup forged;
  forged.setDsId(zrtest::recordPath(me, L"forged"));
  ZrFileInfo stolen = owned->getGlobalMap()[kVersionKey];
  stolen.setStorageKey(ownerKey);
  stolen.setPresentOnServer(true);
  forged.getGlobalMap()[kVersionKey] = stolen;
  forged.getGlobalMap()[kEditKey] = edit;
  forged.setLastKey(kEditKey);
  ASSERT_EQ(m_requester->remote().remote().saveRecord(tokenFor(me), forged.getRecord(), 0), ZrVolume::OK);

  // A request for a group the requester may not reach is refused when it
  // is saved; one for its own group, which names the owner's file, is
  // taken and fails at the service.
  struct Case {
    const wchar_t* leaf;
    ZrDsId target;
    int32_t saved;
  };
  const Case cases[] = {
      {L"diffsync_other_bucket", group->getDsId(), ZrVolume::ACCESS_DENIED},
      {L"diffsync_forged_key", forged.getDsId(), ZrVolume::OK},
  };
  size_t failed = 0;
  for (const Case& c : cases) {
    ZrDiffSyncRequest request;
    request.setDsId(zrtest::recordPath(me, c.leaf));
    request.setState(ZrDiffSyncRequest::kSignaturePending);
    request.setTarget(c.target);
    request.setTargetKey(kEditKey);
    ASSERT_EQ(m_requester->remote().remote().saveRecord(tokenFor(me), request.getRecord(), 0), c.saved);
    if (c.saved != ZrVolume::OK) {
      EXPECT_EQ(m_requester->serviceObject<ZrDiffSyncRequest>(request.getDsId()), nullptr);
      ++failed;
      continue;
    }
    const int32_t state = m_requester->awaitDiffSyncStateAfter(request.getDsId(), ZrDiffSyncRequest::kSignaturePending);
    EXPECT_EQ(state, ZrDiffSyncRequest::kFailed) << zr::toNarrow(c.leaf);
    failed += state == ZrDiffSyncRequest::kFailed ? 1 : 0;
    // Nothing for the requester to download.
    std::unique_ptr<ZrDiffSyncRequest> stored = m_requester->serviceObject<ZrDiffSyncRequest>(request.getDsId());
    ASSERT_NE(stored, nullptr);
    const auto signature = stored->getGlobalMap().find(ZrDiffSyncRequest::kSignatureKey);
    EXPECT_TRUE(signature == stored->getGlobalMap().end() || !signature->second.isPresentOnServer())
        << zr::toNarrow(c.leaf);
  }
  EXPECT_EQ(failed, std::size(cases));
  EXPECT_EQ(storedEndingWith(".signature"), 0u);
  EXPECT_EQ(storedEndingWith(".part"), 0u);
  // The owner's file is as it was.
  EXPECT_TRUE(zrtest::readFile(ownerFile) == ownerBytes);
}

}  // namespace
}  // namespace zrdiffsync_test
