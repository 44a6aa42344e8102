#pragma once
// ZrContigBuf: the single growable byte array in which one record or one
// typed value lives, and the generic block that every record structure is
// built from (size varint, type byte, slot count varint, 32-bit big-endian
// child offsets, payload). Everything is addressed by byte offsets from the
// start of the array, never by pointers, so the array can be reallocated,
// copied or stored unchanged. Every read and in-place write is checked
// against the bytes in use (size), never against the capacity.
//
// Thread safety: none inside. Buffers are shared through std::shared_ptr;
// a shared buffer may be read from several threads while nobody writes, and
// holders make themselves sole owners before they write.

#include <cstdint>
#include <memory>
#include <string>

#include "exception/zrexception.h"
#include "record/zrrecordlayout.h"

class ZrContigBufException : public ZrException {
 public:
  explicit ZrContigBufException(std::wstring message) : ZrException(L"ZrContigBufException", std::move(message)) {}
};

class ZrContigBuf {
 public:
  // allocBlock flags: leave the slot area / the payload unwritten.
  static constexpr int kNoSlotFill = 1;
  static constexpr int kNoPayloadFill = 2;

  ZrContigBuf() = default;
  ~ZrContigBuf();
  // A shared buffer whose array of exactly that capacity lies in the same
  // allocation as the buffer and its count: one allocation instead of two,
  // for a buffer filled once (a record read from a store). Growing past the
  // capacity moves the bytes into an array of their own, as for any buffer.
  static std::shared_ptr<ZrContigBuf> makeShared(uint32_t capacity);
  ZrContigBuf(const ZrContigBuf&) = delete;
  ZrContigBuf& operator=(const ZrContigBuf&) = delete;

  uint8_t* data() { return m_data; }
  const uint8_t* data() const { return m_data; }
  uint32_t size() const { return m_size; }
  uint32_t capacity() const { return m_capacity; }
  // Cuts the bytes in use back to n (n <= size); the capacity stays.
  void truncate(uint32_t n);

  // Makes room for n more bytes after size: the capacity grows to the larger
  // of size + n and twice the old capacity, at least 32.
  void reserve(uint32_t n);
  // A new array of exactly that capacity holding min(size, capacity) bytes.
  void reallocate(uint32_t newCapacity);
  // Takes over memory allocated with new[] (freed with delete[]).
  void attach(uint8_t* memory, uint32_t length, uint32_t capacity);
  // A new buffer holding a copy of the bytes in use, capacity = size.
  ZrContigBuf* clone() const;

  // Appends n bytes left for the caller to fill; returns where they start.
  uint8_t* appendUninitialized(uint32_t n) {
    if (m_capacity - m_size < n) reserve(n);
    uint8_t* p = m_data + m_size;
    m_size += n;
    return p;
  }
  void appendByte(uint8_t value);
  void appendU32(uint32_t value);
  void appendBytes(const void* bytes, uint32_t length);
  // The system's UTF-8 of the text and one 0 byte.
  void appendUtf8(const wchar_t* text);

  uint8_t readU8(uint32_t& offset) const {
    check(offset, 1);
    return m_data[offset++];
  }
  uint16_t readU16At(uint32_t offset) const {
    check(offset, 2);
    return uint16_t(m_data[offset] << 8 | m_data[offset + 1]);
  }
  uint32_t readU32At(uint32_t offset) const {
    check(offset, 4);
    const uint8_t* p = m_data + offset;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  uint32_t readU32(uint32_t& offset) const {
    const uint32_t v = readU32At(offset);
    offset += 4;
    return v;
  }
  uint64_t readU64At(uint32_t offset) const;
  void writeU32At(uint32_t offset, uint32_t value) {
    check(offset, 4);
    uint8_t* p = m_data + offset;
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
  }
  void writeU64At(uint32_t offset, uint64_t value);

  // The 0-terminated byte string at offset; offset moves past the 0 byte.
  const char* readCString(uint32_t& offset) const;
  // The 0-terminated UTF-8 text at offset as wide text.
  std::wstring stringAt(uint32_t offset) const;

  uint64_t readVarint(uint32_t& offset) const {
    const uint8_t first = readU8(offset);
    return first < zr_layout::kVarintOneByteLimit ? first : readLongVarint(first, offset);
  }
  // Writes the shortest form in place (the bytes must already be in use).
  void writeVarint(uint32_t& offset, uint64_t value);
  static int varintSize(uint64_t value) { return int(zr_layout::varintSize(value)); }

  // Total bytes of a block with that many slots and payload bytes.
  static uint64_t blockSize(uint64_t slotCount, uint64_t payloadLength, bool reserveFive);
  // Appends a block and returns its offset.
  uint32_t allocBlock(uint8_t type, uint32_t slotCount, uint32_t payloadLength, int flags = 0);
  // A block whose payload is appended between the two calls; endBlock
  // returns its offset (up to 4 unused bytes lie before it).
  void beginBlock(uint8_t type);
  uint32_t endBlock();

  // Offset of the 4 bytes of slot index of the block.
  uint32_t slotAt(uint32_t block, uint32_t index) const { return slotIn(slotsOf(block), index); }
  // Where the slots of a block begin (not checked to lie inside the buffer).
  uint32_t slotsOf(uint32_t block) const {
    uint32_t pos = block;
    readVarint(pos);
    pos += zr_layout::kTypeSize;
    readVarint(pos);
    return pos;
  }
  // Offset of slot index, given where the slots begin.
  uint32_t slotIn(uint32_t slots, uint32_t index) const {
    const uint64_t at = uint64_t(slots) + uint64_t(zr_layout::kSlotSize) * index;
    if (at + zr_layout::kSlotSize > m_size) throwPassedEnd();
    return uint32_t(at);
  }
  // The child offset stored in slot index.
  uint32_t slotValue(uint32_t block, uint32_t index) const { return readU32At(slotAt(block, index)); }
  uint32_t payloadOf(uint32_t block) const {
    uint32_t pos = block;
    readVarint(pos);
    pos += zr_layout::kTypeSize;
    const uint64_t slots = readVarint(pos);
    const uint64_t at = uint64_t(pos) + zr_layout::kSlotSize * slots;
    if (slots > UINT32_MAX || at > m_size) throwPastEnd();
    return uint32_t(at);
  }
  // The whole block, size field included.
  uint32_t blockLength(uint32_t block) const;
  uint8_t blockType(uint32_t block) const {
    uint32_t pos = block;
    readVarint(pos);
    return readU8(pos);
  }
  uint64_t blockSlotCount(uint32_t block) const;

 private:
  [[noreturn]] static void throwPastEnd();
  [[noreturn]] static void throwPassedEnd();
  // The 3-, 5- and 9-byte forms, after their first byte.
  uint64_t readLongVarint(uint8_t first, uint32_t& offset) const;
  void check(uint32_t offset, uint32_t width) const {
    if (offset >= m_size || width > m_size - offset) throwPastEnd();
  }

  // Frees the array unless it lies in the buffer's own allocation.
  void releaseData();

  uint8_t* m_data = nullptr;
  uint32_t m_size = 0;
  uint32_t m_capacity = 0;
  uint32_t m_openBlock = 0;
  // m_data lies in the allocation made by makeShared, freed with it.
  bool m_sharedAllocation = false;
};
