/*
 * Computes the MD4 digest of a byte range in one call, with no state kept between calls. Whole
 * 64-byte blocks are hashed straight from the input, and the remainder is copied into a padded
 * tail of one or two blocks. The output must have room for 16 bytes.
 */
#include "proxy/zrmd4.h"

#include <array>
#include <cstring>

namespace {

constexpr size_t kBlockBytes = 64;
constexpr size_t kLengthOffset = 56;  // where the bit count goes in the last block
constexpr uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
constexpr uint32_t kRound2 = 0x5a827999u;
constexpr uint32_t kRound3 = 0x6ed9eba1u;

// The shift must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

void transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // Built byte by byte, so neither the host's byte order nor the block's alignment matters.
    x[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 | uint32_t{block[4 * i + 2]} << 16 |
           uint32_t{block[4 * i + 3]} << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  constexpr int kS1[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = rotl(a + f(b, c, d) + x[i], kS1[i % 4]);
    // The variables trade roles after each step. Sixteen steps are four full turns, so each is
    // back in its own place when the next round or the final additions use it.
    a = d, d = c, c = b, b = t;
  }
  constexpr int kS2[4] = {3, 5, 9, 13};
  constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = rotl(a + g(b, c, d) + x[kOrder2[i]] + kRound2, kS2[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  constexpr int kS3[4] = {3, 9, 11, 15};
  constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = rotl(a + h(b, c, d) + x[kOrder3[i]] + kRound3, kS3[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void ZrMd4::digest(const void* bytes, size_t length, uint8_t* out) {
  uint32_t state[4] = {kInit[0], kInit[1], kInit[2], kInit[3]};
  const auto* in = static_cast<const uint8_t*>(bytes);
  size_t whole = length - length % kBlockBytes;
  for (size_t offset = 0; offset < whole; offset += kBlockBytes) transform(state, in + offset);

  // Padding: a one bit, zeros, and the length in bits, little-endian.
  std::array<uint8_t, 2 * kBlockBytes> tail{};
  const size_t rest = length - whole;
  // Skipped when nothing is left over, so an empty input may come with a null pointer.
  if (rest > 0) std::memcpy(tail.data(), in + whole, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the eight length bytes must both fit. With 55 bytes left the marker takes
  // place 55 and the length starts at 56, so one block is enough; with 56 left a second is needed.
  const size_t tailBytes = rest < kLengthOffset ? kBlockBytes : 2 * kBlockBytes;
  const uint64_t bits = static_cast<uint64_t>(length) * 8;
  for (int i = 0; i < 8; ++i) tail[tailBytes - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t offset = 0; offset < tailBytes; offset += kBlockBytes) transform(state, tail.data() + offset);

  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(state[i] >> (8 * j));
  }
}
