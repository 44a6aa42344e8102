// The Linux replacement of an existing file: sync the new file, give it
// the old one's permissions, swap the two names in one step, move the old
// file to the backup name, sync the folder.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "download/zrfsreplacefile.h"
#include "platform/zrerrors.h"
#include "stoppoint/zrstoppoint.h"
#include "text/zrunicode.h"

namespace {

// fsync of a file or folder by path; the errno, or 0.
int replaceFileSync(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

std::string replaceFileFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int zrFsReplaceFileByRenames(const std::wstring& destination, const std::wstring& replacement,
                             const std::wstring& backup) {
  const std::string to = zr::toSystemPath(destination);
  const std::string from = zr::toSystemPath(replacement);
  const std::string old = zr::toSystemPath(backup);
  if (::rename(to.c_str(), old.c_str()) != 0) return zr::systemErrorFromErrno(errno);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    // The old file goes back to its name.
    (void)::rename(old.c_str(), to.c_str());
    return zr::systemErrorFromErrno(err);
  }
  return 0;
}

int zrFsReplaceFile(const std::wstring& destination, const std::wstring& replacement, const std::wstring& backup) {
  const std::string to = zr::toSystemPath(destination);
  const std::string from = zr::toSystemPath(replacement);
  const std::string old = zr::toSystemPath(backup);
  struct stat st {};
  struct stat replaced {};
  if (::lstat(to.c_str(), &replaced) != 0 || ::lstat(from.c_str(), &st) != 0) return zr::systemErrorFromErrno(errno);
  // The new contents are on the disk before any reader can see them.
  if (const int err = replaceFileSync(from, O_RDONLY); err != 0) return zr::systemErrorFromErrno(err);
  // They keep the permissions the user gave the file (its mode bits, not
  // the set-id ones): the file cache makes its files with its own.
  if (const mode_t mode = replaced.st_mode & 0777; S_ISREG(st.st_mode) && (st.st_mode & 07777) != mode) {
    if (::chmod(from.c_str(), mode) != 0) return zr::systemErrorFromErrno(errno);
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    // The old file now stands at the replacement's name; it moves to the
    // backup name (when it cannot, it stays and goes with its folder). A
    // client stopped here leaves it there, which the resumed release
    // recognises.
    zrStopPoint(L"ZrFileReleaser_replaceFile_exchanged");
    (void)::rename(from.c_str(), old.c_str());
  } else {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return zr::systemErrorFromErrno(err);
    // No swap on this file system: keep the old file under the backup
    // name, then rename the new one over the destination.
    ::unlink(old.c_str());
    if (::link(to.c_str(), old.c_str()) != 0) {
      const int linkErr = errno;
      if (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != ENOSYS && linkErr != EMLINK) {
        return zr::systemErrorFromErrno(linkErr);
      }
      // No hard links either (FAT, exFAT).
      if (const int result = zrFsReplaceFileByRenames(destination, replacement, backup); result != 0) return result;
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
      const int renameErr = errno;
      ::unlink(old.c_str());
      return zr::systemErrorFromErrno(renameErr);
    }
  }
  replaceFileSync(replaceFileFolderOf(to), O_RDONLY | O_DIRECTORY);
  return 0;
}
