#include "record/zrrecord.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "buf/zrbuf.h"
#include "buf/zrdatablock.h"
#include "log/zrlog.h"
#include "zrblockheader.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecordversion.h"
#include "record/zrrecordwalk.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"
#include "util/zrrecentcache.h"

namespace {

using zr_block::head4;
using zr_block::kFieldHead;
using zr_block::kRecordHead;

ZrLogger* recordLog() {
  static ZrLogger* s_log = zrGetLogger(L"framework.record");
  return s_log;
}

[[noreturn]] void fail(const wchar_t* message) { ZR_THROW(recordLog(), ZrRecordException(message)); }

// Where a block's parts lie; every part checked to lie inside the buffer.
struct BlockInfo {
  uint8_t type;
  uint32_t slotCount;
  uint32_t slots;    // offset of slot 0
  uint32_t payload;  // offset of the payload
  uint32_t end;      // one past the block
};

// Reads the layout of the block at offset; hostile sizes end in an exception.
// The rest of blockInfo, once the size field has been read (pos is just past it).
inline BlockInfo blockInfoAfterSize(const ZrContigBuf& buf, uint32_t pos, uint64_t size, uint64_t end) {
  if (size < 2 || end > buf.size()) fail(L"invalid record: bad block size");
  BlockInfo info;
  info.type = buf.readU8(pos);
  const uint64_t slots = buf.readVarint(pos);
  const uint64_t payload = uint64_t(pos) + 4 * slots;
  if (slots > UINT32_MAX || payload > end) fail(L"invalid record: bad block size");
  info.slotCount = uint32_t(slots);
  info.slots = pos;
  info.payload = uint32_t(payload);
  info.end = uint32_t(end);
  return info;
}

inline BlockInfo blockInfo(const ZrContigBuf& buf, uint32_t offset) {
  uint32_t pos = offset;
  const uint64_t size = buf.readVarint(pos);
  return blockInfoAfterSize(buf, pos, size, uint64_t(pos) + size);
}

int compareNames(const char* a, const char* b) { return std::strcmp(a, b); }


// ---------------------------------------------------------------- validation

// Per offset: 0 not seen; 0xFF a structural block (record, TOC, field)
// already reached; else the deepest depth at which the block validated. (Not
// a character type, so its stores are not taken to change the bytes.)
enum class Seen : uint8_t {};

struct ValidateContext {
  const ZrContigBuf& buf;
  Seen* seen;
};

// Unchecked decoding, only for blocks that have already passed validation
// (their headers are known to lie inside the buffer).
inline uint64_t knownVarint(const uint8_t* d, uint32_t& pos) {
  const uint8_t first = d[pos];
  if (first < 253) {
    ++pos;
    return first;
  }
  uint64_t v = 0;
  const int n = first == 0xFF ? 2 : first == 0xFE ? 4 : 8;
  for (int i = 1; i <= n; ++i) v = v << 8 | d[pos + i];
  pos += 1 + n;
  return v;
}

inline uint8_t knownType(const uint8_t* d, uint32_t block) {
  knownVarint(d, block);
  return d[block];
}

// Offset of slot 0.
inline uint32_t knownSlots(const uint8_t* d, uint32_t block) {
  knownVarint(d, block);
  ++block;  // type
  knownVarint(d, block);
  return block;
}

inline uint32_t knownPayload(const uint8_t* d, uint32_t block) {
  knownVarint(d, block);
  ++block;  // type
  const uint64_t slots = knownVarint(d, block);
  return uint32_t(block + 4 * slots);
}

inline uint32_t rawU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Byte-wise unsigned comparison of two 0-terminated texts (as strcmp).
inline int compareText(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) ++x, ++y;
  return int(*x) - int(*y);
}

void validate(ValidateContext& ctx, uint32_t offset, uint32_t depth);

void validateField(ValidateContext& ctx, const uint8_t* d, uint32_t n, uint32_t offset, uint32_t depth);

// Validates the child block at offset; a value block without slots and a
// field block of the usual shape (the common cases) are checked here,
// anything else by validate(), with the same rules in the same order.
inline void validateChild(ValidateContext& ctx, const uint8_t* d, uint32_t n, uint32_t offset, uint32_t depth) {
  if (offset < n && d[offset] < 253 && d[offset] >= 2 && uint64_t(offset) + 1 + d[offset] <= n &&
      depth <= ZrRecord::kMaxDepth) {
    // Size, type and a one-byte slot count all lie inside the buffer.
    const uint8_t type = d[offset + 1];
    const uint8_t slots = d[offset + 2];
    if (slots == 0 && type > ZrRecord::kRevisionBlock) {
      Seen& seen = ctx.seen[offset];
      if (depth > uint32_t(seen)) seen = Seen(depth);
      return;
    }
    if (d[offset] == 15 && type == ZrRecord::kFieldBlock && slots == 3) {
      validateField(ctx, d, n, offset, depth);
      return;
    }
  }
  validate(ctx, offset, depth);
}

// A field block of size 15 with three slots and its flags byte, inside the
// buffer and not too deep: what validate() does for it.
void validateField(ValidateContext& ctx, const uint8_t* d, uint32_t n, uint32_t offset, uint32_t depth) {
  Seen& seen = ctx.seen[offset];
  if (seen != Seen(0)) fail(L"invalid record: block is referenced twice");
  seen = Seen(0xFF);
  const uint32_t name = rawU32(d + offset + 3);
  const uint32_t data = rawU32(d + offset + 7);
  const uint32_t revision = rawU32(d + offset + 11);
  if (name) validateChild(ctx, d, n, name, depth + 1);
  if (data) validateChild(ctx, d, n, data, depth + 1);
  if (revision) validateChild(ctx, d, n, revision, depth + 1);
  if (name == 0) fail(L"invalid record: field has no name block");
  if (data == 0) fail(L"invalid record: field has no data block");
  if (revision && knownType(d, revision) != ZrRecord::kRevisionBlock)
    fail(L"invalid record: revision block is not the correct type");
}

