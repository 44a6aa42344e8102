#pragma once
// ZrMessage: one protocol message: a header (ZrMessageHeader), a body that is
// one packed binary record, and, on a file reply, the storage key and offset
// of the file range that the connection streams right behind the body.
//
// Outgoing messages are built by the constructors below and written with
// write(). An incoming message is assembled in one reused object: the
// connection calls read() whenever bytes have arrived until isComplete(),
// hands the message on and calls reset(). Reading never blocks and consumes
// each byte once; the file bytes that may follow the body are the
// connection's to read.
//
// Reading fails with ZrMessageException (see zrmessageexception.h), or with
// the record reader's exception for a body that is not a valid record; the
// connection then closes. The body must take exactly the header's record
// size, else the message is refused before the stream can lose its framing.
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "buf/zrserializable.h"
#include "message/zrmessageheader.h"

class ZrMessageOrigin;
class ZrObject;
class ZrRecord;

class ZrMessage : public ZrSerializable {
 public:
  // The output queue of messages whose channel does not choose another.
  static constexpr int32_t kDefaultPriority = 1;
  // A file reply's byte count when the connection is to measure the file.
  static constexpr int64_t kUnknownCount = -1;
  // Message types built by the protocol's own code.
  static constexpr wchar_t kFileReplyType[] = L"GetFile";
  static constexpr wchar_t kCloseRequestType[] = L"zr.proto.close";
  static constexpr wchar_t kProtocolErrorType[] = L"zr_proto_error";

  // An empty message: the holder of the message being read.
  ZrMessage();
  // A request or control message: the channel's id and priority, status 0,
  // an empty status text and the body object saved into the body record.
  ZrMessage(const ZrMessageOrigin& channel, ZrObject& body, const std::wstring& type, uint32_t flags, int32_t msgId);
  // A reply or status message whose body is the record of a ZrEmptyMessage.
  ZrMessage(const ZrMessageOrigin& channel, const std::wstring& type, uint32_t flags, int32_t msgId, int32_t status,
            const std::wstring& statusText);
  // A file reply ("GetFile", flags kReply | kFileFollows) for count bytes at
  // offset of the file stored under fileKey. With count kUnknownCount,
  // m_cbFile stays -1 for the connection to fill in; otherwise the stored
  // file is sized through the installed ZrStoredFileSizer, whose storage
  // exception a failed lookup throws, and a range that does not lie within
  // the stored file throws ZrIoException.
  ZrMessage(const ZrMessageOrigin& channel, ZrObject& body, const std::wstring& fileKey, int64_t offset, int64_t count,
            int32_t msgId);
  ZrMessage(const ZrMessage&) = delete;
  ZrMessage& operator=(const ZrMessage&) = delete;
  ~ZrMessage() override;

  // The header, then the body record. Refuses (ZrMessageException, nothing
  // written) a message whose body does not take exactly m_cbRecord bytes or
  // whose header could not be read back (ZrMessageHeader::write).
  void write(ZrBufPosition& position) const override;
  // Reads what has arrived of the header and then of the body. A header
  // whose record size is past the body limit (setBodyLimit) throws
  // ZrMessageException before any byte of the body is taken.
  void read(ZrBufPosition& position) override;
  // The largest body read() takes (ZrMessageHeader::kMaxRecordSize unless
  // set); kept over reset(). A connection lowers it while its peer has not
  // logged in, so what a stranger makes it hold stays small.
  void setBodyLimit(uint32_t bytes) { m_bodyLimit = bytes; }
  uint32_t getBodyLimit() const { return m_bodyLimit; }
  // Header, sizes and body all read.
  bool isComplete() const { return m_header.isComplete() && m_bodyRead; }

  // Ready for the next incoming message: header reset, body freed, priority
  // 1, no file range.
  void reset();

  // Saves the object into a new packed body record (replacing any body) and
  // sets m_cbRecord to its size.
  void setBody(ZrObject& object);
  // The body, or null.
  const ZrRecord* getBody() const { return m_body.get(); }
  // A new record sharing the body's bytes, or null without a body.
  std::unique_ptr<ZrRecord> copyBody() const;
  // Hands the body record to the caller and leaves the message without one
  // (null when there was none); the header is not touched.
  std::unique_ptr<ZrRecord> releaseRecord();

  ZrMessageHeader& getHeader() { return m_header; }
  const ZrMessageHeader& getHeader() const { return m_header; }
  const std::wstring& getFileKey() const { return m_fileKey; }
  int64_t getFileOffset() const { return m_fileOffset; }
  bool isBodyRead() const { return m_bodyRead; }
  int32_t getPriority() const { return m_priority; }
  void setPriority(int32_t priority) { m_priority = priority; }

 private:
  void readBody(ZrBufPosition& position, uint32_t size);

  ZrMessageHeader m_header;
  std::unique_ptr<ZrRecord> m_body;
  std::wstring m_fileKey;
  int64_t m_fileOffset = 0;
  bool m_bodyRead = false;
  int32_t m_priority = kDefaultPriority;
  uint32_t m_bodyLimit = ZrMessageHeader::kMaxRecordSize;
};
