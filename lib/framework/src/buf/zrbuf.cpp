#include "buf/zrbuf.h"

#include <ace/SOCK_Stream.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string_view>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* bufLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.buf_reader");
  return s_log;
}

// Scratch memory kept per thread between string reads and writes; anything
// larger than this is given back after use.
constexpr size_t kKeptScratch = 64 * 1024;
// Wide characters encoded per slice when writing a string (at most 6 bytes each).
constexpr size_t kEncodeSlice = 4096;

template <typename T>
void trimScratch(T& scratch) {
  if (scratch.capacity() > kKeptScratch) T().swap(scratch);
}

// Each thread keeps the last large chunk its buffers let go of, for the
// next chunk of that capacity it needs: a connection's store frees its
// chunk whenever it drains, and taking it back from here spares the heap a
// large allocation and release for every message. Only chunks between
// these sizes are kept; the spare goes with its thread.
constexpr size_t kSpareMinBytes = 16 * 1024;
constexpr size_t kSpareMaxBytes = 64 * 1024;

struct SpareChunk {
  ZrBufChunk* chunk = nullptr;
  ~SpareChunk() { delete chunk; }
};
thread_local SpareChunk t_spare;

// Data bytes ahead of the position, counting no further than limit.
uint64_t availableUpTo(const ZrBufPosition& pos, uint64_t limit) {
  if (!pos.buffer()) return 0;
  uint64_t total = 0;
  const ZrBufChunk* c = pos.buffer()->head();
  if (pos.chunk()) {
    const ZrDataBlock& b = pos.chunk()->block;
    if (pos.cursor() < b.dataEnd()) total = static_cast<uint64_t>(b.dataEnd() - pos.cursor());
    c = pos.chunk()->next;
  }
  for (; c && total < limit; c = c->next) total += c->block.size();
  return total;
}