void validate(ValidateContext& ctx, uint32_t offset, uint32_t depth) {
  const ZrContigBuf& buf = ctx.buf;
  const uint8_t* const d = buf.data();
  const uint32_t n = buf.size();
  if (offset >= n) fail(L"invalid record: bad block offset");
  uint32_t pos = offset;
  uint64_t size;
  if (d[pos] < 253) {
    size = d[pos++];
  } else {
    size = buf.readVarint(pos);
  }
  const uint64_t end = uint64_t(pos) + size;
  if (end > UINT32_MAX) fail(L"invalid record: bad block size");
  if (end > n) fail(L"invalid record: bad block offset or size");
  if (depth > ZrRecord::kMaxDepth) fail(L"invalid record: block depth is too deep");
  if (size < 2) fail(L"invalid record: bad block size");
  // Type byte and at least one byte of slot count lie before end.
  const uint8_t type = d[pos++];
  uint64_t slotCount;
  if (d[pos] < 253) {
    slotCount = d[pos++];
  } else {
    slotCount = buf.readVarint(pos);
  }
  const uint64_t payload64 = uint64_t(pos) + 4 * slotCount;
  if (slotCount > UINT32_MAX || payload64 > end) fail(L"invalid record: bad block size");
  const uint32_t slots = pos;
  const uint32_t payload = uint32_t(payload64);
  const uint32_t slotEnd = payload;
  const bool structural = type >= ZrRecord::kRecordBlock && type <= ZrRecord::kFieldBlock;
  Seen& seen = ctx.seen[offset];
  if (structural) {
    // Records, TOCs and fields belong to exactly one parent; a block reached
    // twice would make every walk over the tree exponential or endless.
    if (seen != Seen(0)) fail(L"invalid record: block is referenced twice");
    seen = Seen(0xFF);
  } else if (seen != Seen(0) && depth <= uint32_t(seen)) {
    return;  // shared value or revision block, already validated at least this deep
  }
  for (uint32_t at = slots; at != slotEnd; at += 4) {
    const uint32_t child = rawU32(d + at);
    if (child) validateChild(ctx, d, n, child, depth + 1);
  }
  // Every non-zero slot now points at a block that passed validation.
  const uint32_t payloadLength = uint32_t(end) - payload;
  switch (type) {
    case ZrRecord::kRecordBlock: {
      if (slotCount < 2) fail(L"invalid record: bad record subblock count");
      const uint32_t toc = rawU32(d + slots);
      if (toc == 0) fail(L"invalid record: record has no toc block");
      if (knownType(d, toc) != ZrRecord::kTocBlock) fail(L"invalid record: toc block is not the correct type");
      break;
    }
    case ZrRecord::kTocBlock: {
      if (payloadLength < 4) fail(L"invalid record: bad toc block size");
      const uint32_t used = rawU32(d + payload);
      if (used > slotCount) fail(L"invalid record: bad toc used field count");
      const char* previous = nullptr;
      for (uint32_t i = 0; i < slotCount; ++i) {
        const uint32_t field = rawU32(d + slots + 4 * i);
        if (i < used) {
          if (field == 0) fail(L"invalid record: used toc field is zero");
          if (knownType(d, field) != ZrRecord::kFieldBlock) fail(L"invalid record: field block is not the correct type");
          // A valid field block has a name block, itself valid; only the
          // text's end is not known yet.
          // The name is the text of its own block: a name block must end in
          // its 0 byte, or the name would run on into whatever block follows
          // and change when the record is packed.
          const uint32_t nameBlock = rawU32(d + knownSlots(d, field));
          uint32_t nameStart, nameEnd;
          if (d[nameBlock] < 253 && d[nameBlock + 2] == 0) {  // a one-byte size and no slots
            nameStart = nameBlock + 3;
            nameEnd = nameBlock + 1 + d[nameBlock];
          } else {
            uint32_t namePos = nameBlock;
            const uint64_t nameSize = knownVarint(d, namePos);  // moves namePos past the size
            nameEnd = uint32_t(namePos + nameSize);
            nameStart = knownPayload(d, nameBlock);
          }
          if (nameStart >= nameEnd || d[nameEnd - 1] != 0) fail(L"invalid record: field name is not terminated");
          const char* name = reinterpret_cast<const char*>(d + nameStart);
          if (previous && compareText(name, previous) <= 0) fail(L"invalid record: fields are out of order");
          previous = name;
        } else if (field != 0) {
          fail(L"invalid record: unused toc field is non-zero");
        }
      }
      break;
    }
    case ZrRecord::kFieldBlock: {
      if (slotCount < 3) fail(L"invalid record: bad field subblock count");
      if (payloadLength < 1) fail(L"invalid record: bad field block size");
      if (rawU32(d + slots) == 0) fail(L"invalid record: field has no name block");
      if (rawU32(d + slots + 4) == 0) fail(L"invalid record: field has no data block");
      const uint32_t revision = rawU32(d + slots + 8);
      if (revision && knownType(d, revision) != ZrRecord::kRevisionBlock)
        fail(L"invalid record: revision block is not the correct type");
      break;
    }
    case ZrRecord::kRevisionBlock: {
      if (payloadLength < 4) fail(L"invalid record: bad revision block size");
      // The four numbers must lie inside the block: bytes of a following
      // block would change the revision when the record is packed.
      uint32_t p = payload;
      for (int i = 0; i < 4; ++i) buf.readVarint(p);
      if (p > uint32_t(end)) fail(L"invalid record: bad revision block size");
      break;
    }
    default:
      break;
  }
  if (!structural && depth > uint32_t(seen)) seen = Seen(depth);
}

