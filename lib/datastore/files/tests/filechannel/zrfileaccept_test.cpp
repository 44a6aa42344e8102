// The service end accepting uploads, over a real connection between the two
// ends of a file channel: a whole push arrives byte for byte and marks the
// version present with the pushed hash; a second push of the same version
// is refused while the first runs; a fully stored file completes without a
// transfer, and one of the full size with another hash is sent again; bytes
// that do not match the pushed hash, or without one the hash the group
// records, leave nothing stored; a push is stored at the key the service
// derives for its version whatever key the record names; and the refusals
// of the checks before any byte moves (access, quota, version state, a
// negative size), including a service end whose peer never logged in; a
// push is answered only after the sync of the folder its file was renamed
// into, which runs off the connection's input thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelmetrics.h"
#include "filechannel/zrfileuploadoutcomelistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "fs/zrdurablefolders.h"
#include "localvolume/zrlocalvolume.h"
#include "message/zrmessage.h"
#include "message/zrmessageobjecttypes.h"
#include "record/zrrecord.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrtaskgroup.h"
#include "test_support/zrfilechannelpair.h"
#include "test_support/zrfilechanneltestsupport.h"
#include "test_support/zrobserved.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrvolumerig.h"
#include "text/zrunicode.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"
#include "volume/zrvolume.h"

namespace zrfileaccept_test {
namespace {

constexpr wchar_t kKey[] = L"!21_1";
// Large enough for the file part to travel in many pieces.
constexpr size_t kLargeSize = (3u << 20) + 123;
constexpr int64_t kAmpleQuota = int64_t{1} << 30;
// A quota record without a "default_file_storage" entry.
constexpr int64_t kNoQuotaEntry = INT64_MIN;
// A bucket alice has no access to.
constexpr int32_t kOtherUserId = 77;
using zrtest::groupIn;
using zrtest::kFileScheme;
using zrtest::merkleOf;
using zrtest::patterned;
using zrtest::readBytes;
using zrtest::RecordingReply;
using zrtest::Replies;
using zrtest::superToken;
using zrtest::writeBytes;

// The outcomes the client end reports.
class RecordingOutcomes : public ZrFileUploadOutcomeListener {
 public:
  void uploadCompleted(const ZrDsId&, const std::wstring& key, ZrFileChannel*) override {
    observed.update([&] { completed.push_back(key); });
  }
  void uploadFailed(const std::wstring& key, const ZrDsId&, int32_t code, ZrFileChannel*) override {
    observed.update([&] { failed.emplace_back(key, code); });
  }
  zrtest::Observed observed;
  std::vector<std::wstring> completed;
  std::vector<std::pair<std::wstring, int32_t>> failed;
};

// Holds the first sync of one folder, once flushed, until released; counts
// that folder's syncs.
class HeldFolderSync {
 public:
  explicit HeldFolderSync(std::string folder) : m_folder(std::move(folder)) {
    m_previous = ZrDurableFolders::setSyncObserver([this](const std::string& synced) {
      if (synced != m_folder) return;
      bool first = false;
      observed.update([&] { first = ++m_syncs == 1; });
      if (first) observed.waitFor([&] { return m_released; });
    });
  }
  ~HeldFolderSync() {
    release();
    ZrDurableFolders::setSyncObserver(m_previous);
  }
  HeldFolderSync(const HeldFolderSync&) = delete;
  HeldFolderSync& operator=(const HeldFolderSync&) = delete;

  bool waitForSyncs(int count) {
    return observed.waitFor([&] { return m_syncs >= count; });
  }
  void release() {
    observed.update([&] { m_released = true; });
  }

  zrtest::Observed observed;

