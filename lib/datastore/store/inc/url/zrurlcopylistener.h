#pragma once
// ZrURLCopyListener: what a URL-to-URL copy (ZrURLHandle::copy) asks of the
// one who wants to follow it: the size of the chunks it moves, after how many
// chunks it reports, and the report itself.
//
// Thread safety: called on the copying thread only.

#include <cstdint>

class ZrURLCopyListener {
 public:
  static constexpr uint32_t kDefaultChunkSize = 1048576;

  virtual ~ZrURLCopyListener() = default;
  // Bytes per chunk (1 MiB by default).
  virtual uint32_t getChunkSize() { return kDefaultChunkSize; }
  // A report is made after every this many chunks (at least 1).
  virtual uint32_t getProgressInterval() { return 1; }
  // Bytes copied so far and the source's total size (-1 when unknown).
  virtual void progress(int64_t copied, int64_t total) = 0;
};
