#pragma once
// ZrMd4: the MD4 message digest (RFC 1320), which NTLM proxy authentication
// needs for the password hash. OpenSSL 3 keeps MD4 only in its legacy
// provider, which is not loaded by default; this small implementation keeps
// the process's OpenSSL configuration untouched. MD4 is broken as a general
// digest: use it for NTLM and nothing else.
//
// Thread safety: stateless; any thread may call it.

#include <cstddef>
#include <cstdint>

class ZrMd4 {
 public:
  static constexpr size_t kDigestBytes = 16;

  // Writes the digest of the bytes into out (kDigestBytes).
  static void digest(const void* bytes, size_t length, uint8_t* out);
};