 private:
  const std::string m_folder;
  ZrDurableFolders::SyncObserver m_previous;
  int m_syncs = 0;
  bool m_released = false;
};

class ZrFileAcceptTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.connect());
    pair.client().setUploadOutcomeListener(&outcomes);
    groupPath = groupIn(zrtest::kPairUserId, L"doc");
  }
  void TearDown() override { pair.client().setUploadOutcomeListener(nullptr); }

  // Stores on the service a group at path whose version kKey has the total
  // size; adjust changes the version first.
  void storeServiceGroup(const ZrDsId& path, int64_t total, const std::function<void(ZrFileInfo&)>& adjust = {}) {
    ZrFileGroup group;
    group.setDsId(path);
    ZrFileInfo version;
    version.setTotalSize(total);
    if (adjust) adjust(version);
    group.getGlobalMap()[kKey] = version;
    group.setLastKey(kKey);
    ASSERT_EQ(pair.serviceVolume().saveRecord(superToken(), group.getRecord(), 0), ZrVolume::OK);
  }
  // The quota record of the bucket; kNoQuotaEntry leaves it without a
  // "default_file_storage" entry.
  void storeQuota(int32_t bucket, int64_t quota) {
    ZrResourceMetrics metrics;
    ZrDsId path;
    ZrDsIdManager::instance()->getQuotaDsId(path, bucket);
    metrics.setDsId(path);
    if (quota != kNoQuotaEntry) metrics.setQuota(quota);
    ASSERT_EQ(pair.serviceVolume().saveRecord(superToken(), metrics.getRecord(), 0), ZrVolume::OK);
  }
  // The service's version kKey of the group at path; null when missing.
  std::unique_ptr<ZrFileInfo> serviceVersion(const ZrDsId& path) {
    std::unique_ptr<ZrRecord> record;
    if (pair.serviceVolume().getRecord(superToken(), path, record) != ZrVolume::OK) return nullptr;
    auto object = ZrDatastoreObject::createFromRecord(std::move(record));
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    ZrFileInfo* version = group != nullptr ? group->getFileInfoByKey(kKey) : nullptr;
    return version != nullptr ? std::make_unique<ZrFileInfo>(*version) : nullptr;
  }
  // The key a store gives the version kKey of the group at path.
  static std::wstring storedKeyIn(ZrStorageManager& storage, const ZrDsId& path) {
    ZrFileGroup group;
    group.setDsId(path);
    group.getGlobalMap()[kKey] = ZrFileInfo();
    std::wstring key;
    std::wstring storageClass;
    EXPECT_EQ(storage.createStorageKey(nullptr, group, kKey, nullptr, key, storageClass), 0);
    return key;
  }
  // The client's copy of the version, its bytes stored by the client's
  // store (none stored when bytes is null).
  std::unique_ptr<ZrFileInfo> clientVersion(int64_t total, const std::string* bytes) {
    const std::wstring key = storedKeyIn(pair.clientStorage(), groupPath);
    if (bytes != nullptr) writeBytes(key.substr(kFileScheme.size()), *bytes);
    auto info = std::make_unique<ZrFileInfo>();
    info->setTotalSize(total);
    info->setLocalSize(total);
    info->setStorageKey(key);
    return info;
  }
  // A "PushFile" of the version kKey sent with its own answer recorder.
  void pushRaw(const ZrDsId& path, int64_t total, Replies& replies) {
    ZrFileChannel& client = pair.client();
    ZrFileMsg body(path, kKey, 0, total, merkleOf(std::string()));
    client.sendRequest(ZrFileChanMessage::makeRequest(client, ZrFileChanMessage::kPushFile, body),
                       std::make_unique<RecordingReply>(&client, ZrFileChanMessage::kPushFile, replies), nullptr, true);
  }
  int64_t counted(int32_t status, int32_t errorNumber) {
    auto* counter = dynamic_cast<ZrFileChannelCounter*>(pair.service()->getMetrics());
    return counter != nullptr ? counter->get(status, errorNumber) : -1;
  }
  // Regular files stored under the service's folder.
  size_t serviceFileCount() {
    size_t count = 0;
    const std::filesystem::path root(zr::toNarrow(pair.serviceFolder()));
    if (!std::filesystem::exists(root)) return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) ++count;
    }
    return count;
  }

  // A Replies that outlives the pair: a connection's thread may still be
  // leaving its handler when the test has seen the answer.
  Replies& newReplies() { return m_replies.emplace_back(); }

  RecordingOutcomes outcomes;
  std::deque<Replies> m_replies;
  zrtest::FileChannelPair pair;
  ZrDsId groupPath;
};

ZR_THREADED_SUITE(ZrFileAcceptTest);

