// The engine's upload queue over a real engine database, real files, the
// sync storage provider and a recording engine whose saves land in a
// volume the queue reads its groups back from: versions made at once or
// held and their expiry moved, passes on the project clock in slices of 17,
// a file read again before its held version goes out (still written to,
// unreadable for a while, gone, renamed, locked), failed uploads, and a
// change that meets a pass working on the same file.

#include "upload/zrfsuploadqueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audit/zrauditdump.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zruimessagepublisher.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekeysource.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "manager/zrfsenginestubs.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "session/zrsessiontestsupport.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrobserved.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrvolumerig.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "upload/zrfsdblocalfilefinder.h"
#include "upload/zrfssyncstorageprovider.h"
#include "upload/zrfsuploadengine.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"
#include "zrfslinkobjecttypes.h"

ZR_THREADED_SUITE(ZrFsUploadQueueTest);

namespace zrfsuploadqueue_test {
namespace {

using Lines = std::vector<std::wstring>;

const ZrDsId kThisWorkspace(L"/zr/1/ws_here");
const ZrDsId kFolder(L"/zr/1/docs");
const std::wstring kIdPrefix = L"/zr/1/";

ZrDsId idOf(const std::wstring& name) { return ZrDsId(kIdPrefix + name); }

// Keys !7_101, !7_102 ... in the order versions are made.
class CountingKeys : public ZrFileKeySource {
 public:
  bool generateKeyArgs(const ZrDsId&, uint32_t& volumeId, uint64_t& counter) override {
    volumeId = 7;
    counter = next++;
    return true;
  }
  std::atomic<uint64_t> next{101};
};

// The volume the engine saves groups to and the queue reads them from.
class StoringVolume : public zrsessiontest::FakeRemoteVolume {
 public:
  int32_t getRecord(const ZrAuthToken&, const ZrDsId& path, std::unique_ptr<ZrRecord>& out) override {
    ZrMutexLock lock(m_lock);
    auto found = m_records.find(path.getPath());
    if (found == m_records.end()) return ZrVolume::NOT_FOUND;
    out = std::make_unique<ZrRecord>();
    out->copyFrom(found->second);
    return ZrVolume::OK;
  }
  void store(ZrDatastoreObject& object) {
    ZrRecord copy;
    copy.copyFrom(object.getRecord());
    ZrMutexLock lock(m_lock);
    m_records[object.getDsId().getPath()].copyFrom(copy);
  }

 private:
  ZrMutex m_lock;
  std::map<std::wstring, ZrRecord> m_records ZR_GUARDED_BY(m_lock);
};

// Records the locked-file upload messages.
class RecordingPublisher : public zrfstest::QuietPublisher {
 public:
  void showLockedFileUploadMessage(const std::wstring& path) override {
    observed.update([&] { lockedUploads.push_back(path); });
  }

  zrtest::Observed observed;
  Lines lockedUploads;
};

// The engine: saves go to the storing volume and the journal ("f1 !7_101
// upload": the group, its newest version and whether that one's upload is
// deferred; "f1 clear" for clearLocalCopyMarks). A read of a path may be
// made to answer a status once; a save may be held at a gate.
class RecordingEngine : public ZrFsUploadEngine {
 public:
  RecordingEngine(StoringVolume& volume, ZrFsDiskManager& disks, RecordingPublisher& publisher)
      : m_volume(volume), m_disks(disks), m_publisher(publisher) {}

  bool createFileObject(const std::wstring& name, std::unique_ptr<ZrFileGroup>& object, const ZrDsId& parentId,
                        const ZrDsId& reservedId) override {
    observed.update(
        [&] { created.push_back(name + L" under " + parentId.getPath() + L" as " + reservedId.getPath()); });
    object = std::make_unique<ZrFileGroup>();
    object->setDsId(reservedId);
    return true;
  }
  bool saveToVolume(ZrFileGroup& group, ZrDatastoreSession&) override {
    if (onSave) onSave();
    m_volume.store(group);
    // The newest version (the test's keys all have three digits).
    std::wstring newest;
    const ZrFileInfo* version = nullptr;
    for (auto* map : {&group.getLocalMap(), &group.getGlobalMap()}) {
      for (auto& [key, info] : *map) {
        if (key > newest) {
          newest = key;
          version = &info;
        }
      }
    }
    const std::wstring line = shortId(group.getDsId()) + L" " + newest +
                              (version != nullptr && version->isUploadDeferred() ? L" deferred" : L" upload");
    observed.update([&] { journal.push_back(line); });
    return true;
  }
  ZrDsId getWorkspace() override { return kThisWorkspace; }
  ZrUiMessagePublisher* getUiMessagePublisher() override { return &m_publisher; }
  ZrFsStatus getExtendedFileInfo(const ZrFsFilePath& path, ZrFsInfo& info) override {
    {
      ZrMutexLock lock(m_forcedLock);
      auto forced = m_forced.find(path.getMungedText());
      if (forced != m_forced.end()) {
        const ZrFsStatus status = forced->second;
        m_forced.erase(forced);
        return status;
      }
    }
    return ZrFsFileUtilities::lstatFsPath(path, info, &m_disks);
  }
  void clearLocalCopyMarks(ZrFileGroup& group, const std::wstring&) override {
    const std::wstring line = shortId(group.getDsId()) + L" clear";
    observed.update([&] { journal.push_back(line); });
  }

  // The next read of path answers status.
  void forceStatus(const ZrFsFilePath& path, ZrFsStatus status) {
    ZrMutexLock lock(m_forcedLock);
    m_forced[path.getMungedText()] = status;
  }
  static std::wstring shortId(const ZrDsId& id) { return id.getPath().substr(kIdPrefix.size()); }
  Lines journalCopy() {
    Lines copy;
    observed.update([&] { copy = journal; });
    return copy;
  }

