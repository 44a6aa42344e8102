#pragma once
// ZrNtlmMessageCodec: builds and reads the three NTLM messages of proxy
// authentication (negotiate, challenge, authenticate; all little-endian) and
// computes the NTLMv2 responses. NTLMv1 (DES over the bare password hash) is
// not offered: its responses can be cracked from one captured exchange.
//
// Thread safety: stateless; any thread may call it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ZrNtlmMessageCodec {
 public:
  using Key = std::array<uint8_t, 16>;
  using Nonce = std::array<uint8_t, 8>;

  static constexpr char kSignature[] = "NTLMSSP";  // and its terminating zero
  static constexpr size_t kSignatureBytes = 8;
  static constexpr size_t kMessageTypeOffset = 8;
  static constexpr uint32_t kNegotiateType = 1;
  static constexpr uint32_t kChallengeType = 2;
  static constexpr uint32_t kAuthenticateType = 3;

  // Negotiate message: Unicode, OEM, NTLM, OEM domain and workstation
  // supplied, always sign; empty domain and workstation.
  static constexpr uint32_t kNegotiateFlags = 0xB203;
  static constexpr size_t kNegotiateBytes = 34;
  static constexpr size_t kNegotiateFlagsOffset = 12;
  static constexpr size_t kNegotiateDomainField = 16;
  static constexpr size_t kNegotiateWorkstationField = 24;
  static constexpr size_t kNegotiatePayloadOffset = 32;

  // Challenge message: the server challenge, and the optional target
  // information block that the NTLMv2 response repeats.
  static constexpr size_t kChallengeMinBytes = 40;
  static constexpr size_t kServerChallengeOffset = 24;
  static constexpr size_t kTargetInfoFieldOffset = 40;
  static constexpr size_t kTargetInfoFieldEnd = 48;

  // Authenticate message: Unicode, NTLM, always sign.
  static constexpr uint32_t kAuthenticateFlags = 0x8201;
  static constexpr size_t kAuthenticateHeaderBytes = 64;
  static constexpr size_t kLmResponseField = 12;
  static constexpr size_t kNtResponseField = 20;
  static constexpr size_t kDomainField = 28;
  static constexpr size_t kUserField = 36;
  static constexpr size_t kWorkstationField = 44;
  static constexpr size_t kSessionKeyField = 52;
  static constexpr size_t kAuthenticateFlagsOffset = 60;

  static constexpr size_t kProofBytes = 16;
  static constexpr size_t kLmv2Bytes = 24;
  // NTLMv2 client blob: version 1.1, reserved, time stamp, client challenge,
  // reserved, target information, reserved.
  static constexpr size_t kBlobTimeOffset = 8;
  static constexpr size_t kBlobClientChallengeOffset = 16;
  static constexpr size_t kBlobTargetInfoOffset = 28;

  struct Challenge {
    Nonce serverChallenge{};
    std::vector<uint8_t> targetInfo;
  };

  static std::vector<uint8_t> negotiate();

  // Reads a decoded challenge message, as the proxy sent it: at least
  // kChallengeMinBytes, the signature and type 2, then the server challenge,
  // and the target information when the message carries a non-empty field
  // for it whose bytes lie wholly inside the message behind the fixed fields
  // (a field that points elsewhere is ignored: no target information). False,
  // with out untouched, when too short or not a challenge.
  static bool parseChallenge(const std::vector<uint8_t>& message, Challenge& out);

  // NTOWFv2: HMAC-MD5 under MD4(UTF-16LE password) of UTF-16LE(upper-cased
  // user + domain).
  static Key ntowfv2(const std::wstring& password, const std::wstring& user, const std::wstring& domain);
  // The NTLMv2 client blob.
  static std::vector<uint8_t> blob(uint64_t fileTime, const Nonce& clientChallenge,
                                   const std::vector<uint8_t>& targetInfo);
  // NTProofStr (HMAC-MD5 of server challenge and blob) followed by the blob.
  static std::vector<uint8_t> ntv2Response(const Key& key, const Nonce& serverChallenge,
                                           const std::vector<uint8_t>& blob);
  // HMAC-MD5 of server and client challenge, followed by the client challenge.
  static std::vector<uint8_t> lmv2Response(const Key& key, const Nonce& serverChallenge, const Nonce& clientChallenge);

  // The authenticate message: domain, user and workstation as UTF-16LE,
  // then the two responses.
  static std::vector<uint8_t> authenticate(const std::wstring& domain, const std::wstring& user,
                                           const std::wstring& workstation, const std::vector<uint8_t>& lmResponse,
                                           const std::vector<uint8_t>& ntResponse);

  // HMAC-MD5 (16 bytes).
  static Key hmacMd5(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length);
  // Windows file time (100 ns units since 1601-01-01 UTC) of a Unix time in
  // milliseconds.
  static uint64_t fileTimeOfUnixMillis(int64_t millis);
  // UTF-16LE bytes of the text.
  static std::vector<uint8_t> utf16le(const std::wstring& text);
};