TEST_F(ZrFileAcceptTest, APushArrivesWholeAndMarksTheVersionPresentWithItsHash) {
  const std::string bytes = patterned(kLargeSize, 'a');
  storeServiceGroup(groupPath, static_cast<int64_t>(bytes.size()));
  storeQuota(zrtest::kPairUserId, kAmpleQuota);

  pair.client().initiateUpload(groupPath, kKey, clientVersion(static_cast<int64_t>(bytes.size()), &bytes),
                               merkleOf(bytes));
  ASSERT_TRUE(outcomes.observed.waitFor([&] { return !outcomes.completed.empty() || !outcomes.failed.empty(); }));
  ASSERT_EQ(outcomes.completed, std::vector<std::wstring>{kKey});

  std::unique_ptr<ZrFileInfo> version = serviceVersion(groupPath);
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->isPresentOnServer());
  EXPECT_EQ(version->getLocalSize(), static_cast<int64_t>(bytes.size()));
  const auto* hash = dynamic_cast<const ZrFileHash*>(version->getFileHashEx());
  ASSERT_NE(hash, nullptr);
  const std::unique_ptr<ZrFileHash> expected = merkleOf(bytes);
  ASSERT_EQ(hash->getHashLength(), expected->getHashLength());
  EXPECT_EQ(std::memcmp(hash->getHashBytes(), expected->getHashBytes(), expected->getHashLength()), 0);
  const std::wstring storedKey = version->getStorageKey();
  ASSERT_EQ(storedKey.rfind(kFileScheme, 0), 0u);
  EXPECT_TRUE(readBytes(storedKey.substr(kFileScheme.size())) == bytes);
  // Accepted, quota passed, group saved, answered.
  EXPECT_EQ(counted(ZrFileChanStatus::kOk, ZrFileChannelError::kNone), 4);
}

// A quota of -1 is no limit: the push is taken, whatever is stored already.
TEST_F(ZrFileAcceptTest, AQuotaWithoutALimitTakesThePush) {
  const std::string bytes = patterned(4096, 'n');
  storeServiceGroup(groupPath, static_cast<int64_t>(bytes.size()));
  storeQuota(zrtest::kPairUserId, ZrResourceRecord::kNoLimit);
  pair.client().initiateUpload(groupPath, kKey, clientVersion(static_cast<int64_t>(bytes.size()), &bytes),
                               merkleOf(bytes));
  ASSERT_TRUE(outcomes.observed.waitFor([&] { return !outcomes.completed.empty() || !outcomes.failed.empty(); }));
  EXPECT_EQ(outcomes.completed, std::vector<std::wstring>{kKey});
  std::unique_ptr<ZrFileInfo> version = serviceVersion(groupPath);
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->isPresentOnServer());
}

TEST_F(ZrFileAcceptTest, APushIsAnsweredOnlyAfterItsFolderIsSynced) {
  const std::string bytes = patterned(5000, 'h');
  const auto total = static_cast<int64_t>(bytes.size());
  storeServiceGroup(groupPath, total);
  storeQuota(zrtest::kPairUserId, kAmpleQuota);
  // The folder is there before: its only sync is the one after the rename.
  const std::wstring stored = storedKeyIn(pair.serviceStorage(), groupPath).substr(kFileScheme.size());
  const std::string folder = std::filesystem::path(zr::toNarrow(stored)).parent_path().string();
  std::filesystem::create_directories(folder);
  HeldFolderSync held(folder);

  pair.client().initiateUpload(groupPath, kKey, clientVersion(total, &bytes), merkleOf(bytes));
  ASSERT_TRUE(held.waitForSyncs(1));
  EXPECT_TRUE(readBytes(stored) == bytes);
  // While the sync is held the connection still reads requests: a second
  // push of the version finds the first unanswered, and the client has
  // heard nothing of it; the version is not marked present.
  Replies& again = newReplies();
  pushRaw(groupPath, total, again);
  ASSERT_TRUE(again.observed.waitFor([&] { return !again.received.empty(); }));
  EXPECT_EQ(again.received[0].getDescrip(), L"in progress");
  outcomes.observed.update([&] { EXPECT_TRUE(outcomes.completed.empty() && outcomes.failed.empty()); });
  std::unique_ptr<ZrFileInfo> pending = serviceVersion(groupPath);
  ASSERT_NE(pending, nullptr);
  EXPECT_FALSE(pending->isPresentOnServer());

  held.release();
  ASSERT_TRUE(outcomes.observed.waitFor([&] { return !outcomes.completed.empty() || !outcomes.failed.empty(); }));
  EXPECT_EQ(outcomes.completed, std::vector<std::wstring>{kKey});
  std::unique_ptr<ZrFileInfo> version = serviceVersion(groupPath);
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->isPresentOnServer());
}

