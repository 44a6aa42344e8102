// Files between clients through the real nimbulark-service: one client
// pushes versions over its file channel (the service pulls their bytes,
// hashes and stores them, and marks them present), a second client of the
// same user downloads them into a store of its own, and every byte and hash
// matches. A download cut by a dropped connection resumes from the bytes
// already stored. A bad push racing an honest one of the same version never
// undoes the honest one, a file removal request removes only bytes of its
// own bucket's versions, and a user's version naming another user's storage
// key neither reads nor changes that user's file.
//
// The test suite moves a sample (a 32 MiB file and 200 files of 4 KiB; a
// quarter of that under the sanitizers), since the same code runs at any
// size; the full run (a 1 GiB file and 10,000
// files) takes minutes and is scripts/transfer-trials.sh, which sets
// ZR_TRANSFER_FULL=1.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfileuploadoutcomelistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfileremovalrequest.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "filemessage/zrfilechanstatus.h"
#include "login/zrauthtoken.h"
#include "record/zrrecord.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrsanitized.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrfiletransfer_test {
namespace {

using zrtest::ServiceProcess;
using zrtest::waitUntil;

// The sample the tests move; a quarter of it under the sanitizers.
constexpr int64_t kSampleLargeBytes = zrtest::kSanitized ? int64_t{8} << 20 : int64_t{32} << 20;
constexpr int kSampleSmallFiles = zrtest::kSanitized ? 50 : 200;
constexpr int64_t kFullLargeBytes = int64_t{1} << 30;
constexpr int kFullSmallFiles = 10'000;
constexpr int64_t kSmallBytes = 4096;

// The full run is asked for by ZR_TRANSFER_FULL=1.
bool fullRun() {
  const char* full = std::getenv("ZR_TRANSFER_FULL");
  return full != nullptr && std::strcmp(full, "1") == 0;
}

using zrtest::Downloads;
using zrtest::FileClient;
using zrtest::holdsBytes;
using zrtest::kVersionKey;
using zrtest::pathOfKey;

class ZrFileTransferTest : public zrtest::TwoClientServiceTest {
 protected:
  struct Sent {
    ZrDsId path;
    uint64_t seed;
    int64_t size;
  };
  // Stores the version at the pusher, publishes its group and pushes it.
  Sent push(const std::wstring& leaf, uint64_t seed, int64_t size) {
    std::unique_ptr<ZrFileGroup> group = m_pusher->storeVersion(leaf, seed, size);
    EXPECT_EQ(m_pusher->publish(*group), ZrVolume::OK);
    const ZrFileInfo& version = group->getGlobalMap()[kVersionKey];
    std::unique_ptr<ZrFileHash> hash;
    if (const auto* root = dynamic_cast<const ZrFileHash*>(version.getFileHashEx())) hash = root->clone();
    m_pusher->channel().initiateUpload(group->getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(version),
                                       std::move(hash));
    return Sent{group->getDsId(), seed, size};
  }
  // The puller asks for the version as the service holds it.
  void pull(const Sent& sent) {
    std::unique_ptr<ZrFileGroup> group = m_puller->fetch(sent.path);
    ASSERT_NE(group, nullptr) << sent.path.getPath();
    m_puller->channel().downloadFromServer(std::move(group), kVersionKey);
  }
  // The puller's stored copy holds exactly the bytes sent.
  void expectArrived(const Sent& sent) {
    const std::wstring key = m_puller->storedKey(sent.path);
    ASSERT_FALSE(key.empty()) << sent.path.getPath();
    EXPECT_TRUE(holdsBytes(pathOfKey(key), sent.seed, sent.size)) << sent.path.getPath();
  }

