#include "sqlite/zrsqliterecordchecksum.h"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The key's length leads the covered bytes, so that no move of the border
// between key and record bytes keeps the sum.
constexpr size_t kLengthBytes = 8;
constexpr unsigned kLengthByteBits = 8;
constexpr uint64_t kLengthByteMask = 0xff;
// Each sum is 32 bits; the CRC-32 takes the high half.
constexpr unsigned kCrcShift = 32;
constexpr uint64_t kHalfMask = 0xffffffff;
// zlib takes at most this many bytes per call.
constexpr size_t kLargestPiece = std::numeric_limits<uInt>::max();
// The covered bytes are gathered into runs of this many before they are
// summed: the key and a small record then cost one pass of each sum, not
// one call per piece (zlib's CRC-32 is slow on short inputs).
constexpr size_t kGatherBytes = 4096;

#if defined(__x86_64__)
// The CRC-32 of zlib (reflected polynomial 0xEDB88320) by carry-less
// multiplication, folding four 128-bit lanes at a time: the same values as
// crc32(), several times faster. Takes and gives the inverted register.
// len is a multiple of 16, at least 64.
constexpr size_t kFoldLanesBytes = 64;
constexpr size_t kFoldLaneBytes = 16;
alignas(16) constexpr uint64_t kFoldBy4[] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr uint64_t kFoldBy1[] = {0x01751997d0, 0x00ccaa009e};
alignas(16) constexpr uint64_t kFoldTo64[] = {0x0163cd6124, 0x0000000000};
alignas(16) constexpr uint64_t kBarrett[] = {0x01db710641, 0x01f7011641};

// acc folded over 128 bits onto next by the constants in k.
__attribute__((target("pclmul,sse4.1"))) inline __m128i recordChecksumFoldInto(__m128i acc, __m128i next, __m128i k) {
  const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, next), low);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t recordChecksumCrcFold(const unsigned char* buf, size_t len,
                                                                        uint32_t crc) {
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 32));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 48));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFoldBy4));
  buf += kFoldLanesBytes;
  len -= kFoldLanesBytes;
  while (len >= kFoldLanesBytes) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, k, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, k, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 32)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 48)));
    buf += kFoldLanesBytes;
    len -= kFoldLanesBytes;
  }
  // The four lanes into one, then the 16-byte blocks left.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFoldBy1));
  x1 = recordChecksumFoldInto(x1, x2, k);
  x1 = recordChecksumFoldInto(x1, x3, k);
  x1 = recordChecksumFoldInto(x1, x4, k);
  while (len >= kFoldLaneBytes) {
    x1 = recordChecksumFoldInto(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), k);
    buf += kFoldLaneBytes;
    len -= kFoldLaneBytes;
  }
  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFoldTo64));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00), x2);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask32), k, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

// zlib's Adler-32 over 32-byte blocks with SSSE3: the same values as
// adler32(), several times faster. Takes and gives the running sum; the
// bytes after the last whole block are left to zlib.
constexpr uint32_t kAdlerBase = 65521;
// The most bytes summed before s2 must be reduced (zlib's NMAX).
constexpr size_t kAdlerMostBeforeReduce = 5552;
constexpr size_t kAdlerBlockBytes = 32;
constexpr unsigned kAdlerBlockShift = 5;
constexpr unsigned kAdlerHalfBits = 16;
constexpr uint32_t kAdlerHalfMask = 0xffff;

__attribute__((target("ssse3"))) uint32_t recordChecksumAdlerBlocks(uint32_t adler, const unsigned char* buf,
                                                                    size_t blocks) {
  uint32_t s1 = adler & kAdlerHalfMask;
  uint32_t s2 = adler >> kAdlerHalfBits;
  const __m128i tap1 = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i tap2 = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  while (blocks > 0) {
    size_t n = kAdlerMostBeforeReduce / kAdlerBlockBytes;
    if (n > blocks) n = blocks;
    blocks -= n;
    // The sum of s1 before each block, times the block's length, goes to s2.
    __m128i ps = _mm_set_epi32(0, 0, 0, static_cast<int>(s1 * n));
    __m128i v2 = _mm_set_epi32(0, 0, 0, static_cast<int>(s2));
    __m128i v1 = _mm_setzero_si128();
    do {
      const __m128i bytes1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
      const __m128i bytes2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16));
      ps = _mm_add_epi32(ps, v1);
      v1 = _mm_add_epi32(v1, _mm_sad_epu8(bytes1, zero));
      v2 = _mm_add_epi32(v2, _mm_madd_epi16(_mm_maddubs_epi16(bytes1, tap1), ones));
      v1 = _mm_add_epi32(v1, _mm_sad_epu8(bytes2, zero));
      v2 = _mm_add_epi32(v2, _mm_madd_epi16(_mm_maddubs_epi16(bytes2, tap2), ones));
      buf += kAdlerBlockBytes;
    } while (--n > 0);
    v2 = _mm_add_epi32(v2, _mm_slli_epi32(ps, kAdlerBlockShift));
    v1 = _mm_add_epi32(v1, _mm_shuffle_epi32(v1, _MM_SHUFFLE(2, 3, 0, 1)));
    v1 = _mm_add_epi32(v1, _mm_shuffle_epi32(v1, _MM_SHUFFLE(1, 0, 3, 2)));
    s1 += static_cast<uint32_t>(_mm_cvtsi128_si32(v1));
    v2 = _mm_add_epi32(v2, _mm_shuffle_epi32(v2, _MM_SHUFFLE(2, 3, 0, 1)));
    v2 = _mm_add_epi32(v2, _mm_shuffle_epi32(v2, _MM_SHUFFLE(1, 0, 3, 2)));
    s2 = static_cast<uint32_t>(_mm_cvtsi128_si32(v2));
    s1 %= kAdlerBase;
    s2 %= kAdlerBase;
  }
  return s1 | (s2 << kAdlerHalfBits);
}