TEST_F(ZrFileAcceptTest, PushesRunningAtOnceMustFitTheQuotaTogether) {
  const std::string bytes = patterned(5000, 'q');
  const auto total = static_cast<int64_t>(bytes.size());
  const ZrDsId other = groupIn(zrtest::kPairUserId, L"other");
  storeServiceGroup(groupPath, total);
  storeServiceGroup(other, total);
  // Room for one of the two versions, not for both.
  storeQuota(zrtest::kPairUserId, total + total / 2);
  const std::wstring stored = storedKeyIn(pair.serviceStorage(), groupPath).substr(kFileScheme.size());
  const std::string folder = std::filesystem::path(zr::toNarrow(stored)).parent_path().string();
  std::filesystem::create_directories(folder);
  HeldFolderSync held(folder);

  // The first push passed its check and is still running (held at its
  // folder's sync) when the second is checked.
  pair.client().initiateUpload(groupPath, kKey, clientVersion(total, &bytes), merkleOf(bytes));
  ASSERT_TRUE(held.waitForSyncs(1));
  Replies& second = newReplies();
  pushRaw(other, total, second);
  ASSERT_TRUE(second.observed.waitFor([&] { return !second.received.empty(); }));
  EXPECT_EQ(second.received[0].getStatus(), ZrFileChanStatus::kQuotaExceeded);
  EXPECT_FALSE(pair.service()->isReceiving(other, kKey));

  held.release();
  ASSERT_TRUE(outcomes.observed.waitFor([&] { return !outcomes.completed.empty() || !outcomes.failed.empty(); }));
  EXPECT_EQ(outcomes.completed, std::vector<std::wstring>{kKey});
}

TEST_F(ZrFileAcceptTest, ASecondPushOfTheSameVersionIsRefusedWhileTheFirstRuns) {
  const std::string bytes = patterned(kLargeSize, 'b');
  storeServiceGroup(groupPath, static_cast<int64_t>(bytes.size()));
  storeQuota(zrtest::kPairUserId, kAmpleQuota);

  // Sent in this order on the one connection: the first is admitted first.
  pair.client().sendUploadRequest(groupPath, kKey, clientVersion(static_cast<int64_t>(bytes.size()), &bytes),
                                  merkleOf(bytes));
  Replies& second = newReplies();
  pushRaw(groupPath, static_cast<int64_t>(bytes.size()), second);

  ASSERT_TRUE(second.observed.waitFor([&] { return !second.received.empty(); }));
  EXPECT_EQ(second.received[0].getStatus(), ZrFileChanStatus::kInvalid);
  EXPECT_EQ(second.received[0].getDescrip(), L"in progress");
  ASSERT_TRUE(outcomes.observed.waitFor([&] { return !outcomes.completed.empty() || !outcomes.failed.empty(); }));
  EXPECT_EQ(outcomes.completed, std::vector<std::wstring>{kKey});
  std::unique_ptr<ZrFileInfo> version = serviceVersion(groupPath);
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->isPresentOnServer());
  EXPECT_FALSE(pair.service()->isReceiving(groupPath, kKey));
}

TEST_F(ZrFileAcceptTest, AFullyStoredFileCompletesWithoutATransfer) {
  const std::string bytes = patterned(5000, 'c');
  const std::wstring stored = storedKeyIn(pair.serviceStorage(), groupPath);
  writeBytes(stored.substr(kFileScheme.size()), bytes);
  storeServiceGroup(groupPath, static_cast<int64_t>(bytes.size()), [&](ZrFileInfo& version) {
    version.setStorageKey(stored);
    version.setLocalSize(static_cast<int64_t>(bytes.size()));
  });
  storeQuota(zrtest::kPairUserId, kAmpleQuota);

  // The client holds no bytes: a "GetFile" would be answered with code 4.
  pair.client().initiateUpload(groupPath, kKey, clientVersion(static_cast<int64_t>(bytes.size()), nullptr),
                               merkleOf(bytes));
  ASSERT_TRUE(outcomes.observed.waitFor([&] { return !outcomes.completed.empty() || !outcomes.failed.empty(); }));
  EXPECT_EQ(outcomes.completed, std::vector<std::wstring>{kKey});
  EXPECT_EQ(counted(ZrFileChanStatus::kHashMatch, ZrFileChannelError::kNone), 1);
  std::unique_ptr<ZrFileInfo> version = serviceVersion(groupPath);
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->isPresentOnServer());
  EXPECT_EQ(version->getStorageKey(), stored);
}

