#include "record/zrfieldindex.h"

#include <algorithm>
#include <cstring>

#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordlayout.h"
#include "zrblockheader.h"
#include "zrrecordinternal.h"

namespace {
constexpr size_t kPrefixSize = sizeof(uint64_t);
}  // namespace

uint64_t ZrFieldIndex::prefixOf(const uint8_t* text, size_t length) {
  uint64_t v = 0;
  const size_t n = std::min(length, kPrefixSize);
  for (size_t i = 0; i < n; ++i) v |= uint64_t(text[i]) << (8 * (kPrefixSize - 1 - i));
  return v;
}

void ZrFieldIndex::build() const {
  m_state = State::kNotIndexed;
  if (!m_record.isBound()) return;
  const ZrContigBuf& buf = *m_record.holder()->buf;
  const uint8_t* d = buf.data();
  const uint32_t n = buf.size();
  const uint32_t root = m_record.root();
  // The usual shapes only: a record block of two slots, a TOC with one-byte
  // size and slot count, fields of three slots, names without slots.
  if (uint64_t(root) + zr_layout::kRecordBlockSize > n || zr_block::head(d + root) != zr_block::kRecordHead) return;
  const uint32_t toc = zr_block::u32(d + root + zr_layout::kRecordTocAt);
  if (toc == 0 || uint64_t(toc) + zr_block::kHeadReadSize > n) return;
  const uint32_t h = zr_block::head(d + toc);
  const uint32_t size = zr_block::headSize(h), slotCount = zr_block::headSlotCount(h);
  if (zr_block::headType(h) != ZrRecord::kTocBlock || size >= zr_layout::kVarintOneByteLimit ||
      slotCount >= zr_layout::kVarintOneByteLimit || uint64_t(toc) + 1 + size > n ||
      zr_layout::shortContent(slotCount, zr_layout::kTocUsedCountSize) > size) {
    return;
  }
  const uint32_t slots = toc + zr_layout::kShortHeadSize;
  const uint32_t used = std::min(zr_block::u32(d + slots + zr_layout::kSlotSize * slotCount), slotCount);
  if (used > kMaxFields) return;
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t field = zr_block::u32(d + slots + zr_layout::kSlotSize * i);
    if (field == 0 || uint64_t(field) + zr_layout::kFieldBlockSize > n ||
        zr_block::head(d + field) != zr_block::kFieldHead) {
      return;
    }
    const uint32_t name = zr_block::u32(d + field + zr_layout::kFieldNameAt);
    if (name == 0 || uint64_t(name) + zr_layout::kShortHeadSize > n) return;
    const uint8_t nameSize = d[name];
    const uint64_t end = uint64_t(name) + 1 + nameSize;
    if (nameSize >= zr_layout::kVarintOneByteLimit || nameSize <= zr_layout::kMinBlockContent || end > n ||
        d[name + zr_layout::kShortSlotCountAt] != zr_layout::kValueSlotCount || d[end - 1] != 0) {
      return;
    }
    // The name as the look-up compares it: up to its first 0 byte.
    const uint32_t text = name + zr_layout::kShortHeadSize;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(d + text, 0, uint32_t(end) - text));
    const auto length = uint32_t(nul - (d + text));
    uint64_t prefix;
    if (uint64_t(text) + kPrefixSize <= n) {
      // Eight bytes of the buffer, those past the name cleared.
      std::memcpy(&prefix, d + text, kPrefixSize);
      prefix = __builtin_bswap64(prefix);
      if (length < kPrefixSize) prefix &= ~(~uint64_t(0) >> (8 * length));
    } else {
      prefix = prefixOf(d + text, length);
    }
    m_entries[i] = Entry{prefix, text, length, field};
  }
  m_count = used;
  m_buf = &buf;
  m_data = d;
  m_size = n;
  m_state = State::kIndexed;
}

bool ZrFieldIndex::current() const {
  if (!m_record.isBound()) return false;
  const ZrContigBuf* buf = m_record.holder()->buf.get();
  return buf == m_buf && buf->data() == m_data && buf->size() == m_size;
}

ZrRecordField ZrFieldIndex::lookupField(const char* name) const {
  if (m_state == State::kNotBuilt) build();
  if (m_state != State::kIndexed || !current()) return m_record.lookupField(name);
  // The key's first eight bytes and its length, read up to its 0 byte.
  const auto* key = reinterpret_cast<const uint8_t*>(name);
  uint64_t prefix = 0;
  size_t length = 0;
  for (; length < kPrefixSize && key[length] != 0; ++length) {
    prefix |= uint64_t(key[length]) << (8 * (kPrefixSize - 1 - length));
  }
  if (length == kPrefixSize) length += std::strlen(name + kPrefixSize);
  // The binary search of ZrRecord::findField, over the noted names. Neither
  // text holds a 0 byte, so differing prefixes order them as strcmp does;
  // equal ones leave the bytes after the eighth to compare.
  uint32_t lo = 0, hi = m_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const Entry& e = m_entries[mid];
    int c;
    if (e.prefix != prefix) {
      c = e.prefix < prefix ? -1 : 1;
    } else if (e.length <= kPrefixSize || length <= kPrefixSize) {
      c = e.length < length ? -1 : e.length > length ? 1 : 0;
    } else {
      c = std::memcmp(m_data + e.name + kPrefixSize, key + kPrefixSize,
                      std::min<size_t>(e.length, length) - kPrefixSize);
      if (c == 0) c = e.length < length ? -1 : e.length > length ? 1 : 0;
    }
    if (c == 0) return ZrRecordField(m_record.holder(), e.field, m_record.level());
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return ZrRecordField();
}
