#include "fs/zrfileop.h"

#include <ace/FILE_Connector.h>
#include <ace/FILE_IO.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fs/zrdirectoryreader.h"
#include "fs/zrdurablefolders.h"
#include "fs/zrfilestat.h"
#include "fs/zrpathfunctions.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "text/zrunicode.h"
#include "util/zrpathutil.h"
#include "util/zrsystemtext.h"
#include "zrfileopdatacopy.h"

namespace ZrFileOp {

namespace {

ZrLogger* const s_fileOpLog = zrGetLogger(L"framework.fileop");

// The longest name of one folder entry, in bytes.
constexpr size_t kMaxEntryNameBytes = NAME_MAX;
// Hex digits of the hash that stands for a destination name too long to
// take the partial-move suffix.
constexpr size_t kNameHashDigits = 16;
constexpr size_t kAceAddrCapacity = MAXPATHLEN;

using zr::toSystemPath;

// Closes a descriptor at the end of a scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : m_fd(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return m_fd; }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  // Closes now and reports the result (a delayed write error shows here).
  int closeChecked() {
    const int fd = m_fd;
    m_fd = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int m_fd;
};

// Closes an ACE file object at the end of a scope.
class ScopedAceFile {
 public:
  explicit ScopedAceFile(ACE_FILE_IO& file) : m_file(file) {}
  ~ScopedAceFile() { m_file.close(); }
  ScopedAceFile(const ScopedAceFile&) = delete;
  ScopedAceFile& operator=(const ScopedAceFile&) = delete;

 private:
  ACE_FILE_IO& m_file;
};

// A temporary file that is removed at the end of the scope unless kept.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (!m_path.empty()) ::unlink(m_path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void set(std::string path) { m_path = std::move(path); }
  const std::string& path() const { return m_path; }
  void keep() { m_path.clear(); }

