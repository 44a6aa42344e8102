#include <gtest/gtest.h>

#include <ace/SOCK_Stream.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"

namespace zrbuf_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Everything the buffer holds, read through a fresh position.
Bytes contents(ZrBuf& buf) {
  ZrBufPosition r(buf);
  Bytes out(r.remaining());
  EXPECT_EQ(ZrBuf::readSome(r, out.data(), out.size()), out.size());
  return out;
}

// The bytes a write produces, in a buffer of 3-byte chunks so that values
// straddle chunk boundaries.
Bytes written(const std::function<void(ZrBufPosition&)>& write) {
  ZrBuf buf(3, true);
  ZrBufPosition w(buf);
  write(w);
  return contents(buf);
}

void fill(ZrBuf& buf, const Bytes& bytes) {
  ZrBufPosition w(buf);
  ZrBuf::writeBytes(w, bytes.data(), bytes.size());
}

std::wstring ioMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const ZrIoException& e) {
    return e.message();
  }
  return L"(no exception)";
}

TEST(ZrBufTest, VarintUsesTheShortestFormAndReadsAnyForm) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {252, {0xFC}},
      {253, {0xFF, 0x00, 0xFD}},
      {65535, {0xFF, 0xFF, 0xFF}},
      {65536, {0xFE, 0x00, 0x01, 0x00, 0x00}},
      {4294967295u, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296u, {0xFD, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {0x0102030405060708u, {0xFD, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written([&](ZrBufPosition& w) { ZrBuf::writeVarint(w, c.value); }), c.bytes) << c.value;
    EXPECT_EQ(ZrBuf::varintSize(c.value), c.bytes.size());
    ZrBuf buf(4, false);
    fill(buf, c.bytes);
    ZrBufPosition r(buf);
    EXPECT_EQ(ZrBuf::readVarint(r), c.value);
    EXPECT_EQ(r.offset(), c.bytes.size());
  }
  // Longer forms of small values read back as the value.
  ZrBuf buf(4, true);
  fill(buf, {0xFF, 0x00, 0x05, 0xFE, 0, 0, 0, 7, 0xFD, 0, 0, 0, 0, 0, 0, 0, 9});
  ZrBufPosition r(buf);
  EXPECT_EQ(ZrBuf::readVarint(r), 5u);
  EXPECT_EQ(ZrBuf::readVarint(r), 7u);
  EXPECT_EQ(ZrBuf::readVarint(r), 9u);
}

TEST(ZrBufTest, FixedWidthIntegersAreBigEndian) {
  Bytes expected = {0xAB, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(written([](ZrBufPosition& w) {
              ZrBuf::writeU8(w, 0xAB);
              ZrBuf::writeU16(w, 0x1234);
              ZrBuf::writeU32(w, 0xDEADBEEF);
              ZrBuf::writeU64(w, 0x0102030405060708u);
            }),
            expected);
  ZrBuf buf(3, false);
  fill(buf, expected);
  ZrBufPosition r(buf);
  EXPECT_EQ(ZrBuf::readU8(r), 0xAB);
  EXPECT_EQ(ZrBuf::readU16(r), 0x1234);
  EXPECT_EQ(ZrBuf::readU32(r), 0xDEADBEEFu);
  EXPECT_EQ(ZrBuf::readU64(r), 0x0102030405060708u);
  EXPECT_EQ(ioMessage([&] { ZrBuf::readU8(r); }), L"Incomplete Read");
}

TEST(ZrBufTest, StringsAreWrittenOneUtf16UnitAtATime) {
  struct Case {
    std::wstring text;
    Bytes bytes;
  };
  const Case cases[] = {
      {L"", {0x00}},
      {L"A", {0x01, 0x41}},
      {L"\u00E9", {0x02, 0xC3, 0xA9}},
      {L"\u20AC", {0x03, 0xE2, 0x82, 0xAC}},
      // A character above U+FFFF: its surrogate pair, three bytes each.
      {L"\U0001F600", {0x06, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written([&](ZrBufPosition& w) { ZrBuf::writeString(w, c.text); }), c.bytes);
    EXPECT_EQ(ZrBuf::stringSize(c.text), c.bytes.size());
    ZrBuf buf(2, true);
    fill(buf, c.bytes);
    ZrBufPosition r(buf);
    std::wstring back = L"old";
    ZrBuf::readString(r, back);
    EXPECT_EQ(back, c.text);
  }
  // The varint of a long string takes three bytes; the text stops at a NUL.
  const std::wstring longText(300, L'x');
  EXPECT_EQ(ZrBuf::stringSize(longText), 303u);
  EXPECT_EQ(written([](ZrBufPosition& w) { ZrBuf::writeString(w, L"ab\0cd"); }), (Bytes{0x02, 'a', 'b'}));
}

TEST(ZrBufTest, StringDecodingRules) {
  struct Case {
    const char* what;
    Bytes bytes;  // the declared count and the bytes after it
    std::wstring text;
    uint8_t next;  // the byte that follows the declared count
  };
  const Case cases[] = {
      {"count ends inside a sequence", {0x02, 'A', 0xC3, 0xA9}, L"A", 0xA9},
      {"count ends inside a 3-byte sequence", {0x03, 'A', 0xE2, 0x82, 0xAC}, L"A", 0xAC},
      {"standard 4-byte UTF-8", {0x04, 0xF0, 0x9F, 0x98, 0x80, 0x2A}, L"\U0001F600", 0x2A},
      {"lead 0xF8 and above gives nothing", {0x05, 0xF8, 0x80, 0x80, 0x80, 'B', 0x2A}, L"B", 0x2A},
      {"lone surrogate is kept", {0x03, 0xED, 0xA0, 0x80, 0x2A}, std::wstring(1, wchar_t(0xD800)), 0x2A},
      {"continuation bytes are not checked", {0x02, 0xC3, 0x29, 0x2A}, L"\u00E9", 0x2A},
  };
  for (const Case& c : cases) {
    ZrBuf buf(3, true);
    fill(buf, c.bytes);
    ZrBufPosition r(buf);
    std::wstring text;
    ZrBuf::readString(r, text);
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_EQ(ZrBuf::readU8(r), c.next) << c.what;
  }
}

TEST(ZrBufTest, HostileStringLengthsThrowBeforeAllocating) {
  auto* logger = zrGetLogger(L"framework.buf_reader");
  zrtest::LogCapture capture(logger, ZR_LOG_ERROR);
  struct Case {
    Bytes bytes;
    std::wstring message;
  };
  const Case cases[] = {
      {{0x64, 'a', 'b', 'c'}, L"Incomplete Read"},  // 100 declared, 3 there
      {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF}, L"String too long: 4294967295 bytes"},
      {{0xFE, 0x04, 0x00, 0x00, 0x01}, L"String too long: 67108865 bytes"},
      {{0xFD, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 'x'}, L"Incomplete Read"},  // low 32 bits: 16
      {{0xFE, 0x00}, L"Incomplete Read"},  // the count itself is cut short
  };
  for (const Case& c : cases) {
    ZrBuf buf(4, true);
    fill(buf, c.bytes);
    ZrBufPosition r(buf);
    std::wstring text = L"old";
    EXPECT_EQ(ioMessage([&] { ZrBuf::readString(r, text); }), c.message);
    EXPECT_TRUE(text.empty() || text == L"old");
  }
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_NE(capture.messages()[0].find(L"THROW: ZrIoException: Incomplete Read"), std::wstring::npos);
}

TEST(ZrBufTest, MixedValuesRoundTripAcrossChunkBoundaries) {
  for (uint32_t chunkSize : {1u, 2u, 3u, 7u, 4096u}) {
    for (bool seekable : {true, false}) {
      ZrBuf buf(chunkSize, seekable);
      ZrBufPosition w(buf);
      ZrBufPosition r(buf);
      const std::wstring text = L"gr\u00FC\u00DFe \u20AC \U00010348 end";
      ZrBuf::writeString(w, text);
      ZrBuf::writeVarint(w, 70000);
      ZrBuf::writeU32(w, 7);
      ZrBuf::writeString(w, std::wstring(500, L'\u00E9'));
      EXPECT_EQ(w.offset(), ZrBuf::stringSize(text) + 5 + 4 + ZrBuf::stringSize(std::wstring(500, L'\u00E9')));
      std::wstring back;
      ZrBuf::readString(r, back);
      EXPECT_EQ(back, text) << chunkSize;
      EXPECT_EQ(ZrBuf::readVarint(r), 70000u);
      EXPECT_EQ(ZrBuf::readU32(r), 7u);
      ZrBuf::readString(r, back);
      EXPECT_EQ(back, std::wstring(500, L'\u00E9'));
      EXPECT_EQ(r.remaining(), 0u);
      EXPECT_EQ(r.offset(), w.offset());
    }
  }
}

TEST(ZrBufTest, MakeContiguousJoinsTheChunks) {
  ZrBuf buf(4, true);
  ZrBufPosition w(buf);
  ZrBufPosition r(buf);
  const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ZrBuf::writeBytes(w, ten.data(), ten.size());
  ZrBuf::readU8(r);
  std::vector<size_t> sizes;
  for (ZrBufChunk* c = buf.head(); c; c = c->next) sizes.push_back(c->block.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));

  ZrBufChunk* joined = buf.makeContiguous();
  EXPECT_EQ(joined, buf.head());
  EXPECT_EQ(joined->next, nullptr);
  EXPECT_EQ(joined->block.capacity(), 10u);
  EXPECT_EQ(Bytes(joined->block.begin(), joined->block.dataEnd()), ten);
  for (ZrBufPosition* p : {&w, &r}) {
    EXPECT_EQ(p->chunk(), nullptr);
    EXPECT_EQ(p->offset(), 0u);
  }
  EXPECT_EQ(contents(buf), ten);
  // Already one piece: nothing changes. An empty buffer gets an empty chunk.
  EXPECT_EQ(buf.makeContiguous(), joined);
  ZrBuf empty(8, false);
  ZrBufChunk* first = empty.makeContiguous();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->block.size(), 0u);
  EXPECT_EQ(first->block.capacity(), 8u);
}

