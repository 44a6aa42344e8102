// Full paths of engine paths on volumes a disk manager knows: mounted,
// unmounted and mounted elsewhere, on case-sensitive and FAT volumes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"

ZR_THREADED_SUITE(ZrFsFilePathDiskTest);

namespace zrfsfilepathdisk_test {
namespace {

using zrtest::FakeDiskProbe;

class ZrFsFilePathDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrFsCasePolicy::resetForTesting();
    ZrFsFilePath::setUseVirtualPath(false);
  }
  void TearDown() override {
    ZrFsCasePolicy::resetForTesting();
    ZrFsFilePath::setUseVirtualPath(false);
  }
  // A folder of the temporary directory standing for a mount point.
  std::wstring folder(const std::string& name) {
    const std::string path = m_dir.path(name);
    ::mkdir(path.c_str(), 0700);
    return zr::fromSystemPath(path);
  }
  void writeFile(const std::string& name) { std::ofstream(m_dir.path(name)) << "x"; }

  zrtest::TempDir m_dir;
  FakeDiskProbe m_probe;
};

TEST_F(ZrFsFilePathDiskTest, FullPathsOfAMountedVolumeAndBack) {
  ZrFsDiskManager disks(m_probe);
  const std::wstring root = folder("vol");
  disks.onMount(root, L"VOL-1");

  ZrFsFilePath path(root + L"/Docs/a.txt", &disks);
  ASSERT_TRUE(path.isValid());
  EXPECT_EQ(path.getAlias(), disks.getAlias(L"VOL-1"));
  EXPECT_EQ(path.getRelativePath(), L"Docs/a.txt");
  // A Linux volume keeps the case in its munged form.
  EXPECT_EQ(path.getMungedRelativePath(), L"Docs/a.txt");
  EXPECT_NE(path, ZrFsFilePath(root + L"/Docs/A.TXT", &disks));

  std::wstring out;
  ASSERT_TRUE(path.getCanonicalPath(out, &disks));
  EXPECT_EQ(out, root + L"/Docs/a.txt");
  ASSERT_TRUE(path.getMungedPath(out, &disks));
  EXPECT_EQ(out, root + L"/Docs/a.txt");
  EXPECT_EQ(path.getPath(&disks), root + L"/Docs/a.txt");
  EXPECT_TRUE(path.isVolumeMounted(&disks));

  const ZrFsFilePath volumeRoot(root, &disks);
  EXPECT_EQ(volumeRoot, path.getVolumeRoot());
  EXPECT_EQ(volumeRoot, ZrFsVolumeFilePath(L"VOL-1", &disks));
  EXPECT_EQ(volumeRoot.getPath(&disks), root);
  EXPECT_TRUE(path.isWithin(volumeRoot));
  EXPECT_EQ(volumeRoot.getRelativePath(path), L"Docs/a.txt");

  // The stored forms name the same path again, in both modes.
  EXPECT_EQ(path.getVirtualPath(&disks), root + L"/Docs/a.txt");
  EXPECT_EQ(ZrFsVirtualFilePath(path.getVirtualPath(&disks), &disks), path);
  ZrFsFilePath::setUseVirtualPath(true);
  EXPECT_EQ(path.getVirtualPath(&disks), L"VOL-1:/Docs/a.txt");
  EXPECT_EQ(volumeRoot.getVirtualPath(&disks), L"VOL-1:/");
  EXPECT_EQ(ZrFsVirtualFilePath(L"VOL-1:/Docs/a.txt", &disks), path);
  EXPECT_EQ(ZrFsVirtualCanonicalFilePath(L"VOL-1:/Docs/a.txt", &disks).getRelativePath(), L"Docs/a.txt");
  EXPECT_TRUE(ZrFsFilePath().getVirtualPath(&disks).empty());

  zrtest::LogCapture capture(zrGetLogger(L"fs.file_path"), ZR_LOG_ERROR);
  EXPECT_TRUE(ZrFsVirtualFilePath(L"VOL-1/Docs", &disks).isEmpty());
  EXPECT_TRUE(ZrFsVirtualCanonicalFilePath(L"VOL-1/Docs", &disks).isEmpty());
  const std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(L"Error create a new instance with virtual path VOL-1/Docs"), std::wstring::npos);
  EXPECT_NE(lines[1].find(L"Error create a new instance with virtual canonical path VOL-1/Docs"), std::wstring::npos);
}

TEST_F(ZrFsFilePathDiskTest, APathUnderNoRootIsInvalidAndTheEmptyPathConvertsToNothing) {
  ZrFsDiskManager disks(m_probe);
  disks.onMount(folder("vol"), L"VOL-1");
  const ZrFsFilePath lost(L"relative/x", &disks);
  EXPECT_FALSE(lost.isValid());
  EXPECT_EQ(lost.getAlias(), ZrFsFilePath::kNoAlias);
  std::wstring out = L"stale";
  EXPECT_FALSE(lost.getCanonicalPath(out, &disks));
  EXPECT_FALSE(lost.getMungedPath(out, &disks));
  EXPECT_TRUE(lost.getPath(&disks).empty());

  const ZrFsFilePath empty;
  EXPECT_TRUE(empty.getCanonicalPath(out, &disks));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(empty.getMungedPath(out, &disks));
  EXPECT_TRUE(empty.getPath(&disks).empty());
  EXPECT_FALSE(empty.isVolumeMounted(&disks));
}

