#pragma once
// ZrMerkleTreeFileHasher: the Merkle-tree hash of a version's contents. The
// contents are cut into blocks of 1024 bytes (the last one may be shorter;
// an empty input is one empty block); each block's hash is a leaf; a pair of
// equal-height subtrees is joined by hashing the left root followed by the
// right root. An unpaired right subtree is carried up unchanged until it
// meets a left subtree of its height, so contents of 1 to 1024 bytes hash to
// the plain leaf hash of their bytes.
//
// The contents are streamed: one read buffer of kReadSize bytes, one block
// and one node per tree level are held at a time (a stack that counts the
// blocks like a binary counter). The hasher owns its strategy.
//
// Given a factory of strategies, hash reads contents of kPartedBytes or more
// on several threads at once: the file is cut into whole subtrees (a power
// of two of blocks, aligned on their size) and what is left after them; each
// part is hashed by one thread with a strategy of its own, and the parts'
// roots are joined in order as the stream would have joined them, so the
// root is the same.
//
// Thread safety: one thread; a hasher serves one hash call (its further
// threads, if any, are joined before hash returns).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "filehash/zrfilehasher.h"
#include "filehash/zrmerkletreehashstrategy.h"

class ZrURL;

class ZrMerkleTreeFileHasher : public ZrFileHasher {
 public:
  // Bytes of a leaf block.
  static constexpr size_t kBlockSize = 1024;
  // Bytes asked of the URL handle per read (1 MiB).
  static constexpr int64_t kReadSize = int64_t{1} << 20;

  // Contents hashed in parts on several threads from this size on.
  static constexpr int64_t kPartedBytes = int64_t{64} << 20;
  // Threads of one hash at most (and never more than the processors).
  static constexpr int kMaximumThreads = 4;

  // Makes the strategy of one further thread.
  using StrategyFactory = std::function<std::unique_ptr<ZrMerkleTreeHashStrategy>()>;

  // Hashes in parts from partedBytes on when given threadStrategies.
  explicit ZrMerkleTreeFileHasher(std::unique_ptr<ZrMerkleTreeHashStrategy> strategy,
                                  StrategyFactory threadStrategies = {}, int64_t partedBytes = kPartedBytes);
  ~ZrMerkleTreeFileHasher() override;

  // Asked between reads of hash: true stops the hash, which then throws
  // ZrHashException "hash stopped" (for a hash whose result is no longer
  // wanted).
  void setStop(std::function<bool()> stop) { m_stop = std::move(stop); }

  // A new ZrMerkleTreeFileHash holding the root. A read failure throws
  // ZrHashException "Error reading from URL <url>", so a short read never
  // yields the hash of part of the contents.
  std::unique_ptr<ZrFileHash> hash(ZrURLStorageTxn& txn) override;

  // The steps of hash, for callers that hold the contents in memory: feed
  // the bytes in any split, then close the tree for the root.
  void update(const uint8_t* bytes, size_t length);
  ZrHashBlock finish();

 private:
  // Adds a subtree root of the level, joining equal-level roots below it.
  void push(ZrHashBlock hash, int32_t level);
  // hash for contents of size bytes from the transaction's offset, in parts
  // on threads (see above).
  std::unique_ptr<ZrFileHash> hashInParts(ZrURLStorageTxn& txn, int64_t size, int threads);
  // Feeds the bytes of the file at url from offset: length of them, or all
  // to its end for a length below 0. Throws ZrHashException on a short read.
  void updateFrom(const ZrURL& url, int64_t offset, int64_t length);
  // Throws ZrHashException "hash stopped" when the stop test says so.
  void checkStop() const;

  std::unique_ptr<ZrMerkleTreeHashStrategy> m_strategy;
  StrategyFactory m_threadStrategies;
  int64_t m_partedBytes;
  std::function<bool()> m_stop;
  std::deque<std::pair<int32_t, ZrHashBlock>> m_stack;
  uint8_t m_block[kBlockSize];
  size_t m_buffered = 0;
  bool m_empty = true;
};
