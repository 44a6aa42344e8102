#include "fs/zrstaletemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* staleTemporariesLog() {
  static ZrLogger* const logger = zrGetLogger(L"framework.fileop");
  return logger;
}

// The most digits of a counter (a 64-bit value) and of the hex suffix.
constexpr size_t kStaleMaxCounterDigits = 20;
constexpr size_t kStaleMaxHexDigits = 16;
// Enough of the start of a /proc stat file to hold the id, the command (at
// most 16 bytes, in parentheses) and the state after it.
constexpr size_t kStaleStatBytes = 512;

bool staleIsDigit(char c) { return c >= '0' && c <= '9'; }
bool staleIsLowerHex(char c) { return staleIsDigit(c) || (c >= 'a' && c <= 'f'); }

// The length of the run of characters at the start of text that pass.
template <typename Pass>
size_t staleRun(std::string_view text, Pass pass) {
  size_t n = 0;
  while (n < text.size() && pass(text[n])) ++n;
  return n;
}

// The state letter of a /proc stat file (the field after the command's
// closing parenthesis), or 0 when it cannot be read.
char staleProcessState(const std::string& statPath) {
  const int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[kStaleStatBytes];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view line(text, static_cast<size_t>(n));
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size() || line[close + 1] != ' ') return 0;
  return line[close + 2];
}

// Whether every thread of the process has ended (a zombie not yet reaped,
// or dead): a process whose first thread has ended while others still run
// shows "Z" for its id, so each thread is looked at.
bool staleAllThreadsEnded(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  size_t threads = 0;
  bool ended = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++threads;
    const char state = staleProcessState(tasks + "/" + entry->d_name + "/stat");
    // A thread that went between the listing and the read has ended too.
    if (state != 0 && state != 'Z' && state != 'X') {
      ended = false;
      break;
    }
  }
  ::closedir(dir);
  return ended && threads > 0;
}

// Removes the stale temporaries of the open folder dirFd (path for the log
// lines), and the files partial accepts, entering its subfolders up to the
// depth; closes dirFd.
size_t staleSweepFolder(int dirFd, const std::string& path, int depth,
                        const ZrStaleTemporaries::IsStalePartial& partial) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dirFd);
    ZR_LOG(staleTemporariesLog(), ZR_LOG_ERROR,
           L"stale temporaries: cannot read folder " << zr::fromSystemPath(path) << L": error " << err);
    return 0;
  }
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = path + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (depth >= ZrStaleTemporaries::kMaxDepth) continue;
      const int childFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd >= 0) removed += staleSweepFolder(childFd, child, depth + 1, partial);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const int pid = ZrStaleTemporaries::writerOf(name);
    const bool temporary = pid != 0 && ZrStaleTemporaries::isGone(pid);
    if (!temporary && !(pid == 0 && partial && partial(child, name))) continue;
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      const int err = errno;
      ZR_LOG(staleTemporariesLog(), ZR_LOG_ERROR,
             L"Could not remove stale temporary " << zr::fromSystemPath(child) << L": error " << err);
      continue;
    }
    ++removed;
    if (temporary) {
      ZR_LOG(staleTemporariesLog(), ZR_LOG_INFO,
             L"Removed stale temporary " << zr::fromSystemPath(child) << L" of ended process " << pid << L" ("
                                         << st.st_size << L" bytes)");
    } else {
      ZR_LOG(staleTemporariesLog(), ZR_LOG_INFO,
             L"Removed stale partial file " << zr::fromSystemPath(child) << L" (" << st.st_size << L" bytes)");
    }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

namespace ZrStaleTemporaries {

int writerOf(std::string_view name) {
  constexpr std::string_view prefix = kPrefix;
  if (name.substr(0, prefix.size()) != prefix) return 0;
  std::string_view rest = name.substr(prefix.size());

  // The pid: positive, no leading zero, within an int.
  const size_t pidDigits = staleRun(rest, staleIsDigit);
  if (pidDigits == 0 || rest[0] == '0') return 0;
  int64_t pid = 0;
  for (size_t i = 0; i < pidDigits; ++i) {
    pid = pid * 10 + (rest[i] - '0');
    if (pid > INT_MAX) return 0;
  }
  rest.remove_prefix(pidDigits);

  // "-" and the counter.
  if (rest.empty() || rest[0] != '-') return 0;
  rest.remove_prefix(1);
  const size_t counterDigits = staleRun(rest, staleIsDigit);
  if (counterDigits == 0 || counterDigits > kStaleMaxCounterDigits) return 0;
  rest.remove_prefix(counterDigits);
  if (rest.empty()) return static_cast<int>(pid);

  // Optionally "-" and the hex suffix, ending the name.
  if (rest[0] != '-') return 0;
  rest.remove_prefix(1);
  const size_t hexDigits = staleRun(rest, staleIsLowerHex);
  if (hexDigits == 0 || hexDigits > kStaleMaxHexDigits || hexDigits != rest.size()) return 0;
  return static_cast<int>(pid);
}

bool isGone(int pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // A zombie still answers kill, but writes nothing any more.
  return staleAllThreadsEnded(pid);
}

size_t removeIn(const std::wstring& folder, const IsStalePartial& partial) {
  const std::string path = zr::toSystemPath(folder);
  // The folder itself is the owner's and may be reached through a link;
  // links below it are not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A folder not made yet holds nothing.
    if (err != ENOENT) {
      ZR_LOG(staleTemporariesLog(), ZR_LOG_ERROR,
             L"stale temporaries: cannot open folder " << folder << L": error " << err);
    }
    return 0;
  }
  return staleSweepFolder(fd, path, 0, partial);
}

}  // namespace ZrStaleTemporaries
