/*
 * Computes a file's Merkle tree hash, either as one stream or in parts on several threads. update
 * cuts the bytes into blocks and hashes each as a leaf, push joins equal subtrees on a stack, and
 * finish folds what is left into the root. For a large file hashInParts gives whole subtrees to
 * separate hashers, then pushes their roots in file order onto this hasher's stack, so the result
 * equals that of the stream. Bytes must therefore reach a hasher in file order.
 */
#include "filehash/zrmerkletreefilehasher.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "buf/zrbuf.h"
#include "filehash/zrhashexception.h"
#include "filehash/zrmerkletreefilehash.h"
#include "platform/zrthread.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "text/zrunicode.h"
#include "url/zrurlhandle.h"

namespace {
namespace merkletreefilehasher {

constexpr wchar_t kThreadName[] = L"ZrMerkleHash";

// The level of the root of a whole subtree of the bytes (a power of two of
// blocks).
int32_t levelOf(int64_t subtreeBytes) {
  // Eight blocks halve to 4, 2 and 1, which gives level 3; a single block is a leaf at level 0.
  int32_t level = 0;
  for (int64_t blocks = subtreeBytes / static_cast<int64_t>(ZrMerkleTreeFileHasher::kBlockSize); blocks > 1;
       blocks >>= 1) {
    ++level;
  }
  return level;
}

}  // namespace merkletreefilehasher
}  // namespace

ZrMerkleTreeFileHasher::ZrMerkleTreeFileHasher(std::unique_ptr<ZrMerkleTreeHashStrategy> strategy,
                                               StrategyFactory threadStrategies, int64_t partedBytes)
    : m_strategy(std::move(strategy)), m_threadStrategies(std::move(threadStrategies)), m_partedBytes(partedBytes) {}

ZrMerkleTreeFileHasher::~ZrMerkleTreeFileHasher() = default;

std::unique_ptr<ZrFileHash> ZrMerkleTreeFileHasher::hash(ZrURLStorageTxn& txn) {
  // Only a file worth parting asks for the processor count (which reads
  // the system's list of processors each time).
  if (m_threadStrategies) {
    const int64_t size = txn.getSize();
    if (size >= m_partedBytes) {
      const unsigned processors = std::thread::hardware_concurrency();
      // hardware_concurrency may return 0 when the count is unknown. That becomes 1, and the file
      // is hashed as a stream.
      const int threads = std::min(kMaximumThreads, static_cast<int>(std::max(1u, processors)));
      if (threads > 1) return hashInParts(txn, size, threads);
    }
  }
  ZrURLHandle& handle = txn.getHandle();
  ZrBuf buffer(static_cast<uint32_t>(kReadSize), true);
  for (;;) {
    checkStop();
    buffer.clear();
    int64_t count;
    {
      ZrBufPosition to(buffer);
      count = handle.read(to, kReadSize);
    }
    if (count < 0) {
      throw ZrHashException("Error reading from URL " + zr::toNarrow(handle.getURL().getLoggableURL()));
    }
    if (count == 0) break;
    ZrBufChunk* chunk = buffer.makeContiguous();
    update(chunk->block.begin(), static_cast<size_t>(count));
  }
  ZrHashBlock root = finish();
  return std::make_unique<ZrMerkleTreeFileHash>(root.bytes.get(), root.length);
}

void ZrMerkleTreeFileHasher::update(const uint8_t* bytes, size_t length) {
  if (length == 0) return;
  m_empty = false;
  if (m_buffered > 0) {
    const size_t take = std::min(length, kBlockSize - m_buffered);
    std::memcpy(m_block + m_buffered, bytes, take);
    m_buffered += take;
    bytes += take;
    length -= take;
    if (m_buffered < kBlockSize) return;
    // Reset before more input is looked at: a full block is hashed at once, so between calls
    // m_buffered stays below kBlockSize. A file that ends on a block boundary thus gets no extra
    // empty leaf in finish.
    m_buffered = 0;
    push(m_strategy->hashLeaf(m_block, kBlockSize), 0);
  }
  while (length >= kBlockSize) {
    push(m_strategy->hashLeaf(bytes, kBlockSize), 0);
    bytes += kBlockSize;
    length -= kBlockSize;
  }
  std::memcpy(m_block, bytes, length);
  m_buffered = length;
}

ZrHashBlock ZrMerkleTreeFileHasher::finish() {
  if (m_buffered > 0) {
    push(m_strategy->hashLeaf(m_block, m_buffered), 0);
    m_buffered = 0;
  } else if (m_empty) {
    // An empty file still needs a root, so it gets one leaf over no bytes.
    push(m_strategy->hashLeaf(nullptr, 0), 0);
  }
  // The last subtree rises a level at a time until it meets its left neighbour. Eleven blocks
  // leave levels 3, 1, 0: the 0 rises to 1 and joins into a 2, the 2 rises to 3 and joins into the
  // root at level 4.
  while (m_stack.size() >= 2) {
    auto [level, hash] = std::move(m_stack.back());
    m_stack.pop_back();
    push(std::move(hash), level + 1);
  }
  ZrHashBlock root = std::move(m_stack.back().second);
  m_stack.clear();
  return root;
}