  Downloads m_downloads;
};

ZR_THREADED_SUITE(ZrFileTransferTest);

TEST_F(ZrFileTransferTest, ALargeFileAndManySmallFilesReachASecondClientByteIdentical) {
  const int64_t largeBytes = fullRun() ? kFullLargeBytes : kSampleLargeBytes;
  const int smallFiles = fullRun() ? kFullSmallFiles : kSampleSmallFiles;
  std::vector<Sent> sent;
  sent.push_back(push(L"large", 1, largeBytes));
  for (int i = 0; i < smallFiles; ++i) sent.push_back(push(L"small" + std::to_wstring(i), 100 + i, kSmallBytes));
  ASSERT_TRUE(m_pusher->outcomes.waitFor(sent.size()));
  EXPECT_EQ(m_pusher->outcomes.completed(), sent.size());
  EXPECT_TRUE(m_pusher->outcomes.failed().empty());

  for (const Sent& one : sent) ASSERT_NO_FATAL_FAILURE(pull(one));
  ASSERT_TRUE(m_downloads.waitFor(sent.size()));
  EXPECT_EQ(m_downloads.completed(), sent.size());
  EXPECT_TRUE(m_downloads.failed().empty());
  for (const Sent& one : sent) expectArrived(one);
}

// The service killed with SIGKILL while many small pushes stream in (their
// folder syncs and record saves overlapping and grouped): after a restart,
// every push the pusher was told had completed is there, whole, for a new
// client to download.
TEST_F(ZrFileTransferTest, ASigkilledServiceKeepsEveryPushItAcknowledged) {
  constexpr int kFiles = zrtest::kSanitized ? 100 : 400;
  constexpr size_t kAcknowledgedBeforeKill = 10;
  std::map<ZrDsId, Sent> sent;
  std::vector<std::unique_ptr<ZrFileGroup>> groups;
  for (int i = 0; i < kFiles; ++i) {
    groups.push_back(m_pusher->storeVersion(L"killed" + std::to_wstring(i), 500 + i, kSmallBytes));
    ASSERT_EQ(m_pusher->publish(*groups.back()), ZrVolume::OK);
    sent[groups.back()->getDsId()] = Sent{groups.back()->getDsId(), static_cast<uint64_t>(500 + i), kSmallBytes};
  }
  for (const auto& group : groups) {
    const ZrFileInfo& version = group->getGlobalMap()[kVersionKey];
    std::unique_ptr<ZrFileHash> hash;
    if (const auto* root = dynamic_cast<const ZrFileHash*>(version.getFileHashEx())) hash = root->clone();
    m_pusher->channel().initiateUpload(group->getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(version),
                                       std::move(hash));
  }
  ASSERT_TRUE(waitUntil([&] { return m_pusher->outcomes.completed() >= kAcknowledgedBeforeKill; }));
  m_service.kill();
  // Every completion told so far was answered by the service before it died.
  const std::set<ZrDsId> acknowledged = m_pusher->outcomes.completedPaths();
  ASSERT_GE(acknowledged.size(), kAcknowledgedBeforeKill);
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));

  ASSERT_NO_FATAL_FAILURE(startService(m_service));
  // A new downloader on the restarted service, reading the pusher's files as
  // before.
  m_puller.reset();
  m_stores.reset();
  m_puller = std::make_unique<FileClient>(m_service, m_password, m_dir.path("puller-after"));
  m_stores = std::make_unique<zrtest::ChainedStoredFiles>(m_pusher->storage(), m_puller->storage());
  m_stores->install();
  ASSERT_NO_FATAL_FAILURE(m_puller->open());
  for (const ZrDsId& path : acknowledged) ASSERT_NO_FATAL_FAILURE(pull(sent.at(path)));
  ASSERT_TRUE(m_downloads.waitFor(acknowledged.size()));
  EXPECT_EQ(m_downloads.completed(), acknowledged.size());
  EXPECT_TRUE(m_downloads.failed().empty());
  for (const ZrDsId& path : acknowledged) expectArrived(sent.at(path));
}