  zrtest::Observed observed;
  Lines journal;
  Lines created;
  std::function<void()> onSave;

 private:
  StoringVolume& m_volume;
  ZrFsDiskManager& m_disks;
  RecordingPublisher& m_publisher;
  ZrMutex m_forcedLock;
  std::map<std::wstring, ZrFsStatus> m_forced ZR_GUARDED_BY(m_forcedLock);
};

constexpr uint32_t kDiskFields = ZrFsInfo::kFieldFsPath | ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldCreationTime |
                                 ZrFsInfo::kFieldLastWriteTime | ZrFsInfo::kFieldFileSize | ZrFsInfo::kFieldFileAttr;

class ZrFsUploadQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrThreadTaskManager::getDefault()->start();
    zrtest::prepareTypes();
    zrRegisterFsLinkObjectTypes();
    ZrFsCasePolicy::resetForTesting();
    ZrFileKeySource::install(&m_keys);
    // A program holding the file open keeps it from being read (the
    // sharing violation of the original platform).
    ZrFileInfo::installStorageAccess({[this](const std::wstring& key) {
                                        if (m_locked.load()) {
                                          throw ZrStorageException(ZrStorageException::kIoError, L"file in use");
                                        }
                                        return m_storage.openRead(key);
                                      },
                                      ZrFileInfo::StorageAccess().localKey});
    ::mkdir(m_dir.path("vol").c_str(), 0700);
    ::mkdir(m_dir.path("vol/Docs").c_str(), 0700);
    m_root = zr::fromSystemPath(m_dir.path("vol"));
    m_disks.onMount(m_root, L"VOL-1");
    ASSERT_TRUE(m_db.initialize());
    auto provider = std::make_unique<ZrFsSyncStorageProvider>();
    provider->setSyncEngine(&m_finder);
    m_storage.registerProvider(std::move(provider));
    ZrFsInfo folder;
    folder.setPath(path(L"Docs"));
    folder.setDsId(kFolder);
    folder.setAttributes(0x10);
    ASSERT_EQ(m_db.saveFileRecord(folder), DBS_SUCCESS);
    m_pool.setNumThreads(2);
    m_pool.start();
  }
  void TearDown() override {
    m_queue.reset();
    m_pool.stop();
    ZrFileInfo::installStorageAccess({});
    ZrFileKeySource::install(nullptr);
    ZrFsCasePolicy::resetForTesting();
  }

  ZrFsUploadQueue& queue() {
    if (!m_queue) {
      m_queue = std::make_unique<ZrFsUploadQueue>(m_engine, m_session, m_db, &m_pool, &m_storage, &m_disks);
      m_queue->start();
      m_nextPass = m_clock.wallMillis() + ZrFsUploadQueue::kPassPeriod;
    }
    return *m_queue;
  }
  ZrFsFilePath path(const std::wstring& relative) { return ZrFsFilePath(m_root + L"/" + relative, &m_disks); }
  std::string file(const std::wstring& relative) { return zr::toSystemPath(m_root + L"/" + relative); }
  void write(const std::wstring& relative, const std::string& text) { std::ofstream(file(relative)) << text; }
  // A second volume, mounted, with the folder Music recorded on it; its
  // root.
  std::wstring mountSecondVolume() {
    ::mkdir(m_dir.path("vol2").c_str(), 0700);
    const std::wstring root = zr::fromSystemPath(m_dir.path("vol2"));
    m_disks.onMount(root, L"VOL-2");
    ZrFsInfo folder;
    folder.setPath(ZrFsFilePath(root + L"/Music", &m_disks));
    folder.setDsId(idOf(L"music"));
    folder.setAttributes(0x10);
    EXPECT_EQ(m_db.saveFileRecord(folder), DBS_SUCCESS);
    ::mkdir(m_dir.path("vol2/Music").c_str(), 0700);
    return root;
  }
  void append(const std::wstring& relative, const std::string& text) {
    std::ofstream(file(relative), std::ios::app) << text;
  }
  std::unique_ptr<ZrFsInfo> stored(const std::wstring& name) {
    std::unique_ptr<ZrFsInfo> record;
    if (m_db.getFsInfoByDsId(idOf(name), record) != DBS_SUCCESS) record.reset();
    return record;
  }
  // What the engine's handlers do on a change of the file: the record saved
  // with the file's state (a new one waiting for its first save), then
  // handed to the queue.
  void change(const std::wstring& relative, const std::wstring& name) {
    ZrFsInfo record;
    if (std::unique_ptr<ZrFsInfo> known = stored(name)) {
      record = *known;
    } else {
      record.setRecoFlags(ZrFsInfo::kFirstSavePending);
    }
    ZrFsInfo disk;
    ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(path(relative), disk, &m_disks), ZR_FS_OK) << relative;
    ZrFsInfo::copyFields(disk, record, kDiskFields);
    record.setDsId(idOf(name));
    ASSERT_EQ(m_db.saveFileRecord(record), DBS_SUCCESS);
    queue().enqueue(record, path(relative));
  }
  // Docs/a.txt (f1) and Docs/b.txt (f2), each changed twice in a row, so
  // both are held.
  void holdTwoFiles() {
    write(L"Docs/a.txt", "aaa");
    write(L"Docs/b.txt", "bbb");
    for (const auto& [relative, name] : {std::pair{L"Docs/a.txt", L"f1"}, std::pair{L"Docs/b.txt", L"f2"}}) {
      change(relative, name);
      change(relative, name);
    }
  }
  // Moves the clock by millis, running each pass that falls due on the way.
  void advance(int64_t millis) {
    queue();
    const int64_t target = m_clock.wallMillis() + millis;
    while (m_nextPass <= target) {
      const uint64_t before = m_queue->completedPasses();
      m_clock.advance(std::chrono::milliseconds(m_nextPass - m_clock.wallMillis()));
      ASSERT_TRUE(zrtest::waitUntil([&] { return m_queue->completedPasses() > before; }));
      m_nextPass += ZrFsUploadQueue::kPassPeriod;
    }
    m_clock.advance(std::chrono::milliseconds(target - m_clock.wallMillis()));
  }
  int64_t now() const { return m_clock.wallMillis(); }
  // The group as last saved.
  std::unique_ptr<ZrFileGroup> group(const std::wstring& name) {
    std::unique_ptr<ZrDatastoreObject> object;
    if (m_session.getObject(object, idOf(name)) != ZrVolume::OK) return nullptr;
    return std::unique_ptr<ZrFileGroup>(dynamic_cast<ZrFileGroup*>(object.release()));
  }
  Lines journalSince(size_t from) {
    Lines all = m_engine.journalCopy();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  size_t journalSize() { return m_engine.journalCopy().size(); }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  zrtest::TempDir m_dir;
  std::wstring m_root;
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  CountingKeys m_keys;
  std::atomic<bool> m_locked{false};
  ZrFsDb m_db{ZrPath(zr::fromSystemPath(m_dir.path("data"))), nullptr};
  ZrFsDbLocalFileFinder m_finder{m_db, ZrFsFilePath(), &m_disks};
  ZrStorageManager m_storage;
  StoringVolume m_volume;
  ZrDatastoreSession m_session{&m_volume, nullptr};
  RecordingPublisher m_publisher;
  RecordingEngine m_engine{m_volume, m_disks, m_publisher};
  ZrThreadTaskManager m_pool{L"fs"};
  std::unique_ptr<ZrFsUploadQueue> m_queue;
  int64_t m_nextPass = 0;
};

