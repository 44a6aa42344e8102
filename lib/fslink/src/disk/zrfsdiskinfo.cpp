#include "disk/zrfsdiskinfo.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <sstream>
#include <string_view>

#include "disk/zrfsvolumetagmanager.h"
#include "log/zrlog.h"

namespace {

ZrLogger* diskInfoLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.disk_info");
  return s_log;
}

// Kernel file systems that hold none of the user's files.
constexpr std::array<std::wstring_view, 25> kVirtualTypes = {
    L"proc",      L"sysfs",       L"devtmpfs",        L"devpts",    L"cgroup",     L"cgroup2", L"securityfs",
    L"debugfs",   L"tracefs",     L"pstore",          L"bpf",       L"configfs",   L"fusectl", L"mqueue",
    L"hugetlbfs", L"autofs",      L"binfmt_misc",     L"efivarfs",  L"rpc_pipefs", L"nsfs",    L"selinuxfs",
    L"nfsd",      L"fuse.portal", L"fuse.gvfsd-fuse", L"fuse.lxcfs"};
constexpr std::array<std::wstring_view, 16> kNetworkTypes = {
    L"nfs",    L"nfs4",  L"cifs",       L"smb3",        L"smbfs",     L"ncpfs",          L"afs",      L"ceph", L"9p",
    L"lustre", L"davfs", L"fuse.sshfs", L"fuse.rclone", L"fuse.s3fs", L"fuse.glusterfs", L"glusterfs"};
constexpr std::array<std::wstring_view, 4> kFatTypes = {L"vfat", L"msdos", L"fat", L"exfat"};
constexpr std::array<std::wstring_view, 3> kNtfsTypes = {L"ntfs", L"ntfs3", L"fuseblk"};
constexpr std::wstring_view kCdromType = L"iso9660";
// Kernel names of optical drives ("sr0").
constexpr std::wstring_view kCdromDevicePrefix = L"sr";
constexpr std::wstring_view kBtrfsType = L"btrfs";
// The id of a btrfs file system's top subvolume.
constexpr std::wstring_view kBtrfsTopSubvolume = L"5";
// Between a UUID and the id of the subvolume it is mounted from.
constexpr wchar_t kSubvolumeSeparator = L'_';

template <size_t N>
bool isOneOf(const std::wstring& value, const std::array<std::wstring_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::wstring upperAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

const wchar_t* busName(ZrFsBusType bus) {
  switch (bus) {
    case ZrFsBusType::kUsb:
      return L"usb";
    case ZrFsBusType::kIeee1394:
      return L"ieee1394";
    case ZrFsBusType::kOther:
      return L"other";
    case ZrFsBusType::kUnknown:
      break;
  }
  return L"unknown";
}

}  // namespace

ZrFsDiskInfo::ZrFsDiskInfo(const std::wstring& drivePath, ZrFsDiskProbe& probe)
    : m_drivePath(drivePath), m_probe(probe) {}

ZrFsDiskInfo::~ZrFsDiskInfo() = default;

const ZrFsMountEntry* ZrFsDiskInfo::mount() {
  if (!m_tableFetched) {
    m_tableFetched = true;
    std::wstring point = m_drivePath;
    while (point.size() > 1 && point.back() == L'/') point.pop_back();
    ZrFsMountTable table;
    if (m_probe.readMountTable(table)) {
      if (const ZrFsMountEntry* entry = table.find(point)) m_mount = *entry;
    }
  }
  return m_mount ? &*m_mount : nullptr;
}

bool ZrFsDiskInfo::fetchBlockDevice() {
  if (!m_deviceFetched) {
    m_deviceFetched = true;
    const ZrFsMountEntry* entry = mount();
    m_hasDevice = entry != nullptr && m_probe.readBlockDevice(entry->major, entry->minor, m_device);
  }
  return m_hasDevice;
}

bool ZrFsDiskInfo::isMounted() { return mount() != nullptr; }

bool ZrFsDiskInfo::isNetworkDrive() {
  const ZrFsMountEntry* entry = mount();
  if (entry == nullptr) return false;
  return isOneOf(entry->fsType, kNetworkTypes) || entry->source.rfind(L"//", 0) == 0;
}

bool ZrFsDiskInfo::isRemovable() {
  if (isNetworkDrive() || !fetchBlockDevice()) return false;
  return m_device.removable || m_device.bus == ZrFsBusType::kUsb || m_device.bus == ZrFsBusType::kIeee1394;
}

bool ZrFsDiskInfo::isReady() { return isRemovable() && m_probe.canReadVolume(m_mount->mountPoint); }

bool ZrFsDiskInfo::isCdrom() {
  const ZrFsMountEntry* entry = mount();
  if (entry == nullptr) return false;
  if (entry->fsType == kCdromType) return true;
  return fetchBlockDevice() && m_device.name.rfind(kCdromDevicePrefix, 0) == 0;
}

