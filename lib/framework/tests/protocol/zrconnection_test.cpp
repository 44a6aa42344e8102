/*
 * Drives a ZrConnection through a fake subclass that keeps lists of what it sent, which timers it
 * scheduled or cancelled and how it closed, so the tests compare those lists instead of using a
 * socket or a clock. Most tests share a fixture that puts two channels, ids 5 and 6, in the
 * connection's table, with logging handlers on them. Input tests turn messages into wire bytes,
 * feed them in pieces of chosen size and check which handler saw what. The remaining tests call
 * the timer, hello, error, setup state and teardown methods directly. The lists only grow, so an
 * expectation covers everything since the connection was made.
 */
#include "protocol/zrconnection.h"

#include <gtest/gtest.h>

#include <ace/Time_Value.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/zrhash.h"
#include "handshake/zrcapability.h"
#include "handshake/zrhelloresponse.h"
#include "log/zrlog.h"
#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "message/zrmessageexception.h"
#include "message/zrmessageobjecttypes.h"
#include "object/zrframeworkobjecttypes.h"
#include "protocol/zrchannelstatuslistener.h"
#include "protocol/zrfakeconnection.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "proxy/zrconnectionsetupstate.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrthreadedsuite.h"

namespace zrconnection_test {
namespace {

using zrtest::FakeConnection;
using zrtest::wireBytes;
using Bytes = std::vector<uint8_t>;
using Channel = ZrMessageChannel;

// Records the requests of every type that reach its channel.
class RequestLog : public ZrRequestHandlerT<Channel, ZrEmptyMessage> {
 public:
  // The list is borrowed and must outlive the handler. Several logs may share one list, which then
  // shows the order of arrival across request types.
  RequestLog(const std::wstring& type, std::vector<std::wstring>* seen)
      : ZrRequestHandlerT<Channel, ZrEmptyMessage>(type, nullptr), m_seen(seen) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override {
    m_seen->push_back(header.m_strType);
  }
  std::vector<std::wstring>* m_seen;
};

// Takes at most readLimit bytes of each file piece and records the pieces.
class FileLog : public ZrFileHandlerT<Channel, ZrEmptyMessage> {
 public:
  // Position is the offset within the file, and count is what was offered, not what the handler
  // took.
  struct Piece {
    uint64_t position;
    uint64_t count;
  };
  // The type name has to match the one fileReplyBytes puts in its header. The message id is not
  // set here, so a caller gives it before registering the handler.
  explicit FileLog(uint64_t readLimit)
      : ZrFileHandlerT<Channel, ZrEmptyMessage>(L"GetFile", nullptr), m_limit(readLimit) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override {}
  void handleFileData(ZrMessage&, ZrConnection*, ZrBufPosition& input, uint64_t position, uint64_t count) override {
    m_pieces.push_back({position, count});
    // Taking less than offered is the point of the limit: with count 13 and limit 3 it reads 3
    // bytes and leaves 10 in the input, which the connection then has to skip itself.
    Bytes bytes(std::min(count, m_limit));
    ZrBuf::readExact(input, bytes.data(), bytes.size());
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  }
  uint64_t m_limit;
  std::vector<Piece> m_pieces;
  Bytes m_bytes;
};

// Members are destroyed in reverse order, so the logs go first, then their lists, the channels and
// last the connection. The connection therefore outlives its channels, which is why TearDown takes
// them out of its table beforehand.
class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
  }
  void SetUp() override {
    m_a.setChannelID(5);
    m_b.setChannelID(6);
    m_a.registerRequestHandler(&m_aLog);
    m_a.registerRequestHandler(&m_aLog2);
    m_b.registerRequestHandler(&m_bLog);
    EXPECT_TRUE(m_connection.addChannel(&m_a));
    EXPECT_TRUE(m_connection.addChannel(&m_b));
  }
  void TearDown() override {
    m_connection.removeChannel(&m_a);
    m_connection.removeChannel(&m_b);
  }