TEST(ZrBufTest, NonSeekableBufferFreesReadChunksAndReaderWaitsAtTheEnd) {
  ZrBuf buf(4, false);
  ZrBufPosition w(buf);
  ZrBufPosition r(buf);
  const Bytes six = {1, 2, 3, 4, 5, 6};
  ZrBuf::writeBytes(w, six.data(), six.size());
  ZrBufChunk* first = buf.head();
  uint8_t got[8];
  EXPECT_EQ(ZrBuf::readSome(r, got, 4), 4u);
  EXPECT_EQ(buf.head(), first);  // the reader still stands on it
  EXPECT_EQ(ZrBuf::readSome(r, got, 8), 2u);
  EXPECT_NE(buf.head(), first);  // left by writer and reader: freed
  EXPECT_EQ(got[1], 6);

  // At the end of the written data the reader keeps its place.
  EXPECT_EQ(ZrBuf::readSome(r, got, 1), 0u);
  EXPECT_EQ(ioMessage([&] { ZrBuf::readU16(r); }), L"Incomplete Read");
  EXPECT_EQ(r.offset(), 6u);
  ZrBuf::writeU16(w, 0x0708);
  ZrBuf::writeU8(w, 9);
  EXPECT_EQ(ZrBuf::readU16(r), 0x0708);
  EXPECT_EQ(ZrBuf::readU8(r), 9);
  EXPECT_EQ(ioMessage([&] { r.rewind(); }), L"Buffer not seekable");
}

