// The virtual-drive cache cleaner over a real engine database, a cache
// folder on a temporary volume and a home trash in the test's folder, with
// the datastore's answers from a double: the age and size rules, the files
// that never go, clear's progress, the scan period, and access times that
// are the client's own and survive a restart.

#include "vdcache/zrfsvirtualdrivecleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "engine/zrfsfileobjecthelpers.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "vdcache/zrvirtualdrivecleanlistener.h"
#include "zrfslinkobjecttypes.h"

namespace zrfsvirtualdrivecleaner_test {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kLow = 800;
constexpr int64_t kHigh = 1000;

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The datastore's answers: which files are on the server, and the files
// marked not local.
class RecordingHelpers : public ZrFsFileObjectHelpers {
 public:
  bool isKeyPresentOnServer(const ZrDsId& dsId, const std::wstring& key) override {
    return notOnServer.count(dsId.getPath()) == 0 && key == L"!1_1";
  }
  bool markFileObjectAsNotLocal(const ZrDsId& dsId) override {
    markedNotLocal.push_back(dsId.getPath());
    return true;
  }
  std::set<std::wstring> notOnServer;
  std::vector<std::wstring> markedNotLocal;
};

class RecordingProgress : public ZrVirtualDriveCleanListener {
 public:
  void progress(int done, int total) override { calls.emplace_back(done, total); }
  std::vector<std::pair<int, int>> calls;
};

// A cache folder on a mounted volume, the engine's database of its files,
// a home trash, and a cleaner (made by start) over them.
class CacheRig {
 public:
  CacheRig() {
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old != nullptr) m_oldDataHome = old;
    ::setenv("XDG_DATA_HOME", m_dir.path("home").c_str(), 1);
    zrRegisterFsLinkObjectTypes();
    ZrFsCasePolicy::resetForTesting();
    ::mkdir(m_dir.path("vol").c_str(), 0700);
    ::mkdir(m_dir.path("vol/cache").c_str(), 0700);
    m_disks.onMount(zr::fromSystemPath(m_dir.path("vol")), L"VOL-1");
    EXPECT_TRUE(m_db.initialize());
  }
  ~CacheRig() {
    m_cleaner.reset();
    if (m_oldDataHome) {
      ::setenv("XDG_DATA_HOME", m_oldDataHome->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ZrFsCasePolicy::resetForTesting();
  }

  ZrFsFilePath path(const std::string& name) {
    return ZrFsFilePath(zr::fromSystemPath(m_dir.path("vol/cache/" + name)), &m_disks);
  }
  static ZrDsId idOf(const std::string& name) { return ZrDsId(L"/zr/1/" + zr::fromNarrow(name)); }

  // A cached file of size bytes with its engine record, made from the file
  // as it stands.
  void addFile(const std::string& name, int64_t size) {
    zrtest::writeFile(m_dir.path("vol/cache/" + name), std::string(static_cast<size_t>(size), 'x'));
    ZrFsInfo record;
    ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(path(name), record, &m_disks), ZR_FS_OK);
    record.setDsId(idOf(name));
    record.setFileKey(L"!1_1");
    ASSERT_EQ(m_db.saveFileRecord(record), DBS_SUCCESS);
  }
  // The record of name now names an earlier file on its file id, born a
  // second before the one there: the file was removed and written again
  // (same size and write time) and took the removed one's id back.
  void recordEarlierFileOnItsId(const std::string& name) {
    std::unique_ptr<ZrFsInfo> record;
    ASSERT_EQ(m_db.get(path(name), record), DBS_SUCCESS);
    ASSERT_NE(record->getCreationTime(), 0) << "the file system keeps no birth times";
    ASSERT_NE(record->getCreationNanos(), ZrFsInfo::kUnknownCreationNanos);
    record->setCreationTime(record->getCreationTime() - 1);
    ASSERT_EQ(m_db.saveFileRecord(*record), DBS_SUCCESS);
  }
  // The cached file name was removed and a folder holding a file made at
  // its name: the record now holds the folder's write time and, with
  // fileId, its file id (the file system handed the removed file's number
  // to the folder), else none; no birth time tells the two apart.
  void replaceByFolder(const std::string& name, bool fileId) {
    std::unique_ptr<ZrFsInfo> record;
    ASSERT_EQ(m_db.get(path(name), record), DBS_SUCCESS);
    ASSERT_EQ(::unlink(m_dir.path("vol/cache/" + name).c_str()), 0);
    ASSERT_EQ(::mkdir(m_dir.path("vol/cache/" + name).c_str(), 0700), 0);
    zrtest::writeFile(m_dir.path("vol/cache/" + name + "/inside"), "the user's file");
    ZrFsInfo folder;
    ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(path(name), folder, &m_disks), ZR_FS_OK);
    record->setFsId(fileId ? folder.getFsId() : 0);
    record->setLastWriteTime(folder.getLastWriteTime());
    record->setCreationTime(0);
    record->setCreationNanos(ZrFsInfo::kUnknownCreationNanos);
    ASSERT_EQ(m_db.saveFileRecord(*record), DBS_SUCCESS);
  }
  // (Re)makes the cleaner, as a restart of the client does.
  ZrFsVirtualDriveCleaner& start() {
    m_cleaner.reset();
    ZrFsVirtualDriveCleaner::Context context;
    context.db = &m_db;
    context.helpers = &helpers;
    context.cacheRoot = ZrFsFilePath(zr::fromSystemPath(m_dir.path("vol/cache")), &m_disks);
    context.accessTimesFile = zr::fromSystemPath(m_dir.path("access-times"));
    context.disks = &m_disks;
    m_cleaner = std::make_unique<ZrFsVirtualDriveCleaner>(context);
    m_cleaner->setLimits(kLow, kHigh);
    return *m_cleaner;
  }
  // The virtual drive opens and closes the file now.
  void use(const std::string& name) {
    m_cleaner->lockFile(idOf(name));
    m_cleaner->unlockFile(idOf(name));
  }
  // The names still in the cache with their records, and those in the trash.
  std::vector<std::string> cached() {
    std::vector<std::string> names;
    for (const std::string& name : namesIn(m_dir.path("vol/cache"))) {
      std::unique_ptr<ZrFsInfo> record;
      if (m_db.get(path(name), record) == DBS_SUCCESS) names.push_back(name);
    }
    return names;
  }
  std::vector<std::string> trashed() { return namesIn(m_dir.path("home/Trash/files")); }
  std::string dir(const std::string& relative) const { return m_dir.path(relative); }

