/*
 * Derives a salt for a user name as an HMAC-SHA-256 of the name under a secret, so the same name
 * gets the same salt while the secret stays the same. The secret comes from setSecret() or is
 * filled at random on first use.
 */
#include "handshake/zrunknownusersalt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/zrhash.h"
#include "exception/zrexception.h"
#include "text/zrunicode.h"

namespace {

constexpr size_t kSha256Bytes = 32;
static_assert(ZrUnknownUserSalt::kSaltBytes <= kSha256Bytes);

}  // namespace

ZrUnknownUserSalt* ZrUnknownUserSalt::instance() {
  static ZrUnknownUserSalt* const salt = new ZrUnknownUserSalt();
  return salt;
}

void ZrUnknownUserSalt::setSecret(const std::vector<uint8_t>& secret) {
  // An empty secret is ignored, because saltFor() takes an empty m_secret as not yet set.
  if (secret.empty()) return;
  ZrMutexLock lock(m_lock);
  m_secret = secret;
}

std::vector<uint8_t> ZrUnknownUserSalt::saltFor(const std::wstring& userName) {
  std::vector<uint8_t> secret;
  {
    ZrMutexLock lock(m_lock);
    if (m_secret.empty()) {
      m_secret.resize(kSecretBytes);
      ZrHash::instance()->randomFill(m_secret);
    }
    // Copied so that the HMAC runs without the lock.
    secret = m_secret;
  }
  // "Bob" and "bob" get the same salt.
  std::wstring key = userName;
  for (wchar_t& c : key) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  const std::string name = zr::toNarrow(key);
  unsigned char digest[kSha256Bytes];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length) == nullptr ||
      length != kSha256Bytes) {
    throw ZrException(L"ZrException", L"HMAC-SHA-256 of a user name failed");
  }
  // Only the first kSaltBytes of the 32 digest bytes are used.
  return std::vector<uint8_t>(digest, digest + kSaltBytes);
}
