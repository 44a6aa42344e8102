#include "tempdir/zrfstemporarydirectories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "dsid/zrdsid.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"

namespace zrfstemporarydirectories_test {
namespace {

// A synced root "vol/Sync" on one volume, and the data directory's two
// areas on the same volume.
class TempDirectoriesTest : public ::testing::Test {
 protected:
  TempDirectoriesTest() {
    ZrFsCasePolicy::resetForTesting();
    for (const char* folder : {"vol", "vol/Sync", "vol/data", "vol/data/temp_mon_area", "vol/data/tempmappedfolders"}) {
      ::mkdir(dir.path(folder).c_str(), 0755);
    }
    disks.onMount(dir.wpath("vol"), L"VOL-1");
    roots.insert(ZrDsId(L"/zr/1/root"), path("Sync"));
  }
  ~TempDirectoriesTest() override { ZrFsCasePolicy::resetForTesting(); }

  ZrFsFilePath path(const std::string& relative) { return ZrFsFilePath(dir.wpath("vol/" + relative), &disks); }
  bool exists(const std::string& relative) {
    struct stat st {};
    return ::lstat(dir.path("vol/" + relative).c_str(), &st) == 0;
  }
  mode_t mode(const std::string& relative) {
    struct stat st {};
    ::lstat(dir.path("vol/" + relative).c_str(), &st);
    return st.st_mode & 07777;
  }

  zrtest::TempDir dir;
  zrtest::FakeDiskProbe probe;
  ZrFsDiskManager disks{probe};
  ZrFsRootFolderMap roots{&disks};
  ZrFsTemporaryDirectories temps{&roots, dir.wpath("vol/data/temp_mon_area"), dir.wpath("vol/data/tempmappedfolders"),
                                 &disks};
  const ZrDsId id{L"/zr/1/f1"};
};

TEST_F(TempDirectoriesTest, CreatesPrivateNamedAndDsidDirectoriesUnderTheRoot) {
  const mode_t old = ::umask(0);
  const std::wstring key = L"!7_3";
  ZrFsFilePath temp;
  ZrFsFilePath made;
  EXPECT_EQ(temps.createTemporaryDirectory(temp, path("Sync/docs/a.txt"), id, made, &key), 0);
  ::umask(old);
  EXPECT_EQ(made, path("Sync/NimbularkTemp/f1/!7_3"));
  EXPECT_EQ(temp, made);
  EXPECT_TRUE(made.isNamedDirectory());
  for (const char* folder : {"Sync/NimbularkTemp", "Sync/NimbularkTemp/f1", "Sync/NimbularkTemp/f1/!7_3"}) {
    EXPECT_EQ(mode(folder), 0700u) << folder;
  }

  // A temp path already held refuses at once and makes nothing.
  ZrFsFilePath other;
  EXPECT_EQ(temps.createTemporaryDirectory(temp, path("Sync/b.txt"), ZrDsId(L"/zr/1/f2"), other), 2);
  EXPECT_FALSE(exists("Sync/NimbularkTemp/f2"));

  // The dsid directory, met again: there already counts as made.
  ZrFsFilePath dsidTemp;
  EXPECT_EQ(temps.createTemporaryDirectory(dsidTemp, path("Sync/docs/a.txt"), id, made), 0);
  EXPECT_EQ(made, path("Sync/NimbularkTemp/f1"));
  EXPECT_FALSE(made.isNamedDirectory());
}

TEST_F(TempDirectoriesTest, NeverFollowsALinkOrLeavesTheTargetsFileSystem) {
  // A link at the temp root's place: nothing is made through it.
  ::mkdir(dir.path("elsewhere").c_str(), 0700);
  ASSERT_EQ(::symlink(dir.path("elsewhere").c_str(), dir.path("vol/Sync/NimbularkTemp").c_str()), 0);
  ZrFsFilePath temp;
  ZrFsFilePath made;
  EXPECT_NE(temps.createTemporaryDirectory(temp, path("Sync/a.txt"), id, made), 0);
  EXPECT_TRUE(temp.isEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path("elsewhere")));

  // A target on a file system mounted inside the root has no temp root.
  ::mkdir(dir.path("vol/Sync/usb").c_str(), 0700);
  disks.onMount(dir.wpath("vol/Sync/usb"), L"USB-1");
  ZrFsFilePath root;
  EXPECT_EQ(temps.getTempRoot(path("Sync/usb/b.txt"), root), 2);