 private:
  std::string m_path;
};

// The folder that holds a path, for temporary files beside it.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A fresh name for a temporary file in folder.
std::string temporaryName(const std::string& folder) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const auto tick = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char name[96];
  std::snprintf(name, sizeof name, "/.zrtmp-%d-%llu-%llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(tick & 0xFFFFFFFFull));
  return folder + name;
}

// Creates a new empty file next to target (mode 0666 less the umask).
// Returns the descriptor, or -1 with errno set.
int createTemporaryBeside(const std::string& target, TempFile& temp) {
  const std::string folder = folderOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = temporaryName(folder);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp.set(std::move(path));
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool lstatPath(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

bool isDirectoryNoFollow(const std::string& path) {
  struct stat st {};
  return lstatPath(path, st) && S_ISDIR(st.st_mode);
}

// Renames from to to. Without replace an existing destination is never
// overwritten: renameat2 with RENAME_NOREPLACE, or where the file system
// lacks it a hard link (which fails on an existing name) and an unlink.
// Returns 0 or errno.
int renameRaw(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  struct stat st {};
  if (!lstatPath(from, st)) return errno;
  if (S_ISDIR(st.st_mode)) {
    // Folders cannot be linked; a rename over an existing folder is refused
    // here, and rename itself refuses a non-empty one.
    if (lstatPath(to, st)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int unlinkErr = errno;
    ::unlink(to.c_str());
    return unlinkErr;
  }
  return 0;
}

// The result code of a failed rename: a missing source is 2, a missing
// destination folder 3.
int moveErrorCode(int err, const std::string& from) {
  if (err == EOPNOTSUPP) return zr::kErrorNotSupported;
  struct stat st {};
  return zr::systemErrorFromErrno(err, err == ENOENT && lstatPath(from, st));
}

// Copies the data of a file being moved from in to out, gives out the
// source's permissions and times (st), syncs and closes it. Returns 0 or
// errno.
int copyMovedFileData(int in, ScopedFd& out, const struct stat& st) {
  const internal::CopyDataResult copied = internal::copyFileData(in, out.get());
  if (copied.failed != internal::CopyDataResult::Step::kNone) return copied.error;
  // A moved file keeps its permissions and times.
  ::fchmod(out.get(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  if (::fsync(out.get()) != 0) return errno;
  if (out.closeChecked() != 0) return errno;
  return 0;
}

// Copies a regular file or symbolic link to another file system: the copy is
// written beside the destination, synced and put in place (without replace
// only when the name is free), its folder is flushed, then the source is
// removed. Returns 0 or errno; on failure the source stays, and the
// destination is as it was unless the copy was already in place.
int copyAcrossThenRemove(const std::string& from, const std::string& to, bool replace) {
  struct stat st {};
  if (!lstatPath(from, st)) return errno;
  TempFile temp;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t len = ::readlink(from.c_str(), target.data(), target.size() - 1);
    if (len < 0) return errno;
    target[static_cast<size_t>(len)] = 0;
    const std::string folder = folderOf(to);
    std::string path;
    int attempt = 0;
    for (;; ++attempt) {
      path = temporaryName(folder);
      if (::symlink(target.data(), path.c_str()) == 0) break;
      if (errno != EEXIST || attempt >= 100) return errno;
    }
    temp.set(path);
  } else if (S_ISREG(st.st_mode)) {
    ScopedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return errno;
    ScopedFd out(createTemporaryBeside(to, temp));
    if (out.get() < 0) return errno;
    const int copied = copyMovedFileData(in.get(), out, st);
    if (copied != 0) return copied;
  } else {
    return EOPNOTSUPP;  // devices, pipes and sockets are not moved across
  }
  const int placed = renameRaw(temp.path(), to, replace);
  if (placed != 0) return placed;
  temp.keep();
  // The copy's name lives in its folder: until that is flushed, a power loss
  // after the source's removal could leave the file in neither place. On a
  // failure here or below both copies remain.
  if (const int synced = ZrDurableFolders::sync(folderOf(to)); synced != 0) return synced;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

// The rename step of a move under its logged name: rename, and for a file on
// another file system a copy and a removal. Logs a failure; returns 0 or the
// result code.
int windowsMove(const std::wstring& from, const std::wstring& to, bool replace) {
  const std::string src = toSystemPath(from);
  const std::string dst = toSystemPath(to);
  int err = renameRaw(src, dst, replace);
  if (err == EXDEV && !isDirectoryNoFollow(src)) err = copyAcrossThenRemove(src, dst, replace);
  if (err == 0) return 0;
  const int code = moveErrorCode(err, src);
  ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
             L"windowsMove src=\"" << from << L"\" dst=\"" << to << L"\" failed with error " << code << L": "
                                   << zr::systemErrorText(code));
  return code;
}

// Whether an existing source and the nearest existing ancestor of a
// destination lie on different file systems.
bool onOtherFileSystem(const std::string& from, const std::string& to) {
  struct stat src {};
  if (!lstatPath(from, src)) return false;
  struct stat st {};
  size_t end = to.size();
  for (;;) {
    const size_t slash = end == 0 ? std::string::npos : to.rfind('/', end - 1);
    const std::string ancestor = slash == std::string::npos ? std::string(".") : to.substr(0, slash == 0 ? 1 : slash);
    if (::stat(ancestor.c_str(), &st) == 0) return st.st_dev != src.st_dev;
    if (slash == std::string::npos || slash == 0) return false;
    end = slash;
  }
}

// Logs and returns the result of a move step that refuses to start.
int refuseMove(const std::wstring& from, const std::wstring& to, int code) {
  ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
             L"windowsMove src=\"" << from << L"\" dst=\"" << to << L"\" failed with error " << code << L": "
                                   << zr::systemErrorText(code));
  return code;
}

// Moves a folder into an existing one with replace: each entry moves on its
// own (replacing its namesake), and the source folder is removed only once
// every entry has moved.
int mergeFolderBetweenFileSystems(const std::wstring& from, const std::wstring& to, bool replace) {
  std::vector<std::wstring> names;
  const int listed = listDirectoryNames(from, names);
  if (listed != 0) {
    // Nothing was moved: the source stays as it is.
    ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
               L"windowsMoveFolderBetweenDrives src=\"" << from << L"\" dst=\"" << to
                                                        << L"\" failed to list source with error: " << listed);
    return listed;
  }
  for (const std::wstring& name : names) {
    std::wstring src;
    std::wstring dst;
    zr::joinPath(src, from, name);
    zr::joinPath(dst, to, name);
    const int r = moveBetweenFileSystems(src, dst, true, replace);
    if (r != 0) return r;
  }
  // A destination that is not a folder took none of the entries.
  if (!isDirectoryNoFollow(toSystemPath(to))) {
    struct stat st {};
    return lstatPath(toSystemPath(to), st) ? zr::kEexist : zr::kErrorPathNotFound;
  }
  // Every listed entry has moved. The folder itself goes without recursion,
  // so an entry that appeared meanwhile keeps it (and is not lost).
  return rmdir(from, false);
}

// The folder a move across file systems fills beside its destination: the
// destination's name and kPartialMoveSuffix. A name too long to take the
// suffix is cut and given a hash of the whole name, so the name is still the
// same on every try.
std::string partialMoveFolder(const std::string& to) {
  const size_t slash = to.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : to.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? to : to.substr(slash + 1);
  const size_t suffixBytes = sizeof(kPartialMoveSuffix) - 1;
  if (name.size() + suffixBytes > kMaxEntryNameBytes) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char hex[kNameHashDigits + 1];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    name = name.substr(0, kMaxEntryNameBytes - suffixBytes - kNameHashDigits - 1) + "-" + hex;
  }
  return folder + name + kPartialMoveSuffix;
}

// Flushes a folder's entries to its storage. Returns 0 or errno.
int syncFolder(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// One entry of a source tree that was copied, for removing it afterwards.
struct CopiedEntry {
  std::string path;
  bool isFolder;
};

// Appends the names in the folder, "." and ".." left out; returns 0 or errno.
int readEntryNames(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errno;
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) return errno;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    names.emplace_back(name);
  }
}

// Copies the folder from, with everything in it, to the new folder to:
// files with their data, permissions and times (each synced), symbolic links
// as links (never followed), folders created afresh and synced once filled.
// Appends every source entry copied, each folder before its contents.
// Returns 0 or errno; devices, pipes and sockets give EOPNOTSUPP.
int copyFolderTree(const std::string& from, const std::string& to, std::vector<CopiedEntry>& copied) {
  if (::mkdir(to.c_str(), 0777) != 0) return errno;
  copied.push_back({from, true});
  std::vector<std::string> names;
  if (const int err = readEntryNames(from, names); err != 0) return err;
  for (const std::string& name : names) {
    const std::string src = from + "/" + name;
    const std::string dst = to + "/" + name;
    struct stat st {};
    if (!lstatPath(src, st)) return errno;
    if (S_ISDIR(st.st_mode)) {
      const int r = copyFolderTree(src, dst, copied);
      if (r != 0) return r;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      const ssize_t len = ::readlink(src.c_str(), target.data(), target.size() - 1);
      if (len < 0) return errno;
      target[static_cast<size_t>(len)] = 0;
      if (::symlink(target.data(), dst.c_str()) != 0) return errno;
    } else if (S_ISREG(st.st_mode)) {
      ScopedFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (in.get() < 0) return errno;
      ScopedFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (out.get() < 0) return errno;
      const int r = copyMovedFileData(in.get(), out, st);
      if (r != 0) return r;
    } else {
      return EOPNOTSUPP;  // devices, pipes and sockets are not moved across
    }
    copied.push_back({src, false});
  }
  return syncFolder(to);
}

// Logs a failed copy ("copy from "a" to "b" failed" and what failed);
// returns code.
int copyFailure(const std::wstring& from, const std::wstring& to, const std::wstring& what, int code) {
  ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR, L"copy from \"" << from << L"\" to \"" << to << L"\" failed" << what);
  return code;
}

