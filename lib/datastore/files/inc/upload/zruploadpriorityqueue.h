#pragma once
// ZrUploadPriorityQueue: the order in which the upload queue hands out
// versions. Each version path sits in the bucket of its priority, a list;
// the queue runs from the highest priority down and, within a bucket, in
// list order. A path is held at most once: pushing it again moves it.
// Buckets are made on first use and kept (possibly empty) for the life of
// the queue, so a priority's place never has to be found again. An index
// from path to bucket and list position makes every lookup by path a map
// search.
//
// Thread safety: none; the upload queue guards it with its queue lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>

#include "util/zrpath.h"

class ZrUploadPriorityQueue {
 public:
  using Priority = uint32_t;

  struct Entry {
    ZrPath path;
    Priority priority = 0;
  };

  ZrUploadPriorityQueue() = default;
  ZrUploadPriorityQueue(const ZrUploadPriorityQueue&) = delete;
  ZrUploadPriorityQueue& operator=(const ZrUploadPriorityQueue&) = delete;

  // Takes out an earlier entry of the path, then appends it to the bucket of
  // the priority, or puts it at that bucket's head when toFront is set.
  void push(const ZrPath& path, Priority priority, bool toFront);
  // Takes out the path's entry; false when there was none.
  bool remove(const ZrPath& path);
  bool contains(const ZrPath& path) const { return m_index.count(path) != 0; }
  // The priority the path is queued with; none when it is not queued.
  std::optional<Priority> priorityOf(const ZrPath& path) const;

  // The first path of the highest non-empty bucket; none when empty.
  std::optional<Entry> front() const;
  // The path after the given one in queue order; none at the end or when
  // the path is not queued.
  std::optional<ZrPath> next(const ZrPath& path) const;
  // The path before the given one in queue order; none at the front or when
  // the path is not queued.
  std::optional<ZrPath> previous(const ZrPath& path) const;
  // The last path of the lowest non-empty bucket; none when empty.
  std::optional<ZrPath> last() const;

  size_t size() const { return m_index.size(); }
  bool empty() const { return m_index.empty(); }

 private:
  using Bucket = std::list<ZrPath>;
  // Highest priority first.
  using Buckets = std::map<Priority, Bucket, std::greater<Priority>>;
  struct Position {
    Buckets::iterator bucket;
    Bucket::iterator at;
  };

  Buckets m_buckets;
  std::map<ZrPath, Position> m_index;
};
