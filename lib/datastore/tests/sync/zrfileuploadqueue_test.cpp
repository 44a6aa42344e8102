// The file upload queue over a local volume and a storage manager whose
// provider reads stored files from a temporary folder (a gate holds the
// hash of one key until the test opens it): the ready query brings groups
// in and takes them out when they get a quota mark; versions are handed out
// by priority, then arrival, each with its hash, and the position and
// removal events say where each version stands; a priority change keeps the
// front while it may; a group not fully synced is listed once as not
// synced; a version gone from its group is cancelled; a stop with hashes
// pending leaves no count behind.

#include "sync/zrfileuploadqueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstorageprovider.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "sync/zruploadlistener.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrobserved.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "url/zrurl.h"
#include "volume/zrvolume.h"

namespace zrfileuploadqueue_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
constexpr wchar_t kKey[] = L"!7_1";
// A scheme the storage manager still serves.
constexpr wchar_t kScheme[] = L"fssync://";

ZrDsId groupPath(const std::wstring& name) { return ZrDsId(L"/zr/12/uq_" + name); }

// Reads "fssync://<name>" from <folder>/<name>; a missing file fails its hash.
// The gated key waits at createReadTxn until the gate opens.
class FolderProvider : public ZrStorageProvider {
 public:
  explicit FolderProvider(std::string folder) : ZrStorageProvider(L"Folder", kScheme), m_folder(std::move(folder)) {}

  bool exists(const std::wstring&) override { return true; }
  int32_t createStorageKey(ZrFileGroup&, const std::wstring&, ZrDatastoreSession*, std::wstring&, std::wstring&,
                           const ZrFileHash*) override {
    return ZrStorageException::kNotSupported;
  }
  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrURLStorageTxn>& txn) override {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (key == m_gatedKey) {
        ++m_waiting;
        observed.touch();
        m_changed.wait(lock, [this] { return m_open; });
      }
    }
    const std::wstring name = key.substr(std::wstring(kScheme).size());
    txn =
        std::make_unique<ZrURLStorageTxn>(ZrURL(L"file://" + zr::fromNarrow(m_folder) + L"/" + name), true, offset, -1);
    return ZrStorageException::kSuccess;
  }
  int32_t createWriteTxn(const std::wstring&, const std::wstring&, int64_t, int64_t,
                         std::unique_ptr<ZrURLStorageTxn>&) override {
    return ZrStorageException::kNotSupported;
  }
  int32_t remove(const std::wstring&) override { return ZrStorageException::kNotSupported; }

  void gate(const std::wstring& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gatedKey = key;
    m_open = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
  }

  zrtest::Observed observed;

 private:
  const std::string m_folder;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::wstring m_gatedKey;
  bool m_open = true;
  int m_waiting = 0;
};

// The uploader's side: what the queue asked of it.
class RecordingUploader : public ZrUploadListener {
 public:
  void uploadRequested(std::unique_ptr<ZrFileGroup> group, const uint32_t priority) override {
    observed.update([&] { requested.push_back(group->getDsId().getName() + L"@" + std::to_wstring(priority)); });
  }
  void continueUpload() override {}
  void cancelFileToUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) override {
    observed.update([&] { cancelled.push_back(groupDsId.getName() + L":" + versionKey); });
  }
  zrtest::Observed observed;
  std::vector<std::wstring> requested;
  std::vector<std::wstring> cancelled;
};

