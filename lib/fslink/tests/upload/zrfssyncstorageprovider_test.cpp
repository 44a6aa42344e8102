// The sync storage provider over a real engine database and a temporary
// folder standing for a mounted volume: keys follow the file through
// renames, serve only the file's own version, and never write or delete
// the user's file; unsetting the engine waits for a read still asking it.

#include "upload/zrfssyncstorageprovider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "upload/zrfsdblocalfilefinder.h"
#include "upload/zrfslocalfilefinder.h"
#include "zrfslinkobjecttypes.h"

namespace zrfssyncstorageprovider_test {
namespace {

constexpr wchar_t kGroup[] = L"/zr/1/abc";
constexpr wchar_t kKey[] = L"fssync:///zr/1/abc/A1";

class ZrFsSyncStorageProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterFsLinkObjectTypes();
    ZrFsCasePolicy::resetForTesting();
    ::mkdir(m_dir.path("vol").c_str(), 0700);
    ::mkdir(m_dir.path("vol/Docs").c_str(), 0700);
    m_disks.onMount(zr::fromSystemPath(m_dir.path("vol")), L"VOL-1");
    ASSERT_TRUE(m_db.initialize());
    writeFile("Docs/a.txt", "hello");
    link(L"Docs/a.txt", L"A1");
    m_provider.setSyncEngine(&m_finder);
  }
  void TearDown() override { ZrFsCasePolicy::resetForTesting(); }

