// The output side of a connection: the priority queues, writing across
// partial sends, file replies streamed from storage, the read check, the
// write watchdog and the bandwidth throttle.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buf/zrbuf.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "message/zrmessageobjecttypes.h"
#include "message/zrstoredfilesizer.h"
#include "object/zrframeworkobjecttypes.h"
#include "platform/zrmutex.h"
#include "protocol/zrbandwidththrottle.h"
#include "protocol/zrconnection.h"
#include "protocol/zrfakeconnection.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrstoragetxn.h"
#include "protocol/zrstoredfilereader.h"
#include "protocol/zruploadthrottlesettings.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"

namespace zrconnectionoutput_test {
namespace {

using zrtest::SocketFakeConnection;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kUnlimited = SocketFakeConnection::kUnlimited;

// Stored files in memory, with faults to order.
class MemoryStorage : public ZrStoredFileReader, public ZrStoredFileSizer {
 public:
  struct Faults {
    int32_t openStatus = 0;        // non-zero: createReadTxn answers it
    int failAtRead = 0;            // the nth read (from 1) answers -1
    uint64_t endsAt = kUnlimited;  // reads see the file only up to here
    int64_t claimsExtra = 0;       // reads report this many bytes more than they stored
    bool sizeUnknown = false;      // the transaction cannot tell its size
  };

  class Txn : public ZrStorageTxn {
   public:
    Txn(MemoryStorage& storage, const Bytes& data, uint64_t at) : m_storage(storage), m_data(data), m_at(at) {}
    int64_t getSize() override {
      return m_storage.m_faults.sizeUnknown ? -1 : static_cast<int64_t>(m_data.size() - m_at);
    }
    int64_t read(ZrBufPosition& to, size_t n) override {
      m_storage.m_reads.push_back(n);
      if (++m_count == m_storage.m_faults.failAtRead) return -1;
      const uint64_t end = std::min<uint64_t>(m_data.size(), m_storage.m_faults.endsAt);
      const size_t k = m_at < end ? static_cast<size_t>(std::min<uint64_t>(n, end - m_at)) : 0;
      if (k > 0) ZrBuf::writeBytes(to, m_data.data() + m_at, k);
      m_at += k;
      return static_cast<int64_t>(k) + m_storage.m_faults.claimsExtra;
    }

   private:
    MemoryStorage& m_storage;
    const Bytes& m_data;
    uint64_t m_at;
    int m_count = 0;
  };

  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrStorageTxn>& txn) override {
    if (m_faults.openStatus != 0) return m_faults.openStatus;
    auto it = m_files.find(key);
    if (it == m_files.end()) return 3;
    txn = std::make_unique<Txn>(*this, it->second, static_cast<uint64_t>(offset));
    return 0;
  }
  int32_t getStoredFileSize(const std::wstring& key, int64_t& size) override {
    auto it = m_files.find(key);
    if (it == m_files.end()) return 3;
    size = static_cast<int64_t>(it->second.size());
    return 0;
  }
  void throwStorageError(int32_t /*status*/, const std::wstring& text) override { throw ZrIoException(text); }

  std::map<std::wstring, Bytes> m_files;
  Faults m_faults;
  std::vector<size_t> m_reads;  // the count asked of each read
};

// Records the progress and i/o error events as they are posted.
class EventLog : public ZrPlatformEventListener {
 public:
  EventLog() { startListening(); }
  struct Progress {
    std::wstring key;
    uint64_t buffered;
    int64_t expected;
    bool operator==(const Progress&) const = default;
  };
  ~EventLog() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    ZrMutexLock lock(m_mutex);
    if (auto* p = dynamic_cast<ZrFileProgressEvent*>(event)) {
      m_progress.push_back({p->m_fileKey, p->m_bytesBuffered, p->m_expectedSize});
    }
    if (auto* e = dynamic_cast<ZrConnectionIOErrorEvent*>(event)) m_ioErrors.push_back(e->m_fileKey);
    return false;
  }
  void handle(ZrPlatformEvent*) override {}

  ZrMutex m_mutex;
  std::vector<Progress> m_progress;
  std::vector<std::wstring> m_ioErrors;
};

