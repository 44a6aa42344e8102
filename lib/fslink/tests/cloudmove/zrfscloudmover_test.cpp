#include "cloudmove/zrfscloudmover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloudmove/zrfscloudmoverjobs.h"
#include "download/zrfsdownloadtestsupport.h"
#include "engine/zrfssyncretries.h"
#include "fs/zrfileop.h"
#include "fsinfo/zrfsinfo.h"
#include "fsutil/zrfsfileutilities.h"
#include "recycle/zrfstesttrash.h"
#include "tempdir/zrfstemporarydirectories.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrfscloudmover_test {
namespace {

// The records whose updates were handed over to be replayed.
class RecordingRetries : public ZrFsSyncRetries {
 public:
  void retryUpdateById(const ZrDsId&) override {}
  void retryUpdate(const ZrFsInfo& record) override { updates.push_back(record); }
  void retryRemove(const ZrFsInfo&) override {}
  bool isUpdateWaiting(const ZrDsId&) override { return false; }
  std::vector<ZrFsInfo> updates;
};

// The download rig's synced root, database and session, with a file cache
// that takes files by a rename into its folder.
class CloudMoverTest : public ::testing::Test {
 protected:
  CloudMoverTest() {
    context.retries = &retries;
    context.db = &rig.db;
    context.session = &rig.session;
    context.temps = &temps;
    context.disks = &rig.disks;
    context.moveToCache = [this](const std::wstring& key, ZrFileGroup&, const std::wstring&, const ZrPath& source) {
      cached.push_back(key);
      if (refuseCache) return 5;
      return ZrFileOp::move(source.getPath(), zr::fromSystemPath(rig.dir.path("cache/" + zr::toSystemPath(key))), false,
                            false);
    };
    context.saveGroup = [](ZrFileGroup&) { return true; };
    context.clearLocalCopyMarks = [](const std::wstring&, ZrFileGroup&) {};
    context.markLocalCopyNotReleased = [](const std::wstring&, const ZrDsId&) { return true; };
  }

  // A synced folder "docs" holding a.txt, with their records and group.
  ZrFsInfo makeFolder() {
    ::mkdir(rig.file("docs").c_str(), 0700);
    rig.write("docs/a.txt", "alpha");
    std::unique_ptr<ZrFileGroup> group = rig.group(L"a.txt", L"!1_1");
    EXPECT_EQ(rig.session.saveObject(*group), 0);
    rig.record(L"docs/a.txt", group->getDsId(), L"!1_1");
    return rig.record(L"docs", ZrDsId(L"/zr/1/docs"), L"");
  }
  bool exists(const std::string& relative) {
    struct stat st {};
    return ::lstat(relative.c_str(), &st) == 0;
  }

  // Runs with the trash in the test's folder.
  template <class Run>
  void withTestTrash(const std::string& trashHome, Run run) {
    const zrtest::ScopedTrashHome trash(trashHome);
    run();
  }

  // Moves `item` out to the cache, the trash in `trashHome`.
  ZrFsCloudMover::Status moveWithTestTrash(const std::string& trashHome, ZrFsInfo& item) {
    const zrtest::ScopedTrashHome trash(trashHome);
    ZrFsCloudMover mover(context, item);
    return mover.execute();
  }

