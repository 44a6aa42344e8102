// The private folders of ZrFsTemporaryDirectories: each component is made
// with mkdirat below the folder before it and opened with O_NOFOLLOW, so a
// symbolic link standing at a component's place is never followed, and an
// existing folder must be the user's own (it is tightened to 0700).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fspath/zrfsfilepath.h"
#include "platform/zrerrors.h"
#include "tempdir/zrfstemporarydirectories.h"
#include "text/zrunicode.h"

namespace {

// A descriptor closed when it goes.
class TempDirectoryFd {
 public:
  explicit TempDirectoryFd(int fd) : m_fd(fd) {}
  ~TempDirectoryFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  TempDirectoryFd(const TempDirectoryFd&) = delete;
  TempDirectoryFd& operator=(const TempDirectoryFd&) = delete;
  int get() const { return m_fd; }
  void reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

// The code of a failure below a base that may have lost its drive.
int tempDirectoryFailure(int err, const ZrFsFilePath& base, ZrFsDiskManager* disks) {
  const int code = zr::systemErrorFromErrno(err, true);
  if ((code == zr::kErrorFileNotFound || code == zr::kErrorPathNotFound || code == zr::kErrorDevNotExist) &&
      !base.isVolumeMounted(disks)) {
    return ZrFsTemporaryDirectories::kDriveNotMounted;
  }
  return code;
}

// Removes the empty folders below the open folder fd (taken over), deepest
// first; whether the folder itself is empty afterwards. count grows by the
// folders removed.
bool removeEmptyBelow(int fd, int& count) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A file, a link, or a folder that cannot be opened: it stays.
    if (child < 0 || !removeEmptyBelow(child, count) || ::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) {
      empty = false;
      continue;
    }
    ++count;
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

int ZrFsTemporaryDirectories::removeEmptyFolders(const ZrFsFilePath& folder, ZrFsDiskManager* disks) {
  std::wstring text;
  if (folder.isEmpty() || !folder.getCanonicalPath(text, disks) || text.empty()) return 0;
  const std::string path = zr::toSystemPath(text);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int count = 0;
  if (removeEmptyBelow(fd, count) && ::rmdir(path.c_str()) == 0) ++count;
  return count;
}

int ZrFsTemporaryDirectories::makePrivateDirectory(const ZrFsFilePath& base, const ZrFsFilePath& directory,
                                                   ZrFsDiskManager* disks) {
  std::wstring baseText;
  if (!base.getCanonicalPath(baseText, disks)) {
    return base.isVolumeMounted(disks) ? kCannotPlace : kDriveNotMounted;
  }
  if (base.getAlias() != directory.getAlias() || !base.isPathPrefixOf(directory) || base == directory) {
    return kCannotPlace;
  }
  const std::wstring& baseRelative = base.getRelativePath();
  const std::wstring& relative = directory.getRelativePath();
  std::wstring rest = relative.substr(baseRelative.size());
  while (!rest.empty() && rest.front() == ZrFsFilePath::kSeparator) rest.erase(0, 1);
  if (rest.empty()) return kCannotPlace;

  TempDirectoryFd current(::open(zr::toSystemPath(baseText).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return tempDirectoryFailure(errno, base, disks);
  const uid_t owner = ::geteuid();
  bool lastExisted = false;
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find(ZrFsFilePath::kSeparator, start);
    if (end == std::wstring::npos) end = rest.size();
    const std::string name = zr::toSystemPath(rest.substr(start, end - start));
    start = end + 1;
    if (name.empty()) continue;
    lastExisted = false;
    if (::mkdirat(current.get(), name.c_str(), kPrivateMode) != 0) {
      if (errno != EEXIST) return tempDirectoryFailure(errno, base, disks);
      lastExisted = true;
    }
    const int next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // ELOOP or ENOTDIR: a link or a file stands at the folder's place.
    if (next < 0) return tempDirectoryFailure(errno, base, disks);
    current.reset(next);
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) return tempDirectoryFailure(errno, base, disks);
    if (st.st_uid != owner) return zr::kErrorAccessDenied;
    if ((st.st_mode & 07777) != kPrivateMode && ::fchmod(current.get(), kPrivateMode) != 0) {
      return tempDirectoryFailure(errno, base, disks);
    }
  }
  return lastExisted ? kExists : kOk;
}