// A change of a file not changed lately is uploaded at once and remembered
// for 8000 ms; a change within them is held 5000 ms and then uploaded with
// what the file holds by then.
TEST_F(ZrFsUploadQueueTest, AChangeSoonAfterAnUploadIsHeldThenUploaded) {
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_DEBUG2);
  const int64_t start = now();
  write(L"Docs/a.txt", "one");
  write(L"Docs/b.txt", "bee");
  change(L"Docs/a.txt", L"f1");
  change(L"Docs/b.txt", L"f2");
  EXPECT_EQ(m_engine.journalCopy(), (Lines{L"f1 clear", L"f1 !7_101 upload", L"f2 clear", L"f2 !7_102 upload"}));
  EXPECT_EQ(m_engine.created, (Lines{L"a.txt under /zr/1/docs as /zr/1/f1", L"b.txt under /zr/1/docs as /zr/1/f2"}));
  EXPECT_TRUE(queue().isRecent(idOf(L"f1")));
  EXPECT_EQ(stored(L"f1")->getRecoFlags(), 0u);

  advance(3000);
  append(L"Docs/a.txt", " two");
  change(L"Docs/a.txt", L"f1");
  EXPECT_EQ(journalSince(4), (Lines{L"f1 clear", L"f1 !7_103 deferred"}));
  EXPECT_EQ(stored(L"f1")->getRecoFlags(), ZrFsInfo::kUploadPending);
  EXPECT_EQ(stored(L"f1")->getFileKey(), L"!7_103");
  EXPECT_TRUE(queue().isWithheld(idOf(L"f1")));
  EXPECT_FALSE(queue().isRecent(idOf(L"f1")));
  EXPECT_EQ(queue().withheldExpiry(idOf(L"f1")), start + 3000 + ZrFsUploadQueue::kFirstHold);
  append(L"Docs/a.txt", " three");
  change(L"Docs/a.txt", L"f1");  // held: the expiry moves to 13000, no new version
  EXPECT_EQ(journalSince(6), Lines{});
  EXPECT_EQ(queue().withheldExpiry(idOf(L"f1")), start + 13000);

  // At 8000 f1 is still held and f2 still remembered (dropped from the
  // first pass after); f1 goes out with the pass of 14000.
  advance(5000);
  EXPECT_TRUE(queue().isWithheld(idOf(L"f1")));
  EXPECT_TRUE(queue().isRecent(idOf(L"f2")));
  advance(6000);
  EXPECT_EQ(journalSince(6), Lines{L"f1 !7_103 upload"});
  EXPECT_FALSE(queue().isWithheld(idOf(L"f1")));
  EXPECT_FALSE(queue().isRecent(idOf(L"f2")));
  EXPECT_EQ(stored(L"f1")->getRecoFlags(), 0u);
  std::unique_ptr<ZrFileGroup> f1 = group(L"f1");
  ASSERT_TRUE(f1);
  const ZrFileInfo* version = f1->getFileInfoByKey(L"!7_103");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->getTotalSize(), 13);  // "one two three"
  EXPECT_EQ(version->getPreviousKey(), L"!7_101");
  EXPECT_FALSE(version->isUploadDeferred());

  // More than 8000 ms after its version: at once again.
  append(L"Docs/b.txt", "s");
  change(L"Docs/b.txt", L"f2");
  EXPECT_EQ(journalSince(7), (Lines{L"f2 clear", L"f2 !7_104 upload"}));
  EXPECT_EQ(zrtest::countLinesContaining(log.messages(), L"Recently uploaded. Withhold upload."), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(log.messages(), L"Being withheld. Update bookkeeping data"), 1u);
}

