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
// Thread safety: one thread; a hasher serves one hash call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "filehash/zrfilehasher.h"
#include "filehash/zrmerkletreehashstrategy.h"

class ZrMerkleTreeFileHasher : public ZrFileHasher {
 public:
  // Bytes of a leaf block.
  static constexpr size_t kBlockSize = 1024;
  // Bytes asked of the URL handle per read (1 MiB).
  static constexpr int64_t kReadSize = int64_t{1} << 20;

  explicit ZrMerkleTreeFileHasher(std::unique_ptr<ZrMerkleTreeHashStrategy> strategy);
  ~ZrMerkleTreeFileHasher() override;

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

  std::unique_ptr<ZrMerkleTreeHashStrategy> m_strategy;
  std::deque<std::pair<int32_t, ZrHashBlock>> m_stack;
  uint8_t m_block[kBlockSize];
  size_t m_buffered = 0;
  bool m_empty = true;
};
