#include "message/zrmessageheader.h"

#include <cstring>
#include <ostream>

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "message/zrmessageexception.h"
#include "record/zrrecord.h"
#include "record/zrrecordversion.h"
#include "text/zrunicode.h"

static_assert(ZrMessageHeader::kMaxRecordSize == ZrRecord::kMaxRecordSize &&
              ZrMessageHeader::kMinRecordSize == ZrRecord::kHeaderSize);

namespace {

ZrLogger* messageHeaderLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.message");
  return s_log;
}

// The protocol version this side speaks; only major and minor travel.
ZrVersion currentVersion() {
  return ZrVersion(ZrRecordVersion::majorNumber(), ZrRecordVersion::minorNumber(), 0, 0, 0);
}

// The text of the first bound the sizes break, or nothing. The same checks
// guard reading and writing, so this side never sends what it would refuse.
std::wstring checkSizes(uint32_t cbHeader, uint32_t cbRecord, uint64_t cbFile) {
  if (cbHeader < ZrMessageHeader::kFixedSize) {
    return ZR_MSG(L"Message header size " << cbHeader << L" is smaller than its fixed part of "
                                          << ZrMessageHeader::kFixedSize << L" bytes");
  }
  if (cbHeader > ZrMessageHeader::kMaxHeaderSize) {
    return ZR_MSG(L"Message header of " << cbHeader << L" bytes exceeds the limit of "
                                        << ZrMessageHeader::kMaxHeaderSize << L" bytes");
  }
  if (cbRecord > ZrMessageHeader::kMaxRecordSize) {
    return ZR_MSG(L"Message record size " << cbRecord << L" exceeds the limit of " << ZrMessageHeader::kMaxRecordSize
                                          << L" bytes");
  }
  if (cbRecord != 0 && cbRecord < ZrMessageHeader::kMinRecordSize) {
    return ZR_MSG(L"Message record size " << cbRecord << L" is smaller than a record header of "
                                          << ZrMessageHeader::kMinRecordSize << L" bytes");
  }
  if (cbFile > uint64_t(ZrMessageHeader::kMaxFileSize)) {
    return ZR_MSG(L"Message file size " << cbFile << L" exceeds the limit of " << ZrMessageHeader::kMaxFileSize
                                        << L" bytes");
  }
  return {};
}

// Big-endian loads from bytes known to be there.
uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t loadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t loadU64(const uint8_t* p) { return (uint64_t{loadU32(p)} << 32) | loadU32(p + 4); }

uint8_t* storeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
uint8_t* storeU32(uint8_t* p, uint32_t v) {
  storeU16(p, static_cast<uint16_t>(v >> 16));
  return storeU16(p + 2, static_cast<uint16_t>(v));
}
uint8_t* storeU64(uint8_t* p, uint64_t v) {
  storeU32(p, static_cast<uint32_t>(v >> 32));
  return storeU32(p + 4, static_cast<uint32_t>(v));
}

// The fields after the lead, read from bytes that lie in one piece. Each
// read is bounded by end; a field that does not fit, or a string the
// buffer reader would refuse, stops it (false) so that the reader's own path
// reports the fault.
class RestReader {
 public:
  RestReader(const uint8_t* at, const uint8_t* end) : m_at(at), m_end(end) {}

  bool u16(uint16_t& out) { return take(2) && (out = loadU16(m_at - 2), true); }
  bool u32(uint32_t& out) { return take(4) && (out = loadU32(m_at - 4), true); }
  bool skip(uint32_t n) { return take(n); }
  // A string as ZrBuf writes it: the varint of the byte count (its low 32
  // bits), then the UTF-8.
  bool string(std::wstring& out) {
    if (!take(1)) return false;
    uint64_t count = m_at[-1];
    if (count == 0xFF) {
      uint16_t v = 0;
      if (!u16(v)) return false;
      count = v;
    } else if (count == 0xFE) {
      uint32_t v = 0;
      if (!u32(v)) return false;
      count = v;
    } else if (count == 0xFD) {
      if (!take(8)) return false;
      count = loadU64(m_at - 8);
    }
    const auto bytes = static_cast<uint32_t>(count);
    if (bytes > ZrBuf::kMaxStringBytes || !take(bytes)) return false;
    ZrBuf::decodeString(m_at - bytes, bytes, out);
    return true;
  }
  bool atEnd() const { return m_at == m_end; }