  // The message is built on m_a, then its channel id is overwritten before it becomes bytes. That
  // lets a test address channel 6, or an id such as 99 that no channel has.
  Bytes requestBytes(int32_t channelId, const std::wstring& type) {
    ZrEmptyMessage body;
    ZrMessage message(m_a, body, type, 0, 1);
    message.getHeader().m_channelID = channelId;
    return wireBytes(message);
  }
  // The header announces the file's length and the raw file bytes follow the message directly. The
  // two must agree, since the length is what tells a reader where the next message starts.
  Bytes fileReplyBytes(int32_t channelId, int32_t msgId, const Bytes& file) {
    ZrMessage message(m_a, L"GetFile", ZrMessageHeader::kReply | ZrMessageHeader::kFileFollows, msgId, 0, L"");
    message.getHeader().m_channelID = channelId;
    message.getHeader().m_cbFile = static_cast<int64_t>(file.size());
    Bytes out = wireBytes(message);
    out.insert(out.end(), file.begin(), file.end());
    return out;
  }
  // Feeds the bytes in pieces of the given size, processing after each and
  // then letting the input go as the socket layer does when the socket is
  // drained.
  void feed(const Bytes& bytes, size_t piece) {
    // The last piece may be shorter: 10 bytes in pieces of 7 are fed as 7 and 3. Empty input feeds
    // nothing, and a piece size of 0 would never advance.
    for (size_t at = 0; at < bytes.size(); at += piece) {
      m_connection.receive(Bytes(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + piece)));
      // The lock covers parsing and release as one step, and is dropped at the end of each round,
      // before the next receive.
      ZrMutexLock input(m_connection.inputLock());
      m_connection.processInputBuf();
      m_connection.releaseDrainedInput();
    }
  }

  FakeConnection m_connection;
  Channel m_a;
  Channel m_b;
  std::vector<std::wstring> m_aSeen, m_bSeen;
  // Both logs of m_a write to one list, so the tests see the order of "one" and "two" and not just
  // their presence.
  RequestLog m_aLog{L"one", &m_aSeen};
  RequestLog m_aLog2{L"two", &m_aSeen};
  RequestLog m_bLog{L"one", &m_bSeen};
};

ZR_THREADED_SUITE(ConnectionTest);

TEST_F(ConnectionTest, ChannelTableFindsByIdAndKeepsOneEntryPerChannel) {
  // Held to the end of the test, across the lookups as well as the calls that add and remove
  // channels.
  ZrRecursiveMutexLock lock(m_connection.channelTableLock());
  EXPECT_EQ(m_connection.findChannel(0), m_connection.getProtoChannel());
  EXPECT_EQ(m_connection.getProtoChannel()->getChannelID(), 0);
  EXPECT_EQ(m_connection.findChannel(6), &m_b);
  EXPECT_EQ(m_connection.findChannel(42), nullptr);

  zrtest::LogCapture log(zrGetLogger(L"framework.connection"), ZR_LOG_ERROR);
  // Adding a channel twice reports success but logs an error and makes no second entry: the single
  // removal that follows is enough to make id 6 unknown.
  EXPECT_TRUE(m_connection.addChannel(&m_b));
  m_connection.removeChannel(&m_b);
  EXPECT_EQ(m_connection.findChannel(6), nullptr);
  m_connection.removeChannel(&m_b);
  // Two lines for four calls so far: the duplicate add and the second removal. The first removal
  // found its channel and logged nothing.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[0].find(L"addChannel - channel 6 already in list"), std::wstring::npos);
  EXPECT_NE(log.lines()[1].find(L"removeChannel - channel not found"), std::wstring::npos);
  EXPECT_TRUE(m_connection.addChannel(&m_b));

  // Once a teardown has told the table's channels, a channel that comes
  // later is refused (it would never hear of the close) and the table stays
  // as the teardown left it.
  m_connection.forgetTornDownChannels({&m_a, &m_b});
  EXPECT_FALSE(m_connection.addChannel(&m_a));
  EXPECT_EQ(m_connection.findChannel(5), nullptr);
  EXPECT_EQ(m_connection.findChannel(6), nullptr);
}

