// The file upload queue over a local volume and a storage manager whose
// provider reads stored files from a temporary folder (a gate holds the
// hash of one key until the test opens it): the ready query brings groups
// in and takes them out when they get a quota mark; versions are handed out
// by priority, then arrival, each with its hash, and the position and
// removal events say where each version stands; a priority change keeps the
// front while it may; a group not fully synced is listed once as not
// synced; a version gone from its group is cancelled; a stop with hashes
// pending leaves no count behind.
//
// The outcomes, on a manual clock: retries back off (2, 4, 8 ... at most
// 7200 s), each on its own due time; a file missing for ten minutes ends
// its retries with an invalid-upload record and a refusal; a version whose
// hash failed is never handed out without one, but retried the same way;
// completion, failures, differential uploads and pre-emption leave the
// version where the uploader expects it.

#include "upload/zrfileuploadqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrdatabaselistener.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "log/zrlogger.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstorageprovider.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrobserved.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "transfer/zrinvaliduploadrecord.h"
#include "upload/zruploadlistener.h"
#include "url/zrurl.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"

namespace zrfileuploadqueue_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
constexpr wchar_t kKey[] = L"!7_1";
// A scheme the storage manager still serves.
constexpr wchar_t kScheme[] = L"fssync://";

ZrDsId groupPath(const std::wstring& name) { return ZrDsId(L"/zr/12/uq_" + name); }

// Reads "fssync://<name>" from <folder>/<name>; a missing file fails its hash
// and does not exist. The gated key waits at createReadTxn until the gate
// opens; a refused key's createReadTxn fails.
class FolderProvider : public ZrStorageProvider {
 public:
  explicit FolderProvider(std::string folder) : ZrStorageProvider(L"Folder", kScheme), m_folder(std::move(folder)) {}

  bool exists(const std::wstring& key) override {
    return std::filesystem::exists(m_folder + "/" + zr::toNarrow(key.substr(std::wstring(kScheme).size())));
  }
  int32_t createStorageKey(ZrFileGroup&, const std::wstring&, ZrDatastoreSession*, std::wstring&, std::wstring&,
                           const ZrFileHash*) override {
    return ZrStorageException::kNotSupported;
  }
  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrURLStorageTxn>& txn) override {
    {
      ZrMutexLock lock(m_mutex);
      if (key == m_gatedKey) {
        ++m_waiting;
        observed.touch();
        m_changed.wait(lock.unique(), [this] { return m_open; });
      }
      if (key == m_refusedKey) return ZrStorageException::kIoError;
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
    ZrMutexLock lock(m_mutex);
    m_gatedKey = key;
    m_open = false;
  }
  void open() {
    {
      ZrMutexLock lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }
  int waiting() {
    ZrMutexLock lock(m_mutex);
    return m_waiting;
  }
  // Empty: none refused.
  void refuse(const std::wstring& key) {
    ZrMutexLock lock(m_mutex);
    m_refusedKey = key;
  }

  zrtest::Observed observed;

 private:
  const std::string m_folder;
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  std::wstring m_gatedKey;
  std::wstring m_refusedKey;
  bool m_open = true;
  int m_waiting = 0;
};

// The uploader's side: what the queue asked of it.
class RecordingUploader : public ZrUploadListener {
 public:
  void uploadRequested(std::unique_ptr<ZrFileGroup> group, const uint32_t priority) override {
    observed.update([&] { requested.push_back(group->getDsId().getName() + L"@" + std::to_wstring(priority)); });
  }
  void continueUpload() override {
    observed.update([&] { ++continued; });
  }
  void cancelFileToUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) override {
    observed.update([&] { cancelled.push_back(groupDsId.getName() + L":" + versionKey); });
  }
  zrtest::Observed observed;
  std::vector<std::wstring> requested;
  std::vector<std::wstring> cancelled;
  int continued = 0;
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
      observed.update([&] { names.push_back(status->m_name); });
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
  // The name of each position event, in the order posted.
  std::vector<std::wstring> names;
};

// The "file_upload_refused" events of this test's groups, each as
// "<group>:<key>".
class RefusalRecorder : public ZrPlatformEventListener {
 public:
  RefusalRecorder() { startListening(); }
  ~RefusalRecorder() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    auto* refused = dynamic_cast<ZrFileUploadRefusedEvent*>(event);
    return refused != nullptr && refused->m_dsId.getPath().rfind(L"/zr/12/uq_", 0) == 0;
  }
  void handle(ZrPlatformEvent* event) override {
    auto* refused = static_cast<ZrFileUploadRefusedEvent*>(event);
    observed.update([&] { seen.push_back(refused->m_dsId.getName() + L":" + refused->m_key); });
  }
  std::vector<std::wstring> waitFor(size_t count) {
    std::vector<std::wstring> out;
    observed.waitFor([&] { return seen.size() >= count; });
    observed.update([&] { out = seen; });
    return out;
  }
  zrtest::Observed observed;
  std::vector<std::wstring> seen;
};

struct Version {
  std::wstring key = kKey;
  uint32_t priority = 0;
  bool locked = false;
  bool deferred = false;
};