// The upload status events of this test's groups, each as
// "add <group>:<key> after <preceding group>[ locked]" or
// "remove <group>:<key>", in the order posted.
class StatusRecorder : public ZrPlatformEventListener {
 public:
  StatusRecorder() { startListening(); }
  ~StatusRecorder() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    auto* status = dynamic_cast<ZrFileTransferStatusEvent*>(event);
    return status != nullptr && status->m_groupPath.rfind(L"/zr/12/uq_", 0) == 0;
  }
  void handle(ZrPlatformEvent* event) override {
    auto* status = static_cast<ZrFileTransferStatusEvent*>(event);
    std::wstring line = ZrPath(status->m_groupPath).getName() + L":" + status->m_key;
    if (status->m_status == ZrFileTransferStatusEvent::kUploadQueuePosition) {
      const std::wstring preceding = ZrPath(status->m_precedingVersionPath).getParent().getName();
      line = L"add " + line + L" after " + (status->m_precedingVersionPath.empty() ? L"-" : preceding);
      if (status->m_flag != 0) line += L" locked";
    } else {
      line = L"remove " + line;
    }
    observed.update([&] { seen.push_back(line); });
  }
  // Waits for count events and hands them over.
  std::vector<std::wstring> take(size_t count) {
    std::vector<std::wstring> taken;
    EXPECT_TRUE(observed.waitFor([&] { return seen.size() >= count; })) << "events seen: " << seen.size();
    observed.update([&] { taken.swap(seen); });
    return taken;
  }
  zrtest::Observed observed;
  std::vector<std::wstring> seen;
};

struct Version {
  std::wstring key = kKey;
  uint32_t priority = 0;
  bool locked = false;
};

// A fully synced group whose versions wait for upload, stored under
// "fssync://<name><key>".
std::unique_ptr<ZrFileGroup> group(const std::wstring& name, std::vector<Version> versions, bool fullySynced = true) {
  auto made = std::make_unique<ZrFileGroup>();
  made->setDsId(groupPath(name));
  made->setName(name + L".txt");
  made->setFullySynced(fullySynced);
  for (const Version& v : versions) {
    ZrFileInfo info;
    info.setTotalSize(10);
    info.setHaveLocalCopy(true);
    info.setPresentOnServer(false);
    info.setUploadPriority(v.priority);
    info.setLockedByUser(v.locked);
    info.setStorageKey(kScheme + name + v.key);
    made->addGlobalFile(info, v.key);
  }
  made->setLastKey(versions.empty() ? std::wstring() : versions.back().key);
  return made;
}

std::unique_ptr<ZrFileGroup> group(const std::wstring& name, uint32_t priority) {
  return group(name, {{kKey, priority}});
}

class ZrFileUploadQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    // Status events reach their listeners on the default pool.
    ZrThreadTaskManager::getDefault()->start();
    auto provider = std::make_unique<FolderProvider>(m_dir.path());
    m_provider = provider.get();
    m_storage.registerProvider(std::move(provider));
  }
  void TearDown() override {
    m_queue.reset();
    m_volumes.stop();
    m_rig.volume.reset();
  }

  // Opens the volume over the records and starts the queue on it with
  // uploads enabled.
  void start(zrtest::SeedRecords records = {}) {
    openSeeded(m_rig, m_store, kVolumeId, false, std::move(records));
    m_volumes.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
    ZrFileUploadQueue::Options options;
    options.makeSession = [this](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(m_volumes, callbacks);
    };
    options.hasSyncConfiguration = [this] { return m_configured; };
    options.storage = &m_storage;
    m_queue = std::make_unique<ZrFileUploadQueue>(std::move(options));
    m_queue->addUploadListener(&m_uploader);
    m_queue->start();
    m_queue->enableUploads();
  }

  // Stores the contents under the name and returns their hash.
  std::vector<uint8_t> store(const std::wstring& name, const std::string& contents) {
    const std::string file = m_dir.file(zr::toNarrow(name));
    std::FILE* f = std::fopen(file.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
    ZrURLStorageTxn txn(ZrURL(L"file://" + zr::fromNarrow(file)), true, 0, -1);
    ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    const std::unique_ptr<ZrFileHash> hash = hasher.hash(txn);
    return {hash->getHashBytes(), hash->getHashBytes() + hash->getHashLength()};
  }

  // The next file handed out: "<group>:<key>", or "none". The hash handed
  // out goes to hash (empty when there was none).
  std::wstring next(std::vector<uint8_t>* hash = nullptr) {
    ZrPath path;
    std::unique_ptr<ZrFileHash> fileHash;
    std::unique_ptr<ZrFileInfo> info;
    if (!m_queue->getNextFileReadyToUpload(path, fileHash, info)) return L"none";
    EXPECT_NE(info, nullptr);
    if (hash != nullptr) {
      hash->clear();
      if (fileHash) hash->assign(fileHash->getHashBytes(), fileHash->getHashBytes() + fileHash->getHashLength());
    }
    return path.getParent().getName().substr(3) + L":" + path.getName();
  }

  zrtest::TempDir m_dir;
  ZrStorageManager m_storage;
  FolderProvider* m_provider = nullptr;
  bool m_configured = true;
  MemStore m_store;
  VolumeRig m_rig;
  ZrVolumeManager m_volumes{false};
  RecordingUploader m_uploader;
  StatusRecorder m_events;
  std::unique_ptr<ZrFileUploadQueue> m_queue;
};