  RecordingHelpers helpers;
  ZrManualClock clock;

 private:
  ZrClock::ScopedOverride m_clockOverride{clock};
  zrtest::TempDir m_dir;
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  ZrFsDb m_db{ZrPath(zr::fromSystemPath(m_dir.path("data"))), nullptr};
  std::unique_ptr<ZrFsVirtualDriveCleaner> m_cleaner;
  std::optional<std::string> m_oldDataHome;
};

// Files are used at the given number of days ago, oldest first; the run
// happens now.
TEST(ZrFsVirtualDriveCleanerTest, AgeAndSizeRules) {
  struct Case {
    const char* what;
    int64_t fileSize;
    bool limits;
    std::vector<std::string> stay;
  };
  const Case cases[] = {
      // 800 bytes under a high limit of 1000: only what was not used for
      // 30 days goes.
      {"below the high limit", 200, true, {"c", "d"}},
      // 1200 bytes: at least what aged out (the next test takes younger
      // files by size).
      {"at the high limit", 300, true, {"c", "d"}},
      {"no limits set", 300, false, {"a", "b", "c", "d"}},
  };
  const std::map<std::string, int64_t> daysAgo = {{"a", 40}, {"b", 31}, {"c", 10}, {"d", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheRig rig;
    ZrFsVirtualDriveCleaner& cleaner = rig.start();
    if (!c.limits) cleaner.setLimits(0, 0);
    for (const auto& [name, days] : daysAgo) rig.addFile(name, c.fileSize);
    int64_t at = 0;
    for (const auto& [name, days] : daysAgo) {
      rig.clock.advance(std::chrono::seconds((40 - days) * kDay - at));
      at = (40 - days) * kDay;
      rig.use(name);
    }
    rig.clock.advance(std::chrono::seconds(40 * kDay - at));

    EXPECT_EQ(cleaner.cleanup(ZrFsFilePath()), 0);
    EXPECT_EQ(rig.cached(), c.stay);
    std::vector<std::string> gone;
    for (const auto& [name, days] : daysAgo) {
      if (std::find(c.stay.begin(), c.stay.end(), name) == c.stay.end()) gone.push_back(name);
    }
    EXPECT_EQ(rig.trashed(), gone);
    EXPECT_EQ(rig.helpers.markedNotLocal.size(), gone.size());
  }
}

// Above the high limit files that have not aged out go too, least recently
// used first, until the total is below the low limit.
TEST(ZrFsVirtualDriveCleanerTest, AboveTheHighLimitYoungFilesGoInOrderOfUse) {
  CacheRig rig;
  ZrFsVirtualDriveCleaner& cleaner = rig.start();
  for (const char* name : {"a", "b", "c", "d"}) rig.addFile(name, 300);
  for (const char* name : {"c", "a", "d", "b"}) {
    rig.clock.advance(std::chrono::seconds(kDay));
    rig.use(name);
  }
  cleaner.cleanup(ZrFsFilePath());
  // c then a went (1200 -> 600); d and b, used later, stay.
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"b", "d"}));
}

