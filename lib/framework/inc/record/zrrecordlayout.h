#pragma once
// The numbers of the record format: where the parts of a serialized record's
// header lie, how varints and blocks are encoded, the slots and payloads of
// each kind of block, and the sizes of the block shapes the code writes
// (docs/record-format.md describes the format as a whole). Every reader and
// writer of record bytes takes its offsets, sizes and limits from here; the
// block type numbers are ZrRecord::BlockType and ZrValue::BlockType.
//
// Thread safety: constants and pure functions only.

#include <cstdint>

namespace zr_layout {

// ---------------------------------------------------------------- header
// A serialized record starts with its total length, the tag, the record
// version of its writer and the offset of its root record block.
constexpr uint32_t kTotalLengthAt = 0;  // u32: bytes of the whole record, header included
constexpr uint32_t kTotalLengthSize = 4;
constexpr uint32_t kTagAt = 4;
inline constexpr uint8_t kTag[] = {'Z', 'R', 0};
constexpr uint32_t kTagSize = sizeof kTag;
constexpr uint32_t kMajorAt = 7;
constexpr uint32_t kMinorAt = 8;
constexpr uint32_t kRootAt = 9;  // u32
constexpr uint32_t kHeaderSize = 13;
static_assert(kTagAt == kTotalLengthAt + kTotalLengthSize && kMajorAt == kTagAt + kTagSize && kRootAt == kMinorAt + 1 &&
              kHeaderSize == kRootAt + 4);

// ---------------------------------------------------------------- varints
// Block sizes, slot counts and revision numbers. A value below
// kVarintOneByteLimit is its own single byte; a larger one is a marker byte
// and the value big-endian in 2, 4 or 8 bytes. Readers take every first byte
// from kVarintOneByteLimit up that is neither 16- nor 32-bit marker for the
// 64-bit form.
constexpr uint32_t kVarintOneByteLimit = 253;
constexpr uint8_t kVarint16Marker = 0xFF;
constexpr uint8_t kVarint32Marker = 0xFE;
constexpr uint8_t kVarint64Marker = 0xFD;
// The widest varint of a 32-bit number: the room a block whose size is not
// known yet keeps for it.
constexpr uint32_t kMaxVarint32Size = 5;

// Bytes of the varint whose first byte is first, the first byte included.
constexpr uint32_t varintWidth(uint8_t first) {
  return first < kVarintOneByteLimit ? 1 : first == kVarint16Marker ? 3 : first == kVarint32Marker ? 5 : 9;
}
// Bytes of the shortest varint of value.
constexpr uint32_t varintSize(uint64_t value) {
  return value < kVarintOneByteLimit ? 1 : value <= 0xFFFF ? 3 : value <= 0xFFFFFFFFu ? 5 : 9;
}

// ---------------------------------------------------------------- blocks
// [size varint][type byte][slot count varint][slots][payload]: the size
// counts the bytes after itself; each slot is the u32 offset of a child
// block, 0 for none.
constexpr uint32_t kSlotSize = 4;
constexpr uint32_t kTypeSize = 1;
// Type and slot count: the least a block's size counts.
constexpr uint32_t kMinBlockContent = kTypeSize + 1;
// A block with a one-byte size and a one-byte slot count (every block the
// code writes, but for long values and large TOCs) has this head; its slots
// start right after it.
constexpr uint32_t kShortHeadSize = 3;
constexpr uint32_t kShortTypeAt = 1;
constexpr uint32_t kShortSlotCountAt = 2;

// The size of a block with that many slots and payload bytes.
constexpr uint64_t blockContent(uint64_t slotCount, uint64_t payloadLength) {
  return kTypeSize + varintSize(slotCount) + uint64_t(kSlotSize) * slotCount + payloadLength;
}
// The same for a block with a one-byte slot count.
constexpr uint32_t shortContent(uint32_t slotCount, uint32_t payloadLength) {
  return kMinBlockContent + kSlotSize * slotCount + payloadLength;
}
// Where slot index of a block with a short head lies, from the block's start.
constexpr uint32_t shortSlotAt(uint32_t index) { return kShortHeadSize + kSlotSize * index; }
// Whether a block of that content has a one-byte size.
constexpr bool hasOneByteSize(uint64_t content) { return content < kVarintOneByteLimit; }

// Record block: the TOC and the type path (a string block, 0 for the root
// type); no payload.
constexpr uint32_t kRecordSlotCount = 2;
constexpr uint32_t kRecordTocSlot = 0;
constexpr uint32_t kRecordTypeSlot = 1;

// TOC: one slot per field (its capacity); the payload is the u32 count of
// the slots in use.
constexpr uint32_t kTocUsedCountSize = 4;

// Field block: name, data and revision; the payload is the flags byte.
constexpr uint32_t kFieldSlotCount = 3;
constexpr uint32_t kFieldNameSlot = 0;
constexpr uint32_t kFieldDataSlot = 1;
constexpr uint32_t kFieldRevisionSlot = 2;
constexpr uint32_t kFieldFlagsSize = 1;

// Revision block: no slots; the payload is four varints (master volume and
// number, current volume and number).
constexpr uint32_t kRevisionNumberCount = 4;

// Value blocks have no slots: a value's payload follows its type and a 0.
constexpr uint32_t kValueSlotCount = 0;

// The usual shapes, with one-byte sizes and slot counts.
constexpr uint32_t kRecordBlockContent = shortContent(kRecordSlotCount, 0);
constexpr uint32_t kRecordBlockSize = 1 + kRecordBlockContent;
constexpr uint32_t kFieldBlockContent = shortContent(kFieldSlotCount, kFieldFlagsSize);
constexpr uint32_t kFieldBlockSize = 1 + kFieldBlockContent;
constexpr uint32_t kFieldFlagsAt = shortSlotAt(kFieldSlotCount);
// Where their slots lie, from the block's start.
constexpr uint32_t kRecordTocAt = shortSlotAt(kRecordTocSlot);
constexpr uint32_t kRecordTypeAt = shortSlotAt(kRecordTypeSlot);
constexpr uint32_t kFieldNameAt = shortSlotAt(kFieldNameSlot);
constexpr uint32_t kFieldDataAt = shortSlotAt(kFieldDataSlot);
constexpr uint32_t kFieldRevisionAt = shortSlotAt(kFieldRevisionSlot);
// A value block with a one-byte size: its payload at kShortHeadSize, of at
// most kShortValueMaxPayload bytes.
constexpr uint32_t kShortValueMaxPayload = kVarintOneByteLimit - 1 - shortContent(kValueSlotCount, 0);
static_assert(kRecordBlockSize == 11 && kFieldBlockSize == 16 && kFieldFlagsAt == 15 && kRecordTocAt == 3 &&
              kRecordTypeAt == 7 && kFieldNameAt == 3 && kFieldDataAt == 7 && kFieldRevisionAt == 11 &&
              kShortValueMaxPayload == 250);

// ---------------------------------------------------------------- values
// An integer's payload is its 64-bit value big-endian in the shortest of
// these widths (a signed value as two's complement, so a negative one takes
// all eight); readers take any of them.
constexpr uint32_t kMaxIntegerWidth = 8;
constexpr uint32_t integerWidth(uint64_t v) {
  return v == 0 ? 0 : v < 0x100 ? 1 : v < 0x10000 ? 2 : (v >> 32) == 0 ? 4 : 8;
}
constexpr bool isIntegerWidth(uint64_t n) { return n == 0 || n == 1 || n == 2 || n == 4 || n == 8; }

}  // namespace zr_layout