// ------------------------------------------------------------------- packing

// Identical value and revision blocks are stored once: an open-addressing
// table keyed by the source block's bytes, giving the block's new offset.
// One table per thread is reused from packing to packing; entries of earlier
// runs are told apart by the run's stamp.
class PackTable {
 public:
  struct Entry {
    uint64_t hash;
    uint32_t stamp;
    uint32_t srcOffset;
    uint32_t length;
    uint32_t newOffset;  // 1 + offset in the new buffer; 0 until copied
  };

  static PackTable& forThread() {
    thread_local PackTable table;
    return table;
  }

  // Starts a run over a source of that many bytes.
  void begin(uint32_t sourceSize) {
    // A value block takes at least 3 bytes; most records hold far fewer.
    size_t want = 64;
    while (want < size_t(sourceSize) / 8 && want < (size_t(1) << 20)) want <<= 1;
    if (m_entries.size() < want || m_entries.size() > 4 * want) {
      m_entries.assign(want, Entry{});
      m_stamp = 0;
      resized();
    }
    if (++m_stamp == 0) {  // the stamp wrapped: forget everything
      for (Entry& e : m_entries) e.stamp = 0;
      m_stamp = 1;
    }
    m_used = 0;
  }

  __attribute__((always_inline)) Entry& find(const uint8_t* src, uint32_t offset, uint32_t length) {
    const uint64_t h = hashOf(src + offset, length);
    if (m_used >= m_limit) grow();
    for (size_t i = size_t(h) & m_mask;; i = (i + 1) & m_mask) {
      Entry& e = m_table[i];
      if (e.stamp != m_stamp) {
        e.hash = h;
        e.stamp = m_stamp;
        e.srcOffset = offset;
        e.length = length;
        e.newOffset = 0;
        ++m_used;
        return e;
      }
      if (e.hash == h && e.length == length && std::memcmp(src + e.srcOffset, src + offset, length) == 0) return e;
    }
  }

 private:
  static uint64_t load64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static uint64_t load32(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  }
  __attribute__((always_inline)) static uint64_t fold(uint64_t a, uint64_t b) {
    const __uint128_t m = __uint128_t(a) * b;
    return uint64_t(m) ^ uint64_t(m >> 64);
  }
  // Blocks of up to 16 bytes from two overlapping words (or halves, or
  // three bytes); longer ones word by word.
  __attribute__((always_inline)) static uint64_t hashOf(const uint8_t* p, uint32_t n) {
    constexpr uint64_t k0 = 0x9E3779B97F4A7C15ull, k1 = 0xD6E8FEB86659FD93ull, k2 = 0xA0761D6478BD642Full;
    uint64_t a, b, h = k2 ^ n;
    if (n > 16) {
      const uint8_t* last = p + n - 16;
      for (; p < last; p += 16) h = fold(load64(p) ^ k0, load64(p + 8) ^ h);
      p = last;
      a = load64(p);
      b = load64(p + 8);
    } else if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else {
      a = n ? uint64_t(p[0]) | uint64_t(p[n / 2]) << 8 | uint64_t(p[n - 1]) << 16 : 0;
      b = 0;
    }
    // The words themselves are mixed in too: a product is 0 whenever one
    // factor is, which would put every block with that word in one chain.
    return fold(a ^ k0, b ^ k1 ^ h) ^ a ^ std::rotl(b, 32);
  }
  void resized() {
    m_table = m_entries.data();
    m_mask = m_entries.size() - 1;
    m_limit = m_entries.size() / 2;
  }
  void grow() {
    std::vector<Entry> old(m_entries.size() * 2, Entry{});
    old.swap(m_entries);
    resized();
    for (const Entry& e : old) {
      if (e.stamp != m_stamp) continue;
      size_t i = size_t(e.hash) & m_mask;
      while (m_table[i].stamp == m_stamp) i = (i + 1) & m_mask;
      m_table[i] = e;
    }
  }

  std::vector<Entry> m_entries;
  Entry* m_table = nullptr;
  size_t m_mask = 0;
  size_t m_limit = 0;
  uint32_t m_stamp = 0;
  size_t m_used = 0;
};

// The packing copy: blocks are appended to dst depth-first in slot order;
// value and revision blocks already copied are shared. Records, TOCs, fields
// and value blocks of the usual shapes (one-byte sizes and slot counts) are
// copied by the short paths; anything else by copy(), which decodes it.
class Packer {
 public:
  // dst receives the blocks after what it already holds.
  Packer(const ZrContigBuf& src, ZrContigBuf& dst)
      : m_src(src.data()),
        m_srcSize(src.size()),
        m_dst(dst),
        m_outSize(dst.size()),
        m_outLimit(uint64_t(dst.size()) + kOutputSlack * uint64_t(src.size()) + kHeadRoom) {
    m_table.begin(src.size());
    // A tree packs into at most its source's bytes: claim that much room at
    // once and hand back what was not used at the end.
    claim(src.size());
  }
  ~Packer() { m_dst.truncate(m_outSize); }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // The tree whose root block is at offset.
  uint32_t copyRoot(uint32_t offset) { return copyRecord(offset, 1); }

