/*
 * Runs volume classification and volume id lookup against a fake disk probe, so no real device is
 * needed. A test first loads the probe with mount table lines, block devices and UUIDs, then
 * builds a ZrFsDiskInfo on a temporary directory that plays the mount point. That object goes to
 * ZrFsDiskManager::classifyDrive for the verdict and is asked directly for its id. The probe stays
 * shared with the object, so a later change to it shows in the answers. The bus lookup is tested
 * by itself on plain path strings.
 */
#include "disk/zrfsdiskinfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "test_support/zrtempdir.h"

namespace zrfsdiskinfo_test {
namespace {

using zrtest::FakeDiskProbe;

constexpr char kDiskInfoTagName[] = "NimbularkVolumeTagFile.txt";

// One row of the classification table: what the probe reports for a volume, then the verdicts and
// the id that must follow from it.
struct DiskCase {
  const char* name;
  // The mountinfo line without its mount point: dev, type, source, root,
  // options, super options.
  const char* dev;
  const char* fsType;
  const char* root;
  const char* options;
  const char* superOptions;
  // When empty, the probe is given no block device for this number, as in the proc, nfs4, tmpfs,
  // overlay and btrfs rows.
  std::optional<ZrFsBlockDevice> device;
  const wchar_t* uuid;  // null: none
  const char* tag;      // null: no tag file
  // The mount watcher leaves out virtual volumes and CD-ROMs whatever
  // their id.
  int code;           // checkDrive, removable-drive-test off
  // Differs from code only in rows whose device counts as removable: a stick goes from
  // kDriveRemovable to kDriveAccepted, but the optical drive goes to kDriveCdrom, so test mode
  // doesn't let it in.
  int testModeCode;   // checkDrive, removable-drive-test on
  // A UUID comes back in upper case, a tag exactly as written. A btrfs subvolume adds its
  // subvolid, so 9b1d with subvolid=256 gives 9B1D_256, while the top one, subvolid 5, stays 9B1D.
  const wchar_t* id;  // null: no volume id
};

// Derives the bus from the path and takes the removable flag separately, so a row can pair a USB
// path with removable=false and still expect kDriveRemovable.
ZrFsBlockDevice disk(const wchar_t* name, bool removable, const wchar_t* sysfs) {
  ZrFsBlockDevice device;
  device.name = name;
  device.removable = removable;
  device.sysfsPath = sysfs;
  device.bus = ZrFsDiskProbe::busFromSysfsPath(sysfs);
  return device;
}

const wchar_t kSata[] = L"/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
const wchar_t kUsb[] = L"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
const wchar_t kFirewire[] = L"/sys/devices/pci0000:00/0000:00:1c.0/firewire/fw1/fw1.0/host7/block/sdc";

TEST(ZrFsDiskInfoTest, ClassifiesVolumesAndFindsTheirIds) {
  using M = ZrFsDiskManager;
  // The id source depends on the file system: vfat and exfat use the tag and yield no id without
  // one, even with a UUID set, while ntfs3 ignores a tag that is there. A root other than "/"
  // makes an ext4 mount virtual, but not a btrfs one.
  const DiskCase cases[] = {
      {"fixed ext4", "8:2", "ext4", "/", "rw", "rw", disk(L"sda", false, kSata), L"3f0e8b2c-aa01", nullptr,
       M::kDriveAccepted, M::kDriveAccepted, L"3F0E8B2C-AA01"},
      {"fat stick with tag", "8:17", "vfat", "/", "rw", "rw", disk(L"sdb", true, kUsb), L"ABCD-1234", "stick-id",
       M::kDriveRemovable, M::kDriveAccepted, L"stick-id"},
      {"fat stick without tag", "8:17", "exfat", "/", "rw", "rw", disk(L"sdb", true, kUsb), L"ABCD-1234", nullptr,
       M::kDriveRemovable, M::kDriveAccepted, nullptr},
      {"usb disk said fixed", "8:33", "ntfs3", "/", "rw", "rw", disk(L"sdc", false, kUsb), L"01d2aa", "ignored",
       M::kDriveRemovable, M::kDriveAccepted, L"01D2AA"},
      {"firewire disk", "8:49", "ext4", "/", "rw", "rw", disk(L"sdd", false, kFirewire), L"77", nullptr,
       M::kDriveRemovable, M::kDriveAccepted, L"77"},
      {"optical", "11:0", "iso9660", "/", "ro", "ro", disk(L"sr0", true, kSata), L"2020-01-01", nullptr,
       M::kDriveRemovable, M::kDriveCdrom, L"2020-01-01"},
      {"udf on optical drive", "11:0", "udf", "/", "rw", "rw", disk(L"sr0", false, kSata), nullptr, nullptr,
       M::kDriveCdrom, M::kDriveCdrom, nullptr},
      {"bind mount of a folder", "8:2", "ext4", "/srv/data", "rw", "rw", disk(L"sda", false, kSata), L"3f0e", nullptr,
       M::kDriveVirtual, M::kDriveVirtual, L"3F0E"},
      {"proc", "0:20", "proc", "/", "rw", "rw", std::nullopt, nullptr, nullptr, M::kDriveVirtual, M::kDriveVirtual,
       nullptr},
      {"nfs", "0:60", "nfs4", "/", "rw", "rw", std::nullopt, nullptr, "tag", M::kDriveNetwork, M::kDriveNetwork,
       nullptr},
      {"read-only mount", "8:2", "ext4", "/", "ro,relatime", "rw", disk(L"sda", false, kSata), L"aa", nullptr,
       M::kDriveNotWritable, M::kDriveNotWritable, L"AA"},
      {"read-only file system", "8:2", "ext4", "/", "rw", "ro,errors=remount-ro", disk(L"sda", false, kSata), L"aa",
       nullptr, M::kDriveNotWritable, M::kDriveNotWritable, L"AA"},
      {"tmpfs with tag", "0:40", "tmpfs", "/", "rw", "rw", std::nullopt, nullptr, "tmp-id", M::kDriveAccepted,
       M::kDriveAccepted, L"tmp-id"},
      {"overlay without tag", "0:41", "overlay", "/", "rw", "rw,upperdir=/x", std::nullopt, nullptr, nullptr,
       M::kDriveAccepted, M::kDriveAccepted, nullptr},
      {"btrfs subvolume", "0:52", "btrfs", "/@home", "rw", "rw,subvolid=256,subvol=/@home", std::nullopt, L"9b1d",
       nullptr, M::kDriveAccepted, M::kDriveAccepted, L"9B1D_256"},
      {"btrfs top subvolume", "0:53", "btrfs", "/", "rw", "rw,subvolid=5,subvol=/", std::nullopt, L"9b1d", nullptr,
       M::kDriveAccepted, M::kDriveAccepted, L"9B1D"},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and probe for each row keep a tag file or UUID from leaking into the next.
    zrtest::TempDir dir;
    FakeDiskProbe probe;
    unsigned major = 0;
    unsigned minor = 0;
    // The probe's devices and UUIDs are keyed by number, so "8:17" must be split into 8 and 17 to
    // match the table line.
    ASSERT_EQ(std::sscanf(c.dev, "%u:%u", &major, &minor), 2);
    probe.setTable(FakeDiskProbe::line(30, c.dev, dir.path(), c.fsType, "/dev/x", c.root, c.options, c.superOptions));
    if (c.device) probe.setDevice(major, minor, *c.device);
    if (c.uuid) probe.setUuid(major, minor, c.uuid);
    if (c.tag) zrtest::writeFile(dir.file(kDiskInfoTagName), c.tag);

    // The added slash checks that the mount point is found although the table line was written
    // without one.
    ZrFsDiskInfo info(dir.wpath() + L"/", probe);
    EXPECT_TRUE(info.isMounted());
    EXPECT_EQ(ZrFsDiskManager::classifyDrive(info, false), c.code);
    EXPECT_EQ(ZrFsDiskManager::classifyDrive(info, true), c.testModeCode);
    // A preset value shows that a failed lookup leaves the caller's string untouched.
    std::wstring id = L"none";
    EXPECT_EQ(info.getVolumeId(id), c.id != nullptr);
    EXPECT_EQ(id, c.id ? c.id : L"none");
  }
}

TEST(ZrFsDiskInfoTest, ARemovableVolumeThatDoesNotAnswerIsNotReady) {
  zrtest::TempDir dir;
  FakeDiskProbe probe;
  probe.setTable(FakeDiskProbe::line(30, "8:17", dir.path(), "vfat"));
  probe.setDevice(8, 17, disk(L"sdb", true, kUsb));
  probe.setReadable(false);
  ZrFsDiskInfo info(dir.wpath(), probe);
  EXPECT_FALSE(info.isReady());
  // Test mode would accept an answering stick, as the table above shows; an unreadable one stays
  // kDriveRemovable.
  EXPECT_EQ(ZrFsDiskManager::classifyDrive(info, true), ZrFsDiskManager::kDriveRemovable);
  // The same object must now report ready, so readiness can't be cached from the first call.
  probe.setReadable(true);
  EXPECT_TRUE(info.isReady());
}

TEST(ZrFsDiskInfoTest, APathThatIsNoMountPointIsNotMounted) {
  zrtest::TempDir dir;
  FakeDiskProbe probe;
  // The directory lies below the mounted "/", which has a UUID, yet neither the mount nor its id
  // may be taken over from that parent.
  probe.setTable(FakeDiskProbe::line(30, "8:2", "/", "ext4"));
  probe.setUuid(8, 2, L"aa");
  ZrFsDiskInfo info(dir.wpath(), probe);
  EXPECT_FALSE(info.isMounted());
  EXPECT_EQ(ZrFsDiskManager::classifyDrive(info, false), ZrFsDiskManager::kDriveNotMounted);
  std::wstring id;
  EXPECT_FALSE(info.getVolumeId(id));
}

TEST(ZrFsDiskInfoTest, BusComesFromTheDevicePath) {
  EXPECT_EQ(ZrFsDiskProbe::busFromSysfsPath(kUsb), ZrFsBusType::kUsb);
  EXPECT_EQ(ZrFsDiskProbe::busFromSysfsPath(kFirewire), ZrFsBusType::kIeee1394);
  EXPECT_EQ(ZrFsDiskProbe::busFromSysfsPath(kSata), ZrFsBusType::kOther);
  EXPECT_EQ(ZrFsDiskProbe::busFromSysfsPath(L"/sys/devices/virtual/block/loop0"), ZrFsBusType::kOther);
  EXPECT_EQ(ZrFsDiskProbe::busFromSysfsPath(L"/sys/devices/platform/i2c-1/mmc0/block/mmcblk0"), ZrFsBusType::kOther);
  // An empty path means the bus is unknown, unlike a path that names neither USB nor FireWire,
  // which gives kOther.
  EXPECT_EQ(ZrFsDiskProbe::busFromSysfsPath(L""), ZrFsBusType::kUnknown);
}

}  // namespace
}  // namespace zrfsdiskinfo_test
