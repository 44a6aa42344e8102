#pragma once
// The header of one block of a record buffer, decoded straight from the raw
// bytes for the record's hot paths (field lookup, packing, value stores).
// Every part is checked to lie inside the bytes given; a block that does not
// decodes to false and the caller reports it.

#include <cstdint>

struct ZrBlockHeader {
  uint32_t slots;      // offset of slot 0
  uint32_t slotCount;
  uint32_t payload;    // offset of the payload (after the slots)
  uint32_t end;        // one past the block
  uint8_t type;
};

// Where a record's TOC keeps its field slots and how many are in use.
struct ZrTocView {
  uint32_t slots;      // offset of slot 0
  uint32_t slotCount;
  uint32_t payload;    // the used count
  uint32_t used;       // as stored
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block readers swap big-endian words");

namespace zr_block {

inline uint32_t u32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline void putU32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  __builtin_memcpy(p, &v, 4);
}

// The first four bytes at p as a little-endian number: a block's size, type
// and slot count (when each takes one byte) in its low three bytes.
inline uint32_t head4(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
// head4 & 0xFFFFFF of the usual record block (size 10, two slots) and field
// block (size 15, three slots and the flags byte).
constexpr uint32_t kRecordHead = 10u | 1u << 8 | 2u << 16;
constexpr uint32_t kFieldHead = 15u | 3u << 8 | 3u << 16;

// Copies n bytes (non-overlapping). Blocks are mostly a few dozen bytes:
// they move in overlapping words rather than through a string instruction
// whose start-up costs more than the copy.
__attribute__((always_inline)) inline void copyBytes(uint8_t* dst, const uint8_t* src, uint32_t n) {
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

// The varint at pos (bounded by limit); false when it runs past the limit.
inline bool varint(const uint8_t* d, uint64_t limit, uint32_t& pos, uint64_t& value) {
  if (pos >= limit) return false;
  const uint8_t first = d[pos];
  if (first < 253) {
    value = first;
    ++pos;
    return true;
  }
  const uint32_t width = first == 0xFF ? 2 : first == 0xFE ? 4 : 8;
  if (uint64_t(pos) + 1 + width > limit) return false;
  uint64_t v = 0;
  for (uint32_t i = 1; i <= width; ++i) v = v << 8 | d[pos + i];
  pos += 1 + width;
  value = v;
  return true;
}

// Decodes the block at offset of the bytes [0, size).
inline bool decode(const uint8_t* d, uint32_t size, uint32_t offset, ZrBlockHeader& h) {
  uint32_t pos = offset;
  uint64_t content;
  if (!varint(d, size, pos, content)) return false;
  const uint64_t end = uint64_t(pos) + content;
  if (content < 2 || end > size) return false;
  h.type = d[pos++];
  uint64_t slots;
  if (!varint(d, end, pos, slots)) return false;
  const uint64_t payload = uint64_t(pos) + 4 * slots;
  if (slots > UINT32_MAX || payload > end) return false;
  h.slots = pos;
  h.slotCount = uint32_t(slots);
  h.payload = uint32_t(payload);
  h.end = uint32_t(end);
  return true;
}

}  // namespace zr_block