// One message as the peer reads it off the wire.
struct Received {
  std::wstring type;
  int32_t msgId;
  int64_t cbFile;  // -1 for a message without a file
  Bytes file;
};

// Reads the messages off the wire; a message cut off at the end is left out
// and reported in complete.
std::vector<Received> decode(const Bytes& wire, bool* complete = nullptr) {
  ZrBuf buf(4096, true);
  {
    ZrBufPosition writer(buf);
    if (!wire.empty()) ZrBuf::writeBytes(writer, wire.data(), wire.size());
  }
  ZrBufPosition reader(buf);
  std::vector<Received> out;
  bool whole = true;
  while (reader.remaining() > 0) {
    ZrMessage message;
    message.read(reader);
    const ZrMessageHeader& header = message.getHeader();
    if (!message.isComplete() || (header.hasFile() && reader.remaining() < uint64_t(header.m_cbFile))) {
      whole = false;
      break;
    }
    Received r{header.m_strType, header.m_msgID, header.hasFile() ? header.m_cbFile : -1, {}};
    r.file.resize(r.cbFile > 0 ? size_t(r.cbFile) : 0);
    if (!r.file.empty()) ZrBuf::readExact(reader, r.file.data(), r.file.size());
    out.push_back(std::move(r));
  }
  if (complete != nullptr) *complete = whole;
  return out;
}

Bytes pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return bytes;
}

class ConnectionOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
  }
  void SetUp() override {
    m_channel.setChannelID(5);
    m_previousReader = ZrStoredFileReader::install(&m_storage);
    m_previousSizer = ZrStoredFileSizer::install(&m_storage);
    m_storage.m_files[kBig] = pattern(100000);
    m_storage.m_files[kSecret] = pattern(10);
    m_connection = std::make_unique<SocketFakeConnection>();
    allowAllBut(kSecret);
  }
  void TearDown() override {
    m_connection.reset();
    ZrStoredFileReader::install(m_previousReader);
    ZrStoredFileSizer::install(m_previousSizer);
  }

  void allowAllBut(const std::wstring& refused) {
    m_connection->setFileReadCheck([refused](const ZrMessage& reply) { return reply.getFileKey() != refused; });
  }
  std::unique_ptr<ZrMessage> request(const std::wstring& type, int32_t msgId, int32_t priority = 1) {
    ZrEmptyMessage body;
    auto message = std::make_unique<ZrMessage>(m_channel, body, type, 0, msgId);
    message->setPriority(priority);
    return message;
  }
  std::unique_ptr<ZrMessage> fileReply(const std::wstring& key, int64_t offset, int64_t count, int32_t msgId) {
    ZrEmptyMessage body;
    return std::make_unique<ZrMessage>(m_channel, body, key, offset, count, msgId);
  }
  std::vector<Received> received(bool* complete = nullptr) { return decode(m_connection->wire(), complete); }

  static constexpr wchar_t kBig[] = L"!7_1";
  static constexpr wchar_t kSecret[] = L"!7_2";

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_override{m_clock};
  MemoryStorage m_storage;
  EventLog m_events;
  ZrMessageChannel m_channel;
  std::unique_ptr<SocketFakeConnection> m_connection;
  ZrStoredFileReader* m_previousReader = nullptr;
  ZrStoredFileSizer* m_previousSizer = nullptr;
};

ZR_THREADED_SUITE(ConnectionOutputTest);

TEST_F(ConnectionOutputTest, QueuesDrainHighestPriorityFirstAndMessagesGoOutWholeAcrossPartialSends) {
  for (uint64_t perWrite : {uint64_t(1), uint64_t(7), uint64_t(100), kUnlimited}) {
    SCOPED_TRACE(perWrite);
    m_connection = std::make_unique<SocketFakeConnection>();
    m_connection->m_bytesPerWrite = perWrite;
    const int32_t priorities[] = {0, 1, 2, 3, 0, 2, 1, -1};
    for (int32_t i = 0; i < int32_t(std::size(priorities)); ++i) {
      m_connection->queueMessage(request(L"p" + std::to_wstring(priorities[i]), i, priorities[i]), false);
    }
    EXPECT_TRUE(m_connection->wire().empty());
    m_connection->flush();

    bool complete = false;
    const std::vector<Received> got = received(&complete);
    EXPECT_TRUE(complete);
    std::vector<int32_t> ids;
    for (const Received& r : got) ids.push_back(r.msgId);
    // FIFO within a queue, queue 2 first; the bad priorities 3 and -1 are
    // dropped and the rest taken.
    EXPECT_EQ(ids, (std::vector<int32_t>{2, 5, 1, 6, 0, 4}));
    EXPECT_TRUE(m_connection->m_closes.empty());
  }
}