 private:
  // The output: dst's bytes [0, m_outSize) are written, [m_outSize, m_outCap)
  // are claimed room.
  __attribute__((noinline)) void claim(uint32_t atLeast) {
    // Only blocks reached from more than one place (bytes read without
    // validation) make the output outgrow its source; copying them again
    // and again could take for ever.
    if (uint64_t(m_outSize) + atLeast > m_outLimit) fail(L"invalid record: block is referenced twice");
    m_dst.truncate(m_outSize);
    m_dst.reserve(atLeast);
    m_outSize = m_dst.size();
    m_dst.appendUninitialized(m_dst.capacity() - m_dst.size());
    m_out = m_dst.data();
    m_outCap = m_dst.size();
  }
  // Room for n more bytes; returns where they go.
  __attribute__((always_inline)) uint32_t take(uint32_t n) {
    if (m_outCap - m_outSize < n) claim(n);
    const uint32_t at = m_outSize;
    m_outSize += n;
    return at;
  }
  __attribute__((always_inline)) void setSlot(uint32_t at, uint32_t value) { zr_block::putU32(m_out + at, value); }
  // Appends the source bytes [offset, offset + length); returns where.
  __attribute__((always_inline)) uint32_t append(uint32_t offset, uint32_t length) {
    const uint32_t at = take(length);
    zr_block::copyBytes(m_out + at, m_src + offset, length);
    return at;
  }

  // How far the output may outgrow its source before the source is taken
  // for one whose blocks are reached from several places.
  static constexpr uint64_t kOutputSlack = 2;
  static constexpr uint64_t kHeadRoom = 64;

  // Any block, decoded in full.
  __attribute__((noinline)) uint32_t copy(uint32_t offset, uint32_t depth) {
    if (depth > ZrRecord::kMaxDepth) fail(L"invalid record: block depth is too deep");
    ZrBlockHeader b;
    if (!zr_block::decode(m_src, m_srcSize, offset, b)) fail(L"invalid record: bad block size");
    if (b.type == ZrRecord::kTocBlock) return copyToc(b, depth);
    const uint32_t length = b.end - offset;
    PackTable::Entry* entry = nullptr;
    if (b.type != ZrRecord::kRecordBlock && b.type != ZrRecord::kFieldBlock) {
      entry = &m_table.find(m_src, offset, length);
      if (entry->newOffset) return entry->newOffset - 1;
    }
    const uint32_t at = append(offset, length);
    if (entry) entry->newOffset = at + 1;
    const uint32_t slotsAt = at + (b.slots - offset);
    for (uint32_t i = 0; i < b.slotCount; ++i) {
      const uint32_t child = zr_block::u32(m_src + b.slots + 4 * i);
      if (child) {
        const uint32_t c = copyChild(child, depth + 1);
        setSlot(slotsAt + 4 * i, c);
      }
    }
    return at;
  }

  // Appends a block of length bytes whose first three bytes are those of
  // head (a record or field block of the usual shape) as it stands; false,
  // with nothing appended, for any other block. Its slots are patched later.
  __attribute__((always_inline)) bool appendFixed(uint32_t offset, uint32_t depth, uint32_t length, uint32_t head,
                                                  uint32_t& at) {
    if (uint64_t(offset) + length > m_srcSize || (head4(m_src + offset) & 0xFFFFFF) != head ||
        depth > ZrRecord::kMaxDepth) {
      return false;
    }
    at = take(length);
    std::memcpy(m_out + at, m_src + offset, length);
    return true;
  }

  // A record block of the usual shape: two slots, the TOC and the type.
  uint32_t copyRecord(uint32_t offset, uint32_t depth) {
    const uint8_t* d = m_src;
    uint32_t at;
    if (!appendFixed(offset, depth, 11, kRecordHead, at)) return copy(offset, depth);
    const uint32_t toc = zr_block::u32(d + offset + 3);
    const uint32_t type = zr_block::u32(d + offset + 7);
    if (toc) {
      const uint32_t c = copy(toc, depth + 1);
      setSlot(at + 3, c);
    }
    if (type) {
      const uint32_t c = copyChild(type, depth + 1);
      setSlot(at + 7, c);
    }
    return at;
  }

  // A child that is a plain shared block (a value or revision without
  // slots, with a one-byte size) is copied here; anything else by copy().
  __attribute__((always_inline)) uint32_t copyChild(uint32_t offset, uint32_t depth) {
    if (uint64_t(offset) + 4 <= m_srcSize) {
      const uint32_t h = head4(m_src + offset);
      const uint32_t size = h & 0xFF;
      const uint32_t type = (h >> 8) & 0xFF;
      if (size - 2 < 251 && type >= ZrRecord::kRevisionBlock && (h & 0xFF0000) == 0 &&
          uint64_t(offset) + 1 + size <= m_srcSize && depth <= ZrRecord::kMaxDepth) {
        const uint32_t length = size + 1;
        PackTable::Entry& entry = m_table.find(m_src, offset, length);
        if (entry.newOffset) return entry.newOffset - 1;
        const uint32_t at = append(offset, length);
        entry.newOffset = at + 1;
        return at;
      }
    }
    return copy(offset, depth);
  }

  // A field block of the usual shape (size 15, three slots) is copied here,
  // anything else by copy().
  uint32_t copyField(uint32_t offset, uint32_t depth) {
    const uint8_t* d = m_src;
    uint32_t at;
    if (!appendFixed(offset, depth, 16, kFieldHead, at)) return copy(offset, depth);
    const uint32_t name = zr_block::u32(d + offset + 3);
    const uint32_t data = zr_block::u32(d + offset + 7);
    const uint32_t revision = zr_block::u32(d + offset + 11);
    if (name) {
      const uint32_t c = copyChild(name, depth + 1);
      setSlot(at + 3, c);
    }
    if (data) {
      // A record block has size 10 in its usual shape; copyRecord checks the rest.
      const uint32_t c = data < m_srcSize && d[data] == 10 ? copyRecord(data, depth + 1) : copyChild(data, depth + 1);
      setSlot(at + 7, c);
    }
    if (revision) {
      const uint32_t c = copyChild(revision, depth + 1);
      setSlot(at + 11, c);
    }
    return at;
  }