TEST(ZrBufTest, NonSeekableBufferKeepsChunksAheadOfASlowerReader) {
  ZrBuf buf(2, false);
  ZrBufPosition w(buf);
  ZrBufPosition slow(buf);
  ZrBufPosition fast(buf);
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  ZrBuf::writeBytes(w, eight.data(), eight.size());
  EXPECT_EQ(ZrBuf::readU8(slow), 1);  // stands on the first chunk
  uint8_t got[8];
  EXPECT_EQ(ZrBuf::readSome(fast, got, 8), 8u);
  // The fast reader finished chunks 1 to 3, but the slow one has not read them.
  Bytes rest(7);
  EXPECT_EQ(ZrBuf::readSome(slow, rest.data(), rest.size()), 7u);
  EXPECT_EQ(rest, (Bytes{2, 3, 4, 5, 6, 7, 8}));
  // Now that both have passed them, only the chunk still stood on is left.
  ASSERT_NE(buf.head(), nullptr);
  EXPECT_EQ(buf.head()->next, nullptr);
}

TEST(ZrBufTest, SeekablePositionsRewindSkipAndCountRemaining) {
  ZrBuf buf(3, true);
  ZrBufPosition r(buf);
  EXPECT_EQ(r.remaining(), 0u);
  fill(buf, {10, 11, 12, 13, 14, 15, 16, 17});
  EXPECT_EQ(r.remaining(), 8u);
  r.skip(4);
  EXPECT_EQ(r.remaining(), 4u);
  EXPECT_EQ(ZrBuf::readU8(r), 14);
  EXPECT_EQ(ioMessage([&] { r.skip(5); }), L"End of data reached");
  EXPECT_EQ(r.offset(), 8u);  // the bytes passed stay passed
  EXPECT_EQ(r.remaining(), 0u);
  r.rewind();
  EXPECT_EQ(r.offset(), 0u);
  EXPECT_EQ(ZrBuf::readU32(r), 0x0A0B0C0Du);
  // After clear every position stands before the first chunk again.
  buf.clear();
  EXPECT_EQ(r.chunk(), nullptr);
  EXPECT_EQ(r.offset(), 0u);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ZrBufTest, CopyMovesBytesBetweenBuffers) {
  ZrBuf src(3, false);
  ZrBuf dst(5, true);
  fill(src, {1, 2, 3, 4, 5, 6, 7});
  ZrBufPosition from(src);
  ZrBufPosition to(dst);
  EXPECT_EQ(ZrBuf::copyExact(from, to, 4), 4u);
  EXPECT_EQ(ioMessage([&] { ZrBuf::copyExact(from, to, 4); }), L"Incomplete Read");
  EXPECT_EQ(contents(dst), (Bytes{1, 2, 3, 4, 5, 6, 7}));  // the short copy's bytes were still moved
  EXPECT_EQ(ZrBuf::copySome(from, to, 4), 0u);
}