void ZrMerkleTreeFileHasher::push(ZrHashBlock hash, int32_t level) {
  // Levels on the stack fall strictly from bottom to top, so an equal level on top is the left
  // sibling. For the fourth leaf the stack holds 1, 0: the new 0 joins into a 1, that joins into a
  // 2, and only the 2 remains.
  while (!m_stack.empty() && m_stack.back().first == level) {
    const ZrHashBlock& left = m_stack.back().second;
    hash = m_strategy->hashPair(left.bytes.get(), left.length, hash.bytes.get(), hash.length);
    m_stack.pop_back();
    ++level;
  }
  m_stack.emplace_back(level, std::move(hash));
}

std::unique_ptr<ZrFileHash> ZrMerkleTreeFileHasher::hashInParts(ZrURLStorageTxn& txn, int64_t size, int threads) {
  // Whole subtrees of the largest power of two of bytes that still gives
  // every thread two of them, and the rest, which is hashed to the file's
  // end as the stream would.
  int64_t subtree = kReadSize;
  while (subtree * 2 * 2 * threads <= size) subtree *= 2;
  const int64_t wholeCount = size / subtree;
  const ZrURL url = txn.getHandle().getURL();
  const int64_t start = txn.getOffset();

  std::vector<ZrHashBlock> roots(static_cast<size_t>(wholeCount));
  // Every hasher here gets a strategy of its own, so none is shared between threads. The factory
  // and the stop check may be called from several threads at once.
  ZrMerkleTreeFileHasher rest(m_threadStrategies());
  rest.m_stop = m_stop;
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> failures(static_cast<size_t>(threads));
  // Each thread takes the next part until none is left: the whole subtrees
  // in order, then the rest.
  auto work = [&](int thread) {
    try {
      // fetch_add hands out each part once, so every root slot, and `rest` too, is written by a
      // single thread. The joins below make those writes visible to the caller.
      for (int64_t part; !failed.load(std::memory_order_relaxed) && (part = next.fetch_add(1)) <= wholeCount;) {
        if (part == wholeCount) {
          rest.updateFrom(url, start + part * subtree, -1);
          continue;
        }
        ZrMerkleTreeFileHasher whole(m_threadStrategies());
        whole.m_stop = m_stop;
        whole.updateFrom(url, start + part * subtree, subtree);
        roots[static_cast<size_t>(part)] = whole.finish();
      }
    } catch (...) {
      // An exception leaving a worker's function would end the process. It is kept in the thread's
      // own slot and rethrown after the joins, and the flag keeps the others from starting further
      // parts.
      failures[static_cast<size_t>(thread)] = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> workers;
  for (int thread = 1; thread < threads; ++thread) {
    try {
      workers.emplace_back([&work, thread] {
        zr::setCurrentThreadName(merkletreefilehasher::kThreadName);
        work(thread);
      });
    } catch (const std::system_error&) {
      break;  // fewer threads; the calling thread takes what is left
    }
  }
  work(0);
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }

  // The roots in order, then the rest's stack and its unfinished block.
  const int32_t level = merkletreefilehasher::levelOf(subtree);
  for (ZrHashBlock& root : roots) {
    m_empty = false;
    push(std::move(root), level);
  }
  // These levels descend in file order and continue this stack on the right. The rest is not
  // finished on its own, because its short last block has to be folded in against the whole stack.
  for (auto& [restLevel, restHash] : rest.m_stack) push(std::move(restHash), restLevel);
  if (!rest.m_empty) m_empty = false;
  std::memcpy(m_block, rest.m_block, rest.m_buffered);
  m_buffered = rest.m_buffered;
  ZrHashBlock root = finish();
  return std::make_unique<ZrMerkleTreeFileHash>(root.bytes.get(), root.length);
}

void ZrMerkleTreeFileHasher::updateFrom(const ZrURL& url, int64_t offset, int64_t length) {
  ZrURLHandle handle(url, offset, -1, /*noException=*/true);
  if (!handle.open(ZrURLMode::kRead)) {
    throw ZrHashException("Error reading from URL " + zr::toNarrow(url.getLoggableURL()));
  }
  ZrBuf buffer(static_cast<uint32_t>(kReadSize), true);
  int64_t left = length;
  // A negative length means up to the end of the input. `left` then just runs below zero and is
  // not consulted.
  while (length < 0 || left > 0) {
    checkStop();
    buffer.clear();
    const int64_t want = length < 0 ? kReadSize : std::min(left, kReadSize);
    int64_t count;
    {
      ZrBufPosition to(buffer);
      count = handle.read(to, want);
    }
    // For a subtree of fixed length a short read is an error, since its root would cover fewer
    // blocks than its level claims. When reading to the end, short reads are fine and 0 ends the
    // loop.
    if (count < 0 || (length >= 0 && count != want)) {
      throw ZrHashException("Error reading from URL " + zr::toNarrow(url.getLoggableURL()));
    }
    if (count == 0) break;
    update(buffer.makeContiguous()->block.begin(), static_cast<size_t>(count));
    left -= count;
  }
  handle.close(false);
}

void ZrMerkleTreeFileHasher::checkStop() const {
  if (m_stop && m_stop()) throw ZrHashException("hash stopped");
}
