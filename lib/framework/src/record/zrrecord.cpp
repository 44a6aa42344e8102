// The record itself: building (records, fields, their insertion into the
// TOC, its growth), lookups by name, iteration and the checks over nested
// records. Packing is in zrrecordpack.cpp, parsing and validation in
// zrrecordvalidate.cpp.

#include "record/zrrecord.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "log/zrlog.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecordlayout.h"
#include "record/zrrecordwalk.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"
#include "util/zrrecentcache.h"
#include "zrblockheader.h"
#include "zrrecordinternal.h"

namespace {

using zr_block::head;
using zr_block::kFieldHead;
using zr_block::kRecordHead;

// The header of the block at offset; a block that does not fit in the buffer
// ends in the buffer's exception (its size or slot count runs past the end)
// or the record's.
ZrBlockHeader blockAt(const ZrContigBuf& buf, uint32_t offset) {
  ZrBlockHeader h;
  switch (zr_block::decode(buf.data(), buf.size(), offset, h)) {
    case zr_block::BlockFault::kNone:
      return h;
    case zr_block::BlockFault::kSizePastEnd:
    case zr_block::BlockFault::kSlotCountPastEnd:
      zrFailPastEnd();
    default:
      zrFailRecord(L"invalid record: bad block size");
  }
}

}  // namespace

// ------------------------------------------------------------------- shared

ZrLogger* zrRecordLogger() {
  static ZrLogger* s_log = zrGetLogger(L"framework.record");
  return s_log;
}

void zrFailRecord(const wchar_t* message) { ZR_THROW(zrRecordLogger(), ZrRecordException(message)); }

void zrFailPastEnd() { throw ZrContigBufException(L"offset is past the end of buffer"); }

void zrLoadRecordType(const ZrContigBuf& buf, uint32_t root, ZrObjectType& type) {
  const uint32_t typeBlock = buf.slotValue(root, zr_layout::kRecordTypeSlot);
  if (typeBlock == 0) {
    type.clear();
    return;
  }
  const uint32_t at = buf.payloadOf(typeBlock);
  if (at >= buf.size()) buf.stringAt(at);  // throws as every reader of the text does
  const char* s = reinterpret_cast<const char*>(buf.data() + at);
  const void* nul = std::memchr(s, 0, buf.size() - at);
  const size_t n = nul ? size_t(static_cast<const char*>(nul) - s) : size_t(buf.size() - at);
  // Decoding a type path allocates for every component, and a run of records
  // names the same few types over and over: each thread keeps the last few
  // decoded types, keyed by their exact bytes.
  thread_local ZrRecentCache<std::string, ZrObjectType> cache;
  const std::string_view bytes(s, n);
  if (const ZrObjectType* known = cache.find(bytes)) {
    type = *known;
    return;
  }
  type.setTypePath(zr::utf8ToWide(bytes));
  cache.add(bytes, type);
}

// --------------------------------------------------------------- exceptions

ZrIncompatibleVersionException::ZrIncompatibleVersionException(std::wstring dataKind, uint8_t foundMajor,
                                                               uint8_t foundMinor, uint8_t requiredMajor,
                                                               uint8_t requiredMinor)
    : ZrException(L"ZrIncompatiableVersionException"),
      m_dataKind(std::move(dataKind)),
      m_foundMajor(foundMajor),
      m_foundMinor(foundMinor),
      m_requiredMajor(requiredMajor),
      m_requiredMinor(requiredMinor) {
  setMessage(L"Incompatible version " + std::to_wstring(foundMajor) + L"." + std::to_wstring(foundMinor) +
             L" for type " + m_dataKind + L" (requires compatibility with " + std::to_wstring(requiredMajor) + L"." +
             std::to_wstring(requiredMinor));
}

// ------------------------------------------------------------------- holder

void ZrRecordHolder::copyBuffer() { buf.reset(buf->clone()); }

// ----------------------------------------------------------------- iterator