// A stored file of the full size is the version only when it has the
// version's hash: one left by a transfer that never settled (its bytes
// appended in place, never checked) is replaced by the whole file, with the
// pushed hash or, without one, the hash the group records.
TEST_F(ZrFileAcceptTest, AFullSizeStoredFileWithAnotherHashIsSentAgainWhole) {
  storeQuota(zrtest::kPairUserId, kAmpleQuota);
  const std::string bytes = patterned(5000, 'c');
  const std::string stale = patterned(bytes.size(), 'x');
  const auto total = static_cast<int64_t>(bytes.size());
  for (const bool pushedHash : {true, false}) {
    SCOPED_TRACE(pushedHash ? "pushed hash" : "recorded hash");
    const ZrDsId path = groupIn(zrtest::kPairUserId, pushedHash ? L"stalepushed" : L"stalerecorded");
    const std::wstring stored = storedKeyIn(pair.serviceStorage(), path);
    writeBytes(stored.substr(kFileScheme.size()), stale);
    const std::unique_ptr<ZrMerkleTreeFileHash> hash = merkleOf(bytes);
    storeServiceGroup(path, total, [&](ZrFileInfo& version) {
      version.setStorageKey(stored);
      version.setLocalSize(total);
      if (!pushedHash) version.setFileHashEx(hash.get());
    });
    size_t before = 0;
    outcomes.observed.update([&] { before = outcomes.completed.size() + outcomes.failed.size(); });
    const int64_t matched = counted(ZrFileChanStatus::kHashMatch, ZrFileChannelError::kNone);
    pair.client().initiateUpload(path, kKey, clientVersion(total, &bytes), pushedHash ? merkleOf(bytes) : nullptr);
    ASSERT_TRUE(outcomes.observed.waitFor([&] { return outcomes.completed.size() + outcomes.failed.size() > before; }));
    outcomes.observed.update([&] { EXPECT_TRUE(outcomes.failed.empty()); });
    EXPECT_EQ(counted(ZrFileChanStatus::kHashMatch, ZrFileChannelError::kNone), matched);
    std::unique_ptr<ZrFileInfo> version = serviceVersion(path);
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(version->isPresentOnServer());
    EXPECT_TRUE(readBytes(stored.substr(kFileScheme.size())) == bytes);
  }
}

TEST_F(ZrFileAcceptTest, BytesThatDoNotMatchThePushedHashLeaveNothingStored) {
  const std::string bytes = patterned(70000, 'd');
  storeServiceGroup(groupPath, static_cast<int64_t>(bytes.size()));
  storeQuota(zrtest::kPairUserId, kAmpleQuota);

  pair.client().initiateUpload(groupPath, kKey, clientVersion(static_cast<int64_t>(bytes.size()), &bytes),
                               merkleOf(patterned(bytes.size(), 'e')));
  ASSERT_TRUE(outcomes.observed.waitFor([&] { return !outcomes.completed.empty() || !outcomes.failed.empty(); }));
  ASSERT_EQ(outcomes.failed.size(), 1u);
  EXPECT_EQ(outcomes.failed[0].second, ZrFileChanStatus::kHashMismatch);
  EXPECT_EQ(serviceFileCount(), 0u);
  // The version's upload state is cleared by a save of its own.
  EXPECT_TRUE(outcomes.observed.waitUntil([&] {
    std::unique_ptr<ZrFileInfo> version = serviceVersion(groupPath);
    return version != nullptr && version->getStorageKey().empty() && version->getLocalSize() == 0;
  }));
  std::unique_ptr<ZrFileInfo> version = serviceVersion(groupPath);
  ASSERT_NE(version, nullptr);
  EXPECT_FALSE(version->isPresentOnServer());
  EXPECT_FALSE(pair.service()->isReceiving(groupPath, kKey));
}

