/*
 * Checks the calls that measure a directory and the free disk space, and the check built on them,
 * against real temporary trees. Failures come back as named constants, so the tests compare
 * results with those. The check is driven to each of its three outcomes in turn, and only the
 * unknown one may log a warning. The death test covers the call that ends the process.
 */
#include "migration/zrmigrationspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrskipasroot.h"
#include "test_support/zrtempdir.h"

namespace zrmigrationspace_test {
namespace {

ZrLogger* spaceLog() { return zrGetLogger(L"volume.schema.migration"); }

TEST(ZrMigrationSpaceTest, DirectorySizeSumsEveryFileBelowTheDirectory) {
  zrtest::TempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.path("a").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(dir.path("a/b").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(dir.path("empty").c_str(), 0700));
  zrtest::writeFile(dir.path("top"), std::string(100, 'x'));
  zrtest::writeFile(dir.path("a/middle"), std::string(20, 'x'));
  zrtest::writeFile(dir.path("a/b/deep"), std::string(3, 'x'));
  // A link counts as itself; the tree it points at is not walked again.
  ASSERT_EQ(0, ::symlink(dir.path("a").c_str(), dir.path("a/b/loop").c_str()));
  // The link's own size depends on the length of the temporary path, so lstat supplies it. The
  // files add 100 + 20 + 3 = 123, and the directories themselves add nothing.
  struct stat link {};
  ASSERT_EQ(0, ::lstat(dir.path("a/b/loop").c_str(), &link));

  EXPECT_EQ(123 + link.st_size, ZrMigrationSpace::getDirectorySize(dir.wpath()));
  EXPECT_EQ(0, ZrMigrationSpace::getDirectorySize(dir.wpath("empty")));
  EXPECT_EQ(ZrMigrationSpace::kEmptyPath, ZrMigrationSpace::getDirectorySize(L""));
  EXPECT_EQ(ZrMigrationSpace::kUnreadableDirectory, ZrMigrationSpace::getDirectorySize(dir.wpath("missing")));
}

TEST(ZrMigrationSpaceTest, UnreadableDirectoryBelowTheTreeFailsTheWalk) {
  ZR_SKIP_AS_ROOT("root reads every directory, so none stays unreadable");
  zrtest::TempDir dir;
  // Mode 0000 keeps even the owner from listing it. The 3 readable bytes in "file" must not come
  // back as a partial sum.
  ASSERT_EQ(0, ::mkdir(dir.path("locked").c_str(), 0000));
  zrtest::writeFile(dir.path("file"), "abc");
  EXPECT_EQ(ZrMigrationSpace::kUnreadableDirectory, ZrMigrationSpace::getDirectorySize(dir.wpath()));
  EXPECT_EQ(ZrMigrationSpace::kUnreadableDirectory, ZrMigrationSpace::getDirectorySize(dir.wpath("locked")));
}

TEST(ZrMigrationSpaceTest, FreeSpaceIsKnownOnlyWhereTheSystemCanSay) {
  zrtest::TempDir dir;
  struct statvfs fs {};
  // The expected figure uses f_bavail, the blocks open to unprivileged callers, in units of
  // f_frsize.
  ASSERT_EQ(0, ::statvfs(dir.path().c_str(), &fs));
  const int64_t free = ZrMigrationSpace::getDiskFreeSpace(dir.wpath());
  EXPECT_GE(free, 0);
  // Within what other writers on the disk may change meanwhile.
  EXPECT_NEAR(double(int64_t(fs.f_bavail) * int64_t(fs.f_frsize)), double(free), 64.0 * 1024 * 1024);
  EXPECT_EQ(ZrMigrationSpace::kFreeSpaceUnknown, ZrMigrationSpace::getDiskFreeSpace(dir.wpath("missing")));
  EXPECT_EQ(ZrMigrationSpace::kFreeSpaceUnknown, ZrMigrationSpace::getDiskFreeSpace(L""));
}

TEST(ZrMigrationSpaceTest, CheckWantsThreeTimesTheDirectoryAndGoesOnWhenUnknown) {
  zrtest::TempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.path("db").c_str(), 0700));
  zrtest::writeFile(dir.path("db/small"), std::string(1000, 'x'));
  zrtest::LogCapture capture(spaceLog(), ZR_LOG_WARNING);

  ZrMigrationSpace::Check small = ZrMigrationSpace::check(dir.wpath("db"), spaceLog());
  EXPECT_EQ(ZrMigrationSpace::Room::kEnough, small.room);
  // Three times the 1000 bytes in db.
  EXPECT_EQ(3000, small.needed);
  EXPECT_TRUE(capture.lines().empty());

  // A sparse file as large as the free space: a third of what is needed.
  const int64_t free = ZrMigrationSpace::getDiskFreeSpace(dir.wpath("db"));
  ASSERT_GT(free, 0);
  const int fd = ::open(dir.path("db/sparse").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate sets the length without allocating blocks, so the size grows by the free space while
  // the free space itself hardly moves.
  const bool grown = ::ftruncate(fd, free) == 0;
  ::close(fd);
  if (!grown) GTEST_SKIP() << "the file system keeps no file this large";
  ZrMigrationSpace::Check big = ZrMigrationSpace::check(dir.wpath("db"), spaceLog());
  EXPECT_EQ(ZrMigrationSpace::Room::kTooLittle, big.room);
  EXPECT_EQ(3 * (free + 1000), big.needed);
  EXPECT_TRUE(capture.lines().empty());

  // A directory that cannot be sized gives no figure to compare, so the answer is kUnknown with
  // one warning.
  ZrMigrationSpace::Check unknown = ZrMigrationSpace::check(dir.wpath("missing"), spaceLog());
  EXPECT_EQ(ZrMigrationSpace::Room::kUnknown, unknown.room);
  EXPECT_EQ(1u, capture.lines().size());
}

TEST(ZrMigrationSpaceDeathTest, NoRoomEndsTheProcessWithFailure) {
  // The threadsafe style runs the test binary anew for the child, so threads of this process
  // cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ZrMigrationSpace::exitForLackOfSpace(123456, spaceLog()),
              testing::ExitedWithCode(ZrMigrationSpace::kNoRoomExitCode),
              "Not enough free disk space left on the drive. Need at least 123456");
}

}  // namespace
}  // namespace zrmigrationspace_test