// Each change of a held file moves its expiry by the time left plus 5000
// ms, kept between 5000 and 15000 ms ahead; a write whose change has not
// reached the queue when the file falls due holds it again, so the version
// goes out once the file has settled.
TEST_F(ZrFsUploadQueueTest, AFileBeingWrittenIsUploadedOnceSettled) {
  zrtest::LogCapture moves(zrGetLogger(L"fs.sync.upload.withheld_data"), ZR_LOG_DEBUG2);
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_DEBUG2);
  const int64_t start = now();
  write(L"Docs/a.txt", "0");
  change(L"Docs/a.txt", L"f1");
  advance(1000);
  append(L"Docs/a.txt", "1");
  change(L"Docs/a.txt", L"f1");
  ASSERT_EQ(queue().withheldExpiry(idOf(L"f1")), start + 6000);

  struct Step {
    int64_t at;      // since start
    int64_t expiry;  // since start, after the change
  };
  const std::vector<Step> steps = {
      {3000, 11000},   // 3000 left + 5000
      {5000, 16000},   // 6000 left + 5000
      {7000, 21000},   // 9000 left + 5000
      {9000, 24000},   // 12000 left + 5000, kept at 15000
      {25000, 30000},  // due since 24000, no pass yet: 5000
  };
  std::string content = "01";
  for (const Step& step : steps) {
    advance(start + step.at - now());
    content += "x";
    append(L"Docs/a.txt", "x");
    change(L"Docs/a.txt", L"f1");
    EXPECT_EQ(queue().withheldExpiry(idOf(L"f1")), start + step.expiry) << step.at;
  }
  EXPECT_EQ(journalSince(0), (Lines{L"f1 clear", L"f1 !7_101 upload", L"f1 clear", L"f1 !7_102 deferred"}));
  EXPECT_EQ(zrtest::countLinesContaining(moves.messages(), L" with a delta of 15000 for file "), 1u);

  // Written again with its change still on the way: due at the pass of
  // 32000, held to 37000, out at 38000.
  advance(29000 + start - now());
  append(L"Docs/a.txt", "yz");
  content += "yz";
  advance(32000 + start - now());
  EXPECT_EQ(zrtest::countLinesContaining(log.messages(), L" changed since its last change was queued."), 1u);
  EXPECT_EQ(queue().withheldExpiry(idOf(L"f1")), start + 37000);
  EXPECT_EQ(journalSize(), 4u);
  advance(6000);
  EXPECT_EQ(journalSince(4), Lines{L"f1 !7_102 upload"});
  EXPECT_EQ(group(L"f1")->getFileInfoByKey(L"!7_102")->getTotalSize(), static_cast<int64_t>(content.size()));
}

// A file that keeps changing is held for at most 300000 ms: the first
// change after that uploads it at once.
TEST_F(ZrFsUploadQueueTest, AFileIsHeldForAtMostFiveMinutes) {
  write(L"Docs/a.txt", "0");
  change(L"Docs/a.txt", L"f1");
  change(L"Docs/a.txt", L"f1");
  const int64_t held = now();
  ASSERT_TRUE(queue().isWithheld(idOf(L"f1")));
  int changes = 0;
  while (now() + 4000 <= held + ZrFsUploadQueue::kLongestTotalHold) {
    advance(4000);
    append(L"Docs/a.txt", "x");
    change(L"Docs/a.txt", L"f1");
    ++changes;
  }
  EXPECT_EQ(changes, 75);
  EXPECT_TRUE(queue().isWithheld(idOf(L"f1")));
  EXPECT_EQ(journalSince(4), Lines{});

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_DEBUG2);
  advance(4000);
  append(L"Docs/a.txt", "x");
  change(L"Docs/a.txt", L"f1");
  EXPECT_EQ(journalSince(4), Lines{L"f1 !7_102 upload"});
  EXPECT_FALSE(queue().isWithheld(idOf(L"f1")));
  EXPECT_TRUE(zrtest::anyLineContains(log.messages(), L"Upload withheld for too long. Immediately upload file "));
  EXPECT_EQ(group(L"f1")->getFileInfoByKey(L"!7_102")->getTotalSize(), 77);
}

// 18 files due together: the first pass takes 17 in expiry and then id
// order (UTF-16 code units, a prefix first), says so and runs again at
// once for the 18th. The audit lists them in the same order.
TEST_F(ZrFsUploadQueueTest, ABurstIsTakenSeventeenAtATime) {
  const Lines order = {L"f1", L"f10", L"f11", L"f12", L"f13", L"f14", L"f15", L"f2", L"f3",
                       L"f4", L"f5",  L"f6",  L"f7",  L"f8",  L"f9",  L"f_",  L"fa", L"fz"};
  // Made in another order than they are due in.
  const Lines names(order.rbegin(), order.rend());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::wstring relative = L"Docs/n" + std::to_wstring(i) + L".txt";
    write(relative, "data");
    change(relative, names[i]);
    change(relative, names[i]);
  }
  const Lines& expected = order;

  const std::string auditFile = m_dir.path("audit.xml");
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(zr::fromSystemPath(auditFile)));
    queue().audit(dump);
  }
  const std::string text = zrtest::readFile(auditFile);
  EXPECT_NE(text.find("<upload_queue size=\"18\">"), std::string::npos) << text;
  Lines listed;
  const std::string attribute = "file group dsid=\"";
  for (size_t at = text.find(attribute); at != std::string::npos; at = text.find(attribute, at + 1)) {
    const size_t begin = at + attribute.size();
    listed.push_back(
        RecordingEngine::shortId(ZrDsId(zr::fromSystemPath(text.substr(begin, text.find('"', begin) - begin)))));
  }
  EXPECT_EQ(listed, expected);
  EXPECT_NE(text.find("number updates=\"1\""), std::string::npos);

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_DEBUG2);
  const size_t before = journalSize();
  advance(6000);
  ASSERT_TRUE(m_engine.observed.waitFor([&] { return m_engine.journal.size() >= before + 18; }));
  Lines uploaded;
  for (const std::wstring& line : journalSince(before)) uploaded.push_back(line.substr(0, line.find(L' ')));
  EXPECT_EQ(uploaded, expected);
  EXPECT_EQ(zrtest::countLinesContaining(log.messages(), L"Deferring upload processing due to large batch of uploads"),
            1u);
  EXPECT_TRUE(m_engine.observed.waitUntil([&] { return queue().withheldCount() == 0; }));
}

