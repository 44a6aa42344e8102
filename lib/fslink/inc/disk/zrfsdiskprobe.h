#pragma once
// ZrFsDiskProbe: where disk information and the mount watcher get their
// facts about the machine's volumes: the mount table, the block device
// behind a mount (from /sys/dev/block), the file-system UUID (from the
// links in /dev/disk/by-uuid) and whether a volume answers now. system()
// is the probe of this machine; tests hand in a probe of their own.
//
// Thread safety: the system probe has no state and may be used from any
// thread; a test probe says what it allows.

#include <cstdint>
#include <string>

class ZrFsMountTable;
struct ZrFsMountEntry;

// The bus a block device hangs on, as far as it matters to the engine.
enum class ZrFsBusType : int32_t {
  kUnknown = 0,
  kUsb = 1,
  kIeee1394 = 2,
  kOther = 3,
};

struct ZrFsBlockDevice {
  // The disk's kernel name ("sdb"; for a partition, its disk's).
  std::wstring name;
  // The device's resolved sysfs path.
  std::wstring sysfsPath;
  // The disk's "removable" flag (media can be taken out).
  bool removable = false;
  ZrFsBusType bus = ZrFsBusType::kUnknown;
};

class ZrFsDiskProbe {
 public:
  virtual ~ZrFsDiskProbe() = default;

  // The probe of this machine, created on first use, never destroyed.
  static ZrFsDiskProbe* system();

  // The bus named by a device's resolved sysfs path: USB when a component
  // is a USB host or port ("usb2", "2-1"), IEEE 1394 under "firewire" or
  // "fw-host", kOther for any other path, kUnknown for an empty one.
  static ZrFsBusType busFromSysfsPath(const std::wstring& sysfsPath);

  // The mount table now; false when it cannot be read.
  virtual bool readMountTable(ZrFsMountTable& out) = 0;
  // The block device with this number; false when there is none (memory,
  // overlay and network file systems have none).
  virtual bool readBlockDevice(uint32_t major, uint32_t minor, ZrFsBlockDevice& out) = 0;
  // The UUID of the file system mounted by entry, as the by-uuid link that
  // leads to its device names it; false when none does.
  virtual bool findFileSystemUuid(const ZrFsMountEntry& entry, std::wstring& uuid) = 0;
  // Whether the volume mounted at mountPoint answers a status query now.
  virtual bool canReadVolume(const std::wstring& mountPoint) = 0;
  // A descriptor that poll() reports with POLLPRI when the mount table
  // changes, owned by the caller; -1 when the probe offers none (then the
  // table is read again only when asked).
  virtual int openMountTableWatch() = 0;
};
