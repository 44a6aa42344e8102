/*
 * Computes SHA-1 digests of one buffer, or of two joined in order, through OpenSSL's EVP
 * interface. Both hash methods run begin, feed and end on the one context the object holds, so two
 * hashes on the same object must not overlap. OpenSSL and allocation failures surface as
 * ZrHashException.
 */
#include "filehash/zrmerkletreesha1hashstrategy.h"

#include <openssl/evp.h>

#include <new>

#include "filehash/zrhashexception.h"

ZrMerkleTreeSHA1HashStrategy::ZrMerkleTreeSHA1HashStrategy()
    : m_context(EVP_MD_CTX_new()), m_digest(EVP_MD_fetch(nullptr, "SHA1", nullptr)) {
  if (m_context == nullptr || m_digest == nullptr) {
    // The destructor does not run when the constructor throws, so whichever of the two was created
    // is freed here; both calls accept null.
    EVP_MD_free(m_digest);
    EVP_MD_CTX_free(m_context);
    throw ZrHashException("Unable to create OpenSSL context");
  }
}

ZrMerkleTreeSHA1HashStrategy::~ZrMerkleTreeSHA1HashStrategy() {
  EVP_MD_CTX_free(m_context);
  EVP_MD_free(m_digest);
}

ZrHashBlock ZrMerkleTreeSHA1HashStrategy::hashPair(const uint8_t* left, size_t leftLength, const uint8_t* right,
                                                   size_t rightLength) {
  begin();
  feed(left, leftLength);
  feed(right, rightLength);
  return end();
}

ZrHashBlock ZrMerkleTreeSHA1HashStrategy::hashLeaf(const uint8_t* bytes, size_t length) {
  begin();
  feed(bytes, length);
  return end();
}

void ZrMerkleTreeSHA1HashStrategy::begin() {
  // Restarts the context, dropping whatever a hash that threw midway left in it.
  if (EVP_DigestInit_ex(m_context, m_digest, nullptr) != 1) {
    throw ZrHashException("Unable to initialize OpenSSL context for SHA-1 hash");
  }
}

void ZrMerkleTreeSHA1HashStrategy::feed(const uint8_t* bytes, size_t length) {
  if (length == 0) return;
  if (EVP_DigestUpdate(m_context, bytes, length) != 1) throw ZrHashException("Error computing SHA-1 hash.");
}

ZrHashBlock ZrMerkleTreeSHA1HashStrategy::end() {
  ZrHashBlock out;
  // The nothrow form yields null, so running out of memory is also reported as ZrHashException.
  out.bytes.reset(new (std::nothrow) uint8_t[kDigestLength]);
  if (!out.bytes) throw ZrHashException("Error allocating buffer for hash data.");
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(m_context, out.bytes.get(), &length) != 1 || length != kDigestLength) {
    throw ZrHashException("Unable to finalize hash computation.");  // `out` frees the buffer
  }
  out.length = kDigestLength;
  return out;
}