ZR_THREADED_SUITE(ZrFileUploadQueueTest);

TEST_F(ZrFileUploadQueueTest, HandsOutByPriorityThenArrivalWithHashesAndPositions) {
  start();
  const std::vector<uint8_t> hashA = store(L"a!7_1", "contents of a");
  const std::vector<uint8_t> hashB = store(L"b!7_1", "contents of b");
  for (const wchar_t* name : {L"c!7_1", L"d!7_1"}) store(name, "more");
  m_queue->handleUpdate(group(L"a", 3));
  m_queue->handleUpdate(group(L"b", 5));
  m_queue->handleUpdate(group(L"c", 3));
  m_queue->handleUpdate(group(L"d", 3));
  // b goes ahead of a, so both have nothing in front of them.
  EXPECT_EQ(m_events.take(4), (std::vector<std::wstring>{L"add uq_a:!7_1 after -", L"add uq_b:!7_1 after -",
                                                         L"add uq_c:!7_1 after uq_a", L"add uq_d:!7_1 after uq_c"}));
  EXPECT_TRUE(m_uploader.observed.waitFor([&] { return m_uploader.requested.size() == 4; }));
  EXPECT_EQ(m_uploader.requested, (std::vector<std::wstring>{L"uq_a@3", L"uq_b@5", L"uq_c@3", L"uq_d@3"}));

  std::vector<uint8_t> hash;
  EXPECT_EQ(next(&hash), L"b:!7_1");
  EXPECT_EQ(hash, hashB);
  // A version stays at the front until it leaves the queue.
  EXPECT_EQ(next(), L"b:!7_1");
  // Equal priorities leave in arrival order, each once the one before it
  // has left.
  m_queue->handleRemove(group(L"b", 5));
  EXPECT_EQ(next(&hash), L"a:!7_1");
  EXPECT_EQ(hash, hashA);
  m_queue->handleRemove(group(L"a", 3));
  EXPECT_EQ(next(), L"c:!7_1");
  m_queue->handleRemove(group(L"c", 3));
  EXPECT_EQ(next(), L"d:!7_1");
  m_queue->handleRemove(group(L"d", 3));
  EXPECT_EQ(next(), L"none");
  EXPECT_EQ(m_queue->queuedCount(), 0u);
}

TEST_F(ZrFileUploadQueueTest, APriorityChangeKeepsTheFrontWhileItIsNotLowerThanTheNext) {
  start();
  m_queue->handleUpdate(group(L"a", 5));
  m_queue->handleUpdate(group(L"b", 3));
  m_events.take(2);
  // 4 is still not below b's 3: a stays in front, no new position.
  m_queue->handleUpdate(group(L"a", 4));
  EXPECT_EQ(next(), L"a:!7_1");
  // 2 is: a goes behind b and says so.
  m_queue->handleUpdate(group(L"a", 2));
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"add uq_a:!7_1 after uq_b"});
  EXPECT_EQ(next(), L"b:!7_1");
  EXPECT_TRUE(m_uploader.observed.waitFor([&] { return m_uploader.requested.size() == 4; }));
  EXPECT_EQ(m_uploader.requested, (std::vector<std::wstring>{L"uq_a@5", L"uq_b@3", L"uq_a@4", L"uq_a@2"}));
}