  // The application's areas have theirs in the temp monitored area; other
  // places none.
  EXPECT_EQ(temps.getTempRoot(path("data/tempmappedfolders/x/c.txt"), root), 0);
  EXPECT_EQ(root, path("data/temp_mon_area"));
  EXPECT_EQ(temps.getTempRoot(path("data/other.txt"), root), 2);
}

TEST_F(TempDirectoriesTest, UnmountedDriveGivesSixAndMakesNothing) {
  ASSERT_EQ(std::rename(dir.path("vol").c_str(), dir.path("gone").c_str()), 0);
  ZrFsTemporaryDirectories outside{nullptr, L"", L"", &disks};
  ZrFsFilePath temp;
  ZrFsFilePath made;
  EXPECT_EQ(outside.createTemporaryDirectory(temp, path("Sync/a.txt"), id, made), 6);
  EXPECT_TRUE(temp.isEmpty());
}

TEST_F(TempDirectoriesTest, RemovesOnlyEmptyFoldersUpToTheTempRoot) {
  const std::wstring first = L"k1";
  const std::wstring second = L"k2";
  ZrFsFilePath one;
  ZrFsFilePath two;
  ZrFsFilePath made;
  ASSERT_EQ(temps.createTemporaryDirectory(one, path("Sync/a.txt"), id, made, &first), 0);
  ASSERT_EQ(temps.createTemporaryDirectory(two, path("Sync/a.txt"), id, made, &second), 0);
  zrtest::writeFile(dir.path("vol/Sync/NimbularkTemp/f1/k2/kept.txt"), "kept");

  // The dsid directory still holds the other named directory: it stays.
  temps.removeTemporaryDirectory(one);
  EXPECT_TRUE(one.isEmpty());
  EXPECT_FALSE(exists("Sync/NimbularkTemp/f1/k1"));
  EXPECT_TRUE(exists("Sync/NimbularkTemp/f1"));

  // A folder that still holds a file is never emptied.
  ZrFsFilePath held = two;
  temps.removeTemporaryDirectory(held);
  EXPECT_TRUE(exists("Sync/NimbularkTemp/f1/k2/kept.txt"));

  // Outside any temporary folder nothing is touched.
  ZrFsFilePath outside = path("Sync");
  outside.setNamedDirectory(true);
  temps.removeTemporaryDirectory(outside);
  EXPECT_TRUE(exists("Sync"));

  // The last one goes with its dsid directory and the temp root.
  ASSERT_EQ(::unlink(dir.path("vol/Sync/NimbularkTemp/f1/k2/kept.txt").c_str()), 0);
  temps.removeTemporaryDirectory(two);
  EXPECT_FALSE(exists("Sync/NimbularkTemp"));
  EXPECT_TRUE(exists("Sync"));
}

// What an ended process left: the empty folders go, deepest first; a
// folder holding a file stays with those above it; a link is never
// followed; the temp root goes once nothing is left.
TEST_F(TempDirectoriesTest, LeftoverEmptyFoldersAreRemovedAndFilesKept) {
  for (const char* folder : {"Sync/NimbularkTemp", "Sync/NimbularkTemp/zr", "Sync/NimbularkTemp/zr/1",
                             "Sync/NimbularkTemp/zr/1/a", "Sync/NimbularkTemp/zr/1/a/!1_2", "Sync/NimbularkTemp/zr/1/b",
                             "Sync/NimbularkTemp/zr/1/b/!1_3", "outside", "outside/empty"}) {
    ASSERT_EQ(::mkdir(dir.path(std::string("vol/") + folder).c_str(), 0700), 0) << folder;
  }
  zrtest::writeFile(dir.path("vol/Sync/NimbularkTemp/zr/1/b/!1_3/part"), "part");
  ASSERT_EQ(::symlink(dir.path("vol/outside").c_str(), dir.path("vol/Sync/NimbularkTemp/link").c_str()), 0);
  const ZrFsFilePath area = path("Sync/NimbularkTemp");

  EXPECT_EQ(ZrFsTemporaryDirectories::removeEmptyFolders(area, &disks), 2);
  EXPECT_FALSE(exists("Sync/NimbularkTemp/zr/1/a"));
  EXPECT_TRUE(exists("Sync/NimbularkTemp/zr/1/b/!1_3/part"));
  EXPECT_TRUE(exists("outside/empty"));

  ASSERT_EQ(::unlink(dir.path("vol/Sync/NimbularkTemp/link").c_str()), 0);
  ASSERT_EQ(::unlink(dir.path("vol/Sync/NimbularkTemp/zr/1/b/!1_3/part").c_str()), 0);
  EXPECT_EQ(ZrFsTemporaryDirectories::removeEmptyFolders(area, &disks), 5);
  EXPECT_FALSE(exists("Sync/NimbularkTemp"));
  EXPECT_TRUE(exists("Sync"));
  EXPECT_EQ(ZrFsTemporaryDirectories::removeEmptyFolders(area, &disks), 0);
}

}  // namespace
}  // namespace zrfstemporarydirectories_test
