/*
 * Checks how a typed handler turns a message body into the record type it expects, and what
 * happens when it can't. Each test builds a message, passes it to handle(), then looks at two
 * places: what the handler recorded and what the fake connection was given to send. A body of the
 * expected type reaches handleRecord. Any other outcome goes through parseFailed, whose default
 * answers a request with status 3 but leaves a reply unanswered, and throws in both cases. The
 * fixture opens the channel on the connection before each test, and the tests call handle()
 * directly on their own thread.
 */
#include "protocol/zrmessagehandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "log/zrlog.h"
#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "message/zrmessageobjecttypes.h"
#include "object/zrframeworkobjecttypes.h"
#include "object/zrversion.h"
#include "protocol/zrfakeconnection.h"
#include "protocol/zrmessagechannel.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"

namespace zrmessagehandler_test {
namespace {

using zrtest::FakeConnection;

// Remembers what handleRecord saw; optionally resets the message it came in
// first, as the connection does once the handler is done with it.
template <class Record>
class RecordingHandler : public ZrRequestHandlerT<ZrMessageChannel, Record> {
 public:
  RecordingHandler(ZrMessageChannel* channel, ZrMessage* resetFirst = nullptr)
      : ZrRequestHandlerT<ZrMessageChannel, Record>(L"test.request", channel), m_resetFirst(resetFirst) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<Record> object, ZrConnection*) override {
    // Must come before the header is stored: if the header parameter referred into the message,
    // the copy below would then hold the reset values and the test would fail.
    if (m_resetFirst != nullptr) m_resetFirst->reset();
    m_header = header;
    m_object = std::move(object);
  }
  // Not owned; null means no reset. The message must outlive the handle() call.
  ZrMessage* m_resetFirst;
  // Stays empty until handleRecord runs, so the failure tests use it to prove the handler was
  // never reached.
  std::optional<ZrMessageHeader> m_header;
  std::unique_ptr<Record> m_object;
};

class ReplyRecorder : public ZrResponseHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  explicit ReplyRecorder(ZrMessageChannel* channel)
      : ZrResponseHandlerT<ZrMessageChannel, ZrEmptyMessage>(L"test.request", channel) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override { ++m_calls; }
  int m_calls = 0;
};

class MessageHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
  }
  void SetUp() override {
    // The id is set before the channel is added to the connection; the status 3 reply is expected
    // to carry this 7.
    m_channel.setChannelID(7);
    m_channel.setConnection(&m_connection);
    EXPECT_TRUE(m_connection.addChannel(&m_channel));
    m_channel.channelOpened(&m_connection);
  }
  void TearDown() override { m_channel.close(&m_connection, false); }

  // Flags of 0 make a request, kReply makes a reply. The body is always a ZrVersion, so a handler
  // for ZrEmptyMessage can't accept it.
  std::unique_ptr<ZrMessage> versionMessage(uint32_t flags, int32_t id) {
    ZrVersion version(5, 2, 1, 77, 20240101);
    return std::make_unique<ZrMessage>(m_channel, version, L"test.request", flags, id);
  }

  // Declared before the channel, so it is destroyed after it.
  FakeConnection m_connection;
  ZrMessageChannel m_channel;
};

TEST_F(MessageHandlerTest, TypedBodyReachesHandlerWithHeaderCopyThatSurvivesReset) {
  auto message = versionMessage(0, 12);
  message->getHeader().m_iStatus = 0;
  RecordingHandler<ZrVersion> handler(&m_channel, message.get());
  handler.handle(*message, &m_connection);

  ASSERT_TRUE(handler.m_object);
  EXPECT_EQ(handler.m_object->getMajor(), 5);
  ASSERT_TRUE(handler.m_header);
  EXPECT_EQ(handler.m_header->m_strType, L"test.request");
  EXPECT_EQ(handler.m_header->m_msgID, 12);
  EXPECT_EQ(handler.m_header->m_iStatus, 0);
  // Shows that the reset really happened, so the type and id checked above come from the handler's
  // own copy.
  EXPECT_EQ(message->getHeader().m_strType, ZrMessageHeader::kUninitializedType);
  EXPECT_TRUE(m_connection.m_sent.empty());
}