  zrfsdownloadtest::DownloadRig rig;
  RecordingRetries retries;
  ZrFsTemporaryDirectories temps{&rig.roots, L"", L"", &rig.disks};
  ZrFsCloudMoverContext context;
  std::vector<std::wstring> cached;
  bool refuseCache = false;
};

TEST_F(CloudMoverTest, FolderInPlaceLeavesTheTreeItsFilesGoToTheCacheAndItsRecordsGo) {
  ZrFsInfo folder = makeFolder();
  {
    ZrFsCloudMover mover(context, folder);
    EXPECT_EQ(mover.execute(), ZrFsCloudMover::OK);
  }
  EXPECT_FALSE(rig.exists("docs"));
  EXPECT_EQ(zrtest::readFile(rig.dir.path("cache/!1_1")), "alpha");
  EXPECT_EQ(cached, std::vector<std::wstring>{L"!1_1"});
  EXPECT_EQ(rig.stored(ZrDsId(L"/zr/1/a")), nullptr);
  EXPECT_EQ(rig.stored(ZrDsId(L"/zr/1/docs")), nullptr);
  // The temporary area went with its last folder.
  EXPECT_FALSE(rig.exists("NimbularkTemp"));
}

TEST_F(CloudMoverTest, AFileTheCacheRefusesGoesToTheTrashAndTheMoveStaysMarked) {
  refuseCache = true;
  ZrFsInfo folder = makeFolder();
  const std::string trashHome = rig.dir.path("xdg");
  ::mkdir(trashHome.c_str(), 0700);
  const char* oldHome = ::getenv("XDG_DATA_HOME");
  const std::string saved = oldHome != nullptr ? oldHome : "";
  ::setenv("XDG_DATA_HOME", trashHome.c_str(), 1);
  ZrFsCloudMover::Status status;
  {
    ZrFsCloudMover mover(context, folder);
    status = mover.execute();
  }
  if (oldHome != nullptr) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ(status, ZrFsCloudMover::FSDB_ENUM_ERROR);
  // Restorable from the trash, not deleted.
  EXPECT_EQ(zrtest::readFile(trashHome + "/Trash/files/a.txt"), "alpha");
  std::unique_ptr<ZrFsInfo> kept = rig.stored(ZrDsId(L"/zr/1/docs"));
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->getRecoFlags() & ZrFsInfo::kMoveToCache, 0u);
  EXPECT_EQ(ZrFsCloudMover::statusName(19), std::wstring(L"UNEXPECTED"));
}

// A file added to the folder here that never went up (its record has no
// version key) has nothing the cache could keep: it goes to the trash and
// the move goes on to its end.
TEST_F(CloudMoverTest, AFileThatNeverWentUpGoesToTheTrashAndTheMoveEnds) {
  ZrFsInfo folder = makeFolder();
  rig.write("docs/new.txt", "only here");
  rig.record(L"docs/new.txt", ZrDsId(L"/zr/1/new"), L"");
  const std::string trashHome = rig.dir.path("xdg");
  const ZrFsCloudMover::Status status = moveWithTestTrash(trashHome, folder);
  EXPECT_EQ(status, ZrFsCloudMover::OK);
  EXPECT_EQ(zrtest::readFile(trashHome + "/Trash/files/new.txt"), "only here");
  EXPECT_EQ(zrtest::readFile(rig.dir.path("cache/!1_1")), "alpha");
  EXPECT_EQ(rig.stored(ZrDsId(L"/zr/1/new")), nullptr);
  EXPECT_EQ(rig.stored(folder.getDsId()), nullptr);
  EXPECT_FALSE(rig.exists("docs"));
  EXPECT_FALSE(rig.exists("NimbularkTemp"));
}

// A file changed since its record was made (its edit not yet handed to the
// engine, or still being written) holds contents that are not its
// version's: it goes to the trash, not into the cache under the recorded
// version, and the move ends. So does another file made at the name that
// the file system gave the recorded one's number, of its size and time:
// its birth time tells.
TEST_F(CloudMoverTest, AFileEditedSinceItsRecordGoesToTheTrashNotToTheCache) {
  struct Case {
    const char* what;
    const char* trash;
    std::string contents;
    int64_t shiftSeconds;
    bool reborn;
  };
  const Case cases[] = {
      {"longer", "xdg-size", "alpha, edited here", 0, false},
      {"same size, later time", "xdg-time", "ALPHA", 60, false},
      {"made anew on the recorded number", "xdg-birth", "ALPHA", 0, true},
  };
  constexpr int64_t kSecondNanos = 1000000000;
  constexpr int64_t kHalfSecondNanos = kSecondNanos / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZrFsInfo folder = makeFolder();
    rig.write("docs/a.txt", c.contents);
    if (c.shiftSeconds != 0) {
      struct stat st {};
      ASSERT_EQ(::stat(rig.file("docs/a.txt").c_str(), &st), 0);
      const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + c.shiftSeconds, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, rig.file("docs/a.txt").c_str(), times, 0), 0);
    }
    if (c.reborn) {
      // The record is of a file born half a second from the one there.
      std::unique_ptr<ZrFsInfo> record = rig.stored(ZrDsId(L"/zr/1/a"));
      ASSERT_NE(record, nullptr);
      ASSERT_NE(record->getCreationNanos(), ZrFsInfo::kUnknownCreationNanos) << "no birth times here";
      record->setCreationNanos((record->getCreationNanos() + kHalfSecondNanos) % kSecondNanos);
      ASSERT_EQ(rig.db.saveFileRecord(*record), DBS_SUCCESS);
    }
    const std::string trashHome = rig.dir.path(c.trash);
    cached.clear();
    const ZrFsCloudMover::Status status = moveWithTestTrash(trashHome, folder);
    EXPECT_EQ(status, ZrFsCloudMover::OK);
    EXPECT_EQ(zrtest::readFile(trashHome + "/Trash/files/a.txt"), c.contents);
    EXPECT_TRUE(cached.empty());
    EXPECT_FALSE(exists(rig.dir.path("cache/!1_1")));
    EXPECT_EQ(rig.stored(ZrDsId(L"/zr/1/a")), nullptr);
    EXPECT_EQ(rig.stored(folder.getDsId()), nullptr);
    EXPECT_FALSE(rig.exists("docs"));
  }
}