// A file the virtual drive holds open, one whose contents are not on the
// server yet and the path the run was asked to keep never go, even when
// oldest; clear takes the kept path too and reports its progress.
TEST(ZrFsVirtualDriveCleanerTest, FilesThatNeverGoAndClearsProgress) {
  CacheRig rig;
  ZrFsVirtualDriveCleaner& cleaner = rig.start();
  for (const char* name : {"open", "unsent", "kept", "plain"}) {
    rig.addFile(name, 400);
    rig.use(name);
  }
  rig.helpers.notOnServer.insert(CacheRig::idOf("unsent").getPath());
  cleaner.lockFile(CacheRig::idOf("open"));
  rig.clock.advance(std::chrono::seconds(60 * kDay));

  zrtest::LogCapture log(zrGetLogger(L"fs.virtualdrivecleaner"), ZR_LOG_INFO);
  cleaner.cleanup(rig.path("kept"));
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"kept", "open", "unsent"}));

  rig.clock.advance(std::chrono::seconds(1));
  RecordingProgress progress;
  EXPECT_EQ(cleaner.clear(&progress), 0);
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"open", "unsent"}));
  EXPECT_EQ(rig.trashed(), (std::vector<std::string>{"kept", "plain"}));
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {1, 1}}));
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"file needs to be uploaded"), 1u);

  // Once closed and uploaded, they go as well.
  cleaner.unlockFile(CacheRig::idOf("open"));
  rig.helpers.notOnServer.clear();
  RecordingProgress rest;
  cleaner.clear(&rest);
  EXPECT_TRUE(rig.cached().empty());
  EXPECT_EQ(rest.calls, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 2}, {2, 2}, {2, 2}}));
  RecordingProgress empty;
  cleaner.clear(&empty);
  EXPECT_EQ(empty.calls, (std::vector<std::pair<int, int>>{{0, 0}}));
}

// A run within the scan period of the last one (clear's included) does
// nothing, even when a file has aged out meanwhile.
TEST(ZrFsVirtualDriveCleanerTest, OneRunPerScanPeriod) {
  CacheRig rig;
  ZrFsVirtualDriveCleaner& cleaner = rig.start();
  for (const char* name : {"a", "b", "e"}) rig.addFile(name, 10);
  rig.use("a");
  rig.use("e");
  rig.clock.advance(std::chrono::seconds(100));
  rig.use("b");
  rig.helpers.notOnServer.insert(CacheRig::idOf("e").getPath());
  const auto seconds = [](int64_t n) { return std::chrono::seconds(n); };

  rig.clock.advance(seconds(30 * kDay - 50));
  cleaner.cleanup(ZrFsFilePath());
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"b", "e"}));
  rig.clock.advance(seconds(200));  // b has aged out too, 200 s after the run
  cleaner.cleanup(ZrFsFilePath());
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"b", "e"}));
  rig.clock.advance(seconds(101));
  cleaner.cleanup(ZrFsFilePath());
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"e"}));

  cleaner.clear(nullptr);  // e is not on the server yet
  rig.helpers.notOnServer.clear();
  cleaner.cleanup(ZrFsFilePath());
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"e"}));
  rig.clock.advance(seconds(ZrFsVirtualDriveCleaner::kDefaultScanPeriodSeconds + 1));
  cleaner.cleanup(ZrFsFilePath());
  EXPECT_TRUE(rig.cached().empty());
}