// A fully synced group whose versions wait for upload, linked to
// "fssync://<name><key>" (nothing is stored there).
std::unique_ptr<ZrFileGroup> makeGroup(const std::wstring& name, const std::vector<Version>& versions,
                                       bool fullySynced = true) {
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
    info.setDeferUpload(v.deferred);
    info.setStorageKey(kScheme + name + v.key);
    made->addGlobalFile(info, v.key);
  }
  made->setLastKey(versions.empty() ? std::wstring() : versions.back().key);
  return made;
}

std::unique_ptr<ZrFileGroup> makeGroup(const std::wstring& name, uint32_t priority) {
  return makeGroup(name, {{kKey, priority}});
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
    if (m_ownTransfers) options.uploadTransfers = [this] { return m_transfers; };
    options.userId = [this] { return m_userId.load(); };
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
    return hashOf(name);
  }
  // The hash of what is stored under the name.
  std::vector<uint8_t> hashOf(const std::wstring& name) {
    ZrURLStorageTxn txn(ZrURL(L"file://" + zr::fromNarrow(m_dir.file(zr::toNarrow(name)))), true, 0, -1);
    ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    const std::unique_ptr<ZrFileHash> hash = hasher.hash(txn);
    return {hash->getHashBytes(), hash->getHashBytes() + hash->getHashLength()};
  }
  bool isStored(const std::wstring& name) { return std::filesystem::exists(m_dir.file(zr::toNarrow(name))); }

  // makeGroup, with a file stored for each version that has none yet.
  std::unique_ptr<ZrFileGroup> group(const std::wstring& name, const std::vector<Version>& versions,
                                     bool fullySynced = true) {
    for (const Version& v : versions) {
      if (!isStored(name + v.key)) store(name + v.key, "contents of " + zr::toNarrow(name + v.key));
    }
    return makeGroup(name, versions, fullySynced);
  }
  std::unique_ptr<ZrFileGroup> group(const std::wstring& name, uint32_t priority) {
    return group(name, {{kKey, priority}});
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
  // The logged-in user the queue is told of at each start.
  std::atomic<int32_t> m_userId{zrtest::kRigUserId};
  // The status view's uploads (read on the thread that reports a
  // pre-emption).
  std::vector<ZrFileUploadQueue::UploadTransfer> m_transfers;
  // Clear: the queue asks the default source instead.
  bool m_ownTransfers = true;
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

// A deferred version is held back by the sync engine, which reads the file's
// bytes only when it lets it go: queued with an older version of its group
// that needs upload, it would go up with what the file held then, and the
// engine's later release would find it uploaded and send nothing newer.
TEST_F(ZrFileUploadQueueTest, ADeferredVersionWaitsUntilItIsLetGoEvenWhenAnotherVersionOfItsGroupGoesUp) {
  start();
  m_queue->handleUpdate(group(L"a", {{L"!7_1", 1}, {L"!7_2", 1, false, true}}));
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"add uq_a:!7_1 after -"});
  EXPECT_EQ(m_queue->queuedCount(), 1u);
  EXPECT_EQ(next(), L"a:!7_1");
  // Let go: it is queued behind the first.
  m_queue->handleUpdate(group(L"a", {{L"!7_1", 1}, {L"!7_2", 1}}));
  EXPECT_EQ(m_queue->queuedCount(), 2u);
  m_queue->handleRemove(group(L"a", {{L"!7_1", 1}}));
  m_queue->handleUpdate(group(L"a", {{L"!7_2", 1}}));
  EXPECT_EQ(next(), L"a:!7_2");
}

// The file is edited again while its version waits: the waiting version
// loses its local copy and the new one is held back, so no version of the
// group is to go up, yet the held one keeps the group in the ready query.
TEST_F(ZrFileUploadQueueTest, AQueuedVersionThatLostItsLocalCopyLeavesAlsoWhenNoOtherIsToGoUp) {
  start();
  m_queue->handleUpdate(group(L"a", {{L"!7_1", 1}}));
  m_events.take(1);
  std::unique_ptr<ZrFileGroup> edited = group(L"a", {{L"!7_1", 1}, {L"!7_2", 1, false, true}});
  edited->getGlobalMap().find(L"!7_1")->second.setHaveLocalCopy(false);
  m_queue->handleUpdate(std::move(edited));
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"remove uq_a:!7_1"});
  EXPECT_TRUE(m_uploader.observed.waitFor([&] { return !m_uploader.cancelled.empty(); }));
  EXPECT_EQ(m_uploader.cancelled, std::vector<std::wstring>{L"uq_a:!7_1"});
  EXPECT_FALSE(m_queue->isBuffered(ZrFileUploadQueue::versionPath(groupPath(L"a"), L"!7_1")));
  EXPECT_EQ(next(), L"none");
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