// Bytes the socket has not taken stay in the output store; once all are
// written, an idle connection holds no output memory.
TEST_F(ConnectionOutputTest, OutputMemoryIsHeldOnlyWhileBytesWait) {
  m_connection->m_room = 10;
  m_connection->queueMessage(request(L"first", 1), true);
  EXPECT_EQ(m_connection->wire().size(), 10u);
  EXPECT_TRUE(m_connection->holdsOutput());
  m_connection->makeRoom(kUnlimited - 10);
  EXPECT_EQ(m_connection->handleOutput(), 0);
  EXPECT_FALSE(m_connection->holdsOutput());
  // A file waits in the store while the socket is full, and goes with its
  // last byte.
  m_connection->m_room = 100;
  m_connection->queueMessage(fileReply(kBig, 0, 50000, 2), true);
  EXPECT_TRUE(m_connection->holdsOutput());
  m_connection->makeRoom(kUnlimited - 100);
  EXPECT_EQ(m_connection->handleOutput(), 0);
  EXPECT_FALSE(m_connection->holdsOutput());
  bool complete = false;
  const std::vector<Received> got = received(&complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].file, Bytes(m_storage.m_files[kBig].begin(), m_storage.m_files[kBig].begin() + 50000));
  EXPECT_TRUE(m_connection->m_closes.empty());
}

TEST_F(ConnectionOutputTest, FileReplyIsFollowedByItsRangeInPiecesBeforeAnyOtherMessage) {
  // Unknown size: the reply goes out with the size the transaction reports.
  m_connection->queueMessage(fileReply(kBig, 0, ZrMessage::kUnknownCount, 9), false);
  m_connection->queueMessage(request(L"after", 10), false);
  m_connection->flush();

  const std::vector<Received> got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, L"GetFile");
  EXPECT_EQ(got[0].cbFile, 100000);
  EXPECT_EQ(got[0].file, m_storage.m_files[kBig]);
  EXPECT_EQ(got[1].type, L"after");
  EXPECT_EQ(m_storage.m_reads, (std::vector<size_t>{32768, 32768, 32768, 1696}));
  // At the same moment: the first piece and the end.
  EXPECT_EQ(m_events.m_progress, (std::vector<EventLog::Progress>{{kBig, 32768, 100000}, {kBig, 100000, 100000}}));
}

TEST_F(ConnectionOutputTest, SlowPeerGetsTheFileInOrderWithProgressAtMostOncePerSecond) {
  m_connection->m_room = 20000;
  m_connection->m_bytesPerWrite = 3000;
  m_connection->queueMessage(fileReply(kBig, 0, ZrMessage::kUnknownCount, 9), true);
  // Sent while the file is under way, on the highest queue: it still waits.
  m_connection->queueMessage(request(L"urgent", 10, 2), true);
  int rounds = 0;
  while (m_connection->wire().size() < 100000 && rounds++ < 100) {
    m_clock.advance(milliseconds(400));
    m_connection->makeRoom(20000);
    m_connection->handleOutput();
  }
  m_connection->makeRoom(kUnlimited / 2);
  m_connection->handleOutput();

  const std::vector<Received> got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].file, m_storage.m_files[kBig]);
  EXPECT_EQ(got[1].type, L"urgent");
  ASSERT_GE(m_events.m_progress.size(), 2u);
  EXPECT_EQ(m_events.m_progress.back(), (EventLog::Progress{kBig, 100000, 100000}));
  // The first piece, one after more than a second has passed, and the end.
  EXPECT_LT(m_events.m_progress.size(), 4u);
  EXPECT_TRUE(m_connection->m_closes.empty());
}