TEST_F(ZrFileUploadQueueTest, AGroupNotFullySyncedLeavesTheQueueAndIsListedOnceAtTheTail) {
  start();
  m_queue->handleUpdate(group(L"a", 5));
  m_queue->handleUpdate(group(L"b", 3));
  m_events.take(2);
  m_queue->handleUpdate(group(L"a", {{kKey, 5}}, false));
  m_queue->handleUpdate(group(L"a", {{kKey, 5}}, false));
  EXPECT_EQ(m_events.take(2), (std::vector<std::wstring>{L"remove uq_a:!7_1", L"add uq_a: after uq_b"}));
  EXPECT_EQ(next(), L"b:!7_1");
  // Synced again: listed no more, queued again.
  m_queue->handleUpdate(group(L"a", 5));
  EXPECT_EQ(m_events.take(2), (std::vector<std::wstring>{L"remove uq_a:", L"add uq_a:!7_1 after -"}));
  EXPECT_EQ(next(), L"a:!7_1");
}

TEST_F(ZrFileUploadQueueTest, LockedVersionsAreAnnouncedLockedFromTheFirstLockedOne) {
  start();
  m_queue->handleUpdate(group(L"a", {{L"!7_1", 1}, {L"!7_2", 1, true}, {L"!7_3", 1}}));
  EXPECT_EQ(m_events.take(3), (std::vector<std::wstring>{L"add uq_a:!7_1 after -", L"add uq_a:!7_2 after uq_a locked",
                                                         L"add uq_a:!7_3 after uq_a locked"}));
}

TEST_F(ZrFileUploadQueueTest, AVersionGoneFromItsGroupIsCancelled) {
  start();
  m_queue->handleUpdate(group(L"a", {{L"!7_1", 1}, {L"!7_2", 1}}));
  m_events.take(2);
  m_queue->handleUpdate(group(L"a", {{L"!7_2", 1}}));
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"remove uq_a:!7_1"});
  EXPECT_TRUE(m_uploader.observed.waitFor([&] { return !m_uploader.cancelled.empty(); }));
  EXPECT_EQ(m_uploader.cancelled, std::vector<std::wstring>{L"uq_a:!7_1"});
  EXPECT_EQ(next(), L"a:!7_2");
}

TEST_F(ZrFileUploadQueueTest, AGroupMarkedOverQuotaIsNotQueuedAndLeavesTheQueue) {
  start();
  std::unique_ptr<ZrFileGroup> marked = group(L"a", 1);
  marked->setOverQuota(true);
  m_queue->handleUpdate(std::move(marked));
  EXPECT_EQ(next(), L"none");

  // The query still reports a marked group with a locked version.
  m_queue->handleUpdate(group(L"b", {{kKey, 1, true}}));
  m_events.take(1);
  std::unique_ptr<ZrFileGroup> lockedMarked = group(L"b", {{kKey, 1, true}});
  lockedMarked->setSharedFolderOverQuota(true);
  m_queue->handleUpdate(std::move(lockedMarked));
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"remove uq_b:!7_1"});
  EXPECT_EQ(next(), L"none");
}

