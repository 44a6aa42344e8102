// The pieces of NTLM proxy authentication: MD4 against the RFC 1320 test
// suite, Base64 round trips and refusals, the NTLMv2 values against the
// published MS-NLMP example, the negotiate message's bytes, and challenge
// messages from a hostile proxy (short, of another type, with target
// information fields that lie about where their bytes are).

#include "proxy/zrntlmmessagecodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "proxy/zrbase64.h"
#include "proxy/zrmd4.h"

namespace zrntlmmessagecodec_test {
namespace {

std::string hex(const uint8_t* bytes, size_t length) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}
std::string hex(const std::vector<uint8_t>& bytes) { return hex(bytes.data(), bytes.size()); }

std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(ZrMd4Test, RfcTestSuite) {
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    uint8_t digest[ZrMd4::kDigestBytes];
    ZrMd4::digest(c.input.data(), c.input.size(), digest);
    EXPECT_EQ(hex(digest, sizeof digest), c.digest) << "\"" << c.input << "\"";
  }
  // The NT hash of "Password" (UTF-16LE), the form NTLM digests.
  const std::vector<uint8_t> password = ZrNtlmMessageCodec::utf16le(L"Password");
  uint8_t nt[ZrMd4::kDigestBytes];
  ZrMd4::digest(password.data(), password.size(), nt);
  EXPECT_EQ(hex(nt, sizeof nt), "a4f49c406510bdcab6824ee7c30fd852");
}

TEST(ZrBase64Test, RoundTripsAndRefusesMalformedText) {
  const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const std::string encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (size_t i = 0; i < std::size(samples); ++i) {
    const std::vector<uint8_t> bytes(samples[i].begin(), samples[i].end());
    EXPECT_EQ(ZrBase64::encode(bytes), encoded[i]);
    std::vector<uint8_t> back;
    ASSERT_TRUE(ZrBase64::decode(encoded[i], back)) << encoded[i];
    EXPECT_EQ(back, bytes);
  }
  int refused = 0;
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm 9v"}) {
    std::vector<uint8_t> out{1};
    if (!ZrBase64::decode(bad, out)) {
      ++refused;
      EXPECT_TRUE(out.empty()) << bad;
    }
  }
  EXPECT_EQ(refused, 6);
}

