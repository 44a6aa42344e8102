/*
 * Reads and writes a single record field, which is an offset into a buffer of blocks reached
 * through the record's holder. Getters follow the field block's name, data and revision slots to
 * other blocks and decode those. Value setters append a new block and then point the data slot at
 * it, so the old block stays behind unused. Before writing, the buffer must have one owner,
 * through makeUnique or the sole-owner test, and an append may move it, so offsets are kept across
 * appends and pointers are not. Changing a clean field's value makes it dirty by setting its
 * current volume to 0.
 */
#include "record/zrrecordfield.h"

#include <cstring>
#include <vector>

#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordlayout.h"
#include "record/zrrecordwalk.h"
#include "record/zrvalue.h"
#include "record/zrvalueblock.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "util/zrsoleowner.h"
#include "zrblockheader.h"
#include "zrrecordinternal.h"

namespace {

// A thread keeps the scratch buffer that records stored as binary are
// packed into while it stays at most this large.
constexpr uint32_t kKeptTreeScratchBytes = 64 * 1024;

[[noreturn]] void fail(const wchar_t* message) { zrFailRecord(message); }

// The block bytes [begin, begin + length) of a value, and its payload.
struct BlockBytes {
  const uint8_t* bytes;
  uint32_t length;
  uint8_t type;
  uint32_t payloadOffset;  // from bytes
};

// Checks the block's bounds before handing out a pointer to it. The pointer is borrowed from the
// buffer and goes stale once the buffer grows.
BlockBytes blockBytes(const ZrContigBuf& buf, uint32_t offset) {
  const uint32_t length = buf.blockLength(offset);
  // Added in 64 bits, since an offset and a length from a damaged block could wrap around in 32
  // bits and pass the test.
  if (uint64_t(offset) + length > buf.size()) zrFailPastEnd();
  const uint32_t payload = buf.payloadOf(offset);
  // The payload may begin exactly at the block's end, which is an empty payload, but not behind
  // it; otherwise the lengths that callers subtract would wrap.
  if (payload > offset + length) zrFailPastEnd();
  return {buf.data() + offset, length, buf.blockType(offset), payload - offset};
}

// Whether the field block at offset has the usual shape (a one-byte size,
// three slots and the flags byte) and lies in the buffer: its slots and
// flags are then read in place.
inline bool isUsualField(const ZrContigBuf& b, uint32_t offset) {
  // The size test stands first, so the head is compared only when the whole field block lies
  // inside the buffer.
  return uint64_t(offset) + zr_layout::kFieldBlockSize <= b.size() &&
         zr_block::head(b.data() + offset) == zr_block::kFieldHead;
}

// The usual revision block: a one-byte size, no slots and four one-byte
// numbers.
constexpr uint32_t kShortRevisionContent =
    zr_layout::shortContent(zr_layout::kValueSlotCount, zr_layout::kRevisionNumberCount);
// The size byte counts what follows it: the type, the slot count and four numbers make 6, and with
// the size byte itself the block takes 7 bytes.
constexpr uint32_t kShortRevisionSize = 1 + kShortRevisionContent;

// The system's UTF-8 of a text and its 0 byte, in storage kept per thread.
const std::string& utf8Of(std::wstring_view text) {
  // The result is the thread's own string, which the next call on this thread overwrites, so it
  // has to be stored before another text is converted. Its size includes the 0 byte, which
  // therefore becomes part of the stored payload.
  thread_local std::string s;
  s.clear();
  zr::encodeUtf8Into(text, s);
  s.push_back('\0');
  return s;
}

}  // namespace

void ZrRecordField::failInvalid() { fail(L"invalid field object"); }

const char* ZrRecordField::getName() const {
  requireValid();
  const ZrContigBuf& b = buf();
  const uint8_t* d = b.data();
  const uint32_t nameBlock = isUsualField(b, m_offset) ? zr_block::u32(d + m_offset + zr_layout::kFieldNameAt)
                                                       : b.slotValue(m_offset, zr_layout::kFieldNameSlot);
  // A slot of 0 points at no block. A field may do without a value or a revision, but not without
  // a name.
  if (nameBlock == 0) fail(L"invalid field object");
  // A name block with a one-byte size and no slots holds its text after its
  // head; anything else is decoded.
  uint32_t pos;
  if (uint64_t(nameBlock) + zr_layout::kShortHeadSize <= b.size() && d[nameBlock] < zr_layout::kVarintOneByteLimit &&
      d[nameBlock + zr_layout::kShortSlotCountAt] == zr_layout::kValueSlotCount) {
    pos = nameBlock + zr_layout::kShortHeadSize;
  } else {
    pos = b.payloadOf(nameBlock);
  }
  return b.readCString(pos);
}

int ZrRecordField::getType() const {
  requireValid();
  const ZrContigBuf& b = buf();
  const uint8_t* d = b.data();
  const uint32_t data = isUsualField(b, m_offset) ? zr_block::u32(d + m_offset + zr_layout::kFieldDataAt)
                                                  : b.slotValue(m_offset, zr_layout::kFieldDataSlot);
  // A data slot of 0 is a field without a value block and reads as null instead of failing.
  if (data == 0) return ZrValue::kNull;
  // A one-byte size: the type follows it.
  if (uint64_t(data) + 2 <= b.size() && d[data] < zr_layout::kVarintOneByteLimit) {
    return ZrValue::kindOfBlockType(d[data + zr_layout::kShortTypeAt]);
  }
  return ZrValue::kindOfBlockType(b.blockType(data));
}

