#pragma once
// ZrValueBlock: the one reader of a value block's bytes (its type, its
// payload, and the payload as an integer, a boolean or a text). ZrValue's
// typed readers and ZrRecordField's typed getters both read through it, the
// field's straight from its data slot without taking a ZrValue (or a share
// of the buffer) first. A view on a block of a buffer the caller keeps alive;
// it reads nothing until asked. A block with a one-byte size and no slots
// (every value block the code writes but long texts and binaries) is read in
// place; any other goes through ZrContigBuf's checked readers, which throw
// its exception for bytes past the end.
//
// Thread safety: reads only; as the buffer it looks at.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "record/zrcontigbuf.h"
#include "record/zrrecordlayout.h"

class ZrValueBlock {
 public:
  ZrValueBlock(const ZrContigBuf& buf, uint32_t offset) : m_buf(buf), m_offset(offset) {}

  // The block's type byte.
  uint8_t type() const {
    const uint8_t* d = m_buf.data();
    if (isShort()) return d[m_offset + zr_layout::kShortTypeAt];
    return m_buf.blockType(m_offset);
  }
  // Where the payload lies: [begin, end).
  void payload(uint32_t& begin, uint32_t& end) const {
    if (isShort()) {
      begin = m_offset + zr_layout::kShortHeadSize;
      end = m_offset + 1 + m_buf.data()[m_offset];
      return;
    }
    payloadSlowly(begin, end);
  }

  // A payload of 0, 1, 2, 4 or 8 bytes, big-endian, in a block of exactly
  // the expected type; false and 0 for anything else.
  bool readInteger(uint64_t& out, uint8_t expectedType) const {
    out = 0;
    if (type() != expectedType) return false;
    uint32_t begin, end;
    payload(begin, end);
    const uint32_t n = end - begin;
    if (!zr_layout::isIntegerWidth(n)) return false;
    uint64_t v = 0;
    for (const uint8_t *p = m_buf.data() + begin, *e = m_buf.data() + end; p != e; ++p) v = v << 8 | *p;
    out = v;
    return true;
  }
  // A block of the type with a payload: whether its first byte is not 0;
  // false and false for anything else.
  bool readBool(bool& out, uint8_t boolType) const {
    out = false;
    if (type() != boolType) return false;
    uint32_t begin, end;
    payload(begin, end);
    if (begin == end) return false;
    out = m_buf.data()[begin] != 0;
    return true;
  }
  // The text of a block of the expected type, up to its first 0 byte or the
  // block's end; false and an empty text for another type.
  bool readText(std::string_view& out, uint8_t expectedType) const {
    out = std::string_view();
    if (type() != expectedType) return false;
    uint32_t begin, end;
    payload(begin, end);
    const char* s = reinterpret_cast<const char*>(m_buf.data() + begin);
    const void* nul = std::memchr(s, 0, end - begin);
    out = std::string_view(s, nul ? size_t(static_cast<const char*>(nul) - s) : size_t(end - begin));
    return true;
  }

 private:
  // A one-byte size of at least the type and slot count, the block inside
  // the buffer, and no slots.
  bool isShort() const {
    const uint8_t* d = m_buf.data();
    const uint32_t n = m_buf.size();
    if (m_offset >= n) return false;
    const uint8_t size = d[m_offset];
    return size < zr_layout::kVarintOneByteLimit && size >= zr_layout::kMinBlockContent &&
           uint64_t(m_offset) + 1 + size <= n &&
           d[m_offset + zr_layout::kShortSlotCountAt] == zr_layout::kValueSlotCount;
  }
  void payloadSlowly(uint32_t& begin, uint32_t& end) const;

  const ZrContigBuf& m_buf;
  const uint32_t m_offset;
};