TEST_F(MessageHandlerTest, RequestOfAnotherTypeIsAnsweredWithStatus3ThenThrows) {
  zrtest::LogCapture log(zrGetLogger(L"framework.messageparser"), ZR_LOG_ERROR);
  auto message = versionMessage(0, 41);
  RecordingHandler<ZrEmptyMessage> handler(&m_channel);
  EXPECT_THROW(handler.handle(*message, &m_connection), ZrRecordException);

  EXPECT_FALSE(handler.m_header);
  // The reply went out even though handle() threw.
  ASSERT_EQ(m_connection.m_sent.size(), 1u);
  const ZrMessageHeader& reply = m_connection.m_sent[0]->getHeader();
  EXPECT_EQ(reply.m_strType, L"test.request");
  EXPECT_EQ(reply.m_flags, ZrMessageHeader::kReply);
  EXPECT_EQ(reply.m_msgID, 41);
  EXPECT_EQ(reply.m_channelID, 7);
  EXPECT_EQ(reply.m_iStatus, 3);
  EXPECT_EQ(reply.m_strStatus, L"Could not parse message body");
  bool logged = false;
  for (const auto& line : log.lines())
    logged |= line.find(L"test.request Error parsing record: ") != std::wstring::npos;
  EXPECT_TRUE(logged);
}

TEST_F(MessageHandlerTest, RequestWithoutBodyTakesTheFailurePath) {
  // Built without a channel or a record, so the body is null and parsing has nothing to work on.
  ZrMessage message;
  message.getHeader().m_strType = L"test.request";
  message.getHeader().m_msgID = 3;
  message.getHeader().m_flags = 0;
  ASSERT_EQ(message.getBody(), nullptr);
  RecordingHandler<ZrEmptyMessage> handler(&m_channel);
  EXPECT_THROW(handler.handle(message, &m_connection), ZrRecordException);
  EXPECT_FALSE(handler.m_header);
  ASSERT_EQ(m_connection.m_sent.size(), 1u);
  EXPECT_EQ(m_connection.m_sent[0]->getHeader().m_iStatus, 3);
  EXPECT_EQ(m_connection.m_sent[0]->getHeader().m_msgID, 3);
}

TEST_F(MessageHandlerTest, ReplyThatCannotBeParsedIsNotAnswered) {
  auto message = versionMessage(ZrMessageHeader::kReply, 9);
  ReplyRecorder handler(&m_channel);
  EXPECT_THROW(handler.handle(*message, &m_connection), ZrRecordException);
  EXPECT_EQ(handler.m_calls, 0);
  EXPECT_TRUE(m_connection.m_sent.empty());
}

// Answers a failed parse itself and returns, as a channel that serves many
// peers does.
class ForgivingHandler : public RecordingHandler<ZrEmptyMessage> {
 public:
  using RecordingHandler::RecordingHandler;
  // Replaces the default that answers and throws; returning normally lets handle() return too,
  // with handleRecord skipped.
  void parseFailed(const ZrMessageHeader&, ZrConnection*, const ZrRecord*) override { ++m_failures; }
  int m_failures = 0;
};

TEST_F(MessageHandlerTest, AParserThatReturnsDropsTheMessageWithoutThrowing) {
  auto message = versionMessage(0, 5);
  ForgivingHandler handler(&m_channel);
  EXPECT_NO_THROW(handler.handle(*message, &m_connection));
  EXPECT_EQ(handler.m_failures, 1);
  EXPECT_FALSE(handler.m_header);
  EXPECT_TRUE(m_connection.m_sent.empty());
}

TEST_F(MessageHandlerTest, EmptyMessageBodyParses) {
  // An empty record still counts as a body, unlike the null body that fails above.
  ZrMessage message(m_channel, L"test.request", ZrMessageHeader::kReply, 4, 0, L"");
  ReplyRecorder handler(&m_channel);
  handler.handle(message, &m_connection);
  EXPECT_EQ(handler.m_calls, 1);
  EXPECT_EQ(message.getBody(), nullptr);  // taken by the handler
}

}  // namespace
}  // namespace zrmessagehandler_test