uint8_t ZrRecordField::getFlags() const {
  requireValid();
  const ZrContigBuf& b = buf();
  if (isUsualField(b, m_offset)) return b.data()[m_offset + zr_layout::kFieldFlagsAt];
  uint32_t pos = b.payloadOf(m_offset);
  // The flags byte is the first byte of the field block's payload. A block that ends before it is
  // refused, or the read would pick up a byte of whatever block comes next.
  if (pos >= uint64_t(m_offset) + b.blockLength(m_offset)) fail(L"invalid field object");
  return b.readU8(pos);
}

void ZrRecordField::setFlags(uint8_t flags) {
  // Unchanged flags return before makeUnique, so they neither separate a shared buffer nor make a
  // clean field dirty.
  if (flags == kKeepFlags || flags == getFlags()) return;
  ZrContigBuf& b = m_holder->makeUnique();
  // Looked up after makeUnique, so the write goes to the buffer this record now owns. The field's
  // offset is the same there.
  const uint32_t pos = b.payloadOf(m_offset);
  b.data()[pos] = flags & kStoredMask;
  markDirty();
}

ZrFieldRevision ZrRecordField::getRevision() const {
  requireValid();
  const ZrContigBuf& b = buf();
  const uint8_t* d = b.data();
  ZrFieldRevision r;
  const uint32_t rev = isUsualField(b, m_offset) ? zr_block::u32(d + m_offset + zr_layout::kFieldRevisionAt)
                                                 : b.slotValue(m_offset, zr_layout::kFieldRevisionSlot);
  if (rev == 0) return r;
  if (uint64_t(rev) + kShortRevisionSize <= b.size() && d[rev] == kShortRevisionContent &&
      d[rev + zr_layout::kShortSlotCountAt] == zr_layout::kValueSlotCount) {
    const uint8_t* n = d + rev + zr_layout::kShortHeadSize;
    // A byte below the one-byte limit is the whole number. If one of the four is not, the general
    // decoding below reads all of them from the start of the payload.
    if (n[0] < zr_layout::kVarintOneByteLimit && n[1] < zr_layout::kVarintOneByteLimit &&
        n[2] < zr_layout::kVarintOneByteLimit && n[3] < zr_layout::kVarintOneByteLimit) {
      return ZrFieldRevision{n[0], n[1], n[2], n[3]};
    }
  }
  uint32_t pos = b.payloadOf(rev);
  if (pos >= uint64_t(rev) + b.blockLength(rev)) fail(L"invalid revision block");
  r.masterVolume = uint32_t(b.readVarint(pos));
  r.masterNumber = uint32_t(b.readVarint(pos));
  r.currentVolume = uint32_t(b.readVarint(pos));
  r.currentNumber = uint32_t(b.readVarint(pos));
  return r;
}

// Writes the numbers as given and does not mark the field dirty; markDirty itself works through
// this method. A changed revision gets a new block, since larger numbers might not fit the old
// one.
void ZrRecordField::setRevision(const ZrFieldRevision& r) {
  requireValid();
  ZrContigBuf& b = m_holder->makeUnique();
  // Kept as an offset, because the append further down may move the buffer.
  const uint32_t slot = isUsualField(b, m_offset) ? m_offset + zr_layout::kFieldRevisionAt
                                                  : b.slotAt(m_offset, zr_layout::kFieldRevisionSlot);
  // All zeros need no block: clearing the slot gives the same revision on the next read.
  if (r == ZrFieldRevision{}) {
    b.writeU32At(slot, 0);
    return;
  }
  const uint32_t values[zr_layout::kRevisionNumberCount] = {r.masterVolume, r.masterNumber, r.currentVolume,
                                                            r.currentNumber};
  uint32_t length = 0;
  for (uint32_t v : values) length += uint32_t(ZrContigBuf::varintSize(v));
  // A revision block: a one-byte size (four numbers take at most 20 bytes),
  // no slots, the numbers.
  const uint32_t block = b.size();
  uint8_t* p = b.appendUninitialized(zr_layout::kShortHeadSize + length);
  zr_block::putShortHead(p, zr_layout::shortContent(zr_layout::kValueSlotCount, length), ZrRecord::kRevisionBlock,
                         zr_layout::kValueSlotCount);
  uint32_t pos = block + zr_layout::kShortHeadSize;
  for (uint32_t v : values) b.writeVarint(pos, v);
  // The slot is set last, when the block it points at is complete.
  b.writeU32At(slot, block);
}

// A current volume of 0 is the dirty mark, so a field that has no revision at all counts as dirty
// too.
bool ZrRecordField::isDirty() const { return getRevision().currentVolume == 0; }

void ZrRecordField::markDirty() {
  ZrFieldRevision r = getRevision();
  if (r.currentVolume == 0) return;
  r.currentVolume = 0;
  setRevision(r);
}

