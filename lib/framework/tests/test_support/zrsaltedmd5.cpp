/*
 * Runs one MD5 digest over the salt bytes and then the password's UTF-8 bytes; the two updates in
 * this order give the same hash as one over the joined bytes.
 */
#include "test_support/zrsaltedmd5.h"

#include <openssl/evp.h>

#include "text/zrunicode.h"

namespace zrtest {

namespace {
// The buffer is sized before EVP_DigestFinal_ex writes into it.
constexpr size_t kMd5Bytes = 16;
}  // namespace

std::vector<uint8_t> saltedMd5(const std::vector<uint8_t>& salt, const std::wstring& password) {
  const std::string utf8 = zr::wstringToUtf8String(password);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> out(kMd5Bytes);
  unsigned int length = 0;
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestUpdate(ctx, utf8.data(), utf8.size());
  EVP_DigestFinal_ex(ctx, out.data(), &length);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace zrtest
