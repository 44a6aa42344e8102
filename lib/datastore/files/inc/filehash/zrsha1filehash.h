#pragma once
// ZrSHA1FileHash: the plain SHA-1 digest (20 bytes) of a version's
// contents, carried in the "X-Pellucrow-SHA-1" header with the algorithm
// "sha1". Made from records only (through its object factory).
//
// Thread safety: as ZrFileHash.

#include <string>

#include "filehash/zrfilehash.h"

class ZrSHA1FileHash : public ZrFileHash {
 public:
  ZrSHA1FileHash() = default;
  ~ZrSHA1FileHash() override;

  std::wstring getHeaderName() const override;
  std::wstring getAlgorithmName() const override;
};