// A file replaced here by a folder of its name, the folder's add not yet
// taken up (its record still names the file): the folder is not the
// version and never goes to the cache. In a moved folder the new file made
// in it goes to the trash; a single file's move leaves the folder in place,
// to go up as new.
TEST_F(CloudMoverTest, AFileReplacedByAFolderIsNotCachedAsTheFile) {
  ZrFsInfo folder = makeFolder();
  std::unique_ptr<ZrFileGroup> group = rig.group(L"a.txt", L"!1_1");
  const auto replace = [&] {
    ASSERT_EQ(::unlink(rig.file("docs/a.txt").c_str()), 0);
    ASSERT_EQ(::mkdir(rig.file("docs/a.txt").c_str(), 0700), 0);
    rig.write("docs/a.txt/new.txt", "made in the folder");
  };
  ASSERT_NO_FATAL_FAILURE(replace());
  const std::string trashHome = rig.dir.path("xdg");
  const ZrFsCloudMover::Status status = moveWithTestTrash(trashHome, folder);
  EXPECT_EQ(status, ZrFsCloudMover::OK);
  EXPECT_TRUE(cached.empty());
  EXPECT_EQ(zrtest::readFile(trashHome + "/Trash/files/new.txt"), "made in the folder");
  EXPECT_EQ(rig.stored(group->getDsId()), nullptr);
  EXPECT_EQ(rig.stored(folder.getDsId()), nullptr);
  EXPECT_FALSE(rig.exists("docs"));

  ::mkdir(rig.file("docs").c_str(), 0700);
  rig.write("docs/a.txt", "alpha");
  ASSERT_NO_FATAL_FAILURE(replace());
  ZrFsCloudMoverJobs jobs(context);
  EXPECT_EQ(jobs.moveSingleFileToCache(L"!1_1", rig.path(L"docs/a.txt"), *group), ZrFsCloudMover::kFileMoved);
  EXPECT_TRUE(cached.empty());
  EXPECT_EQ(rig.read("docs/a.txt/new.txt"), "made in the folder");
}

// A copy of a file kept where it is goes into the cache for a version held
// back from upload, which then goes up from there; the file stays as it
// is, and so does the version when the cache refuses the copy. Either way
// nothing is left in the temporary folder.
TEST_F(CloudMoverTest, ACopyOfAKeptFileGoesIntoTheCacheForItsHeldBackVersion) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "taken");
    refuseCache = refuse;
    cached.clear();
    ::mkdir(rig.file("docs").c_str(), 0700);
    rig.write("docs/a.txt", "the held edit");
    std::unique_ptr<ZrFileGroup> group = rig.group(L"a.txt", L"!1_2", 13, false);
    ZrFileInfo* held = group->getFileInfoByKey(L"!1_2");
    ASSERT_NE(held, nullptr);
    held->setDeferUpload(true);
    ZrFsCloudMoverJobs jobs(context);
    const int status = jobs.copySingleFileToCache(L"!1_2", rig.path(L"docs/a.txt"), *group);
    EXPECT_EQ(cached, std::vector<std::wstring>{L"!1_2"});
    EXPECT_EQ(rig.read("docs/a.txt"), "the held edit");
    EXPECT_FALSE(rig.exists("NimbularkTemp"));
    if (refuse) {
      EXPECT_NE(status, ZrFsCloudMover::kFileMoved);
      EXPECT_TRUE(group->getFileInfoByKey(L"!1_2")->isUploadDeferred());
      continue;
    }
    EXPECT_EQ(status, ZrFsCloudMover::kFileMoved);
    EXPECT_EQ(zrtest::readFile(rig.dir.path("cache/!1_2")), "the held edit");
    EXPECT_FALSE(group->getFileInfoByKey(L"!1_2")->isUploadDeferred());
  }
}

