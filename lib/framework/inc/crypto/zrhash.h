#pragma once
// ZrHash: the process-wide digest service. MD5 and SHA-1 over OpenSSL's
// message digests (plus a "none" algorithm that hashes nothing), a filler of
// cryptographically random bytes for salts, and the upper-case hexadecimal
// text of a digest. Login, authentication, web-link passwords, the share
// hash and the configured users hash through it.
//
// Wide text is digested in the system's "ANSI code page", which here is
// UTF-8 (text/zrunicode.h).
//
// Thread safety: the service has no state; instance() creates it once, and
// every operation keeps its digest context on the stack, so any number of
// threads may call it at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ZrHash {
 public:
  // Algorithm identifiers.
  static constexpr int kNone = 1;
  static constexpr int kMd5 = 2;
  static constexpr int kSha1 = 3;

  // The process-wide instance, created on first use and never destroyed.
  static ZrHash* instance();

  ZrHash(const ZrHash&) = delete;
  ZrHash& operator=(const ZrHash&) = delete;

  // The digest of the first part followed by the second, written as raw
  // bytes into out, which holds digestSize(algorithm) bytes. The "none"
  // algorithm writes the text "0" (the character and a terminating zero)
  // whatever the input. An unknown algorithm returns false and leaves out
  // untouched; so does a failure inside OpenSSL.
  bool digest(int algorithm, const void* first, size_t firstLength, const void* second, size_t secondLength,
              uint8_t* out) const;

  // The digest of the first length bytes of the text's UTF-8 alone. A length
  // beyond the UTF-8 form is cut to it.
  bool digestText(int algorithm, const std::wstring& text, size_t length, uint8_t* out) const;

  // The MD5 digest (16 bytes) of the salt followed by the whole UTF-8 form of
  // the text.
  bool digestWithSalt(const std::wstring& text, const uint8_t* salt, size_t saltLength, uint8_t* out) const;
  bool digestWithSalt(const std::wstring& text, const std::vector<uint8_t>& salt, uint8_t* out) const {
    return digestWithSalt(text, salt.data(), salt.size(), out);
  }

  // Digest sizes in bytes: none 2, MD5 16, SHA-1 20, anything else 0.
  static int digestSize(int algorithm);

  // Fills every byte of the block from the cryptographic random source
  // (RAND_bytes). Throws ZrException when the source fails, so a salt is
  // never left predictable.
  void randomFill(uint8_t* block, size_t length) const;
  void randomFill(std::vector<uint8_t>& block) const { randomFill(block.data(), block.size()); }

  // Writes two upper-case hexadecimal digits per byte, high nibble first,
  // and a terminating zero into out (2 * length + 1 characters); returns
  // 2 * length.
  static int toHex(wchar_t* out, const uint8_t* bytes, size_t length);
  // The same text as a string.
  static std::wstring toHex(const uint8_t* bytes, size_t length);

 private:
  ZrHash() = default;
  ~ZrHash() = default;
};
