#pragma once
// ZrMerkleTreeHashStrategy: the two digests a Merkle tree is built from: the
// hash of a leaf (one block of contents) and the hash of a pair of child
// hashes (left then right). Each returns a newly allocated block that the
// caller owns. Failures throw ZrHashException.
//
// Thread safety: an implementation may keep a digest context between calls,
// so one strategy is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

// A digest in memory of its own.
struct ZrHashBlock {
  std::unique_ptr<uint8_t[]> bytes;
  size_t length = 0;
};

class ZrMerkleTreeHashStrategy {
 public:
  ZrMerkleTreeHashStrategy() = default;
  ZrMerkleTreeHashStrategy(const ZrMerkleTreeHashStrategy&) = delete;
  ZrMerkleTreeHashStrategy& operator=(const ZrMerkleTreeHashStrategy&) = delete;
  virtual ~ZrMerkleTreeHashStrategy() = default;

  // The hash of the left bytes followed by the right bytes.
  virtual ZrHashBlock hashPair(const uint8_t* left, size_t leftLength, const uint8_t* right, size_t rightLength) = 0;
  // The hash of the bytes (null with length 0 is the empty input).
  virtual ZrHashBlock hashLeaf(const uint8_t* bytes, size_t length) = 0;
};
