#include "message/zrmessageheader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "message/zrmessage.h"
#include "message/zrmessageexception.h"
#include "message/zrmessageobjecttypes.h"
#include "message/zrmessageorigin.h"
#include "record/zrrecordversion.h"

namespace zrmessageheader_test {
namespace {

using Bytes = std::vector<uint8_t>;

struct TestChannel : ZrMessageOrigin {
  explicit TestChannel(int32_t id) : id(id) {}
  int32_t getChannelID() const override { return id; }
  int32_t getMessagePriority() const override { return 1; }
  int32_t id;
};

template <class T>
Bytes writtenBytes(const T& item) {
  ZrBuf buf(5, true);  // small chunks: fields straddle chunk boundaries
  {
    ZrBufPosition w(buf);
    item.write(w);
  }
  ZrBufPosition r(buf);
  Bytes out(r.remaining());
  ZrBuf::readSome(r, out.data(), out.size());
  return out;
}

Bytes be(uint64_t value, int width) {
  Bytes out(width);
  for (int i = width - 1; i >= 0; --i, value >>= 8) out[i] = uint8_t(value);
  return out;
}

std::wstring dump(const ZrMessageHeader& header) {
  std::wostringstream os;
  os << header;
  return os.str();
}

class ZrMessageHeaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ZrRecordVersion::resetToBuiltIn();
    zrRegisterMessageObjectTypes();
  }
};

TEST_F(ZrMessageHeaderTest, EachFieldLiesAtItsOffsetWithItsWidthBigEndian) {
  ZrMessage message(TestChannel(0x01020304), L"abc", ZrMessageHeader::kReply | ZrMessageHeader::kFileFollows, -2, -5,
                    L"xy");
  ZrMessageHeader& h = message.getHeader();
  h.m_cbRecord = 0x01223344;
  h.m_cbFile = 0x0001020304050607;
  const Bytes bytes = writtenBytes(h);

  struct Field {
    const char* name;
    size_t offset;
    Bytes expected;
  };
  const Field fields[] = {
      {"tag", 0, {0x5A, 0x52}},
      {"major", 2, {0x05}},
      {"minor", 3, {0x02}},
      {"m_cbHeader", 4, {0x00, 45}},  // 38 + (1 + 3) + (1 + 2)
      {"m_cbRecord", 6, {0x01, 0x22, 0x33, 0x44}},
      {"m_cbFile", 10, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
      {"m_channelID", 18, {0x01, 0x02, 0x03, 0x04}},
      {"m_msgID", 22, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"m_iSequence", 26, {0x00, 0x01}},
      {"m_flags", 28, {0x00, 0x00, 0x00, 0x03}},
      {"m_strType", 32, {0x03, 'a', 'b', 'c'}},
      {"m_iStatus", 36, {0xFF, 0xFF, 0xFF, 0xFB}},
      {"m_strStatus", 40, {0x02, 'x', 'y'}},
      {"m_iOptCount", 43, {0x00, 0x00}},
  };
  ASSERT_EQ(bytes.size(), 45u);
  size_t covered = 0;
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.offset, covered) << "fields follow each other without gaps";
    ASSERT_LE(f.offset + f.expected.size(), bytes.size());
    EXPECT_EQ(Bytes(bytes.begin() + f.offset, bytes.begin() + f.offset + f.expected.size()), f.expected);
    covered = f.offset + f.expected.size();
  }
  EXPECT_EQ(covered, bytes.size());
  EXPECT_EQ(h.m_cbHeader, 45);
  EXPECT_EQ(h.computeSize(), 45u);
  // The named offsets are those of the layout.
  EXPECT_EQ(ZrMessageHeader::kHeaderSizeAt, 4u);
  EXPECT_EQ(ZrMessageHeader::kRecordSizeAt, 6u);
  EXPECT_EQ(ZrMessageHeader::kFileSizeAt, 10u);
  EXPECT_EQ(ZrMessageHeader::kMsgIdAt, 22u);
  EXPECT_EQ(ZrMessageHeader::kSequenceAt, 26u);
  EXPECT_EQ(ZrMessageHeader::kFlagsAt, 28u);
  EXPECT_EQ(ZrMessageHeader::kTypeAt, 32u);
}

TEST_F(ZrMessageHeaderTest, HeartbeatRequestHasTheDocumentedBytes) {
  ZrMessage heartbeat(TestChannel(0), L"zr.heartbeat", 0, 5, 0, L"");
  const Bytes all = writtenBytes(heartbeat);
  const uint32_t cbRecord = heartbeat.getHeader().m_cbRecord;
  ASSERT_GT(cbRecord, 0u);
  Bytes expected = {0x5A, 0x52, 0x05, 0x02, 0x00, 0x34};
  for (uint8_t b : be(cbRecord, 4)) expected.push_back(b);
  for (int i = 0; i < 8; ++i) expected.push_back(0);
  for (uint8_t b : {0, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 0, 0, 0}) expected.push_back(b);
  expected.push_back(0x0C);
  for (char c : std::string("zr.heartbeat")) expected.push_back(uint8_t(c));
  for (uint8_t b : {0, 0, 0, 0, 0, 0, 0}) expected.push_back(b);
  ASSERT_EQ(expected.size(), 52u);
  ASSERT_EQ(all.size(), 52u + cbRecord);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 52), expected);
  EXPECT_EQ(heartbeat.getHeader().m_cbHeader, 52);
}