// A held file that is moved is read and linked at its new place; one that
// is removed from the queue is not uploaded by it.
TEST_F(ZrFsUploadQueueTest, AHeldFileFollowsItsMoveAndARemovedOneStaysBehind) {
  holdTwoFiles();
  // The engine's move handler: the record moves with the file.
  ASSERT_EQ(::rename(file(L"Docs/a.txt").c_str(), file(L"Docs/c.txt").c_str()), 0);
  ZrFsInfo moved = *stored(L"f1");
  ASSERT_EQ(m_db.remove(path(L"Docs/a.txt")), DBS_SUCCESS);
  moved.setPath(path(L"Docs/c.txt"));
  ASSERT_EQ(m_db.saveFileRecord(moved), DBS_SUCCESS);
  change(L"Docs/c.txt", L"f1");

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_DEBUG2);
  EXPECT_TRUE(queue().remove(idOf(L"f2")));
  EXPECT_FALSE(queue().remove(idOf(L"f2")));
  EXPECT_TRUE(zrtest::anyLineContains(log.messages(), L"Unable to find in upload queue. dsid = /zr/1/f2"));
  const size_t before = journalSize();
  advance(12000);
  EXPECT_EQ(journalSince(before), Lines{L"f1 !7_102 upload"});
  EXPECT_EQ(stored(L"f1")->getPath(), path(L"Docs/c.txt"));
  EXPECT_EQ(stored(L"f1")->getRecoFlags(), 0u);
  EXPECT_TRUE(zrtest::anyLineContains(log.messages(), L"/Docs/c.txt at /zr/1/f1:!7_102"));
  // The removed file's version stays deferred, its record marked.
  EXPECT_EQ(stored(L"f2")->getRecoFlags(), ZrFsInfo::kUploadPending);
}

// A held file whose folder is renamed (only the records below move, the
// queue is not told) goes up from its new place, also when a new folder
// at the old name holds another file of its name.
TEST_F(ZrFsUploadQueueTest, AHeldFileFollowsItsRenamedFolder) {
  holdTwoFiles();
  ASSERT_EQ(::rename(file(L"Docs").c_str(), file(L"Moved").c_str()), 0);
  ASSERT_EQ(m_db.renameDescendants(path(L"Docs"), path(L"Moved")), DBS_SUCCESS);
  write(L"Docs/b.txt", "another file");

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_DEBUG2);
  const size_t before = journalSize();
  advance(12000);
  Lines uploaded = journalSince(before);
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (Lines{L"f1 !7_102 upload", L"f2 !7_104 upload"}));
  for (const wchar_t* line : {L"/Docs/a.txt at /zr/1/f1 moved to ", L"/Docs/b.txt at /zr/1/f2 moved to "}) {
    EXPECT_TRUE(zrtest::anyLineContains(log.messages(), line)) << line;
  }
  EXPECT_EQ(stored(L"f1")->getPath(), path(L"Moved/a.txt"));
  EXPECT_EQ(stored(L"f2")->getPath(), path(L"Moved/b.txt"));
  EXPECT_EQ(stored(L"f2")->getFileSize(), 3);
  EXPECT_EQ(stored(L"f2")->getRecoFlags(), 0u);
}

// A held file deleted (its record gone with it) and replaced by a new file
// of its name is dropped when it falls due: the new file is another object
// with its own upload, and the held one's link could never be made again.
TEST_F(ZrFsUploadQueueTest, AHeldFileDeletedAndReplacedIsDropped) {
  write(L"Docs/a.txt", "old");
  change(L"Docs/a.txt", L"f1");
  change(L"Docs/a.txt", L"f1");
  ASSERT_TRUE(queue().isWithheld(idOf(L"f1")));
  // The engine's delete handler, then its add handler for the new file.
  ASSERT_EQ(::unlink(file(L"Docs/a.txt").c_str()), 0);
  ASSERT_EQ(m_db.remove(path(L"Docs/a.txt")), DBS_SUCCESS);
  write(L"Docs/a.txt", "a new file");
  change(L"Docs/a.txt", L"f9");
  const size_t before = journalSize();

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_INFO);
  advance(30000);
  EXPECT_FALSE(queue().isWithheld(idOf(L"f1")));
  EXPECT_EQ(journalSince(before), Lines{});
  EXPECT_EQ(zrtest::countLinesContaining(log.messages(), L"/zr/1/f1 has no record any more; drop upload"), 1u);
  EXPECT_EQ(stored(L"f1"), nullptr);
  ASSERT_NE(stored(L"f9"), nullptr);
  EXPECT_EQ(stored(L"f9")->getPath(), path(L"Docs/a.txt"));
  EXPECT_EQ(stored(L"f9")->getRecoFlags(), 0u);
}