  // The flags byte of a field block.
  __attribute__((always_inline)) uint8_t flagsOf(uint32_t field) const {
    const uint8_t* d = m_src;
    if (uint64_t(field) + 16 <= m_srcSize && (head4(d + field) & 0xFFFFFF) == kFieldHead) return d[field + 15];
    ZrBlockHeader f;
    if (!zr_block::decode(d, m_srcSize, field, f)) fail(L"invalid record: bad block size");
    if (f.payload >= f.end) fail(L"offset is past the end of buffer");
    return d[f.payload];
  }

  __attribute__((always_inline)) bool kept(uint32_t field) const {
    return field == 0 || !(flagsOf(field) & ZrRecordField::kNotPersisted);
  }

  uint32_t copyToc(const ZrBlockHeader& b, uint32_t depth) {
    if (b.end - b.payload < 4) fail(L"invalid record");
    const uint32_t used = zr_block::u32(m_src + b.payload);
    if (used > b.slotCount) fail(L"invalid record: bad toc used field count");
    // The fields kept, in order (on the stack for the usual few dozen).
    uint32_t small[64];
    std::vector<uint32_t> large;
    uint32_t* keep = small;
    if (used > std::size(small)) {
      large.resize(used);
      keep = large.data();
    }
    const uint8_t* fields = m_src + b.slots;
    uint32_t count = 0;
    for (uint32_t i = 0; i < used; ++i) {
      const uint32_t field = zr_block::u32(fields + 4 * i);
      if (kept(field)) keep[count++] = field;
    }
    // The TOC block: size, type, slot count, the slots and the used count.
    const uint64_t content = 1 + ZrContigBuf::varintSize(count) + 4ull * count + 4;
    const uint64_t total = content + ZrContigBuf::varintSize(content);
    if (total > UINT32_MAX - m_outSize) throw std::bad_alloc();
    const uint32_t toc = take(uint32_t(total));
    uint32_t pos = toc;
    m_dst.writeVarint(pos, content);
    m_out[pos++] = ZrRecord::kTocBlock;
    m_dst.writeVarint(pos, count);
    const uint32_t slots = pos;
    zr_block::putU32(m_out + slots + 4 * count, count);
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t c = keep[k] ? copyField(keep[k], depth + 1) : 0;
      setSlot(slots + 4 * k, c);
    }
    return toc;
  }

  const uint8_t* m_src;
  uint32_t m_srcSize;
  ZrContigBuf& m_dst;
  uint32_t m_outSize;
  uint64_t m_outLimit;
  uint8_t* m_out = nullptr;
  uint32_t m_outCap = 0;
  PackTable& m_table = PackTable::forThread();
};

}  // namespace

// ------------------------------------------------------------------ exceptions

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

// ------------------------------------------------------------- object types