// A push without a hash of its own is checked against the hash its group
// records for the version.
TEST_F(ZrFileAcceptTest, APushWithoutAHashIsHeldToTheHashItsGroupRecords) {
  const std::string bytes = patterned(70000, 'f');
  const std::unique_ptr<ZrMerkleTreeFileHash> recorded = merkleOf(patterned(bytes.size(), 'g'));
  storeServiceGroup(groupPath, static_cast<int64_t>(bytes.size()),
                    [&](ZrFileInfo& version) { version.setFileHashEx(recorded.get()); });
  storeQuota(zrtest::kPairUserId, kAmpleQuota);

  pair.client().initiateUpload(groupPath, kKey, clientVersion(static_cast<int64_t>(bytes.size()), &bytes), nullptr);
  ASSERT_TRUE(outcomes.observed.waitFor([&] { return !outcomes.completed.empty() || !outcomes.failed.empty(); }));
  EXPECT_TRUE(outcomes.completed.empty());
  ASSERT_EQ(outcomes.failed.size(), 1u);
  EXPECT_EQ(outcomes.failed[0].second, ZrFileChanStatus::kHashMismatch);
  EXPECT_EQ(serviceFileCount(), 0u);
  std::unique_ptr<ZrFileInfo> version = serviceVersion(groupPath);
  ASSERT_NE(version, nullptr);
  EXPECT_FALSE(version->isPresentOnServer());
}

// Where a pushed version's bytes go is the service's own decision: a
// storage key the version's record names (another user's file among them)
// is neither completed from, appended to nor removed, whether the file it
// names is as long as the version or shorter.
TEST_F(ZrFileAcceptTest, APushIsStoredAtTheVersionsOwnKeyWhateverKeyItsRecordNames) {
  storeQuota(zrtest::kPairUserId, kAmpleQuota);
  const std::string secret = patterned(4000, 's');
  const std::vector<zrtest::ForgedKey> forged =
      zrtest::forgedKeys(pair.serviceStorage(), pair.clientFolder(), zrtest::kPairUserId, kOtherUserId, kKey);
  size_t leaf = 0;
  for (const zrtest::ForgedKey& c : forged) {
    for (const size_t size : {secret.size(), secret.size() + 2000}) {
      SCOPED_TRACE(std::string(c.name) + ", version of " + std::to_string(size) + " bytes");
      zrtest::writeBytes(c.key.substr(kFileScheme.size()), secret);
      const ZrDsId mine = groupIn(zrtest::kPairUserId, L"forged" + std::to_wstring(leaf++));
      storeServiceGroup(mine, static_cast<int64_t>(size), [&](ZrFileInfo& version) {
        version.setStorageKey(c.key);
        version.setLocalSize(static_cast<int64_t>(secret.size()));
      });
      const std::string bytes = patterned(size, 'm');
      size_t before = 0;
      outcomes.observed.update([&] { before = outcomes.completed.size() + outcomes.failed.size(); });
      pair.client().initiateUpload(mine, kKey, clientVersion(static_cast<int64_t>(size), &bytes), merkleOf(bytes));
      ASSERT_TRUE(
          outcomes.observed.waitFor([&] { return outcomes.completed.size() + outcomes.failed.size() > before; }));
      outcomes.observed.update([&] { EXPECT_TRUE(outcomes.failed.empty()); });

      std::unique_ptr<ZrFileInfo> version = serviceVersion(mine);
      ASSERT_NE(version, nullptr);
      EXPECT_TRUE(version->isPresentOnServer());
      const std::wstring own = storedKeyIn(pair.serviceStorage(), mine);
      EXPECT_EQ(version->getStorageKey(), own);
      EXPECT_TRUE(readBytes(own.substr(kFileScheme.size())) == bytes);
      EXPECT_TRUE(readBytes(c.key.substr(kFileScheme.size())) == secret);
    }
  }
}

