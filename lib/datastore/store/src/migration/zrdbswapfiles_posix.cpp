/*
 * Checks, removes and renames database files and folders, and makes changes last through a crash
 * by calling fsync on what changed and on the folder that holds its name. Paths arrive as wide
 * strings and are converted for the system calls. A step that fails ends in throwFileError, so a
 * normal return from a changing call means that its syncs succeeded too.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "migration/zrdbswapfiles.h"
#include "text/zrunicode.h"

namespace {

// Throws the failed operation with its path, logged through log.
[[noreturn]] void throwFileError(ZrLogger* log, int error, const wchar_t* operation, const std::string& path) {
  if (error == 0) error = EIO;
  ZR_THROW(log, ZrFileException(error, ZR_MSG(operation << L" failed for " << zr::fromSystemPath(path)
                                                        << L" with error " << error)));
}

// Closes a descriptor when it leaves scope.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int fd) : m_fd(fd) {}
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  ~ScopedDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Syncs one file or folder (not following a final link); 0 or errno.
int syncEntry(const std::string& path, bool directory) {
  // With O_NOFOLLOW, open fails on a final link instead of syncing what the link points to.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0);
  ScopedDescriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return errno;
  // The result is taken before the destructor of fd runs close, which could overwrite errno.
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// A bare name has no parent part and lives in the current folder: "/data/db" gives "/data", "db"
// gives ".".
std::string parentOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

void syncOrThrow(ZrLogger* log, const std::string& path, bool directory) {
  const int error = syncEntry(path, directory);
  if (error != 0) throwFileError(log, error, L"fsync", path);
}

}  // namespace

// lstat looks at the link itself, so a dangling link still exists here. ENOTDIR also means absent:
// for "a/b" it says that "a" is not a folder.
bool ZrDbSwapFiles::exists(const std::wstring& path, ZrLogger* log) {
  struct stat st {};
  const std::string name = zr::toSystemPath(path);
  if (::lstat(name.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throwFileError(log, errno, L"lstat", name);
}

bool ZrDbSwapFiles::isDirectory(const std::wstring& path, ZrLogger* log) {
  struct stat st {};
  const std::string name = zr::toSystemPath(path);
  if (::lstat(name.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throwFileError(log, errno, L"lstat", name);
}

void ZrDbSwapFiles::remove(const std::wstring& path, ZrLogger* log) {
  const std::string name = zr::toSystemPath(path);
  std::error_code error;
  // remove_all reports no error for a path that is already gone, and it deletes links rather than
  // their targets.
  std::filesystem::remove_all(name, error);
  if (error) throwFileError(log, error.value(), L"remove", name);
  syncOrThrow(log, parentOf(name), true);
}

void ZrDbSwapFiles::moveDurably(const std::wstring& from, const std::wstring& to, ZrLogger* log) {
  const std::string source = zr::toSystemPath(from);
  const std::string target = zr::toSystemPath(to);
  if (::rename(source.c_str(), target.c_str()) != 0) throwFileError(log, errno, L"rename", source);
  // From here on a throw no longer means that nothing moved: the rename stands even if a later
  // sync fails.
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) throwFileError(log, errno, L"lstat", target);
  if (!S_ISLNK(st.st_mode)) syncOrThrow(log, target, S_ISDIR(st.st_mode));
  const std::string targetParent = parentOf(target);
  syncOrThrow(log, targetParent, true);
  const std::string sourceParent = parentOf(source);
  // Within one folder a single sync covers both the new name and the loss of the old one.
  if (sourceParent != targetParent) syncOrThrow(log, sourceParent, true);
}

void ZrDbSwapFiles::syncTree(const std::wstring& path, ZrLogger* log) {
  const std::string root = zr::toSystemPath(path);
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(root, error);
  if (error) throwFileError(log, error.value(), L"list", root);
  // A failed increment sets error and makes the iterator equal to end, so the check after the loop
  // tells a broken walk from a finished one.
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) throwFileError(log, error.value(), L"list", root);
    const std::filesystem::file_status status = it->symlink_status(error);
    if (error) throwFileError(log, error.value(), L"stat", it->path().string());
    if (std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status)) {
      syncOrThrow(log, it->path().string(), std::filesystem::is_directory(status));
    }
  }
  if (error) throwFileError(log, error.value(), L"list", root);
  // The iterator does not visit the root itself, so it is synced separately.
  syncOrThrow(log, root, isDirectory(path, log));
}
