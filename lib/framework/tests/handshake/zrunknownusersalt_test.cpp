// The salt a name that is no user is answered with: as long as a stored
// salt, the same for the name (without regard to ASCII case) every time and
// under the same secret, different for other names and other secrets, and
// the start of HMAC-SHA-256 of the name, so that it stays the same from one
// version of the service to the next.

#include "handshake/zrunknownusersalt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zrunknownusersalt_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(ZrUnknownUserSaltTest, TheSaltIsTheStartOfTheHmacOfTheLowerCasedName) {
  ZrUnknownUserSalt salts;
  // HMAC-SHA-256 of "what do ya want for nothing?" under "Jefe" (RFC 4231,
  // test case 2) starts 5b dc c1 46.
  salts.setSecret(bytesOf("Jefe"));
  const Bytes expected = {0x5b, 0xdc, 0xc1, 0x46};
  EXPECT_EQ(salts.saltFor(L"what do ya want for nothing?"), expected);
  EXPECT_EQ(salts.saltFor(L"WHAT do ya Want for nothing?"), expected);
}

TEST(ZrUnknownUserSaltTest, SaltsAreStablePerNameAndSecretAndDifferOtherwise) {
  ZrUnknownUserSalt salts;
  // Without a secret installed one is drawn at first use and kept.
  const Bytes drawn = salts.saltFor(L"nobody@example.com");
  EXPECT_EQ(drawn.size(), ZrUnknownUserSalt::kSaltBytes);
  EXPECT_EQ(salts.saltFor(L"nobody@example.com"), drawn);

  const Bytes secret(ZrUnknownUserSalt::kSecretBytes, 0x5a);
  salts.setSecret(secret);
  const Bytes nobody = salts.saltFor(L"nobody@example.com");
  EXPECT_EQ(nobody.size(), ZrUnknownUserSalt::kSaltBytes);
  EXPECT_NE(nobody, drawn);
  EXPECT_EQ(salts.saltFor(L"Nobody@Example.COM"), nobody);
  EXPECT_NE(salts.saltFor(L"somebody@example.com"), nobody);
  // Another instance under the same secret (a restarted service) agrees.
  ZrUnknownUserSalt restarted;
  restarted.setSecret(secret);
  EXPECT_EQ(restarted.saltFor(L"nobody@example.com"), nobody);
  // An empty secret changes nothing.
  restarted.setSecret({});
  EXPECT_EQ(restarted.saltFor(L"nobody@example.com"), nobody);
}

}  // namespace
}  // namespace zrunknownusersalt_test