// Returns true with an empty value for a null field, and false with an empty value for a record,
// which has to be fetched with getRecord. For other kinds the value is given the buffer and the
// block's offset; nothing is decoded here.
bool ZrRecordField::getValue(ZrValue& out) const {
  const int kind = getType();
  if (kind == ZrValue::kNull || kind == ZrValue::kRecord) {
    out = ZrValue();
    return kind == ZrValue::kNull;
  }
  out = ZrValue(m_holder->buf, buf().slotValue(m_offset, zr_layout::kFieldDataSlot));
  return true;
}

uint32_t ZrRecordField::getDataOffset() const {
  requireValid();
  const uint32_t data = buf().slotValue(m_offset, zr_layout::kFieldDataSlot);
  // Unlike getType, this needs a real block, so an empty data slot is an error here.
  if (data == 0) fail(L"invalid data block");
  return data;
}

// Tells a setter how much work a new value is. kCleanSame means nothing needs to be written,
// kCleanOther that the value must be written and the field marked dirty, and kDirty that it is
// written without a new mark. The caller must already have checked that the field block has its
// three slots.
ZrRecordField::ValueState ZrRecordField::valueState(uint8_t type, const uint8_t* payload,
                                                    uint32_t payloadLength) const {
  const ZrContigBuf& b = buf();
  const uint32_t slots = b.slotsOf(m_offset);
  const uint32_t rev = b.readU32At(b.slotIn(slots, zr_layout::kFieldRevisionSlot));
  if (rev == 0) return ValueState::kDirty;  // revision 0.0.0.0
  if (getRevision().currentVolume == 0) return ValueState::kDirty;
  const uint32_t data = b.readU32At(b.slotIn(slots, zr_layout::kFieldDataSlot));
  const int kind = data ? ZrValue::kindOfBlockType(b.blockType(data)) : ZrValue::kNull;
  // A nested record never counts as equal to a value. Types are compared as kinds, the way getType
  // reports them.
  if (kind == ZrValue::kRecord || kind != ZrValue::kindOfBlockType(type)) return ValueState::kCleanOther;
  if (kind == ZrValue::kNull) return ValueState::kCleanSame;
  const BlockBytes cur = blockBytes(b, data);
  const uint32_t curLength = cur.length - cur.payloadOffset;
  // The lengths are compared first, so memcmp stays inside both payloads.
  const bool same = curLength == payloadLength && std::memcmp(cur.bytes + cur.payloadOffset, payload, curLength) == 0;
  return same ? ValueState::kCleanSame : ValueState::kCleanOther;
}

// Returns the buffer only if a value can be appended with no further checks: the field is usable,
// the buffer has no second owner, the field block has the usual shape and there is no revision,
// hence nothing to compare and nothing to mark dirty. Otherwise it returns null, also for an
// invalid field, and the slow way then throws the proper exception.
inline ZrContigBuf* ZrRecordField::freshTarget(uint32_t room) const {
  ZrRecordHolder* h = m_holder.get();
  if (!h || m_offset == 0) return nullptr;
  ZrContigBuf* b = h->buf.get();
  if (!b || !zrIsSoleOwner(h->buf)) return nullptr;
  const uint8_t* d = b->data();
  if (uint64_t(m_offset) + zr_layout::kFieldBlockSize > b->size() ||
      zr_block::head(d + m_offset) != zr_block::kFieldHead ||
      zr_block::u32(d + m_offset + zr_layout::kFieldRevisionAt) != 0) {
    return nullptr;
  }
  // This may move the bytes, so d must not be used after it. Callers work from the returned
  // buffer.
  if (b->capacity() - b->size() < room) b->reserve(room);
  return b;
}

// Called once the new block is complete. The field's address is taken from the buffer again here,
// since the append came in between.
inline void ZrRecordField::finishFresh(ZrContigBuf& b, uint32_t block, uint8_t flags) const {
  uint8_t* f = b.data() + m_offset;
  zr_block::putU32(f + zr_layout::kFieldDataAt, block);
  // Without a revision the field is dirty already.
  uint8_t& stored = f[zr_layout::kFieldFlagsAt];
  if (flags != kKeepFlags && stored != flags) stored = flags & kStoredMask;
}

// whole is a finished block, head included, if the caller has one, or null. The payload is passed
// in both cases, because an unchanged value is recognised by it. Neither may lie in this record's
// own buffer, which can move while the value is appended.
void ZrRecordField::storeValue(uint8_t type, const uint8_t* payload, uint32_t payloadLength, const uint8_t* whole,
                               uint32_t wholeLength, uint8_t flags) {
  // The usual case first: a new value block with a short head for a field
  // without a revision.
  if (payloadLength <= zr_layout::kShortValueMaxPayload) {
    const uint32_t length = zr_layout::kShortHeadSize + payloadLength;
    if (ZrContigBuf* b = freshTarget(length)) {
      const uint32_t at = b->size();
      uint8_t* p = b->appendUninitialized(length);
      // A block can be copied as it stands only if its head is the short one. One with a longer
      // size field does not match: with a payload of 5 bytes length is 8, while a two-byte size
      // makes wholeLength 9.
      if (whole && wholeLength == length) {
        zr_block::copyBytes(p, whole, wholeLength);
      } else if (!whole) {
        zr_block::putShortHead(p, zr_layout::shortContent(zr_layout::kValueSlotCount, payloadLength), type,
                               zr_layout::kValueSlotCount);
        zr_block::copyBytes(p + zr_layout::kShortHeadSize, payload, payloadLength);
      } else {
        // Takes back the bytes just appended, so the slow way starts from the old end and no
        // unfilled gap stays in the buffer.
        b->truncate(at);
        storeValueSlowly(type, payload, payloadLength, whole, wholeLength, flags);
        return;
      }
      finishFresh(*b, at, flags);
      return;
    }
  }
  storeValueSlowly(type, payload, payloadLength, whole, wholeLength, flags);
}

