#include "record/zrcontigbuf.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "log/zrlog.h"
#include "record/zrrecordlayout.h"
#include "text/zrunicode.h"
#include "zrblockheader.h"

namespace {

ZrLogger* contigBufLog() {
  static ZrLogger* s_log = zrGetLogger(L"framework.contigbuf");
  return s_log;
}

// Allocates what allocate_shared asks for with `extra` bytes after it, and
// tells where they begin; the bytes go when the block does.
template <class T>
class TrailingBytesAllocator {
 public:
  using value_type = T;

  TrailingBytesAllocator(size_t extra, uint8_t** bytes) : m_extra(extra), m_bytes(bytes) {}
  template <class U>
  TrailingBytesAllocator(const TrailingBytesAllocator<U>& other) : m_extra(other.m_extra), m_bytes(other.m_bytes) {}

  T* allocate(size_t n) {
    const size_t head = n * sizeof(T);
    auto* block = static_cast<uint8_t*>(::operator new(head + m_extra));
    *m_bytes = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* block, size_t /*n*/) noexcept { ::operator delete(block); }

  template <class U>
  bool operator==(const TrailingBytesAllocator<U>& other) const {
    return m_extra == other.m_extra;
  }
  template <class U>
  bool operator!=(const TrailingBytesAllocator<U>& other) const {
    return !(*this == other);
  }

 private:
  template <class U>
  friend class TrailingBytesAllocator;

  size_t m_extra;
  // Written by the one allocation; not read after it.
  uint8_t** m_bytes;
};

}  // namespace

std::shared_ptr<ZrContigBuf> ZrContigBuf::makeShared(uint32_t capacity) {
  uint8_t* bytes = nullptr;
  std::shared_ptr<ZrContigBuf> buf =
      std::allocate_shared<ZrContigBuf>(TrailingBytesAllocator<ZrContigBuf>(capacity, &bytes));
  buf->m_data = bytes;
  buf->m_capacity = capacity;
  buf->m_sharedAllocation = true;
  return buf;
}

void ZrContigBuf::releaseData() {
  if (!m_sharedAllocation) delete[] m_data;
  m_sharedAllocation = false;
}

ZrContigBuf::~ZrContigBuf() { releaseData(); }

void ZrContigBuf::throwPastEnd() { throw ZrContigBufException(L"offset is past the end of buffer"); }
void ZrContigBuf::throwPassedEnd() { throw ZrContigBufException(L"offset is passed the end of buffer"); }

void ZrContigBuf::truncate(uint32_t n) {
  if (n < m_size) m_size = n;
}

void ZrContigBuf::reserve(uint32_t n) {
  const uint64_t need = uint64_t(m_size) + n;
  if (need > UINT32_MAX) throw std::bad_alloc();
  if (m_capacity >= need) return;
  uint64_t cap = std::max<uint64_t>(need, uint64_t(m_capacity) * 2);
  if (cap < 32) cap = 32;
  if (cap > UINT32_MAX) cap = UINT32_MAX;
  reallocate(uint32_t(cap));
}

void ZrContigBuf::reallocate(uint32_t newCapacity) {
  auto* mem = new uint8_t[newCapacity ? newCapacity : 1];
  const uint32_t keep = std::min(m_size, newCapacity);
  if (keep) std::memcpy(mem, m_data, keep);
  releaseData();
  m_data = mem;
  m_size = keep;
  m_capacity = newCapacity;
}

void ZrContigBuf::attach(uint8_t* memory, uint32_t length, uint32_t capacity) {
  if (!memory && m_capacity != 0) ZR_THROW(contigBufLog(), ZrContigBufException(L"invalid data"));
  if (memory != m_data) releaseData();
  m_data = memory;
  m_size = std::min(length, capacity);
  m_capacity = capacity;
}

ZrContigBuf* ZrContigBuf::clone() const {
  auto* copy = new ZrContigBuf;
  if (m_size) {
    copy->reallocate(m_size);
    std::memcpy(copy->m_data, m_data, m_size);
    copy->m_size = m_size;
  }
  return copy;
}

void ZrContigBuf::appendByte(uint8_t value) {
  if (m_size == m_capacity) reserve(1);
  m_data[m_size++] = value;
}

void ZrContigBuf::appendU32(uint32_t value) {
  reserve(4);
  uint8_t* p = m_data + m_size;
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
  m_size += 4;
}

void ZrContigBuf::appendBytes(const void* bytes, uint32_t length) {
  if (!length) return;
  reserve(length);
  std::memcpy(m_data + m_size, bytes, length);
  m_size += length;
}

void ZrContigBuf::appendUtf8(const wchar_t* text) {
  thread_local std::string utf8;
  utf8.clear();
  if (text) zr::encodeUtf8Into(std::wstring_view(text), utf8);
  const uint64_t total = uint64_t(utf8.size()) + 1;
  if (total > UINT32_MAX) throw std::bad_alloc();
  reserve(uint32_t(total));
  std::memcpy(m_data + m_size, utf8.data(), utf8.size());
  m_size += uint32_t(utf8.size());
  m_data[m_size++] = 0;
}

uint64_t ZrContigBuf::readU64At(uint32_t offset) const {
  check(offset, 8);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | m_data[offset + i];
  return v;
}

