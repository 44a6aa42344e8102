#pragma once
// ZrInotify: one inotify instance (its descriptor, closed with the object)
// and the table of its watches: which folder each watch descriptor stands
// for, as a tree of (parent watch, name) entries, so that a folder moved
// within the watched tree is one entry changed and a folder moved out is one
// subtree removed.
//
// Watches never follow symbolic links (IN_DONT_FOLLOW) and only take
// folders (IN_ONLYDIR). Names are the bytes the kernel reports, kept in
// their real case.
//
// The limit on watches is the user's, shared by every program:
// /proc/sys/fs/inotify/max_user_watches. Adding a watch beyond it fails
// with ENOSPC; the caller decides what that means.
//
// Thread safety: the table has a lock of its own; every operation may be
// called from any thread. The descriptor is opened and closed by the owner
// while no other thread uses it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrInotify {
 public:
  // Changes of names and contents in the folder, the close of a file
  // opened for writing, and the folder's own end.
  static const uint32_t kWatchMask;
  static constexpr int kNoWatch = -1;
  static constexpr char kMaxUserWatchesPath[] = "/proc/sys/fs/inotify/max_user_watches";

  ZrInotify() = default;
  virtual ~ZrInotify();
  ZrInotify(const ZrInotify&) = delete;
  ZrInotify& operator=(const ZrInotify&) = delete;

  // Opens a new instance (non-blocking, close-on-exec); 0 or the errno.
  int open() ZR_EXCLUDES(m_lock);
  // Closes the descriptor and empties the table.
  void close() ZR_EXCLUDES(m_lock);
  int fd() const { return m_fd; }

  // Watches the folder at path, known as name inside the folder of parent
  // (kNoWatch and any name for the root). Returns the watch descriptor, or
  // kNoWatch with the errno in err. A folder already watched keeps its
  // descriptor and takes the new place; a watch left at that place by a
  // folder no longer there is forgotten.
  // Virtual so a test can refuse watches as a full system would.
  virtual int addWatch(int parent, const std::string& name, const std::string& path, int& err) ZR_EXCLUDES(m_lock);
  // The watch of the folder name inside parent's folder; kNoWatch when none.
  int childWatch(int parent, const std::string& name) ZR_EXCLUDES(m_lock);
  // The folder of wd was moved to name inside parent's folder (a watch
  // left there by the folder it replaced is forgotten).
  void moveWatch(int wd, int parent, const std::string& name) ZR_EXCLUDES(m_lock);
  // Removes the watches of the folder of wd and of everything below it.
  void removeSubtree(int wd) ZR_EXCLUDES(m_lock);
  // The kernel dropped wd (its folder is gone): forgets it and its subtree.
  void forget(int wd) ZR_EXCLUDES(m_lock);
  // The path of wd's folder relative to the root ("" for the root); false
  // when wd is not in the table.
  bool relativePath(int wd, std::string& out) ZR_EXCLUDES(m_lock);

  size_t watchCount() ZR_EXCLUDES(m_lock);
  // The table's heap bytes, counted from its entries (an estimate).
  size_t tableBytes() ZR_EXCLUDES(m_lock);

  // The system's watch limit; 0 when it cannot be read.
  static long maxUserWatches();

 private:
  struct Entry {
    int parent = kNoWatch;
    std::string name;
    std::vector<int> children;
  };

  void detachLocked(int wd, Entry& entry) ZR_REQUIRES(m_lock);
  // Erases the entries, other than wd, that stand for name inside parent's
  // folder, with their subtrees: wd's folder now stands there.
  void dropReplacedLocked(int parent, const std::string& name, int wd) ZR_REQUIRES(m_lock);
  // Erases the subtree of wd from the table and returns its descriptors.
  std::vector<int> eraseSubtreeLocked(int wd) ZR_REQUIRES(m_lock);

  int m_fd = -1;
  ZrMutex m_lock;
  std::unordered_map<int, Entry> m_watches ZR_GUARDED_BY(m_lock);
};
