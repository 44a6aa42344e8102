#pragma once
// ZrFileHasher: computes the hash of a stored version's contents, read
// whole through a storage read transaction. The caller owns the result.
// A hasher serves one hash call.
//
// Thread safety: one thread at a time.

#include <memory>

class ZrFileHash;
class ZrURLStorageTxn;

class ZrFileHasher {
 public:
  ZrFileHasher() = default;
  ZrFileHasher(const ZrFileHasher&) = delete;
  ZrFileHasher& operator=(const ZrFileHasher&) = delete;
  virtual ~ZrFileHasher() = default;

  // Reads the transaction's contents from its current position to the end
  // and returns their hash; throws ZrHashException when it cannot.
  virtual std::unique_ptr<ZrFileHash> hash(ZrURLStorageTxn& txn) = 0;
};