namespace {

// The type named by the record block at root (the root type without one):
// the text from the type block's payload to its 0 byte or the buffer's end.
void loadTypeOf(const ZrContigBuf& buf, uint32_t root, ZrObjectType& type) {
  const uint32_t typeBlock = buf.slotValue(root, 1);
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

}  // namespace

// ---------------------------------------------------------------------- holder

void ZrRecordHolder::copyBuffer() { buf.reset(buf->clone()); }

// -------------------------------------------------------------------- iterator

namespace {
uint32_t usedCountAt(const ZrContigBuf& buf, uint32_t root) {
  const uint32_t toc = buf.slotValue(root, 0);
  if (toc == 0) fail(L"invalid record header, no TOC block");
  const BlockInfo b = blockInfo(buf, toc);
  if (b.end - b.payload < 4) fail(L"invalid record header, no toc data");
  // A TOC read without validation may claim more fields than it has slots.
  return std::min(buf.readU32At(b.payload), b.slotCount);
}
}  // namespace

bool ZrRecordFieldIterator::hasNext() const { return m_index < usedCountAt(*m_holder->buf, m_root); }

void ZrRecordFieldIterator::next() {
  const ZrContigBuf& buf = *m_holder->buf;
  const uint32_t toc = buf.slotValue(m_root, 0);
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

// ---------------------------------------------------------------------- record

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
  const uint64_t recordTotal = ZrContigBuf::blockSize(2, 0, false);
  const uint64_t tocTotal = ZrContigBuf::blockSize(tocCapacity, 4, false);
  if (recordTotal + tocTotal > UINT32_MAX) throw std::bad_alloc();
  if (recordTotal != 11 || tocCapacity >= 60) {  // a TOC whose size or slot count takes more than a byte
    buffer.reserve(uint32_t(recordTotal + tocTotal));
    const uint32_t record = buffer.allocBlock(kRecordBlock, 2, 0);
    const uint32_t toc = buffer.allocBlock(kTocBlock, tocCapacity, 4);
    buffer.writeU32At(buffer.slotAt(record, 0), toc);
    return record;
  }
  // The record block (two slots, the first at the TOC) and the empty TOC.
  uint8_t* p = buffer.appendUninitialized(uint32_t(11 + tocTotal));
  const uint32_t record = buffer.size() - uint32_t(11 + tocTotal);
  p[0] = 10;
  p[1] = kRecordBlock;
  p[2] = 2;
  zr_block::putU32(p + 3, record + 11);
  zr_block::putU32(p + 7, 0);
  p[11] = uint8_t(tocTotal - 1);
  p[12] = kTocBlock;
  p[13] = uint8_t(tocCapacity);
  std::memset(p + 14, 0, 4 * size_t(tocCapacity) + 4);
  return record;
}

void ZrRecord::clear() {
  if (!isBound()) return;
  ZrContigBuf& buf = unique();
  buf.writeU32At(buf.slotAt(m_root, 1), 0);
  const uint32_t toc = buf.allocBlock(kTocBlock, kDefaultTocCapacity, 4);
  buf.writeU32At(buf.slotAt(m_root, 0), toc);
}

void ZrRecord::setObjectType(const ZrObjectType& type, bool allowEmpty) {
  if (!allowEmpty && !type.hasComponents()) fail(L"tried to set object type to empty");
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
  if (length > UINT32_MAX - 64) throw std::bad_alloc();
  const uint32_t content = uint32_t(length) + 3;  // type, slot count, text, 0 byte
  const uint32_t width = uint32_t(ZrContigBuf::varintSize(content));
  uint8_t* p = buf.appendUninitialized(width + content);
  const uint32_t block = buf.size() - (width + content);
  uint32_t pos = block;
  buf.writeVarint(pos, content);
  p += width;
  p[0] = ZrValue::kStringBlock;
  p[1] = 0;
  std::memcpy(p + 2, path.data(), length);
  p[2 + length] = 0;
  buf.writeU32At(buf.slotAt(m_root, 1), block);
  m_objectType = type;
}

void ZrRecord::loadObjectType() {
  m_objectType.clear();
  if (!isBound()) return;
  loadTypeOf(*m_holder->buf, m_root, m_objectType);
}

void ZrRecord::bind(uint32_t root, std::shared_ptr<ZrContigBuf> buffer, bool loadType) {
  m_holder = ZrRecordHolderRef::make(std::move(buffer));
  m_root = root;
  m_level = 0;
  if (loadType) loadObjectType();
}

uint32_t ZrRecord::copyTree(const ZrContigBuf& src, uint32_t root, ZrContigBuf& dst) {
  return Packer(src, dst).copyRoot(root);
}

void ZrRecord::pack() {
  if (!isBound()) return;
  const ZrContigBuf& src = *m_holder->buf;
  auto dst = std::make_shared<ZrContigBuf>();
  if (uint64_t(src.size()) + kHeaderSize > UINT32_MAX) throw std::bad_alloc();
  dst->reserve(src.size() + kHeaderSize);
  uint8_t* h = dst->appendUninitialized(kHeaderSize);
  std::memset(h, 0, kHeaderSize);
  h[4] = 'Z';
  h[5] = 'R';
  h[7] = ZrRecordVersion::majorNumber();
  h[8] = ZrRecordVersion::minorNumber();
  const uint32_t root = Packer(src, *dst).copyRoot(m_root);
  dst->writeU32At(0, dst->size());
  dst->writeU32At(9, root);
  // As a parse without validation would: the record now looks at the packed
  // buffer through a new holder, so field handles taken before keep the old
  // one. Without such handles the holder itself can take the new buffer.
  ZrObjectType type;
  loadTypeOf(*dst, root, type);
  if (m_holder.use_count() == 1) {
    m_holder->buf = std::move(dst);
  } else {
    m_holder = ZrRecordHolderRef::make(std::move(dst));
  }
  m_root = root;
  m_level = 0;
  m_objectType = std::move(type);
}

void ZrRecord::write(ZrBufPosition& position) const {
  if (!isBound()) return;
  const ZrContigBuf& buf = *m_holder->buf;
  ZrBuf::writeBytes(position, buf.data(), buf.size());
}

void ZrRecord::read(ZrBufPosition& position) {
  const uint32_t total = ZrBuf::readU32(position);
  if (total < 4 || total > kMaxRecordSize) fail(L"invalid record: bad size");
  // Nothing is reserved for bytes the stream does not hold.
  if (total - 4 > position.remaining()) ZR_THROW(recordLog(), ZrIoException(L"Incomplete Read"));
  auto buf = std::make_shared<ZrContigBuf>();
  buf->reserve(total);
  buf->appendU32(total);
  ZrBuf::readExact(position, buf->appendUninitialized(total - 4), total - 4);
  parse(true, std::move(buf));
}

void ZrRecord::parse(bool validate, std::shared_ptr<ZrContigBuf> buffer) {
  if (!buffer || buffer->size() < kHeaderSize) fail(L"invalid record: bad size");
  const ZrContigBuf& buf = *buffer;
  if (buf.readU32At(0) < kHeaderSize) fail(L"invalid record: bad size");
  const uint8_t* d = buf.data();
  if (d[4] != 'Z' || d[5] != 'R' || d[6] != 0) fail(L"invalid record: bad tag");
  const uint8_t major = d[7], minor = d[8];
  if (major != ZrRecordVersion::majorNumber()) {
    ZR_THROW(recordLog(), ZrIncompatibleVersionException(L"record", major, minor, ZrRecordVersion::majorNumber(),
                                                         ZrRecordVersion::minorNumber()));
  }
  const uint32_t root = buf.readU32At(9);
  // Validation comes before the type is read, so damaged bytes are reported
  // by the validation rules rather than by whichever read meets them first.
  if (validate) validateBlock(buf, root, 1);
  // Everything that can throw happens before this record changes.
  ZrObjectType type;
  loadTypeOf(buf, root, type);
  m_holder = ZrRecordHolderRef::make(std::move(buffer));
  m_root = root;
  m_level = 0;
  m_objectType = std::move(type);
}

void ZrRecord::parseDataBlock(bool validate, ZrDataBlock* block) {
  std::unique_ptr<ZrDataBlock> owned(block);
  auto buf = std::make_shared<ZrContigBuf>();
  if (owned) {
    if (owned->size() > UINT32_MAX || owned->capacity() > UINT32_MAX) fail(L"invalid record: bad size");
    if (owned->owns()) {
      const auto size = uint32_t(owned->size());
      const auto capacity = uint32_t(owned->capacity());
      buf->attach(owned->release(), size, capacity);
    } else {
      buf->reallocate(uint32_t(owned->size()));
      buf->appendBytes(owned->begin(), uint32_t(owned->size()));
    }
  }
  parse(validate, std::move(buf));
}

void ZrRecord::validateBlock(const ZrContigBuf& buffer, uint32_t offset, uint32_t depth) {
  Seen small[2048];
  std::vector<Seen> large;
  Seen* seen = small;
  if (buffer.size() <= std::size(small)) {
    std::memset(small, 0, buffer.size());
  } else {
    large.assign(buffer.size(), Seen(0));
    seen = large.data();
  }
  ValidateContext ctx{buffer, seen};
  validate(ctx, offset, depth);
}

uint32_t ZrRecord::tocOffset() const { return m_holder->buf->slotValue(m_root, 0); }

namespace {

// The TOC of a record block of any shape.
__attribute__((noinline)) ZrTocView tocOfAnyShape(const ZrContigBuf& buf, uint32_t root) {
  const uint8_t* d = buf.data();
  const uint32_t n = buf.size();
  ZrBlockHeader r, t;
  if (!zr_block::decode(d, n, root, r) || r.slotCount < 1) fail(L"invalid record: bad record block");
  const uint32_t toc = zr_block::u32(d + r.slots);
  if (toc == 0) fail(L"invalid record: bad toc");
  if (!zr_block::decode(d, n, toc, t) || t.end - t.payload < 4) fail(L"invalid record: bad toc");
  return ZrTocView{t.slots, t.slotCount, t.payload, zr_block::u32(d + t.payload)};
}

__attribute__((always_inline)) inline ZrTocView tocOf(const ZrContigBuf& buf, uint32_t root) {
  const uint8_t* d = buf.data();
  const uint32_t n = buf.size();
  // The usual shapes first: a record block of two slots, a TOC with a
  // one-byte size and slot count.
  if (uint64_t(root) + 11 <= n && (head4(d + root) & 0xFFFFFF) == kRecordHead) {
    const uint32_t toc = zr_block::u32(d + root + 3);
    if (toc != 0 && uint64_t(toc) + 4 <= n) {
      const uint32_t h = head4(d + toc);
      const uint32_t size = h & 0xFF, type = (h >> 8) & 0xFF, count = (h >> 16) & 0xFF;
      if (type == ZrRecord::kTocBlock && size < 253 && count < 253 && uint64_t(toc) + 1 + size <= n &&
          3u + 4u * count + 4 <= size + 1) {
        const uint32_t payload = toc + 3 + 4 * count;
        return ZrTocView{toc + 3, count, payload, zr_block::u32(d + payload)};
      }
    }
  }
  return tocOfAnyShape(buf, root);
}


// Compares the name of a field block with a key of keyLength bytes, as
// strcmp would. A name whose block ends in its 0 byte is compared in place;
// anything else goes through the checked reader.
__attribute__((noinline)) int compareFieldName(const ZrContigBuf& buf, uint32_t field, const char* key,
                                               size_t keyLength) {
  const uint8_t* d = buf.data();
  const uint32_t n = buf.size();
  // The usual shapes first: a field block of three slots with a one-byte
  // size, and a name block without slots with a one-byte size.
  uint32_t nameBlock;
  if (uint64_t(field) + 7 <= n && d[field] == 15 && d[field + 1] == ZrRecord::kFieldBlock && d[field + 2] == 3) {
    nameBlock = zr_block::u32(d + field + 3);
  } else {
    ZrBlockHeader f;
    if (!zr_block::decode(d, n, field, f) || f.slotCount < 1) fail(L"invalid field object");
    nameBlock = zr_block::u32(d + f.slots);
  }
  if (nameBlock == 0) fail(L"invalid field object");
  uint32_t payload = 0, end = 0;
  if (nameBlock < n && d[nameBlock] < 253 && d[nameBlock] > 2) {
    end = nameBlock + 1 + d[nameBlock];
    if (end <= n && d[nameBlock + 2] == 0) payload = nameBlock + 3;
  }
  if (payload == 0) {
    ZrBlockHeader h;
    if (zr_block::decode(d, n, nameBlock, h)) {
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
  return compareNames(buf.readCString(at), key);
}

// A name searched for: its text, its length and its first eight bytes as a
// big-endian number (the 0 byte and zeros after it when it is shorter).
struct NameKey {
  NameKey(const char* name, size_t length) : text(name), length(length) {
    uint64_t w = 0;
    std::memcpy(&w, name, length >= 7 ? 8 : length);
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
__attribute__((always_inline)) inline int compareName(const ZrContigBuf& buf, uint32_t field, const NameKey& key) {
  const uint8_t* d = buf.data();
  const uint32_t n = buf.size();
  if (uint64_t(field) + 16 <= n && (head4(d + field) & 0xFFFFFF) == kFieldHead) {
    const uint32_t nameBlock = zr_block::u32(d + field + 3);
    if (uint64_t(nameBlock) + 11 <= n) {
      const uint32_t h = head4(d + nameBlock);
      const uint32_t size = h & 0xFF;
      if ((h & 0xFF0000) == 0 && size - 3 < 250) {
        // The text as readCString reads it: up to its 0 byte.
        const uint8_t* a = d + nameBlock + 3;
        uint64_t w;
        std::memcpy(&w, a, 8);
        w = __builtin_bswap64(w);
        if (w != key.prefix) {
          // Equal bytes up to the first difference; past the key's 0 byte
          // the name has ended too, and the texts are equal.
          const size_t at = size_t(__builtin_clzll(w ^ key.prefix)) / 8;
          if (at > key.length) return 0;
          return w < key.prefix ? -1 : 1;
        }
        if (key.length < 8) return 0;
        if (uint64_t(nameBlock) + 1 + size <= n && d[nameBlock + size] == 0) {
          const auto* b = reinterpret_cast<const uint8_t*>(key.text);
          const size_t len = std::min<size_t>(size - 2, key.length + 1);
          for (size_t i = 8; i < len; ++i) {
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
__attribute__((always_inline)) inline uint32_t searchToc(const ZrContigBuf& buf, const ZrTocView& t, const NameKey& key,
                                                         uint32_t& index) {
  const uint8_t* d = buf.data();
  uint32_t lo = 0, hi = std::min(t.used, t.slotCount);
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t field = zr_block::u32(d + t.slots + 4 * mid);
    if (field == 0) fail(L"invalid record: bad toc");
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

ZrRecordField ZrRecord::insertField(const char* name, uint32_t index) {
  if (!isBound()) fail(L"invalid record header, no TOC block");
  return insertAt(name, std::strlen(name), index, tocOf(*m_holder->buf, m_root));
}

ZrRecordField ZrRecord::insertAt(const char* name, size_t nameLength, uint32_t index, ZrTocView t) {
  if (m_level > kMaxFieldLevel) fail(L"invalid record: block depth is too deep");
  ZrContigBuf& buf = unique();
  if (nameLength > UINT32_MAX - 64) throw std::bad_alloc();
  if (t.used > t.slotCount) fail(L"invalid record");
  if (index > t.used) index = t.used;
  // The name block, then the field block pointing at it (flags 0, no data,
  // no revision).
  const uint32_t content = uint32_t(nameLength) + 3;  // type, slot count, text, 0 byte
  const uint32_t width = uint32_t(ZrContigBuf::varintSize(content));
  const uint32_t nameTotal = width + content;
  uint8_t* p = buf.appendUninitialized(nameTotal + 16);
  const uint32_t nameBlock = buf.size() - (nameTotal + 16);
  if (width == 1) {
    p[0] = uint8_t(content);
  } else {
    uint32_t pos = nameBlock;
    buf.writeVarint(pos, content);
  }
  p += width;
  p[0] = ZrValue::kStringBlock;
  p[1] = 0;
  zr_block::copyBytes(p + 2, reinterpret_cast<const uint8_t*>(name), uint32_t(nameLength) + 1);
  const uint32_t field = nameBlock + nameTotal;
  uint8_t* f = buf.data() + field;
  f[0] = 15;  // content: type, slot count, three slots, the flags byte
  f[1] = kFieldBlock;
  f[2] = 3;
  zr_block::putU32(f + 3, nameBlock);
  std::memset(f + 7, 0, 9);
  if (t.used == t.slotCount) t = growToc(t);
  // Shift the slots after index by one (usually a few dozen bytes).
  uint8_t* slots = buf.data() + t.slots;
  std::memmove(slots + 4 * (index + 1), slots + 4 * index, 4 * size_t(t.used - index));
  zr_block::putU32(slots + 4 * index, field);
  zr_block::putU32(buf.data() + t.payload, t.used + 1);
  return ZrRecordField(m_holder, field, m_level);
}

ZrTocView ZrRecord::growToc(ZrTocView t) {
  ZrContigBuf& buf = *m_holder->buf;
  const uint64_t grown = 2ull * t.slotCount;
  if (grown > UINT32_MAX / 8) throw std::bad_alloc();
  const uint32_t capacity = grown >= kDefaultTocCapacity ? uint32_t(grown) : kDefaultTocCapacity;
  const uint32_t newToc = buf.allocBlock(kTocBlock, capacity, 4);
  const BlockInfo nb = blockInfo(buf, newToc);
  if (t.used) std::memcpy(buf.data() + nb.slots, buf.data() + t.slots, 4ull * t.used);
  buf.writeU32At(buf.slotAt(m_root, 0), newToc);
  t.slots = nb.slots;
  t.slotCount = capacity;
  t.payload = nb.payload;
  return t;
}

uint32_t ZrRecord::usedFieldCount() const {
  if (!isBound()) return 0;
  return usedCountAt(*m_holder->buf, m_root);
}

ZrRecordField ZrRecord::fieldAt(uint32_t index) const {
  if (!isBound()) return {};
  const ZrContigBuf& buf = *m_holder->buf;
  const uint32_t toc = tocOffset();
  if (toc == 0) return {};
  const BlockInfo b = blockInfo(buf, toc);
  if (b.end - b.payload < 4 || index >= buf.readU32At(b.payload) || index >= b.slotCount) return {};
  const uint32_t field = buf.readU32At(b.slots + 4 * index);
  if (field == 0) return {};
  return ZrRecordField(m_holder, field, m_level);
}

ZrRecordFieldIterator ZrRecord::beginFields() const {
  return ZrRecordFieldIterator(m_holder, m_root, m_level, 0, false);
}
ZrRecordFieldIterator ZrRecord::endFields() const { return ZrRecordFieldIterator(m_holder, m_root, m_level, 0, true); }

void ZrRecord::checkLevel(uint32_t level) {
  if (level > kMaxRecordLevel) fail(L"invalid record: block depth is too deep");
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
  const uint32_t used = usedFieldCount();
  for (uint32_t i = 0; i < used; ++i) {
    const ZrRecordField f = fieldAt(i);
    if (!f.isValid() || (f.getFlags() & 0x45)) continue;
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
    buf.writeU32At(buf.slotAt(f.offset(), 2), 0);
    ZrRecord sub(kUnbound);
    if (f.getType() == ZrValue::kRecord && f.bindRecord(sub)) {
      ZrRecordWalk::visit();
      sub.clearRevisions();
    }
  }
}