TEST_F(ConnectionOutputTest, RangeEndingMidChunkIsFollowedAtOnceByTheNextMessage) {
  m_connection->queueMessage(fileReply(kBig, 1000, 5000, 1), false);
  m_connection->queueMessage(fileReply(kBig, 99990, 0, 2), false);
  m_connection->queueMessage(request(L"after", 3), false);
  m_connection->flush();

  const std::vector<Received> got = received();
  ASSERT_EQ(got.size(), 3u);
  const Bytes& all = m_storage.m_files[kBig];
  EXPECT_EQ(got[0].file, Bytes(all.begin() + 1000, all.begin() + 6000));
  EXPECT_EQ(got[1].cbFile, 0);
  EXPECT_EQ(got[2].type, L"after");
  EXPECT_EQ(m_storage.m_reads, std::vector<size_t>{5000});
}

TEST_F(ConnectionOutputTest, RefusedKeyGetsNoBytesAndFailsTheConnection) {
  m_connection->queueMessage(fileReply(kBig, 0, 10, 1), true);
  const Bytes taken = m_connection->wire();
  m_connection->queueMessage(fileReply(kSecret, 0, 10, 2), false);
  m_connection->queueMessage(request(L"after", 3), true);

  // The readable reply went out whole; of the refused one nothing, and the
  // connection fails.
  EXPECT_EQ(m_connection->wire(), taken);
  bool complete = false;
  const std::vector<Received> got = received(&complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgId, 1);
  EXPECT_EQ(got[0].file, Bytes(m_storage.m_files[kBig].begin(), m_storage.m_files[kBig].begin() + 10));
  EXPECT_EQ(m_connection->m_closes, std::vector<int>{0});
  EXPECT_EQ(m_storage.m_reads.size(), 1u);  // the secret was never opened

  // Without a check, no file reply is sent at all.
  m_connection = std::make_unique<SocketFakeConnection>();
  m_connection->queueMessage(fileReply(kBig, 0, 10, 4), true);
  EXPECT_TRUE(m_connection->wire().empty());
  EXPECT_EQ(m_connection->m_closes, std::vector<int>{0});
}

TEST_F(ConnectionOutputTest, StorageFailuresFailTheConnectionAndReadFailuresPostAnIoError) {
  struct Case {
    const char* name;
    MemoryStorage::Faults faults;
    bool replySent;  // the reply's header reached the wire
    size_t ioErrors;
  };
  const Case cases[] = {
      {"no read txn", {.openStatus = 3}, false, 0},
      {"size unknown", {.sizeUnknown = true}, false, 0},
      {"read fails mid-file", {.failAtRead = 2}, true, 1},
      {"file shorter than its size", {.endsAt = 50000}, true, 1},
      {"read claims more than it stored", {.claimsExtra = 1}, false, 1},  // fails on the first piece
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_storage.m_faults = c.faults;
    m_events.m_ioErrors.clear();
    m_connection = std::make_unique<SocketFakeConnection>();
    allowAllBut(kSecret);
    m_connection->queueMessage(fileReply(kBig, 0, c.faults.sizeUnknown ? -1 : 100000, 1), true);

    EXPECT_EQ(m_connection->m_closes, std::vector<int>{0});
    EXPECT_EQ(m_events.m_ioErrors, std::vector<std::wstring>(c.ioErrors, kBig));
    bool complete = true;
    EXPECT_TRUE(received(&complete).empty());
    EXPECT_EQ(complete, !c.replySent);
  }
}

