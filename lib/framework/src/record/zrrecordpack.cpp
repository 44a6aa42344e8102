// Packing: the copy of a record's reachable blocks into its serialized form
// (the header, then the tree depth-first in slot order, identical value
// blocks stored once, unpersisted fields dropped, TOCs cut to their fields).

#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "buf/zrbuf.h"
#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordlayout.h"
#include "record/zrrecordversion.h"
#include "zrblockheader.h"
#include "zrrecordinternal.h"

namespace {

using zr_block::head;
using zr_block::kFieldHead;
using zr_block::kRecordHead;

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
    // One entry for every few bytes of the source (a value block takes at
    // least three), within bounds; most records hold far fewer.
    size_t want = kMinEntries;
    while (want < size_t(sourceSize) / kSourceBytesPerEntry && want < kMaxEntries) want <<= 1;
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

  // The entry of the block bytes [offset, offset + length) of src: the one
  // of an identical block met before in this run, or a new one.
  Entry& find(const uint8_t* src, uint32_t offset, uint32_t length) {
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
  static constexpr size_t kMinEntries = 64;
  static constexpr size_t kMaxEntries = size_t(1) << 20;
  static constexpr size_t kSourceBytesPerEntry = 8;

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
  static uint64_t fold(uint64_t a, uint64_t b) {
    const __uint128_t m = __uint128_t(a) * b;
    return uint64_t(m) ^ uint64_t(m >> 64);
  }
  // Blocks of up to 16 bytes from two overlapping words (or halves, or
  // three bytes); longer ones word by word.
  static uint64_t hashOf(const uint8_t* p, uint32_t n) {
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
// value and revision blocks already copied are shared. copy() decodes and
// copies a block of any shape. With kFast, records, fields and value blocks
// of the usual shapes (one-byte sizes and slot counts) are copied by the
// short paths, which give the same bytes; without it every block goes
// through copy() (zrCopyTreeGeneric).
template <bool kFast>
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
  uint32_t copyRoot(uint32_t offset) { return copyRecord(offset, ZrRecord::kRootDepth); }

 private:
  // How far the output may outgrow its source before the source is taken
  // for one whose blocks are reached from several places.
  static constexpr uint64_t kOutputSlack = 2;
  static constexpr uint64_t kHeadRoom = 64;
  // The kept fields of a TOC are listed on the stack up to this many.
  static constexpr uint32_t kKeptOnStack = 64;

  // The output: dst's bytes [0, m_outSize) are written, [m_outSize, m_outCap)
  // are claimed room.
  void claim(uint32_t atLeast) {
    // Only blocks reached from more than one place (bytes read without
    // validation) make the output outgrow its source; copying them again
    // and again could take for ever.
    if (uint64_t(m_outSize) + atLeast > m_outLimit) zrFailRecord(L"invalid record: block is referenced twice");
    m_dst.truncate(m_outSize);
    m_dst.reserve(atLeast);
    m_outSize = m_dst.size();
    m_dst.appendUninitialized(m_dst.capacity() - m_dst.size());
    m_out = m_dst.data();
    m_outCap = m_dst.size();
  }
  // Room for n more bytes; returns where they go.
  uint32_t take(uint32_t n) {
    if (m_outCap - m_outSize < n) claim(n);
    const uint32_t at = m_outSize;
    m_outSize += n;
    return at;
  }
  void setSlot(uint32_t at, uint32_t value) { zr_block::putU32(m_out + at, value); }
  // Appends the source bytes [offset, offset + length); returns where.
  uint32_t append(uint32_t offset, uint32_t length) {
    const uint32_t at = take(length);
    zr_block::copyBytes(m_out + at, m_src + offset, length);
    return at;
  }

  // Any block, decoded in full.
  uint32_t copy(uint32_t offset, uint32_t depth) {
    if (depth > ZrRecord::kMaxDepth) zrFailRecord(L"invalid record: block depth is too deep");
    ZrBlockHeader b;
    if (!zr_block::decodes(m_src, m_srcSize, offset, b)) zrFailRecord(L"invalid record: bad block size");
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
      const uint32_t child = zr_block::u32(m_src + b.slots + zr_layout::kSlotSize * i);
      if (child) {
        const uint32_t c = copyChild(child, depth + 1);
        setSlot(slotsAt + zr_layout::kSlotSize * i, c);
      }
    }
    return at;
  }

  // Appends a block of length bytes whose head is the given one (a record or
  // field block of the usual shape) as it stands; false, with nothing
  // appended, for any other block. Its slots are patched later.
  bool appendFixed(uint32_t offset, uint32_t depth, uint32_t length, uint32_t blockHead, uint32_t& at) {
    if (uint64_t(offset) + length > m_srcSize || head(m_src + offset) != blockHead || depth > ZrRecord::kMaxDepth) {
      return false;
    }
    at = take(length);
    std::memcpy(m_out + at, m_src + offset, length);
    return true;
  }

  // A record block of the usual shape: two slots, the TOC and the type.
  uint32_t copyRecord(uint32_t offset, uint32_t depth) {
    if constexpr (!kFast) return copy(offset, depth);
    const uint8_t* d = m_src;
    uint32_t at;
    if (!appendFixed(offset, depth, zr_layout::kRecordBlockSize, kRecordHead, at)) return copy(offset, depth);
    const uint32_t toc = zr_block::u32(d + offset + zr_layout::kRecordTocAt);
    const uint32_t type = zr_block::u32(d + offset + zr_layout::kRecordTypeAt);
    if (toc) {
      const uint32_t c = copy(toc, depth + 1);
      setSlot(at + zr_layout::kRecordTocAt, c);
    }
    if (type) {
      const uint32_t c = copyChild(type, depth + 1);
      setSlot(at + zr_layout::kRecordTypeAt, c);
    }
    return at;
  }

  // A child that is a plain shared block (a value or revision without
  // slots, with a one-byte size) is copied here; anything else by copy().
  uint32_t copyChild(uint32_t offset, uint32_t depth) {
    if (kFast && uint64_t(offset) + zr_block::kHeadReadSize <= m_srcSize) {
      const uint32_t h = head(m_src + offset);
      const uint32_t size = zr_block::headSize(h);
      if (size >= zr_layout::kMinBlockContent && size < zr_layout::kVarintOneByteLimit &&
          zr_block::headType(h) >= ZrRecord::kRevisionBlock && zr_block::headSlotCount(h) == 0 &&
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

  // A field block of the usual shape (three slots, the flags byte) is copied
  // here, anything else by copy().
  uint32_t copyField(uint32_t offset, uint32_t depth) {
    if constexpr (!kFast) return copy(offset, depth);
    const uint8_t* d = m_src;
    uint32_t at;
    if (!appendFixed(offset, depth, zr_layout::kFieldBlockSize, kFieldHead, at)) return copy(offset, depth);
    const uint32_t name = zr_block::u32(d + offset + zr_layout::kFieldNameAt);
    const uint32_t data = zr_block::u32(d + offset + zr_layout::kFieldDataAt);
    const uint32_t revision = zr_block::u32(d + offset + zr_layout::kFieldRevisionAt);
    if (name) {
      const uint32_t c = copyChild(name, depth + 1);
      setSlot(at + zr_layout::kFieldNameAt, c);
    }
    if (data) {
      // A record block's size byte in its usual shape tells it from a value;
      // copyRecord checks the rest.
      const uint32_t c = data < m_srcSize && d[data] == zr_layout::kRecordBlockContent ? copyRecord(data, depth + 1)
                                                                                       : copyChild(data, depth + 1);
      setSlot(at + zr_layout::kFieldDataAt, c);
    }
    if (revision) {
      const uint32_t c = copyChild(revision, depth + 1);
      setSlot(at + zr_layout::kFieldRevisionAt, c);
    }
    return at;
  }

  // The flags byte of a field block.
  uint8_t flagsOf(uint32_t field) const {
    const uint8_t* d = m_src;
    if (kFast && uint64_t(field) + zr_layout::kFieldBlockSize <= m_srcSize && head(d + field) == kFieldHead) {
      return d[field + zr_layout::kFieldFlagsAt];
    }
    ZrBlockHeader f;
    if (!zr_block::decodes(d, m_srcSize, field, f)) zrFailRecord(L"invalid record: bad block size");
    if (f.payload >= f.end) zrFailRecord(L"offset is past the end of buffer");
    return d[f.payload];
  }

  bool kept(uint32_t field) const { return field == 0 || !(flagsOf(field) & ZrRecordField::kNotPersisted); }

  uint32_t copyToc(const ZrBlockHeader& b, uint32_t depth) {
    if (b.end - b.payload < zr_layout::kTocUsedCountSize) zrFailRecord(L"invalid record");
    const uint32_t used = zr_block::u32(m_src + b.payload);
    if (used > b.slotCount) zrFailRecord(L"invalid record: bad toc used field count");
    // The fields kept, in order.
    uint32_t small[kKeptOnStack];
    std::vector<uint32_t> large;
    uint32_t* keep = small;
    if (used > kKeptOnStack) {
      large.resize(used);
      keep = large.data();
    }
    const uint8_t* fields = m_src + b.slots;
    uint32_t count = 0;
    for (uint32_t i = 0; i < used; ++i) {
      const uint32_t field = zr_block::u32(fields + zr_layout::kSlotSize * i);
      if (kept(field)) keep[count++] = field;
    }
    // The TOC block: size, type, slot count, the slots and the used count.
    const uint64_t content = zr_layout::blockContent(count, zr_layout::kTocUsedCountSize);
    const uint64_t total = content + zr_layout::varintSize(content);
    if (total > UINT32_MAX - m_outSize) throw std::bad_alloc();
    const uint32_t toc = take(uint32_t(total));
    uint32_t pos = toc;
    m_dst.writeVarint(pos, content);
    m_out[pos++] = ZrRecord::kTocBlock;
    m_dst.writeVarint(pos, count);
    const uint32_t slots = pos;
    zr_block::putU32(m_out + slots + zr_layout::kSlotSize * count, count);
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t c = keep[k] ? copyField(keep[k], depth + 1) : 0;
      setSlot(slots + zr_layout::kSlotSize * k, c);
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

uint32_t zrCopyTreeGeneric(const ZrContigBuf& src, uint32_t root, ZrContigBuf& dst) {
  return Packer<false>(src, dst).copyRoot(root);
}

uint32_t ZrRecord::copyTree(const ZrContigBuf& src, uint32_t root, ZrContigBuf& dst) {
  return Packer<true>(src, dst).copyRoot(root);
}

void ZrRecord::pack() {
  if (!isBound()) return;
  const ZrContigBuf& src = *m_holder->buf;
  auto dst = std::make_shared<ZrContigBuf>();
  if (uint64_t(src.size()) + kHeaderSize > UINT32_MAX) throw std::bad_alloc();
  dst->reserve(src.size() + kHeaderSize);
  uint8_t* h = dst->appendUninitialized(kHeaderSize);
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h + zr_layout::kTagAt, zr_layout::kTag, zr_layout::kTagSize);
  h[zr_layout::kMajorAt] = ZrRecordVersion::majorNumber();
  h[zr_layout::kMinorAt] = ZrRecordVersion::minorNumber();
  const uint32_t root = copyTree(src, m_root, *dst);
  dst->writeU32At(zr_layout::kTotalLengthAt, dst->size());
  dst->writeU32At(zr_layout::kRootAt, root);
  // As a parse without validation would: the record now looks at the packed
  // buffer through a new holder, so field handles taken before keep the old
  // one. Without such handles the holder itself can take the new buffer.
  ZrObjectType type;
  zrLoadRecordType(*dst, root, type);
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
