/*
 * Holds one typed value as an encoded block in a shared ZrContigBuf: the buffer and an offset name
 * the block, and having no buffer means null. The typed constructors write a new block through
 * freshBuffer(), while the buffer-and-offset constructor points at a block that already exists,
 * perhaps among others. Getters read through ZrValueBlock, and copyBlockTo() and makeCompact()
 * carry the encoded bytes over unchanged. The comparisons report apart from their result whether
 * the two values could be compared at all.
 */
#include "record/zrvalue.h"

#include <cstring>

#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordlayout.h"
#include "record/zrvalueblock.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "util/zrsoleowner.h"
#include "util/zrtextutil.h"
#include "zrrecordinternal.h"

// The cast through int64_t carries the sign into the upper bytes: -2 becomes 0xFFFFFFFFFFFFFFFE,
// not 0xFFFE.
ZrValue::ZrValue(int16_t v) { setInteger(kSignedBlock, uint64_t(int64_t(v))); }
ZrValue::ZrValue(int32_t v) { setInteger(kSignedBlock, uint64_t(int64_t(v))); }
ZrValue::ZrValue(int64_t v) { setInteger(kSignedBlock, uint64_t(v)); }
ZrValue::ZrValue(uint8_t v) { setInteger(kUnsignedBlock, v); }
ZrValue::ZrValue(uint16_t v) { setInteger(kUnsignedBlock, v); }
ZrValue::ZrValue(uint32_t v) { setInteger(kUnsignedBlock, v); }
ZrValue::ZrValue(uint64_t v) { setInteger(kUnsignedBlock, v); }

ZrValue::ZrValue(bool v) {
  ZrContigBuf& b = freshBuffer();
  b.beginBlock(kBoolBlock);
  b.appendByte(v ? 1 : 0);
  m_offset = b.endBlock();
}

ZrValue::ZrValue(const char* utf8) { setText(kStringBlock, utf8 ? utf8 : "", utf8 ? std::strlen(utf8) : 0); }
// Text ends at the first zero character, as it does for a plain pointer: a std::string holding
// "ab", a zero and "cd" is stored as "ab".
ZrValue::ZrValue(const std::string& utf8) { setText(kStringBlock, utf8.c_str(), std::strlen(utf8.c_str())); }
ZrValue::ZrValue(const wchar_t* text) { setWide(kStringBlock, text ? text : L"", text ? std::wcslen(text) : 0); }
ZrValue::ZrValue(const std::wstring& text) { setWide(kStringBlock, text.c_str(), std::wcslen(text.c_str())); }
ZrValue::ZrValue(const ZrPath& path) { setWide(kPathBlock, path.c_str(), std::wcslen(path.c_str())); }

ZrValue::ZrValue(const void* bytes, uint32_t length) {
  ZrContigBuf& b = freshBuffer();
  b.beginBlock(kBinaryBlock);
  b.appendBytes(bytes, length);
  m_offset = b.endBlock();
}

ZrValue::ZrValue(std::shared_ptr<ZrContigBuf> buffer, uint32_t offset) : m_buf(std::move(buffer)), m_offset(offset) {
  // A null value keeps offset 0, whatever offset was passed in.
  if (!m_buf) m_offset = 0;
}

ZrValue::ZrValue(const ZrValue& other) = default;
ZrValue& ZrValue::operator=(const ZrValue& other) = default;
ZrValue::~ZrValue() = default;

// Copies of a value share one buffer, so it may be emptied and reused only when this value is its
// sole owner; otherwise the other holders would see their block overwritten. The caller must set
// m_offset again after writing its block.
ZrContigBuf& ZrValue::freshBuffer() {
  if (m_buf && zrIsSoleOwner(m_buf)) {
    m_buf->truncate(0);
  } else {
    m_buf = std::make_shared<ZrContigBuf>();
  }
  m_offset = 0;
  return *m_buf;
}