// When a held file falls due and cannot be read, it is held again unless
// it is really gone (or its volume went, or it became an item the engine
// does not sync); a file held again is uploaded once it can be read.
TEST_F(ZrFsUploadQueueTest, AHeldFileThatCannotBeReadIsRetriedUnlessItIsGone) {
  struct Case {
    const wchar_t* name;
    ZrFsStatus forced;  // ZR_FS_OK: none, the disk answers
    bool deleted;
    bool retried;
  };
  const std::vector<Case> cases = {
      {L"f1", ZR_FS_NOT_FOUND, false, true},  // unreadable, read as missing
      {L"f2", ZR_FS_ERROR, false, true},
      {L"f3", ZR_FS_ACCESS_DENIED, false, true},
      {L"f4", ZR_FS_OK, true, false},  // deleted
      {L"f5", ZR_FS_NOT_FOUND, true, false},
      {L"f6", ZR_FS_EXCLUDED, false, false},
      {L"f7", ZR_FS_DRIVE_NOT_MOUNTED, false, false},
  };
  auto relativeOf = [](const Case& c) { return std::wstring(L"Docs/") + c.name + L".txt"; };
  for (const Case& c : cases) {
    write(relativeOf(c), "data");
    change(relativeOf(c), c.name);
    change(relativeOf(c), c.name);
    if (c.forced != ZR_FS_OK) m_engine.forceStatus(path(relativeOf(c)), c.forced);
    if (c.deleted) {
      ASSERT_EQ(::unlink(file(relativeOf(c)).c_str()), 0);
    }
  }
  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_INFO);
  const size_t before = journalSize();
  advance(6000);
  EXPECT_EQ(journalSince(before), Lines{});
  size_t retried = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(queue().isWithheld(idOf(c.name)), c.retried) << c.name;
    const int status = c.forced == ZR_FS_OK ? ZR_FS_NOT_FOUND : c.forced;
    const std::wstring line = L"Could not fetch filesystem info for /zr/1/" + std::wstring(c.name) + L" with status " +
                              std::to_wstring(status) +
                              (c.retried ? L"; will retry later" : L"; assume moved; drop upload");
    EXPECT_EQ(zrtest::countLinesContaining(log.messages(), line), 1u) << c.name;
    // What was saved stays for reconciliation.
    EXPECT_EQ(stored(c.name)->getRecoFlags(), ZrFsInfo::kUploadPending) << c.name;
    if (c.retried) ++retried;
  }
  advance(6000);
  Lines uploaded = journalSince(before);
  EXPECT_EQ(uploaded.size(), retried);
  for (const Case& c : cases) {
    if (!c.retried) continue;
    EXPECT_EQ(stored(c.name)->getRecoFlags(), 0u) << c.name;
    EXPECT_FALSE(queue().isWithheld(idOf(c.name))) << c.name;
  }
}

// A held file whose bytes went into the file cache with its version still
// held back (its folder removed here for a delete made elsewhere) is gone
// from its place when it falls due: the version goes up from the cache,
// not dropped with the file. One whose bytes are nowhere is dropped.
TEST_F(ZrFsUploadQueueTest, AHeldVersionWhoseFileWentIntoTheCacheGoesUpFromThere) {
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "gone");
    const std::wstring name = cached ? L"f1" : L"f2";
    const std::wstring relative = L"Docs/" + name + L".txt";
    write(relative, "one");
    change(relative, name);
    advance(3000);
    append(relative, " two");
    change(relative, name);
    ASSERT_TRUE(queue().isWithheld(idOf(name)));
    std::unique_ptr<ZrFileGroup> held = group(name);
    ASSERT_TRUE(held);
    // The held version: the newest.
    std::wstring key;
    for (const auto& [versionKey, info] : held->getGlobalMap()) key = std::max(key, versionKey);
    ZrFileInfo* version = held->getFileInfoByKey(key.c_str());
    ASSERT_NE(version, nullptr);
    ASSERT_TRUE(version->isUploadDeferred());
    if (cached) {
      version->setCacheName(L"small_file");
      version->setStorageKey(L"file:///cache/" + key);
      m_volume.store(*held);
    }
    ASSERT_EQ(::unlink(file(relative).c_str()), 0);
    const size_t before = journalSize();

    zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_INFO);
    advance(6000);
    advance(6000);
    EXPECT_FALSE(queue().isWithheld(idOf(name)));
    const std::wstring id = idOf(name).getPath();
    EXPECT_EQ(zrtest::countLinesContaining(log.messages(), id + L" with status 1; version " + key +
                                                               L" is in the file cache: it goes up from there"),
              cached ? 1u : 0u);
    EXPECT_EQ(zrtest::countLinesContaining(log.messages(), id + L" with status 1; assume moved; drop upload"),
              cached ? 0u : 1u);
    EXPECT_EQ(journalSince(before), cached ? Lines{name + L" " + key + L" upload"} : Lines{});
    EXPECT_EQ(group(name)->getFileInfoByKey(key.c_str())->isUploadDeferred(), !cached);
  }
}

// A change soon after an upload whose file cannot be linked as it is held
// back (another program has it open): the version is held without its
// link, which is made when it falls due.
TEST_F(ZrFsUploadQueueTest, AHeldBackChangeThatCouldNotBeLinkedIsLinkedWhenDue) {
  write(L"Docs/a.txt", "one");
  change(L"Docs/a.txt", L"f1");
  ASSERT_TRUE(queue().isRecent(idOf(L"f1")));
  advance(3000);
  append(L"Docs/a.txt", " two");
  m_locked = true;
  change(L"Docs/a.txt", L"f1");
  ASSERT_TRUE(queue().isWithheld(idOf(L"f1")));
  std::unique_ptr<ZrFileGroup> f1 = group(L"f1");
  ASSERT_TRUE(f1);
  const ZrFileInfo* held = f1->getFileInfoByKey(L"!7_102");
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->getStorageKey().empty());

  m_locked = false;
  advance(6000);
  advance(6000);  // due at 8000: goes with the pass of 12000
  EXPECT_EQ(journalSince(2), (Lines{L"f1 clear", L"f1 !7_102 deferred", L"f1 !7_102 upload"}));
  EXPECT_FALSE(queue().isWithheld(idOf(L"f1")));
  f1 = group(L"f1");
  ASSERT_TRUE(f1);
  const ZrFileInfo* linked = f1->getFileInfoByKey(L"!7_102");
  ASSERT_NE(linked, nullptr);
  EXPECT_FALSE(linked->getStorageKey().empty());
  EXPECT_FALSE(linked->isUploadDeferred());
  EXPECT_EQ(stored(L"f1")->getRecoFlags(), 0u);
}

