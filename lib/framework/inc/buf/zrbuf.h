#pragma once
// The chunked byte stream through which messages, message headers and records
// are serialised, its cursors, and the wire codec of the core.
//
// A ZrBuf holds its bytes in a singly linked list of chunks of a fixed
// capacity, so appending never moves bytes already written. It is read and
// written through ZrBufPosition cursors bound to it; a position is a reading
// or a writing position only by the operations applied to it. A buffer that
// is not seekable frees each chunk from its front once it has been read and
// no position stands on it, and its positions cannot rewind.
//
// The codec (static members of ZrBuf, the position first): big-endian
// integers of 8 to 64 bits; the varint of the system (below 253 one byte,
// else 0xFF + 16 bits, 0xFE + 32 bits, 0xFD + 64 bits, big-endian); strings
// as the varint of their UTF-8 byte count followed by the bytes, each UTF-16
// unit written as its own 1 to 3 byte sequence.
//
// Failures are ZrIoException ("Incomplete Read", "End of data reached",
// "Buffer not seekable"), logged at the throw through "framework.buf_reader";
// the bytes consumed before a failure stay consumed.
//
// Thread safety: none inside. A buffer and its positions are used by one
// thread at a time; an owner that shares them guards them with its own lock.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "buf/zrdatablock.h"

class ACE_SOCK_Stream;
class ZrBuf;

// One chunk of a ZrBuf.
struct ZrBufChunk {
  ZrDataBlock block;           // capacity = the buffer's chunk size at creation
  ZrBufChunk* next = nullptr;  // following chunk, null for the last
  bool readFrom = false;       // set once any position has read bytes of it
  int32_t holders = 0;         // positions standing on the chunk
};

// A cursor on a ZrBuf. It registers itself with the buffer for its lifetime;
// a buffer destroyed first leaves it detached (buffer() null).
class ZrBufPosition {
 public:
  explicit ZrBufPosition(ZrBuf& buffer);
  explicit ZrBufPosition(ZrBuf* buffer);
  ~ZrBufPosition();
  ZrBufPosition(const ZrBufPosition&) = delete;
  ZrBufPosition& operator=(const ZrBufPosition&) = delete;

  // Puts the position before the first chunk with offset 0. Seekable buffers
  // only; otherwise throws "Buffer not seekable".
  void rewind();
  // Advances a reading position by n bytes; throws "End of data reached"
  // when the data ends first (the bytes passed stay passed).
  void skip(size_t n);
  // Data bytes from the position to the end of the buffer (saturates at
  // UINT32_MAX).
  uint32_t remaining();

  ZrBuf* buffer() const { return m_buffer; }
  ZrBufChunk* chunk() const { return m_chunk; }
  uint8_t* cursor() const { return m_cursor; }
  // Bytes passed by this position since the start of the buffer.
  uint32_t offset() const { return m_offset; }

  // Low-level steps for code that reads or writes chunk memory directly
  // (devices, sockets). readableSpan: data bytes available at cursor() in
  // the current chunk, at most wanted, moving to the next chunk first when
  // the position stands before the first chunk or at its chunk's data end;
  // 0 when no data lies ahead. consume: passes n of those bytes.
  size_t readableSpan(size_t wanted);
  void consume(size_t n);
  // writableSpan: free capacity at cursor() in the current chunk, at most
  // wanted, moving to (or creating) the next chunk first when the position
  // stands before the first chunk or at its chunk's capacity end. Throws when
  // the position is detached. commitWrite: the first n of those bytes now
  // hold data.
  size_t writableSpan(size_t wanted);
  void commitWrite(size_t n);

 private:
  friend class ZrBuf;
  // Steps onto the next chunk; creates one when there is none and create is
  // set. Returns false when there is nowhere to go.
  bool moveToNextChunk(bool create);
  void reset();

  ZrBuf* m_buffer;
  ZrBufChunk* m_chunk = nullptr;
  uint8_t* m_cursor = nullptr;
  uint32_t m_offset = 0;
};

class ZrBuf {
 public:
  // Every chunk the buffer creates has chunkSize bytes of capacity (0 is
  // taken as 1).
  ZrBuf(uint32_t chunkSize, bool seekable);
  ~ZrBuf();
  ZrBuf(const ZrBuf&) = delete;
  ZrBuf& operator=(const ZrBuf&) = delete;