// Logs a failed step of a folder move across file systems; returns code.
int folderMoveFailure(const std::wstring& from, const std::wstring& to, const wchar_t* step, int code) {
  ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
             L"windowsMoveFolderBetweenDrives src=\"" << from << L"\" dst=\"" << to << L"\" failed " << step
                                                      << L" with error " << code << L": " << zr::systemErrorText(code));
  return code;
}

// Moves a folder to a destination that does not exist on another file
// system. The tree is copied into the partial-move folder beside the
// destination, synced, and renamed into place (without replace only while
// the name is free); only then is the source removed. An interrupted move
// leaves the source whole and the destination absent, and the partial-move
// folder it leaves is removed by the next move to that destination.
int copyFolderBetweenFileSystems(const std::wstring& from, const std::wstring& to, bool replace) {
  const std::string src = toSystemPath(from);
  const std::string dst = toSystemPath(to);
  const std::string partial = partialMoveFolder(dst);
  const std::wstring widePartial = zr::fromSystemPath(partial);

  struct stat st {};
  if (lstatPath(partial, st)) {
    const int r = S_ISDIR(st.st_mode) ? rmdir(widePartial, true) : unlink(widePartial);
    if (r != 0) return folderMoveFailure(from, to, L"to remove the partial copy of an earlier move", r);
  }
  std::vector<CopiedEntry> copied;
  const int err = copyFolderTree(src, partial, copied);
  if (err != 0) {
    rmdir(widePartial, true);
    return folderMoveFailure(from, to, L"to copy", moveErrorCode(err, src));
  }
  const int placed = renameRaw(partial, dst, replace);
  if (placed != 0) {
    rmdir(widePartial, true);
    return folderMoveFailure(from, to, L"to rename the copy into place", moveErrorCode(placed, src));
  }
  // Until the folder holding the new name is flushed, a power loss after
  // the source's removal could leave the tree in neither place: on a
  // failure here both copies remain.
  if (const int synced = ZrDurableFolders::sync(folderOf(dst)); synced != 0) {
    return folderMoveFailure(from, to, L"to sync the folder of the copy", zr::systemErrorFromErrno(synced));
  }

  // The copy is in place; now the source goes. Only what was copied is
  // removed, and folders without recursion, so an entry that appeared in the
  // meantime keeps its folder (and is not lost).
  for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
    const int r = it->isFolder ? ::rmdir(it->path.c_str()) : ::unlink(it->path.c_str());
    if (r != 0) {
      return folderMoveFailure(from, to, L"to remove the source", zr::systemErrorFromErrno(errno));
    }
  }
  return 0;
}

