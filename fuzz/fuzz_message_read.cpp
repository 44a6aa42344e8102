// Feeds arbitrary bytes to protocol message reading twice, as a connection
// does: all at once, and one byte at a time into a buffer of small chunks,
// reusing one message and reading every message that completes. Both must
// give the same messages and end the same way (waiting for more bytes, or
// the same refusal). Every message read must be consistent: sizes within
// their bounds, a body of exactly the announced size; written back it must
// read as itself, and writing that copy again must give the same bytes.
// Every logger runs at the most verbose level (into an appender that drops
// the lines).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "message/zrmessage.h"
#include "message/zrmessageexception.h"
#include "message/zrmessageheader.h"
#include "object/zrframeworkobjecttypes.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordversion.h"
#include "zrfuzzlogging.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Chunk sizes of the two readers: a connection's, and one that makes every
// field straddle chunks.
constexpr uint32_t kConnectionChunk = 32768;
constexpr uint32_t kSmallChunk = 3;
constexpr size_t kMaxInput = 1 << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

Bytes bodyBytes(const ZrMessage& message) {
  const ZrRecord* body = message.getBody();
  if (!body || !body->isBound()) return {};
  const ZrContigBuf& buf = *body->buffer();
  return Bytes(buf.data(), buf.data() + buf.size());
}

// The text as it is written: up to its first NUL.
std::wstring asWritten(const std::wstring& text) { return text.substr(0, text.find(L'\0')); }

std::wstring describe(const ZrMessage& message) {
  std::wostringstream os;
  os << message.getHeader() << L" body=";
  for (uint8_t b : bodyBytes(message)) os << int(b) << L',';
  return os.str();
}

Bytes written(const ZrMessage& message) {
  ZrBuf buf(kSmallChunk, true);
  {
    ZrBufPosition w(buf);
    try {
      message.write(w);
    } catch (const ZrException&) {
      std::abort();  // a message that was read can be written
    }
  }
  ZrBufPosition r(buf);
  Bytes out(r.remaining());
  check(ZrBuf::readSome(r, out.data(), out.size()) == out.size());
  return out;
}

void checkWrittenBack(const ZrMessage& message) {
  const ZrMessageHeader& h = message.getHeader();
  if (h.computeSize() > ZrMessageHeader::kMaxHeaderSize) {
    // Texts whose UTF-8 grows when written again (a four-byte sequence
    // becomes two three-byte ones) may no longer fit a header: refused.
    ZrBuf buf(kSmallChunk, true);
    ZrBufPosition w(buf);
    try {
      message.write(w);
    } catch (const ZrMessageException&) {
      check(buf.dataSize() == 0);
      return;
    }
    std::abort();
  }
  const Bytes once = written(message);
  ZrBuf buf(kSmallChunk, false);
  ZrBufPosition w(buf);
  ZrBufPosition r(buf);
  ZrBuf::writeBytes(w, once.data(), once.size());
  ZrMessage again;
  try {
    again.read(r);
  } catch (const ZrException&) {
    std::abort();
  }
  check(again.isComplete() && r.remaining() == 0);
  const ZrMessageHeader& a = again.getHeader();
  check(a.m_version.getMajor() == h.m_version.getMajor() && a.m_version.getMinor() == h.m_version.getMinor());
  check(a.m_cbHeader == a.computeSize() && a.m_iOptCount == 0);
  check(a.m_cbRecord == h.m_cbRecord && a.m_cbFile == h.m_cbFile);
  check(a.m_channelID == h.m_channelID && a.m_msgID == h.m_msgID && a.m_iSequence == h.m_iSequence &&
        a.m_flags == h.m_flags && a.m_iStatus == h.m_iStatus);
  check(a.m_strType == asWritten(h.m_strType) && a.m_strStatus == asWritten(h.m_strStatus));
  check(bodyBytes(again) == bodyBytes(message));
  check(written(again) == once);
}

void checkMessage(const ZrMessage& message) {
  const ZrMessageHeader& h = message.getHeader();
  check(h.isTagRead() && h.isVersionRead() && h.isSizesRead() && h.isRestRead() && message.isBodyRead());
  check(h.m_tag == ZrMessageHeader::kTag);
  check(h.m_version.getMajor() == ZrRecordVersion::majorNumber());
  check(h.m_cbHeader >= ZrMessageHeader::kFixedSize && h.m_cbHeader <= ZrMessageHeader::kMaxHeaderSize);
  check(h.m_cbRecord <= ZrMessageHeader::kMaxRecordSize);
  check(h.m_cbRecord == 0 || h.m_cbRecord >= ZrMessageHeader::kMinRecordSize);
  check((h.m_cbRecord == 0) == (message.getBody() == nullptr));
  check(bodyBytes(message).size() == h.m_cbRecord);
  check(h.m_cbFile >= 0 && h.m_cbFile <= ZrMessageHeader::kMaxFileSize);
  checkWrittenBack(message);
}

struct Outcome {
  std::vector<std::wstring> messages;
  bool threw = false;
  std::wstring error;
  bool versionMismatch = false;
};

Outcome readAll(const uint8_t* data, size_t size, size_t piece, uint32_t chunkSize) {
  Outcome out;
  ZrBuf buf(chunkSize, false);
  ZrBufPosition w(buf);
  ZrBufPosition r(buf);
  ZrMessage message;
  try {
    for (size_t at = 0; at < size; at += piece) {
      ZrBuf::writeBytes(w, data + at, std::min(piece, size - at));
      for (;;) {
        message.read(r);
        if (!message.isComplete()) break;
        checkMessage(message);
        out.messages.push_back(describe(message));
        message.reset();
      }
    }
  } catch (const ZrMessageException& e) {
    out.threw = true;
    out.error = e.text();
    out.versionMismatch = e.isVersionMismatch();
    // Only a tagged header of another major version is a version mismatch.
    check(!out.versionMismatch || (message.getHeader().m_tag == ZrMessageHeader::kTag &&
                                   message.getHeader().m_version.getMajor() != ZrRecordVersion::majorNumber()));
  } catch (const ZrException& e) {
    out.threw = true;
    out.error = e.text();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (zrfuzz::logEverythingNowhere(), zrRegisterFrameworkObjectTypes(), true);
  (void)ready;
  if (size > kMaxInput) return 0;
  const Outcome whole = readAll(data, size, size ? size : 1, kConnectionChunk);
  const Outcome single = readAll(data, size, 1, kSmallChunk);
  check(whole.messages == single.messages);
  check(whole.threw == single.threw && whole.error == single.error && whole.versionMismatch == single.versionMismatch);
  return 0;
}