// Handles what the short way does not: shared buffers, fields with a revision, unusual field
// blocks and long payloads. The field block is decoded into offsets, which stay right when the
// buffer is replaced or moved.
void ZrRecordField::storeValueSlowly(uint8_t type, const uint8_t* payload, uint32_t payloadLength, const uint8_t* whole,
                                     uint32_t wholeLength, uint8_t flags) {
  requireValid();
  ZrBlockHeader f;
  {
    const ZrContigBuf& cb = buf();
    const uint8_t* d = cb.data();
    if (uint64_t(m_offset) + zr_layout::kFieldBlockSize <= cb.size() &&
        zr_block::head(d + m_offset) == zr_block::kFieldHead) {
      // The usual shape: three slots, the flags byte.
      f.slots = m_offset + zr_layout::kShortHeadSize;
      f.slotCount = zr_layout::kFieldSlotCount;
      f.payload = m_offset + zr_layout::kFieldFlagsAt;
      f.end = m_offset + zr_layout::kFieldBlockSize;
    } else if (!zr_block::decodes(d, cb.size(), m_offset, f) || f.slotCount < zr_layout::kFieldSlotCount ||
               f.payload >= f.end) {
      fail(L"invalid field object");
    }
  }
  // A field without a revision is dirty; a clean one that already holds the
  // value only takes the flags.
  ValueState state = ValueState::kDirty;
  if (zr_block::u32(buf().data() + f.slots + zr_layout::kSlotSize * zr_layout::kFieldRevisionSlot) != 0) {
    // Compared before makeUnique, so storing the same value again does not copy a shared buffer,
    // and the field keeps its revision.
    state = valueState(type, payload, payloadLength);
    if (state == ValueState::kCleanSame) {
      if (flags != kKeepFlags && flags != getFlags()) setFlags(flags);
      return;
    }
  }
  ZrContigBuf& b = m_holder->makeUnique();
  const uint32_t at = b.size();
  const uint64_t content = zr_layout::blockContent(zr_layout::kValueSlotCount, payloadLength);
  if (whole) {
    b.appendBytes(whole, wholeLength);
  } else if (zr_layout::hasOneByteSize(content)) {
    uint8_t* p = b.appendUninitialized(uint32_t(content) + 1);
    zr_block::putShortHead(p, uint32_t(content), type, zr_layout::kValueSlotCount);
    zr_block::copyBytes(p + zr_layout::kShortHeadSize, payload, payloadLength);
  } else {
    // The margin keeps the sum of the size bytes and the content within 32 bits.
    if (content > UINT32_MAX - 16) throw std::bad_alloc();
    const uint32_t width = zr_layout::varintSize(content);
    // Room for the whole block is taken before p is formed. p points behind the size bytes, at the
    // type, so the size can be written in front of it afterwards.
    uint8_t* p = b.appendUninitialized(width + uint32_t(content)) + width;
    uint32_t pos = at;
    b.writeVarint(pos, content);
    p[0] = type;
    p[zr_layout::kTypeSize] = zr_layout::kValueSlotCount;
    std::memcpy(p + zr_layout::kMinBlockContent, payload, payloadLength);
  }
  // The address is computed from b.data() now, because the append may have moved the field block.
  zr_block::putU32(b.data() + f.slots + zr_layout::kSlotSize * zr_layout::kFieldDataSlot, at);
  if (state == ValueState::kCleanOther) markDirty();
  if (flags != kKeepFlags) {
    // Fetched anew, as markDirty may just have appended a revision block and moved the bytes. For
    // the same reason the flags are stored before the next markDirty and the reference is not used
    // after it.
    uint8_t& stored = m_holder->buf->data()[f.payload];
    if (stored != flags) {
      stored = flags & kStoredMask;
      markDirty();
    }
  }
}

namespace {
// The block setValue stores for an empty value.
constexpr uint8_t kNullBlockBytes[] = {zr_layout::kMinBlockContent, ZrValue::kNullBlock, zr_layout::kValueSlotCount};
}  // namespace

void ZrRecordField::setValue(const ZrValue& value, uint8_t flags) {
  requireValid();
  if (value.isEmpty()) {
    // The payload is the end of the constant with length 0, a real address and not null, so
    // comparing or copying zero bytes has valid pointers.
    storeValue(ZrValue::kNullBlock, std::end(kNullBlockBytes), 0, kNullBlockBytes, sizeof kNullBlockBytes, flags);
    return;
  }
  setValueBlock(*value.buffer(), value.offset(), flags);
}