TEST_F(ConnectionTest, IncomingBytesBecomeMessagesForTheirChannelsHoweverTheyArrive) {
  Bytes stream;
  for (const Bytes& part : {requestBytes(5, L"one"), requestBytes(99, L"one"), requestBytes(6, L"one"),
                            requestBytes(5, L"two"), requestBytes(5, L"unhandled")}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  // The whole stream at once puts several messages in one pass, single bytes split each message at
  // every possible place, and sevens cut at shifting offsets.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}}) {
    SCOPED_TRACE(piece);
    m_aSeen.clear();
    m_bSeen.clear();
    feed(stream, piece);
    // The request for channel 99 and the one without a handler leave no trace, yet "two", which
    // follows the one for 99, still arrives: an undeliverable message is consumed whole.
    EXPECT_EQ(m_aSeen, (std::vector<std::wstring>{L"one", L"two"}));
    EXPECT_EQ(m_bSeen, std::vector<std::wstring>{L"one"});
    // Everything parsed: the input holds no memory between messages.
    EXPECT_FALSE(m_connection.holdsInput());
  }
  // A message cut short keeps its bytes until the rest comes.
  const Bytes one = requestBytes(5, L"one");
  m_aSeen.clear();
  // The piece size exceeds what is left after dropping the last byte, so this is a single pass
  // over an incomplete message.
  feed(Bytes(one.begin(), one.end() - 1), one.size());
  EXPECT_TRUE(m_connection.holdsInput());
  EXPECT_TRUE(m_aSeen.empty());
  feed(Bytes(one.end() - 1, one.end()), 1);
  EXPECT_EQ(m_aSeen, std::vector<std::wstring>{L"one"});
  EXPECT_FALSE(m_connection.holdsInput());
}

struct FileCase {
  size_t piece;        // bytes per read
  uint64_t readLimit;  // bytes the handler takes of each piece
  int32_t channelId;   // 99: no such channel
  uint64_t fileSize;
};

TEST_F(ConnectionTest, FileBytesReachTheReplyHandlerInContiguousPiecesAndTheStreamStaysFramed) {
  const FileCase cases[] = {
      {100000, UINT64_MAX, 5, 1000}, {1, UINT64_MAX, 5, 1000},
      {13, UINT64_MAX, 5, 1000},     {13, 3, 5, 1000},  // the handler leaves most of each piece
      {13, UINT64_MAX, 99, 1000},                       // nobody to take them
      {5, UINT64_MAX, 5, 0},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "piece " << c.piece << " limit " << c.readLimit << " channel " << c.channelId
                                    << " size " << c.fileSize);
    // Ownership moves to the channel below, while the raw pointer stays in use for the checks. It
    // is valid until removeResponseHandler at the end of the round, so nothing may touch it after
    // that.
    auto owned = std::make_unique<FileLog>(c.readLimit);
    FileLog* handler = owned.get();
    // Id 31 ties three places together: this handler, the reply built below and the removal at the
    // end.
    handler->setMessageId(31);
    m_a.registerResponseHandler(std::move(owned));
    m_aSeen.clear();

    Bytes file(c.fileSize);
    // The values wrap at 256 (index 36 gives 252, index 37 gives 3) and repeat only every 256
    // bytes, so a piece that is lost, doubled or slightly shifted shows up in the comparison.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7);
    Bytes stream = fileReplyBytes(c.channelId, 31, file);
    // A request right behind the file is the framing check: it is recognised only if exactly
    // fileSize bytes were consumed before it, whatever the handler took.
    const Bytes after = requestBytes(5, L"one");
    stream.insert(stream.end(), after.begin(), after.end());
    feed(stream, c.piece);

    EXPECT_EQ(m_aSeen, std::vector<std::wstring>{L"one"});
    if (c.channelId == 99) {
      EXPECT_TRUE(handler->m_pieces.empty());
    } else if (c.fileSize == 0) {
      // An empty file still brings one call, with count 0, so a handler hears about it.
      ASSERT_EQ(handler->m_pieces.size(), 1u);
      EXPECT_EQ(handler->m_pieces[0].count, 0u);
    } else {
      // Each piece has to start where the one before ended: after 13 bytes at position 0 comes
      // position 13. The sum uses offered counts, so it reaches 1000 even when the handler takes
      // just 3 of each.
      uint64_t next = 0;
      for (const auto& p : handler->m_pieces) {
        EXPECT_EQ(p.position, next);
        EXPECT_GT(p.count, 0u);
        next += p.count;
      }
      EXPECT_EQ(next, c.fileSize);
      // With a smaller limit the handler holds only the start of each piece, so there is no full
      // copy to compare.
      if (c.readLimit == UINT64_MAX) {
        EXPECT_EQ(handler->m_bytes, file);
      }
    }
    // Every round reuses id 31, so the handler must go before the next one is registered,
    // including the round for channel 99 where no reply reached it.
    m_a.removeResponseHandler(31);
  }
}

