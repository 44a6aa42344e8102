/*
 * Feeds one fixed mountinfo text through the parser and checks what comes out: the fields of each
 * entry, the count of refused lines, and lookups by mount point and by path. Unescaping is also
 * tested alone. Lookups depend on the order of the lines, so moving or adding a line in the text
 * changes the indexes and counts expected below.
 */
#include "disk/zrfsmounttable.h"

#include <gtest/gtest.h>

#include "text/zrunicode.h"

namespace zrfsmounttable_test {
namespace {

// Lines as the kernel writes them: optional fields, a mount point with
// escaped blanks, a bind mount of a folder, a btrfs subvolume, an
// over-mounted point and two lines that are not mounts.
constexpr char kMountInfo[] =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "35 22 8:17 / /media/u/MY\\040STICK rw,nosuid,nodev shared:40 master:3 - vfat /dev/sdb1 rw,uid=1000\n"
    "36 22 8:2 /srv/data /mnt/bind ro,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "37 22 0:52 /@home /home rw,relatime - btrfs /dev/sda3 rw,subvolid=256,subvol=/@home\n"
    "garbage line without fields\n"
    "\n"
    "38 22 0:40 / /tmp rw - tmpfs tmpfs rw,size=1024k\n"
    "39 22 0:41 / /tmp rw - tmpfs other rw\n"
    "40 22 x:1 / /broken rw - tmpfs tmpfs rw\n";

TEST(ZrFsMountTableTest, ParsesFieldsAndCountsLinesThatAreNotMounts) {
  const ZrFsMountTable table = ZrFsMountTable::parse(kMountInfo);
  // Refused are the garbage line and the one whose device is x:1. The empty line is skipped
  // without being counted, which leaves six entries.
  EXPECT_EQ(table.refusedLines(), 2u);
  ASSERT_EQ(table.entries().size(), 6u);

  const ZrFsMountEntry& stick = table.entries()[1];
  EXPECT_EQ(stick.mountId, 35);
  EXPECT_EQ(stick.parentId, 22);
  EXPECT_EQ(stick.major, 8u);
  EXPECT_EQ(stick.minor, 17u);
  EXPECT_EQ(stick.mountPoint, L"/media/u/MY STICK");
  EXPECT_EQ(stick.optionalFields, (std::vector<std::wstring>{L"shared:40", L"master:3"}));
  EXPECT_EQ(stick.fsType, L"vfat");
  EXPECT_EQ(stick.source, L"/dev/sdb1");
  EXPECT_EQ(stick.superOption(L"uid"), L"1000");
  EXPECT_FALSE(stick.isReadOnly());

  const ZrFsMountEntry& bind = table.entries()[2];
  EXPECT_EQ(bind.root, L"/srv/data");
  // The mount's own options say ro while the file system's say rw; ro on the mount is enough.
  EXPECT_TRUE(bind.isReadOnly());

  const ZrFsMountEntry& home = table.entries()[3];
  EXPECT_EQ(home.superOption(L"subvol"), L"/@home");
  EXPECT_EQ(home.superOption(L"subvolid"), L"256");
  // Option names match whole: "sub" is a prefix of "subvol" but finds nothing, and a missing
  // option reads as empty.
  EXPECT_EQ(home.superOption(L"sub"), L"");
}

TEST(ZrFsMountTableTest, UnescapesOctalAndLeavesOtherBackslashes) {
  EXPECT_EQ(ZrFsMountTable::unescape("/a\\040b\\011c\\012d\\134e"), L"/a b\tc\nd\\e");
  // An escape needs three octal digits: 9 is not octal and \04 is one digit short, so both stay as
  // written.
  EXPECT_EQ(ZrFsMountTable::unescape("/a\\9x\\04"), L"/a\\9x\\04");
  // Bytes that are not UTF-8 survive as the path's own bytes.
  EXPECT_EQ(zr::toSystemPath(ZrFsMountTable::unescape("/\\377")), "/\377");
}

TEST(ZrFsMountTableTest, TheLastMountAtAPointCoversTheOthers) {
  const ZrFsMountTable table = ZrFsMountTable::parse(kMountInfo);
  ASSERT_NE(table.find(L"/tmp"), nullptr);
  EXPECT_EQ(table.find(L"/tmp")->source, L"other");
  // Six entries, two of them at /tmp; the earlier one is hidden, which leaves five.
  EXPECT_EQ(table.visible().size(), 5u);
  EXPECT_EQ(table.find(L"/nowhere"), nullptr);
}

TEST(ZrFsMountTableTest, MountOfTakesTheLongestMountPointByWholeComponents) {
  const ZrFsMountTable table = ZrFsMountTable::parse(kMountInfo);
  const struct {
    const wchar_t* path;
    const wchar_t* mountPoint;
  } cases[] = {
      {L"/home/u/file", L"/home"},   {L"/home", L"/home"},
      {L"/homework/x", L"/"},        {L"/media/u/MY STICK/a.txt", L"/media/u/MY STICK"},
      {L"/media/u/MY STICKS", L"/"}, {L"/", L"/"},
  };
  // Text that merely begins alike does not count: /homework/x starts with /home, but the next
  // character is w and not a slash, so it falls to the root mount.
  for (const auto& c : cases) {
    const ZrFsMountEntry* entry = table.mountOf(c.path);
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_EQ(entry->mountPoint, c.mountPoint) << c.path;
  }
  // A relative path belongs to no mount, even though / is mounted and would take any absolute one.
  EXPECT_EQ(table.mountOf(L"relative/path"), nullptr);
}

}  // namespace
}  // namespace zrfsmounttable_test
