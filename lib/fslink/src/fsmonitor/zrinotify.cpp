/*
 * Keeps inotify directory watches together with a tree of where they sit, so that a watch
 * descriptor can be turned back into a relative path. Entries are linked both ways, by a parent
 * descriptor and a list of children, and the two sides must change together. The tree is guarded
 * by m_lock, which callers of the Locked methods must already hold; m_fd is used outside it.
 * open() comes before addWatch(), and moves and removals then edit the tree.
 */
#include "fsmonitor/zrinotify.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

// The last three flags shape the watch itself: a symlink is not followed, a path that is no
// directory fails, and children already unlinked stop reporting.
const uint32_t ZrInotify::kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                       IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR |
                                       IN_EXCL_UNLINK;

ZrInotify::~ZrInotify() { close(); }

int ZrInotify::open() {
  // Descriptors mean nothing on another inotify instance, so the old table goes with the old fd.
  close();
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return errno;
  m_fd = fd;
  return 0;
}

void ZrInotify::close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  // Declared before the lock, so the old entries are destroyed after it is released.
  std::unordered_map<int, Entry> dropped;
  ZrMutexLock lock(m_lock);
  dropped.swap(m_watches);
}

void ZrInotify::detachLocked(int wd, Entry& entry) {
  if (entry.parent == kNoWatch) return;
  auto parent = m_watches.find(entry.parent);
  if (parent != m_watches.end()) {
    auto& children = parent->second.children;
    children.erase(std::remove(children.begin(), children.end(), wd), children.end());
  }
  entry.parent = kNoWatch;
}

int ZrInotify::addWatch(int parent, const std::string& name, const std::string& path, int& err) {
  err = 0;
  const int wd = inotify_add_watch(m_fd, path.c_str(), kWatchMask);
  if (wd < 0) {
    err = errno;
    return kNoWatch;
  }
  ZrMutexLock lock(m_lock);
  // The kernel returns the same descriptor for a directory already watched, so this may be an
  // existing entry: same place changes nothing, another place relinks it.
  Entry& entry = m_watches[wd];
  if (entry.parent != parent || entry.name != name) {
    // Detached first, so that dropping a replaced subtree cannot erase the entry still referenced
    // here.
    detachLocked(wd, entry);
    if (parent != kNoWatch) dropReplacedLocked(parent, name, wd);
    entry.parent = parent;
    entry.name = parent == kNoWatch ? std::string() : name;
    if (parent != kNoWatch) m_watches[parent].children.push_back(wd);
  }
  return wd;
}

void ZrInotify::dropReplacedLocked(int parent, const std::string& name, int wd) {
  auto it = m_watches.find(parent);
  if (it == m_watches.end()) return;
  // Collected first because eraseSubtreeLocked edits the children list being walked.
  std::vector<int> replaced;
  for (int child : it->second.children) {
    auto c = m_watches.find(child);
    if (child != wd && c != m_watches.end() && c->second.name == name) replaced.push_back(child);
  }
  // The folder that stood there was replaced (an empty folder renamed over
  // while still open keeps its watch until it is closed): its entry would
  // otherwise be found for the name and take the live folder's moves.
  for (int child : replaced) eraseSubtreeLocked(child);
}

int ZrInotify::childWatch(int parent, const std::string& name) {
  ZrMutexLock lock(m_lock);
  auto it = m_watches.find(parent);
  if (it == m_watches.end()) return kNoWatch;
  for (int child : it->second.children) {
    auto c = m_watches.find(child);
    if (c != m_watches.end() && c->second.name == name) return child;
  }
  return kNoWatch;
}

void ZrInotify::moveWatch(int wd, int parent, const std::string& name) {
  ZrMutexLock lock(m_lock);
  auto it = m_watches.find(wd);
  if (it == m_watches.end() || m_watches.count(parent) == 0) return;
  // Descendants refer to wd, not to a path, so relinking this one entry moves the whole subtree.
  detachLocked(wd, it->second);
  dropReplacedLocked(parent, name, wd);
  it->second.parent = parent;
  it->second.name = name;
  m_watches[parent].children.push_back(wd);
}

std::vector<int> ZrInotify::eraseSubtreeLocked(int wd) {
  std::vector<int> erased;
  auto top = m_watches.find(wd);
  if (top == m_watches.end()) return erased;
  detachLocked(wd, top->second);
  std::vector<int> pending{wd};
  while (!pending.empty()) {
    const int next = pending.back();
    pending.pop_back();
    auto it = m_watches.find(next);
    if (it == m_watches.end()) continue;
    // Children are copied out before the erase destroys their list. Watch 1 with children 2 and 3
    // yields 1, 3, 2.
    pending.insert(pending.end(), it->second.children.begin(), it->second.children.end());
    m_watches.erase(it);
    erased.push_back(next);
  }
  return erased;
}

void ZrInotify::removeSubtree(int wd) {
  std::vector<int> erased;
  {
    ZrMutexLock lock(m_lock);
    erased = eraseSubtreeLocked(wd);
  }
  // The entries are already gone, so the IN_IGNORED events this causes find nothing in forget().
  for (int gone : erased) inotify_rm_watch(m_fd, gone);
}

void ZrInotify::forget(int wd) {
  ZrMutexLock lock(m_lock);
  auto it = m_watches.find(wd);
  if (it == m_watches.end()) return;
  // The children's own IN_IGNORED come too; only this entry goes here.
  detachLocked(wd, it->second);
  for (int child : it->second.children) {
    auto c = m_watches.find(child);
    if (c != m_watches.end()) c->second.parent = kNoWatch;
  }
  m_watches.erase(it);
}

bool ZrInotify::relativePath(int wd, std::string& out) {
  out.clear();
  // Points into the table, valid only while the lock is held. With "b" under "a" under a root, the
  // walk collects b, a and the reversed join gives "a/b"; a root gives an empty path and true.
  std::vector<const std::string*> names;
  ZrMutexLock lock(m_lock);
  int at = wd;
  while (true) {
    auto it = m_watches.find(at);
    if (it == m_watches.end()) return false;
    if (it->second.parent == kNoWatch) break;
    names.push_back(&it->second.name);
    at = it->second.parent;
    if (names.size() > m_watches.size()) return false;  // a cycle: never expected
  }
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!out.empty()) out += '/';
    out += **name;
  }
  return true;
}

size_t ZrInotify::watchCount() {
  ZrMutexLock lock(m_lock);
  return m_watches.size();
}

size_t ZrInotify::tableBytes() {
  ZrMutexLock lock(m_lock);
  // Node: next pointer, key, entry, cached hash; plus the bucket array.
  constexpr size_t kNodeBytes = sizeof(void*) + sizeof(int) + sizeof(Entry) + sizeof(size_t);
  size_t bytes = m_watches.bucket_count() * sizeof(void*);
  constexpr size_t kInlineName = 15;
  for (const auto& [wd, entry] : m_watches) {
    bytes += kNodeBytes + entry.children.capacity() * sizeof(int);
    // Short names are taken to live inside the string object; a capacity of 30 adds 31 bytes with
    // the terminator.
    if (entry.name.capacity() > kInlineName) bytes += entry.name.capacity() + 1;
  }
  return bytes;
}

long ZrInotify::maxUserWatches() {
  std::ifstream in(kMaxUserWatchesPath);
  long limit = 0;
  // 0 means the limit could not be read.
  if (!(in >> limit)) return 0;
  return limit;
}