// The process's next client may be another user's: what the queue kept
// across the stop is that user's only when the same user starts it again.
TEST_F(ZrFileUploadQueueTest, AStartForAnotherUserForgetsWhatTheSameUsersStartKeeps) {
  start();
  m_queue->handleUpdate(group(L"a", 5));
  m_queue->handleUpdate(group(L"b", 3));
  m_queue->handleFatalFileUploadFailure(groupPath(L"b"), kKey);
  const ZrPath a = ZrFileUploadQueue::versionPath(groupPath(L"a"), kKey);
  const ZrPath b = ZrFileUploadQueue::versionPath(groupPath(L"b"), kKey);
  m_queue->stop();
  m_queue->start();
  EXPECT_TRUE(m_queue->isQueued(a));
  EXPECT_TRUE(m_queue->hasFailedFatally(b));
  m_queue->stop();

  m_userId = zrtest::kRigUserId + 1;
  m_queue->start();
  EXPECT_EQ(m_queue->queuedCount(), 0u);
  EXPECT_EQ(next(), L"none");
  EXPECT_FALSE(m_queue->isBuffered(a));
  EXPECT_FALSE(m_queue->hasFailedFatally(b));
  // The new user's own versions queue as usual.
  m_queue->handleUpdate(group(L"c", 1));
  EXPECT_EQ(next(), L"c:!7_1");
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

TEST_F(ZrFileUploadQueueTest, AHashThatArrivesAfterItsVersionCompletedIsDropped) {
  start();
  store(L"a!7_1", "contents of a");
  m_provider->gate(std::wstring(kScheme) + L"a!7_1");
  m_queue->handleUpdate(group(L"a", 5));  // hashed at once: held at the gate
  ASSERT_TRUE(m_provider->observed.waitUntil([&] { return m_provider->waiting() == 1; }));
  const ZrPath a = ZrFileUploadQueue::versionPath(groupPath(L"a"), kKey);
  m_queue->handleFileUploadCompletion(groupPath(L"a"), kKey);
  m_provider->open();
  ASSERT_TRUE(m_provider->observed.waitUntil([&] { return m_queue->pendingHashCount() == 0; }));
  EXPECT_TRUE(m_queue->isCompleted(a));
  EXPECT_FALSE(m_queue->isHashed(a));
}

// An uploader that, told to continue, has another thread ask the queue for
// the next file and waits for the answer.
class AskingUploader : public ZrUploadListener {
 public:
  explicit AskingUploader(ZrFileUploadQueue& queue) : m_queue(queue) {}
  void uploadRequested(std::unique_ptr<ZrFileGroup> /*group*/, const uint32_t /*priority*/) override {}
  void cancelFileToUpload(const ZrDsId& /*groupDsId*/, const std::wstring& /*versionKey*/) override {}
  void continueUpload() override {
    answer = std::async(std::launch::async, [this] {
      ZrPath path;
      std::unique_ptr<ZrFileHash> hash;
      std::unique_ptr<ZrFileInfo> info;
      return m_queue.getNextFileReadyToUpload(path, hash, info) ? path.getParent().getName() : std::wstring(L"none");
    });
    // Bounded only so that a queue calling its listeners under its lock
    // fails the test instead of hanging it.
    answeredInCallback = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  std::future<std::wstring> answer;
  bool answeredInCallback = false;

 private:
  ZrFileUploadQueue& m_queue;
};

TEST_F(ZrFileUploadQueueTest, AListenerMayWaitForAnotherThreadThatAsksTheQueue) {
  start();
  store(L"a!7_1", "contents of a");
  store(L"b!7_1", "contents of b");
  AskingUploader asking(*m_queue);
  m_queue->addUploadListener(&asking);
  m_queue->handleUpdate(group(L"a", 5));
  m_queue->handleUpdate(group(L"b", 3));
  m_queue->handleFileUploadCompletion(groupPath(L"a"), kKey);
  EXPECT_TRUE(asking.answeredInCallback);
  ASSERT_TRUE(asking.answer.valid());
  EXPECT_EQ(asking.answer.get(), L"uq_b");
  EXPECT_EQ(m_uploader.continued, 1);
  m_queue.reset();  // before the listener goes
}

// ---- Outcomes ----

ZrLogger* queueLog() { return zrGetLogger(L"datastore.file_upload_queue"); }

// The messages the queue logs at info and above, readable while the queue's
// threads log.
class QueueLog {
 public:
  QueueLog() {
    queueLog()->addAppender(std::make_unique<Sink>(*this));
    m_oldLevel = queueLog()->getLevel();
    queueLog()->setLevel(ZR_LOG_INFO);
  }
  ~QueueLog() {
    queueLog()->removeAllAppenders();
    queueLog()->setLevel(m_oldLevel);
  }
  // The lines containing text, each cut to start at it.
  std::vector<std::wstring> linesWith(const std::wstring& text) {
    ZrMutexLock lock(m_mutex);
    std::vector<std::wstring> found;
    for (const std::wstring& line : m_lines) {
      const size_t at = line.find(text);
      if (at == std::wstring::npos) continue;
      std::wstring cut = line.substr(at);
      while (!cut.empty() && (cut.back() == L'\n' || cut.back() == L']')) cut.pop_back();
      found.push_back(cut);
    }
    return found;
  }

 private:
  class Sink : public ZrLogAppender {
   public:
    explicit Sink(QueueLog& log) : m_log(log) {}
    void write(std::wstring_view line) override {
      ZrMutexLock lock(m_log.m_mutex);
      m_log.m_lines.emplace_back(line);
    }

   private:
    QueueLog& m_log;
  };

  ZrMutex m_mutex;
  std::vector<std::wstring> m_lines;
  int m_oldLevel = 0;
};

class ZrFileUploadQueueOutcomeTest : public ZrFileUploadQueueTest {
 protected:
  void SetUp() override {
    ZrFileUploadQueueTest::SetUp();
    // The invalid-upload record goes under the user's working id.
    ZrDsIdManager::instance()->setLoginBucketProvider([] { return zrtest::kRigUserId; });
  }
  void TearDown() override {
    ZrFileUploadQueueTest::TearDown();
    ZrDsIdManager::instance()->setLoginBucketProvider({});
  }

  static ZrPath pathOf(const std::wstring& name) { return ZrFileUploadQueue::versionPath(groupPath(name), kKey); }
  void after(int64_t seconds) { m_clock.advance(std::chrono::seconds(seconds)); }
  bool waitQueued(const std::wstring& name) {
    return m_events.observed.waitUntil([&] { return m_queue->isQueued(pathOf(name)); });
  }
  void retry(const std::wstring& name, bool eraseHash = false) {
    m_queue->handleRequestRetryFileUpload(groupPath(name), kKey, eraseHash);
  }
  // Fails the version with retry count times, each time once it is back in
  // the queue.
  void failRepeatedly(const std::wstring& name, int count) {
    for (int i = 0; i < count; ++i) {
      retry(name);
      ASSERT_FALSE(m_queue->isQueued(pathOf(name)));
      if (!m_queue->isBuffered(pathOf(name))) return;  // failed for good
      after(ZrFileUploadQueue::retryDelaySeconds(i));
      ASSERT_TRUE(waitQueued(name)) << "failure " << i + 1;
    }
  }
  int continued() {
    int count = 0;
    m_uploader.observed.update([&] { count = m_uploader.continued; });
    return count;
  }
  // The same once the uploader was told at least expected times, or the
  // wait gave up: a notice may reach it just after the call that made it
  // returned, from another thread delivering notices at the time.
  int continued(int expected) {
    m_uploader.observed.waitFor([&] { return m_uploader.continued >= expected; });
    return continued();
  }
  // The delays of the retries scheduled so far.
  std::vector<std::wstring> delays() {
    std::vector<std::wstring> out;
    for (const std::wstring& line : m_log.linesWith(L"scheduling upload retry of ")) {
      const size_t in = line.find(L" in ");
      if (line.find(L" seconds, after ") == std::wstring::npos) continue;  // "not scheduling ..."
      out.push_back(line.substr(in + 4, line.find(L' ', in + 4) - in - 4));
    }
    return out;
  }
  std::vector<std::unique_ptr<ZrInvalidUploadRecord>> invalidUploads() {
    return zrlocalvolumetest::storedObjectsOfType<ZrInvalidUploadRecord>(*m_rig.volume, L"ZrInvalidUploadRecord");
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  QueueLog m_log;
};

ZR_THREADED_SUITE(ZrFileUploadQueueOutcomeTest);

TEST(ZrFileUploadQueueRetryDelayTest, DoublesFromTwoSecondsUpToTwoHours) {
  const std::vector<std::pair<int32_t, int64_t>> cases = {
      {0, 2}, {1, 4}, {2, 8}, {3, 16}, {10, 2048}, {11, 4096}, {12, 7200}, {13, 7200}, {40, 7200}, {INT32_MAX, 7200}};
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(ZrFileUploadQueue::retryDelaySeconds(failures), delay) << failures << " failures";
  }
}

TEST_F(ZrFileUploadQueueOutcomeTest, RetriesBackOffValidateFromTheThirdAndACompletionEndsThem) {
  store(L"r!7_1", "contents of r");
  std::unique_ptr<ZrFileGroup> stored = group(L"r", 1);
  start({{stored->getDsId(), stored->getRecord()}});
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"add uq_r:!7_1 after -"});

  retry(L"r");
  // Out of the queue, still buffered, and the uploader may go on.
  EXPECT_FALSE(m_queue->isQueued(pathOf(L"r")));
  EXPECT_TRUE(m_queue->isBuffered(pathOf(L"r")));
  EXPECT_EQ(continued(1), 1);
  after(2);
  // Back at its place, announced again, read anew from the volume.
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"add uq_r:!7_1 after -"});
  EXPECT_TRUE(m_queue->isQueued(pathOf(L"r")));
  EXPECT_TRUE(m_uploader.observed.waitFor([&] { return m_uploader.requested.size() == 2; }));
  EXPECT_EQ(m_queue->retryCount(pathOf(L"r")), 1);
  retry(L"r");
  after(4);
  ASSERT_TRUE(waitQueued(L"r"));
  retry(L"r");
  after(8);
  ASSERT_TRUE(waitQueued(L"r"));
  EXPECT_EQ(delays(), (std::vector<std::wstring>{L"2", L"4", L"8"}));
  // Only the third retry was validated, before it was scheduled.
  EXPECT_EQ(m_log.linesWith(L"validating file info for "),
            std::vector<std::wstring>{L"validating file info for /zr/12/uq_r:!7_1 after 2 previous failures"});

  m_events.take(2);
  m_queue->handleFileUploadCompletion(groupPath(L"r"), kKey);
  EXPECT_EQ(m_log.linesWith(L"handleFileUploadCompletion: failed upload successful after "),
            std::vector<std::wstring>{L"handleFileUploadCompletion: failed upload successful after 3 attempt(s)"});
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"remove uq_r:!7_1"});
  EXPECT_EQ(m_queue->retryCount(pathOf(L"r")), 0);
  EXPECT_TRUE(m_queue->isCompleted(pathOf(L"r")));
  EXPECT_FALSE(m_queue->isBuffered(pathOf(L"r")));
  EXPECT_FALSE(m_queue->isHashed(pathOf(L"r")));
  EXPECT_EQ(next(), L"none");
  EXPECT_EQ(continued(4), 4);
  // Completed: a later update does not queue it again.
  m_queue->handleUpdate(group(L"r", 1));
  EXPECT_EQ(next(), L"none");
}