  void writeFile(const std::string& relative, const std::string& content) {
    std::ofstream(m_dir.path("vol/" + relative)) << content;
  }
  std::string readFile(const std::string& relative) {
    std::ifstream in(m_dir.path("vol/" + relative));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  ZrFsFilePath path(const std::wstring& relative) {
    return ZrFsFilePath(zr::fromSystemPath(m_dir.path("vol")) + L"/" + relative, &m_disks);
  }
  // The engine's record: the group's file lies at relative and is version key.
  void link(const std::wstring& relative, const std::wstring& key) {
    ZrFsInfo record;
    record.setPath(path(relative));
    record.setDsId(ZrDsId(kGroup));
    record.setFsId(1);
    record.setAttributes(0x80);
    record.setFileKey(key);
    ASSERT_EQ(m_db.saveFileRecord(record), DBS_SUCCESS);
  }
  int64_t readSize(const std::wstring& key) {
    std::unique_ptr<ZrURLStorageTxn> txn;
    EXPECT_EQ(m_provider.createReadTxn(key, 0, txn), ZrStorageException::kSuccess);
    return txn ? txn->getSize() : -1;
  }
  int32_t thrownStatus(const std::function<void()>& call) {
    try {
      call();
    } catch (const ZrStorageException& e) {
      return e.getStatus();
    }
    return ZrStorageException::kSuccess;
  }

  zrtest::TempDir m_dir;
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  ZrFsDb m_db{ZrPath(zr::fromSystemPath(m_dir.path("data"))), nullptr};
  ZrFsDbLocalFileFinder m_finder{m_db, ZrFsFilePath(), &m_disks};
  ZrFsSyncStorageProvider m_provider;
};

TEST_F(ZrFsSyncStorageProviderTest, KeysNameTheGroupAndTheVersion) {
  ZrFileGroup group;
  group.setDsId(ZrDsId(kGroup));
  std::wstring key;
  std::wstring storageClass = L"stale";
  ASSERT_EQ(m_provider.createStorageKey(group, L"A1", nullptr, key, storageClass), ZrStorageException::kSuccess);
  EXPECT_EQ(key, kKey);
  EXPECT_TRUE(storageClass.empty());
  EXPECT_TRUE(m_provider.acceptKey(key));
  EXPECT_FALSE(m_provider.acceptKey(L"file:///zr/1/abc/A1"));

  // Refused: prints, a group without id, a version key that would split.
  EXPECT_EQ(thrownStatus([&] { m_provider.createStorageKey(7, ZrDsId(kGroup), key, storageClass); }),
            ZrStorageException::kInvalid);
  m_provider.setExceptions(false);
  zrtest::LogCapture capture(zrGetLogger(L"datastore.storage.manager"), ZR_LOG_ERROR);
  EXPECT_EQ(m_provider.createStorageKey(7, ZrDsId(kGroup), key, storageClass), ZrStorageException::kInvalid);
  EXPECT_EQ(m_provider.createStorageKey(group, L"A/1", nullptr, key, storageClass), ZrStorageException::kInvalid);
  group.setDsId(ZrDsId());
  EXPECT_EQ(m_provider.createStorageKey(group, L"A1", nullptr, key, storageClass), ZrStorageException::kInvalid);
  EXPECT_EQ(key, kKey);
  EXPECT_EQ(zrtest::countLinesContaining(
                capture.messages(), L"ZrFsSyncStorageProvider::createStorageKey: unimplemented for prints, status 1"),
            1u);
}

// The key names the group, not the path: after a rename on disk (and in
// the engine's record) the same key reads the file under its new name.
TEST_F(ZrFsSyncStorageProviderTest, TheKeyReachesTheFileWhereItLiesNow) {
  EXPECT_TRUE(m_provider.exists(kKey));
  EXPECT_EQ(readSize(kKey), 5);
  std::wstring localKey;
  ASSERT_EQ(m_provider.createLocalKey(kKey, localKey), ZrStorageException::kSuccess);
  EXPECT_EQ(localKey, L"file://" + zr::fromSystemPath(m_dir.path("vol/Docs/a.txt")));

  ASSERT_EQ(::rename(m_dir.path("vol/Docs/a.txt").c_str(), m_dir.path("vol/b.txt").c_str()), 0);
  link(L"b.txt", L"A1");
  EXPECT_TRUE(m_provider.exists(kKey));
  EXPECT_EQ(readSize(kKey), 5);
  ASSERT_EQ(m_provider.createLocalKey(kKey, localKey), ZrStorageException::kSuccess);
  EXPECT_EQ(localKey, L"file://" + zr::fromSystemPath(m_dir.path("vol/b.txt")));

  // A resource-fork version names the fork's path of the file.
  link(L"b.txt", L"@rsrc1");
  EXPECT_EQ(m_provider.getLocalPath(ZrDsId(kGroup), L"@rsrc1").getPath(),
            zr::fromSystemPath(m_dir.path("vol/b.txt")) + L"/..namedfork/rsrc");
}

// An older version's key never reads the file's newer contents; a version
// being linked is served only while its link lasts; a link put where the
// file was is not followed.
TEST_F(ZrFsSyncStorageProviderTest, OnlyTheFilesOwnVersionIsServed) {
  link(L"Docs/a.txt", L"A2");
  EXPECT_FALSE(m_provider.exists(kKey));
  EXPECT_EQ(thrownStatus([&] {
              std::unique_ptr<ZrURLStorageTxn> txn;
              m_provider.createReadTxn(kKey, 0, txn);
            }),
            ZrStorageException::kUnusableKey);
  EXPECT_EQ(readSize(L"fssync:///zr/1/abc/A2"), 5);

  const std::wstring next = L"fssync:///zr/1/abc/A3";
  EXPECT_FALSE(m_provider.exists(next));
  {
    const ZrFsSyncStorageProvider::PendingLink linking(m_provider, ZrDsId(kGroup), L"A3");
    EXPECT_TRUE(m_provider.exists(next));
    EXPECT_EQ(readSize(next), 5);
  }
  EXPECT_FALSE(m_provider.exists(next));

  ASSERT_EQ(::unlink(m_dir.path("vol/Docs/a.txt").c_str()), 0);
  writeFile("secret", "not synced");
  ASSERT_EQ(::symlink(m_dir.path("vol/secret").c_str(), m_dir.path("vol/Docs/a.txt").c_str()), 0);
  EXPECT_FALSE(m_provider.exists(L"fssync:///zr/1/abc/A2"));
  EXPECT_EQ(thrownStatus([&] {
              std::unique_ptr<ZrURLStorageTxn> txn;
              m_provider.createReadTxn(L"fssync:///zr/1/abc/A2", 0, txn);
            }),
            ZrStorageException::kIoError);
}

// Through the storage manager too, a key never writes or deletes the
// user's file: removal answers "nothing stored", writes "not offered".
TEST_F(ZrFsSyncStorageProviderTest, TheUsersFileIsNeverWrittenOrRemovedThroughAKey) {
  ZrStorageManager manager;
  auto owned = std::make_unique<ZrFsSyncStorageProvider>();
  owned->setSyncEngine(&m_finder);
  manager.registerProvider(std::move(owned));

  EXPECT_EQ(manager.remove(kKey), ZrStorageException::kNotFound);
  std::unique_ptr<ZrURLStorageTxn> txn;
  EXPECT_EQ(manager.createWriteTxn(kKey, L"", 0, 3, txn), ZrStorageException::kNotSupported);
  EXPECT_FALSE(txn);
  EXPECT_EQ(m_provider.remove(kKey), ZrStorageException::kNotFound);
  EXPECT_EQ(m_provider.createWriteTxn(kKey, L"", 0, -1, txn), ZrStorageException::kNotSupported);
  EXPECT_EQ(readFile("Docs/a.txt"), "hello");
  EXPECT_TRUE(manager.exists(kKey));
}

// A file the engine does not know: false without an error line from
// exists in both modes; createReadTxn throws 5 with exceptions on and
// returns 2 with them off. Without an engine, status 1.
TEST_F(ZrFsSyncStorageProviderTest, UnknownFilesInBothExceptionModes) {
  const std::wstring unknown = L"fssync:///zr/1/other/A1";
  zrtest::LogCapture failures(zrGetLogger(L"datastore.storage.manager"), ZR_LOG_ERROR);
  zrtest::LogCapture notices(zrGetLogger(L"storage.fssync_provider"), ZR_LOG_INFO);
  EXPECT_FALSE(m_provider.exists(unknown));
  m_provider.setExceptions(false);
  EXPECT_FALSE(m_provider.exists(unknown));
  EXPECT_TRUE(failures.messages().empty());
  EXPECT_EQ(zrtest::countLinesContaining(notices.messages(),
                                         L"ZrFsSyncStorageProvider::getLocalPath: file not found - /zr/1/other"),
            2u);

  std::unique_ptr<ZrURLStorageTxn> txn;
  EXPECT_EQ(m_provider.createReadTxn(unknown, 0, txn), ZrStorageException::kIoError);
  EXPECT_FALSE(txn);
  EXPECT_EQ(
      zrtest::countLinesContaining(failures.messages(),
                                   L"ZrFsSyncStorageProvider::createReadTxn failed for key " + unknown + L", status 2"),
      1u);
  EXPECT_TRUE(m_provider.getLocalPath(ZrDsId(L"/zr/1/other"), L"A1").isEmpty());
  // Keys that name no version of a group are refused as such (logged).
  EXPECT_FALSE(m_provider.exists(L"fssync:///A1"));
  EXPECT_FALSE(m_provider.exists(L"file:///zr/1/abc/A1"));
  EXPECT_EQ(zrtest::countLinesContaining(failures.messages(), L"ZrFsSyncStorageProvider: malformed key"), 1u);

  m_provider.setExceptions(true);
  EXPECT_EQ(thrownStatus([&] { m_provider.createReadTxn(unknown, 0, txn); }), ZrStorageException::kUnusableKey);
  m_provider.setSyncEngine(nullptr);
  EXPECT_EQ(thrownStatus([&] { m_provider.getLocalPath(ZrDsId(kGroup), L"A1"); }), ZrStorageException::kInvalid);
  m_provider.setExceptions(false);
  std::wstring localKey;
  EXPECT_EQ(m_provider.createLocalKey(kKey, localKey), ZrStorageException::kInvalid);
  EXPECT_EQ(zrtest::countLinesContaining(failures.messages(), L"getLocalPath: no sync engine set, status 1"), 1u);
}

// The engine's finder with its first answer held back until open(): the
// read asking it stays in flight meanwhile. The held answer and what the
// test notes are kept in order.
class HeldFinder : public ZrFsLocalFileFinder {
 public:
  explicit HeldFinder(ZrFsLocalFileFinder& inner) : m_inner(inner) {}

