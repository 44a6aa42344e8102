#include "sqlite/zrsqliterecordchecksum.h"

#include <sqlite3.h>
#include <zlib.h>

#include <array>
#include <limits>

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

struct Sums {
  uLong crc = crc32(0L, Z_NULL, 0);
  uLong adler = adler32(0L, Z_NULL, 0);

  void add(const void* data, size_t size) {
    const auto* bytes = static_cast<const Bytef*>(data);
    while (size > 0) {
      const auto piece = static_cast<uInt>(size < kLargestPiece ? size : kLargestPiece);
      crc = crc32(crc, bytes, piece);
      adler = adler32(adler, bytes, piece);
      bytes += piece;
      size -= piece;
    }
  }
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
  const uint64_t combined =
      ((static_cast<uint64_t>(sums.crc) & kHalfMask) << kCrcShift) | (static_cast<uint64_t>(sums.adler) & kHalfMask);
  return static_cast<int64_t>(combined);
}

ZrSqliteRecordChecksum::Verdict ZrSqliteRecordChecksum::check(int storedType, int64_t stored, std::string_view key,
                                                              const void* data, size_t size) {
  if (storedType == SQLITE_NULL) return Verdict::kUnchecked;
  if (storedType != SQLITE_INTEGER) return Verdict::kMismatch;
  return stored == of(key, data, size) ? Verdict::kMatches : Verdict::kMismatch;
}
