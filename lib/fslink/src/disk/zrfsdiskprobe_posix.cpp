#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmounttable.h"
#include "text/zrunicode.h"

namespace {

constexpr char kMountInfoPath[] = "/proc/self/mountinfo";
constexpr char kSysBlockPath[] = "/sys/dev/block/";
constexpr char kByUuidPath[] = "/dev/disk/by-uuid";
constexpr size_t kReadChunk = 16384;

std::string readWholeFile(const std::string& path, bool& ok) {
  std::string text;
  ok = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class SystemDiskProbe final : public ZrFsDiskProbe {
 public:
  bool readMountTable(ZrFsMountTable& out) override {
    bool ok = false;
    const std::string text = readWholeFile(kMountInfoPath, ok);
    if (!ok) return false;
    out = ZrFsMountTable::parse(text);
    return true;
  }

  bool readBlockDevice(uint32_t major, uint32_t minor, ZrFsBlockDevice& out) override {
    std::string device = resolved(kSysBlockPath + std::to_string(major) + ":" + std::to_string(minor));
    if (device.empty()) return false;
    // A partition's flags live on its disk, the folder above it.
    if (exists(device + "/partition")) device = device.substr(0, device.rfind('/'));
    bool ok = false;
    const std::string removable = readWholeFile(device + "/removable", ok);
    out.name = zr::fromSystemPath(baseName(device));
    out.sysfsPath = zr::fromSystemPath(device);
    out.removable = ok && !removable.empty() && removable[0] == '1';
    out.bus = busFromSysfsPath(out.sysfsPath);
    return true;
  }

  bool findFileSystemUuid(const ZrFsMountEntry& entry, std::wstring& uuid) override {
    // The device the mount names (for btrfs and device-mapper volumes st_dev
    // is not the block device's number, the source is).
    dev_t sourceDevice = 0;
    struct stat st {};
    const std::string source = zr::toSystemPath(entry.source);
    if (!source.empty() && source[0] == '/' && ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      sourceDevice = st.st_rdev;
    }
    const dev_t mountDevice = makedev(entry.major, entry.minor);
    DIR* dir = ::opendir(kByUuidPath);
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      struct stat target {};
      if (::stat((std::string(kByUuidPath) + "/" + name).c_str(), &target) != 0 || !S_ISBLK(target.st_mode)) continue;
      if (target.st_rdev == mountDevice || (sourceDevice != 0 && target.st_rdev == sourceDevice)) {
        uuid = zr::fromSystemPath(name);
        found = true;
        break;
      }
    }
    ::closedir(dir);
    return found;
  }

  bool canReadVolume(const std::wstring& mountPoint) override {
    struct statvfs info {};
    return ::statvfs(zr::toSystemPath(mountPoint).c_str(), &info) == 0;
  }

  int openMountTableWatch() override { return ::open(kMountInfoPath, O_RDONLY | O_CLOEXEC); }
};

}  // namespace

ZrFsDiskProbe* ZrFsDiskProbe::system() {
  static ZrFsDiskProbe* const s_probe = new SystemDiskProbe();
  return s_probe;
}