void ZrContigBuf::writeU64At(uint32_t offset, uint64_t value) {
  check(offset, 8);
  for (int i = 7; i >= 0; --i, value >>= 8) m_data[offset + i] = uint8_t(value);
}

const char* ZrContigBuf::readCString(uint32_t& offset) const {
  if (offset >= m_size) throwPassedEnd();
  const void* nul = std::memchr(m_data + offset, 0, m_size - offset);
  if (!nul) throwPassedEnd();
  const char* s = reinterpret_cast<const char*>(m_data + offset);
  offset = uint32_t(static_cast<const uint8_t*>(nul) - m_data) + 1;
  return s;
}

std::wstring ZrContigBuf::stringAt(uint32_t offset) const {
  if (offset >= m_size) throwPassedEnd();
  const char* s = reinterpret_cast<const char*>(m_data + offset);
  const void* nul = std::memchr(s, 0, m_size - offset);
  const size_t n = nul ? size_t(static_cast<const char*>(nul) - s) : size_t(m_size - offset);
  return zr::utf8ToWide(std::string_view(s, n));
}

uint64_t ZrContigBuf::readLongVarint(uint8_t first, uint32_t& offset) const {
  // offset is just past the marker.
  const uint32_t rest = zr_layout::varintWidth(first) - 1;
  check(offset, rest);
  const uint64_t v = zr_block::longVarint(m_data + offset - 1);
  offset += rest;
  return v;
}

void ZrContigBuf::writeVarint(uint32_t& offset, uint64_t value) {
  if (value < zr_layout::kVarintOneByteLimit) {
    check(offset, 1);
    m_data[offset++] = uint8_t(value);
  } else if (value <= 0xFFFF) {
    check(offset, 1);
    m_data[offset++] = zr_layout::kVarint16Marker;
    check(offset, 2);
    m_data[offset] = uint8_t(value >> 8);
    m_data[offset + 1] = uint8_t(value);
    offset += 2;
  } else if (value <= 0xFFFFFFFFu) {
    check(offset, 1);
    m_data[offset++] = zr_layout::kVarint32Marker;
    writeU32At(offset, uint32_t(value));
    offset += 4;
  } else {
    check(offset, 1);
    m_data[offset++] = zr_layout::kVarint64Marker;
    writeU64At(offset, value);
    offset += 8;
  }
}

uint64_t ZrContigBuf::blockSize(uint64_t slotCount, uint64_t payloadLength, bool reserveFive) {
  const uint64_t content = zr_layout::blockContent(slotCount, payloadLength);
  return content + (reserveFive ? zr_layout::kMaxVarint32Size : zr_layout::varintSize(content));
}

uint32_t ZrContigBuf::allocBlock(uint8_t type, uint32_t slotCount, uint32_t payloadLength, int flags) {
  const uint64_t content = zr_layout::blockContent(slotCount, payloadLength);
  const uint64_t end = uint64_t(m_size) + zr_layout::varintSize(content) + content;
  if (end > UINT32_MAX) throw std::bad_alloc();
  if (end > m_capacity) reserve(uint32_t(end - m_size));
  const uint32_t offset = m_size;
  m_size = uint32_t(end);
  uint32_t pos = offset;
  writeVarint(pos, content);
  m_data[pos++] = type;
  writeVarint(pos, slotCount);
  if (!(flags & kNoSlotFill)) std::memset(m_data + pos, 0, size_t(zr_layout::kSlotSize) * slotCount);
  pos += zr_layout::kSlotSize * slotCount;
  if (!(flags & kNoPayloadFill)) std::memset(m_data + pos, 0, payloadLength);
  return offset;
}

// The size is not known until the block ends: the widest varint of a 32-bit
// size is kept for it, and the block starts where the one written ends.
void ZrContigBuf::beginBlock(uint8_t type) {
  constexpr uint32_t kSize = zr_layout::kMaxVarint32Size;
  reserve(kSize + zr_layout::kMinBlockContent);
  m_openBlock = m_size;
  std::memset(m_data + m_size, 0, kSize);
  m_data[m_size + kSize] = type;
  m_data[m_size + kSize + zr_layout::kTypeSize] = zr_layout::kValueSlotCount;
  m_size += kSize + zr_layout::kMinBlockContent;
}

uint32_t ZrContigBuf::endBlock() {
  const uint32_t content = m_size - m_openBlock - zr_layout::kMaxVarint32Size;
  const uint32_t w = zr_layout::varintSize(content);
  m_openBlock += zr_layout::kMaxVarint32Size - w;
  uint32_t pos = m_openBlock;
  writeVarint(pos, content);
  return m_openBlock;
}

uint32_t ZrContigBuf::blockLength(uint32_t block) const {
  uint32_t pos = block;
  const uint64_t size = readVarint(pos);
  if (size > UINT32_MAX) throwPastEnd();
  const uint64_t length = size + (pos - block);
  if (length > UINT32_MAX) throwPastEnd();
  return uint32_t(length);
}

uint64_t ZrContigBuf::blockSlotCount(uint32_t block) const {
  uint32_t pos = block;
  readVarint(pos);
  pos += zr_layout::kTypeSize;
  return readVarint(pos);
}