TEST(ZrBufTest, PositionsOutliveTheirBuffer) {
  auto buf = std::make_unique<ZrBuf>(4, true);
  ZrBufPosition w(*buf);
  auto r = std::make_unique<ZrBufPosition>(*buf);
  ZrBuf::writeU32(w, 1);
  ZrBuf::readU8(*r);
  buf.reset();
  EXPECT_EQ(w.buffer(), nullptr);
  EXPECT_EQ(r->chunk(), nullptr);
  EXPECT_EQ(r->offset(), 0u);
  EXPECT_EQ(r->remaining(), 0u);
  uint8_t b;
  EXPECT_EQ(ZrBuf::readSome(*r, &b, 1), 0u);
  EXPECT_EQ(ioMessage([&] { ZrBuf::writeU8(w, 1); }), L"Position not bound to a buffer");
  r.reset();  // harmless
}

TEST(ZrBufTest, FillFromSocketCommitsWhatWasReceived) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ACE_SOCK_Stream stream;
  stream.set_handle(fds[0]);
  ZrBuf buf(4, false);
  ZrBufPosition w(buf);
  ZrBufPosition r(buf);
  ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
  // One receive, at most the writable span of the current chunk.
  EXPECT_EQ(ZrBuf::fillFromSocket(w, stream, 100), 4);
  EXPECT_EQ(ZrBuf::fillFromSocket(w, stream, 1), 1);
  EXPECT_EQ(ZrBuf::fillFromSocket(w, stream, 100), 1);
  EXPECT_EQ(r.remaining(), 6u);
  ::close(fds[1]);
  EXPECT_EQ(ZrBuf::fillFromSocket(w, stream, 100), 0);  // peer closed: nothing committed
  EXPECT_EQ(w.offset(), 6u);
  char got[6];
  ZrBuf::readExact(r, got, 6);
  EXPECT_EQ(std::memcmp(got, "abcdef", 6), 0);
  stream.close();
}

}  // namespace
}  // namespace zrbuf_test