TEST_F(ZrFileUploadQueueOutcomeTest, EachRetryWaitsForItsOwnDueTimeAtMostTwoHours) {
  start();
  m_queue->handleUpdate(group(L"a", 1));
  m_queue->handleUpdate(group(L"b", 1));
  // The group is not in the volume: validation lets every retry go ahead.
  failRepeatedly(L"a", 13);
  retry(L"a");  // the fourteenth failure waits as long as the thirteenth
  std::vector<std::wstring> expected = {L"2",   L"4",   L"8",    L"16",   L"32",   L"64",   L"128",
                                        L"256", L"512", L"1024", L"2048", L"4096", L"7200", L"7200"};
  EXPECT_EQ(delays(), expected);

  // b's retry, scheduled after a's, runs at its own time.
  retry(L"b");
  after(2);
  ASSERT_TRUE(waitQueued(L"b"));
  EXPECT_FALSE(m_queue->isQueued(pathOf(L"a")));
  after(7200 - 2);
  EXPECT_TRUE(waitQueued(L"a"));
  EXPECT_EQ(m_queue->retryCount(pathOf(L"a")), 14);
}

TEST_F(ZrFileUploadQueueOutcomeTest, AFileMissingForTenMinutesFailsForGoodWithAnInvalidUploadRecord) {
  RefusalRecorder refusals;
  // Nothing stored under the version's key.
  std::unique_ptr<ZrFileGroup> stored = makeGroup(L"gone", 1);
  start({{stored->getDsId(), stored->getRecord()}});
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"add uq_gone:!7_1 after -"});
  // Missing from the first validation (at 6 s) on; the retry after the one
  // at 510 s, at 1022 s, is the first ten minutes later.
  failRepeatedly(L"gone", 10);
  EXPECT_EQ(delays(), (std::vector<std::wstring>{L"2", L"4", L"8", L"16", L"32", L"64", L"128", L"256", L"512"}));
  EXPECT_EQ(m_log.linesWith(L"not scheduling upload retry of "),
            std::vector<std::wstring>{L"not scheduling upload retry of /zr/12/uq_gone:!7_1 due to validation failure"});
  EXPECT_TRUE(m_queue->hasFailedFatally(pathOf(L"gone")));
  EXPECT_FALSE(m_queue->isBuffered(pathOf(L"gone")));
  EXPECT_EQ(m_queue->retryCount(pathOf(L"gone")), 0);
  // Said once, as a refusal: nothing waits for these bytes any more.
  EXPECT_EQ(refusals.waitFor(1), std::vector<std::wstring>{L"uq_gone:!7_1"});

  const auto records = invalidUploads();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->getGroupDsId(), groupPath(L"gone"));
  EXPECT_EQ(records[0]->getGroupKey(), kKey);
  EXPECT_EQ(records[0]->getStorageKey(), std::wstring(kScheme) + L"gone!7_1");
  m_queue->handleUpdate(makeGroup(L"gone", 1));
  EXPECT_EQ(next(), L"none");
}