struct RecordChecksumCpu {
  bool fold = false;
  bool ssse3 = false;
};

const RecordChecksumCpu& recordChecksumCpu() {
  static const RecordChecksumCpu s_cpu = [] {
    __builtin_cpu_init();
    RecordChecksumCpu cpu;
    cpu.fold = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    cpu.ssse3 = __builtin_cpu_supports("ssse3");
    return cpu;
  }();
  return s_cpu;
}
#endif

uLong recordChecksumCrc(uLong crc, const Bytef* bytes, size_t size) {
#if defined(__x86_64__)
  if (size >= kFoldLanesBytes && recordChecksumCpu().fold) {
    const size_t whole = size & ~(kFoldLaneBytes - 1);
    crc = ~recordChecksumCrcFold(bytes, whole, ~static_cast<uint32_t>(crc)) & kHalfMask;
    bytes += whole;
    size -= whole;
  }
#endif
  while (size > 0) {
    const auto piece = static_cast<uInt>(size < kLargestPiece ? size : kLargestPiece);
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    size -= piece;
  }
  return crc;
}

uLong recordChecksumAdler(uLong adler, const Bytef* bytes, size_t size) {
#if defined(__x86_64__)
  if (size >= kAdlerBlockBytes && recordChecksumCpu().ssse3) {
    const size_t blocks = size / kAdlerBlockBytes;
    adler = recordChecksumAdlerBlocks(static_cast<uint32_t>(adler), bytes, blocks);
    bytes += blocks * kAdlerBlockBytes;
    size -= blocks * kAdlerBlockBytes;
  }
#endif
  while (size > 0) {
    const auto piece = static_cast<uInt>(size < kLargestPiece ? size : kLargestPiece);
    adler = adler32(adler, bytes, piece);
    bytes += piece;
    size -= piece;
  }
  return adler;
}

// Both sums over the covered bytes, in one pass per run of kGatherBytes.
class Sums {
 public:
  void add(const void* data, size_t size) {
    const auto* bytes = static_cast<const Bytef*>(data);
    while (size > 0) {
      if (m_used == 0 && size >= kGatherBytes) {
        // A long piece is summed in place.
        sum(bytes, size);
        return;
      }
      const size_t piece = std::min(size, kGatherBytes - m_used);
      std::memcpy(m_gathered.data() + m_used, bytes, piece);
      m_used += piece;
      bytes += piece;
      size -= piece;
      if (m_used == kGatherBytes) flush();
    }
  }

  // The 64-bit sum of everything added.
  int64_t finish() {
    flush();
    const uint64_t combined =
        ((static_cast<uint64_t>(m_crc) & kHalfMask) << kCrcShift) | (static_cast<uint64_t>(m_adler) & kHalfMask);
    return static_cast<int64_t>(combined);
  }

 private:
  void sum(const Bytef* bytes, size_t size) {
    m_crc = recordChecksumCrc(m_crc, bytes, size);
    m_adler = recordChecksumAdler(m_adler, bytes, size);
  }
  void flush() {
    if (m_used > 0) sum(m_gathered.data(), m_used);
    m_used = 0;
  }

  uLong m_crc = crc32(0L, Z_NULL, 0);
  uLong m_adler = adler32(0L, Z_NULL, 0);
  std::array<Bytef, kGatherBytes> m_gathered;
  size_t m_used = 0;
};

}  // namespace

int64_t ZrSqliteRecordChecksum::of(std::string_view key, const void* data, size_t size) {
  std::array<Bytef, kLengthBytes> length{};
  uint64_t keySize = key.size();
  for (Bytef& byte : length) {
    byte = static_cast<Bytef>(keySize & kLengthByteMask);
    keySize >>= kLengthByteBits;
  }
  Sums sums;
  sums.add(length.data(), length.size());
  sums.add(key.data(), key.size());
  if (size > 0) sums.add(data, size);
  return sums.finish();
}

ZrSqliteRecordChecksum::Verdict ZrSqliteRecordChecksum::check(int storedType, int64_t stored, std::string_view key,
                                                              const void* data, size_t size) {
  if (storedType == SQLITE_NULL) return Verdict::kUnchecked;
  if (storedType != SQLITE_INTEGER) return Verdict::kMismatch;
  return stored == of(key, data, size) ? Verdict::kMatches : Verdict::kMismatch;
}