// The folder was replaced here by a file that took its file id (the file
// system gave the number to an item made since, and the record's birth
// time cannot tell them apart): a file is never the folder, and it stays
// where it is, out of the cache and the trash.
TEST_F(CloudMoverTest, AFileHoldingTheFoldersNumberIsNotTakenForTheFolder) {
  ZrFsInfo folder = makeFolder();
  ASSERT_EQ(::unlink(rig.file("docs/a.txt").c_str()), 0);
  ASSERT_EQ(::rmdir(rig.file("docs").c_str()), 0);
  rig.write("docs", "made here");
  ZrFsInfo file;
  ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(rig.path(L"docs"), file, &rig.disks), ZR_FS_OK);
  folder.setFsId(file.getFsId());
  folder.setFsDev(file.getFsDev());
  folder.setCreationTime(0);

  const std::string trashHome = rig.dir.path("xdg");
  EXPECT_EQ(moveWithTestTrash(trashHome, folder), ZrFsCloudMover::OK);
  EXPECT_EQ(rig.read("docs"), "made here");
  EXPECT_FALSE(exists(trashHome + "/Trash/files/docs"));
  EXPECT_TRUE(cached.empty());
  EXPECT_EQ(rig.stored(folder.getDsId()), nullptr);
}

// The engine's way to the mover: a move the cache stopped part way is
// handed over to be replayed, with its mark; the replay finds the refused
// file gone, takes the other file to the cache and ends the move. A move
// that ends is handed over for nothing.
TEST_F(CloudMoverTest, AMoveThatStoppedPartWayIsRetriedAndResumes) {
  ZrFsInfo folder = makeFolder();
  rig.write("docs/b.txt", "bravo");
  std::unique_ptr<ZrFileGroup> second = rig.group(L"b.txt", L"!1_2");
  ASSERT_EQ(rig.session.saveObject(*second), 0);
  rig.record(L"docs/b.txt", second->getDsId(), L"!1_2");
  // The cache refuses the first file it is given.
  context.moveToCache = [this, first = true](const std::wstring& key, ZrFileGroup&, const std::wstring&,
                                             const ZrPath& source) mutable {
    cached.push_back(key);
    if (std::exchange(first, false)) return 5;
    return ZrFileOp::move(source.getPath(), zr::fromSystemPath(rig.dir.path("cache/" + zr::toSystemPath(key))), false,
                          false);
  };
  ZrFsCloudMoverJobs refusingFirst(context);
  const std::string trashHome = rig.dir.path("xdg");
  withTestTrash(trashHome, [&] { refusingFirst.execute(folder); });
  ASSERT_EQ(retries.updates.size(), 1u);
  EXPECT_EQ(retries.updates[0].getDsId(), folder.getDsId());
  EXPECT_NE(retries.updates[0].getRecoFlags() & ZrFsInfo::kMoveToCache, 0u);
  ASSERT_NE(rig.stored(folder.getDsId()), nullptr);
  EXPECT_FALSE(rig.exists("docs"));

  // The replay: the folder's record as stored.
  withTestTrash(trashHome, [&] { refusingFirst.execute(*rig.stored(folder.getDsId())); });
  EXPECT_EQ(retries.updates.size(), 1u);
  EXPECT_EQ(rig.stored(folder.getDsId()), nullptr);
  EXPECT_EQ(rig.stored(ZrDsId(L"/zr/1/a")), nullptr);
  EXPECT_EQ(rig.stored(ZrDsId(L"/zr/1/b")), nullptr);
  ASSERT_EQ(cached.size(), 2u);
  // Each file is in the cache or in the trash.
  const std::string refused = cached[0] == L"!1_1" ? "a.txt" : "b.txt";
  const std::string taken = zr::toSystemPath(cached[1]);
  EXPECT_EQ(zrtest::readFile(trashHome + "/Trash/files/" + refused), refused == "a.txt" ? "alpha" : "bravo");
  EXPECT_EQ(zrtest::readFile(rig.dir.path("cache/" + taken)), refused == "a.txt" ? "bravo" : "alpha");
  EXPECT_FALSE(rig.exists("NimbularkTemp"));
}

