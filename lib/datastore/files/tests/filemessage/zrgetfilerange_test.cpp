// What the answering end of the file channel serves for a "GetFile": the
// range rules of plain and transformed requests, the FEN-on-demand URL and
// its configuration, and the message forms the channel sends.

#include "filemessage/zrgetfilerange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechannelconfig.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageorigin.h"
#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "zrdatastoreobjecttypes.h"

namespace zrgetfilerange_test {
namespace {

// Requests are put to ZrGetFileRange::decide together with the size of the version and its storage
// key, and the verdict, refusal text, status and range are compared with tables. A plain request
// is served from the storage key, while a transformed one is served from a URL that the channel
// configuration assembles. That configuration is one shared instance, so a base URL set by one
// test would show up in the next unless it is cleared. The last test builds the channel's messages
// and reads their headers and bodies back.
const wchar_t kGroup[] = L"/zr/1234/5_678";
const wchar_t kKey[] = L"!7_42";
const wchar_t kStorageKey[] = L"file:///data/ab/cd";
constexpr int64_t kMax = INT64_MAX;

// With the default type and query this is a plain request; the tables for transformed requests
// pass both.
ZrFileMsg request(int64_t offset, int64_t bytes, uint8_t type = ZrFileMsg::kPlainBytes, const wchar_t* query = L"") {
  ZrFileMsg body(ZrDsId(kGroup), kKey, offset, bytes, nullptr);
  body.setTransform(type, query);
  return body;
}

class GetFileRangeTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
  // Clears the base URL after each test, since tests that set none expect URLs starting with
  // "?sk=".
  void TearDown() override { m_config->setBaseUrl(L""); }

  // An exception from the configuration passes through this helper, which the EXPECT_THROW below
  // relies on. A failed ASSERT only leaves the helper.
  void configure(const std::wstring& xml) {
    ZrXmlFileParser<ZrConfigElement> parser;
    ZrConfigElement* root = parser.parseString(xml);
    ASSERT_NE(parser.getDocument(), nullptr);
    m_config->configure(root);
  }

  ZrFileChannelConfig* m_config = ZrFileChannelConfig::instance();
};

TEST_F(GetFileRangeTest, PlainRangesAreServedWithinTheVersionAndRefusedOutsideIt) {
  using V = ZrGetFileRange::Verdict;
  struct Case {
    // The size of the stored version, against which the range is checked.
    int64_t total;
    int64_t offset;
    int64_t bytes;
    V verdict;
    const wchar_t* refusal;
  };
  // The end of a range may equal the size but not pass it: with 100 bytes, 90 + 10 is served and
  // 90 + 11 is refused. An offset equal to the size is refused even for zero bytes, except in an
  // empty file, where offset 0 is served. In an empty file, offset 5 is reported as a bad length
  // and not as an offset past the end. Offset -1 has a verdict and text of its own, apart from
  // other negative offsets.
  const Case kCases[] = {
      {100, 90, 10, V::kServe, L""},
      {100, 90, -1, V::kServe, L""},  // the rest of the file
      {100, 0, 100, V::kServe, L""},
      {0, 0, 0, V::kServe, L""},
      {0, 0, -1, V::kServe, L""},
      {100, 90, 11, V::kBadLength, L"invalid request length/offset"},
      {100, 100, 0, V::kOffsetPastEnd, L"invalid offset"},
      {100, 101, -1, V::kOffsetPastEnd, L"invalid offset"},
      {100, -1, 10, V::kOffsetMinusOne, L"invalid offset -1"},
      {0, -1, -1, V::kOffsetMinusOne, L"invalid offset -1"},
      {0, 5, -1, V::kBadLength, L"invalid request length/offset"},
      // A peer's negative numbers never reach into the file from before its start.
      {100, -5, 10, V::kNegativeOffset, L"invalid offset"},
      {100, 90, -50, V::kBadLength, L"invalid request length/offset"},
      // A sum past the signed range is refused, not wrapped around.
      {100, 90, kMax, V::kBadLength, L"invalid request length/offset"},
      {kMax, kMax - 1, kMax, V::kBadLength, L"invalid request length/offset"},
      {kMax, kMax - 1, 1, V::kServe, L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "total " << c.total << " offset " << c.offset << " bytes " << c.bytes);
    const ZrGetFileRange range = ZrGetFileRange::decide(request(c.offset, c.bytes), c.total, kStorageKey);
    EXPECT_EQ(range.verdict, c.verdict);
    EXPECT_EQ(range.refusal, c.refusal);
    if (range.isServed()) {
      EXPECT_EQ(range.status, ZrFileChanStatus::kOk);
      EXPECT_EQ(range.source, kStorageKey);
      EXPECT_EQ(range.offset, c.offset);
      // The length is passed on as requested. For 100 bytes, offset 90 and length -1, the result
      // still says -1 and not 10.
      EXPECT_EQ(range.length, c.bytes);
    } else {
      // Refusals share one status, so only the verdict and the text tell them apart.
      EXPECT_EQ(range.status, ZrFileChanStatus::kInvalid);
    }
  }
}

TEST_F(GetFileRangeTest, TransformedRequestsNeedAQueryAndTheWholeFile) {
  using V = ZrGetFileRange::Verdict;
  struct Case {
    uint8_t type;
    const wchar_t* query;
    int64_t offset;
    int64_t bytes;
    V verdict;
    const wchar_t* refusal;
  };
  // Type 1 is served only with a query, offset 0 and length -1. An empty query gets the same
  // verdict as an unknown type. The last row is wrong in both type and length and still reports
  // the transform, so that check comes before the range check.
  const Case kCases[] = {
      {1, L"w=64", 0, -1, V::kServe, L""},
      {1, L"w=64", 1, -1, V::kFenBadRange, L"Incompatible size/offset for FENoD request"},
      {1, L"w=64", 0, 10, V::kFenBadRange, L"Incompatible size/offset for FENoD request"},
      {1, L"", 0, -1, V::kBadTransform, L"Invalid transform type for Get File request"},
      {2, L"w=64", 0, -1, V::kBadTransform, L"Invalid transform type for Get File request"},
      {255, L"", 0, 10, V::kBadTransform, L"Invalid transform type for Get File request"},
  };
  // Set before the loop because the source of a served request is built from it.
  m_config->setBaseUrl(L"http://fen.example/t");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " offset " << c.offset << " bytes " << c.bytes);
    // The version's size plays no part in a transformed request.
    const ZrGetFileRange range = ZrGetFileRange::decide(request(c.offset, c.bytes, c.type, c.query), 0, kStorageKey);
    EXPECT_EQ(range.verdict, c.verdict);
    EXPECT_EQ(range.refusal, c.refusal);
    if (range.isServed()) {
      EXPECT_EQ(range.source, L"http://fen.example/t?sk=file%3A%2F%2F%2Fdata%2Fab%2Fcd&w=64");
      EXPECT_EQ(range.offset, 0);
      // The length remains kToEnd, even though a version size of 0 was passed in.
      EXPECT_EQ(range.length, ZrFileMsg::kToEnd);
    }
  }
}

