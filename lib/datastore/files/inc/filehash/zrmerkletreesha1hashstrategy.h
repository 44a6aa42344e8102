#pragma once
// ZrMerkleTreeSHA1HashStrategy: leaves and pairs hashed with SHA-1 (20-byte
// digests) through one OpenSSL digest context and the SHA-1 implementation
// fetched once, both created with the strategy and freed with it. Each
// failing step throws ZrHashException with its own text; a context that
// cannot be created throws "Unable to create OpenSSL context".
//
// Thread safety: the context is reused by every call, so one thread at a
// time.

#include <cstddef>
#include <cstdint>

#include "filehash/zrmerkletreehashstrategy.h"

struct evp_md_ctx_st;
struct evp_md_st;

class ZrMerkleTreeSHA1HashStrategy : public ZrMerkleTreeHashStrategy {
 public:
  // Bytes of a SHA-1 digest.
  static constexpr size_t kDigestLength = 20;

  ZrMerkleTreeSHA1HashStrategy();
  ~ZrMerkleTreeSHA1HashStrategy() override;

  ZrHashBlock hashPair(const uint8_t* left, size_t leftLength, const uint8_t* right, size_t rightLength) override;
  ZrHashBlock hashLeaf(const uint8_t* bytes, size_t length) override;

 private:
  void begin();
  void feed(const uint8_t* bytes, size_t length);
  ZrHashBlock end();

  evp_md_ctx_st* m_context;
  // SHA-1 fetched once: a digest named anew at every initialisation is
  // looked up again among the providers each time.
  evp_md_st* m_digest;
};
