#pragma once
// The message handlers of a channel, and the parsers that turn a message body
// into the typed record object a concrete handler works with.
//
// A channel (ZrMessageChannel) keeps a request handler per message type it
// accepts and a response handler per request it sent and expects answers to
// (bound to that request's message id). A concrete handler derives from one
// of the three templates below with its channel class and its record class
// and implements handleRecord. handle() copies the header, takes the body
// record out of the message and dispatches it: the record becomes an object
// of its registered type; when that object is of the handler's record class
// the handler gets it (and owns it), otherwise parseFailed answers a request
// with status 3 "Could not parse message body" and throws ZrRecordException
// "Error parsing message", which closes the connection (an override of
// parseFailed that returns instead drops the message and keeps it open).
//
// Ownership: request handlers belong to whoever registered them; a channel
// owns and deletes the response handlers registered with it (at removal, at
// reconnection, at close).
//
// Thread safety: handlers run on the thread that processes the connection's
// input, with the channel's main and handler locks held (see
// ZrMessageChannel). A handler that needs lengthy work posts it to a task
// group of its own instead of working inline.

#include <cstdint>
#include <memory>
#include <string>

#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "record/zrrecord.h"

class ZrBufPosition;
class ZrConnection;
class ZrObject;

class ZrMessageHandler {
 public:
  explicit ZrMessageHandler(std::wstring type) : m_type(std::move(type)) {}
  ZrMessageHandler(const ZrMessageHandler&) = delete;
  ZrMessageHandler& operator=(const ZrMessageHandler&) = delete;
  virtual ~ZrMessageHandler();

  // The connection of the channel was lost; reconnecting tells whether the
  // channel connects again. Does nothing by default.
  virtual void connectionLost(bool reconnecting);

  // The message type the handler serves ("zr.hello", "zr.proto.close" ...).
  const std::wstring& getType() const { return m_type; }

 private:
  std::wstring m_type;
};

class ZrRequestHandler : public ZrMessageHandler {
 public:
  using ZrMessageHandler::ZrMessageHandler;
  // A request of the handler's type arrived on the connection.
  virtual void handle(ZrMessage& message, ZrConnection* connection) = 0;
};

class ZrResponseHandler : public ZrMessageHandler {
 public:
  using ZrMessageHandler::ZrMessageHandler;
  // A reply to the handler's request arrived; the handler stays registered
  // until it or its owner removes it by message id.
  virtual void handle(ZrMessage& message, ZrConnection* connection) = 0;
  // The channel closed; the handler is deleted right after. Does nothing by
  // default.
  virtual void channelClosed();
  // A reply to the handler's request carried an error status: the peer
  // could not serve the request (status 3 "Could not parse message body",
  // status 2 from a service that has not seen a login ...). The handler
  // stays registered unless it removes itself. Does nothing by default.
  virtual void replyFailed(int32_t status, const std::wstring& text);

  // The id of the request answered, set when the request is sent.
  int32_t getMessageId() const { return m_msgId; }
  void setMessageId(int32_t msgId) { m_msgId = msgId; }

 private:
  int32_t m_msgId = 0;
};

class ZrFileHandler : public ZrResponseHandler {
 public:
  using ZrResponseHandler::ZrResponseHandler;
  // A piece of the file bytes that follow the reply: count bytes at input,
  // position bytes into the file. The handler reads up to count bytes from
  // input; the connection skips what it leaves.
  virtual void handleFileData(ZrMessage& message, ZrConnection* connection, ZrBufPosition& input, uint64_t position,
                              uint64_t count) = 0;
};

namespace zr_handler {

// Status and text of the reply to a request whose body could not be parsed.
constexpr int32_t kParseFailedStatus = 3;
constexpr wchar_t kParseFailedText[] = L"Could not parse message body";

// An object of the record's registered type loaded from it; null when the
// type cannot be created or the record does not load.
std::unique_ptr<ZrObject> createObject(const ZrRecord& record);
// The error line of a body that could not be parsed.
void logParseFailure(const ZrMessageHeader& header, const ZrRecord* body);
// Throws ZrRecordException "Error parsing message".
[[noreturn]] void throwParseFailure();

}  // namespace zr_handler