int moveFolderBetweenFileSystems(const std::wstring& from, const std::wstring& to, bool replace) {
  // An existing destination is only reached with replace: the folder merges
  // into it.
  struct stat st {};
  if (lstatPath(toSystemPath(to), st)) return mergeFolderBetweenFileSystems(from, to, replace);
  return copyFolderBetweenFileSystems(from, to, replace);
}

int openFailure(const std::wstring& path, int flags, int code) {
  ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
             L"open \"" << path << L"\" with flags " << flags << L" failed with error " << code << L": "
                        << zr::errnoText(code));
  return code;
}

int translateOpenFlags(int flags) {
  int out = 0;
  switch (flags & 0x3) {
    case kOpenWriteOnly:
      out = O_WRONLY;
      break;
    case kOpenReadWrite:
    case kOpenWriteOnly | kOpenReadWrite:
      out = O_RDWR;
      break;
    default:
      out = O_RDONLY;
      break;
  }
  if (flags & kOpenAppend) out |= O_APPEND;
  if (flags & kOpenCreate) out |= O_CREAT;
  if (flags & kOpenTruncate) out |= O_TRUNC;
  if (flags & kOpenExclusive) out |= O_EXCL;
  return out | O_CLOEXEC;
}

}  // namespace

int mkdir(const std::wstring& path, bool createParents) {
  // Linux has no drive letters, so there is no bare-drive case, and names
  // ending in a blank need no special form.
  const std::wstring p = zr::longPathForm(path);
  const std::string narrow = toSystemPath(p);
  if (::mkdir(narrow.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST) return zr::kEexist;
  if (err == ENOENT && createParents) {
    std::wstring parent;
    if (!zr::getParentDirectory(path, parent)) return zr::kErrorFileNotFound;
    const int r = mkdir(parent, true);
    if (r != 0 && r != zr::kEexist) return r;
    if (::mkdir(narrow.c_str(), 0777) == 0) return 0;
    err = errno;
    // Another party created it in between: it is there, as asked.
    if (err == EEXIST) return zr::kEexist;
  }
  const int code = zr::systemErrorFromErrno(err, true);
  ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
             L"mkdir \"" << p << L"\" failed with error " << code << L": " << zr::systemErrorText(code));
  return code;
}

