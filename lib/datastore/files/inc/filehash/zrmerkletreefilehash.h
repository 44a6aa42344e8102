#pragma once
// ZrMerkleTreeFileHash: the root (20 bytes) of the SHA-1 Merkle tree over
// 1024-byte blocks of a version's contents (ZrMerkleTreeFileHasher), sent
// with the algorithm "merkle_tree" and no header of its own.
//
// Thread safety: as ZrFileHash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "filehash/zrfilehash.h"

class ZrMerkleTreeFileHash : public ZrFileHash {
 public:
  ZrMerkleTreeFileHash() = default;
  ZrMerkleTreeFileHash(const uint8_t* bytes, size_t length) : ZrFileHash(bytes, length) {}
  ~ZrMerkleTreeFileHash() override;

  std::wstring getHeaderName() const override;
  std::wstring getAlgorithmName() const override;
};