namespace {

// The TOC of a record block when both have the usual shapes (a record block
// of two slots, a TOC with a one-byte size and slot count) and lie in the
// buffer: its slots and its used count are then read in place. False for
// anything else, which the callers decode.
bool usualToc(const ZrContigBuf& buf, uint32_t root, ZrTocView& t) {
  const uint8_t* d = buf.data();
  const uint32_t n = buf.size();
  if (uint64_t(root) + zr_layout::kRecordBlockSize > n || head(d + root) != kRecordHead) return false;
  const uint32_t toc = zr_block::u32(d + root + zr_layout::kRecordTocAt);
  if (toc == 0 || uint64_t(toc) + zr_block::kHeadReadSize > n) return false;
  const uint32_t h = head(d + toc);
  const uint32_t size = zr_block::headSize(h), count = zr_block::headSlotCount(h);
  if (zr_block::headType(h) != ZrRecord::kTocBlock || size >= zr_layout::kVarintOneByteLimit ||
      count >= zr_layout::kVarintOneByteLimit || uint64_t(toc) + 1 + size > n ||
      zr_layout::shortContent(count, zr_layout::kTocUsedCountSize) > size) {
    return false;
  }
  const uint32_t payload = toc + zr_layout::shortSlotAt(count);
  t = ZrTocView{toc + zr_layout::kShortHeadSize, count, payload, zr_block::u32(d + payload)};
  return true;
}

uint32_t usedCountAt(const ZrContigBuf& buf, uint32_t root) {
  // A TOC read without validation may claim more fields than it has slots.
  if (ZrTocView t; usualToc(buf, root, t)) return std::min(t.used, t.slotCount);
  const uint32_t toc = buf.slotValue(root, zr_layout::kRecordTocSlot);
  if (toc == 0) zrFailRecord(L"invalid record header, no TOC block");
  const ZrBlockHeader b = blockAt(buf, toc);
  if (b.end - b.payload < zr_layout::kTocUsedCountSize) zrFailRecord(L"invalid record header, no toc data");
  // A TOC read without validation may claim more fields than it has slots.
  return std::min(buf.readU32At(b.payload), b.slotCount);
}
}  // namespace

bool ZrRecordFieldIterator::hasNext() const { return m_index < usedCountAt(*m_holder->buf, m_root); }

void ZrRecordFieldIterator::next() {
  const ZrContigBuf& buf = *m_holder->buf;
  const uint32_t toc = buf.slotValue(m_root, zr_layout::kRecordTocSlot);
  m_field = ZrRecordField(m_holder, toc ? buf.slotValue(toc, m_index) : 0, m_level);
}

bool ZrRecordFieldIterator::operator==(const ZrRecordFieldIterator& other) const {
  if (m_holder != other.m_holder || m_root != other.m_root) return false;
  if (m_end && other.m_end) return true;
  const uint32_t used = m_holder ? usedCountAt(*m_holder->buf, m_root) : 0;
  const uint32_t a = m_end ? used : m_index;
  const uint32_t b = other.m_end ? used : other.m_index;
  return a == b;
}

// ------------------------------------------------------------------- record

ZrRecord::ZrRecord() : m_holder(ZrRecordHolderRef::make(std::make_shared<ZrContigBuf>())) {
  // A record is built by adding fields: room for a dozen or two at once.
  m_holder->buf->reserve(kInitialCapacity);
  m_root = createRecordBlock(*m_holder->buf, kDefaultTocCapacity);
}

ZrRecord::ZrRecord(UnboundTag) {}

ZrRecord::ZrRecord(const ZrRecord& other) : ZrSerializable(other) { copyFrom(other, 0); }

ZrRecord& ZrRecord::operator=(const ZrRecord& other) {
  if (this != &other) copyFrom(other, 0);
  return *this;
}

ZrRecord::~ZrRecord() = default;

void ZrRecord::copyFrom(const ZrRecord& source, int flags) {
  if (source.isBound()) {
    m_holder = ZrRecordHolderRef::make(source.m_holder->buf);
  } else {
    m_holder.reset();
  }
  m_root = source.m_root;
  m_level = 0;
  m_objectType = source.m_objectType;
  if ((flags & kClearRevisions) && isBound()) clearRevisions();
}

std::shared_ptr<ZrContigBuf> ZrRecord::buffer() const { return m_holder ? m_holder->buf : nullptr; }