int rmdir(const std::wstring& path, bool recursive) {
  const std::wstring p = zr::longPathForm(path);
  const std::string narrow = toSystemPath(p);
  if (::rmdir(narrow.c_str()) == 0) return 0;
  const int err = errno;
  if (err == ENOENT) return zr::kErrorFileNotFound;
  if ((err == ENOTEMPTY || err == EEXIST) && recursive) {
    // Entries can only go when the folder is writable (and readable to list).
    struct stat st {};
    if (lstatPath(narrow, st) && S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU) {
      ::chmod(narrow.c_str(), (st.st_mode & 07777) | S_IRWXU);
    }
    ZrDirectoryReader reader(path);
    const int c = reader.open();
    if (c != 0) {
      ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
                 L"rmdir \"" << path << L"\" failed in openDirHandle with error " << c << L": " << zr::errnoText(c));
      return c;
    }
    int readError = 0;
    while (reader.next(readError)) {
      // Entries are not followed: a symbolic link to a folder is removed as a link.
      const int r = reader.getStatus().isDirectory() ? rmdir(reader.getFullPath(), true) : unlink(reader.getFullPath());
      if (r != 0) return r;
    }
    reader.close();
    if (::rmdir(narrow.c_str()) == 0) return 0;
    const int code = zr::systemErrorFromErrno(errno);
    ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
               L"rmdir \"" << p << L"\" failed with error " << code << L": " << zr::systemErrorText(code));
    return code;
  }
  int code = zr::systemErrorFromErrno(err);
  struct stat st {};
  if (err == ENOTDIR && lstatPath(narrow, st)) code = zr::kErrorDirectory;  // a file, not a folder
  ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
             L"rmdir \"" << p << L"\" failed with error " << code << L": " << zr::systemErrorText(code));
  return code;
}

int unlink(const std::wstring& path) {
  const std::wstring p = zr::longPathForm(path);
  // A read-only file needs no attribute change here: removal is decided by
  // the folder's permissions.
  if (::unlink(toSystemPath(p).c_str()) == 0) return 0;
  const int code = zr::systemErrorFromErrno(errno);
  ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
             L"unlink \"" << path << L"\" failed with error " << code << L": " << zr::systemErrorText(code));
  return code;
}

int open(const std::wstring& path, ACE_FILE_IO& file, int flags) {
  const std::string narrow = toSystemPath(zr::longPathForm(path));
  const int oflags = translateOpenFlags(flags);
  if (narrow.size() < kAceAddrCapacity) {
    ACE_FILE_Connector connector;
    if (connector.connect(file, ACE_FILE_Addr(narrow.c_str()), nullptr, ACE_Addr::sap_any, 0, oflags, 0666) == -1) {
      return openFailure(path, flags, errno);
    }
    return 0;
  }
  // Too long for the connector's address: open directly.
  const int fd = ::open(narrow.c_str(), oflags, 0666);
  if (fd < 0) return openFailure(path, flags, errno);
  file.set_handle(fd);
  return 0;
}

