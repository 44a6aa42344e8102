#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/zrlog.h"
#include "session/zrprivatefiles.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* privateFilesLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.volume_manager");
  return s_log;
}

// The bits of group and other users.
constexpr mode_t kForeignBits = S_IRWXG | S_IRWXO;

// Takes the foreign bits off a mode held by the descriptor; true when the
// mode is private afterwards.
bool tighten(int fd, const std::string& path, mode_t privateMode) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ZR_LOG_LOC(privateFilesLog(), ZR_LOG_ERROR, L"cannot read the mode of " << zr::fromSystemPath(path));
    return false;
  }
  if ((status.st_mode & kForeignBits) == 0) return true;
  if (::fchmod(fd, (status.st_mode & ~kForeignBits) & privateMode) != 0) {
    ZR_LOG_LOC(privateFilesLog(), ZR_LOG_ERROR,
               L"cannot make " << zr::fromSystemPath(path) << L" private: " << std::strerror(errno));
    return false;
  }
  ZR_LOG(privateFilesLog(), ZR_LOG_INFO, L"made " << zr::fromSystemPath(path) << L" private to its owner");
  return true;
}

// Tightens the folder held by folderFd (path, for the log) and what is
// below it, depth levels down at most (0: its own files only); the
// descriptor is closed.
bool secureTreeAt(int folderFd, const std::string& path, int depth) {
  bool secured = tighten(folderFd, path, ZrPrivateFiles::kFolderMode);
  DIR* entries = ::fdopendir(folderFd);
  if (entries == nullptr) {
    ::close(folderFd);
    return false;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    // Links are not followed: only what lives in the tree is changed.
    const int fd = ::openat(::dirfd(entries), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      ::close(fd);
    } else if (S_ISDIR(status.st_mode) && depth > 0) {
      secured = secureTreeAt(fd, child, depth - 1) && secured;
    } else {
      if (S_ISREG(status.st_mode)) secured = tighten(fd, child, ZrPrivateFiles::kFileMode) && secured;
      ::close(fd);
    }
  }
  ::closedir(entries);
  return secured;
}

// mkdir -p with the private mode for the folders it makes.
bool makeFolders(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), ZrPrivateFiles::kFolderMode) == 0 || errno == EEXIST;
}

}  // namespace

bool ZrPrivateFiles::secureFolder(const std::wstring& path) {
  const std::string folder = zr::toSystemPath(path);
  if (!makeFolders(folder)) {
    ZR_LOG_LOC(privateFilesLog(), ZR_LOG_ERROR,
               L"cannot make the private folder " << path << L": " << std::strerror(errno));
    return false;
  }
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    ZR_LOG_LOC(privateFilesLog(), ZR_LOG_ERROR, L"cannot open the folder " << path << L": " << std::strerror(errno));
    return false;
  }
  // The folder and its files; the folders in it are left as they are.
  return secureTreeAt(folderFd, folder, 0);
}

bool ZrPrivateFiles::secureTree(const std::wstring& path) {
  const std::string folder = zr::toSystemPath(path);
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    ZR_LOG_LOC(privateFilesLog(), ZR_LOG_ERROR, L"cannot open the folder " << path << L": " << std::strerror(errno));
    return false;
  }
  return secureTreeAt(folderFd, folder, kMaxTreeDepth);
}
