#pragma once
// ZrRsyncSegments: how a large file is cut so that several threads can make
// its rsync signature or delta at once. Segments start on block boundaries
// of the signature (every one but the last is a whole number of blocks), so
// the signatures of the segments, joined in order, are the signature of the
// file, and a delta made segment by segment loses only the matches of blocks
// that straddle a boundary.
//
// Thread safety: no state; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class ZrRsyncSegments {
 public:
  // A file is cut only into segments of at least this many bytes: below it,
  // threads cost more than they save.
  static constexpr int64_t kMinimumBytes = int64_t{64} << 20;
  // Segments of one file at most (and never more than the processors).
  static constexpr int kMaximumCount = 4;

  struct Segment {
    int64_t offset = 0;
    int64_t length = 0;
  };

  // The segments of a file of size bytes for blocks of blockLength bytes:
  // as many as fit minimumBytes each, up to maximumCount, of nearly equal
  // length; one segment for the whole file when it is not worth cutting
  // (none for an empty file).
  static std::vector<Segment> split(int64_t size, int64_t blockLength, int64_t minimumBytes = kMinimumBytes,
                                    int maximumCount = usableCount());
  // kMaximumCount, or the processors when there are fewer.
  static int usableCount();
  // Runs run(0) .. run(count - 1): each but the first on a thread of its
  // own named threadName, the first on the calling thread; when no thread
  // can be had, the rest run here after the first. Returns once all ran.
  static void runEach(size_t count, const wchar_t* threadName, const std::function<void(size_t)>& run);
};
