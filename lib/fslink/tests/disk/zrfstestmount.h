#pragma once
// Real mounts for tests that need one: a fresh tmpfs mounted at a folder
// with its first files already inside, so that the mount appears in the
// table once and whole (it is built detached, filled, then moved into
// place). Needs the right to mount; callers skip when it is refused.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace zrtest {

// Empty on success, else why the mount could not be made.
inline std::string mountTmpfsWith(const std::string& mountPoint, const std::map<std::string, std::string>& files,
                                  const char* size = "1m") {
  const int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (fs < 0) return std::string("fsopen: ") + std::strerror(errno);
  std::string error;
  int mnt = -1;
  if (::fsconfig(fs, FSCONFIG_SET_STRING, "size", size, 0) != 0 ||
      ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    error = std::string("fsconfig: ") + std::strerror(errno);
  } else if ((mnt = ::fsmount(fs, FSMOUNT_CLOEXEC, 0)) < 0) {
    error = std::string("fsmount: ") + std::strerror(errno);
  }
  ::close(fs);
  if (!error.empty()) return error;
  for (const auto& [name, content] : files) {
    const int fd = ::openat(mnt, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      error = std::string("writing ") + name + ": " + std::strerror(errno);
    }
    if (fd >= 0) ::close(fd);
  }
  if (error.empty() && ::move_mount(mnt, "", AT_FDCWD, mountPoint.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    error = std::string("move_mount: ") + std::strerror(errno);
  }
  ::close(mnt);
  return error;
}

// Another process that looks at new mounts (a sync engine of another test
// run at the same time) may hold the mount busy for a moment; it is then
// detached at once and goes when that process lets go.
inline bool unmount(const std::string& mountPoint) {
  if (::umount2(mountPoint.c_str(), 0) == 0) return true;
  return errno == EBUSY && ::umount2(mountPoint.c_str(), MNT_DETACH) == 0;
}

}  // namespace zrtest