// A version whose hash fails (its file missing or unreadable for a moment,
// as while an editor saves it anew) is not handed out without a hash, which
// would have the service keep whatever the file holds by the time its bytes
// go: it waits for a retry on the back-off of a failed upload, the version
// behind it goes meanwhile, and the retry hashes it anew.
TEST_F(ZrFileUploadQueueOutcomeTest, AVersionWhoseHashFailedWaitsForARetryThatHashesItAnew) {
  start();
  struct Case {
    const wchar_t* name;
    // Its file is there but its read is refused; else there is no file.
    bool refused;
  };
  const Case cases[] = {{L"missing", false}, {L"refused", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.name));
    const std::wstring name = c.name;
    const std::wstring file = name + kKey;
    const std::wstring behind = name + L"_behind";
    if (c.refused) {
      store(file, "contents of " + zr::toNarrow(file));
      m_provider->refuse(std::wstring(kScheme) + file);
    }
    m_queue->handleUpdate(makeGroup(name, 2));
    m_queue->handleUpdate(group(behind, 1));
    std::vector<uint8_t> hash;
    EXPECT_EQ(next(&hash), behind + L":" + kKey);
    EXPECT_EQ(hash, hashOf(behind + kKey));
    EXPECT_FALSE(m_queue->isQueued(pathOf(name)));
    EXPECT_TRUE(m_queue->isBuffered(pathOf(name)));
    EXPECT_EQ(m_queue->retryCount(pathOf(name)), 1);
    m_queue->handleFileUploadCompletion(groupPath(behind), kKey);
    EXPECT_EQ(next(), L"none");

    // The file is back before the retry is due, 2 s on.
    if (c.refused) {
      m_provider->refuse(std::wstring());
    } else {
      store(file, "the contents saved anew");
    }
    after(1);
    EXPECT_FALSE(m_queue->isQueued(pathOf(name)));
    after(1);
    ASSERT_TRUE(waitQueued(name));
    EXPECT_EQ(next(&hash), name + L":" + kKey);
    EXPECT_EQ(hash, hashOf(file));
    m_queue->handleFileUploadCompletion(groupPath(name), kKey);
  }
  EXPECT_EQ(delays(), (std::vector<std::wstring>{L"2", L"2"}));
}