uint32_t ZrRecord::createRecordBlock(ZrContigBuf& buffer, uint32_t tocCapacity) {
  constexpr uint32_t recordTotal = zr_layout::kRecordBlockSize;
  const uint64_t tocContent = zr_layout::blockContent(tocCapacity, zr_layout::kTocUsedCountSize);
  const uint64_t tocTotal = ZrContigBuf::blockSize(tocCapacity, zr_layout::kTocUsedCountSize, false);
  if (recordTotal + tocTotal > UINT32_MAX) throw std::bad_alloc();
  if (tocCapacity >= zr_layout::kVarintOneByteLimit || !zr_layout::hasOneByteSize(tocContent)) {
    buffer.reserve(uint32_t(recordTotal + tocTotal));
    const uint32_t record = buffer.allocBlock(kRecordBlock, zr_layout::kRecordSlotCount, 0);
    const uint32_t toc = buffer.allocBlock(kTocBlock, tocCapacity, zr_layout::kTocUsedCountSize);
    buffer.writeU32At(buffer.slotAt(record, zr_layout::kRecordTocSlot), toc);
    return record;
  }
  // The usual shapes: the record block (two slots, the first at the TOC)
  // and the empty TOC right after it, both with short heads.
  uint8_t* p = buffer.appendUninitialized(uint32_t(recordTotal + tocTotal));
  const uint32_t record = buffer.size() - uint32_t(recordTotal + tocTotal);
  zr_block::putShortHead(p, zr_layout::kRecordBlockContent, kRecordBlock, zr_layout::kRecordSlotCount);
  zr_block::putU32(p + zr_layout::kRecordTocAt, record + recordTotal);
  zr_block::putU32(p + zr_layout::kRecordTypeAt, 0);
  uint8_t* t = p + recordTotal;
  zr_block::putShortHead(t, uint32_t(tocContent), kTocBlock, tocCapacity);
  std::memset(t + zr_layout::kShortHeadSize, 0,
              size_t(zr_layout::kSlotSize) * tocCapacity + zr_layout::kTocUsedCountSize);
  return record;
}

void ZrRecord::clear() {
  if (!isBound()) return;
  ZrContigBuf& buf = unique();
  buf.writeU32At(buf.slotAt(m_root, zr_layout::kRecordTypeSlot), 0);
  const uint32_t toc = buf.allocBlock(kTocBlock, kDefaultTocCapacity, zr_layout::kTocUsedCountSize);
  buf.writeU32At(buf.slotAt(m_root, zr_layout::kRecordTocSlot), toc);
}

namespace {

// Appends a string block holding the text and a 0 byte; returns its offset.
uint32_t appendStringBlock(ZrContigBuf& buf, const char* text, size_t length) {
  if (length > UINT32_MAX - 64) throw std::bad_alloc();
  const uint32_t content = uint32_t(zr_layout::blockContent(zr_layout::kValueSlotCount, length + 1));
  const uint32_t width = zr_layout::varintSize(content);
  uint8_t* p = buf.appendUninitialized(width + content);
  const uint32_t block = buf.size() - (width + content);
  if (width == 1) {
    p[0] = uint8_t(content);
  } else {
    uint32_t pos = block;
    buf.writeVarint(pos, content);
  }
  p += width;
  p[0] = ZrValue::kStringBlock;
  p[zr_layout::kTypeSize] = zr_layout::kValueSlotCount;
  zr_block::copyBytes(p + zr_layout::kMinBlockContent, reinterpret_cast<const uint8_t*>(text), uint32_t(length));
  p[zr_layout::kMinBlockContent + length] = 0;
  return block;
}

}  // namespace

void ZrRecord::setObjectType(const ZrObjectType& given, bool allowEmpty) {
  // A type with an empty path (a lone empty component) is stored, and would
  // read back, as the root type: it is taken as the root type here already.
  static const ZrObjectType s_root;
  const ZrObjectType& type = given.getTypePath().empty() ? s_root : given;
  if (!allowEmpty && !type.hasComponents()) zrFailRecord(L"tried to set object type to empty");
  if (type == m_objectType) return;
  if (!isBound()) {
    m_objectType = type;
    return;
  }
  ZrContigBuf& buf = unique();
  // A string block with the path up to its first 0 character.
  const std::string& path = type.getTypePathUtf8();
  const void* nul = std::memchr(path.data(), 0, path.size());
  const size_t length = nul ? size_t(static_cast<const char*>(nul) - path.data()) : path.size();
  const uint32_t block = appendStringBlock(buf, path.data(), length);
  buf.writeU32At(buf.slotAt(m_root, zr_layout::kRecordTypeSlot), block);
  m_objectType = type;
}

void ZrRecord::loadObjectType() {
  m_objectType.clear();
  if (!isBound()) return;
  zrLoadRecordType(*m_holder->buf, m_root, m_objectType);
}