// A file another program holds open cannot be linked: its version is
// saved deferred and marked locked, each due pass asks the user interface
// for the locked-file message and holds it again, and the first link that
// works uploads it.
TEST_F(ZrFsUploadQueueTest, ALockedFileIsHeldUntilItCanBeLinked) {
  write(L"Docs/a.txt", "held open");
  m_locked = true;
  change(L"Docs/a.txt", L"f1");
  EXPECT_EQ(journalSince(0), (Lines{L"f1 clear", L"f1 !7_101 deferred"}));
  EXPECT_TRUE(group(L"f1")->getFileInfoByKey(L"!7_101")->isLockedByUser());
  EXPECT_TRUE(queue().isWithheld(idOf(L"f1")));

  advance(6000);
  advance(6000);
  EXPECT_TRUE(m_publisher.observed.waitFor([&] { return m_publisher.lockedUploads.size() >= 2; }));
  const std::wstring full = m_root + L"/Docs/a.txt";
  EXPECT_EQ(m_publisher.lockedUploads, (Lines{full, full}));
  EXPECT_TRUE(queue().isWithheld(idOf(L"f1")));
  EXPECT_EQ(journalSize(), 2u);

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_INFO);
  m_locked = false;
  advance(6000);
  EXPECT_EQ(journalSince(2), Lines{L"f1 !7_101 upload"});
  EXPECT_TRUE(
      zrtest::anyLineContains(log.messages(), L"Successfully linked a previously locked file for /zr/1/f1:!7_101"));
  EXPECT_FALSE(group(L"f1")->getFileInfoByKey(L"!7_101")->isLockedByUser());
  EXPECT_EQ(stored(L"f1")->getRecoFlags(), 0u);
  EXPECT_EQ(m_publisher.lockedUploads.size(), 2u);
}

// The sync manager's report of a failed upload defers the version only
// when the file's volume is gone; on a mounted volume its own retry goes
// on.
TEST_F(ZrFsUploadQueueTest, AFailedUploadIsDeferredOnlyWhenItsVolumeIsGone) {
  const std::wstring root2 = mountSecondVolume();
  std::ofstream(m_dir.path("vol2/Music/b.mp3")) << "tune";
  const ZrFsFilePath onSecond(root2 + L"/Music/b.mp3", &m_disks);
  write(L"Docs/a.txt", "aaa");
  change(L"Docs/a.txt", L"f1");
  {
    ZrFsInfo record;
    ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(onSecond, record, &m_disks), ZR_FS_OK);
    record.setDsId(idOf(L"f2"));
    record.setRecoFlags(ZrFsInfo::kFirstSavePending);
    ASSERT_EQ(m_db.saveFileRecord(record), DBS_SUCCESS);
    queue().enqueue(record, onSecond);
  }
  ASSERT_EQ(journalSize(), 4u);
  m_disks.onUnmount(root2);

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_INFO);
  ZrPlatformEventManager::instance()->postEvent(new ZrFileUploadFailedEvent(ZrPath(L"/zr/1/f1", L'/'), L"!7_101"));
  ZrPlatformEventManager::instance()->postEvent(new ZrFileUploadFailedEvent(ZrPath(L"/zr/1/f2", L'/'), L"!7_102"));
  ASSERT_TRUE(zrtest::waitUntil([&] { return zrtest::anyLineContains(log.messages(), L"Unable to upload file "); }));
  EXPECT_EQ(zrtest::countLinesContaining(log.messages(), L" at /zr/1/f2:!7_102. disk is unmounted"), 1u);
  EXPECT_EQ(journalSince(4), Lines{L"f2 !7_102 deferred"});
  EXPECT_EQ(stored(L"f2")->getRecoFlags(), ZrFsInfo::kUploadPending);
  EXPECT_FALSE(queue().isWithheld(idOf(L"f2")));
  EXPECT_EQ(stored(L"f1")->getRecoFlags(), 0u);
  EXPECT_FALSE(group(L"f1")->getFileInfoByKey(L"!7_101")->isUploadDeferred());
}

