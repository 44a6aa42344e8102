#include "crypto/zrhash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* const s_hashLog = zrGetLogger(L"framework.hash");

const EVP_MD* digestFor(int algorithm) {
  switch (algorithm) {
    case ZrHash::kMd5:
      return EVP_md5();
    case ZrHash::kSha1:
      return EVP_sha1();
    default:
      return nullptr;
  }
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

ZrHash* ZrHash::instance() {
  // Never destroyed: threads may still hash while the process exits. OpenSSL 3
  // loads and frees its digest tables by itself.
  static ZrHash* const hash = new ZrHash();
  return hash;
}

bool ZrHash::digest(int algorithm, const void* first, size_t firstLength, const void* second, size_t secondLength,
                    uint8_t* out) const {
  if (algorithm == kNone) {
    out[0] = '0';
    out[1] = 0;
    return true;
  }
  const EVP_MD* md = digestFor(algorithm);
  if (md == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  if (firstLength > 0 && EVP_DigestUpdate(ctx.get(), first, firstLength) != 1) return false;
  if (secondLength > 0 && EVP_DigestUpdate(ctx.get(), second, secondLength) != 1) return false;
  // Finalise into a local buffer so that a failure leaves out untouched.
  unsigned char result[EVP_MAX_MD_SIZE];
  unsigned int resultLength = 0;
  if (EVP_DigestFinal_ex(ctx.get(), result, &resultLength) != 1) return false;
  std::copy(result, result + resultLength, out);
  return true;
}

bool ZrHash::digestText(int algorithm, const std::wstring& text, size_t length, uint8_t* out) const {
  const std::string narrow = zr::toNarrow(text);
  return digest(algorithm, nullptr, 0, narrow.data(), std::min(length, narrow.size()), out);
}

bool ZrHash::digestWithSalt(const std::wstring& text, const uint8_t* salt, size_t saltLength, uint8_t* out) const {
  // The whole UTF-8 form: a count of characters would cut a password with
  // characters outside ASCII short.
  const std::string narrow = zr::toNarrow(text);
  return digest(kMd5, salt, saltLength, narrow.data(), narrow.size(), out);
}

int ZrHash::digestSize(int algorithm) {
  switch (algorithm) {
    case kNone:
      return 2;
    case kMd5:
      return 16;
    case kSha1:
      return 20;
    default:
      return 0;
  }
}

void ZrHash::randomFill(uint8_t* block, size_t length) const {
  while (length > 0) {
    const int chunk = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    if (RAND_bytes(block, chunk) != 1) {
      ZR_THROW(s_hashLog, ZrException(L"ZrException", L"the random source failed"));
    }
    block += chunk;
    length -= static_cast<size_t>(chunk);
  }
}

int ZrHash::toHex(wchar_t* out, const uint8_t* bytes, size_t length) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[2 * length] = L'\0';
  return static_cast<int>(2 * length);
}

std::wstring ZrHash::toHex(const uint8_t* bytes, size_t length) {
  std::wstring text(2 * length, L'\0');
  // The string's buffer holds one more character for the terminating zero.
  toHex(text.data(), bytes, length);
  return text;
}
