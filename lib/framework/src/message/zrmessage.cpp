#include "message/zrmessage.h"

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "message/zremptymessage.h"
#include "message/zrmessageexception.h"
#include "message/zrmessageobjecttypes.h"
#include "message/zrmessageorigin.h"
#include "message/zrstoredfilesizer.h"
#include "object/zrobject.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordlayout.h"

namespace {

ZrLogger* messageLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.message");
  return s_log;
}

// The storage status of a key that names no stored file.
constexpr int32_t kStorageNotFound = 3;

void ensureTypesRegistered() {
  static const bool s_registered = (zrRegisterMessageObjectTypes(), true);
  (void)s_registered;
}

uint32_t bodySizeOf(const ZrRecord* body) { return body && body->isBound() ? body->buffer()->size() : 0; }

// m_cbFile of a file reply for count bytes at offset of the stored file.
int64_t fileRangeSize(const std::wstring& key, int64_t offset, int64_t count) {
  if (offset < 0) {
    ZR_THROW(messageLog(), ZrIoException(ZR_MSG(L"Requested byte offset " << offset << L" is negative")));
  }
  if (count == ZrMessage::kUnknownCount) return count;
  if (count < 0) ZR_THROW(messageLog(), ZrIoException(ZR_MSG(L"Requested byte count " << count << L" is negative")));
  ZrStoredFileSizer* sizer = ZrStoredFileSizer::installed();
  if (!sizer) ZR_THROW(messageLog(), ZrIoException(L"No storage manager to size the file reply"));
  int64_t size = 0;
  const int32_t status = sizer->getStoredFileSize(key, size);
  if (status != 0) {
    if (status == kStorageNotFound) {
      sizer->throwStorageError(status, L"file not found");
    } else {
      sizer->throwStorageError(status, L"invalid key");
    }
    // A sizer is to throw; should it return, the reply still fails.
    ZR_THROW(messageLog(), ZrIoException(ZR_MSG(L"Stored file size lookup failed with status " << status)));
  }
  if (count > size) {
    const std::wstring text = ZR_MSG(L"Requested byte count " << count << L" greater than size on disk " << size);
    ZR_LOG_LOC(messageLog(), ZR_LOG_ERROR, text);
    throw ZrIoException(text);
  }
  // The range must lie within the file too: a reply promising bytes past its
  // end could never be completed on the stream.
  if (offset > size - count) {
    const std::wstring text =
        ZR_MSG(L"Requested byte count " << count << L" at offset " << offset << L" runs past size on disk " << size);
    ZR_LOG_LOC(messageLog(), ZR_LOG_ERROR, text);
    throw ZrIoException(text);
  }
  return count;
}

}  // namespace

ZrMessage::ZrMessage() = default;

ZrMessage::ZrMessage(const ZrMessageOrigin& channel, ZrObject& body, const std::wstring& type, uint32_t flags,
                     int32_t msgId)
    : m_header(channel.getChannelID(), type, flags, msgId, 0, std::wstring()) {
  m_priority = channel.getMessagePriority();
  setBody(body);
}

ZrMessage::ZrMessage(const ZrMessageOrigin& channel, const std::wstring& type, uint32_t flags, int32_t msgId,
                     int32_t status, const std::wstring& statusText)
    : m_header(channel.getChannelID(), type, flags, msgId, status, statusText) {
  m_priority = channel.getMessagePriority();
  ensureTypesRegistered();
  ZrEmptyMessage empty;
  setBody(empty);
}

ZrMessage::ZrMessage(const ZrMessageOrigin& channel, ZrObject& body, const std::wstring& fileKey, int64_t offset,
                     int64_t count, int32_t msgId)
    : m_header(channel.getChannelID(), kFileReplyType, ZrMessageHeader::kReply | ZrMessageHeader::kFileFollows, msgId,
               0, std::wstring()) {
  m_priority = channel.getMessagePriority();
  setBody(body);
  m_fileKey = fileKey;
  m_fileOffset = offset;
  m_header.m_cbFile = fileRangeSize(fileKey, offset, count);
}

ZrMessage::~ZrMessage() = default;

void ZrMessage::write(ZrBufPosition& position) const {
  const uint32_t bodySize = bodySizeOf(m_body.get());
  if (bodySize != m_header.m_cbRecord) {
    ZR_THROW(messageLog(),
             ZrMessageException(ZR_MSG(L"Message body of " << bodySize << L" bytes does not match the record size "
                                                           << m_header.m_cbRecord << L" of its header")));
  }
  m_header.write(position);
  if (m_body) m_body->write(position);
}

void ZrMessage::read(ZrBufPosition& position) {
  m_header.read(position);
  if (!m_header.isComplete() || m_bodyRead) return;
  const uint32_t size = m_header.m_cbRecord;
  if (size > m_bodyLimit) {
    ZR_THROW(messageLog(), ZrMessageException(ZR_MSG(L"Message body of " << size << L" bytes exceeds the limit of "
                                                                         << m_bodyLimit << L" bytes")));
  }
  if (size > 0) {
    if (position.remaining() < size) return;
    readBody(position, size);
  }
  m_bodyRead = true;
}

void ZrMessage::readBody(ZrBufPosition& position, uint32_t size) {
  // The record's own length prefix must agree with the header before any
  // further byte is taken: a body of another length would shift every
  // message after it.
  const uint32_t declared = ZrBuf::readU32(position);
  if (declared != size) {
    ZR_THROW(messageLog(), ZrMessageException(ZR_MSG(L"Message body record of "
                                                     << declared << L" bytes does not match the record size " << size
                                                     << L" of its header")));
  }
  auto bytes = std::make_shared<ZrContigBuf>();
  bytes->reserve(size);
  bytes->appendU32(size);
  const uint32_t rest = size - zr_layout::kTotalLengthSize;
  ZrBuf::readExact(position, bytes->appendUninitialized(rest), rest);
  auto record = std::make_unique<ZrRecord>(ZrRecord::kUnbound);
  record->parse(true, std::move(bytes));
  m_body = std::move(record);
}

void ZrMessage::reset() {
  m_bodyRead = false;
  m_priority = kDefaultPriority;
  m_header.reset();
  m_body.reset();
  m_fileKey.clear();
  m_fileOffset = 0;
}

void ZrMessage::setBody(ZrObject& object) {
  auto record = std::make_unique<ZrRecord>();
  object.save(*record);
  record->pack();
  m_header.m_cbRecord = bodySizeOf(record.get());
  m_body = std::move(record);
}

std::unique_ptr<ZrRecord> ZrMessage::copyBody() const { return m_body ? std::make_unique<ZrRecord>(*m_body) : nullptr; }

std::unique_ptr<ZrRecord> ZrMessage::releaseRecord() { return std::move(m_body); }