// A failure reported for a version older than the one the file is now
// leaves the file's record and its newer version alone: turning the record
// back to the old key would base the next edit on it beside the newer one.
TEST_F(ZrFsUploadQueueTest, AFailedOlderVersionDoesNotTurnTheFileBack) {
  const std::wstring root2 = mountSecondVolume();
  const ZrFsFilePath onSecond(root2 + L"/Music/b.mp3", &m_disks);
  auto changeOnSecond = [&](const std::string& text) {
    std::ofstream(m_dir.path("vol2/Music/b.mp3")) << text;
    ZrFsInfo record;
    if (std::unique_ptr<ZrFsInfo> known = stored(L"f2")) {
      record = *known;
    } else {
      record.setRecoFlags(ZrFsInfo::kFirstSavePending);
    }
    ZrFsInfo disk;
    ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(onSecond, disk, &m_disks), ZR_FS_OK);
    ZrFsInfo::copyFields(disk, record, kDiskFields);
    record.setDsId(idOf(L"f2"));
    ASSERT_EQ(m_db.saveFileRecord(record), DBS_SUCCESS);
    queue().enqueue(record, onSecond);
  };
  changeOnSecond("tune");
  advance(ZrFsUploadQueue::kRecentWindow + 2000);
  changeOnSecond("tune, longer");
  ASSERT_EQ(journalSince(0), (Lines{L"f2 clear", L"f2 !7_101 upload", L"f2 clear", L"f2 !7_102 upload"}));
  ASSERT_EQ(stored(L"f2")->getFileKey(), L"!7_102");
  m_disks.onUnmount(root2);

  zrtest::LogCapture log(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_DEBUG2);
  // The newer version's failure first, then the older one's (a retry).
  ZrPlatformEventManager::instance()->postEvent(new ZrFileUploadFailedEvent(ZrPath(L"/zr/1/f2", L'/'), L"!7_102"));
  ZrPlatformEventManager::instance()->postEvent(new ZrFileUploadFailedEvent(ZrPath(L"/zr/1/f2", L'/'), L"!7_101"));
  ASSERT_TRUE(zrtest::waitUntil([&] { return zrtest::anyLineContains(log.messages(), L"/zr/1/f2:!7_101"); }));
  EXPECT_EQ(zrtest::countLinesContaining(log.messages(), L"disk is unmounted"), 1u);
  // Only the file's own version is deferred; the record still names it.
  EXPECT_EQ(journalSince(4), Lines{L"f2 !7_102 deferred"});
  EXPECT_EQ(stored(L"f2")->getFileKey(), L"!7_102");
  EXPECT_EQ(stored(L"f2")->getRecoFlags(), ZrFsInfo::kUploadPending);
  EXPECT_FALSE(group(L"f2")->getFileInfoByKey(L"!7_101")->isUploadDeferred());
}

// The sync manager's word that the service refused a version for good is
// kept for that version alone; a failure it retries is no refusal, and
// neither changes the file's record or its group.
TEST_F(ZrFsUploadQueueTest, AVersionTheServiceRefusedForGoodIsKnownAsRefused) {
  write(L"Docs/a.txt", "aaa");
  change(L"Docs/a.txt", L"f1");
  ASSERT_EQ(journalSize(), 2u);
  ZrPlatformEventManager::instance()->postEvent(new ZrFileUploadFailedEvent(ZrPath(L"/zr/1/f1", L'/'), L"!7_101"));
  ZrPlatformEventManager::instance()->postEvent(new ZrFileUploadRefusedEvent(ZrPath(L"/zr/1/f2", L'/'), L"!7_102"));
  ASSERT_TRUE(zrtest::waitUntil([&] { return queue().isRefused(idOf(L"f2"), L"!7_102"); }));
  EXPECT_FALSE(queue().isRefused(idOf(L"f1"), L"!7_101"));
  EXPECT_FALSE(queue().isRefused(idOf(L"f2"), L"!7_101"));
  ZrPlatformEventManager::instance()->postEvent(new ZrFileUploadRefusedEvent(ZrPath(L"/zr/1/f1", L'/'), L"!7_101"));
  ASSERT_TRUE(zrtest::waitUntil([&] { return queue().isRefused(idOf(L"f1"), L"!7_101"); }));
  EXPECT_EQ(journalSize(), 2u);
  EXPECT_EQ(stored(L"f1")->getRecoFlags(), 0u);
  EXPECT_EQ(stored(L"f1")->getFileKey(), L"!7_101");
}

// A change of a file whose held version a pass is saving waits for the
// pass: the new version follows the held one and neither save is lost.
TEST_F(ZrFsUploadQueueTest, AChangeMeetingAPassOnTheSameFileWaitsForIt) {
  write(L"Docs/a.txt", "one");
  change(L"Docs/a.txt", L"f1");
  change(L"Docs/a.txt", L"f1");  // !7_102 held
  advance(4000);                 // !7_102 is due from 5000
  // The pass's save waits at the gate; later saves go through.
  zrtest::Observed gate;
  bool inSave = false;
  bool open = false;
  std::atomic<bool> changed{false};
  m_engine.onSave = [&] {
    bool first = false;
    gate.update([&] {
      first = !inSave;
      inSave = true;
    });
    if (first) gate.waitFor([&] { return open; });
  };
  const uint64_t passes = queue().completedPasses();
  m_clock.advance(std::chrono::milliseconds(m_nextPass - now()));
  m_nextPass += ZrFsUploadQueue::kPassPeriod;
  ASSERT_TRUE(gate.waitFor([&] { return inSave; }));

  append(L"Docs/a.txt", " two");
  std::thread changer([&] {
    change(L"Docs/a.txt", L"f1");
    changed = true;
  });
  // The change waits for the pass (or, were it not to, has been made).
  EXPECT_TRUE(zrtest::waitUntil([&] { return changed.load() || queue().claimWaiters() == 1; }));
  gate.update([&] { open = true; });
  changer.join();
  ASSERT_TRUE(zrtest::waitUntil([&] { return queue().completedPasses() > passes; }));

  EXPECT_EQ(journalSince(4), (Lines{L"f1 !7_102 upload", L"f1 clear", L"f1 !7_103 upload"}));
  std::unique_ptr<ZrFileGroup> f1 = group(L"f1");
  ASSERT_NE(f1->getFileInfoByKey(L"!7_102"), nullptr);
  ASSERT_NE(f1->getFileInfoByKey(L"!7_103"), nullptr);
  EXPECT_FALSE(f1->getFileInfoByKey(L"!7_102")->isUploadDeferred());
  EXPECT_EQ(f1->getFileInfoByKey(L"!7_103")->getPreviousKey(), L"!7_102");
  EXPECT_EQ(stored(L"f1")->getFileKey(), L"!7_103");
}

}  // namespace
}  // namespace zrfsuploadqueue_test