 private:
  bool take(size_t n) {
    if (static_cast<size_t>(m_end - m_at) < n) return false;
    m_at += n;
    return true;
  }

  const uint8_t* m_at;
  const uint8_t* m_end;
};

// Headers up to this size are written in one piece from the stack.
constexpr uint32_t kOnePieceHeader = 256;

}  // namespace

ZrMessageHeader::ZrMessageHeader() { reset(); }

ZrMessageHeader::ZrMessageHeader(int32_t channelId, const std::wstring& type, uint32_t flags, int32_t msgId,
                                 int32_t status, const std::wstring& statusText) {
  resetNumbers();
  set(channelId, type, flags, msgId, status, statusText);
}

ZrMessageHeader::~ZrMessageHeader() = default;

void ZrMessageHeader::reset() {
  resetNumbers();
  m_strType = kUninitializedType;
  m_strStatus = kUninitializedStatus;
}

void ZrMessageHeader::resetNumbers() {
  m_tag = kTag;
  m_version = currentVersion();
  m_cbHeader = 0;
  m_cbRecord = 0;
  m_cbFile = 0;
  m_channelID = -1;
  m_msgID = 0;
  m_iSequence = kSequence;
  m_flags = 0;
  m_iStatus = 0;
  m_iOptCount = 0;
  m_tagRead = false;
  m_versionRead = false;
  m_sizesRead = false;
  m_restRead = false;
}

void ZrMessageHeader::set(int32_t channelId, const std::wstring& type, uint32_t flags, int32_t msgId, int32_t status,
                          const std::wstring& statusText) {
  m_channelID = channelId;
  m_strType = type;
  m_flags = flags;
  m_msgID = msgId;
  m_iStatus = status;
  m_strStatus = statusText;
  const uint32_t size = computeSize();
  if (size > kMaxHeaderSize) {
    ZR_THROW(messageHeaderLog(),
             ZrMessageException(ZR_MSG(L"Message header of " << size << L" bytes exceeds the limit of "
                                                             << kMaxHeaderSize << L" bytes")));
  }
  m_cbHeader = static_cast<uint16_t>(size);
}

uint32_t ZrMessageHeader::computeSize() const {
  return kFixedSize + ZrBuf::stringSize(m_strType) + ZrBuf::stringSize(m_strStatus);
}

void ZrMessageHeader::write(ZrBufPosition& position) const {
  const uint32_t size = computeSize();
  const std::wstring refused = m_cbFile < 0 ? ZR_MSG(L"Message file size " << m_cbFile << L" is not known")
                                            : checkSizes(size, m_cbRecord, uint64_t(m_cbFile));
  if (!refused.empty()) ZR_THROW(messageHeaderLog(), ZrMessageException(refused));
  if (size <= kOnePieceHeader && writeInOnePiece(position, size)) return;

  ZrBuf::writeU16(position, kTag);
  ZrBuf::writeU8(position, m_version.getMajor());
  ZrBuf::writeU8(position, m_version.getMinor());
  ZrBuf::writeU16(position, static_cast<uint16_t>(size));
  ZrBuf::writeU32(position, m_cbRecord);
  ZrBuf::writeU64(position, uint64_t(m_cbFile));
  ZrBuf::writeU32(position, uint32_t(m_channelID));
  ZrBuf::writeU32(position, uint32_t(m_msgID));
  ZrBuf::writeU16(position, m_iSequence);
  ZrBuf::writeU32(position, m_flags);
  ZrBuf::writeString(position, m_strType);
  ZrBuf::writeU32(position, uint32_t(m_iStatus));
  ZrBuf::writeString(position, m_strStatus);
  ZrBuf::writeU16(position, 0);
}