  bool findLocalPath(const ZrDsId& groupId, std::wstring& path, std::wstring& fileKey,
                     bool includeTemporaryAreas) override {
    bool held = false;
    {
      ZrMutexLock lock(m_lock);
      if (!m_asked) {
        held = true;
        m_asked = true;
        m_changed.notify_all();
        m_changed.wait(lock.unique(), [&] {
          m_lock.assertHeld();
          return m_open;
        });
      }
    }
    const bool found = m_inner.findLocalPath(groupId, path, fileKey, includeTemporaryAreas);
    if (held) note(L"held read answered");
    return found;
  }
  bool waitUntilAsked() {
    ZrMutexLock lock(m_lock);
    return m_changed.wait_for(lock.unique(), zrtest::kWaitUntilBound, [&] {
      m_lock.assertHeld();
      return m_asked;
    });
  }
  void open() {
    ZrMutexLock lock(m_lock);
    m_open = true;
    m_changed.notify_all();
  }
  void note(const std::wstring& what) {
    ZrMutexLock lock(m_lock);
    m_notes.push_back(what);
  }
  std::vector<std::wstring> notes() {
    ZrMutexLock lock(m_lock);
    return m_notes;
  }

 private:
  ZrFsLocalFileFinder& m_inner;
  ZrMutex m_lock;
  std::condition_variable m_changed;
  bool m_asked ZR_GUARDED_BY(m_lock) = false;
  bool m_open ZR_GUARDED_BY(m_lock) = false;
  std::vector<std::wstring> m_notes ZR_GUARDED_BY(m_lock);
};

class ZrFsSyncStorageProviderReadsTest : public ZrFsSyncStorageProviderTest {};
ZR_THREADED_SUITE(ZrFsSyncStorageProviderReadsTest);

// The engine may be stopped once it is unset: setSyncEngine(nullptr)
// returns only after a read asking the engine has its answer, while reads
// begun after the unset already find no engine.
TEST_F(ZrFsSyncStorageProviderReadsTest, UnsettingTheEngineWaitsForTheReadInFlight) {
  HeldFinder engine(m_finder);
  m_provider.setSyncEngine(&engine);
  std::atomic<bool> served{false};
  std::thread reader([&] { served = m_provider.exists(kKey); });
  ASSERT_TRUE(engine.waitUntilAsked());

  std::atomic<bool> unset{false};
  std::thread unsetting([&] {
    m_provider.setSyncEngine(nullptr);
    engine.note(L"unset");
    unset = true;
  });
  // Once a new read finds no engine, the unset has begun: it must still be
  // waiting, as the first read has not been answered.
  m_provider.setExceptions(false);
  zrtest::LogCapture failures(zrGetLogger(L"datastore.storage.manager"), ZR_LOG_ERROR);
  std::wstring localKey;
  EXPECT_TRUE(
      zrtest::waitUntil([&] { return m_provider.createLocalKey(kKey, localKey) == ZrStorageException::kInvalid; }));
  EXPECT_FALSE(unset);

  engine.open();
  reader.join();
  unsetting.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(engine.notes(), (std::vector<std::wstring>{L"held read answered", L"unset"}));
}

}  // namespace
}  // namespace zrfssyncstorageprovider_test