// A folder of the moved tree that became a link since its records were
// made: the file the link leads to is the user's, outside the synced tree,
// and is neither taken to the cache nor trashed. The rest of the move goes
// on.
TEST_F(CloudMoverTest, AFileReachedThroughALinkInTheMovedFolderStaysWhereItIs) {
  ZrFsInfo folder = makeFolder();
  ::mkdir(rig.file("docs/sub").c_str(), 0700);
  rig.write("docs/sub/x.txt", "synced");
  rig.write("docs/sub/y.txt", "never went up");
  rig.record(L"docs/sub", ZrDsId(L"/zr/1/sub"), L"");
  std::unique_ptr<ZrFileGroup> synced = rig.group(L"x.txt", L"!1_3");
  ASSERT_EQ(rig.session.saveObject(*synced), 0);
  rig.record(L"docs/sub/x.txt", synced->getDsId(), L"!1_3");
  rig.record(L"docs/sub/y.txt", ZrDsId(L"/zr/1/y"), L"");
  // The user replaced the folder by a link to a folder of theirs.
  const std::string outside = rig.dir.path("outside");
  ::mkdir(outside.c_str(), 0700);
  zrtest::writeFile(outside + "/x.txt", "elsewhere x");
  zrtest::writeFile(outside + "/y.txt", "elsewhere y");
  ASSERT_EQ(::unlink(rig.file("docs/sub/x.txt").c_str()), 0);
  ASSERT_EQ(::unlink(rig.file("docs/sub/y.txt").c_str()), 0);
  ASSERT_EQ(::rmdir(rig.file("docs/sub").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), rig.file("docs/sub").c_str()), 0);

  const std::string trashHome = rig.dir.path("xdg");
  const ZrFsCloudMover::Status status = moveWithTestTrash(trashHome, folder);
  EXPECT_EQ(status, ZrFsCloudMover::OK);
  EXPECT_EQ(zrtest::readFile(outside + "/x.txt"), "elsewhere x");
  EXPECT_EQ(zrtest::readFile(outside + "/y.txt"), "elsewhere y");
  EXPECT_EQ(cached, std::vector<std::wstring>{L"!1_1"});
  EXPECT_EQ(zrtest::readFile(rig.dir.path("cache/!1_1")), "alpha");
  EXPECT_EQ(rig.stored(synced->getDsId()), nullptr);
  EXPECT_EQ(rig.stored(folder.getDsId()), nullptr);
}

// The folder was moved out of the synced tree and a link to it left in the
// place of its parent: the path leads to the same folder, which is the
// user's now and stays, files and all.
TEST_F(CloudMoverTest, AFolderReachedThroughALinkedParentIsNotTaken) {
  ::mkdir(rig.file("parent").c_str(), 0700);
  ::mkdir(rig.file("parent/docs").c_str(), 0700);
  rig.write("parent/docs/a.txt", "alpha");
  std::unique_ptr<ZrFileGroup> group = rig.group(L"a.txt", L"!1_1");
  ASSERT_EQ(rig.session.saveObject(*group), 0);
  rig.record(L"parent/docs/a.txt", group->getDsId(), L"!1_1");
  ZrFsInfo folder = rig.record(L"parent/docs", ZrDsId(L"/zr/1/docs"), L"");
  const std::string moved = rig.dir.path("moved");
  ASSERT_EQ(::rename(rig.file("parent").c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), rig.file("parent").c_str()), 0);

  const std::string trashHome = rig.dir.path("xdg");
  moveWithTestTrash(trashHome, folder);
  EXPECT_EQ(zrtest::readFile(moved + "/docs/a.txt"), "alpha");
  EXPECT_TRUE(cached.empty());
  EXPECT_FALSE(exists(trashHome + "/Trash/files/a.txt"));

  // The handlers' move of a single graveyard file through the same link.
  ZrFsCloudMoverJobs jobs(context);
  EXPECT_EQ(jobs.moveSingleFileToCache(L"!1_1", rig.path(L"parent/docs/a.txt"), *group), ZrFsCloudMover::kFileMoved);
  EXPECT_EQ(zrtest::readFile(moved + "/docs/a.txt"), "alpha");
  EXPECT_TRUE(cached.empty());
}

}  // namespace
}  // namespace zrfscloudmover_test
