#pragma once
// ZrUnknownUserSalt: the password salt the accepting side of the handshake
// answers a hello for a name that is no user with, so that the reply cannot
// be told from one for a real user: kSaltBytes bytes, as long as a stored
// salt, and the same for the name every time. It is the start of the
// HMAC-SHA-256 of the name, lower-cased in ASCII as the user store looks
// names up, under a secret. The service installs a secret it keeps in its
// data folder, so the salt of a name also survives restarts; until one is
// installed, a secret drawn from the cryptographic random source at first
// use serves the process.
//
// Thread safety: any thread may call; one lock guards the secret, and the
// digest is made on the caller's copy of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrUnknownUserSalt {
 public:
  // The length of the users' stored salts.
  static constexpr size_t kSaltBytes = 4;
  // The length of a secret the service draws.
  static constexpr size_t kSecretBytes = 32;

  // The process's instance, created on first use and never destroyed.
  static ZrUnknownUserSalt* instance();

  ZrUnknownUserSalt() = default;
  ZrUnknownUserSalt(const ZrUnknownUserSalt&) = delete;
  ZrUnknownUserSalt& operator=(const ZrUnknownUserSalt&) = delete;

  // Puts the secret in use from now on. An empty one is ignored.
  void setSecret(const std::vector<uint8_t>& secret);

  // The salt for the name (kSaltBytes bytes).
  std::vector<uint8_t> saltFor(const std::wstring& userName);

 private:
  ZrMutex m_lock;
  std::vector<uint8_t> m_secret ZR_GUARDED_BY(m_lock);
};
