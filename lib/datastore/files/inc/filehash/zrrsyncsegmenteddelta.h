#pragma once
// ZrRsyncSegmentedDelta: the rsync delta of a large file against a
// signature, made by several threads at once, for the client's half of
// differential sync. The file is cut into segments on the signature's block
// boundaries (ZrRsyncSegments); each thread runs the library's delta job over
// one segment, with a signature set of its own, and the segments' deltas are
// joined in order into one delta: the first one's header, the commands of
// all, the last one's end. A patch replays it as it would the delta of one
// job, since copies name offsets in the basis and literals carry their
// bytes; only a block that straddles a boundary travels as literal bytes.
// A file too small to be cut gets the delta of one ZrRsyncDeltaGenerator.
//
// The first segment writes to the output as it goes; a later one keeps its
// delta in memory until the ones before it are written, and once it holds
// heldBytes it waits for its turn, so a file that changed throughout costs
// at most that much memory a segment and is then made about one segment at
// a time.
//
// Failures throw what the single generator and its driver throw
// (ZrIoException for the input, ZrFileProcessingException for the job and
// the output, ZrInvalidRsyncSignature for the signature); the output is
// then closed with abort, so a failed delta is never completed as a file.
//
// Thread safety: write blocks the calling thread, which makes the first
// segment, until the delta is written; each other segment's thread touches
// only its own input handle, job and signature set, and the output while it
// is that segment's turn.

#include <cstddef>
#include <cstdint>

#include "filehash/zrrsyncsegments.h"

class ZrURL;
class ZrURLHandle;

class ZrRsyncSegmentedDelta {
 public:
  // Bytes of delta a later segment keeps before it waits for its turn.
  static constexpr size_t kHeldBytes = size_t{16} << 20;

  // Writes the delta of the size bytes of the file at input against the
  // signature file at signature to output, which it opens for writing and
  // closes (see above).
  static void write(const ZrURL& signature, const ZrURL& input, int64_t size, ZrURLHandle& output,
                    int64_t minimumSegmentBytes = ZrRsyncSegments::kMinimumBytes, size_t heldBytes = kHeldBytes);
};
