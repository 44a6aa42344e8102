#include "message/zrmessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "buf/zrbuf.h"
#include "log/zrlog.h"
#include "message/zrmessageexception.h"
#include "message/zrmessageobjecttypes.h"
#include "message/zrmessageorigin.h"
#include "message/zrstoredfilesizer.h"
#include "object/zrframeworkobjecttypes.h"
#include "object/zrversion.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordversion.h"
#include "test_support/zrcapturingappender.h"

namespace zrmessage_test {
namespace {

using Bytes = std::vector<uint8_t>;

struct TestChannel : ZrMessageOrigin {
  TestChannel(int32_t id, int32_t priority) : id(id), priority(priority) {}
  int32_t getChannelID() const override { return id; }
  int32_t getMessagePriority() const override { return priority; }
  int32_t id;
  int32_t priority;
};

Bytes written(const ZrMessage& message) {
  ZrBuf buf(7, true);
  {
    ZrBufPosition w(buf);
    message.write(w);
  }
  ZrBufPosition r(buf);
  Bytes out(r.remaining());
  ZrBuf::readSome(r, out.data(), out.size());
  return out;
}

Bytes recordBytes(const ZrRecord& record) {
  const auto& buf = *record.buffer();
  return Bytes(buf.data(), buf.data() + buf.size());
}

// The packed record of a version: a body of a registered type with fields.
Bytes versionRecord() {
  ZrVersion version(5, 2, 1, 77, 20240101);
  ZrRecord record;
  version.save(record);
  record.pack();
  return recordBytes(record);
}

void append(Bytes& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

void appendString(Bytes& out, const std::string& text) {
  out.push_back(uint8_t(text.size()));  // tests keep texts below 253 bytes
  out.insert(out.end(), text.begin(), text.end());
}

// A header written field by field after the documented layout, so that
// tests can break any part of it; the body follows it.
struct RawMessage {
  uint16_t tag = 0x5A52;
  uint8_t major = 5;
  uint8_t minor = 2;
  int headerSizeDelta = 0;           // added to the true header size
  std::optional<uint16_t> cbHeader;  // replaces it when set
  std::optional<uint32_t> cbRecord;  // the body's size when unset
  uint64_t cbFile = 0;
  uint32_t channel = 7;
  uint32_t msgId = 9;
  uint32_t flags = 0;
  std::string type = "Test";
  uint32_t status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, Bytes>> options;
  Bytes padding;  // bytes after the options, inside the header
  Bytes body = versionRecord();

  Bytes encode() const {
    Bytes rest;
    append(rest, channel, 4);
    append(rest, msgId, 4);
    append(rest, 1, 2);
    append(rest, flags, 4);
    appendString(rest, type);
    append(rest, status, 4);
    appendString(rest, statusText);
    append(rest, options.size(), 2);
    for (const auto& [name, value] : options) {
      appendString(rest, name);
      append(rest, value.size(), 4);
      rest.insert(rest.end(), value.begin(), value.end());
    }
    rest.insert(rest.end(), padding.begin(), padding.end());
    Bytes out;
    append(out, tag, 2);
    out.push_back(major);
    out.push_back(minor);
    append(out, cbHeader.value_or(uint16_t(int(18 + rest.size()) + headerSizeDelta)), 2);
    append(out, cbRecord.value_or(uint32_t(body.size())), 4);
    append(out, cbFile, 8);
    out.insert(out.end(), rest.begin(), rest.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

std::wstring describe(const ZrMessage& message) {
  std::wostringstream os;
  os << message.getHeader() << L" body=";
  if (const ZrRecord* body = message.getBody()) {
    for (uint8_t b : recordBytes(*body)) os << int(b) << L',';
  } else {
    os << L"none";
  }
  return os.str();
}

struct Outcome {
  std::vector<std::wstring> messages;  // describe() of each complete message
  bool threw = false;
  std::wstring errorType;
  std::wstring errorText;
  bool versionMismatch = false;
  bool waiting = false;  // bytes left over without an error
};

// Feeds the bytes in pieces of the given size to one reused message, as a
// connection does, reading every message that completes.
Outcome readStream(const Bytes& bytes, size_t piece, uint32_t chunkSize = 32768) {
  Outcome out;
  ZrBuf buf(chunkSize, false);
  ZrBufPosition w(buf);
  ZrBufPosition r(buf);
  ZrMessage message;
  try {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      ZrBuf::writeBytes(w, bytes.data() + at, std::min(piece, bytes.size() - at));
      for (;;) {
        message.read(r);
        if (!message.isComplete()) break;
        out.messages.push_back(describe(message));
        message.reset();
      }
    }
    out.waiting = r.remaining() > 0 || message.getHeader().isTagRead();
  } catch (const ZrMessageException& e) {
    out.threw = true;
    out.errorType = e.typeName();
    out.errorText = e.getText();
    out.versionMismatch = e.isVersionMismatch();
  } catch (const ZrException& e) {
    out.threw = true;
    out.errorType = e.typeName();
    out.errorText = e.message();
  }
  return out;
}

class FakeSizer : public ZrStoredFileSizer {
 public:
  struct Error : ZrException {
    Error(int32_t status, std::wstring text) : ZrException(L"ZrStorageException", std::move(text)), status(status) {}
    int32_t status;
  };

  int32_t getStoredFileSize(const std::wstring& key, int64_t& size) override {
    ++lookups;
    auto it = files.find(key);
    if (it == files.end()) return 3;
    size = it->second;
    return 0;
  }
  void throwStorageError(int32_t status, const std::wstring& text) override { throw Error(status, text); }

  std::map<std::wstring, int64_t> files{{L"!3_10", 10}, {L"!3_big", int64_t(1) << 40}};
  int lookups = 0;
};

class BrokenSizer : public FakeSizer {
 public:
  int32_t getStoredFileSize(const std::wstring&, int64_t&) override { return 5; }
};

class ZrMessageTest : public testing::Test {
 protected:
  void SetUp() override {
    ZrRecordVersion::resetToBuiltIn();
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    m_previous = ZrStoredFileSizer::install(&m_sizer);
  }
  void TearDown() override { ZrStoredFileSizer::install(m_previous); }

  FakeSizer m_sizer;
  ZrStoredFileSizer* m_previous = nullptr;
};

TEST_F(ZrMessageTest, ConstructorsFillHeaderBodyAndPriorityFromTheChannel) {
  const TestChannel channel(12, 2);
  ZrVersion version(1, 2, 3, 4, 5);

  ZrMessage request(channel, version, L"zr.hello", 0, 0);
  const ZrMessageHeader& h = request.getHeader();
  EXPECT_EQ(h.m_channelID, 12);
  EXPECT_EQ(h.m_strType, L"zr.hello");
  EXPECT_EQ(h.m_flags, 0u);
  EXPECT_EQ(h.m_iStatus, 0);
  EXPECT_EQ(h.m_strStatus, L"");
  EXPECT_EQ(h.m_cbHeader, h.computeSize());
  EXPECT_EQ(request.getPriority(), 2);
  ASSERT_NE(request.getBody(), nullptr);
  EXPECT_EQ(request.getBody()->getObjectType().getName(), L"ZrVersion");
  EXPECT_EQ(h.m_cbRecord, request.getBody()->buffer()->size());

  ZrMessage reply(channel, L"zr.auth", ZrMessageHeader::kReply, 41, 2, L"wrong password");
  EXPECT_EQ(reply.getHeader().m_msgID, 41);
  EXPECT_EQ(reply.getHeader().m_iStatus, 2);
  EXPECT_EQ(reply.getHeader().m_strStatus, L"wrong password");
  ASSERT_NE(reply.getBody(), nullptr);
  EXPECT_EQ(reply.getBody()->getObjectType().getName(), L"ZrEmptyMessage");
  EXPECT_EQ(reply.getHeader().m_cbRecord, reply.getBody()->buffer()->size());

  ZrMessage file(channel, version, L"!3_10", 2, 8, 17);
  EXPECT_EQ(file.getHeader().m_strType, L"GetFile");
  EXPECT_EQ(file.getHeader().m_flags, 3u);
  EXPECT_EQ(file.getHeader().m_msgID, 17);
  EXPECT_EQ(file.getHeader().m_cbFile, 8);
  EXPECT_EQ(file.getFileKey(), L"!3_10");
  EXPECT_EQ(file.getFileOffset(), 2);
}

TEST_F(ZrMessageTest, WrittenMessagesReadBackAsThemselvesByteForByte) {
  const TestChannel channel(3, 1);
  ZrVersion version(5, 2, 9, 1234, 20240607);
  ZrMessage request(channel, version, L"Stat\u00e9 \U0001F600", 0, -7);
  ZrMessage reply(channel, L"zr.createchannel", ZrMessageHeader::kReply, 8, -1, L"refus\u00e9");
  ZrMessage file(channel, version, L"!3_big", 100, 5000, 9);
  for (const ZrMessage* original : {&request, &reply, &file}) {
    const Bytes once = written(*original);
    // Headers across chunks, and in one piece.
    for (const uint32_t chunk : {7u, 32768u}) {
      ZrBuf buf(chunk, false);
      ZrBufPosition w(buf);
      ZrBufPosition r(buf);
      ZrBuf::writeBytes(w, once.data(), once.size());
      ZrMessage copy;
      copy.read(r);
      ASSERT_TRUE(copy.isComplete());
      EXPECT_EQ(r.remaining(), 0u);
      EXPECT_EQ(describe(copy), describe(*original));
      EXPECT_EQ(written(copy), once);
    }
  }
}

TEST_F(ZrMessageTest, AStreamInAnyPiecesGivesTheSameMessages) {
  Bytes stream = written(ZrMessage(TestChannel(1, 1), L"zr.heartbeat", 0, 5, 0, L""));
  RawMessage withOptions;
  withOptions.options = {{"trace", {1, 2, 3}}, {"", {}}};
  RawMessage noBody;
  noBody.body.clear();
  noBody.type.clear();
  RawMessage fileReply;
  fileReply.flags = 3;
  fileReply.cbFile = 123456;
  fileReply.minor = 7;
  for (const RawMessage* raw : {&withOptions, &noBody, &fileReply}) {
    const Bytes b = raw->encode();
    stream.insert(stream.end(), b.begin(), b.end());
  }
  const Outcome whole = readStream(stream, stream.size());
  ASSERT_FALSE(whole.threw) << whole.errorText;
  ASSERT_EQ(whole.messages.size(), 4u);
  EXPECT_FALSE(whole.waiting);
  for (size_t piece : {size_t(1), size_t(2), size_t(17)}) {
    for (uint32_t chunk : {1u, 7u, 32768u}) {
      const Outcome pieces = readStream(stream, piece, chunk);
      EXPECT_FALSE(pieces.threw) << piece << "/" << chunk << ": " << pieces.errorText;
      EXPECT_EQ(pieces.messages, whole.messages) << piece << "/" << chunk;
    }
  }
  // A message cut short is waited for, not refused.
  const Outcome cut = readStream(Bytes(stream.begin(), stream.end() - 1), 1);
  EXPECT_FALSE(cut.threw);
  EXPECT_EQ(cut.messages.size(), 3u);
  EXPECT_TRUE(cut.waiting);
}

TEST_F(ZrMessageTest, HeaderAndBodyChecksRefuseBadFramingAndTakeGoodInput) {
  struct Case {
    const char* name;
    RawMessage raw;
    size_t keep = SIZE_MAX;          // bytes fed, from the start
    const wchar_t* error = nullptr;  // the refusal's text; null when taken
    const wchar_t* errorType = L"ZrMessageException";
    bool versionMismatch = false;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto edit) -> Case& {
    Case c;
    c.name = name;
    edit(c.raw);
    cases.push_back(std::move(c));
    return cases.back();
  };
  add("good", [](RawMessage&) {});
  add("newer minor", [](RawMessage& r) { r.minor = 7; });
  add("older minor", [](RawMessage& r) { r.minor = 0; });
  add("two options", [](RawMessage& r) { r.options = {{"a", {9, 9}}, {"bb", Bytes(300, 1)}}; });
  add("no body", [](RawMessage& r) { r.body.clear(); });
  add("empty texts", [](RawMessage& r) { r.type.clear(); });
  add("largest file", [](RawMessage& r) {
    r.flags = 3;
    r.cbFile = uint64_t(ZrMessageHeader::kMaxFileSize);
  });
  add("bad tag", [](RawMessage& r) { r.tag = 0x5A53; }).error =
      L"Message header tag mismatch; received 23123, expected 23122";
  Case& older = add("older major", [](RawMessage& r) {
    r.major = 4;
    r.minor = 9;
  });
  older.error = L"Received message header version 4.9 is incompatible with required version 5.2";
  older.versionMismatch = true;
  older.keep = 4;  // the tag and version alone are enough to tell
  Case& newer = add("newer major", [](RawMessage& r) { r.major = 6; });
  newer.error = L"Received message header version 6.2 is incompatible with required version 5.2";
  newer.versionMismatch = true;
  Case& tiny = add("header below the lead", [](RawMessage& r) { r.cbHeader = 17; });
  tiny.error = L"Message header size 17 is smaller than its fixed part of 38 bytes";
  tiny.keep = 18;  // refused at once, not waited for
  add("header below the fixed part", [](RawMessage& r) { r.cbHeader = 37; }).error =
      L"Message header size 37 is smaller than its fixed part of 38 bytes";
  add("header shorter than its fields", [](RawMessage& r) { r.headerSizeDelta = -1; }).error =
      L"Message header fields run past its size of 43 bytes";
  add("header longer than its fields", [](RawMessage& r) {
    r.padding = {0, 0, 0};
  }).error = L"Message header fields take 44 bytes, its size says 47";
  add("option past the header", [](RawMessage& r) {
    r.options = {{"a", {1, 2, 3, 4}}};
    r.headerSizeDelta = -2;
  }).error = L"Message header fields run past its size of 52 bytes";
  add("record too large", [](RawMessage& r) { r.cbRecord = ZrMessageHeader::kMaxRecordSize + 1; }).error =
      L"Message record size 268435457 exceeds the limit of 268435456 bytes";
  add("record too small", [](RawMessage& r) { r.cbRecord = 12; }).error =
      L"Message record size 12 is smaller than a record header of 13 bytes";
  add("file too large", [](RawMessage& r) { r.cbFile = uint64_t(ZrMessageHeader::kMaxFileSize) + 1; }).error =
      L"Message file size 1125899906842625 exceeds the limit of 1125899906842624 bytes";
  add("file size -1", [](RawMessage& r) { r.cbFile = ~uint64_t(0); }).error =
      L"Message file size 18446744073709551615 exceeds the limit of 1125899906842624 bytes";
  Case& shorter = add("body shorter than its record", [](RawMessage& r) {
    r.cbRecord = uint32_t(r.body.size()) - 1;
    r.body.push_back(0);  // the next message would start one byte late
  });
  shorter.error = L"";  // text checked below
  Case& garbage = add("body not a record", [](RawMessage& r) {
    Bytes body(20, 0xAB);
    body[0] = body[1] = body[2] = 0;
    body[3] = 20;
    r.body = body;
  });
  garbage.error = L"";
  garbage.errorType = L"ZrRecordException";

  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.raw.encode();
    if (c.keep < bytes.size()) bytes.resize(c.keep);
    const Outcome whole = readStream(bytes, bytes.size());
    const Outcome single = readStream(bytes, 1);
    EXPECT_EQ(single.messages, whole.messages);
    EXPECT_EQ(single.errorText, whole.errorText);
    if (!whole.threw) {
      ++taken;
      EXPECT_EQ(c.error, nullptr);
      ASSERT_EQ(whole.messages.size(), 1u);
      EXPECT_FALSE(whole.waiting);
      continue;
    }
    ++refused;
    ASSERT_NE(c.error, nullptr) << whole.errorText;
    EXPECT_EQ(whole.errorType, c.errorType);
    if (*c.error) {
      EXPECT_EQ(whole.errorText, c.error);
    }
    EXPECT_EQ(whole.versionMismatch, c.versionMismatch);
    EXPECT_TRUE(whole.messages.empty());
  }
  EXPECT_EQ(taken, 7);
  EXPECT_EQ(refused, int(cases.size()) - 7);
}

TEST_F(ZrMessageTest, TakenHeadersHoldWhatWasSent) {
  RawMessage raw;
  raw.options = {{"x", {1, 2}}, {"y", Bytes(70, 5)}};
  raw.channel = 0xFFFFFFFF;
  raw.msgId = 0xFFFFFFF0;
  raw.status = 0xFFFFFFFE;
  raw.statusText = "late";
  raw.minor = 9;
  Bytes stream = raw.encode();
  RawMessage empty;
  empty.body.clear();
  empty.type.clear();
  const Bytes second = empty.encode();
  stream.insert(stream.end(), second.begin(), second.end());

  ZrBuf buf(32768, false);
  ZrBufPosition w(buf);
  ZrBufPosition r(buf);
  ZrBuf::writeBytes(w, stream.data(), stream.size());
  ZrMessage message;
  message.read(r);
  ASSERT_TRUE(message.isComplete());
  const ZrMessageHeader& h = message.getHeader();
  EXPECT_EQ(h.m_version.getMajor(), 5);
  EXPECT_EQ(h.m_version.getMinor(), 9);
  EXPECT_EQ(h.m_channelID, -1);
  EXPECT_EQ(h.m_msgID, -16);
  EXPECT_EQ(h.m_iStatus, -2);
  EXPECT_EQ(h.m_strType, L"Test");
  EXPECT_EQ(h.m_strStatus, L"late");
  EXPECT_EQ(h.m_iOptCount, 2);
  EXPECT_EQ(h.m_cbHeader, 38 + 5 + 5 + (2 + 4 + 2) + (2 + 4 + 70));
  ASSERT_NE(message.getBody(), nullptr);
  EXPECT_EQ(recordBytes(*message.getBody()), versionRecord());
  // Written back, the options are gone and the header shrinks to its fields.
  EXPECT_EQ(written(message).size(), size_t(38 + 5 + 5) + versionRecord().size());

  message.reset();
  message.read(r);
  ASSERT_TRUE(message.isComplete());
  EXPECT_EQ(message.getBody(), nullptr);
  EXPECT_EQ(message.getHeader().m_cbHeader, 38 + 1 + 1);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST_F(ZrMessageTest, BodyLongerThanTheHeaderSaysIsRefusedWithItsSizes) {
  RawMessage raw;
  const uint32_t size = uint32_t(raw.body.size());
  raw.cbRecord = size + 1;
  raw.body.push_back(0);
  const Outcome out = readStream(raw.encode(), 1);
  EXPECT_TRUE(out.threw);
  EXPECT_EQ(out.errorText, L"Message body record of " + std::to_wstring(size) +
                               L" bytes does not match the record size " + std::to_wstring(size + 1) +
                               L" of its header");
}

TEST_F(ZrMessageTest, FileReplySizingTakesRangesWithinTheStoredFile) {
  struct Case {
    const wchar_t* key;
    int64_t offset;
    int64_t count;
    int64_t cbFile;                  // when taken
    const wchar_t* error = nullptr;  // exception text when refused
    int32_t storageStatus = 0;       // a storage error's status
  };
  const Case cases[] = {
      {L"!3_10", 0, -1, -1},
      {L"!nowhere", 0, -1, -1},  // an unknown size is not looked up
      {L"!3_10", 0, 10, 10},
      {L"!3_10", 4, 6, 6},
      {L"!3_10", 10, 0, 0},
      {L"!3_10", 0, 11, 0, L"Requested byte count 11 greater than size on disk 10"},
      {L"!3_10", 5, 6, 0, L"Requested byte count 6 at offset 5 runs past size on disk 10"},
      {L"!3_10", 11, 0, 0, L"Requested byte count 0 at offset 11 runs past size on disk 10"},
      {L"!3_10", 0, -2, 0, L"Requested byte count -2 is negative"},
      {L"!3_10", -1, 4, 0, L"Requested byte offset -1 is negative"},
      {L"!nowhere", 0, 4, 0, L"file not found", 3},
  };
  const TestChannel channel(2, 1);
  ZrVersion body;
  zrtest::LogCapture capture(zrGetLogger(L"framework.message"), ZR_LOG_ERROR);
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
    const int lookupsBefore = m_sizer.lookups;
    try {
      ZrMessage reply(channel, body, c.key, c.offset, c.count, 4);
      ++taken;
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(reply.getHeader().m_cbFile, c.cbFile);
      EXPECT_EQ(m_sizer.lookups, lookupsBefore + (c.count == -1 ? 0 : 1));
    } catch (const FakeSizer::Error& e) {
      ++refused;
      ASSERT_NE(c.error, nullptr);
      EXPECT_EQ(e.message(), c.error);
      EXPECT_EQ(e.status, c.storageStatus);
    } catch (const ZrIoException& e) {
      ++refused;
      ASSERT_NE(c.error, nullptr);
      EXPECT_EQ(e.message(), c.error);
      EXPECT_EQ(c.storageStatus, 0);
    }
  }
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(refused, 6);
  // A byte count past the file is logged with its source position.
  const std::vector<std::wstring> lines = capture.messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::wstring& line) {
    return line.starts_with(L"zrmessage.cpp:") &&
           line.ends_with(L" Requested byte count 11 greater than size on disk 10");
  }));