int copy(const std::wstring& from, const std::wstring& to, bool overwrite, bool createParentDir) {
  if (!overwrite) {
    ZrFileStat st;
    if (ZrFileStat::stat(st, to) == 0) {
      return copyFailure(from, to, ZR_MSG(L": dest exists " << st), zr::kEexist);
    }
  }
  std::wstring parent;
  if (createParentDir && zr::getParentDirectory(to, parent) && !parent.empty()) {
    // Folders made on the way are synced as they are made: the copy renamed
    // into them is durable only if they are.
    const int err = ZrDurableFolders::create(toSystemPath(zr::longPathForm(parent)));
    if (err != 0) {
      const int r = zr::systemErrorFromErrno(err, true);
      return copyFailure(from, to, ZR_MSG(L" in mkdir with error " << r << L": " << zr::errnoText(r)), r);
    }
  }

  ACE_FILE_IO src;
  int r = open(from, src, kOpenReadOnly);
  if (r != 0) {
    return copyFailure(from, to, ZR_MSG(L" in open src with error " << r << L": " << zr::errnoText(r)), r);
  }
  ScopedAceFile srcCloser(src);

  // The new content goes to a temporary file beside the destination and
  // replaces it only when complete and synced: an overwritten destination is
  // exactly the source, and a failure leaves the old destination intact.
  const std::string dst = toSystemPath(zr::longPathForm(to));
  TempFile temp;
  ScopedFd out(createTemporaryBeside(dst, temp));
  if (out.get() < 0) {
    r = errno;
    return copyFailure(from, to, ZR_MSG(L" in open dst with error " << r << L": " << zr::errnoText(r)), r);
  }
  struct stat old {};
  if (::stat(dst.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(out.get(), old.st_mode & 07777);

  const internal::CopyDataResult copied = internal::copyFileData(src.get_handle(), out.get());
  r = copied.error;
  switch (copied.failed) {
    case internal::CopyDataResult::Step::kNone:
      break;
    case internal::CopyDataResult::Step::kRead:
      return copyFailure(
          from, to, ZR_MSG(L" in recv: read " << copied.count << L" with error " << r << L": " << zr::errnoText(r)), r);
    case internal::CopyDataResult::Step::kWrite:
      return copyFailure(from, to,
                         ZR_MSG(L" in send: sent " << copied.written << L" of " << copied.count << L" with error " << r
                                                   << L": " << zr::errnoText(r)),
                         r);
  }
  if (::fsync(out.get()) != 0 || out.closeChecked() != 0) {
    r = errno;
    return copyFailure(from, to, ZR_MSG(L" in sync with error " << r << L": " << zr::errnoText(r)), r);
  }
  r = renameRaw(temp.path(), dst, overwrite);
  if (r == EEXIST) {
    // Created by someone else since the check above: it stays untouched.
    return copyFailure(from, to, L": dest exists", zr::kEexist);
  }
  if (r != 0) {
    const int code = zr::systemErrorFromErrno(r);
    return copyFailure(from, to, ZR_MSG(L" in rename with error " << code << L": " << zr::systemErrorText(code)), code);
  }
  temp.keep();
  // The new name lives in its folder: until that is flushed, a power loss
  // can take the copy (or bring the old destination back) although it was
  // reported done.
  if (const int err = ZrDurableFolders::sync(folderOf(dst)); err != 0) {
    const int code = zr::systemErrorFromErrno(err);
    return copyFailure(from, to, ZR_MSG(L" in sync of the folder with error " << code << L": " << zr::errnoText(err)),
                       code);
  }
  return 0;
}

int move(const std::wstring& from, const std::wstring& to, bool replace, bool createParentDir) {
  std::wstring parent;
  if (createParentDir && zr::getParentDirectory(to, parent) && !parent.empty()) {
    const int r = mkdir(parent, true);
    if (r != 0 && r != zr::kEexist) {
      ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
                 L"move from \"" << from << L"\" to \"" << to << L"\" failed in mkdir with error " << r << L": "
                                 << zr::errnoText(r));
      return r;
    }
  }
  const std::wstring src = zr::longPathForm(from);
  const std::wstring dst = zr::longPathForm(to);
  const int err = renameRaw(toSystemPath(src), toSystemPath(dst), replace);
  if (err == 0) return 0;
  // Another file system (the other "drive"): copy and remove. That road
  // creates missing parents whatever createParentDir says, so a destination
  // whose folder is missing takes it too when its nearest existing ancestor
  // lies on another file system.
  if (err == EXDEV || (err == ENOENT && onOtherFileSystem(toSystemPath(src), toSystemPath(dst)))) {
    return moveBetweenFileSystems(from, to, true, replace);
  }
  const int code = moveErrorCode(err, toSystemPath(src));
  ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
             L"windowsMove src=\"" << src << L"\" dst=\"" << dst << L"\" failed with error " << code << L": "
                                   << zr::systemErrorText(code));
  return code;
}