// Copies the source's value block straight from buffer to buffer. A record is not copied but
// stored as an empty value, and the flags come from the caller, not from the source field.
void ZrRecordField::copyValueOf(const ZrRecordField& source, uint8_t flags) {
  requireValid();
  const int kind = source.getType();
  if (kind == ZrValue::kNull || kind == ZrValue::kRecord) {
    storeValue(ZrValue::kNullBlock, std::end(kNullBlockBytes), 0, kNullBlockBytes, sizeof kNullBlockBytes, flags);
    return;
  }
  const ZrContigBuf& sb = source.buf();
  setValueBlock(sb,
                isUsualField(sb, source.m_offset) ? zr_block::u32(sb.data() + source.m_offset + zr_layout::kFieldDataAt)
                                                  : sb.slotValue(source.m_offset, zr_layout::kFieldDataSlot),
                flags);
}

// The block may come from another record or from this one, and it is checked against its own
// buffer first.
void ZrRecordField::setValueBlock(const ZrContigBuf& vb, uint32_t offset, uint8_t flags) {
  const BlockBytes v = blockBytes(vb, offset);
  if (v.length < 1 + zr_layout::kMinBlockContent) fail(L"invalid data block");
  // Bytes of this record's own buffer would move when it grows.
  thread_local std::vector<uint8_t> copy;
  const uint8_t* block = v.bytes;
  // For example, copying one field of a record to another field of the same record ends up here.
  if (&vb == m_holder->buf.get()) {
    copy.assign(v.bytes, v.bytes + v.length);
    block = copy.data();
  }
  // Value blocks have no slots: the payload follows the type and a 0.
  const uint32_t pos = zr_layout::varintWidth(block[0]);
  // The size field may be longer than one byte, so the test before it does not yet prove that the
  // type and slot count lie inside the block.
  if (pos + zr_layout::kMinBlockContent > v.length) fail(L"invalid data block");
  const uint8_t type = block[pos];
  const uint32_t payload = pos + zr_layout::kMinBlockContent;
  if (v.payloadOffset != payload) {
    // A block with slots (outside input, or a block of another type read as
    // a binary value): its slots hold offsets into the buffer it came from,
    // which would point at unrelated bytes here. Only what the value reads
    // as is stored: its payload under its type, or as a binary value for a
    // record, TOC, field or revision block, whose layout validation checks.
    const uint8_t stored = type <= ZrRecord::kRevisionBlock ? uint8_t(ZrValue::kBinaryBlock) : type;
    // No whole block is passed, so a new head without slots is built. A 20-byte block with a
    // one-byte size and two four-byte slots has its payload at 11, and only the last 9 bytes are
    // stored.
    storeValue(stored, block + v.payloadOffset, v.length - v.payloadOffset, nullptr, 0, flags);
    return;
  }
  // Here the source block has no slots and does not depend on its old buffer, so it can be taken
  // over byte for byte.
  storeValue(type, block + payload, v.length - payload, block, v.length, flags);
}

// Returns 0 for a field without a value. The readers test for that before they decode, as 0 is not
// the offset of a value block.
uint32_t ZrRecordField::valueBlock() const {
  requireValid();
  const ZrContigBuf& b = buf();
  return isUsualField(b, m_offset) ? zr_block::u32(b.data() + m_offset + zr_layout::kFieldDataAt)
                                   : b.slotValue(m_offset, zr_layout::kFieldDataSlot);
}

bool ZrRecordField::readInteger(uint8_t type, uint64_t& out) const {
  const uint32_t data = valueBlock();
  if (data == 0) {
    out = 0;
    return false;
  }
  return ZrValueBlock(buf(), data).readInteger(out, type);
}

// The view does not own its characters. The getters below convert or copy it at once, before the
// buffer can change.
bool ZrRecordField::readText(uint8_t type, std::string_view& out) const {
  const uint32_t data = valueBlock();
  if (data == 0) {
    out = std::string_view();
    return false;
  }
  return ZrValueBlock(buf(), data).readText(out, type);
}

namespace {
template <typename T>
bool readNarrowed(bool ok, uint64_t x, T& out) {
  // x is used only after a successful read, since the callers leave it unset before. The cast
  // keeps the low bits that fit T: 300 read into a uint8_t gives 44, with true as the result.
  out = ok ? T(x) : T(0);
  return ok;
}
}  // namespace

bool ZrRecordField::getUInt8(uint8_t& out) const {
  uint64_t x;
  const bool ok = readInteger(ZrValue::kUnsignedBlock, x);
  return readNarrowed(ok, x, out);
}
bool ZrRecordField::getUInt16(uint16_t& out) const {
  uint64_t x;
  const bool ok = readInteger(ZrValue::kUnsignedBlock, x);
  return readNarrowed(ok, x, out);
}
bool ZrRecordField::getUInt32(uint32_t& out) const {
  uint64_t x;
  const bool ok = readInteger(ZrValue::kUnsignedBlock, x);
  return readNarrowed(ok, x, out);
}
bool ZrRecordField::getUInt64(uint64_t& out) const { return readInteger(ZrValue::kUnsignedBlock, out); }
bool ZrRecordField::getInt16(int16_t& out) const {
  uint64_t x;
  const bool ok = readInteger(ZrValue::kSignedBlock, x);
  return readNarrowed(ok, x, out);
}
bool ZrRecordField::getInt32(int32_t& out) const {
  uint64_t x;
  const bool ok = readInteger(ZrValue::kSignedBlock, x);
  return readNarrowed(ok, x, out);
}
bool ZrRecordField::getInt64(int64_t& out) const {
  uint64_t x;
  const bool ok = readInteger(ZrValue::kSignedBlock, x);
  return readNarrowed(ok, x, out);
}

