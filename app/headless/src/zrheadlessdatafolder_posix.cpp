/*
 * Makes a client's private folder, takes its lock, and reads and replaces its small state file.
 * prepare comes before lock, since the lock file lies in the folder it makes. Both setters rewrite
 * the whole file from the values in memory, so readState has to run before the first of them, or
 * the ids kept by an earlier run would drop out of the file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "zrheadlessdatafolder.h"
#include "zrheadlessoptions.h"

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Makes the folder when missing and keeps it the user's alone; false with
// error set on failure.
bool makePrivateFolder(const std::string& path, std::string& error) {
  // Only the last part of the path is made, so its parent must exist. EEXIST is not a failure yet:
  // the check below decides whether what is there will do.
  if (::mkdir(path.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
    error = "cannot make " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path is refused even when it leads to
  // a folder.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = path + " is not a folder";
    return false;
  }
  // A folder from before may be wider: 0755 differs from 0700 and is narrowed.
  if ((st.st_mode & 0777) != kPrivateFolderMode) (void)::chmod(path.c_str(), kPrivateFolderMode);
  return true;
}

}  // namespace

ZrHeadlessDataFolder::ZrHeadlessDataFolder(std::string path) : m_path(std::move(path)) {}

ZrHeadlessDataFolder::~ZrHeadlessDataFolder() {
  // Closing the descriptor drops the flock; the lock file itself stays on disk.
  if (m_lockFd >= 0) ::close(m_lockFd);
}

bool ZrHeadlessDataFolder::prepare(std::string& error) {
  if (!makePrivateFolder(m_path, error)) return false;
  // The client library keeps its databases and stored files in a folder of
  // its own, which it makes.
  return makePrivateFolder(sub(kLogFolderName), error);
}

bool ZrHeadlessDataFolder::lock() {
  const std::string file = sub(kLockFileName);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return false;
  // LOCK_NB returns at once instead of waiting for the holder. The kernel drops the lock when its
  // holder dies, so a lock file left by a killed run does not block the next one.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  m_lockFd = fd;
  return true;
}

void ZrHeadlessDataFolder::readState() {
  std::ifstream in(sub(kStateFileName));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::string id;
    fields >> key >> id;
    if (key == kWorkspaceKey) {
      m_workspaceId = id;
    } else if (key == kRootKey) {
      std::string folder;
      // The rest of the line is the folder, so a path with spaces stays whole: "root /zr/7
      // /home/me/My Files" gives "/home/me/My Files".
      std::getline(fields >> std::ws, folder);
      // A run before folder paths lost their trailing slashes may have kept
      // "/home/me/Sync/".
      if (!folder.empty()) m_roots[ZrHeadlessOptions::folderKey(folder)] = id;
    }
  }
}

std::string ZrHeadlessDataFolder::rootIdOf(const std::string& folder) const {
  const auto found = m_roots.find(folder);
  return found != m_roots.end() ? found->second : std::string();
}

bool ZrHeadlessDataFolder::setWorkspaceId(const std::string& id, std::string& error) {
  m_workspaceId = id;
  return writeState(error);
}

bool ZrHeadlessDataFolder::setRootId(const std::string& folder, const std::string& id, std::string& error) {
  m_roots[folder] = id;
  return writeState(error);
}

bool ZrHeadlessDataFolder::writeState(std::string& error) {
  std::string text;
  if (!m_workspaceId.empty()) text += std::string(kWorkspaceKey) + " " + m_workspaceId + "\n";
  for (const auto& [folder, id] : m_roots) text += std::string(kRootKey) + " " + id + " " + folder + "\n";
  const std::string file = sub(kStateFileName);
  const std::string temporary = file + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  bool written = fd >= 0;
  // write may take fewer bytes than offered: after 10 of 30 the next call starts at byte 10. An
  // interrupted call is repeated.
  for (size_t at = 0; written && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  // The bytes must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  written = written && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    error = "cannot write " + file + ": " + std::strerror(errno);
    return false;
  }
  // The rename itself survives a crash once the folder is synced.
  const int dir = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}