int moveBetweenFileSystems(const std::wstring& from, const std::wstring& to, bool allowParentCreation, bool replace) {
  std::wstring s = zr::longPathForm(zr::makeAbsolutePath(from));
  std::wstring d = zr::longPathForm(zr::makeAbsolutePath(to));
  zr::removeTrailingSeparator(s);
  zr::removeTrailingSeparator(d);

  std::wstring parent;
  if (!zr::getParentDirectory(d, parent)) {
    ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
               L"windowsMoveBetweenDrives src=\"" << s << L"\" dst=\"" << d << L"\" dst has no parent dir.");
    return zr::kErrorPathNotFound;
  }
  if (parent.empty()) parent = L"/";
  if (!zr::pathExists(parent)) {
    if (!allowParentCreation) {
      ZR_LOG(s_fileOpLog, ZR_LOG_INFO,
             L"windowsMoveBetweenDrives src=\"" << s << L"\" dst=\"" << d
                                                << L"\" parent dir not exist and not allowed to create " << parent);
      return zr::kErrorPathNotFound;
    }
    const int r = mkdir(parent, true);
    if (r != 0 && r != zr::kEexist) {
      ZR_LOG_LOC(s_fileOpLog, ZR_LOG_ERROR,
                 L"windowsMoveBetweenDrives src=\"" << s << L"\" dst=\"" << d << L"\" failed to create parent dir "
                                                    << parent << L" with " << r);
      return r;
    }
  }
  const std::string narrowS = toSystemPath(s);
  if (!isDirectoryNoFollow(narrowS)) return windowsMove(s, d, replace);

  // A folder cannot go into its own tree.
  if (zr::isPathPrefixOf(d, s, L'/', true)) return refuseMove(s, d, zr::kErrorInvalidParameter);
  // Without replace an existing destination is kept, as a rename would.
  struct stat st {};
  if (!replace && lstatPath(toSystemPath(d), st)) return refuseMove(s, d, zr::kErrorAlreadyExists);
  return moveFolderBetweenFileSystems(s, d, replace);
}

int listDirectoryNames(const std::wstring& folder, std::vector<std::wstring>& names) {
  std::wstring path = zr::makeAbsolutePath(folder);
  zr::removeTrailingSeparator(path);
  std::vector<std::string> narrow;
  const int err = readEntryNames(toSystemPath(zr::longPathForm(path)), narrow);
  for (const std::string& name : narrow) names.push_back(zr::fromSystemPath(name));
  return err == 0 ? 0 : zr::systemErrorFromErrno(err);
}

}  // namespace ZrFileOp
