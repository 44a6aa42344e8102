/*
 * Reads a SQLite write-ahead log from front to back and tells whether a committed transaction lies
 * behind a damaged header or frame, where recovery would not reach it. The header gives the byte
 * order, page size, salts and first checksum; each frame's checksum then continues from the one
 * before. inspect() returns a message for the first such commit, and an empty string when it finds
 * none or cannot read the log that far.
 */
#include "sqlite/zrsqlitewalcheck.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <vector>

#include "text/zrunicode.h"

namespace {

constexpr size_t kWalHeaderBytes = 32;
constexpr size_t kFrameHeaderBytes = 24;
// The header's fields.
constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kPageSizeAt = 8;
constexpr size_t kHeaderSalt1At = 16;
constexpr size_t kHeaderSumAt = 24;
// The bytes the header's checksum covers.
constexpr size_t kHeaderSummedBytes = 24;
// A frame header's fields.
constexpr size_t kFramePageAt = 0;
constexpr size_t kFrameCommitAt = 4;
constexpr size_t kFrameSalt1At = 8;
constexpr size_t kFrameSumAt = 16;
// The bytes of a frame header the frame's checksum covers.
constexpr size_t kFrameSummedBytes = 8;
// The magic says in which byte order the checksum reads its words.
constexpr uint32_t kMagicLittleEndianSums = 0x377f0682;
constexpr uint32_t kMagicBigEndianSums = 0x377f0683;
constexpr uint32_t kWalHeaderFormatVersion = 3007000;
constexpr uint32_t kWalMinPageSize = 512;
constexpr uint32_t kWalMaxPageSize = 65536;

uint32_t walBigEndian32(const uint8_t* bytes) {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

uint32_t walLittleEndian32(const uint8_t* bytes) {
  return (uint32_t(bytes[3]) << 24) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[1]) << 8) | bytes[0];
}

// The bit test accepts powers of two: 4096 & 4095 is 0, while 1000 & 999 is 992 and fails.
bool walPageSizeValid(uint32_t size) {
  return size >= kWalMinPageSize && size <= kWalMaxPageSize && (size & (size - 1)) == 0;
}

// SQLite's log checksum: two running 32-bit sums over pairs of words.
struct WalSums {
  uint32_t first = 0;
  uint32_t second = 0;

  bool operator==(const WalSums&) const = default;

  // Sums carry on from their present values, so a frame can be added in pieces, and they wrap
  // modulo 2^32. From zero, the words 1, 2 give first = 1 and second = 3; then 3, 4 give 7 and 14.
  // The order matters: second uses the first just updated. Bytes beyond a multiple of eight are
  // ignored.
  void add(bool bigEndianWords, const uint8_t* bytes, size_t size) {
    constexpr size_t kWordBytes = 4;
    for (size_t i = 0; i + 2 * kWordBytes <= size; i += 2 * kWordBytes) {
      const uint8_t* word = bytes + i;
      const uint32_t x0 = bigEndianWords ? walBigEndian32(word) : walLittleEndian32(word);
      const uint32_t x1 = bigEndianWords ? walBigEndian32(word + kWordBytes) : walLittleEndian32(word + kWordBytes);
      first += x0 + second;
      second += x1 + first;
    }
  }

  // Stored sums are big-endian whichever magic the log has; only the summed words change their
  // byte order.
  static WalSums stored(const uint8_t* at) { return WalSums{walBigEndian32(at), walBigEndian32(at + 4)}; }
};

}  // namespace

std::wstring ZrSqliteWalCheck::inspect(const std::wstring& path, uint32_t pageSize) {
  std::ifstream in(zr::toSystemPath(path), std::ios::binary);
  std::array<uint8_t, kWalHeaderBytes> header{};
  // A log that cannot be opened or is shorter than 32 bytes has no frames to lose.
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return L"";

  const uint32_t magic = walBigEndian32(&header[kMagicAt]);
  const bool bigEndianWords = magic == kMagicBigEndianSums;
  const uint32_t logPageSize = walBigEndian32(&header[kPageSizeAt]);
  WalSums headerSums;
  headerSums.add(bigEndianWords, header.data(), kHeaderSummedBytes);
  const bool headerChecks = (magic == kMagicLittleEndianSums || magic == kMagicBigEndianSums) &&
                            walBigEndian32(&header[kVersionAt]) == kWalHeaderFormatVersion &&
                            walPageSizeValid(logPageSize) && headerSums == WalSums::stored(&header[kHeaderSumAt]);
  // The log's own page size wins even if the header's checksum fails; the caller's value serves
  // only when that field is not a valid size. Frames cannot be found without one: with 4096-byte
  // pages each takes 4120 bytes, and frame 2 starts at byte 32 + 2 * 4120 = 8272.
  if (walPageSizeValid(logPageSize)) pageSize = logPageSize;
  if (!walPageSizeValid(pageSize)) return L"";

  // Recovery's walk: running sums from the header's, up to the first frame
  // that does not check. After it, each frame is checked against the one
  // before it, as it was written.
  std::vector<uint8_t> frame(kFrameHeaderBytes + pageSize);
  WalSums running = WalSums::stored(&header[kHeaderSumAt]);
  bool broken = !headerChecks;
  int64_t brokenAt = -1;
  // A frame cut short at the end of the file fails the read and ends the walk unchecked.
  for (int64_t index = 0; in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
       ++index) {
    // Compares both salts at once, eight bytes. Frames left over from an earlier use of the log
    // carry other salts and must not count as lost commits.
    const bool saltsMatch = std::equal(&frame[kFrameSalt1At], &frame[kFrameSumAt], &header[kHeaderSalt1At]);
    WalSums sums = running;
    sums.add(bigEndianWords, frame.data(), kFrameSummedBytes);
    sums.add(bigEndianWords, frame.data() + kFrameHeaderBytes, pageSize);
    const WalSums stored = WalSums::stored(&frame[kFrameSumAt]);
    const bool checks = saltsMatch && sums == stored && walBigEndian32(&frame[kFramePageAt]) != 0;
    // For a good frame this equals sums. After a bad one it lets the next frame be checked on its
    // own, since that frame was summed from the value stored here.
    running = stored;
    if (!broken) {
      if (checks) continue;
      broken = true;
      brokenAt = index;
      continue;
    }
    // A nonzero commit field marks a transaction's last frame. If frame 2 is damaged and frames 3
    // and 4 check, with the commit in 4, the message names frames 2 and 4.
    if (checks && walBigEndian32(&frame[kFrameCommitAt]) != 0) {
      const std::wstring where =
          brokenAt < 0 ? L"its header does not check" : L"frame " + std::to_wstring(brokenAt) + L" does not check";
      return L"write-ahead log damaged: " + where + L", and the transaction committed in frame " +
             std::to_wstring(index) + L" after it would be lost";
    }
  }
  return L"";
}