TEST_F(ConnectionOutputTest, WriteWatchdogClosesOnlyAPeerThatTakesNothingForItsInterval) {
  m_connection->m_room = 1000;
  m_connection->queueMessage(fileReply(kBig, 0, 100000, 1), true);
  EXPECT_EQ(m_connection->pendingTimers(ZrConnection::kTimerTimeout), 1u);

  // Bytes move every 200 s: each blocked write restarts the watchdog.
  for (int i = 0; i < 5; ++i) {
    m_clock.advance(seconds(200));
    m_connection->runDueTimers();
    m_connection->makeRoom(1000);
    m_connection->handleOutput();
  }
  EXPECT_TRUE(m_connection->m_closes.empty());
  EXPECT_EQ(m_connection->pendingTimers(ZrConnection::kTimerTimeout), 1u);

  // Then nothing for 300 s.
  m_clock.advance(seconds(ZrConnection::kWriteWatchdogSeconds - 1));
  m_connection->runDueTimers();
  EXPECT_TRUE(m_connection->m_closes.empty());
  m_clock.advance(seconds(1));
  m_connection->runDueTimers();
  EXPECT_EQ(m_connection->m_closes, std::vector<int>{0});
  EXPECT_EQ(m_connection->getWriteTimer(), ZrConnection::kNoTimer);

  // A peer that catches up: once all is written the watchdog is cancelled.
  m_connection = std::make_unique<SocketFakeConnection>();
  allowAllBut(kSecret);
  m_connection->m_room = 1000;
  m_connection->queueMessage(fileReply(kBig, 0, 100000, 1), true);
  m_connection->makeRoom(kUnlimited / 2);
  m_connection->handleOutput();
  EXPECT_EQ(m_connection->pendingTimers(ZrConnection::kTimerTimeout), 0u);
  EXPECT_EQ(m_connection->getWriteTimer(), ZrConnection::kNoTimer);

  // Two threads restarting it at once leave exactly one.
  auto restart = [&] {
    for (int i = 0; i < 500; ++i) m_connection->scheduleWriteTimer();
  };
  std::thread a(restart), b(restart);
  a.join();
  b.join();
  EXPECT_EQ(m_connection->pendingTimers(ZrConnection::kTimerTimeout), 1u);
  EXPECT_NE(m_connection->getWriteTimer(), ZrConnection::kNoTimer);
}

TEST_F(ConnectionOutputTest, ThrottleHoldsOutputBackAndItsTimerResumesIt) {
  constexpr uint64_t kSocketBuffer = 1000;
  m_storage.m_files[kBig] = pattern(300000);
  auto settings = std::make_unique<ZrUploadThrottleSettings>();
  ASSERT_TRUE(settings->setUploadThrottle(50));
  m_connection = std::make_unique<SocketFakeConnection>(settings.get());
  allowAllBut(kSecret);
  ZrBandwidthThrottle* throttle = m_connection->getThrottle();
  throttle->setSocketBufSize(kSocketBuffer);

  m_connection->m_room = kSocketBuffer;
  m_connection->queueMessage(fileReply(kBig, 0, ZrMessage::kUnknownCount, 1), true);
  ASSERT_EQ(throttle->getBlockedState(), ZrBandwidthThrottle::kBlocked);

  // Blocked: a flush writes nothing.
  const size_t before = m_connection->wire().size();
  m_connection->queueMessage(request(L"later", 2), true);
  m_connection->flush();
  EXPECT_EQ(m_connection->wire().size(), before);

  // A burst at 1000 bytes per 100 ms, written as soon as the socket is ready.
  int cycles = 0;
  while (throttle->getSubstate() == ZrBandwidthThrottle::Substate::kBurst && cycles++ < 200) {
    m_clock.advance(milliseconds(100));
    m_connection->makeRoom(kSocketBuffer);
    ASSERT_EQ(m_connection->handleOutput(), 0);
  }
  ASSERT_EQ(throttle->getSubstate(), ZrBandwidthThrottle::Substate::kThrottling);

  // Throttling: the ready socket waits for the throttled-write timer.
  const size_t held = m_connection->wire().size();
  m_clock.advance(milliseconds(100));
  m_connection->makeRoom(kSocketBuffer);
  EXPECT_EQ(m_connection->handleOutput(), -1);
  EXPECT_EQ(m_connection->wire().size(), held);
  ASSERT_EQ(m_connection->pendingTimers(ZrConnection::kTimerThrottledWrite), 1u);
  m_clock.advance(seconds(10));
  m_connection->runDueTimers();
  EXPECT_EQ(m_connection->wire().size(), held + kSocketBuffer);
  EXPECT_TRUE(m_connection->m_closes.empty());
  m_connection.reset();
}

}  // namespace
}  // namespace zrconnectionoutput_test
