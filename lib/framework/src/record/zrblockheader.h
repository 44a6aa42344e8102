#pragma once
// ZrBlockHeader: the header of one block of a record buffer, and the decoder
// of block headers that every reader of raw record bytes in this folder
// uses (field lookup, validation, packing, value stores). decode() checks
// every part of a header against the bytes given and tells what is wrong
// with a block that does not fit; knownHeader() and knownType() skip the
// checks and are only for blocks that have already passed validation or
// decode(). The short paths of the readers recognise the usual block shapes
// by their first three bytes (head()). Layout numbers come from
// record/zrrecordlayout.h.
//
// Thread safety: pure functions over bytes that nobody changes meanwhile.

#include <cstdint>

#include "record/zrrecord.h"
#include "record/zrrecordlayout.h"

struct ZrBlockHeader {
  uint32_t slots;  // offset of slot 0
  uint32_t slotCount;
  uint32_t payload;  // offset of the payload (after the slots)
  uint32_t end;      // one past the block
  uint8_t type;
};

// Where a record's TOC keeps its field slots and how many are in use.
struct ZrTocView {
  uint32_t slots;  // offset of slot 0
  uint32_t slotCount;
  uint32_t payload;  // the used count
  uint32_t used;     // as stored
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block readers swap big-endian words");

namespace zr_block {

// The big-endian u32 at p (a slot, a TOC's used count).
inline uint32_t u32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline void putU32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  __builtin_memcpy(p, &v, 4);
}

// ------------------------------------------------------------------ heads

// The first three bytes at p as a little-endian number: a block's size,
// type and slot count when each takes one byte. kHeadReadSize bytes must be
// readable at p.
constexpr uint32_t kHeadReadSize = 4;
inline uint32_t head(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v & 0xFFFFFF;
}
constexpr uint32_t shortHead(uint32_t content, uint8_t type, uint32_t slotCount) {
  return content | uint32_t(type) << 8 | slotCount << 16;
}
constexpr uint32_t headSize(uint32_t h) { return h & 0xFF; }
constexpr uint8_t headType(uint32_t h) { return uint8_t(h >> 8); }
constexpr uint32_t headSlotCount(uint32_t h) { return h >> 16; }

// Writes a short head at p.
inline void putShortHead(uint8_t* p, uint32_t content, uint8_t type, uint32_t slotCount) {
  p[0] = uint8_t(content);
  p[zr_layout::kShortTypeAt] = type;
  p[zr_layout::kShortSlotCountAt] = uint8_t(slotCount);
}

// head() of the usual record block (two slots) and field block (three slots
// and the flags byte).
constexpr uint32_t kRecordHead =
    shortHead(zr_layout::kRecordBlockContent, ZrRecord::kRecordBlock, zr_layout::kRecordSlotCount);
constexpr uint32_t kFieldHead =
    shortHead(zr_layout::kFieldBlockContent, ZrRecord::kFieldBlock, zr_layout::kFieldSlotCount);

// ---------------------------------------------------------------- varints

// The value of the 3-, 5- or 9-byte varint whose marker is at p.
inline uint64_t longVarint(const uint8_t* p) {
  const uint32_t width = zr_layout::varintWidth(p[0]);
  uint64_t v = 0;
  for (uint32_t i = 1; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// The varint at pos, which moves past it; unchecked.
inline uint64_t knownVarint(const uint8_t* d, uint32_t& pos) {
  const uint8_t first = d[pos];
  if (first < zr_layout::kVarintOneByteLimit) {
    ++pos;
    return first;
  }
  const uint64_t v = longVarint(d + pos);
  pos += zr_layout::varintWidth(first);
  return v;
}

// The varint at pos (bounded by limit); false when it runs past the limit.
inline bool varint(const uint8_t* d, uint64_t limit, uint32_t& pos, uint64_t& value) {
  if (pos >= limit) return false;
  const uint8_t first = d[pos];
  if (first < zr_layout::kVarintOneByteLimit) {
    value = first;
    ++pos;
    return true;
  }
  const uint32_t width = zr_layout::varintWidth(first);
  if (uint64_t(pos) + width > limit) return false;
  value = longVarint(d + pos);
  pos += width;
  return true;
}

// ---------------------------------------------------------------- headers

// What keeps a block from fitting in the bytes, in the order decode()
// checks it.
enum class BlockFault : uint8_t {
  kNone,
  kSizePastEnd,       // the offset or the size varint lies past the bytes
  kSizeTooLarge,      // the block would end past 4 GiB
  kEndPastEnd,        // the block ends past the bytes
  kTooShort,          // its size counts less than a type and a slot count
  kSlotCountPastEnd,  // the slot count varint runs past the bytes
  kSlotsPastEnd,      // the slots run past the block's end
};

// Decodes the block at offset of the bytes [0, n).
inline BlockFault decode(const uint8_t* d, uint32_t n, uint32_t offset, ZrBlockHeader& h) {
  uint32_t pos = offset;
  uint64_t content;
  if (!varint(d, n, pos, content)) return BlockFault::kSizePastEnd;
  if (content > UINT32_MAX - pos) return BlockFault::kSizeTooLarge;
  const uint32_t end = pos + uint32_t(content);
  if (end > n) return BlockFault::kEndPastEnd;
  if (content < zr_layout::kMinBlockContent) return BlockFault::kTooShort;
  h.type = d[pos++];
  uint64_t slots;
  if (!varint(d, n, pos, slots)) return BlockFault::kSlotCountPastEnd;
  if (pos > end || slots > (end - pos) / zr_layout::kSlotSize) return BlockFault::kSlotsPastEnd;
  h.slots = pos;
  h.slotCount = uint32_t(slots);
  h.payload = pos + zr_layout::kSlotSize * uint32_t(slots);
  h.end = end;
  return BlockFault::kNone;
}

inline bool decodes(const uint8_t* d, uint32_t n, uint32_t offset, ZrBlockHeader& h) {
  return decode(d, n, offset, h) == BlockFault::kNone;
}

// The header of a block known to fit in the bytes; unchecked.
inline ZrBlockHeader knownHeader(const uint8_t* d, uint32_t offset) {
  ZrBlockHeader h;
  uint32_t pos = offset;
  const uint64_t content = knownVarint(d, pos);
  h.end = uint32_t(pos + content);
  h.type = d[pos++];
  h.slotCount = uint32_t(knownVarint(d, pos));
  h.slots = pos;
  h.payload = pos + zr_layout::kSlotSize * h.slotCount;
  return h;
}

inline uint8_t knownType(const uint8_t* d, uint32_t offset) { return d[offset + zr_layout::varintWidth(d[offset])]; }

// Copies n bytes (non-overlapping). Blocks are mostly a few dozen bytes:
// they move in overlapping words rather than through a call to memcpy,
// with which building and packing a record measured some 10% slower.
inline void copyBytes(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (n >= 8) {
    uint64_t w;
    const uint32_t last = n - 8;
    for (uint32_t i = 0; i < last; i += 8) {
      __builtin_memcpy(&w, src + i, 8);
      __builtin_memcpy(dst + i, &w, 8);
    }
    __builtin_memcpy(&w, src + last, 8);
    __builtin_memcpy(dst + last, &w, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    __builtin_memcpy(&a, src, 4);
    __builtin_memcpy(&b, src + n - 4, 4);
    __builtin_memcpy(dst, &a, 4);
    __builtin_memcpy(dst + n - 4, &b, 4);
  } else if (n) {
    const uint8_t a = src[0], b = src[n / 2], c = src[n - 1];
    dst[0] = a;
    dst[n / 2] = b;
    dst[n - 1] = c;
  }
}

}  // namespace zr_block