TEST_F(GetFileRangeTest, TheFenBaseUrlComesFromItsElementAndStaysWithoutOne) {
  EXPECT_EQ(m_config->assembleFENUrl(L"sk1", L"a=b c"), L"?sk=sk1&a=b%20c") << "unconfigured: no base";

  zrtest::LogCapture log(zrGetLogger(L"datastore.file_channel"), ZR_LOG_DEBUG2);
  configure(L"<config><fen_on_demand base_url='https://fen.example/x'/></config>");
  EXPECT_EQ(m_config->getBaseUrl(), L"https://fen.example/x");
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"FEN-on-Demand base URL: https://fen.example/x"));
  EXPECT_EQ(m_config->assembleFENUrl(L"sk1", L"q"), L"https://fen.example/x?sk=sk1&q");
  EXPECT_TRUE(
      zrtest::anyLineContains(log.lines(), L"assembleFENUrl: Full FENoD URL is https://fen.example/x?sk=sk1&q"));

  // A configuration without the element keeps the earlier URL. An element without base_url throws,
  // and that too leaves the earlier URL in place.
  configure(L"<config/>");
  EXPECT_EQ(m_config->getBaseUrl(), L"https://fen.example/x");
  EXPECT_THROW(configure(L"<config><fen_on_demand/></config>"), ZrException);
  EXPECT_EQ(m_config->getBaseUrl(), L"https://fen.example/x");
}

TEST_F(GetFileRangeTest, TheFenUrlEncodesTheKeyAndTheQueryAndCarriesNoOtherStorageKey) {
  struct Case {
    const wchar_t* key;
    const wchar_t* query;
    const wchar_t* url;
  };
  const Case kCases[] = {
      {L"a b", L"w=64", L"?sk=a%20b&w=64"},
      {L"a&sk=other", L"w=64", L"?sk=a%26sk%3Dother&w=64"},
      {L"a?b#c", L"w=1", L"?sk=a%3Fb%23c&w=1"},
      {L"100%", L"w=1", L"?sk=100%25&w=1"},
      {L"caf\u00e9-\u20ac_~.", L"n=\u00e9", L"?sk=caf%C3%A9-%E2%82%AC_~.&n=%C3%A9"},
      // The query's own separators stay; what its names and values hold is
      // encoded, and neither a nameless parameter nor a second "sk" passes.
      {L"k", L"w=1&h=a b#x", L"?sk=k&w=1&h=a%20b%23x"},
      {L"k", L"sk=evil&w=1&&=v&flag", L"?sk=k&w=1&flag"},
      {L"k", L"", L"?sk=k"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "key " << testing::PrintToString(std::wstring(c.key)));
    EXPECT_EQ(m_config->assembleFENUrl(c.key, c.query), c.url);
  }
}