// Turns a body record into an object of class Record for handleRecord.
// Channel provides sendMessage(std::unique_ptr<ZrMessage>, ZrConnection*,
// bool flush) and is a ZrMessageOrigin.
template <class Channel, class Record>
class ZrMessageParser {
 public:
  explicit ZrMessageParser(Channel* channel) : m_channel(channel) {}
  ZrMessageParser(const ZrMessageParser&) = delete;
  ZrMessageParser& operator=(const ZrMessageParser&) = delete;
  virtual ~ZrMessageParser() = default;

  // Logs the failure, answers a request with status 3 and throws
  // ZrRecordException "Error parsing message". A reply is not answered.
  // A channel that serves many peers may override it to answer without
  // throwing: the malformed message is then dropped and the connection
  // stays open.
  virtual void parseFailed(const ZrMessageHeader& header, ZrConnection* connection, const ZrRecord* body) {
    zr_handler::logParseFailure(header, body);
    if (!header.isReply() && m_channel != nullptr) {
      m_channel->sendMessage(
          std::make_unique<ZrMessage>(*m_channel, header.m_strType, ZrMessageHeader::kReply, header.m_msgID,
                                      zr_handler::kParseFailedStatus, zr_handler::kParseFailedText),
          connection, true);
    }
    zr_handler::throwParseFailure();
  }

  // The concrete handler's work on the typed body; it owns the object.
  virtual void handleRecord(const ZrMessageHeader& header, std::unique_ptr<Record> object,
                            ZrConnection* connection) = 0;

  // The body record becomes an object of class Record for handleRecord, or
  // the parse fails (no body, another type, a record that does not load).
  void dispatch(const ZrMessageHeader& header, std::unique_ptr<ZrRecord> body, ZrConnection* connection) {
    std::unique_ptr<Record> typed;
    if (body) {
      std::unique_ptr<ZrObject> object = zr_handler::createObject(*body);
      if (auto* record = dynamic_cast<Record*>(object.get())) {
        object.release();
        typed.reset(record);
      }
    }
    if (!typed) {
      // An override of parseFailed that returns has answered the failure
      // itself: nothing is handled and the connection goes on.
      parseFailed(header, connection, body.get());
      return;
    }
    typed->loadOwned(std::move(body));
    handleRecord(header, std::move(typed), connection);
  }

  Channel* getChannel() const { return m_channel; }

 private:
  Channel* m_channel;
};

template <class Channel, class Record>
class ZrRequestHandlerT : public ZrRequestHandler, public ZrMessageParser<Channel, Record> {
 public:
  ZrRequestHandlerT(const std::wstring& type, Channel* channel)
      : ZrRequestHandler(type), ZrMessageParser<Channel, Record>(channel) {}

  // The header is copied first: the connection reuses its message object
  // once this returns, the copy stays valid for the handler.
  void handle(ZrMessage& message, ZrConnection* connection) override {
    const ZrMessageHeader header = message.getHeader();
    this->dispatch(header, message.releaseRecord(), connection);
  }
};

template <class Channel, class Record>
class ZrResponseHandlerT : public ZrResponseHandler, public ZrMessageParser<Channel, Record> {
 public:
  ZrResponseHandlerT(const std::wstring& type, Channel* channel)
      : ZrResponseHandler(type), ZrMessageParser<Channel, Record>(channel) {}

  void handle(ZrMessage& message, ZrConnection* connection) override {
    const ZrMessageHeader header = message.getHeader();
    this->dispatch(header, message.releaseRecord(), connection);
  }
};

template <class Channel, class Record>
class ZrFileHandlerT : public ZrFileHandler, public ZrMessageParser<Channel, Record> {
 public:
  ZrFileHandlerT(const std::wstring& type, Channel* channel)
      : ZrFileHandler(type), ZrMessageParser<Channel, Record>(channel) {}

  void handle(ZrMessage& message, ZrConnection* connection) override {
    const ZrMessageHeader header = message.getHeader();
    this->dispatch(header, message.releaseRecord(), connection);
  }
};