bool ZrMessageHeader::writeInOnePiece(ZrBufPosition& position, uint32_t size) const {
  uint8_t bytes[kOnePieceHeader];
  uint8_t* at = storeU16(bytes, kTag);
  *at++ = m_version.getMajor();
  *at++ = m_version.getMinor();
  at = storeU16(at, static_cast<uint16_t>(size));
  at = storeU32(at, m_cbRecord);
  at = storeU64(at, uint64_t(m_cbFile));
  at = storeU32(at, uint32_t(m_channelID));
  at = storeU32(at, uint32_t(m_msgID));
  at = storeU16(at, m_iSequence);
  at = storeU32(at, m_flags);
  // The strings through the codec's own encoder; size already counts them.
  thread_local std::string text;
  const auto putString = [&](const std::wstring& value) {
    text.clear();
    zr::encodeUtf8Into(value, text);
    if (text.size() >= 253 || static_cast<size_t>(bytes + sizeof bytes - at) < text.size() + 1) return false;
    *at++ = static_cast<uint8_t>(text.size());
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    return true;
  };
  if (!putString(m_strType)) return false;
  at = storeU32(at, uint32_t(m_iStatus));
  if (!putString(m_strStatus) || static_cast<size_t>(bytes + sizeof bytes - at) < kOptCountSize) return false;
  at = storeU16(at, 0);
  if (static_cast<uint32_t>(at - bytes) != size) return false;
  ZrBuf::writeBytes(position, bytes, size);
  return true;
}

bool ZrMessageHeader::readLead(const uint8_t* bytes) {
  const uint16_t tag = loadU16(bytes + kTagAt);
  const uint8_t major = bytes[kMajorAt];
  const uint8_t minor = bytes[kMinorAt];
  const uint16_t cbHeader = loadU16(bytes + kHeaderSizeAt);
  const uint32_t cbRecord = loadU32(bytes + kRecordSizeAt);
  const uint64_t cbFile = loadU64(bytes + kFileSizeAt);
  if (tag != kTag || major != ZrRecordVersion::majorNumber() || !checkSizes(cbHeader, cbRecord, cbFile).empty()) {
    return false;
  }
  m_tag = tag;
  m_version = ZrVersion(major, minor, 0, 0, 0);
  m_cbHeader = cbHeader;
  m_cbRecord = cbRecord;
  m_cbFile = static_cast<int64_t>(cbFile);
  m_tagRead = m_versionRead = m_sizesRead = true;
  return true;
}

bool ZrMessageHeader::readRestInPlace(const uint8_t* bytes, uint32_t size) {
  RestReader in(bytes, bytes + size);
  uint32_t channelId = 0;
  uint32_t msgId = 0;
  uint32_t flags = 0;
  uint32_t status = 0;
  uint32_t valueSize = 0;
  if (!in.u32(channelId) || !in.u32(msgId) || !in.u16(m_iSequence) || !in.u32(flags) || !in.string(m_strType) ||
      !in.u32(status) || !in.string(m_strStatus) || !in.u16(m_iOptCount)) {
    return false;
  }
  std::wstring name;
  for (uint32_t i = 0; i < m_iOptCount; ++i) {
    if (!in.string(name) || !in.u32(valueSize) || !in.skip(valueSize)) return false;
  }
  if (!in.atEnd()) return false;
  m_channelID = int32_t(channelId);
  m_msgID = int32_t(msgId);
  m_flags = flags;
  m_iStatus = int32_t(status);
  return true;
}