  // Frees every chunk; all positions stand before the first chunk again.
  void clear();
  // Returns a chunk holding all of the buffer's data in one piece (an empty
  // chunk when there is none). When the data spans several chunks they are
  // joined into one chunk of exactly the data size and every position stands
  // before the first chunk afterwards.
  ZrBufChunk* makeContiguous();

  ZrBufChunk* head() const { return m_head; }
  bool isSeekable() const { return m_seekable; }
  uint32_t chunkSize() const { return m_chunkSize; }
  // Sum of the data sizes of all chunks.
  uint64_t dataSize() const;

  // Writing at a writing position.
  static void writeBytes(ZrBufPosition& pos, const void* bytes, size_t length);
  static void writeU8(ZrBufPosition& pos, uint8_t value);
  static void writeU16(ZrBufPosition& pos, uint16_t value);
  static void writeU32(ZrBufPosition& pos, uint32_t value);
  static void writeU64(ZrBufPosition& pos, uint64_t value);
  static void writeVarint(ZrBufPosition& pos, uint64_t value);
  // The text up to its first NUL (null writes an empty string).
  static void writeString(ZrBufPosition& pos, const wchar_t* text);
  static void writeString(ZrBufPosition& pos, const std::wstring& text) { writeString(pos, text.c_str()); }
  // Bytes writeString produces for the text: 1, 3, 5 or 9 for the varint plus
  // the UTF-8 byte count.
  static uint32_t stringSize(const wchar_t* text);
  static uint32_t stringSize(const std::wstring& text) { return stringSize(text.c_str()); }
  // Encoded size of a varint: 1, 3, 5 or 9.
  static uint32_t varintSize(uint64_t value) {
    return value < 253 ? 1 : value <= 0xFFFFu ? 3 : value <= 0xFFFFFFFFu ? 5 : 9;
  }

  // Reading at a reading position.
  // Copies up to n bytes, fewer only at the end of the data.
  static size_t readSome(ZrBufPosition& pos, void* destination, size_t n);
  // Copies n bytes; throws "Incomplete Read" when fewer were available.
  static size_t readExact(ZrBufPosition& pos, void* destination, size_t n);
  // Moves up to n (exactly n) bytes from a reading to a writing position,
  // which may belong to different buffers.
  static size_t copySome(ZrBufPosition& from, ZrBufPosition& to, size_t n);
  static size_t copyExact(ZrBufPosition& from, ZrBufPosition& to, size_t n);
  static uint8_t readU8(ZrBufPosition& pos);
  static uint16_t readU16(ZrBufPosition& pos);
  static uint32_t readU32(ZrBufPosition& pos);
  static uint64_t readU64(ZrBufPosition& pos);
  static uint64_t readVarint(ZrBufPosition& pos);
  // Reads a string written by writeString into out. A declared byte count
  // beyond the remaining data throws "Incomplete Read" before anything is
  // reserved; one beyond kMaxStringBytes throws "String too long".
  static void readString(ZrBufPosition& pos, std::wstring& out);
  static constexpr uint32_t kMaxStringBytes = 64u * 1024 * 1024;
  // Decodes the count UTF-8 bytes of a string (what readString reads after
  // the count) into out; for callers that hold the bytes in one piece.
  static void decodeString(const uint8_t* bytes, size_t count, std::wstring& out);

  // Receives up to n bytes from the socket into the writable span (one
  // receive call, no time-out) and commits them. Returns the receive call's
  // result; 0 or negative commits nothing.
  static ssize_t fillFromSocket(ZrBufPosition& pos, ACE_SOCK_Stream& socket, size_t n);

 private:
  friend class ZrBufPosition;
  // A chunk of the capacity, the thread's spare when it fits.
  ZrBufChunk* newChunk(uint32_t capacity);
  // Frees the chunk or keeps it as the thread's spare.
  static void deleteChunk(ZrBufChunk* chunk);
  void linkAtTail(ZrBufChunk* chunk);
  void releaseChunk(ZrBufChunk* chunk);
  void freeChunks();
  void registerPosition(ZrBufPosition* pos) { m_positions.push_back(pos); }
  void unregisterPosition(ZrBufPosition* pos);

  ZrBufChunk* m_head = nullptr;
  ZrBufChunk** m_tailLink = &m_head;
  bool m_seekable;
  uint32_t m_chunkSize;
  std::vector<ZrBufPosition*> m_positions;
};