TEST_F(ConnectionTest, MalformedInputThrowsOutOfProcessInputBuf) {
  // These four bytes are enough to be rejected at once, rather than kept as the start of a message
  // still to be completed.
  m_connection.receive(Bytes{0x5A, 0x53, 5, 2});
  ZrMutexLock input(m_connection.inputLock());
  EXPECT_THROW(m_connection.processInputBuf(), ZrMessageException);
}

class CountingListener : public ZrChannelStatusListener {
 public:
  explicit CountingListener(ZrTaskManager* pool) : ZrChannelStatusListener(pool) {}
  // Notifications must stop here, while m_states and the override still exist. By the time the
  // base destructor runs, both are gone and a late task would reach a half-destroyed object.
  ~CountingListener() override { stopNotifications(); }
  void channelStatusChanged(int32_t state) override { m_states.push_back(state); }
  std::vector<int32_t> m_states;
};

TEST_F(ConnectionTest, SetAllChannelsStateTellsOnlyChannelsWhoseStateChanges) {
  ZrThreadTaskManager pool(L"ConnListeners");
  // One thread runs the notifications one after another, which lets the listener append to its
  // vector without a lock.
  pool.setNumThreads(1);
  pool.start();
  CountingListener listener(&pool);
  m_a.registerStatusListner(&listener);
  m_b.registerStatusListner(&listener);
  // m_b is already in the target state, so the first call below changes m_a alone and the second
  // changes nothing. One entry is expected for the whole sequence, so this direct call must add
  // none.
  m_b.setState(Channel::CHANSTATE_LOGIN_FAILED);
  m_connection.setAllChannelsState(Channel::CHANSTATE_LOGIN_FAILED);
  m_connection.setAllChannelsState(Channel::CHANSTATE_LOGIN_FAILED);
  // Notifications run on the pool's thread. Reading m_states before they are done would be a race
  // and could miss the entry.
  listener.getTaskGroup()->waitForAllTasks();
  EXPECT_EQ(listener.m_states, std::vector<int32_t>{Channel::CHANSTATE_LOGIN_FAILED});
  EXPECT_EQ(m_a.getState(), Channel::CHANSTATE_LOGIN_FAILED);
  // The protocol channel is open from the start and keeps its state.
  EXPECT_EQ(m_connection.getProtoChannel()->getState(), Channel::CHANSTATE_OPEN);
  // The channels belong to the fixture and outlive this local listener, so they must drop it
  // before it is destroyed.
  m_a.removeStatusListener(&listener);
  m_b.removeStatusListener(&listener);
}

