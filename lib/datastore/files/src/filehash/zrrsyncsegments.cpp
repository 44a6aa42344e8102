#include "filehash/zrrsyncsegments.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/zrthread.h"

std::vector<ZrRsyncSegments::Segment> ZrRsyncSegments::split(int64_t size, int64_t blockLength, int64_t minimumBytes,
                                                             int maximumCount) {
  std::vector<Segment> segments;
  if (size <= 0) return segments;
  const int64_t count =
      std::min<int64_t>(static_cast<int64_t>(std::max(1, maximumCount)), minimumBytes > 0 ? size / minimumBytes : 1);
  if (count <= 1 || blockLength <= 0) {
    segments.push_back({0, size});
    return segments;
  }
  // Nearly equal shares, each rounded up to whole blocks.
  const int64_t share = (size + count - 1) / count;
  const int64_t length = (share + blockLength - 1) / blockLength * blockLength;
  for (int64_t offset = 0; offset < size; offset += length) {
    segments.push_back({offset, std::min(length, size - offset)});
  }
  return segments;
}

int ZrRsyncSegments::usableCount() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : std::min(kMaximumCount, static_cast<int>(processors));
}

void ZrRsyncSegments::runEach(size_t count, const wchar_t* threadName, const std::function<void(size_t)>& run) {
  if (count == 0) return;
  std::vector<std::thread> threads;
  size_t inlineFrom = count;
  for (size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&run, threadName, i] {
        zr::setCurrentThreadName(threadName);
        run(i);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the rest run here, after the first.
      inlineFrom = i;
      break;
    }
  }
  run(0);
  for (size_t i = inlineFrom; i < count; ++i) run(i);
  for (std::thread& thread : threads) thread.join();
}
