// Folders made on the way to a durable file: every new folder's entry is
// flushed (the existing folder that holds the topmost one is synced, and
// each new folder), nothing is synced when all are there, and a file in the
// way is an error.

#include "fs/zrdurablefolders.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/zrsyncedfolders.h"
#include "test_support/zrtempdir.h"

namespace zrdurablefolders_test {
namespace {

using zrtest::SyncedFolders;
using zrtest::TempDir;

TEST(ZrDurableFoldersTest, SyncsEveryNewFolderAndTheOneHoldingThem) {
  TempDir dir;
  SyncedFolders synced(dir.path());

  ASSERT_EQ(ZrDurableFolders::create(dir.path("g1/1/2")), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("g1/1/2")));
  const std::vector<std::string> expected = {dir.path(), dir.path("g1"), dir.path("g1/1"), dir.path("g1/1/2")};
  EXPECT_EQ(synced.take(), expected);

  // A trailing separator names the same folder; one new folder below an
  // existing one syncs both.
  ASSERT_EQ(ZrDurableFolders::create(dir.path("g1/3/")), 0);
  const std::vector<std::string> second = {dir.path("g1"), dir.path("g1/3")};
  EXPECT_EQ(synced.take(), second);

  // All there: nothing to make, nothing to sync.
  EXPECT_EQ(ZrDurableFolders::create(dir.path("g1/1/2")), 0);
  EXPECT_TRUE(synced.take().empty());

  // A file in the way.
  zrtest::writeFile(dir.path("file"), "x");
  EXPECT_EQ(ZrDurableFolders::create(dir.path("file/sub")), ENOTDIR);
  EXPECT_EQ(ZrDurableFolders::create(dir.path("file")), ENOTDIR);
  EXPECT_TRUE(synced.take().empty());
}

TEST(ZrDurableFoldersTest, WriteFileReplacesWholeAndSyncsTheFolder) {
  TempDir dir;
  SyncedFolders synced(dir.path());
  const std::string file = dir.path("table");
  ASSERT_EQ(ZrDurableFolders::writeFile(file, "one\n", 0600), 0);
  ASSERT_EQ(ZrDurableFolders::writeFile(file, "two\n", 0600), 0);
  EXPECT_EQ(zrtest::readFile(file), "two\n");
  EXPECT_FALSE(std::filesystem::exists(file + ".partial"));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(synced.take(), (std::vector<std::string>{dir.path(), dir.path()}));

  // A link where the partial file goes is not written through; a missing
  // folder fails. Neither leaves anything behind.
  zrtest::writeFile(dir.path("elsewhere"), "kept");
  std::filesystem::create_symlink(dir.path("elsewhere"), file + ".partial");
  EXPECT_EQ(ZrDurableFolders::writeFile(file, "three\n", 0600), ELOOP);
  EXPECT_EQ(zrtest::readFile(dir.path("elsewhere")), "kept");
  EXPECT_EQ(zrtest::readFile(file), "two\n");
  EXPECT_EQ(ZrDurableFolders::writeFile(dir.path("none/table"), "x", 0600), ENOENT);
  EXPECT_TRUE(synced.take().empty());
}

}  // namespace
}  // namespace zrdurablefolders_test
