// Feeds arbitrary bytes into a ZrBuf and runs the readers over them. The first
// byte picks the chunk size, seekability and whether the data arrives in two
// parts; after that, each operation takes its code from the stream itself, so
// the fuzzer steers both the data and the sequence of reads. Every failure
// must be a ZrIoException; strings that were read must write back and read
// again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A string read from the stream writes back and reads again as itself (up
// to its first NUL, where writing stops).
void checkStringRoundTrip(const std::wstring& text) {
  const std::wstring expected(text.c_str());
  ZrBuf buf(5, false);
  ZrBufPosition w(buf);
  ZrBufPosition r(buf);
  ZrBuf::writeString(w, expected);
  check(w.offset() == ZrBuf::stringSize(expected));
  std::wstring back;
  ZrBuf::readString(r, back);
  check(back == expected);
  check(r.remaining() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zrGetLogger(L"framework.buf_reader")->setLevel(ZR_LOG_NONE);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;

  static const uint32_t kChunkSizes[] = {1, 2, 3, 4, 5, 7, 16, 64, 4096};
  const uint8_t mode = data[0];
  ++data;
  --size;
  ZrBuf buf(kChunkSizes[mode % 9], (mode & 0x10) != 0);
  ZrBufPosition w(buf);
  ZrBufPosition r(buf);
  std::unique_ptr<ZrBufPosition> other;
  ZrBuf copyBuf(3, false);
  ZrBufPosition copyIn(copyBuf);
  ZrBufPosition copyOut(copyBuf);

  // Data arriving in two parts lets the reader hit the end and carry on.
  const size_t first = (mode & 0x20) ? size / 2 : size;
  ZrBuf::writeBytes(w, data, first);
  bool fedAll = first == size;

  std::vector<uint8_t> scratch;
  std::wstring text;
  const size_t maxSteps = 4 * size + 16;
  for (size_t step = 0; step < maxSteps; ++step) {
    try {
      check(r.remaining() <= buf.dataSize());
      const uint8_t op = ZrBuf::readU8(r);
      switch (op % 14) {
        case 0:
          ZrBuf::readVarint(r);
          break;
        case 1:
          ZrBuf::readString(r, text);
          checkStringRoundTrip(text);
          break;
        case 2:
          ZrBuf::readU16(r);
          break;
        case 3:
          ZrBuf::readU32(r);
          break;
        case 4:
          ZrBuf::readU64(r);
          break;
        case 5:
          r.skip(ZrBuf::readU8(r));
          break;
        case 6: {
          scratch.resize(ZrBuf::readU8(r));
          ZrBuf::readExact(r, scratch.data(), scratch.size());
          break;
        }
        case 7: {
          scratch.resize(op);
          check(ZrBuf::readSome(r, scratch.data(), scratch.size()) <= scratch.size());
          break;
        }
        case 8: {
          ZrBufChunk* chunk = buf.makeContiguous();
          check(chunk == buf.head() && chunk->next == nullptr);
          check(chunk->block.size() == buf.dataSize());
          break;
        }
        case 9:
          r.rewind();  // throws on a buffer that is not seekable
          check(buf.isSeekable());
          break;
        case 10:
          // A second reader comes and goes: chunks it stands on must survive.
          if (other) {
            ZrBuf::readSome(*other, scratch.data(), std::min<size_t>(scratch.size(), op));
            other.reset();
          } else {
            other = std::make_unique<ZrBufPosition>(buf);
            other->remaining();
          }
          break;
        case 11: {
          const size_t n = ZrBuf::copySome(r, copyIn, op & 0x0F);
          check(n <= (op & 0x0Fu));
          while (copyOut.remaining() > 0) ZrBuf::readU8(copyOut);
          break;
        }
        case 12: {
          // Write back what was read as a varint and compare.
          const uint64_t v = ZrBuf::readVarint(r);
          ZrBuf::writeVarint(copyIn, v);
          check(ZrBuf::readVarint(copyOut) == v);
          break;
        }
        default:
          check(r.remaining() <= buf.dataSize());
          break;
      }
    } catch (const ZrIoException&) {
      if (fedAll) break;
      ZrBuf::writeBytes(w, data + first, size - first);
      fedAll = true;
    }
  }
  return 0;
}