TEST_F(ConnectionTest, TimersAreScheduledByTypeAndReleaseTheirReference) {
  m_connection.setPeer(L"sync.example", 4464);
  EXPECT_EQ(m_connection.getPeerName(), L"sync.example:4464");

  // A client keeps idle timeout 0: no idle timer.
  m_connection.resetIdleTimer();
  EXPECT_TRUE(m_connection.m_timers.empty());

  m_connection.setHeartbeatInterval(ACE_Time_Value(60));
  // The 60 s timer already scheduled is left alone, since no heartbeat timer shows up among the
  // cancelled ones. The new interval applies to the next timer, hence 60000 followed by 90000 in
  // the table below.
  m_connection.changeHeartbeatInterval(ACE_Time_Value(90));
  // Handling the timer gives up one reference, so the test supplies it first. Without this the
  // count would end below its starting value instead of at 0.
  m_connection.addReference();  // the heartbeat timer's reference
  m_connection.handleHeartbeatTimer(ACE_Time_Value(1000));
  EXPECT_EQ(m_connection.m_refs.load(), 0);
  EXPECT_EQ(m_connection.getLastHeartbeatMs(), 1000000);
  // The protocol channel is open: the heartbeat request goes out at once.
  ASSERT_EQ(m_connection.m_sent.size(), 1u);
  EXPECT_EQ(m_connection.m_sent.front()->getHeader().m_strType, L"zr.heartbeat");

  m_connection.scheduleDelayedConnection(5);

  // A server whose heartbeat interval is H closes after H + 60 s idle.
  m_connection.setIdleTimeout(ACE_Time_Value(90 + 60));
  // Setting the timeout has already started a timer. The reset cancels that one and schedules
  // another, which gives two entries of 150000 ms.
  const int32_t firstIdle = m_connection.getIdleTimer();
  m_connection.resetIdleTimer();
  EXPECT_EQ(m_connection.m_cancelled, std::vector<int32_t>{firstIdle});

  // Cancelled timers stay in this list, so it holds all five in the order they were scheduled.
  ASSERT_EQ(m_connection.m_timers.size(), 5u);
  const std::pair<int32_t, int64_t> expected[] = {{ZrConnection::kTimerHeartbeat, 60000},
                                                  {ZrConnection::kTimerHeartbeat, 90000},
                                                  {ZrConnection::kTimerDelayedConnect, 5000},
                                                  {ZrConnection::kTimerTimeout, 150000},
                                                  {ZrConnection::kTimerTimeout, 150000}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(m_connection.m_timers[i].type, expected[i].first) << i;
    EXPECT_EQ(m_connection.m_timers[i].delayMs, expected[i].second) << i;
  }
  EXPECT_EQ(m_connection.getDelayedConnectTimer(), m_connection.m_timers[2].id);

  // Read first, because handling the timeout sets the stored id back to kNoTimer.
  const int32_t idle = m_connection.getIdleTimer();
  m_connection.handleTimeoutTimer();
  EXPECT_EQ(m_connection.m_cancelled.back(), idle);
  EXPECT_EQ(m_connection.getIdleTimer(), ZrConnection::kNoTimer);
  EXPECT_EQ(m_connection.m_closes, std::vector<int>{0});
}