// One version pushed at once from two connections of the user, one with
// bytes that do not match the version's hash: the honest push is the one
// that stays, its stored file whole and named by the version, in every
// round (a push refused while the other runs is pushed again).
TEST_F(ZrFileTransferTest, ABadConcurrentPushNeverUndoesTheAcknowledgedOne) {
  constexpr int kRounds = 3;
  constexpr int64_t kSize = int64_t{8} << 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::wstring leaf = L"contested" + std::to_wstring(round);
    const uint64_t honestSeed = 500 + round;
    std::unique_ptr<ZrFileGroup> honest = m_pusher->storeVersion(leaf, honestSeed, kSize);
    ASSERT_EQ(m_pusher->publish(*honest), ZrVolume::OK);
    // The other connection's store holds other bytes of the same size for
    // the same version, pushed with the honest hash.
    std::unique_ptr<ZrFileGroup> bad = m_puller->storeVersion(leaf, 900 + round, kSize);
    const ZrFileInfo& version = honest->getGlobalMap()[kVersionKey];
    const auto* hash = dynamic_cast<const ZrFileHash*>(version.getFileHashEx());
    ASSERT_NE(hash, nullptr);
    const size_t pushed = m_pusher->outcomes.reports();
    const size_t lied = m_puller->outcomes.reports();
    m_pusher->channel().initiateUpload(honest->getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(version),
                                       hash->clone());
    m_puller->channel().initiateUpload(bad->getDsId(), kVersionKey,
                                       std::make_unique<ZrFileInfo>(bad->getGlobalMap()[kVersionKey]), hash->clone());
    ASSERT_TRUE(m_pusher->outcomes.waitForReports(pushed + 1));
    ASSERT_TRUE(m_puller->outcomes.waitForReports(lied + 1));
    EXPECT_EQ(m_puller->outcomes.completed(), 0u);
    // The bad push was refused while the honest one ran (and told to try
    // again), or its bytes were found not to match.
    const int32_t badStatus = m_puller->outcomes.failed()[bad->getDsId()];
    EXPECT_TRUE(badStatus == ZrFileChanStatus::kTemporarySystemError || badStatus == ZrFileChanStatus::kHashMismatch)
        << badStatus;
    if (m_pusher->outcomes.completed() != static_cast<size_t>(round + 1)) {
      // Refused while the bad push ran, with a status the client retries
      // on: pushed again once it is over.
      EXPECT_EQ(m_pusher->outcomes.failed()[honest->getDsId()], ZrFileChanStatus::kTemporarySystemError);
      m_pusher->channel().initiateUpload(honest->getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(version),
                                         hash->clone());
      ASSERT_TRUE(m_pusher->outcomes.waitForReports(pushed + 2));
    }
    ASSERT_EQ(m_pusher->outcomes.completed(), static_cast<size_t>(round + 1));

    std::unique_ptr<ZrFileGroup> onService = m_pusher->serviceObject<ZrFileGroup>(honest->getDsId());
    ASSERT_NE(onService, nullptr);
    const ZrFileInfo& stored = onService->getGlobalMap()[kVersionKey];
    EXPECT_TRUE(stored.isPresentOnServer());
    ASSERT_FALSE(stored.getStorageKey().empty());
    EXPECT_TRUE(holdsBytes(pathOfKey(stored.getStorageKey()), honestSeed, kSize));
  }
}

// File removal requests are a client's records: one removes only the bytes
// the service keeps for a version of a group in the request's own bucket
// that no longer has it. Each forged request is removed unheeded and the
// other user's file stays whole.
TEST_F(ZrFileTransferTest, AFileRemovalRequestNeverRemovesBytesItDoesNotOwn) {
  const int32_t user = m_pusher->userId;
  const int32_t victim = user + 1;
  // The keys the service derives: a storage manager over the service's
  // store folder derives the same.
  ZrStorageManager derive;
  auto local = std::make_unique<ZrLocalStorageProvider>();
  local->addFileServer(ZrPath(zr::fromNarrow(data("/files"))));
  derive.registerProvider(std::move(local));
  auto keyOf = [&derive](const ZrDsId& group, const std::wstring& version) {
    std::wstring key;
    std::wstring storageClass;
    EXPECT_EQ(derive.storageKeyOf(group, version, key, storageClass), 0);
    return key;
  };
  const std::string outside = m_dir.path("outside.!1_1");
  struct Case {
    const char* name;
    std::wstring key;
    ZrDsId group;
    bool removed;
  };
  const ZrDsId nowhere = zrtest::recordPath(user, L"nosuchgroup");
  const Case cases[] = {
      {"another user's version, a group that does not exist", keyOf(zrtest::recordPath(victim, L"theirs"), kVersionKey),
       nowhere, false},
      {"another user's version, named with their group", keyOf(zrtest::recordPath(victim, L"theirs2"), kVersionKey),
       zrtest::recordPath(victim, L"theirs2"), false},
      {"another group's version of the bucket", keyOf(zrtest::recordPath(user, L"kept"), kVersionKey), nowhere, false},
      {"a file outside the store", L"file://" + zr::fromNarrow(outside), nowhere, false},
      {"the delta of another user's request", keyOf(zrtest::recordPath(victim, L"request"), L"delta"), nowhere, false},
      {"the version of a group that is gone", keyOf(nowhere, kVersionKey), nowhere, true},
  };
  int leaf = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = pathOfKey(c.key);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << "someone's bytes";
    ZrFileRemovalRequest removal;
    removal.setDsId(zrtest::recordPath(user, L"removal" + std::to_wstring(leaf++)));
    removal.setGroupDsId(c.group);
    removal.setStorageKey(c.key);
    removal.setFileInfoKey(kVersionKey);
    ASSERT_EQ(m_pusher->remote().remote().saveRecord(zrtest::tokenFor(user), removal.getRecord(), 0), ZrVolume::OK);
    EXPECT_TRUE(waitUntil([&] { return !m_pusher->serviceObject<ZrFileRemovalRequest>(removal.getDsId()); }));
    EXPECT_EQ(std::filesystem::exists(file), !c.removed);
  }
}