// Decodes the UTF-8 of a string (count bytes) into UTF-16 units: units below
// 0x80 as they are, two- and three-byte sequences by their lead bits without
// further checks, four-byte sequences to their full code point (a surrogate
// pair), lead bytes 0xF8 and above to nothing. A sequence cut off by the end
// of the bytes is dropped.
void decodeUnits(const uint8_t* p, size_t count, std::u16string& units) {
  size_t i = 0;
  while (i < count) {
    const uint32_t b = p[i];
    if (b < 0x80) {
      units.push_back(static_cast<char16_t>(b));
      ++i;
    } else if (!(b & 0x20)) {
      if (count - i < 2) break;
      units.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (p[i + 1] & 0x3Fu)));
      i += 2;
    } else if (!(b & 0x10)) {
      if (count - i < 3) break;
      units.push_back(static_cast<char16_t>((b << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu)));
      i += 3;
    } else {
      if (count - i < 4) break;
      if (!(b & 0x08)) {
        const uint32_t cp =
            ((b & 0x07) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
        const wchar_t wc = static_cast<wchar_t>(cp);
        zr::appendUtf16Units(std::wstring_view(&wc, 1), units);
      }
      i += 4;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- position

ZrBufPosition::ZrBufPosition(ZrBuf& buffer) : m_buffer(&buffer) { buffer.registerPosition(this); }

ZrBufPosition::ZrBufPosition(ZrBuf* buffer) : m_buffer(buffer) {
  if (m_buffer) m_buffer->registerPosition(this);
}

ZrBufPosition::~ZrBufPosition() {
  if (m_buffer) m_buffer->unregisterPosition(this);
}

void ZrBufPosition::reset() {
  m_chunk = nullptr;
  m_cursor = nullptr;
  m_offset = 0;
}

bool ZrBufPosition::moveToNextChunk(bool create) {
  ZrBufChunk* candidate = m_chunk ? m_chunk->next : m_buffer->m_head;
  if (!candidate) {
    if (!create) return false;
    candidate = m_buffer->newChunk(m_buffer->m_chunkSize);
    m_buffer->linkAtTail(candidate);
  }
  // Hold the new chunk before letting go of the old one, so that freeing
  // consumed chunks from the front never reaches the chunk stepped onto.
  ++candidate->holders;
  ZrBufChunk* left = m_chunk;
  m_chunk = candidate;
  m_cursor = candidate->block.begin();
  if (left) m_buffer->releaseChunk(left);
  return true;
}

size_t ZrBufPosition::readableSpan(size_t wanted) {
  if (!m_buffer) return 0;
  if (!m_chunk || m_cursor >= m_chunk->block.dataEnd()) {
    if (!moveToNextChunk(false)) return 0;
  }
  uint8_t* end = m_chunk->block.dataEnd();
  if (m_cursor >= end) return 0;
  return std::min(wanted, static_cast<size_t>(end - m_cursor));
}

void ZrBufPosition::consume(size_t n) {
  if (n == 0) return;
  m_cursor += n;
  m_offset += static_cast<uint32_t>(n);
  m_chunk->readFrom = true;
}

size_t ZrBufPosition::writableSpan(size_t wanted) {
  if (!m_buffer) ZR_THROW(bufLog(), ZrIoException(L"Position not bound to a buffer"));
  while (!m_chunk || m_cursor >= m_chunk->block.capacityEnd()) moveToNextChunk(true);
  return std::min(wanted, static_cast<size_t>(m_chunk->block.capacityEnd() - m_cursor));
}

void ZrBufPosition::commitWrite(size_t n) {
  m_cursor += n;
  m_offset += static_cast<uint32_t>(n);
  if (m_cursor > m_chunk->block.dataEnd()) m_chunk->block.setDataEnd(m_cursor);
}

void ZrBufPosition::rewind() {
  if (m_buffer && !m_buffer->isSeekable()) ZR_THROW(bufLog(), ZrIoException(L"Buffer not seekable"));
  if (m_chunk) m_buffer->releaseChunk(m_chunk);
  reset();
}

void ZrBufPosition::skip(size_t n) {
  size_t left = n;
  while (left > 0) {
    const size_t span = readableSpan(left);
    if (span == 0) ZR_THROW(bufLog(), ZrIoException(L"End of data reached"));
    consume(span);
    left -= span;
  }
}

uint32_t ZrBufPosition::remaining() {
  if (!m_buffer) return 0;
  if (!m_chunk && !moveToNextChunk(false)) return 0;
  const uint64_t total = availableUpTo(*this, std::numeric_limits<uint32_t>::max());
  return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

// ---------------------------------------------------------------- buffer

ZrBuf::ZrBuf(uint32_t chunkSize, bool seekable) : m_seekable(seekable), m_chunkSize(chunkSize ? chunkSize : 1) {}

ZrBuf::~ZrBuf() {
  for (ZrBufPosition* pos : m_positions) {
    pos->m_buffer = nullptr;
    pos->reset();
  }
  freeChunks();
}

void ZrBuf::unregisterPosition(ZrBufPosition* pos) {
  auto it = std::find(m_positions.begin(), m_positions.end(), pos);
  if (it != m_positions.end()) m_positions.erase(it);
}

ZrBufChunk* ZrBuf::newChunk(uint32_t capacity) {
  if (ZrBufChunk* spare = t_spare.chunk; spare != nullptr && spare->block.capacity() == capacity) {
    t_spare.chunk = nullptr;
    spare->block.setDataEnd(spare->block.begin());
    return spare;
  }
  auto* chunk = new ZrBufChunk;
  chunk->block.attach(new uint8_t[capacity > 0 ? capacity : 1], capacity, 0, true);
  return chunk;
}

void ZrBuf::deleteChunk(ZrBufChunk* chunk) {
  const size_t capacity = chunk->block.capacity();
  if (t_spare.chunk == nullptr && chunk->block.owns() && capacity >= kSpareMinBytes && capacity <= kSpareMaxBytes) {
    chunk->next = nullptr;
    chunk->readFrom = false;
    chunk->holders = 0;
    t_spare.chunk = chunk;
    return;
  }
  delete chunk;
}

void ZrBuf::linkAtTail(ZrBufChunk* chunk) {
  *m_tailLink = chunk;
  m_tailLink = &chunk->next;
}

void ZrBuf::releaseChunk(ZrBufChunk* chunk) {
  --chunk->holders;
  if (m_seekable) return;
  // Free consumed chunks from the front only: a chunk further on may still be
  // ahead of a slower position standing on an earlier one.
  while (m_head && m_head->readFrom && m_head->holders <= 0) {
    ZrBufChunk* first = m_head;
    m_head = first->next;
    if (!m_head) m_tailLink = &m_head;
    deleteChunk(first);
  }
}

void ZrBuf::freeChunks() {
  ZrBufChunk* c = m_head;
  while (c) {
    ZrBufChunk* next = c->next;
    deleteChunk(c);
    c = next;
  }
  m_head = nullptr;
  m_tailLink = &m_head;
}

void ZrBuf::clear() {
  freeChunks();
  for (ZrBufPosition* pos : m_positions) pos->reset();
}

uint64_t ZrBuf::dataSize() const {
  uint64_t total = 0;
  for (const ZrBufChunk* c = m_head; c; c = c->next) total += c->block.size();
  return total;
}

ZrBufChunk* ZrBuf::makeContiguous() {
  if (!m_head) {
    ZrBufChunk* chunk = newChunk(m_chunkSize);
    linkAtTail(chunk);
    return chunk;
  }
  const uint64_t total = dataSize();
  if (m_head->block.size() == total) return m_head;
  if (total > std::numeric_limits<uint32_t>::max()) {
    ZR_THROW(bufLog(), ZrIoException(ZR_MSG(L"Buffer too large to make contiguous: " << total << L" bytes")));
  }
  ZrBufChunk* joined = newChunk(static_cast<uint32_t>(total));
  uint8_t* out = joined->block.begin();
  for (const ZrBufChunk* c = m_head; c; c = c->next) {
    const size_t n = c->block.size();
    if (n > 0) std::memcpy(out, c->block.begin(), n);
    out += n;
  }
  joined->block.setDataEnd(out);
  clear();
  linkAtTail(joined);
  return joined;
}

// ---------------------------------------------------------------- writing

void ZrBuf::writeBytes(ZrBufPosition& pos, const void* bytes, size_t length) {
  const auto* src = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const size_t span = pos.writableSpan(length);
    std::memcpy(pos.m_cursor, src, span);
    pos.commitWrite(span);
    src += span;
    length -= span;
  }
}

void ZrBuf::writeU8(ZrBufPosition& pos, uint8_t value) { writeBytes(pos, &value, 1); }

void ZrBuf::writeU16(ZrBufPosition& pos, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  writeBytes(pos, b, sizeof b);
}

void ZrBuf::writeU32(ZrBufPosition& pos, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  writeBytes(pos, b, sizeof b);
}

void ZrBuf::writeU64(ZrBufPosition& pos, uint64_t value) {
  uint8_t b[8];
  for (int i = 7; i >= 0; --i, value >>= 8) b[i] = static_cast<uint8_t>(value);
  writeBytes(pos, b, sizeof b);
}

void ZrBuf::writeVarint(ZrBufPosition& pos, uint64_t value) {
  uint8_t b[9];
  size_t n;
  if (value < 253) {
    b[0] = static_cast<uint8_t>(value);
    n = 1;
  } else if (value <= 0xFFFFu) {
    b[0] = 0xFF;
    n = 3;
  } else if (value <= 0xFFFFFFFFu) {
    b[0] = 0xFE;
    n = 5;
  } else {
    b[0] = 0xFD;
    n = 9;
  }
  for (size_t i = n - 1; i >= 1; --i, value >>= 8) b[i] = static_cast<uint8_t>(value);
  writeBytes(pos, b, n);
}

void ZrBuf::writeString(ZrBufPosition& pos, const wchar_t* text) {
  const std::wstring_view view = text ? std::wstring_view(text) : std::wstring_view();
  writeVarint(pos, zr::utf8EncodedLength(view));
  thread_local std::string scratch;
  for (size_t at = 0; at < view.size(); at += kEncodeSlice) {
    scratch.clear();
    zr::encodeUtf8Into(view.substr(at, kEncodeSlice), scratch);
    writeBytes(pos, scratch.data(), scratch.size());
  }
  trimScratch(scratch);
}

uint32_t ZrBuf::stringSize(const wchar_t* text) {
  const size_t bytes = text ? zr::utf8EncodedLength(std::wstring_view(text)) : 0;
  return static_cast<uint32_t>(bytes + varintSize(bytes));
}

ssize_t ZrBuf::fillFromSocket(ZrBufPosition& pos, ACE_SOCK_Stream& socket, size_t n) {
  const size_t span = pos.writableSpan(n);
  const ssize_t received = socket.recv(pos.m_cursor, span);
  if (received > 0) pos.commitWrite(static_cast<size_t>(received));
  return received;
}

// ---------------------------------------------------------------- reading

size_t ZrBuf::readSome(ZrBufPosition& pos, void* destination, size_t n) {
  auto* out = static_cast<uint8_t*>(destination);
  size_t done = 0;
  while (done < n) {
    const size_t span = pos.readableSpan(n - done);
    if (span == 0) break;
    std::memcpy(out + done, pos.m_cursor, span);
    pos.consume(span);
    done += span;
  }
  return done;
}

size_t ZrBuf::readExact(ZrBufPosition& pos, void* destination, size_t n) {
  if (readSome(pos, destination, n) < n) ZR_THROW(bufLog(), ZrIoException(L"Incomplete Read"));
  return n;
}

size_t ZrBuf::copySome(ZrBufPosition& from, ZrBufPosition& to, size_t n) {
  size_t done = 0;
  while (done < n) {
    const size_t span = from.readableSpan(n - done);
    if (span == 0) break;
    writeBytes(to, from.m_cursor, span);
    from.consume(span);
    done += span;
  }
  return done;
}

size_t ZrBuf::copyExact(ZrBufPosition& from, ZrBufPosition& to, size_t n) {
  if (copySome(from, to, n) < n) ZR_THROW(bufLog(), ZrIoException(L"Incomplete Read"));
  return n;
}

uint8_t ZrBuf::readU8(ZrBufPosition& pos) {
  uint8_t b;
  readExact(pos, &b, 1);
  return b;
}

uint16_t ZrBuf::readU16(ZrBufPosition& pos) {
  uint8_t b[2];
  readExact(pos, b, sizeof b);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t ZrBuf::readU32(ZrBufPosition& pos) {
  uint8_t b[4];
  readExact(pos, b, sizeof b);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint64_t ZrBuf::readU64(ZrBufPosition& pos) {
  uint8_t b[8];
  readExact(pos, b, sizeof b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

uint64_t ZrBuf::readVarint(ZrBufPosition& pos) {
  const uint8_t first = readU8(pos);
  switch (first) {
    case 0xFF:
      return readU16(pos);
    case 0xFE:
      return readU32(pos);
    case 0xFD:
      return readU64(pos);
    default:
      return first;
  }
}

void ZrBuf::readString(ZrBufPosition& pos, std::wstring& out) {
  const auto count = static_cast<uint32_t>(readVarint(pos));  // its low 32 bits
  out.clear();
  if (count == 0) return;
  // A hostile count must not reserve memory: check it against a sane maximum
  // and against the data actually there first.
  if (count > kMaxStringBytes) {
    ZR_THROW(bufLog(), ZrIoException(ZR_MSG(L"String too long: " << count << L" bytes")));
  }
  if (availableUpTo(pos, count) < count) ZR_THROW(bufLog(), ZrIoException(L"Incomplete Read"));

  if (pos.readableSpan(count) == count) {
    // The whole string lies in the current chunk: decode it in place.
    decodeString(pos.m_cursor, count, out);
    pos.consume(count);
  } else {
    thread_local std::string bytes;
    bytes.resize(count);
    readExact(pos, bytes.data(), count);
    decodeString(reinterpret_cast<const uint8_t*>(bytes.data()), count, out);
    trimScratch(bytes);
  }
}

void ZrBuf::decodeString(const uint8_t* bytes, size_t count, std::wstring& out) {
  // Bytes below 0x80 are one unit each and one character each: a text of
  // them alone (type names, most keys) needs no trip through UTF-16.
  const uint8_t* end = bytes + count;
  if (std::all_of(bytes, end, [](uint8_t b) { return b < 0x80; })) {
    out.assign(bytes, end);
    return;
  }
  thread_local std::u16string units;
  units.clear();
  units.reserve(count);
  decodeUnits(bytes, count, units);
  out = zr::fromUtf16(units);
  trimScratch(units);
}