// A field without a value gives false both as the result and in out, so only the result tells it
// from a stored false.
bool ZrRecordField::getBool(bool& out) const {
  const uint32_t data = valueBlock();
  if (data == 0) {
    out = false;
    return false;
  }
  return ZrValueBlock(buf(), data).readBool(out, ZrValue::kBoolBlock);
}

bool ZrRecordField::getPath(ZrPath& out) const {
  std::string_view text;
  if (!readText(ZrValue::kPathBlock, text)) {
    out = ZrPath();
    return false;
  }
  out = ZrPath(zr::utf8ToWide(text), L'/');
  return true;
}

bool ZrRecordField::getString(std::wstring& out) const {
  std::string_view text;
  if (!readText(ZrValue::kStringBlock, text)) {
    out.clear();
    return false;
  }
  out = zr::utf8ToWide(text);
  return true;
}

// Hands out the stored UTF-8 as it is, which saves the way through wide characters that getString
// takes.
bool ZrRecordField::getUtf8(std::string& out) const {
  std::string_view text;
  if (!readText(ZrValue::kStringBlock, text)) {
    out.clear();
    return false;
  }
  out.assign(text);
  return true;
}

namespace {
// The payload of an integer block: the value's shortest big-endian form.
struct IntegerPayload {
  explicit IntegerPayload(uint64_t v) : length(zr_layout::integerWidth(v)) {
    // Fills from the last byte backwards. 300 is 0x012C and has length 2: bytes[1] takes 0x2C, v
    // becomes 1, and bytes[0] takes 0x01. With a length of 0 the loop does nothing.
    for (int i = int(length) - 1; i >= 0; --i, v >>= 8) bytes[i] = uint8_t(v);
  }
  uint8_t bytes[zr_layout::kMaxIntegerWidth];
  uint32_t length;
};
}  // namespace

void ZrRecordField::storeInteger(uint8_t type, uint64_t v, uint8_t flags) {
  // Asks for room for the widest integer whatever v needs, because the copy below always writes
  // that many bytes.
  if (ZrContigBuf* b = freshTarget(zr_layout::kShortHeadSize + zr_layout::kMaxIntegerWidth)) {
    const uint32_t width = zr_layout::integerWidth(v);
    const uint32_t at = b->size();
    uint8_t* p = b->appendUninitialized(zr_layout::kShortHeadSize + width);
    zr_block::putShortHead(p, zr_layout::shortContent(zr_layout::kValueSlotCount, width), type,
                           zr_layout::kValueSlotCount);
    // All eight bytes are written; those past the block lie in the room reserved.
    const uint64_t bigEndian = width ? __builtin_bswap64(v << (64 - 8 * width)) : 0;
    // For 300 the width is 2: shifting by 48 bits puts 0x012C at the top, and the byte swap turns
    // that into 01 2C in memory, followed by six zeros. Those zeros lie behind the block's end,
    // where the next append overwrites them. A width of 0 is handled apart, since shifting a
    // 64-bit number by 64 is undefined.
    std::memcpy(p + zr_layout::kShortHeadSize, &bigEndian, zr_layout::kMaxIntegerWidth);
    finishFresh(*b, at, flags);
    return;
  }
  const IntegerPayload p(v);
  storeValue(type, p.bytes, p.length, nullptr, 0, flags);
}

void ZrRecordField::storeText(uint8_t type, const std::string& utf8WithNul, uint8_t flags) {
  // Leaves room for the block's head, so the sizes computed from this length still fit 32 bits.
  if (utf8WithNul.size() > UINT32_MAX - 64) throw std::bad_alloc();
  storeValue(type, reinterpret_cast<const uint8_t*>(utf8WithNul.data()), uint32_t(utf8WithNul.size()), nullptr, 0,
             flags);
}

void ZrRecordField::setUInt8(uint8_t v) { storeInteger(ZrValue::kUnsignedBlock, v, kKeepFlags); }
void ZrRecordField::setUInt16(uint16_t v, uint8_t flags) { storeInteger(ZrValue::kUnsignedBlock, v, flags); }
void ZrRecordField::setUInt32(uint32_t v, uint8_t flags) { storeInteger(ZrValue::kUnsignedBlock, v, flags); }
void ZrRecordField::setUInt64(uint64_t v) { storeInteger(ZrValue::kUnsignedBlock, v, kKeepFlags); }
// Widened with its sign before the cast, so the stored number does not depend on the width of the
// setter: -2 becomes 0xFFFFFFFFFFFFFFFE, and cutting that to 16, 32 or 64 signed bits gives -2
// again.
void ZrRecordField::setInt16(int16_t v) { storeInteger(ZrValue::kSignedBlock, uint64_t(int64_t(v)), kKeepFlags); }
void ZrRecordField::setInt32(int32_t v, uint8_t flags) {
  storeInteger(ZrValue::kSignedBlock, uint64_t(int64_t(v)), flags);
}
void ZrRecordField::setInt64(int64_t v, uint8_t flags) { storeInteger(ZrValue::kSignedBlock, uint64_t(v), flags); }
void ZrRecordField::setBool(bool v, uint8_t flags) {
  const uint8_t payload = v ? 1 : 0;
  storeValue(ZrValue::kBoolBlock, &payload, 1, nullptr, 0, flags);
}
void ZrRecordField::setPath(const ZrPath& v, uint8_t flags) {
  requireValid();
  storeText(ZrValue::kPathBlock, utf8Of(v.getPath()), flags);
}
void ZrRecordField::setString(const wchar_t* v, uint8_t flags) {
  requireValid();
  // A null pointer is stored as an empty string, whose payload is just the 0 byte, and not as a
  // null value.
  storeText(ZrValue::kStringBlock, utf8Of(v ? std::wstring_view(v) : std::wstring_view()), flags);
}
void ZrRecordField::setString(const std::wstring& v, uint8_t flags) {
  requireValid();
  // Going through c_str() ends the text at its first 0 character, so a string with one in the
  // middle is stored up to that point, as in the overload for pointers.
  storeText(ZrValue::kStringBlock, utf8Of(std::wstring_view(v.c_str())), flags);
}
void ZrRecordField::setUtf8(const std::string& v) { setUtf8(v.c_str()); }
void ZrRecordField::setUtf8(const char* v) {
  requireValid();
  thread_local std::string s;
  // Copied before anything is appended, so v may point into this record's own buffer, which can
  // move.
  s.assign(v ? v : "");
  s.push_back('\0');
  storeText(ZrValue::kStringBlock, s, kKeepFlags);
}