TEST_F(ZrFileUploadQueueTest, TheReadyQueryBringsGroupsInAndTakesThemOutWhenMarked) {
  std::unique_ptr<ZrFileGroup> ready = group(L"ready", 1);
  std::unique_ptr<ZrFileGroup> marked = group(L"marked", 1);
  marked->setOverQuota(true);
  std::unique_ptr<ZrFileGroup> uploaded = group(L"uploaded", 1);
  uploaded->getGlobalMap().begin()->second.setPresentOnServer(true);
  start({{ready->getDsId(), ready->getRecord()},
         {marked->getDsId(), marked->getRecord()},
         {uploaded->getDsId(), uploaded->getRecord()}});
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"add uq_ready:!7_1 after -"});
  EXPECT_EQ(next(), L"ready:!7_1");

  ZrThreadTaskManager pool(L"uq_saver");
  pool.start();
  ZrDatastoreSession session(m_volumes, &pool);
  session.open(superUser());
  std::unique_ptr<ZrRecord> stored = storedRecord(*m_rig.volume, ready->getDsId());
  ASSERT_NE(stored, nullptr);
  ZrRecordAccess::setBool(*stored, "over_quota", true, ZrRecordAccess::kKeepFlags);
  ASSERT_EQ(session.saveRecord(*stored), ZrVolume::OK);
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"remove uq_ready:!7_1"});
  EXPECT_EQ(next(), L"none");
  EXPECT_TRUE(m_uploader.observed.waitFor([&] { return !m_uploader.requested.empty(); }));
  // Only the ready group was asked for (its stored priority is the one the
  // file info gives itself on load).
  ASSERT_EQ(m_uploader.requested.size(), 1u);
  EXPECT_EQ(m_uploader.requested[0].rfind(L"uq_ready@", 0), 0u) << m_uploader.requested[0];
  session.close();
  pool.stop();
}

TEST_F(ZrFileUploadQueueTest, AFailedHashStillHandsTheVersionOutWithoutAHash) {
  start();
  EXPECT_EQ(next(), L"none");
  m_queue->handleUpdate(group(L"missing", 1));  // no stored file
  std::vector<uint8_t> hash{1};
  EXPECT_EQ(next(&hash), L"missing:!7_1");
  EXPECT_TRUE(hash.empty());
  EXPECT_TRUE(m_queue->isHashed(ZrFileUploadQueue::versionPath(groupPath(L"missing"), kKey)));
}

TEST_F(ZrFileUploadQueueTest, StartsOnlyWithAConfigurationAndOpensTheQueryOnceEnabled) {
  m_configured = false;
  start();
  EXPECT_FALSE(m_queue->isStarted());
  m_configured = true;
  m_queue->start();
  EXPECT_TRUE(m_queue->isStarted());
  EXPECT_TRUE(m_queue->isRunning());
  m_queue->stop();
  EXPECT_FALSE(m_queue->isRunning());
  // Enabled stays: the next start opens the query at once.
  m_queue->start();
  EXPECT_TRUE(m_queue->isRunning());
}

TEST_F(ZrFileUploadQueueTest, AStopWithHashesPendingLeavesNoCountBehind) {
  start();
  const std::vector<uint8_t> hashA = store(L"a!7_1", "contents of a");
  const std::vector<uint8_t> hashB = store(L"b!7_1", "contents of b");
  m_provider->gate(std::wstring(kScheme) + L"a!7_1");
  m_queue->handleUpdate(group(L"a", 5));  // hashed at once: held at the gate
  m_queue->handleUpdate(group(L"b", 3));  // behind a hash in progress: not yet
  ASSERT_TRUE(m_provider->observed.waitUntil([&] { return m_provider->waiting() == 1; }));
  m_queue->scheduleHashForNext(groupPath(L"a"), kKey);  // b's hash waits behind a's
  EXPECT_EQ(m_queue->pendingHashCount(), 2);

  std::thread stopper([&] { m_queue->stop(); });
  // b's hash is dropped without running; a's finishes once let through.
  EXPECT_TRUE(m_provider->observed.waitUntil([&] { return m_queue->pendingHashCount() == 1; }));
  m_provider->open();
  stopper.join();
  ASSERT_EQ(m_queue->pendingHashCount(), 0);
  EXPECT_FALSE(m_queue->isHashed(ZrFileUploadQueue::versionPath(groupPath(L"b"), kKey)));

  m_queue->start();
  std::vector<uint8_t> hash;
  EXPECT_EQ(next(&hash), L"a:!7_1");
  EXPECT_EQ(hash, hashA);
  m_queue->handleRemove(group(L"a", 5));
  EXPECT_EQ(next(&hash), L"b:!7_1");
  EXPECT_EQ(hash, hashB);
}

}  // namespace
}  // namespace zrfileuploadqueue_test