// The hello answer names the heartbeat interval; one that is not positive
// would send heartbeats without pause, so the client keeps its own.
TEST_F(ConnectionTest, HelloAnswerWithoutAPositiveHeartbeatKeepsTheInterval) {
  struct Case {
    int32_t announced;
    int64_t expectedMs;
  };
  // The fixture's suite setup registers framework and message types but not these.
  zrRegisterProtocolObjectTypes();
  // Seconds come in and milliseconds are expected: 120 becomes 120000, while 0 and -5 both leave
  // the client's own 60 s in force.
  const Case cases[] = {{120, 120000}, {0, 60000}, {-5, 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    // A fresh connection for each case, because the counts of sent messages and timers below start
    // from empty lists.
    FakeConnection connection;
    zrtest::ScriptedLogins logins;
    ZrProtoChannel* proto = connection.getProtoChannel();
    proto->setLoginHandler(&logins);
    connection.setHeartbeatInterval(ACE_Time_Value(ZrProtoChannel::kClientHeartbeatSeconds));
    ZrHelloResponse hello;
    hello.setHeartbeatInterval(c.announced);
    hello.setHashAlgorithm(ZrHash::kSha1);
    hello.setNonce({1, 2, 3, 4});
    hello.setSalt({5, 6});
    ZrCapability agent(L"agent", L"desktop", ZrVersion(1, 0, 0, 0, 0));
    agent.setUpdateStatus(ZrCapability::OK);
    hello.setAgentInfo(agent);
    proto->handleHelloResponse(hello, &connection);
    // The login goes on: the authentication request is sent.
    ASSERT_EQ(connection.m_sent.size(), 1u);
    EXPECT_EQ(connection.m_sent.front()->getHeader().m_strType, L"zr.auth");
    EXPECT_EQ(connection.getHeartbeatIntervalMs(), c.expectedMs);
    connection.addReference();  // the heartbeat timer's reference
    connection.handleHeartbeatTimer(ACE_Time_Value(1000));
    // One timer comes from setting the interval before the hello, the other from the heartbeat
    // just handled. Only the latter can show the announced interval, so the last entry is the one
    // checked.
    ASSERT_EQ(connection.m_timers.size(), 2u);
    EXPECT_EQ(connection.m_timers.back().type, ZrConnection::kTimerHeartbeat);
    EXPECT_EQ(connection.m_timers.back().delayMs, c.expectedMs);
  }
}

TEST_F(ConnectionTest, ProtocolErrorIsSentOnlyWhenAskedAndAlwaysCloses) {
  m_connection.sendProtocolError(2, L"bad tag", false);
  EXPECT_TRUE(m_connection.m_sent.empty());
  m_connection.sendProtocolError(2, L"bad tag", true);
  ASSERT_EQ(m_connection.m_sent.size(), 1u);
  const ZrMessageHeader& header = m_connection.m_sent[0]->getHeader();
  EXPECT_EQ(header.m_strType, L"zr_proto_error");
  EXPECT_EQ(header.m_msgID, 666);
  EXPECT_EQ(header.m_channelID, 0);
  EXPECT_EQ(header.m_iStatus, 2);
  EXPECT_EQ(header.m_strStatus, L"bad tag");
  // One entry per call: the first closed the connection too, though it sent nothing.
  EXPECT_EQ(m_connection.m_closes, (std::vector<int>{0, 0}));
}

// Queued connections are only noted, not torn down, so the fixture's connection stays usable after
// the test has scheduled it.
class TeardownRecorder : public ZrConnectionTeardownQueue {
 public:
  void queueTeardown(ZrConnection* connection) override { m_queued.push_back(connection); }
  std::vector<ZrConnection*> m_queued;
};

TEST_F(ConnectionTest, SetupStateAndTeardown) {
  // The raw pointer is kept for comparing identity while ownership moves into the connection, out
  // again and back. It dangles once the state is dropped, so it must not be followed.
  auto* state = new ZrConnectionSetupState();
  m_connection.installSetupState(std::unique_ptr<ZrConnectionSetupState>(state));
  EXPECT_EQ(m_connection.getSetupState().state, state);
  auto extracted = m_connection.extractSetupState();
  EXPECT_EQ(extracted.get(), state);
  EXPECT_EQ(m_connection.getSetupState().state, nullptr);

  m_connection.installSetupState(std::move(extracted));
  // Closing this way also discards the setup state that was just put back.
  m_connection.closeWithoutRetry();
  EXPECT_EQ(m_connection.getSetupState().state, nullptr);
  EXPECT_EQ(m_connection.m_closes, std::vector<int>{0});

  TeardownRecorder recorder;
  // The queue is shared by all connections and the recorder is a local, so the previous queue is
  // put back before the recorder goes out of scope.
  ZrConnectionTeardownQueue* previous = ZrConnection::installTeardownQueue(&recorder);
  m_connection.scheduleTeardown();
  // Scheduling again has no effect: the recorder is expected to hold the connection once.
  m_connection.scheduleTeardown();
  ZrConnection::installTeardownQueue(previous);
  EXPECT_TRUE(m_connection.isTeardownScheduled());
  EXPECT_EQ(recorder.m_queued, std::vector<ZrConnection*>{&m_connection});
}

}  // namespace
}  // namespace zrconnection_test