// Turns the field into an empty record with room for tocCapacity fields. A field that already
// holds a record keeps it with its content, which copyRecordInto relies on for its merge.
void ZrRecordField::makeRecord(uint32_t tocCapacity) {
  if (getType() == ZrValue::kRecord) return;
  // Checked before the first change, so a refused level leaves the field as it was.
  ZrRecord::checkLevel(m_level + 1);
  ZrContigBuf& b = m_holder->makeUnique();
  const uint32_t record = ZrRecord::createRecordBlock(b, tocCapacity);
  // The slot is looked up after the record block has been created, which may have grown the
  // buffer.
  b.writeU32At(b.slotAt(m_offset, zr_layout::kFieldDataSlot), record);
  markDirty();
}

// The record takes over this field's holder, so what is written through it lands in the outer
// record. Its level is one deeper, which lets the nesting limit count from the outermost record.
bool ZrRecordField::bindRecord(ZrRecord& record) const {
  if (getType() != ZrValue::kRecord) {
    record.clear();
    return false;
  }
  record.m_holder = m_holder;
  record.m_root = buf().slotValue(m_offset, zr_layout::kFieldDataSlot);
  record.m_level = m_level + 1;
  record.loadObjectType();
  return true;
}

bool ZrRecordField::getRecord(ZrRecord& record) const {
  const int kind = getType();
  if (kind == ZrValue::kRecord) {
    // Only the buffer is passed on here, not the holder that bindRecord shares.
    record.bind(buf().slotValue(m_offset, zr_layout::kFieldDataSlot), m_holder->buf, true);
    return true;
  }
  // A binary value may be a packed record, as setRecord stores it for kBinaryRecord.
  if (kind == ZrValue::kBinary) {
    ZrValue v;
    getValue(v);
    const uint8_t* bytes;
    uint32_t length;
    v.getBinary(bytes, length);
    // The packed record gets a buffer of its own, because the offsets in its blocks count from the
    // start of the packed bytes and not from the start of the outer buffer.
    auto copy = std::make_shared<ZrContigBuf>();
    copy->reallocate(length);
    copy->appendBytes(bytes, length);
    // The bytes were not covered by the outer record's validation.
    try {
      ZrRecord::validateBlock(*copy, 0, ZrRecord::kRootDepth);
    } catch (const ZrException&) {
      // Bytes that do not form a valid record are an ordinary binary value, so the answer is false
      // and not an exception.
      record.clear();
      return false;
    }
    record.bind(0, std::move(copy), true);
    return true;
  }
  record.clear();
  return false;
}

// A null field gives true and a null pointer. A field that holds no readable record gives false
// and an object that is cleared but not null, so callers should go by the result and not by the
// pointer alone.
bool ZrRecordField::getOwnedRecord(std::unique_ptr<ZrRecord>& record) const {
  record.reset();
  if (getType() == ZrValue::kNull) return true;
  record = std::make_unique<ZrRecord>(ZrRecord::kUnbound);
  return getRecord(*record);
}

namespace {

// Throws unless the record, placed at level, and its nested records keep to
// the nesting limits: records with fields down to kMaxFieldLevel, empty ones
// down to kMaxRecordLevel. Sub-records stored as binary are values.
void checkFitsAt(const ZrRecord& record, uint32_t level) {
  // Stands at the top of each recursion step, so a record that refers back to an enclosing one
  // ends in the level exception and not in endless recursion.
  ZrRecord::checkLevel(level);
  const uint32_t used = record.usedFieldCount();
  for (uint32_t i = 0; i < used; ++i) {
    const ZrRecordField field = record.fieldAt(i);
    if (!field.isValid()) continue;
    // Tested only once a valid field is found, which is why an empty record may sit one step
    // deeper than one with fields.
    if (level > ZrRecord::kMaxFieldLevel) fail(L"invalid record: block depth is too deep");
    ZrRecord sub(ZrRecord::kUnbound);
    if (field.getType() != ZrValue::kRecord || !field.getRecord(sub)) continue;
    ZrRecordWalk::visit();
    checkFitsAt(sub, level + 1);
  }
}

}  // namespace