void ZrRecord::bind(uint32_t root, std::shared_ptr<ZrContigBuf> buffer, bool loadType) {
  m_holder = ZrRecordHolderRef::make(std::move(buffer));
  m_root = root;
  m_level = 0;
  if (loadType) loadObjectType();
}

// ------------------------------------------------------------------ lookups

uint32_t ZrRecord::tocOffset() const { return m_holder->buf->slotValue(m_root, zr_layout::kRecordTocSlot); }

namespace {

// The TOC of a record block of any shape.
ZrTocView tocOfAnyShape(const ZrContigBuf& buf, uint32_t root) {
  const uint8_t* d = buf.data();
  const uint32_t n = buf.size();
  ZrBlockHeader r, t;
  if (!zr_block::decodes(d, n, root, r) || r.slotCount <= zr_layout::kRecordTocSlot)
    zrFailRecord(L"invalid record: bad record block");
  const uint32_t toc = zr_block::u32(d + r.slots + zr_layout::kSlotSize * zr_layout::kRecordTocSlot);
  if (toc == 0) zrFailRecord(L"invalid record: bad toc");
  if (!zr_block::decodes(d, n, toc, t) || t.end - t.payload < zr_layout::kTocUsedCountSize)
    zrFailRecord(L"invalid record: bad toc");
  return ZrTocView{t.slots, t.slotCount, t.payload, zr_block::u32(d + t.payload)};
}

// Forced inline, with compareName and searchToc: getField and findField are measurably slower otherwise.
__attribute__((always_inline)) inline ZrTocView tocOf(const ZrContigBuf& buf, uint32_t root) {
  const uint8_t* d = buf.data();
  const uint32_t n = buf.size();
  // The usual shapes first: a record block of two slots, a TOC with a
  // one-byte size and slot count.
  if (uint64_t(root) + zr_layout::kRecordBlockSize <= n && head(d + root) == kRecordHead) {
    const uint32_t toc = zr_block::u32(d + root + zr_layout::kRecordTocAt);
    if (toc != 0 && uint64_t(toc) + zr_block::kHeadReadSize <= n) {
      const uint32_t h = head(d + toc);
      const uint32_t size = zr_block::headSize(h), count = zr_block::headSlotCount(h);
      if (zr_block::headType(h) == ZrRecord::kTocBlock && size < zr_layout::kVarintOneByteLimit &&
          count < zr_layout::kVarintOneByteLimit && uint64_t(toc) + 1 + size <= n &&
          zr_layout::shortContent(count, zr_layout::kTocUsedCountSize) <= size) {
        const uint32_t payload = toc + zr_layout::shortSlotAt(count);
        return ZrTocView{toc + zr_layout::kShortHeadSize, count, payload, zr_block::u32(d + payload)};
      }
    }
  }
  return tocOfAnyShape(buf, root);
}

// Compares the name of a field block with a key of keyLength bytes, as
// strcmp would. A name whose block ends in its 0 byte is compared in place;
// anything else goes through the checked reader.
int compareFieldName(const ZrContigBuf& buf, uint32_t field, const char* key, size_t keyLength) {
  const uint8_t* d = buf.data();
  const uint32_t n = buf.size();
  // The usual shapes first: a field block of three slots with a one-byte
  // size, and a name block without slots with a one-byte size.
  uint32_t nameBlock;
  if (uint64_t(field) + zr_layout::kFieldNameAt + zr_layout::kSlotSize <= n && head(d + field) == kFieldHead) {
    nameBlock = zr_block::u32(d + field + zr_layout::kFieldNameAt);
  } else {
    ZrBlockHeader f;
    if (!zr_block::decodes(d, n, field, f) || f.slotCount <= zr_layout::kFieldNameSlot)
      zrFailRecord(L"invalid field object");
    nameBlock = zr_block::u32(d + f.slots + zr_layout::kSlotSize * zr_layout::kFieldNameSlot);
  }
  if (nameBlock == 0) zrFailRecord(L"invalid field object");
  uint32_t payload = 0, end = 0;
  if (nameBlock < n && d[nameBlock] < zr_layout::kVarintOneByteLimit && d[nameBlock] > zr_layout::kMinBlockContent) {
    end = nameBlock + 1 + d[nameBlock];
    if (end <= n && d[nameBlock + zr_layout::kShortSlotCountAt] == zr_layout::kValueSlotCount)
      payload = nameBlock + zr_layout::kShortHeadSize;
  }
  if (payload == 0) {
    ZrBlockHeader h;
    if (zr_block::decodes(d, n, nameBlock, h)) {
      payload = h.payload;
      end = h.end;
    }
  }
  if (payload != 0 && payload < end && d[end - 1] == 0) {
    const uint8_t* a = d + payload;
    const auto* b = reinterpret_cast<const uint8_t*>(key);
    // The name ends by end - 1 and the key at keyLength: compare up to the
    // shorter; a terminator decides.
    const size_t len = std::min<size_t>(end - payload, keyLength + 1);
    for (size_t i = 0; i < len; ++i) {
      if (a[i] != b[i]) return int(a[i]) - int(b[i]);
      if (a[i] == 0) return 0;
    }
    return 0;
  }
  uint32_t at = buf.payloadOf(nameBlock);
  return std::strcmp(buf.readCString(at), key);
}

// Names are compared a word at a time.
constexpr uint32_t kWordSize = 8;

// A name searched for: its text, its length and its first eight bytes as a
// big-endian number (the 0 byte and zeros after it when it is shorter).
struct NameKey {
  NameKey(const char* name, size_t length) : text(name), length(length) {
    uint64_t w = 0;
    std::memcpy(&w, name, length + 1 >= kWordSize ? kWordSize : length);
    prefix = __builtin_bswap64(w);
  }
  const char* text;
  size_t length;
  uint64_t prefix;
};

// Compares a field's name with the key, as strcmp would. A field block and a
// name block of the usual shapes (one-byte sizes, no slots, at least eight
// more bytes of the buffer after the name's start) are compared eight bytes
// at a time; anything else by compareFieldName.
// Forced inline: lookups are measurably slower otherwise (see tocOf).
__attribute__((always_inline)) inline int compareName(const ZrContigBuf& buf, uint32_t field, const NameKey& key) {
  const uint8_t* d = buf.data();
  const uint32_t n = buf.size();
  if (uint64_t(field) + zr_layout::kFieldBlockSize <= n && head(d + field) == kFieldHead) {
    const uint32_t nameBlock = zr_block::u32(d + field + zr_layout::kFieldNameAt);
    if (uint64_t(nameBlock) + zr_layout::kShortHeadSize + kWordSize <= n) {
      const uint32_t h = head(d + nameBlock);
      const uint32_t size = zr_block::headSize(h);
      if (zr_block::headSlotCount(h) == 0 && size > zr_layout::kMinBlockContent &&
          size < zr_layout::kVarintOneByteLimit) {
        // The text as readCString reads it: up to its 0 byte.
        const uint8_t* a = d + nameBlock + zr_layout::kShortHeadSize;
        uint64_t w;
        std::memcpy(&w, a, kWordSize);
        w = __builtin_bswap64(w);
        if (w != key.prefix) {
          // Equal bytes up to the first difference; past the key's 0 byte
          // the name has ended too, and the texts are equal.
          const size_t at = size_t(__builtin_clzll(w ^ key.prefix)) / 8;
          if (at > key.length) return 0;
          return w < key.prefix ? -1 : 1;
        }
        if (key.length < kWordSize) return 0;
        if (uint64_t(nameBlock) + 1 + size <= n && d[nameBlock + size] == 0) {  // the block's last byte
          const auto* b = reinterpret_cast<const uint8_t*>(key.text);
          const size_t len = std::min<size_t>(size - zr_layout::kMinBlockContent, key.length + 1);
          for (size_t i = kWordSize; i < len; ++i) {
            if (a[i] != b[i]) return int(a[i]) - int(b[i]);
            if (a[i] == 0) return 0;
          }
          return 0;
        }
      }
    }
  }
  return compareFieldName(buf, field, key.text, key.length);
}

// Binary search of the TOC: the field, or 0 and where it would go.
// Forced inline: lookups are measurably slower otherwise (see tocOf).
__attribute__((always_inline)) inline uint32_t searchToc(const ZrContigBuf& buf, const ZrTocView& t, const NameKey& key,
                                                         uint32_t& index) {
  const uint8_t* d = buf.data();
  uint32_t lo = 0, hi = std::min(t.used, t.slotCount);
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t field = zr_block::u32(d + t.slots + zr_layout::kSlotSize * mid);
    if (field == 0) zrFailRecord(L"invalid record: bad toc");
    const int c = compareName(buf, field, key);
    if (c == 0) {
      index = mid;
      return field;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  index = lo;
  return 0;
}

}  // namespace

ZrRecordField ZrRecord::findField(const char* name, uint32_t& index) const {
  index = 0;
  if (!isBound()) return {};
  const ZrContigBuf& buf = *m_holder->buf;
  const uint32_t field = searchToc(buf, tocOf(buf, m_root), NameKey(name, std::strlen(name)), index);
  return field ? ZrRecordField(m_holder, field, m_level) : ZrRecordField();
}

ZrRecordField ZrRecord::lookupField(const char* name) const {
  uint32_t index;
  return findField(name, index);
}

ZrRecordField ZrRecord::getField(const char* name) {
  if (!isBound()) return insertField(name, 0);
  const ZrContigBuf& buf = *m_holder->buf;
  const ZrTocView t = tocOf(buf, m_root);
  const NameKey key(name, std::strlen(name));
  uint32_t index;
  const uint32_t field = searchToc(buf, t, key, index);
  if (field) return ZrRecordField(m_holder, field, m_level);
  return insertAt(name, key.length, index, t);
}

// ----------------------------------------------------------------- building

ZrRecordField ZrRecord::insertField(const char* name, uint32_t index) {
  if (!isBound()) zrFailRecord(L"invalid record header, no TOC block");
  return insertAt(name, std::strlen(name), index, tocOf(*m_holder->buf, m_root));
}

ZrRecordField ZrRecord::insertAt(const char* name, size_t nameLength, uint32_t index, ZrTocView t) {
  if (m_level > kMaxFieldLevel) zrFailRecord(L"invalid record: block depth is too deep");
  ZrContigBuf& buf = unique();
  if (t.used > t.slotCount) zrFailRecord(L"invalid record");
  if (index > t.used) index = t.used;
  // The name block, then the field block pointing at it (flags 0, no data,
  // no revision).
  const uint32_t nameBlock = appendStringBlock(buf, name, nameLength);
  uint8_t* f = buf.appendUninitialized(zr_layout::kFieldBlockSize);
  const uint32_t field = buf.size() - zr_layout::kFieldBlockSize;
  zr_block::putShortHead(f, zr_layout::kFieldBlockContent, kFieldBlock, zr_layout::kFieldSlotCount);
  zr_block::putU32(f + zr_layout::kFieldNameAt, nameBlock);
  std::memset(f + zr_layout::kFieldDataAt, 0, zr_layout::kFieldBlockSize - zr_layout::kFieldDataAt);
  insertTocSlot(t, index, field);
  return ZrRecordField(m_holder, field, m_level);
}

ZrRecordField ZrRecord::insertFilledField(const uint8_t* nameBlock, uint32_t nameBlockLength, const uint8_t* valueBlock,
                                          uint32_t valueBlockLength, uint8_t flags, const ZrFieldRevision& revision,
                                          uint32_t index, ZrRecord* sub) {
  // The checks of insertField (and makeRecord), in their order; the TOC's
  // offsets stay when the buffer is made this record's own.
  ZrTocView t = tocOf(*m_holder->buf, m_root);
  if (m_level > kMaxFieldLevel) zrFailRecord(L"invalid record: block depth is too deep");
  if (valueBlock == nullptr) checkLevel(m_level + 1);
  // A new sub-record: the record block and its empty TOC, as makeRecord
  // makes them.
  constexpr uint32_t kSubTocCapacity = kDefaultTocCapacity;
  constexpr uint32_t kSubTocContent = zr_layout::shortContent(kSubTocCapacity, zr_layout::kTocUsedCountSize);
  static_assert(kSubTocContent < zr_layout::kVarintOneByteLimit);
  if (valueBlock == nullptr) valueBlockLength = zr_layout::kRecordBlockSize + 1 + kSubTocContent;
  ZrContigBuf& buf = unique();
  if (t.used > t.slotCount) zrFailRecord(L"invalid record");
  if (index > t.used) index = t.used;
  // The revision block (none for revision 0.0.0.0): a one-byte size, no
  // slots, the four numbers as varints.
  uint8_t revisionBlock[zr_layout::kShortHeadSize + zr_layout::kRevisionNumberCount * zr_layout::kMaxVarint32Size];
  uint32_t revisionLength = 0;
  if (!(revision == ZrFieldRevision{})) {
    uint8_t* v = revisionBlock + zr_layout::kShortHeadSize;
    for (const uint32_t n :
         {revision.masterVolume, revision.masterNumber, revision.currentVolume, revision.currentNumber}) {
      if (n < zr_layout::kVarintOneByteLimit) {
        *v++ = uint8_t(n);
      } else if (n <= 0xFFFF) {
        *v++ = zr_layout::kVarint16Marker;
        *v++ = uint8_t(n >> 8);
        *v++ = uint8_t(n);
      } else {
        *v++ = zr_layout::kVarint32Marker;
        zr_block::putU32(v, n);
        v += 4;
      }
    }
    const uint32_t numbers = uint32_t(v - revisionBlock) - zr_layout::kShortHeadSize;
    zr_block::putShortHead(revisionBlock, zr_layout::shortContent(zr_layout::kValueSlotCount, numbers), kRevisionBlock,
                           zr_layout::kValueSlotCount);
    revisionLength = zr_layout::kShortHeadSize + numbers;
  }
  // The name, the field, the value and the revision, one after the other.
  const uint64_t total = uint64_t(nameBlockLength) + zr_layout::kFieldBlockSize + valueBlockLength + revisionLength;
  if (total > UINT32_MAX - 64) throw std::bad_alloc();
  const uint32_t name = buf.size();
  uint8_t* p = buf.appendUninitialized(uint32_t(total));
  const uint32_t field = name + nameBlockLength;
  const uint32_t value = field + zr_layout::kFieldBlockSize;
  const uint32_t rev = value + valueBlockLength;
  std::memcpy(p, nameBlock, nameBlockLength);
  uint8_t* f = p + nameBlockLength;
  zr_block::putShortHead(f, zr_layout::kFieldBlockContent, kFieldBlock, zr_layout::kFieldSlotCount);
  zr_block::putU32(f + zr_layout::kFieldNameAt, name);
  zr_block::putU32(f + zr_layout::kFieldDataAt, value);
  zr_block::putU32(f + zr_layout::kFieldRevisionAt, revisionLength ? rev : 0);
  f[zr_layout::kFieldFlagsAt] = flags;
  uint8_t* v = f + zr_layout::kFieldBlockSize;
  if (valueBlock != nullptr) {
    std::memcpy(v, valueBlock, valueBlockLength);
  } else {
    zr_block::putShortHead(v, zr_layout::kRecordBlockContent, kRecordBlock, zr_layout::kRecordSlotCount);
    zr_block::putU32(v + zr_layout::kRecordTocAt, value + zr_layout::kRecordBlockSize);
    zr_block::putU32(v + zr_layout::kRecordTypeAt, 0);
    uint8_t* toc = v + zr_layout::kRecordBlockSize;
    zr_block::putShortHead(toc, kSubTocContent, kTocBlock, kSubTocCapacity);
    std::memset(toc + zr_layout::kShortHeadSize, 0,
                size_t(zr_layout::kSlotSize) * kSubTocCapacity + zr_layout::kTocUsedCountSize);
  }
  if (revisionLength) std::memcpy(v + valueBlockLength, revisionBlock, revisionLength);
  insertTocSlot(t, index, field);
  if (valueBlock == nullptr && sub != nullptr) {
    sub->m_holder = m_holder;
    sub->m_root = value;
    sub->m_level = m_level + 1;
    sub->m_objectType.clear();
  }
  return ZrRecordField(m_holder, field, m_level);
}

void ZrRecord::insertTocSlot(ZrTocView t, uint32_t index, uint32_t field) {
  ZrContigBuf& buf = *m_holder->buf;
  if (t.used == t.slotCount) t = growToc(t);
  // Shift the slots after index by one (usually a few dozen bytes).
  uint8_t* slots = buf.data() + t.slots;
  std::memmove(slots + zr_layout::kSlotSize * (index + 1), slots + zr_layout::kSlotSize * index,
               size_t(zr_layout::kSlotSize) * (t.used - index));
  zr_block::putU32(slots + zr_layout::kSlotSize * index, field);
  zr_block::putU32(buf.data() + t.payload, t.used + 1);
}

ZrTocView ZrRecord::growToc(ZrTocView t) {
  ZrContigBuf& buf = *m_holder->buf;
  const uint64_t grown = 2ull * t.slotCount;
  if (grown > UINT32_MAX / 8) throw std::bad_alloc();
  const uint32_t capacity = grown >= kDefaultTocCapacity ? uint32_t(grown) : kDefaultTocCapacity;
  const uint32_t newToc = buf.allocBlock(kTocBlock, capacity, zr_layout::kTocUsedCountSize);
  const ZrBlockHeader nb = blockAt(buf, newToc);
  if (t.used) std::memcpy(buf.data() + nb.slots, buf.data() + t.slots, size_t(zr_layout::kSlotSize) * t.used);
  buf.writeU32At(buf.slotAt(m_root, zr_layout::kRecordTocSlot), newToc);
  t.slots = nb.slots;
  t.slotCount = capacity;
  t.payload = nb.payload;
  return t;
}

// ---------------------------------------------------------------- iteration

uint32_t ZrRecord::usedFieldCount() const {
  if (!isBound()) return 0;
  return usedCountAt(*m_holder->buf, m_root);
}

ZrRecordField ZrRecord::fieldAt(uint32_t index) const {
  if (!isBound()) return {};
  const ZrContigBuf& buf = *m_holder->buf;
  if (ZrTocView t; usualToc(buf, m_root, t)) {
    if (index >= t.used || index >= t.slotCount) return {};
    const uint32_t field = zr_block::u32(buf.data() + t.slots + zr_layout::kSlotSize * index);
    return field ? ZrRecordField(m_holder, field, m_level) : ZrRecordField();
  }
  const uint32_t toc = tocOffset();
  if (toc == 0) return {};
  const ZrBlockHeader b = blockAt(buf, toc);
  if (b.end - b.payload < zr_layout::kTocUsedCountSize || index >= buf.readU32At(b.payload) || index >= b.slotCount)
    return {};
  const uint32_t field = buf.readU32At(b.slots + zr_layout::kSlotSize * index);
  if (field == 0) return {};
  return ZrRecordField(m_holder, field, m_level);
}

ZrRecordFieldIterator ZrRecord::beginFields() const {
  return ZrRecordFieldIterator(m_holder, m_root, m_level, 0, false);
}
ZrRecordFieldIterator ZrRecord::endFields() const { return ZrRecordFieldIterator(m_holder, m_root, m_level, 0, true); }

// ------------------------------------------------------- nested record walks

void ZrRecord::checkLevel(uint32_t level) {
  if (level > kMaxRecordLevel) zrFailRecord(L"invalid record: block depth is too deep");
}

bool ZrRecord::hasDirtyField(uint8_t mask) const {
  if (!isBound()) return false;
  checkLevel(m_level);
  const ZrRecordWalk walk(*this);
  const uint32_t used = usedFieldCount();
  for (uint32_t i = 0; i < used; ++i) {
    const ZrRecordField f = fieldAt(i);
    if (!f.isValid() || (f.getFlags() & mask)) continue;
    if (f.isDirty()) return true;
    ZrRecord sub(kUnbound);
    if (f.getType() == ZrValue::kRecord && f.bindRecord(sub)) {
      ZrRecordWalk::visit();
      if (sub.hasDirtyField(mask)) return true;
    }
  }
  return false;
}

bool ZrRecord::isInSync() const {
  if (!isBound()) return true;
  checkLevel(m_level);
  const ZrRecordWalk walk(*this);
  // Fields that are not synchronised, or not stored at all.
  constexpr uint8_t kNotSynced =
      ZrRecordField::kLocal | ZrRecordField::kManuallyResolved | ZrRecordField::kNotPersisted;
  const uint32_t used = usedFieldCount();
  for (uint32_t i = 0; i < used; ++i) {
    const ZrRecordField f = fieldAt(i);
    if (!f.isValid() || (f.getFlags() & kNotSynced)) continue;
    const ZrFieldRevision r = f.getRevision();
    if (r.masterVolume != r.currentVolume || r.masterNumber != r.currentNumber) return false;
    ZrRecord sub(kUnbound);
    if (f.getType() == ZrValue::kRecord && f.bindRecord(sub)) {
      ZrRecordWalk::visit();
      if (!sub.isInSync()) return false;
    }
  }
  return true;
}

void ZrRecord::clearRevisions() {
  checkLevel(m_level);
  const ZrRecordWalk walk(*this);
  const uint32_t used = usedFieldCount();
  for (uint32_t i = 0; i < used; ++i) {
    ZrRecordField f = fieldAt(i);
    if (!f.isValid()) continue;
    ZrContigBuf& buf = unique();
    buf.writeU32At(buf.slotAt(f.offset(), zr_layout::kFieldRevisionSlot), 0);
    ZrRecord sub(kUnbound);
    if (f.getType() == ZrValue::kRecord && f.bindRecord(sub)) {
      ZrRecordWalk::visit();
      sub.clearRevisions();
    }
  }
}
