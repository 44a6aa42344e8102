#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "zrfileopdatacopy.h"

namespace ZrFileOp::internal {

namespace {

ssize_t kernelCopyRange(int in, int out, size_t length) {
  return ::copy_file_range(in, nullptr, out, nullptr, length, 0);
}

std::atomic<CopyRangeFunction> s_copyRange{kernelCopyRange};

// The first read after the kernel's copy, which mostly only finds the end.
constexpr size_t kProbeBlock = 4096;

// Lets the kernel copy until it reports the end of the data or stops.
void copyInKernel(int in, int out) {
  const CopyRangeFunction copyRange = s_copyRange.load(std::memory_order_relaxed);
  for (;;) {
    const ssize_t n = copyRange(in, out, kCopyRangeChunk);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

ssize_t readSome(int fd, char* data, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, data, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Writes all n bytes (short writes continue). Returns the count written; on
// an error fewer, with errno set.
ssize_t writeAll(int fd, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return static_cast<ssize_t>(done);
    }
    if (w == 0) {
      errno = ENOSPC;
      return static_cast<ssize_t>(done);
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

CopyDataResult copyFileData(int in, int out) {
  CopyDataResult result;
  copyInKernel(in, out);
  // Reads take over where the kernel stopped. Where it reached the end the
  // first read finds it (the kernel's end may not be one: some file systems
  // copy nothing from files they cannot size); a refusal or a failure of the
  // kernel's copy is met again, and reported, as a failed read or write.
  char probe[kProbeBlock];
  std::unique_ptr<char[]> buffer;
  char* data = probe;
  size_t size = sizeof probe;
  for (;;) {
    const ssize_t n = readSome(in, data, size);
    if (n == 0) return result;
    if (n < 0) {
      result.failed = CopyDataResult::Step::kRead;
      result.error = errno;
      result.count = n;
      return result;
    }
    const ssize_t w = writeAll(out, data, static_cast<size_t>(n));
    if (w != n) {
      result.failed = CopyDataResult::Step::kWrite;
      result.error = errno;
      result.count = n;
      result.written = w;
      return result;
    }
    if (!buffer) {
      buffer = std::make_unique_for_overwrite<char[]>(kCopyBlock);
      data = buffer.get();
      size = kCopyBlock;
    }
  }
}

CopyRangeFunction setCopyRangeForTest(CopyRangeFunction f) { return s_copyRange.exchange(f ? f : kernelCopyRange); }

}  // namespace ZrFileOp::internal