// Pushes refused before any byte moves, each with its answer and the count
// it is booked under.
TEST_F(ZrFileAcceptTest, PushesFailingTheirChecksAreRefused) {
  struct Case {
    const char* name;
    int32_t bucket;
    std::function<void(ZrFileInfo&)> adjust;
    int64_t quota;
    int32_t code;
    std::wstring text;
    int32_t errorNumber;
    // The steps booked as accepted before the refusal: the admission, and
    // the quota check when it passed.
    int64_t acceptedSteps = 1;
  };
  const std::vector<Case> cases = {
      {"another user's group",
       kOtherUserId,
       {},
       kAmpleQuota,
       ZrFileChanStatus::kAccessDenied,
       L"access denied",
       ZrFileChannelError::kPushGroupLookup},
      {"no quota entry",
       zrtest::kPairUserId,
       {},
       kNoQuotaEntry,
       ZrFileChanStatus::kQuotaExceeded,
       L"Quota exceeded",
       ZrFileChannelError::kNone},
      {"replica", zrtest::kPairUserId, [](ZrFileInfo& version) { version.setSourceDsId(ZrDsId(L"/zr/12/source")); },
       kAmpleQuota, ZrFileChanStatus::kInvalid, L"replicated file", ZrFileChannelError::kNone},
      {"already uploaded", zrtest::kPairUserId, [](ZrFileInfo& version) { version.setPresentOnServer(true); },
       kAmpleQuota, ZrFileChanStatus::kInvalid, L"already uploaded", ZrFileChannelError::kNone},
      {"a negative total size", zrtest::kPairUserId, [](ZrFileInfo& version) { version.setTotalSize(-5); }, kAmpleQuota,
       ZrFileChanStatus::kInvalid, L"invalid size", ZrFileChannelError::kNone, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A group of its own for each case.
    const ZrDsId path = groupIn(c.bucket, L"refused" + std::to_wstring(i));
    storeServiceGroup(path, 10, c.adjust);
    storeQuota(c.bucket, c.quota);
    const int64_t accepted = counted(ZrFileChanStatus::kOk, ZrFileChannelError::kNone);
    const int64_t refused = counted(c.code, c.errorNumber);
    Replies& replies = newReplies();
    pushRaw(path, 10, replies);
    ASSERT_TRUE(replies.observed.waitFor([&] { return !replies.received.empty(); }));
    EXPECT_EQ(replies.received[0].getStatus(), c.code);
    EXPECT_EQ(replies.received[0].getDescrip(), c.text);
    EXPECT_EQ(counted(c.code, c.errorNumber), refused + 1);
    EXPECT_EQ(counted(ZrFileChanStatus::kOk, ZrFileChannelError::kNone), accepted + c.acceptedSteps);
    EXPECT_FALSE(pair.service()->isReceiving(path, kKey));
    std::unique_ptr<ZrFileInfo> version = serviceVersion(path);
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(version->getStorageKey().empty());
  }
}

// Both request types: a refused end answers each and starts nothing.
TEST(ZrFileAcceptRefusedTest, AServiceEndWithoutALoggedInPeerRefusesEveryRequest) {
  zrtest::prepareTypes();
  zrRegisterMessageObjectTypes();
  for (const wchar_t* type : {ZrFileChanMessage::kPushFile, ZrFileChanMessage::kGetFile}) {
    SCOPED_TRACE(zr::toNarrow(type));
    ZrFileChannel service;
    service.channelOpened(nullptr);
    ASSERT_TRUE(service.isRefused());
    ZrFileMsg body(ZrDsId(L"/zr/12/doc"), kKey, 0, 10, nullptr);
    std::unique_ptr<ZrMessage> request = ZrFileChanMessage::makeRequest(service, type, body);
    service.recvMessage(*request, nullptr);
    auto* counter = dynamic_cast<ZrFileChannelCounter*>(service.getMetrics());
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->get(ZrFileChanStatus::kAccessDenied, ZrFileChannelError::kNone), 1);
    EXPECT_EQ(counter->get(ZrFileChanStatus::kOk, ZrFileChannelError::kNone), 0);
    // Nothing else happened: no push admitted, no lookup started or outstanding.
    EXPECT_FALSE(service.isReceiving(ZrDsId(L"/zr/12/doc"), kKey));
    EXPECT_EQ(service.getListenerCount(), 0u);
    EXPECT_EQ(service.getTaskGroup()->pendingCount(), 0u);
    service.shutdown();
  }
}

}  // namespace
}  // namespace zrfileaccept_test
