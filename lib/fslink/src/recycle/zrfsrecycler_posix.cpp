// The freedesktop.org trash on Linux: where an item's trash is, its folders
// made and checked, and the item renamed into it beside its info file, all
// through folder descriptors so that no path length limit applies.

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "folder/zrspecialfolders.h"
#include "fs/zrfileop.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "recycle/zrfsrecycler.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "zrfstrashcan.h"

namespace {

ZrLogger* trashCanLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.recycler");
  return s_log;
}

constexpr mode_t kTrashFolderMode = 0700;
constexpr mode_t kTrashInfoFileMode = 0600;
constexpr char kDataHomeVariable[] = "XDG_DATA_HOME";
constexpr char kDefaultDataHome[] = "/.local/share";
constexpr char kHomeTrashFolder[] = "Trash";
// The administrator's shared trash at the top of a mount, and the user's
// own there.
constexpr char kSharedTrashFolder[] = ".Trash";
constexpr char kUserTrashPrefix[] = ".Trash-";
constexpr char kTrashFilesFolder[] = "files";
constexpr char kTrashInfoFolder[] = "info";

// A file descriptor closed with its holder.
class TrashFd {
 public:
  TrashFd() = default;
  explicit TrashFd(int fd) : m_fd(fd) {}
  ~TrashFd() { reset(); }
  TrashFd(TrashFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  TrashFd& operator=(TrashFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  TrashFd(const TrashFd&) = delete;
  TrashFd& operator=(const TrashFd&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// The mount an item lies on: its mount id where the kernel gives one, and
// its device.
struct TrashMount {
  uint64_t mountId = 0;
  bool hasMountId = false;
  dev_t device = 0;

  bool sameAs(const TrashMount& other) const {
    if (hasMountId && other.hasMountId) return mountId == other.mountId;
    return device == other.device;
  }
};

// The item to trash: its folder, name and place.
struct TrashItem {
  TrashFd parent;
  std::string name;
  // The absolute path, its folder resolved.
  std::string path;
  TrashMount mount;
  // The top of the item's mount: its folder and path.
  TrashFd top;
  std::string topPath;
};

// A trash: its folder's path and its "files" and "info" folders.
struct TrashCan {
  std::string folder;
  TrashFd files;
  TrashFd info;
};

int trashCode(int err) { return zr::systemErrorFromErrno(err); }
int trashPathCode(int err) { return zr::systemErrorFromErrno(err, true); }

// The mount of name under dirFd (the folder itself for an empty name), the
// item itself when it is a link. 0 or errno.
int trashMountOf(int dirFd, const char* name, TrashMount& out, mode_t* mode = nullptr) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirFd, name, flags, STATX_TYPE | STATX_MODE | STATX_MNT_ID, &sx) != 0) return errno;
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.hasMountId = (sx.stx_mask & STATX_MNT_ID) != 0;
  out.mountId = out.hasMountId ? sx.stx_mnt_id : 0;
  if (mode != nullptr) *mode = sx.stx_mode;
  return 0;
}

std::string trashJoin(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

// Opens the folder name under dirFd, making it owner-only when it is
// missing and create is set. It must be a folder of this user, never a
// link. 0 or a code.
int openOwnTrashFolder(int dirFd, const char* name, bool create, TrashFd& out) {
  if (create && ::mkdirat(dirFd, name, kTrashFolderMode) != 0 && errno != EEXIST) return trashCode(errno);
  TrashFd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno == ELOOP ? zr::kErrorAccessDenied : trashPathCode(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return trashCode(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return zr::kErrorAccessDenied;
  out = std::move(fd);
  return 0;
}

// Opens a trash's "files" and "info" below its folder.
int openTrashParts(int folderFd, TrashCan& can) {
  int code = openOwnTrashFolder(folderFd, kTrashFilesFolder, true, can.files);
  if (code == 0) code = openOwnTrashFolder(folderFd, kTrashInfoFolder, true, can.info);
  return code;
}

// Finds the item's folder by walking its path from "/" one folder at a
// time (its folder resolved first when the path is short enough for the
// system to resolve it), noting the top of each mount on the way.
int locateTrashItem(const std::string& path, TrashItem& item) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty() || trimmed[0] != '/' || trimmed == "/") return zr::kErrorInvalidParameter;
  const size_t slash = trimmed.rfind('/');
  item.name = trimmed.substr(slash + 1);
  if (item.name == "." || item.name == "..") return zr::kErrorInvalidParameter;
  std::string folder = slash == 0 ? std::string("/") : trimmed.substr(0, slash);
  if (folder.size() < PATH_MAX) {
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return trashPathCode(errno);
    folder = resolved;
    std::free(resolved);
  }
  TrashFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return trashCode(errno);
  TrashMount mount;
  if (const int err = trashMountOf(current.get(), "", mount)) return trashCode(err);
  item.top.reset(::dup(current.get()));
  item.topPath = "/";
  std::string walked;
  size_t at = 1;
  while (at < folder.size()) {
    size_t end = folder.find('/', at);
    if (end == std::string::npos) end = folder.size();
    const std::string part = folder.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    // A long path is walked as it stands: a ".." or a link in it would
    // change which folder its text names.
    if (part == "..") return zr::kErrorInvalidParameter;
    TrashFd next(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return trashPathCode(errno);
    walked += "/" + part;
    TrashMount nextMount;
    if (const int err = trashMountOf(next.get(), "", nextMount)) return trashCode(err);
    if (!nextMount.sameAs(mount)) {
      item.top.reset(::dup(next.get()));
      item.topPath = walked;
      mount = nextMount;
    }
    current = std::move(next);
  }
  if (!item.top.valid()) return trashCode(errno);
  TrashMount itemMount;
  if (const int err = trashMountOf(current.get(), item.name.c_str(), itemMount)) return trashCode(err);
  // A mount point cannot leave its place.
  if (!itemMount.sameAs(mount)) return trashCode(EBUSY);
  item.mount = itemMount;
  item.path = trashJoin(walked.empty() ? std::string("/") : walked, item.name);
  item.parent = std::move(current);
  return 0;
}

// The user's data folder: $XDG_DATA_HOME when it is absolute, else
// ~/.local/share; empty without a home folder.
std::string trashDataHome() {
  const char* value = std::getenv(kDataHomeVariable);
  if (value != nullptr && value[0] == '/') return value;
  const std::wstring home = resolveSpecialFolderPath(kCsidlProfile);
  return home.empty() ? std::string() : zr::toSystemPath(home) + kDefaultDataHome;
}

// Opens the home trash, making what is missing; mount is the data folder's.
int openHomeTrash(TrashCan& can, TrashMount& mount) {
  const std::string dataHome = trashDataHome();
  if (dataHome.empty()) return zr::kErrorPathNotFound;
  const int made = ZrFileOp::mkdir(zr::fromSystemPath(dataHome), true);
  if (made != 0 && made != zr::kEexist) return made;
  TrashFd home(::open(dataHome.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!home.valid()) return trashPathCode(errno);
  if (const int err = trashMountOf(home.get(), "", mount)) return trashCode(err);
  TrashFd folder;
  if (const int code = openOwnTrashFolder(home.get(), kHomeTrashFolder, true, folder)) return code;
  can.folder = trashJoin(dataHome, kHomeTrashFolder);
  return openTrashParts(folder.get(), can);
}

// Opens the trash at the top of the item's mount: the user's folder in the
// administrator's sticky ".Trash", else ".Trash-$uid".
int openTopTrash(const TrashItem& item, TrashCan& can) {
  const std::string uid = std::to_string(::geteuid());
  TrashMount sharedMount;
  mode_t mode = 0;
  if (trashMountOf(item.top.get(), kSharedTrashFolder, sharedMount, &mode) == 0) {
    const std::string shared = trashJoin(item.topPath, kSharedTrashFolder);
    if (S_ISDIR(mode) && (mode & S_ISVTX) != 0) {
      TrashFd sharedFd(::openat(item.top.get(), kSharedTrashFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      TrashFd folder;
      if (sharedFd.valid() && openOwnTrashFolder(sharedFd.get(), uid.c_str(), true, folder) == 0 &&
          openTrashParts(folder.get(), can) == 0) {
        can.folder = trashJoin(shared, uid);
        return 0;
      }
      ZR_LOG(trashCanLog(), ZR_LOG_WARNING,
             L"Cannot use the user's folder in \"" << zr::fromSystemPath(shared) << L"\"");
    } else {
      ZR_LOG(trashCanLog(), ZR_LOG_WARNING,
             L"Not using \"" << zr::fromSystemPath(shared) << L"\": not a folder with the sticky bit");
    }
  }
  const std::string own = kUserTrashPrefix + uid;
  TrashFd folder;
  if (const int code = openOwnTrashFolder(item.top.get(), own.c_str(), true, folder)) return code;
  can.folder = trashJoin(item.topPath, own);
  return openTrashParts(folder.get(), can);
}

// Writes the whole info text into a new file; 0 or errno.
int writeTrashInfo(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Renames the item into the trash's files under name, never over an entry
// there. 0 or errno.
int renameIntoTrash(const TrashItem& item, const TrashCan& can, const std::string& name) {
  if (::renameat2(item.parent.get(), item.name.c_str(), can.files.get(), name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the no-replace rename: look first.
  struct stat st {};
  if (::fstatat(can.files.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(item.parent.get(), item.name.c_str(), can.files.get(), name.c_str()) == 0 ? 0 : errno;
}

// Puts the item into the trash under a free name with its info file (info
// file first, so the trash never holds an item it cannot restore). With
// copy, the item is copied over from another file system and then removed.
// Returns 0 or errno-or-code in out.code; *crossDevice is set when the
// rename found another file system.
zrfstrashcan::TrashOutcome placeInTrash(const TrashItem& item, const TrashCan& can, const std::string& pathValue,
                                        bool copy, bool* crossDevice) {
  zrfstrashcan::TrashOutcome outcome;
  const std::wstring name = zr::fromSystemPath(item.name);
  const std::string text = ZrFsRecycler::trashInfoText(pathValue, ZrClock::current().wallMillis());
  const std::string filesFolder = trashJoin(can.folder, kTrashFilesFolder);
  for (int attempt = 0; attempt < ZrFsRecycler::kMaxNameAttempts; ++attempt) {
    const std::wstring wide = ZrFsRecycler::trashName(name, attempt);
    if (wide.empty()) {
      outcome.code = zr::kErrorFilenameExcedRange;
      return outcome;
    }
    const std::string trashed = zr::toSystemPath(wide);
    const std::string infoName = trashed + ZrFsRecycler::kInfoSuffix;
    TrashFd info(::openat(can.info.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kTrashInfoFileMode));
    if (!info.valid()) {
      if (errno == EEXIST) continue;
      outcome.code = trashCode(errno);
      return outcome;
    }
    if (const int err = writeTrashInfo(info.get(), text)) {
      ::unlinkat(can.info.get(), infoName.c_str(), 0);
      outcome.code = trashCode(err);
      return outcome;
    }
    info.reset();
    if (attempt == 0 && wide != name) {
      ZR_LOG(trashCanLog(), ZR_LOG_INFO,
             L"Moving file with long name from \"" << zr::fromSystemPath(item.path) << L"\" to \""
                                                   << zr::fromSystemPath(trashJoin(filesFolder, trashed)) << L"\"");
    }
    int result = 0;
    // Whether an entry of that name (one without its info file) was there
    // before the copy: only an entry that the copy made is ours.
    struct stat before {};
    const bool takenBefore = copy && ::fstatat(can.files.get(), trashed.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    if (copy) {
      result = ZrFileOp::move(zr::fromSystemPath(item.path), zr::fromSystemPath(trashJoin(filesFolder, trashed)), false,
                              false);
      if (result == zr::kErrorAlreadyExists) result = EEXIST;
    } else {
      result = renameIntoTrash(item, can, trashed);
    }
    if (result == 0) {
      ::fsync(can.files.get());
      ::fsync(can.info.get());
      outcome.trashedPath = zr::fromSystemPath(trashJoin(filesFolder, trashed));
      return outcome;
    }
    struct stat placed {};
    if (copy && !takenBefore && result != EEXIST &&
        ::fstatat(can.files.get(), trashed.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0) {
      // The copy was put in place and the removal of the source failed part
      // way: what went from the source is only in the trash now, so the
      // copy keeps its info file (a file manager can still put it back).
      ZR_LOG_LOC(trashCanLog(), ZR_LOG_ERROR,
                 L"Copied \"" << zr::fromSystemPath(item.path) << L"\" into the trash as \""
                              << zr::fromSystemPath(trashJoin(filesFolder, trashed))
                              << L"\" but could not remove all of it: error " << result);
      ::fsync(can.files.get());
      ::fsync(can.info.get());
      outcome.code = result;
      return outcome;
    }
    ::unlinkat(can.info.get(), infoName.c_str(), 0);
    if (result == EEXIST || result == ENOTEMPTY) {
      ZR_LOG(trashCanLog(), ZR_LOG_INFO, L"trash name try " << attempt << L", \"" << wide << L"\" already exists.");
      continue;
    }
    if (result == EXDEV && crossDevice != nullptr) *crossDevice = true;
    outcome.code = copy ? result : trashCode(result);
    return outcome;
  }
  ZR_LOG_LOC(trashCanLog(), ZR_LOG_ERROR,
             L"Failed to generate a unique name under \"" << zr::fromSystemPath(filesFolder) << L"\"");
  outcome.code = zr::kErrorAlreadyExists;
  return outcome;
}

// The item's path as the info file of its mount's trash gives it: relative
// to the top of the mount.
std::string pathBelowTop(const TrashItem& item) {
  if (item.topPath == "/") return item.path.substr(1);
  return item.path.substr(item.topPath.size() + 1);
}

}  // namespace

namespace zrfstrashcan {

TrashOutcome moveToTrash(const std::wstring& path) {
  TrashOutcome outcome;
  TrashItem item;
  if ((outcome.code = locateTrashItem(zr::toSystemPath(path), item)) != 0) return outcome;

  TrashCan home;
  TrashMount homeMount;
  const int homeCode = openHomeTrash(home, homeMount);
  if (homeMount.sameAs(item.mount) || (homeCode == 0 && homeMount.device == item.mount.device)) {
    if (homeCode != 0) {
      outcome.code = homeCode;
      return outcome;
    }
    bool crossDevice = false;
    outcome = placeInTrash(item, home, item.path, false, &crossDevice);
    // A second mount of the home file system (a bind mount) cannot rename
    // into it: the item's own mount has a trash of its own.
    if (!crossDevice) return outcome;
  }

  TrashCan top;
  const int topCode = openTopTrash(item, top);
  if (topCode == 0) return placeInTrash(item, top, pathBelowTop(item), false, nullptr);
  ZR_LOG(trashCanLog(), ZR_LOG_INFO,
         L"No trash at the top of \"" << zr::fromSystemPath(item.topPath) << L"\" (error " << topCode
                                      << L"); copying \"" << path << L"\" into the home trash");
  if (homeCode != 0) {
    outcome.code = homeCode;
    return outcome;
  }
  return placeInTrash(item, home, item.path, true, nullptr);
}

}  // namespace zrfstrashcan