// When a file was last used is what the client saw, kept across a restart;
// the file system's access time is not read.
TEST(ZrFsVirtualDriveCleanerTest, AccessTimesAreTheClientsAndSurviveARestart) {
  CacheRig rig;
  rig.start();
  rig.addFile("used", 10);
  rig.use("used");
  rig.clock.advance(std::chrono::seconds(31 * kDay));
  ZrFsVirtualDriveCleaner& restarted = rig.start();

  rig.addFile("fresh", 10);
  const timespec ancient[2] = {{1, 0}, {UTIME_OMIT, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, rig.dir("vol/cache/fresh").c_str(), ancient, 0), 0);
  restarted.cleanup(ZrFsFilePath());
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(rig.helpers.markedNotLocal, (std::vector<std::wstring>{CacheRig::idOf("used").getPath()}));
}

// A file the trash does not take stays with its record and its object.
TEST(ZrFsVirtualDriveCleanerTest, AFileThatCannotBeRecycledStays) {
  CacheRig rig;
  ZrFsVirtualDriveCleaner& cleaner = rig.start();
  rig.addFile("stuck", 10);
  rig.use("stuck");
  ::mkdir(rig.dir("home").c_str(), 0700);
  ::mkdir(rig.dir("home/Trash").c_str(), 0700);
  zrtest::writeFile(rig.dir("home/Trash/files"), "in the way");
  rig.clock.advance(std::chrono::seconds(31 * kDay));
  zrtest::LogCapture log(zrGetLogger(L"fs.virtualdrivecleaner"), ZR_LOG_INFO);
  cleaner.cleanup(ZrFsFilePath());
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"stuck"}));
  EXPECT_TRUE(rig.helpers.markedNotLocal.empty());
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"Failed to clean file"), 1u);
}

// A file written since its record was made holds an edit the engine has
// not taken in yet: the version its record names is on the server, the
// edit is not, and the file stays for it to be uploaded. So does a file
// written anew on the recorded file's id, with its size and write time:
// only the birth time tells it from the recorded one.
TEST(ZrFsVirtualDriveCleanerTest, AFileEditedSinceItsRecordStays) {
  CacheRig rig;
  ZrFsVirtualDriveCleaner& cleaner = rig.start();
  for (const char* name : {"anew", "edited", "plain"}) {
    rig.addFile(name, 400);
    rig.use(name);
  }
  zrtest::writeFile(rig.dir("vol/cache/edited"), "the user's edit");
  rig.recordEarlierFileOnItsId("anew");
  rig.clock.advance(std::chrono::seconds(60 * kDay));
  cleaner.cleanup(ZrFsFilePath());
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"anew", "edited"}));

  rig.clock.advance(std::chrono::seconds(1));
  cleaner.clear(nullptr);
  EXPECT_EQ(rig.cached(), (std::vector<std::string>{"anew", "edited"}));
  EXPECT_EQ(zrtest::readFile(rig.dir("vol/cache/edited")), "the user's edit");
  EXPECT_EQ(rig.trashed(), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(rig.helpers.markedNotLocal, (std::vector<std::wstring>{CacheRig::idOf("plain").getPath()}));
}

// A folder made at the name of an empty cached file, of the recorded size
// and write time, is never the file: it stays, and the file with it.
TEST(ZrFsVirtualDriveCleanerTest, AFolderMadeAtACachedFilesNameStays) {
  for (const bool fileId : {true, false}) {
    SCOPED_TRACE(fileId ? "given the file's id" : "record without a file id");
    CacheRig rig;
    ZrFsVirtualDriveCleaner& cleaner = rig.start();
    rig.addFile("e", 0);
    rig.use("e");
    rig.replaceByFolder("e", fileId);
    rig.clock.advance(std::chrono::seconds(60 * kDay));
    cleaner.clear(nullptr);
    EXPECT_EQ(rig.trashed(), std::vector<std::string>{});
    EXPECT_EQ(rig.helpers.markedNotLocal, std::vector<std::wstring>{});
    EXPECT_EQ(zrtest::readFile(rig.dir("vol/cache/e/inside")), "the user's file");
  }
}

}  // namespace
}  // namespace zrfsvirtualdrivecleaner_test
