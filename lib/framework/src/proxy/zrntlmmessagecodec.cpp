/*
 * Builds and reads the binary NTLM messages and computes the NTLMv2 responses, without keeping any
 * state. For an answer, parseChallenge() yields the server's challenge and target information,
 * ntowfv2() turns the credentials into a key, blob() gathers the client's data, and the two
 * response functions sign with that key. authenticate() then packs the results into one message.
 * Numbers are little-endian, and variable parts are found through length and offset fields in a
 * fixed header.
 */
#include "proxy/zrntlmmessagecodec.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "proxy/zrmd4.h"
#include "text/zrfilenamehandler.h"
#include "text/zrunicode.h"

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochFileTimeSeconds = 11644473600ull;
constexpr uint64_t kFileTimeUnitsPerMilli = 10000;
constexpr uint8_t kBlobVersion = 1;

// Like the other put and get helpers this does no bounds check: the vector must already reach past
// the last byte touched.
void putU16(std::vector<uint8_t>& out, size_t offset, uint16_t v) {
  out[offset] = static_cast<uint8_t>(v);
  out[offset + 1] = static_cast<uint8_t>(v >> 8);
}
void putU32(std::vector<uint8_t>& out, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t getU16(const std::vector<uint8_t>& in, size_t offset) {
  return static_cast<uint16_t>(in[offset] | in[offset + 1] << 8);
}
uint32_t getU32(const std::vector<uint8_t>& in, size_t offset) {
  // The widening comes before the shift because a byte promotes to int, and 0x80 or more shifted
  // by 24 would run into the sign bit.
  return uint32_t{in[offset]} | uint32_t{in[offset + 1]} << 8 | uint32_t{in[offset + 2]} << 16 |
         uint32_t{in[offset + 3]} << 24;
}
// The bytes of first followed by those of second, in a vector sized for
// both at once.
std::vector<uint8_t> joined(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  std::vector<uint8_t> out(first.size() + second.size());
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + static_cast<std::ptrdiff_t>(first.size()));
  return out;
}
// A security buffer: length, maximum length, offset.
void putField(std::vector<uint8_t>& out, size_t field, size_t length, size_t offset) {
  // The length is cut to 16 bits, so callers must keep parts within that.
  // ZrHTTPProxyNTLMAuthHandler::buildAuthenticate() checks this before it calls authenticate().
  putU16(out, field, static_cast<uint16_t>(length));
  putU16(out, field + 2, static_cast<uint16_t>(length));
  putU32(out, field + 4, static_cast<uint32_t>(offset));
}

}  // namespace

// "A" becomes 41 00. A character beyond U+FFFF takes a surrogate pair and so four bytes: U+1F600
// becomes 3D D8 00 DE.
std::vector<uint8_t> ZrNtlmMessageCodec::utf16le(const std::wstring& text) {
  const std::u16string units = zr::toUtf16(text);
  std::vector<uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t unit : units) {
    out.push_back(static_cast<uint8_t>(unit & 0xff));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return out;
}

std::vector<uint8_t> ZrNtlmMessageCodec::negotiate() {
  std::vector<uint8_t> out(kNegotiateBytes, 0);
  std::memcpy(out.data(), kSignature, kSignatureBytes);
  putU32(out, kMessageTypeOffset, kNegotiateType);
  putU32(out, kNegotiateFlagsOffset, kNegotiateFlags);
  // No domain or workstation is sent: both fields have length zero and point at the place where a
  // payload would begin.
  putField(out, kNegotiateDomainField, 0, kNegotiatePayloadOffset);
  putField(out, kNegotiateWorkstationField, 0, kNegotiatePayloadOffset);
  return out;
}

