#pragma once
// The data copy behind ZrFileOp::copy and the copies a move across file
// systems makes. The kernel copies the data in place (copy_file_range, no
// trip through user memory) as far as it will; reads and writes of 1 MiB
// then go on from where it stopped, which is nothing more than one read that
// finds the end when it copied everything. So a copy the file systems refuse
// (different kinds of file system, no support, a source the kernel cannot
// size) still completes, and a failure is reported as the read or the write
// that failed.
//
// Internal to the fs folder; tests replace the kernel's copy through
// setCopyRangeForTest to reach the fallback. Any thread may copy.

#include <sys/types.h>

#include <cstddef>

namespace ZrFileOp::internal {

// Bytes asked of the kernel's copy in one call.
inline constexpr size_t kCopyRangeChunk = 64u << 20;
// Bytes of one read and one write when the kernel does not copy.
inline constexpr size_t kCopyBlock = 1u << 20;

// How a data copy ended: kNone, or the step that failed with its errno,
// the read's result (-1) or the byte count a failed write was given and how
// many of them went out.
struct CopyDataResult {
  enum class Step { kNone, kRead, kWrite };
  Step failed = Step::kNone;
  int error = 0;
  ssize_t count = 0;
  ssize_t written = 0;
};

// Copies everything from the current offset of in to the current offset of
// out (both advance).
CopyDataResult copyFileData(int in, int out);

// The kernel's copy of up to length bytes between the descriptors' offsets:
// the count copied, 0 at the end of the data, or -1 with errno.
using CopyRangeFunction = ssize_t (*)(int in, int out, size_t length);

// Puts f in the place of the kernel's copy (null: the kernel's again);
// returns the one before. For tests.
CopyRangeFunction setCopyRangeForTest(CopyRangeFunction f);

}  // namespace ZrFileOp::internal