struct TestChannel : ZrMessageOrigin {
  // The channel id and priority are distinct values, so the header checks below can tell that they
  // came from this origin.
  int32_t getChannelID() const override { return 17; }
  int32_t getMessagePriority() const override { return 2; }
};

template <class T>
std::unique_ptr<T> bodyOf(const ZrMessage& message) {
  // A message without a body gives null, as does a body of another type. The object is released
  // only once the cast has succeeded, so a wrong one is still destroyed.
  if (message.getBody() == nullptr) return nullptr;
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(*message.getBody());
  auto* typed = dynamic_cast<T*>(object.get());
  if (typed == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<T>(typed);
}

TEST_F(GetFileRangeTest, TheChannelsMessageFormsCarryTheirBodies) {
  const TestChannel channel;
  ZrFileMsg body = request(0, 10);
  ZrFileChanStatus status(ZrFileChanStatus::kInvalid, L"invalid offset");
  ZrFileChanStatus ok(ZrFileChanStatus::kOk, L"");
  const std::unique_ptr<ZrMessage> push = ZrFileChanMessage::makeRequest(channel, ZrFileChanMessage::kPushFile, body);
  const std::unique_ptr<ZrMessage> reply =
      ZrFileChanMessage::makeStatusReply(channel, ZrFileChanMessage::kPushFile, 41, status);
  // A transformed download's reply: the connection measures the length.
  const std::unique_ptr<ZrMessage> file =
      ZrFileChanMessage::makeFileReply(channel, ok, L"http://fen/?sk=k&q", 0, ZrFileMsg::kToEnd, 42);

  struct Case {
    // A reference, so the messages made above must outlive the table.
    const ZrMessage& message;
    const wchar_t* type;
    uint32_t flags;
    int32_t id;
    int64_t fileLength;
  };
  // The request has id 0, while replies carry the id they were given, 41 and 42. Only the file
  // reply sets kFileFollows, and its length of -1 comes from kToEnd; the other two announce no
  // file and have length 0.
  const Case kCases[] = {
      {*push, L"PushFile", 0, 0, 0},
      {*reply, L"PushFile", ZrMessageHeader::kReply, 41, 0},
      {*file, L"GetFile", ZrMessageHeader::kReply | ZrMessageHeader::kFileFollows, 42, -1},
  };
  for (const Case& c : kCases) {
    const ZrMessageHeader& header = c.message.getHeader();
    SCOPED_TRACE(testing::Message() << "id " << c.id);
    EXPECT_EQ(header.m_strType, c.type);
    EXPECT_EQ(header.m_flags, c.flags);
    EXPECT_EQ(header.m_msgID, c.id);
    EXPECT_EQ(header.m_channelID, 17);
    // The header status is 0 even for the reply that refuses a request; the refusal travels in the
    // body, which is read back below.
    EXPECT_EQ(header.m_iStatus, 0);
    EXPECT_EQ(header.m_strStatus, L"");
    EXPECT_EQ(header.m_cbFile, c.fileLength);
    EXPECT_EQ(c.message.getPriority(), 2);
  }
  const std::unique_ptr<ZrFileMsg> sent = bodyOf<ZrFileMsg>(*push);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->getBytesRequested(), 10);
  const std::unique_ptr<ZrFileChanStatus> answered = bodyOf<ZrFileChanStatus>(*reply);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->getStatus(), ZrFileChanStatus::kInvalid);
  EXPECT_EQ(answered->getDescrip(), L"invalid offset");
  const std::unique_ptr<ZrFileChanStatus> fileStatus = bodyOf<ZrFileChanStatus>(*file);
  ASSERT_TRUE(fileStatus);
  EXPECT_EQ(fileStatus->getStatus(), ZrFileChanStatus::kOk);
  // The URL handed to makeFileReply comes back unchanged as the file key of the message.
  EXPECT_EQ(file->getFileKey(), L"http://fen/?sk=k&q");
}

}  // namespace
}  // namespace zrgetfilerange_test