// Returns false, with the output untouched, for a message that is too short, has the wrong
// signature or is of another type.
bool ZrNtlmMessageCodec::parseChallenge(const std::vector<uint8_t>& message, Challenge& out) {
  if (message.size() < kChallengeMinBytes) return false;
  if (std::memcmp(message.data(), kSignature, kSignatureBytes) != 0 ||
      getU32(message, kMessageTypeOffset) != kChallengeType) {
    return false;
  }
  std::memcpy(out.serverChallenge.data(), message.data() + kServerChallengeOffset, out.serverChallenge.size());
  out.targetInfo.clear();
  // A message that ends before this field is still valid; its target information just stays empty.
  if (message.size() < kTargetInfoFieldEnd) return true;
  // The field comes from the proxy: its bytes are taken only when they lie
  // wholly in the payload, behind the fixed fields and inside the message.
  const size_t length = getU16(message, kTargetInfoFieldOffset);
  const size_t offset = getU32(message, kTargetInfoFieldOffset + 4);
  // The offset is compared with the size before the subtraction, which could otherwise wrap
  // around. In a 100-byte message with offset 90, a length of 10 fits and 11 does not. A field
  // that does not fit is ignored rather than failing the message.
  if (length > 0 && offset >= kTargetInfoFieldEnd && offset <= message.size() && length <= message.size() - offset) {
    out.targetInfo.assign(message.begin() + static_cast<std::ptrdiff_t>(offset),
                          message.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
  return true;
}

ZrNtlmMessageCodec::Key ZrNtlmMessageCodec::hmacMd5(const uint8_t* key, size_t keyLength, const uint8_t* data,
                                                    size_t length) {
  // An MD5 HMAC is 16 bytes long, and HMAC() writes them directly into the key array.
  Key out{};
  unsigned int written = 0;
  HMAC(EVP_md5(), key, static_cast<int>(keyLength), data, length, out.data(), &written);
  return out;
}

ZrNtlmMessageCodec::Key ZrNtlmMessageCodec::ntowfv2(const std::wstring& password, const std::wstring& user,
                                                    const std::wstring& domain) {
  const std::vector<uint8_t> secret = utf16le(password);
  Key hash{};
  ZrMd4::digest(secret.data(), secret.size(), hash.data());
  // Only the user name is raised to upper case; the domain is joined on as given. User "Ann" in
  // domain "Lab" is hashed as "ANNLab", so a change of case in the domain gives a different key.
  std::wstring upper = user;
  ZrFileNameHandler::toUpper(upper);
  const std::vector<uint8_t> identity = utf16le(upper + domain);
  return hmacMd5(hash.data(), hash.size(), identity.data(), identity.size());
}

std::vector<uint8_t> ZrNtlmMessageCodec::blob(uint64_t fileTime, const Nonce& clientChallenge,
                                              const std::vector<uint8_t>& targetInfo) {
  // Everything starts as zero, so the bytes not written below, among them the four after the
  // target information, stay zero.
  std::vector<uint8_t> out(kBlobTargetInfoOffset + targetInfo.size() + 4, 0);
  out[0] = kBlobVersion;
  out[1] = kBlobVersion;
  for (int i = 0; i < 8; ++i) out[kBlobTimeOffset + i] = static_cast<uint8_t>(fileTime >> (8 * i));
  std::memcpy(out.data() + kBlobClientChallengeOffset, clientChallenge.data(), clientChallenge.size());
  // An empty vector may have a null data pointer, which memcpy() must not be given even for zero
  // bytes.
  if (!targetInfo.empty()) std::memcpy(out.data() + kBlobTargetInfoOffset, targetInfo.data(), targetInfo.size());
  return out;
}

// The proof covers the server's challenge followed by the blob, and the blob is sent behind it so
// that the other side can repeat the calculation. Both uses must therefore see identical bytes.
std::vector<uint8_t> ZrNtlmMessageCodec::ntv2Response(const Key& key, const Nonce& serverChallenge,
                                                      const std::vector<uint8_t>& blob) {
  const std::vector<uint8_t> data = joined(serverChallenge, blob);
  const Key proof = hmacMd5(key.data(), key.size(), data.data(), data.size());
  return joined(proof, blob);
}

// Works like ntv2Response(), with the client's challenge alone in place of the blob.
std::vector<uint8_t> ZrNtlmMessageCodec::lmv2Response(const Key& key, const Nonce& serverChallenge,
                                                      const Nonce& clientChallenge) {
  const std::vector<uint8_t> data = joined(serverChallenge, clientChallenge);
  const Key proof = hmacMd5(key.data(), key.size(), data.data(), data.size());
  return joined(proof, clientChallenge);
}

std::vector<uint8_t> ZrNtlmMessageCodec::authenticate(const std::wstring& domain, const std::wstring& user,
                                                      const std::wstring& workstation,
                                                      const std::vector<uint8_t>& lmResponse,
                                                      const std::vector<uint8_t>& ntResponse) {
  const std::vector<uint8_t> d = utf16le(domain);
  const std::vector<uint8_t> u = utf16le(user);
  const std::vector<uint8_t> w = utf16le(workstation);
  // Each part begins where the one before it ends. With H header bytes and 6 bytes each for
  // domain, user and workstation, the user starts at H+6, the workstation at H+12 and the LM
  // response at H+18.
  const size_t domainAt = kAuthenticateHeaderBytes;
  const size_t userAt = domainAt + d.size();
  const size_t hostAt = userAt + u.size();
  const size_t lmAt = hostAt + w.size();
  const size_t ntAt = lmAt + lmResponse.size();
  const size_t total = ntAt + ntResponse.size();

  std::vector<uint8_t> out(kAuthenticateHeaderBytes, 0);
  std::memcpy(out.data(), kSignature, kSignatureBytes);
  putU32(out, kMessageTypeOffset, kAuthenticateType);
  putField(out, kLmResponseField, lmResponse.size(), lmAt);
  putField(out, kNtResponseField, ntResponse.size(), ntAt);
  putField(out, kDomainField, d.size(), domainAt);
  putField(out, kUserField, u.size(), userAt);
  putField(out, kWorkstationField, w.size(), hostAt);
  // No session key is sent: the field is empty and its offset is the end of the message.
  putField(out, kSessionKeyField, 0, total);
  putU32(out, kAuthenticateFlagsOffset, kAuthenticateFlags);
  out.reserve(total);
  // The parts must be appended in the same order in which the offsets above were added up, or the
  // fields would point at the wrong bytes.
  for (const auto* part : {&d, &u, &w, &lmResponse, &ntResponse}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

uint64_t ZrNtlmMessageCodec::fileTimeOfUnixMillis(int64_t millis) {
  // Times before 1970 count as 1970. Zero gives 116444736000000000, and each further millisecond
  // adds 10000.
  const int64_t sinceEpoch = millis < 0 ? 0 : millis;
  return (kUnixEpochFileTimeSeconds * 1000 + static_cast<uint64_t>(sinceEpoch)) * kFileTimeUnitsPerMilli;
}