// A file deleted for good before its version's hash: the version is retried
// like a failed upload until its validation finds the file missing for ten
// minutes, then fails for good, as a refusal; nothing waits for it, and the
// version behind it goes at once.
TEST_F(ZrFileUploadQueueOutcomeTest, AVersionWhoseFileIsGoneForGoodFailsForGoodWithoutBlockingTheQueue) {
  RefusalRecorder refusals;
  std::unique_ptr<ZrFileGroup> lost = makeGroup(L"lost", 2);
  start({{lost->getDsId(), lost->getRecord()}});
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"add uq_lost:!7_1 after -"});
  m_queue->handleUpdate(group(L"behind", 1));
  EXPECT_EQ(next(), L"behind:!7_1");
  m_queue->handleFileUploadCompletion(groupPath(L"behind"), kKey);
  int failures = 1;
  while (!m_queue->hasFailedFatally(pathOf(L"lost"))) {
    ASSERT_LT(failures, 20) << "never failed for good";
    ASSERT_TRUE(m_queue->isBuffered(pathOf(L"lost")));
    after(ZrFileUploadQueue::retryDelaySeconds(failures - 1));
    ASSERT_TRUE(waitQueued(L"lost")) << "failure " << failures;
    EXPECT_EQ(next(), L"none");
    ++failures;
  }
  EXPECT_EQ(failures, 10);
  EXPECT_EQ(delays(), (std::vector<std::wstring>{L"2", L"4", L"8", L"16", L"32", L"64", L"128", L"256", L"512"}));
  EXPECT_FALSE(m_queue->isBuffered(pathOf(L"lost")));
  EXPECT_EQ(m_queue->queuedCount(), 0u);
  EXPECT_EQ(refusals.waitFor(1), std::vector<std::wstring>{L"uq_lost:!7_1"});
  EXPECT_EQ(invalidUploads().size(), 1u);
}

// A hash that is no longer wanted is no failure: neither one stopped
// because its version left the queue, nor the failed hash of a version
// that differential sync took over (it goes without the queue's hash).
TEST_F(ZrFileUploadQueueOutcomeTest, AHashNoLongerWantedIsNoFailure) {
  start();
  m_queue->handleUpdate(makeGroup(L"diff", 1));
  m_queue->notifyDifferentialUpload(groupPath(L"diff"), kKey);
  EXPECT_EQ(next(), L"none");
  EXPECT_TRUE(m_queue->isDifferentialUpload(pathOf(L"diff")));
  EXPECT_EQ(m_queue->retryCount(pathOf(L"diff")), 0);
  ASSERT_TRUE(m_provider->observed.waitUntil([&] { return m_queue->pendingHashCount() == 0; }));

  const std::vector<uint8_t> hashA = store(L"a!7_1", "contents of a");
  m_provider->gate(std::wstring(kScheme) + L"a!7_1");
  m_queue->handleUpdate(group(L"a", 1));
  ASSERT_TRUE(m_provider->observed.waitUntil([&] { return m_provider->waiting() == 1; }));
  m_queue->handleRemove(group(L"a", 1));
  m_provider->open();
  ASSERT_TRUE(m_provider->observed.waitUntil([&] { return m_queue->pendingHashCount() == 0; }));
  m_queue->handleUpdate(group(L"a", 1));
  std::vector<uint8_t> hash;
  EXPECT_EQ(next(&hash), L"a:!7_1");
  EXPECT_EQ(hash, hashA);
  EXPECT_EQ(m_queue->retryCount(pathOf(L"a")), 0);
  EXPECT_TRUE(delays().empty());
}

TEST_F(ZrFileUploadQueueOutcomeTest, AFatalFailureKeepsTheVersionOutAFailureWithoutRetryDoesNot) {
  start();
  store(L"a!7_1", "contents of a");
  store(L"b!7_1", "contents of b");
  m_queue->handleUpdate(group(L"a", 2));
  m_queue->handleUpdate(group(L"b", 1));
  EXPECT_EQ(next(), L"a:!7_1");
  EXPECT_EQ(next(), L"a:!7_1");
  m_queue->scheduleHashForNext(groupPath(L"a"), kKey);
  EXPECT_EQ(next(), L"a:!7_1");  // waits for b's hash too
  ASSERT_TRUE(m_queue->isHashed(pathOf(L"b")));
  m_events.take(2);

  m_queue->handleFatalFileUploadFailure(groupPath(L"a"), kKey);
  m_queue->notifyFileUploadFailed(groupPath(L"b"), kKey, true);
  EXPECT_EQ(m_events.take(2), (std::vector<std::wstring>{L"remove uq_a:!7_1", L"remove uq_b:!7_1"}));
  EXPECT_EQ(continued(2), 2);
  for (const wchar_t* name : {L"a", L"b"}) {
    EXPECT_FALSE(m_queue->isBuffered(pathOf(name))) << name;
    EXPECT_FALSE(m_queue->isHashed(pathOf(name))) << name;
  }
  EXPECT_TRUE(m_queue->hasFailedFatally(pathOf(L"a")));
  EXPECT_FALSE(m_queue->hasFailedFatally(pathOf(L"b")));
  m_queue->handleUpdate(group(L"a", 2));
  m_queue->handleUpdate(group(L"b", 1));
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"add uq_b:!7_1 after -"});
  EXPECT_EQ(next(), L"b:!7_1");
}

