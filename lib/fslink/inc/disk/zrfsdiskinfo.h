#pragma once
// ZrFsDiskInfo: the engine's questions about one volume, given the path of
// its root (its mount point): is something mounted there, is it removable,
// ready, a CD-ROM, virtual, on the network, writable, which file system it
// carries and what its volume id is. The disk manager decides with it
// whether a volume may hold synced folders; the mount watcher asks it for
// the id of a volume that arrives.
//
// The answers come from the probe (ZrFsDiskProbe): the mount table, the
// block device behind the mount and its bus, the file-system UUID, and the
// volume tag (ZrFsVolumeTagManager). Each is fetched once, at the first
// question that needs it, and kept; only isReady asks again each time.
//
// A volume's id is, in this order: for a removable FAT or exFAT volume the
// content of its volume tag; else its file-system UUID in upper case (for a
// btrfs subvolume other than the top one, with "_" and the subvolume's id
// after it, since subvolumes share the UUID); else, for a local volume
// without a UUID (tmpfs, overlay, a machine without udev), the content of
// its volume tag. A volume without any of them has no id until a manual
// mount writes a tag on it.
//
// Short-lived: made for one decision by one thread, then deleted.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmounttable.h"

class ZrFsDiskInfo {
 public:
  // drivePath is stored as given; a trailing '/' (but the root's) is
  // ignored when it is looked up in the mount table.
  ZrFsDiskInfo(const std::wstring& drivePath, ZrFsDiskProbe& probe);
  ~ZrFsDiskInfo();
  ZrFsDiskInfo(const ZrFsDiskInfo&) = delete;
  ZrFsDiskInfo& operator=(const ZrFsDiskInfo&) = delete;

  // A network file system (NFS, SMB, sshfs ...).
  bool isNetworkDrive();
  // Removable media, or a disk on a USB or IEEE 1394 bus.
  bool isRemovable();
  // Removable and its volume answers now (asked again at each call).
  bool isReady();
  // An ISO 9660 file system or an optical drive.
  bool isCdrom();
  // A folder of another volume mounted again (a bind mount), or a kernel
  // file system that holds no files of the user (proc, sysfs, cgroup ...).
  bool isVirtual();
  // Not mounted read-only.
  bool isWritable();
  // Something is mounted at exactly the drive path.
  bool isMounted();
  // Nothing asks it; false.
  bool reservedQuery() { return false; }
  bool isNtfs();
  // FAT (vfat, msdos) or exFAT.
  bool isFat();
  bool getVolumeId(std::wstring& out);
  bool getDrivePath(std::wstring& out) const;
  bool getVolumePath(std::wstring& out) const { return getDrivePath(out); }

  // Whether the volume has a file-system UUID.
  bool hasFileSystemUuid();
  // The mount at the drive path; null when none.
  const ZrFsMountEntry* mount();

  // Appends a description of what is known, a line per fact.
  void dump(std::wostream& os);
  std::wstring dumpText();

 private:
  bool fetchBlockDevice();

  const std::wstring m_drivePath;
  ZrFsDiskProbe& m_probe;

  bool m_tableFetched = false;
  std::optional<ZrFsMountEntry> m_mount;
  bool m_deviceFetched = false;
  bool m_hasDevice = false;
  ZrFsBlockDevice m_device;
  bool m_uuidFetched = false;
  std::wstring m_uuid;
  bool m_volumeIdFetched = false;
  std::wstring m_volumeId;
};

// A new disk information for the volume at rootPath, owned by the caller.
std::unique_ptr<ZrFsDiskInfo> createDiskInfo(const std::wstring& rootPath,
                                             ZrFsDiskProbe& probe = *ZrFsDiskProbe::system());
// Appends the disk information's dump.
void writeDiskInfo(std::wostream& os, ZrFsDiskInfo& info);
