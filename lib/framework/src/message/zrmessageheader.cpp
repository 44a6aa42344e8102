#include "message/zrmessageheader.h"

#include <ostream>

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "message/zrmessageexception.h"
#include "record/zrrecord.h"
#include "record/zrrecordversion.h"

static_assert(ZrMessageHeader::kMaxRecordSize == ZrRecord::kMaxRecordSize &&
              ZrMessageHeader::kMinRecordSize == ZrRecord::kHeaderSize);

namespace {

ZrLogger* logger() {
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

}  // namespace

ZrMessageHeader::ZrMessageHeader() { reset(); }

ZrMessageHeader::~ZrMessageHeader() = default;

void ZrMessageHeader::reset() {
  m_tag = kTag;
  m_version = currentVersion();
  m_cbHeader = 0;
  m_cbRecord = 0;
  m_cbFile = 0;
  m_channelID = -1;
  m_msgID = 0;
  m_iSequence = kSequence;
  m_flags = 0;
  m_strType = kUninitializedType;
  m_iStatus = 0;
  m_strStatus = kUninitializedStatus;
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
    ZR_THROW(logger(), ZrMessageException(ZR_MSG(L"Message header of " << size << L" bytes exceeds the limit of "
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
  if (!refused.empty()) ZR_THROW(logger(), ZrMessageException(refused));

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

void ZrMessageHeader::read(ZrBufPosition& position) {
  if (!m_tagRead) {
    if (position.remaining() < kTagSize) return;
    m_tag = ZrBuf::readU16(position);
    m_tagRead = true;
    if (m_tag != kTag) {
      ZR_THROW(logger(), ZrMessageException(
                             ZR_MSG(L"Message header tag mismatch; received " << m_tag << L", expected " << kTag)));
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
      ZR_THROW(logger(), ZrMessageException(ZR_MSG(L"Received message header version "
                                                   << unsigned(major) << L"." << unsigned(minor)
                                                   << L" is incompatible with required version "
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
    if (!refused.empty()) ZR_THROW(logger(), ZrMessageException(refused));
    m_sizesRead = true;
  }
  if (!m_restRead) {
    if (position.remaining() < uint32_t(m_cbHeader) - kLeadSize) return;
    readRest(position);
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
    ZR_THROW(logger(),
             ZrMessageException(ZR_MSG(L"Message header fields run past its size of " << m_cbHeader << L" bytes")));
  }
  const uint32_t unused = at.remaining();
  if (unused != 0) {
    ZR_THROW(logger(),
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