TEST_F(ZrFileUploadQueueOutcomeTest, ARetryAfterAHashMismatchHashesTheVersionAgain) {
  start();
  store(L"a!7_1", "contents of a");
  m_queue->handleUpdate(group(L"a", 1));
  EXPECT_EQ(next(), L"a:!7_1");
  ASSERT_TRUE(m_queue->isHashed(pathOf(L"a")));
  retry(L"a", true);
  EXPECT_FALSE(m_queue->isHashed(pathOf(L"a")));
  EXPECT_EQ(m_log.linesWith(L"erasing hash of "),
            std::vector<std::wstring>{L"erasing hash of /zr/12/uq_a/!7_1 due to upload conflict"});
  const std::vector<uint8_t> changed = store(L"a!7_1", "the contents the service expects");
  after(2);
  ASSERT_TRUE(waitQueued(L"a"));
  std::vector<uint8_t> hash;
  EXPECT_EQ(next(&hash), L"a:!7_1");
  EXPECT_EQ(hash, changed);
}

TEST_F(ZrFileUploadQueueOutcomeTest, ARetryOfAVersionThatLeftMeanwhileLetsTheNextUpdateQueueIt) {
  start();
  m_queue->handleUpdate(group(L"a", 1));
  m_queue->handleRemove(group(L"a", 1));
  // The failure of the upload in progress comes after the removal.
  retry(L"a");
  after(2);
  EXPECT_TRUE(m_events.observed.waitUntil([&] { return m_queue->retryCount(pathOf(L"a")) == 0; }));
  m_queue->handleUpdate(group(L"a", 1));
  EXPECT_EQ(next(), L"a:!7_1");
}

// A local move while the version goes up: the group, changed, leaves the
// queue until its change reaches the service; the upload then fails (the
// file is gone from its old place), and the group comes back, fully synced,
// before a retry would have run.
TEST_F(ZrFileUploadQueueOutcomeTest, AFailureAfterItsGroupLeftTheQueueDoesNotTurnAwayItsReturn) {
  start();
  m_queue->handleUpdate(group(L"a", 1));
  m_queue->handleUpdate(group(L"a", {Version{}}, false));
  retry(L"a");
  EXPECT_EQ(m_queue->retryCount(pathOf(L"a")), 0);
  m_queue->handleUpdate(group(L"a", 1));
  EXPECT_EQ(next(), L"a:!7_1");
  // Nothing was scheduled that could take it out again.
  after(2);
  EXPECT_TRUE(m_queue->isBuffered(pathOf(L"a")));
  EXPECT_TRUE(delays().empty());
}

// The lifecycle stops the queue and starts it again within the process: a
// version waiting for its retry, and one whose differential upload ended
// while the queue was stopped, still go up afterwards.
TEST_F(ZrFileUploadQueueOutcomeTest, VersionsOutOfTheQueueAtAStopComeBackAfterTheRestart) {
  start();
  m_queue->handleUpdate(group(L"r", 1));
  m_queue->handleUpdate(group(L"d", 1));
  retry(L"r");
  after(2);
  ASSERT_TRUE(waitQueued(L"r"));
  retry(L"r");  // due in 4 s
  m_queue->notifyDifferentialUpload(groupPath(L"d"), kKey);
  m_queue->stop();
  m_queue->notifyDifferentialUploadComplete(false, groupPath(L"d"), kKey);
  m_queue->start();

  EXPECT_FALSE(m_queue->isDifferentialUpload(pathOf(L"d")));
  m_queue->handleUpdate(group(L"d", 1));
  EXPECT_TRUE(m_queue->isQueued(pathOf(L"d")));
  // The retry keeps its back-off: after two failures it waits 4 s.
  after(3);
  EXPECT_FALSE(m_queue->isQueued(pathOf(L"r")));
  after(1);
  EXPECT_TRUE(waitQueued(L"r"));
  EXPECT_EQ(m_queue->retryCount(pathOf(L"r")), 2);
}