  BrokenSizer broken;
  ZrStoredFileSizer::install(&broken);
  try {
    ZrMessage reply(channel, body, L"!3_10", 0, 1, 4);
    ADD_FAILURE() << "a failed lookup built a reply";
  } catch (const FakeSizer::Error& e) {
    EXPECT_EQ(e.status, 5);
    EXPECT_EQ(e.message(), L"invalid key");
  }
  ZrStoredFileSizer::install(nullptr);
  EXPECT_THROW(ZrMessage(channel, body, L"!3_10", 0, 1, 4), ZrIoException);
  // Without a size the connection fills in later, nothing is looked up.
  ZrMessage unknown(channel, body, L"!3_10", 0, -1, 4);
  EXPECT_EQ(unknown.getHeader().m_cbFile, -1);
  EXPECT_THROW(written(unknown), ZrMessageException);
}

TEST_F(ZrMessageTest, BodyCanBeCopiedReleasedAndResetAndAMissingBodyIsNotWritten) {
  ZrVersion version(5, 2, 0, 1, 2);
  ZrMessage message(TestChannel(1, 0), version, L"zr.hello", 0, 3);
  const Bytes body = recordBytes(*message.getBody());
  const std::unique_ptr<ZrRecord> copy = message.copyBody();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(recordBytes(*copy), body);
  EXPECT_NE(message.getBody(), nullptr);

  const ZrMessageHeader before = message.getHeader();
  const std::unique_ptr<ZrRecord> taken = message.releaseRecord();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(recordBytes(*taken), body);
  EXPECT_EQ(message.getBody(), nullptr);
  EXPECT_EQ(message.copyBody(), nullptr);
  EXPECT_EQ(message.releaseRecord(), nullptr);
  EXPECT_EQ(message.getHeader().m_cbRecord, before.m_cbRecord);
  // The header still announces the body: writing it now would break the
  // stream, so nothing is written.
  ZrBuf buf(64, true);
  ZrBufPosition w(buf);
  EXPECT_THROW(message.write(w), ZrMessageException);
  EXPECT_EQ(buf.dataSize(), 0u);

  message.reset();
  EXPECT_EQ(message.getPriority(), ZrMessage::kDefaultPriority);
  EXPECT_FALSE(message.isBodyRead());
  EXPECT_EQ(message.getHeader().m_strType, L"MSG_TYPE_UNINITIALIZED");
}

}  // namespace
}  // namespace zrmessage_test