// An unmounted volume's paths keep their alias: the virtual path stands in
// for the full path in virtual-path mode, nothing otherwise; a mount
// elsewhere places them there.
TEST_F(ZrFsFilePathDiskTest, PathsOfAnUnmountedVolumeFallBackToTheVirtualPath) {
  ZrFsDiskManager disks(m_probe);
  const std::wstring first = folder("first");
  disks.onMount(first, L"STICK");
  const ZrFsFilePath path(first + L"/Photos/p.jpg", &disks);
  disks.onUnmount(first);

  std::wstring out;
  EXPECT_FALSE(path.getCanonicalPath(out, &disks));
  EXPECT_FALSE(path.getMungedPath(out, &disks));
  EXPECT_FALSE(path.isVolumeMounted(&disks));
  EXPECT_TRUE(path.getPath(&disks).empty());
  ZrFsFilePath::setUseVirtualPath(true);
  EXPECT_EQ(path.getPath(&disks), L"STICK:/Photos/p.jpg");
  ZrFsFilePath::setUseVirtualPath(false);

  const std::wstring second = folder("second");
  disks.onMount(second, L"STICK");
  EXPECT_EQ(path.getPath(&disks), second + L"/Photos/p.jpg");
  EXPECT_TRUE(path.isVolumeMounted(&disks));
}

// On a FAT volume every spelling of a name is one path; a path known only
// by its munged form finds the case on disk, or fails when the item is gone.
TEST_F(ZrFsFilePathDiskTest, AFatVolumeMatchesNamesWithoutRegardToCase) {
  ZrFsDiskManager disks(m_probe);
  const std::wstring root = folder("fat");
  folder("fat/Docs");
  writeFile("fat/Docs/Read Me.txt");
  disks.onMount(root, L"FAT-1");
  ZrFsCasePolicy::record(disks.getAlias(L"FAT-1"), true);

  const ZrFsFilePath path(root + L"/Docs/Read Me.txt", &disks);
  EXPECT_EQ(path.getMungedRelativePath(), L"DOCS/READ ME.TXT");
  EXPECT_EQ(path, ZrFsFilePath(root + L"/docs/READ me.TXT", &disks));
  std::wstring out;
  ASSERT_TRUE(path.getMungedPath(out, &disks));
  EXPECT_EQ(out, root + L"/DOCS/READ ME.TXT");

  ZrFsMungedFilePath munged(root + L"/docs/read me.txt", &disks);
  EXPECT_FALSE(munged.hasCanonicalPath());
  EXPECT_EQ(munged, path);
  ASSERT_TRUE(munged.resolveCanonicalPath(out, &disks));
  EXPECT_EQ(out, root + L"/Docs/Read Me.txt");
  EXPECT_TRUE(munged.hasCanonicalPath());
  EXPECT_EQ(munged.getRelativePath(), L"Docs/Read Me.txt");

  EXPECT_FALSE(ZrFsMungedFilePath(root + L"/docs/gone.txt", &disks).getCanonicalPath(out, &disks));
}

TEST_F(ZrFsFilePathDiskTest, TheCasePolicyFollowsTheFileSystemTypeAndNeverChanges) {
  for (const wchar_t* type : {L"vfat", L"msdos", L"exfat"}) EXPECT_TRUE(ZrFsCasePolicy::isCaseInsensitiveType(type));
  for (const wchar_t* type : {L"ext4", L"btrfs", L"xfs", L"ntfs3", L"fuseblk", L"tmpfs", L"VFAT"}) {
    EXPECT_FALSE(ZrFsCasePolicy::isCaseInsensitiveType(type)) << zr::wstringToUtf8String(type);
  }

  const std::wstring stick = folder("stick");
  const std::wstring disk = folder("disk");
  m_probe.addMount(FakeDiskProbe::line(30, "8:17", zr::toSystemPath(stick), "vfat"));
  m_probe.addMount(FakeDiskProbe::line(31, "8:1", zr::toSystemPath(disk), "ext4"));
  ZrFsDiskManager disks(m_probe);
  disks.onMount(stick, L"STICK");
  disks.onMount(disk, L"DISK");
  const int32_t stickAlias = disks.getAlias(L"STICK");
  const int32_t diskAlias = disks.getAlias(L"DISK");
  disks.onMount(folder("plain"), L"PLAIN");  // a folder the mount table does not show
  const int32_t plainAlias = disks.getAlias(L"PLAIN");
  const int32_t goneAlias = disks.getAlias(L"GONE");  // no root path: nothing to learn from
  for (int32_t alias : {stickAlias, diskAlias, plainAlias, goneAlias}) ZrFsCasePolicy::learn(disks, alias, m_probe);
  EXPECT_TRUE(ZrFsCasePolicy::isCaseInsensitive(stickAlias));
  EXPECT_TRUE(ZrFsCasePolicy::isKnown(diskAlias));
  EXPECT_FALSE(ZrFsCasePolicy::isCaseInsensitive(diskAlias));
  EXPECT_TRUE(ZrFsCasePolicy::isKnown(plainAlias));
  EXPECT_FALSE(ZrFsCasePolicy::isCaseInsensitive(plainAlias));
  EXPECT_FALSE(ZrFsCasePolicy::isKnown(goneAlias));

  // Once recorded, a policy stays: keys written for the volume keep their form.
  EXPECT_TRUE(ZrFsCasePolicy::record(stickAlias, false));
  EXPECT_FALSE(ZrFsCasePolicy::record(diskAlias, true));
  EXPECT_EQ(ZrFsFilePath(stickAlias, L"a.txt").getMungedRelativePath(), L"A.TXT");
  EXPECT_EQ(ZrFsFilePath(diskAlias, L"a.txt").getMungedRelativePath(), L"a.txt");
}

}  // namespace
}  // namespace zrfsfilepathdisk_test