TEST_F(ZrFileUploadQueueOutcomeTest, ADifferentialUploadHoldsTheVersionOutOfTheQueueUntilItEnds) {
  start();
  for (const wchar_t* name : {L"ok", L"failed", L"retried"}) m_queue->handleUpdate(group(name, 1));
  m_events.take(3);
  // "retried" failed once before differential sync took it over.
  retry(L"retried");
  after(2);
  ASSERT_TRUE(waitQueued(L"retried"));
  const int continuedBefore = continued();

  for (const wchar_t* name : {L"ok", L"failed", L"retried"}) {
    m_queue->notifyDifferentialUpload(groupPath(name), kKey);
    EXPECT_TRUE(m_queue->isDifferentialUpload(pathOf(name))) << name;
    EXPECT_TRUE(m_queue->isBuffered(pathOf(name))) << name;
  }
  EXPECT_EQ(next(), L"none");
  // An update only shows its place, with nothing ahead.
  m_queue->handleUpdate(group(L"ok", 1));
  EXPECT_EQ(m_events.take(1), std::vector<std::wstring>{L"add uq_ok:!7_1 after -"});
  EXPECT_EQ(next(), L"none");

  m_queue->notifyDifferentialUploadComplete(true, groupPath(L"ok"), kKey);
  m_queue->notifyDifferentialUploadComplete(false, groupPath(L"failed"), kKey);
  m_queue->notifyDifferentialUploadComplete(false, groupPath(L"retried"), kKey);
  EXPECT_EQ(m_events.take(3),
            (std::vector<std::wstring>{L"remove uq_ok:!7_1", L"remove uq_failed:!7_1", L"remove uq_retried:!7_1"}));
  EXPECT_EQ(continued(), continuedBefore);
  for (const wchar_t* name : {L"ok", L"failed", L"retried"}) {
    EXPECT_FALSE(m_queue->isDifferentialUpload(pathOf(name))) << name;
    EXPECT_FALSE(m_queue->isBuffered(pathOf(name))) << name;
    EXPECT_EQ(m_queue->retryCount(pathOf(name)), 0) << name;
  }
  EXPECT_TRUE(m_queue->isCompleted(pathOf(L"ok")));
  EXPECT_FALSE(m_queue->isCompleted(pathOf(L"failed")));
  // The failed ones come back with their group's next update; the
  // uploaded one does not.
  for (const wchar_t* name : {L"ok", L"failed", L"retried"}) m_queue->handleUpdate(group(name, 1));
  EXPECT_EQ(next(), L"failed:!7_1");
  EXPECT_TRUE(m_queue->isQueued(pathOf(L"retried")));
  EXPECT_FALSE(m_queue->isQueued(pathOf(L"ok")));
}

TEST_F(ZrFileUploadQueueOutcomeTest, APreemptedUploadIsAnnouncedBehindTheFileNowInFront) {
  start();
  const int continuedBefore = continued();
  m_queue->handleUpdate(group(L"a", 1));
  m_events.take(1);
  // Alone at the front: its own path precedes it. The status view shows no
  // upload of the key: no name.
  m_transfers = {{L"!7_9", L"other.txt"}};
  m_queue->notifyPreemptedUpload(pathOf(L"a"));
  EXPECT_EQ(m_events.take(2), (std::vector<std::wstring>{L"remove uq_a:!7_1", L"add uq_a:!7_1 after uq_a"}));
  m_queue->handleUpdate(group(L"b", 5));
  m_events.take(1);
  m_transfers = {{L"!7_9", L"other.txt"}, {kKey, L"a shown.txt"}, {kKey, L"later.txt"}};
  m_queue->notifyPreemptedUpload(pathOf(L"a"));
  EXPECT_EQ(m_events.take(2), (std::vector<std::wstring>{L"remove uq_a:!7_1", L"add uq_a:!7_1 after uq_b"}));
  m_events.observed.update([&] {
    ASSERT_GE(m_events.names.size(), 4u);
    EXPECT_EQ(m_events.names[1], L"");
    EXPECT_EQ(m_events.names[3], L"a shown.txt");
  });
  EXPECT_EQ(next(), L"b:!7_1");
  EXPECT_EQ(continued(), continuedBefore);
}

// A queue made without a source of its own asks the one the start-up
// installs (the sync status manager's active uploads), even when it was
// installed after the queue was made.
TEST_F(ZrFileUploadQueueOutcomeTest, APreemptedUploadTakesItsNameFromTheDefaultSource) {
  m_ownTransfers = false;
  start();
  m_queue->handleUpdate(group(L"a", 1));
  m_events.take(1);
  std::vector<ZrFileUploadQueue::UploadTransfer> shown{{L"!7_9", L"other.txt"}, {kKey, L"a shown.txt"}};
  ZrFileUploadQueue::setDefaultUploadTransfersSource([&shown] { return shown; });
  m_queue->notifyPreemptedUpload(pathOf(L"a"));
  ZrFileUploadQueue::setDefaultUploadTransfersSource(nullptr);
  // Without a source: no name.
  m_queue->notifyPreemptedUpload(pathOf(L"a"));
  EXPECT_EQ(m_events.take(4), (std::vector<std::wstring>{L"remove uq_a:!7_1", L"add uq_a:!7_1 after uq_a",
                                                         L"remove uq_a:!7_1", L"add uq_a:!7_1 after uq_a"}));
  m_events.observed.update([&] {
    ASSERT_EQ(m_events.names.size(), 3u);
    EXPECT_EQ(m_events.names[1], L"a shown.txt");
    EXPECT_EQ(m_events.names[2], L"");
  });
}

}  // namespace
}  // namespace zrfileuploadqueue_test