void ZrMessageHeader::read(ZrBufPosition& position) {
  // Usually the whole lead is there at once: it is taken in one step, and
  // anything wrong with it is left to the stages below to report.
  if (!m_tagRead && position.readableSpan(kLeadSize) == kLeadSize && readLead(position.cursor())) {
    position.consume(kLeadSize);
  }
  if (!m_tagRead) {
    if (position.remaining() < kTagSize) return;
    m_tag = ZrBuf::readU16(position);
    m_tagRead = true;
    if (m_tag != kTag) {
      ZR_THROW(messageHeaderLog(), ZrMessageException(ZR_MSG(L"Message header tag mismatch; received "
                                                             << m_tag << L", expected " << kTag)));
    }
  }
  if (!m_versionRead) {
    if (position.remaining() < kVersionSize) return;
    const uint8_t major = ZrBuf::readU8(position);
    const uint8_t minor = ZrBuf::readU8(position);
    m_versionRead = true;
    m_version = ZrVersion(major, minor, 0, 0, 0);
    const uint8_t requiredMajor = ZrRecordVersion::majorNumber();
    const uint8_t requiredMinor = ZrRecordVersion::minorNumber();
    if (major != requiredMajor) {
      ZR_THROW(messageHeaderLog(),
               ZrMessageException(
                   ZR_MSG(L"Received message header version "
                          << unsigned(major) << L"." << unsigned(minor) << L" is incompatible with required version "
                          << unsigned(requiredMajor) << L"." << unsigned(requiredMinor)),
                   ZrMessageException::Kind::kVersionMismatch));
    }
  }
  if (!m_sizesRead) {
    if (position.remaining() < kSizesSize) return;
    m_cbHeader = ZrBuf::readU16(position);
    m_cbRecord = ZrBuf::readU32(position);
    const uint64_t cbFile = ZrBuf::readU64(position);
    m_cbFile = static_cast<int64_t>(cbFile);
    const std::wstring refused = checkSizes(m_cbHeader, m_cbRecord, cbFile);
    if (!refused.empty()) ZR_THROW(messageHeaderLog(), ZrMessageException(refused));
    m_sizesRead = true;
  }
  if (!m_restRead) {
    const uint32_t rest = uint32_t(m_cbHeader) - kLeadSize;
    // In one piece, the fields are read where they lie; a header they do
    // not fit exactly goes the long way, which reports it.
    if (position.readableSpan(rest) == rest && readRestInPlace(position.cursor(), rest)) {
      position.consume(rest);
    } else {
      if (position.remaining() < rest) return;
      readRest(position);
    }
    m_restRead = true;
  }
}

void ZrMessageHeader::readRest(ZrBufPosition& position) {
  // The fields are parsed from a copy of exactly the header's remaining
  // bytes, so that a header whose fields run past its size can never reach
  // into the body, and one whose fields end early is caught as well.
  const uint32_t rest = uint32_t(m_cbHeader) - kLeadSize;
  ZrBuf fields(rest, true);
  {
    ZrBufPosition in(fields);
    ZrBuf::copyExact(position, in, rest);
  }
  ZrBufPosition at(fields);
  try {
    m_channelID = int32_t(ZrBuf::readU32(at));
    m_msgID = int32_t(ZrBuf::readU32(at));
    m_iSequence = ZrBuf::readU16(at);
    m_flags = ZrBuf::readU32(at);
    ZrBuf::readString(at, m_strType);
    m_iStatus = int32_t(ZrBuf::readU32(at));
    ZrBuf::readString(at, m_strStatus);
    m_iOptCount = ZrBuf::readU16(at);
    std::wstring name;
    for (uint32_t i = 0; i < m_iOptCount; ++i) {
      ZrBuf::readString(at, name);
      at.skip(ZrBuf::readU32(at));
    }
  } catch (const ZrIoException&) {
    ZR_THROW(messageHeaderLog(),
             ZrMessageException(ZR_MSG(L"Message header fields run past its size of " << m_cbHeader << L" bytes")));
  }
  const uint32_t unused = at.remaining();
  if (unused != 0) {
    ZR_THROW(messageHeaderLog(),
             ZrMessageException(ZR_MSG(L"Message header fields take " << (rest - unused) + kLeadSize
                                                                      << L" bytes, its size says " << m_cbHeader)));
  }
}

void ZrMessageHeader::print(std::wostream& os) const {
  os << L" [otype='ZrMessageHeader.ZrMessage'" << L" m_version='" << unsigned(m_version.getMajor()) << L"."
     << unsigned(m_version.getMinor()) << L"'" << L" m_channelID='" << uint32_t(m_channelID) << L"'" << L" m_msgID='"
     << uint32_t(m_msgID) << L"'" << L" m_cbHeader='" << m_cbHeader << L"'" << L" m_cbRecord='" << m_cbRecord << L"'"
     << L" m_cbFile='" << m_cbFile << L"'" << L" m_iSequence='" << m_iSequence << L"'" << L" m_flags='" << m_flags
     << L"'" << L" m_strType='" << m_strType << L"'" << L" m_iStatus='" << uint32_t(m_iStatus) << L"'"
     << L" m_strStatus='" << m_strStatus << L"'" << L" m_iOptCount='" << m_iOptCount << L"'" << L"]";
}

std::wostream& operator<<(std::wostream& os, const ZrMessageHeader& header) {
  header.print(os);
  return os;
}