void ZrValue::setInteger(uint8_t type, uint64_t v) {
  ZrContigBuf& b = freshBuffer();
  const int w = int(zr_layout::integerWidth(v));
  m_offset = b.allocBlock(type, zr_layout::kValueSlotCount, uint32_t(w), ZrContigBuf::kNoPayloadFill);
  // The payload is the last w bytes of the buffer and is filled from its end, high byte first:
  // with w = 2, 0x1234 puts 0x34 in p[1], then 0x12 in p[0].
  uint8_t* p = b.data() + b.size() - w;
  for (int i = w - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

void ZrValue::setText(uint8_t type, const char* bytes, size_t length) {
  // Keeps the cast to uint32_t below from cutting the length short, with some bytes to spare for
  // what the block adds to the text.
  if (length >= UINT32_MAX - 16) throw std::bad_alloc();
  ZrContigBuf& b = freshBuffer();
  b.beginBlock(type);
  b.appendBytes(bytes, uint32_t(length));
  // The terminating zero is written inside the block, so even an empty string has one byte after
  // its header.
  b.appendByte(0);
  m_offset = b.endBlock();
}

void ZrValue::setWide(uint8_t type, const wchar_t* text, size_t length) {
  std::string utf8;
  zr::encodeUtf8Into(std::wstring_view(text, length), utf8);
  setText(type, utf8.data(), utf8.size());
}

// Any type without a case of its own, kBinaryBlock included, counts as binary. Records get their
// own kind here, which getKind() then folds into kBinary.
int ZrValue::kindOfBlockType(uint8_t type) {
  switch (type) {
    case kNullBlock:
      return kNull;
    case kSignedBlock:
      return kSigned;
    case kUnsignedBlock:
      return kUnsigned;
    case kBoolBlock:
      return kBool;
    case kStringBlock:
      return kString;
    case kPathBlock:
      return kPath;
    case ZrRecord::kRecordBlock:
      return kRecord;
    default:
      return kBinary;
  }
}

uint8_t ZrValue::blockType() const { return m_buf ? m_buf->blockType(m_offset) : 0; }

int ZrValue::getKind() const {
  if (!m_buf) return kNull;
  const int kind = kindOfBlockType(blockType());
  return kind == kRecord ? kBinary : kind;
}

// A null value yields 0 and false, so the result, not the number, tells a stored 0 from no value.
bool ZrValue::getInteger(uint64_t& out, uint8_t expectedType) const {
  if (!m_buf) {
    out = 0;
    return false;
  }
  return ZrValueBlock(*m_buf, m_offset).readInteger(out, expectedType);
}

bool ZrValue::getBool(bool& out) const {
  if (!m_buf) {
    out = false;
    return false;
  }
  return ZrValueBlock(*m_buf, m_offset).readBool(out, kBoolBlock);
}

// The output is cleared before reading, so a failed read leaves an empty string and not the
// caller's old text.
bool ZrValue::getString(std::wstring& out) const {
  out.clear();
  std::string_view text;
  if (!m_buf || !ZrValueBlock(*m_buf, m_offset).readText(text, kStringBlock)) return false;
  out = zr::utf8ToWide(text);
  return true;
}

bool ZrValue::getUtf8(std::string& out) const {
  out.clear();
  std::string_view text;
  if (!m_buf || !ZrValueBlock(*m_buf, m_offset).readText(text, kStringBlock)) return false;
  out.assign(text);
  return true;
}

bool ZrValue::getPath(ZrPath& out) const {
  out = ZrPath();
  std::string_view text;
  if (!m_buf || !ZrValueBlock(*m_buf, m_offset).readText(text, kPathBlock)) return false;
  out = ZrPath(zr::utf8ToWide(text), L'/');
  return true;
}

// Hands out the raw payload of any kind without checking the type. The pointer leads into m_buf
// and is good only while that buffer lives and is not changed.
void ZrValue::getBinary(const uint8_t*& bytes, uint32_t& length) const {
  if (!m_buf) {
    bytes = nullptr;
    length = 0;
    return;
  }
  uint32_t begin, end;
  ZrValueBlock(*m_buf, m_offset).payload(begin, end);
  bytes = m_buf->data() + begin;
  length = end - begin;
}

// Appends this value's whole block to the buffer and returns the offset where it starts; a null
// value is written as a kNullBlock.
uint32_t ZrValue::copyBlockTo(ZrContigBuf& buffer) const {
  if (!m_buf) return buffer.allocBlock(kNullBlock, zr_layout::kValueSlotCount, 0);
  const uint32_t length = m_buf->blockLength(m_offset);
  // The sum is taken in 64 bits because it could wrap in 32: offset 0xFFFFFFF0 plus length 0x20
  // would come out as 0x10 and pass the check.
  if (uint64_t(m_offset) + length > m_buf->size()) zrFailPastEnd();
  const uint32_t at = buffer.size();
  // When a value is appended to its own buffer, room is made first, so that data() below is read
  // after any move and does not point into released storage.
  if (&buffer == m_buf.get()) {
    buffer.reserve(length);  // may move the source bytes
  }
  buffer.appendBytes(m_buf->data() + m_offset, length);
  return at;
}

// Moves the value into a buffer of its own, so that it no longer keeps a larger shared one alive:
// a 10-byte block at offset 200 ends up at offset 0 of a buffer holding just those 10 bytes.
void ZrValue::makeCompact() {
  if (!m_buf) return;
  const uint32_t length = m_buf->blockLength(m_offset);
  if (m_buf.use_count() == 1 && m_buf->capacity() == length) return;
  if (uint64_t(m_offset) + length > m_buf->size()) zrFailPastEnd();
  auto fresh = std::make_shared<ZrContigBuf>();
  fresh->reallocate(length);
  fresh->appendBytes(m_buf->data() + m_offset, length);
  m_buf = std::move(fresh);
  m_offset = 0;
}

// Equal means same kind and same payload bytes, with no conversion: signed 5 and unsigned 5 differ
// in kind, so the result is false and sameKind is false too. Two nulls are equal.
bool ZrValue::equals(const ZrValue& a, const ZrValue& b, bool& sameKind) {
  const int ka = a.getKind();
  const int kb = b.getKind();
  sameKind = ka == kb;
  if (!sameKind) return false;
  if (ka == kNull) return true;
  const uint8_t* pa;
  const uint8_t* pb;
  uint32_t la, lb;
  a.getBinary(pa, la);
  b.getBinary(pb, lb);
  return la == lb && (la == 0 || std::memcmp(pa, pb, la) == 0);
}

// Gives an order only within one kind. Mixed kinds and nulls return false with comparable left
// false, so two nulls are equal yet have no order.
bool ZrValue::lessThan(const ZrValue& a, const ZrValue& b, bool& comparable) {
  comparable = false;
  switch (a.getKind()) {
    case kSigned:
    case kUnsigned: {
      const uint8_t type = a.getKind() == kSigned ? kSignedBlock : kUnsignedBlock;
      uint64_t x, y;
      if (!a.getInteger(x, type) || !b.getInteger(y, type)) return false;
      comparable = true;
      // Both numbers travel as uint64_t, where -1 would be the largest value; the cast back puts
      // it below 1.
      return type == kSignedBlock ? int64_t(x) < int64_t(y) : x < y;
    }
    case kBool: {
      bool x, y;
      if (!a.getBool(x) || !b.getBool(y)) return false;
      comparable = true;
      return !x && y;
    }
    case kString:
    case kPath: {
      if (b.getKind() != a.getKind()) return false;
      const uint8_t type = a.getKind() == kString ? kStringBlock : kPathBlock;
      std::string_view ta, tb;
      ZrValueBlock(*a.m_buf, a.m_offset).readText(ta, type);
      ZrValueBlock(*b.m_buf, b.m_offset).readText(tb, type);
      // Text is ordered as UTF-16 and not by its stored UTF-8 bytes, because the two can disagree:
      // U+10000 begins with unit 0xD800 and sorts before U+FF5E, while its UTF-8 bytes sort after.
      const std::wstring x = zr::utf8ToWide(ta);
      const std::wstring y = zr::utf8ToWide(tb);
      comparable = true;
      return zr::compareUtf16(x, y) < 0;
    }
    case kBinary: {
      if (b.getKind() != kBinary) return false;
      const uint8_t* pa;
      const uint8_t* pb;
      uint32_t la, lb;
      a.getBinary(pa, la);
      b.getBinary(pb, lb);
      comparable = true;
      return zr::compareByteBuffers(pa, la, pb, lb) < 0;
    }
    default:
      return false;
  }
}

// Not the plain negation of equals(): values of different kinds are neither equal nor unequal, and
// both tests return false.
bool ZrValue::notEqual(const ZrValue& a, const ZrValue& b) {
  bool same;
  const bool eq = equals(a, b, same);
  return same && !eq;
}

bool ZrValue::strictlyLess(const ZrValue& a, const ZrValue& b) {
  bool comparable;
  const bool less = lessThan(a, b, comparable);
  return comparable && less;
}

// Returns false for values without an order, just as strictlyLess() does, so neither can stand in
// for the negation of the other.
bool ZrValue::notLess(const ZrValue& a, const ZrValue& b) {
  bool comparable;
  const bool less = lessThan(a, b, comparable);
  return comparable && !less;
}
