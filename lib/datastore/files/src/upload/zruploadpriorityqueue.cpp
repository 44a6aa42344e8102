/*
 * Keeps paths in upload order: by priority bucket first, then by position within the bucket. An
 * index maps each path to its bucket and its place there, so lookups and removals need no scan,
 * and the two structures must change together. Buckets that run empty stay in the map, which is
 * why the walks in both directions skip them.
 */
#include "upload/zruploadpriorityqueue.h"

#include <iterator>

void ZrUploadPriorityQueue::push(const ZrPath& path, Priority priority, bool toFront) {
  // Removing first makes a repeated push a move, so a path is queued at most once. toFront puts it
  // ahead of its own priority only.
  remove(path);
  const Buckets::iterator bucket = m_buckets.try_emplace(priority).first;
  const Bucket::iterator at =
      toFront ? bucket->second.insert(bucket->second.begin(), path) : bucket->second.insert(bucket->second.end(), path);
  m_index.emplace(path, Position{bucket, at});
}

bool ZrUploadPriorityQueue::remove(const ZrPath& path) {
  const auto found = m_index.find(path);
  if (found == m_index.end()) return false;
  // The bucket entry goes first, since its iterator is stored in the index entry erased next.
  found->second.bucket->second.erase(found->second.at);
  m_index.erase(found);
  return true;
}

std::optional<ZrUploadPriorityQueue::Priority> ZrUploadPriorityQueue::priorityOf(const ZrPath& path) const {
  const auto found = m_index.find(path);
  if (found == m_index.end()) return std::nullopt;
  return found->second.bucket->first;
}

std::optional<ZrUploadPriorityQueue::Entry> ZrUploadPriorityQueue::front() const {
  for (const auto& [priority, bucket] : m_buckets) {
    if (!bucket.empty()) return Entry{bucket.front(), priority};
  }
  return std::nullopt;
}

// Empty both for an unknown path and for the final one. With a and b in one bucket and c in a
// later one, b is followed by c.
std::optional<ZrPath> ZrUploadPriorityQueue::next(const ZrPath& path) const {
  const auto found = m_index.find(path);
  if (found == m_index.end()) return std::nullopt;
  Buckets::const_iterator bucket = found->second.bucket;
  Bucket::const_iterator at = std::next(Bucket::const_iterator(found->second.at));
  if (at != bucket->second.end()) return *at;
  for (++bucket; bucket != m_buckets.end(); ++bucket) {
    if (!bucket->second.empty()) return bucket->second.front();
  }
  return std::nullopt;
}

std::optional<ZrPath> ZrUploadPriorityQueue::previous(const ZrPath& path) const {
  const auto found = m_index.find(path);
  if (found == m_index.end()) return std::nullopt;
  Buckets::const_iterator bucket = found->second.bucket;
  const Bucket::const_iterator at = found->second.at;
  if (at != bucket->second.begin()) return *std::prev(at);
  // Stepping back stops at the first bucket, and the nearest filled one gives its back entry,
  // mirroring next.
  while (bucket != m_buckets.begin()) {
    --bucket;
    if (!bucket->second.empty()) return bucket->second.back();
  }
  return std::nullopt;
}

std::optional<ZrPath> ZrUploadPriorityQueue::last() const {
  for (auto bucket = m_buckets.rbegin(); bucket != m_buckets.rend(); ++bucket) {
    if (!bucket->second.empty()) return bucket->second.back();
  }
  return std::nullopt;
}