bool ZrFsDiskInfo::isVirtual() {
  const ZrFsMountEntry* entry = mount();
  if (entry == nullptr) return false;
  if (isOneOf(entry->fsType, kVirtualTypes)) return true;
  if (entry->root == L"/") return false;
  // A btrfs subvolume is mounted from its own folder and is a volume of its
  // own; any other mount of a folder shows a part of another volume.
  return !(entry->fsType == kBtrfsType && entry->superOption(L"subvol") == entry->root);
}

bool ZrFsDiskInfo::isWritable() {
  const ZrFsMountEntry* entry = mount();
  if (entry == nullptr) {
    ZR_LOG_LOC(
        diskInfoLog(), ZR_LOG_ERROR,
        L"failure to get volume information results in drive being assumed writable. disk info..." << dumpText());
    return true;
  }
  if (entry->isReadOnly()) {
    ZR_LOG(diskInfoLog(), ZR_LOG_INFO, L"drive is NOT writable..." << dumpText());
    return false;
  }
  return true;
}

bool ZrFsDiskInfo::isNtfs() {
  const ZrFsMountEntry* entry = mount();
  return entry != nullptr && isOneOf(entry->fsType, kNtfsTypes);
}

bool ZrFsDiskInfo::isFat() {
  const ZrFsMountEntry* entry = mount();
  return entry != nullptr && isOneOf(entry->fsType, kFatTypes);
}

bool ZrFsDiskInfo::hasFileSystemUuid() {
  if (!m_uuidFetched) {
    m_uuidFetched = true;
    const ZrFsMountEntry* entry = mount();
    if (entry == nullptr || !m_probe.findFileSystemUuid(*entry, m_uuid)) m_uuid.clear();
  }
  return !m_uuid.empty();
}

bool ZrFsDiskInfo::getVolumeId(std::wstring& out) {
  if (m_volumeIdFetched) {
    out = m_volumeId;
    return true;
  }
  const ZrFsMountEntry* entry = mount();
  if (entry == nullptr) return false;
  std::wstring id;
  if (isRemovable() && isFat()) {
    if (!ZrFsVolumeTagManager::instance()->readTag(entry->mountPoint, id)) return false;
  } else if (hasFileSystemUuid()) {
    id = upperAscii(m_uuid);
    const std::wstring subvolume = entry->superOption(L"subvolid");
    if (entry->fsType == kBtrfsType && !subvolume.empty() && subvolume != kBtrfsTopSubvolume) {
      id += kSubvolumeSeparator + subvolume;
    }
  } else if (isVirtual() || isNetworkDrive() || !ZrFsVolumeTagManager::instance()->readTag(entry->mountPoint, id)) {
    ZR_LOG(diskInfoLog(), ZR_LOG_INFO, L"No volume id for drive " << m_drivePath);
    return false;
  }
  m_volumeId = id;
  m_volumeIdFetched = true;
  out = id;
  return true;
}

bool ZrFsDiskInfo::getDrivePath(std::wstring& out) const {
  out = m_drivePath;
  return true;
}

void ZrFsDiskInfo::dump(std::wostream& os) {
  os << L"\nBegin ZrFsDiskInfo dump... \n";
  os << L"         drive path: " << m_drivePath << L"\n";
  if (m_tableFetched) {
    if (m_mount) {
      os << L"        mount point: " << m_mount->mountPoint << L"\n";
      os << L"   file system type: " << m_mount->fsType << L"\n";
      os << L"             source: " << m_mount->source << L"\n";
      os << L"             device: " << m_mount->major << L":" << m_mount->minor << L"\n";
      os << L"         mount root: " << m_mount->root << L"\n";
      if (m_mount->isReadOnly()) os << L"   volume is read-only\n";
    } else {
      os << L"        not mounted\n";
    }
  }
  if (m_deviceFetched && m_hasDevice) {
    os << L"       block device: " << m_device.name << (m_device.removable ? L" (removable)" : L"") << L"\n";
    os << L"           bus type: " << busName(m_device.bus) << L"\n";
  }
  if (m_uuidFetched && !m_uuid.empty()) os << L"   file system uuid: " << m_uuid << L"\n";
  if (m_volumeIdFetched) os << L"          volume id: " << m_volumeId << L"\n";
  os << L"End ZrFsDiskInfo dump \n";
}

std::unique_ptr<ZrFsDiskInfo> createDiskInfo(const std::wstring& rootPath, ZrFsDiskProbe& probe) {
  return std::make_unique<ZrFsDiskInfo>(rootPath, probe);
}

std::wstring ZrFsDiskInfo::dumpText() {
  std::wostringstream os;
  dump(os);
  return os.str();
}

void writeDiskInfo(std::wostream& os, ZrFsDiskInfo& info) { info.dump(os); }
