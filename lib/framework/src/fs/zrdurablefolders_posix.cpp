#include "fs/zrdurablefolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "fs/zrsynccoalescer.h"
#include "platform/zrmutex.h"

namespace {

// The mode new folders are made with, before the umask.
constexpr mode_t kDurableFolderMode = 0777;
// Where a replacing write puts its bytes until they are synced.
constexpr char kDurablePartialSuffix[] = ".partial";

ZrMutex g_durableObserverLock;
ZrDurableFolders::SyncObserver g_durableObserver ZR_GUARDED_BY(g_durableObserverLock);

ZrDurableFolders::SyncObserver durableObserver() {
  ZrMutexLock lock(g_durableObserverLock);
  return g_durableObserver;
}

// The folder holding path ("/" for a top-level name, "." for a bare name).
std::string durableParentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent.empty() ? std::string("/") : parent;
}

// 0 when path is a folder, ENOENT when nothing is there, ENOTDIR when
// something else is, else the errno value of stat.
int durableFolderState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Flushes the folder's entries once and shows the folder to the observer.
int flushFolder(const std::string& folder) {
  int err = 0;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    if (::fsync(fd) != 0) err = errno;
    ::close(fd);
  }
  if (const ZrDurableFolders::SyncObserver observer = durableObserver()) observer(folder);
  return err;
}

// Shares the syncs of one folder among the writers that ask at once; never
// destroyed (writers may sync while the process exits).
ZrSyncCoalescer& folderSyncs() {
  static ZrSyncCoalescer* const s_syncs = new ZrSyncCoalescer();
  return *s_syncs;
}

}  // namespace

namespace ZrDurableFolders {

int create(const std::string& folder) {
  if (folder.empty()) return ENOENT;
  // The missing folders, deepest first, up to the first one that exists.
  std::vector<std::string> missing;
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  int state = durableFolderState(path);
  while (state == ENOENT) {
    missing.push_back(path);
    const std::string parent = durableParentOf(path);
    if (parent == path) break;
    path = parent;
    state = durableFolderState(path);
  }
  if (missing.empty()) return state;
  if (state != 0) return state;
  const std::string existing = path;

  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kDurableFolderMode) != 0) {
      const int err = errno;
      // Another party made it in between: it is there, as asked.
      if (err != EEXIST || durableFolderState(*it) != 0) return err;
    }
  }
  // Each new entry is durable once the folder holding it is synced: the
  // existing folder holds the topmost, each new folder the next.
  int result = sync(existing);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const int err = sync(*it);
    if (result == 0) result = err;
  }
  return result;
}

int sync(const std::string& folder) {
  return folderSyncs().sync(folder, [&folder] { return flushFolder(folder); });
}

int writeFile(const std::string& file, const std::string& text, mode_t mode) {
  const std::string partial = file + kDurablePartialSuffix;
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  size_t done = 0;
  int err = 0;
  while (done < text.size() && err == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(partial.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(partial.c_str());
    return err;
  }
  return sync(durableParentOf(file));
}

SyncObserver setSyncObserver(SyncObserver observer) {
  ZrMutexLock lock(g_durableObserverLock);
  std::swap(g_durableObserver, observer);
  return observer;
}

}  // namespace ZrDurableFolders