void ZrRecordField::setRecord(const ZrRecord& source, uint8_t flags) {
  requireValid();
  const ZrRecord empty;
  // An unbound source is treated as an empty record, so the code below always has a tree to read.
  const ZrRecord copy(source.isBound() ? source : empty);  // never the same holder as this field
  if (flags & kBinaryRecord) {
    // The packed tree goes straight into the value block. Its scratch
    // buffer is the thread's, kept between calls unless a large record
    // grew it.
    thread_local ZrContigBuf t_tree;
    ZrContigBuf& tree = t_tree;
    // The tree has to begin at offset 0, where getRecord expects the root of a packed record.
    tree.truncate(0);
    ZrRecord::copyTree(*copy.m_holder->buf, copy.m_root, tree);
    // kBinaryRecord only selects the form of storage and is taken out before the flags are stored.
    storeValue(ZrValue::kBinaryBlock, tree.data(), tree.size(), nullptr, 0, uint8_t(flags & ~kBinaryRecord));
    // Released only now, since storeValue has just read the bytes out of it.
    if (tree.capacity() > kKeptTreeScratchBytes) tree.reallocate(0);
    return;
  }
  // The whole tree is checked first, so a record too deep to be packed is
  // refused here and this record is left as it was.
  {
    const ZrRecordWalk walk(copy);
    checkFitsAt(copy, m_level + 1);
  }
  copyRecordInto(copy, flags);
}

// Merges the record into the one this field holds, in one pass over both field tables, which must
// be in strcmp order of their names. Merging instead of replacing lets unchanged fields keep their
// revision. With fields a and c here and b and c in the source, a is emptied, b is inserted in
// front of c, and c takes the source's value.
void ZrRecordField::copyRecordInto(const ZrRecord& record, uint8_t flags) {
  makeRecord(record.usedFieldCount());
  ZrRecord sub(ZrRecord::kUnbound);
  bindRecord(sub);
  if (!(sub.getObjectType() == record.getObjectType())) {
    sub.setObjectType(record.getObjectType(), true);
    markDirty();
  }
  uint32_t si = 0, rj = 0;
  uint32_t subUsed = sub.usedFieldCount();
  const uint32_t recUsed = record.usedFieldCount();
  auto copyInto = [&](ZrRecordField& dst, const ZrRecordField& src) {
    // Nested records are merged the same way, so a change deep in the tree leaves the clean fields
    // around it alone.
    if (src.getType() == ZrValue::kRecord) {
      ZrRecord inner(ZrRecord::kUnbound);
      src.getRecord(inner);
      dst.copyRecordInto(inner, src.getFlags());
    } else {
      ZrValue v;
      src.getValue(v);
      dst.setValue(v, src.getFlags());
    }
  };
  while (si < subUsed || rj < recUsed) {
    // Both fields are fetched again in each round, because an insertion shifts the positions
    // behind it.
    ZrRecordField sf = si < subUsed ? sub.fieldAt(si) : ZrRecordField();
    const ZrRecordField rf = rj < recUsed ? record.fieldAt(rj) : ZrRecordField();
    int c;
    // A table that has run out counts as having the greater name, so the rest of the other one is
    // worked off alone.
    if (si >= subUsed) {
      c = 1;
    } else if (rj >= recUsed) {
      c = -1;
    } else {
      c = std::strcmp(sf.getName(), rf.getName());
    }
    if (c == 0) {
      copyInto(sf, rf);
      ++si;
      ++rj;
    } else if (c > 0) {
      const std::string name = rf.getName();
      ZrRecordField nf = sub.insertField(name.c_str(), si);
      copyInto(nf, rf);
      ++si;
      // The new field lies at si, so the end moves by one and si steps over it; otherwise the last
      // old field would be missed.
      ++subUsed;
      ++rj;
    } else {
      // A field that the source lacks is emptied but stays in the table. If it was clean it
      // becomes dirty, so the removal shows as a change.
      sf.setValue(ZrValue(), kKeepFlags);
      ++si;
    }
  }
  setFlags(flags);
}

void ZrRecordField::saveStringSet(const std::set<std::wstring>& set) {
  ZrRecord r;
  for (const std::wstring& e : set) {
    const std::string name = zr::wstringToUtf8String(e);
    // The string is the field's name, and the value is there only to make the field not null,
    // which is how loadStringSet tells members from removed ones.
    r.getField(name.c_str()).setValue(ZrValue(false), kKeepFlags);
  }
  setRecord(r, kKeepFlags);
}

// Leaves the set empty if the field holds no record.
void ZrRecordField::loadStringSet(std::set<std::wstring>& set) const {
  set.clear();
  ZrRecord r(ZrRecord::kUnbound);
  if (!getRecord(r)) return;
  for (ZrRecordFieldIterator it = r.beginFields(); it.hasNext(); ++it) {
    it.next();
    // Saving {b} over a stored {a, b} leaves a as an emptied field, and this test keeps it out of
    // the set.
    if (it.field().getType() != ZrValue::kNull) set.insert(zr::utf8ToWide(it.field().getName()));
  }
}