// MS-NLMP 4.2.4: user "User", domain "Domain", password "Password", server
// challenge 0123456789abcdef, client challenge aa..., time 0, and the
// target information (domain "Domain", server "Server").
TEST(ZrNtlmMessageCodecTest, Ntlmv2MatchesThePublishedExample) {
  const ZrNtlmMessageCodec::Key key = ZrNtlmMessageCodec::ntowfv2(L"Password", L"User", L"Domain");
  EXPECT_EQ(hex(key.data(), key.size()), "0c868a403bfd7a93a3001ef22ef02e3f");
  // The user name is upper-cased, the domain is not.
  EXPECT_EQ(ZrNtlmMessageCodec::ntowfv2(L"Password", L"user", L"Domain"), key);
  EXPECT_NE(ZrNtlmMessageCodec::ntowfv2(L"Password", L"User", L"DOMAIN"), key);

  ZrNtlmMessageCodec::Nonce server{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  ZrNtlmMessageCodec::Nonce client;
  client.fill(0xaa);
  EXPECT_EQ(hex(ZrNtlmMessageCodec::lmv2Response(key, server, client)),
            "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");

  const std::vector<uint8_t> targetInfo =
      unhex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
  const std::vector<uint8_t> blob = ZrNtlmMessageCodec::blob(0, client, targetInfo);
  const std::vector<uint8_t> nt = ZrNtlmMessageCodec::ntv2Response(key, server, blob);
  EXPECT_EQ(hex(nt.data(), ZrNtlmMessageCodec::kProofBytes), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(std::vector<uint8_t>(nt.begin() + ZrNtlmMessageCodec::kProofBytes, nt.end()), blob);
}

TEST(ZrNtlmMessageCodecTest, NegotiateMessageIsFixed) {
  const std::vector<uint8_t> negotiate = ZrNtlmMessageCodec::negotiate();
  EXPECT_EQ(hex(negotiate),
            "4e544c4d5353500001000000"
            "03b20000"
            "0000000020000000"
            "0000000020000000"
            "0000");
  EXPECT_EQ(ZrBase64::encode(negotiate).size(), 48u);
}

// A challenge as a proxy could send it: signature, type, server challenge
// 01..08, a target information field (length, offset) when the message has
// room for it, and every other byte its own offset, so that what was taken
// shows where it came from.
struct ChallengeCase {
  const char* label;
  size_t size;
  uint16_t targetLength;
  uint32_t targetOffset;
  bool taken;
  std::string targetInfo;  // hex of what was taken
  uint32_t type = ZrNtlmMessageCodec::kChallengeType;
  const char* signature = "NTLMSSP";
};

std::vector<uint8_t> challengeMessage(const ChallengeCase& c) {
  std::vector<uint8_t> m(c.size);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i);
  auto put = [&](size_t at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes && at + i < m.size(); ++i) m[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  for (size_t i = 0; i < ZrNtlmMessageCodec::kSignatureBytes && i < m.size(); ++i) m[i] = c.signature[i];
  put(ZrNtlmMessageCodec::kMessageTypeOffset, c.type, 4);
  for (size_t i = 0; i < 8; ++i) put(ZrNtlmMessageCodec::kServerChallengeOffset + i, i + 1, 1);
  put(ZrNtlmMessageCodec::kTargetInfoFieldOffset, c.targetLength, 2);
  put(ZrNtlmMessageCodec::kTargetInfoFieldOffset + 2, c.targetLength, 2);
  put(ZrNtlmMessageCodec::kTargetInfoFieldOffset + 4, c.targetOffset, 4);
  return m;
}

TEST(ZrNtlmMessageCodecTest, HostileChallengesAreRefusedOrReadInBounds) {
  const ChallengeCase cases[] = {
      {"one byte short", 39, 0, 0, false, ""},
      {"no target field", 40, 0, 0, true, ""},
      {"half a target field", 47, 0, 0, true, ""},
      {"not NTLMSSP", 60, 4, 48, false, "", ZrNtlmMessageCodec::kChallengeType, "NTLMSSX"},
      {"a negotiate message", 60, 4, 48, false, "", ZrNtlmMessageCodec::kNegotiateType},
      {"an authenticate message", 60, 4, 48, false, "", ZrNtlmMessageCodec::kAuthenticateType},
      {"target inside", 60, 4, 48, true, "30313233"},
      {"target up to the end", 52, 4, 48, true, "30313233"},
      {"zero-length target", 60, 0, 48, true, ""},
      {"zero-length target at the end", 60, 0, 60, true, ""},
      {"offset past the end", 60, 4, 61, true, ""},
      {"offset at the end", 60, 1, 60, true, ""},
      {"length past the end", 60, 5, 56, true, ""},
      {"offset and length at their largest", 60, 0xffff, 0xffffffff, true, ""},
      {"offset wrapping to the start", 60, 8, 0xfffffff8, true, ""},
      {"target over the signature", 60, 8, 0, true, ""},
      {"target over its own field", 60, 8, 40, true, ""},
      {"target straddling the fixed fields", 60, 4, 46, true, ""},
  };
  int refused = 0;
  int taken = 0;
  for (const ChallengeCase& c : cases) {
    SCOPED_TRACE(c.label);
    ZrNtlmMessageCodec::Challenge parsed;
    parsed.serverChallenge.fill(0xee);
    parsed.targetInfo = {0xee};
    const bool ok = ZrNtlmMessageCodec::parseChallenge(challengeMessage(c), parsed);
    EXPECT_EQ(ok, c.taken);
    if (!ok) {
      ++refused;
      // Nothing of a refused message reaches the result.
      EXPECT_EQ(hex(parsed.serverChallenge.data(), 8), "eeeeeeeeeeeeeeee");
      EXPECT_EQ(hex(parsed.targetInfo), "ee");
      continue;
    }
    ++taken;
    EXPECT_EQ(hex(parsed.serverChallenge.data(), 8), "0102030405060708");
    EXPECT_EQ(hex(parsed.targetInfo), c.targetInfo);
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(taken, 14);
}

TEST(ZrNtlmMessageCodecTest, AuthenticateMessageLaysOutItsFields) {
  const std::vector<uint8_t> lm(24, 0x11);
  const std::vector<uint8_t> nt(50, 0x22);
  const std::vector<uint8_t> m = ZrNtlmMessageCodec::authenticate(L"Dom", L"user", L"HOST", lm, nt);
  const size_t names = 2 * (3 + 4 + 4);
  ASSERT_EQ(m.size(), 64 + names + lm.size() + nt.size());
  auto u16 = [&](size_t at) { return static_cast<size_t>(m[at] | m[at + 1] << 8); };
  auto u32 = [&](size_t at) { return static_cast<size_t>(m[at] | m[at + 1] << 8 | m[at + 2] << 16 | m[at + 3] << 24); };
  EXPECT_EQ(u32(8), 3u);
  EXPECT_EQ(u16(12), 24u);
  EXPECT_EQ(u32(16), 64 + names);
  EXPECT_EQ(u16(20), 50u);
  EXPECT_EQ(u32(24), 64 + names + 24);
  EXPECT_EQ(u32(32), 64u);       // domain first
  EXPECT_EQ(u32(40), 64u + 6);   // then the user
  EXPECT_EQ(u32(48), 64u + 14);  // then the host
  EXPECT_EQ(u32(56), m.size());  // empty session key at the end
  EXPECT_EQ(u32(60), 0x8201u);
  EXPECT_EQ(m[64], 'D');
  EXPECT_EQ(m[70], 'u');
}

}  // namespace
}  // namespace zrntlmmessagecodec_test