TEST_F(ZrMessageHeaderTest, DumpNamesEveryFieldWithIdsAndStatusUnsigned) {
  ZrMessageHeader fresh;
  EXPECT_EQ(dump(fresh),
            L" [otype='ZrMessageHeader.ZrMessage' m_version='5.2' m_channelID='4294967295' m_msgID='0'"
            L" m_cbHeader='0' m_cbRecord='0' m_cbFile='0' m_iSequence='1' m_flags='0'"
            L" m_strType='MSG_TYPE_UNINITIALIZED' m_iStatus='0' m_strStatus='ERR_DESC_UNINITIALIZED'"
            L" m_iOptCount='0']");

  ZrMessageHeader h;
  h.set(3, L"zr.auth", ZrMessageHeader::kReply, -3, -1, L"no such user");
  h.m_cbRecord = 120;
  h.m_cbFile = -1;
  EXPECT_EQ(dump(h),
            L" [otype='ZrMessageHeader.ZrMessage' m_version='5.2' m_channelID='3' m_msgID='4294967293'"
            L" m_cbHeader='59' m_cbRecord='120' m_cbFile='-1' m_iSequence='1' m_flags='1'"
            L" m_strType='zr.auth' m_iStatus='4294967295' m_strStatus='no such user' m_iOptCount='0']");
}

TEST_F(ZrMessageHeaderTest, ResetRestoresTheInitialState) {
  ZrMessageHeader h;
  h.set(4, L"x", 1, 2, 3, L"y");
  h.m_cbRecord = 9;
  h.m_iOptCount = 2;
  h.reset();
  EXPECT_EQ(dump(h), dump(ZrMessageHeader()));
  EXPECT_FALSE(h.isTagRead() || h.isVersionRead() || h.isSizesRead() || h.isRestRead());
  EXPECT_EQ(h.m_tag, 0x5A52);
}

TEST_F(ZrMessageHeaderTest, ExceptionCarriesCodeTwoAndItsText) {
  const ZrMessageException framing(L"bad bytes");
  EXPECT_EQ(framing.typeName(), L"ZrMessageException");
  EXPECT_EQ(framing.getCode(), 2);
  EXPECT_EQ(framing.getText(), L"bad bytes");
  EXPECT_EQ(framing.message(), L"2 (bad bytes)");
  EXPECT_FALSE(framing.isVersionMismatch());
  EXPECT_TRUE(ZrMessageException(L"v", ZrMessageException::Kind::kVersionMismatch).isVersionMismatch());
}

TEST_F(ZrMessageHeaderTest, TextsThatCannotBeFramedAreRefusedBeforeAnythingIsWritten) {
  const std::wstring longest(ZrMessageHeader::kMaxHeaderSize - ZrMessageHeader::kFixedSize - 1 - 3, L'a');
  ZrMessageHeader h;
  h.set(1, longest, 0, 1, 0, L"");
  EXPECT_EQ(h.m_cbHeader, ZrMessageHeader::kMaxHeaderSize);
  EXPECT_EQ(writtenBytes(h).size(), ZrMessageHeader::kMaxHeaderSize);

  EXPECT_THROW(h.set(1, longest + L"a", 0, 1, 0, L""), ZrMessageException);
  // A text changed after set is measured again when written.
  h.m_strStatus = L"z";
  ZrBuf buf(64, true);
  ZrBufPosition w(buf);
  EXPECT_THROW(h.write(w), ZrMessageException);
  EXPECT_EQ(buf.dataSize(), 0u);
  // So are sizes the reader would refuse, and a file size not yet known.
  struct Case {
    uint32_t cbRecord;
    int64_t cbFile;
    bool written;
  };
  const Case cases[] = {
      {0, 0, true},
      {ZrMessageHeader::kMaxRecordSize, ZrMessageHeader::kMaxFileSize, true},
      {ZrMessageHeader::kMaxRecordSize + 1, 0, false},
      {ZrMessageHeader::kMinRecordSize - 1, 0, false},
      {0, ZrMessageHeader::kMaxFileSize + 1, false},
      {0, -1, false},
  };
  int written = 0, refused = 0;
  for (const Case& c : cases) {
    ZrMessageHeader sized;
    sized.set(1, L"t", 0, 1, 0, L"");
    sized.m_cbRecord = c.cbRecord;
    sized.m_cbFile = c.cbFile;
    ZrBuf out(64, true);
    ZrBufPosition at(out);
    try {
      sized.write(at);
      ++written;
      EXPECT_TRUE(c.written) << c.cbRecord << " " << c.cbFile;
      EXPECT_EQ(out.dataSize(), 41u);
    } catch (const ZrMessageException&) {
      ++refused;
      EXPECT_FALSE(c.written) << c.cbRecord << " " << c.cbFile;
      EXPECT_EQ(out.dataSize(), 0u);
    }
  }
  EXPECT_EQ(written, 2);
  EXPECT_EQ(refused, 4);
}

}  // namespace
}  // namespace zrmessageheader_test