// Two users of the service: a version one of them pushed is neither read
// nor changed by the other, whose own group's version names its storage
// key (the key is predictable), marked present or not.
class ZrFileStoreIsolationTest : public zrtest::TwoUserServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoUserServiceTest::SetUp());
    m_victim = m_testUser.get();
    m_intruder = m_otherUser.get();
  }

  // Saves, as the intruder, its group at leaf whose version names key.
  ZrDsId saveForged(const std::wstring& leaf, const std::wstring& key, int64_t size, bool present) {
    ZrFileGroup group;
    group.setDsId(zrtest::recordPath(m_intruder->userId, leaf));
    ZrFileInfo& version = group.getGlobalMap()[kVersionKey];
    version.setTotalSize(size);
    version.setLocalSize(size);
    version.setStorageKey(key);
    version.setHaveLocalCopy(present);
    version.setPresentOnServer(present);
    group.setLastKey(kVersionKey);
    EXPECT_EQ(m_intruder->remote().remote().saveRecord(zrtest::tokenFor(m_intruder->userId), group.getRecord(), 0),
              ZrVolume::OK);
    return group.getDsId();
  }

  FileClient* m_victim = nullptr;
  FileClient* m_intruder = nullptr;
  Downloads m_downloads;
};

ZR_THREADED_SUITE(ZrFileStoreIsolationTest);

TEST_F(ZrFileStoreIsolationTest, AnotherUsersStorageKeyIsNeitherReadNorWritten) {
  constexpr uint64_t kVictimSeed = 7;
  constexpr int64_t kSize = 4096;
  std::unique_ptr<ZrFileGroup> theirs = m_victim->storeVersion(L"secret", kVictimSeed, kSize);
  ASSERT_EQ(m_victim->publish(*theirs), ZrVolume::OK);
  const ZrFileInfo& version = theirs->getGlobalMap()[kVersionKey];
  m_victim->channel().initiateUpload(theirs->getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(version),
                                     dynamic_cast<const ZrFileHash*>(version.getFileHashEx())->clone());
  ASSERT_TRUE(m_victim->outcomes.waitFor(1));
  ASSERT_EQ(m_victim->outcomes.completed(), 1u);
  std::unique_ptr<ZrFileGroup> stored = m_victim->serviceObject<ZrFileGroup>(theirs->getDsId());
  ASSERT_NE(stored, nullptr);
  const std::wstring victimKey = stored->getGlobalMap()[kVersionKey].getStorageKey();
  const std::string victimFile = pathOfKey(victimKey);
  ASSERT_TRUE(holdsBytes(victimFile, kVictimSeed, kSize));

  // Marked present: asking for it yields nothing of the victim's.
  const ZrDsId read = saveForged(L"read", victimKey, kSize, true);
  std::unique_ptr<ZrFileGroup> fetched = m_intruder->fetch(read);
  ASSERT_NE(fetched, nullptr);
  m_intruder->channel().downloadFromServer(std::move(fetched), kVersionKey);
  ASSERT_TRUE(m_downloads.waitFor(1));
  EXPECT_EQ(m_downloads.completed(), 0u);
  EXPECT_TRUE(m_intruder->storedKey(read).empty());

  // Not present, as long as the victim's file or longer: the push stores
  // the intruder's own bytes where the service keeps its version.
  size_t pushes = 0;
  for (const int64_t size : {kSize, 2 * kSize}) {
    SCOPED_TRACE("a version of " + std::to_string(size) + " bytes");
    const std::wstring leaf = L"write" + std::to_wstring(size);
    const uint64_t seed = static_cast<uint64_t>(size);
    std::unique_ptr<ZrFileGroup> mine = m_intruder->storeVersion(leaf, seed, size);
    const ZrDsId path = saveForged(leaf, victimKey, size, false);
    const ZrFileInfo& own = mine->getGlobalMap()[kVersionKey];
    m_intruder->channel().initiateUpload(path, kVersionKey, std::make_unique<ZrFileInfo>(own),
                                         dynamic_cast<const ZrFileHash*>(own.getFileHashEx())->clone());
    ASSERT_TRUE(m_intruder->outcomes.waitFor(++pushes));
    std::unique_ptr<ZrFileGroup> onService = m_intruder->serviceObject<ZrFileGroup>(path);
    ASSERT_NE(onService, nullptr);
    const std::wstring key = onService->getGlobalMap()[kVersionKey].getStorageKey();
    EXPECT_NE(key, victimKey);
    if (!key.empty()) {
      EXPECT_TRUE(holdsBytes(pathOfKey(key), seed, size));
    }
    EXPECT_TRUE(holdsBytes(victimFile, kVictimSeed, kSize));
  }
  EXPECT_EQ(m_intruder->outcomes.completed(), 2u);
}

}  // namespace
}  // namespace zrfiletransfer_test
