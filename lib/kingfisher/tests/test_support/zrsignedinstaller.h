#pragma once
// signedInstaller: a program with its signature appended as the installer
// signature check reads it (the program's bytes, the detached CMS signature
// by the signer, its length and the trailer's magic). For the tests of the
// signature check, the update handler and the update host stand-in. Bytes
// given as tail follow the signature and are counted in its length, as a
// file padded after signing would carry them.
//
// Test support: any thread; signs with OpenSSL at run time.

#include <cstddef>
#include <cstdint>
#include <string>

#include "signtrust/zrsigntrust.h"
#include "test_support/zrtestcerts.h"

namespace zrtest {

inline std::string signedInstaller(const std::string& program, const TestCertFiles& signer,
                                   const std::string& tail = {}) {
  const std::string signature = signDetached(signer, program) + tail;
  std::string out = program + signature;
  const auto length = static_cast<uint32_t>(signature.size());
  constexpr unsigned kByteBits = 8;
  for (size_t i = ZrSignTrust::kSignatureLengthBytes; i-- > 0;) {
    out.push_back(static_cast<char>((length >> (i * kByteBits)) & 0xFF));
  }
  out.append(ZrSignTrust::kTrailerMagic, ZrSignTrust::kTrailerMagicBytes);
  return out;
}

}  // namespace zrtest
