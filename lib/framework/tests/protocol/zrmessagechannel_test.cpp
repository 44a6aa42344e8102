#include "protocol/zrmessagechannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/zrlog.h"
#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "object/zrobjectmanager.h"
#include "platform/zrmutex.h"
#include "protocol/zrchannelhost.h"
#include "protocol/zrchannelstatuslistener.h"
#include "protocol/zrfakeconnection.h"
#include "protocol/zrmessagechannelhelper.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrmessagechannel_test {
namespace {

using zrtest::FakeConnection;
using Channel = ZrMessageChannel;

// Counts its calls and its destruction.
class CountingReplyHandler : public ZrResponseHandlerT<Channel, ZrEmptyMessage> {
 public:
  CountingReplyHandler(const std::wstring& type, int* calls, int* closed, int* destroyed)
      : ZrResponseHandlerT<Channel, ZrEmptyMessage>(type, nullptr),
        m_calls(calls),
        m_closed(closed),
        m_destroyed(destroyed) {}
  ~CountingReplyHandler() override { ++*m_destroyed; }
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override { ++*m_calls; }
  void channelClosed() override { ++*m_closed; }
  void replyFailed(int32_t status, const std::wstring& text) override { failures.emplace_back(status, text); }
  int* m_calls;
  int* m_closed;
  int* m_destroyed;
  std::vector<std::pair<int32_t, std::wstring>> failures;
};

class CountingRequestHandler : public ZrRequestHandlerT<Channel, ZrEmptyMessage> {
 public:
  CountingRequestHandler(const std::wstring& type, int* destroyed)
      : ZrRequestHandlerT<Channel, ZrEmptyMessage>(type, nullptr), m_destroyed(destroyed) {}
  ~CountingRequestHandler() override { ++*m_destroyed; }
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override {
    m_ids.push_back(header.m_msgID);
  }
  int* m_destroyed;
  std::vector<int32_t> m_ids;
};

class StateRecorder : public ZrChannelStatusListener {
 public:
  explicit StateRecorder(ZrTaskManager* pool) : ZrChannelStatusListener(pool) {}
  ~StateRecorder() override { stopNotifications(); }
  void channelStatusChanged(int32_t state) override {
    ZrMutexLock lock(m_mutex);
    m_states.push_back(state);
    m_changed.notify_all();
  }
  std::vector<int32_t> waitFor(size_t count) {
    ZrMutexLock lock(m_mutex);
    m_changed.wait_for(lock.unique(), std::chrono::seconds(10), [&] { return m_states.size() >= count; });
    return m_states;
  }
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  std::vector<int32_t> m_states;
};

std::unique_ptr<ZrMessage> request(Channel& channel, const std::wstring& type) {
  ZrEmptyMessage body;
  return std::make_unique<ZrMessage>(channel, body, type, 0, 0);
}

std::unique_ptr<ZrMessage> reply(Channel& channel, const std::wstring& type, int32_t id, int32_t status = 0) {
  return std::make_unique<ZrMessage>(channel, type, ZrMessageHeader::kReply, id, status, status ? L"failed" : L"");
}

// Records what a channel asks of its host and attaches it to nothing.
class RecordingHost : public ZrChannelHost {
 public:
  struct Attach {
    std::wstring host;
    int32_t port;
    bool shared;
    int32_t delaySeconds;
  };
  ZrConnectionRef attachChannel(const ZrServerAddress& address, ZrMessageChannel* /*channel*/, bool shared,
                                int32_t delaySeconds, ZrLoginHandler* /*loginHandler*/) override {
    m_attached.push_back({address.getHost(), address.getPort(), shared, delaySeconds});
    return {};
  }
  int32_t retryConnection(ZrConnection* /*old*/, const ZrServerAddress& endPoint, ZrMessageChannel* /*channel*/,
                          bool /*shared*/) override {
    m_retriedEndPoints.push_back(endPoint.getHost());
    return m_retryAnswer;
  }
  bool getRedirect(ZrServerAddress& out) override {
    if (m_redirect.getHost().empty()) return false;
    out = m_redirect;
    return true;
  }
  bool getBackoffReconnect() override { return m_backoff; }

  std::vector<Attach> m_attached;
  std::vector<std::wstring> m_retriedEndPoints;
  int32_t m_retryAnswer = 0;
  ZrServerAddress m_redirect;
  bool m_backoff = false;
};

class MessageChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    zrRegisterProtocolObjectTypes();
  }
  void attach(Channel& channel, int32_t id) {
    channel.setChannelID(id);
    channel.setConnection(&m_connection);
    EXPECT_TRUE(m_connection.addChannel(&channel));
  }
  void open(Channel& channel, int32_t id) {
    attach(channel, id);
    m_connection.openChannel(id);
  }
  std::vector<std::wstring> sentTypes() {
    std::vector<std::wstring> types;
    for (auto& m : m_connection.m_sent) types.push_back(m->getHeader().m_strType);
    return types;
  }

  FakeConnection m_connection;
};

ZR_THREADED_SUITE(MessageChannelTest);

TEST_F(MessageChannelTest, RequestIdsCountUpOnTheClientAndDownOnTheAcceptingSide) {
  Channel client;
  client.setClientSide(true);
  open(client, 3);
  EXPECT_EQ(client.sendRequest(request(client, L"a"), nullptr, nullptr, true), 1);
  EXPECT_EQ(client.sendRequest(request(client, L"b"), nullptr, nullptr, true), 2);

  Channel server;
  open(server, 4);
  EXPECT_EQ(server.sendRequest(request(server, L"a"), nullptr, nullptr, true), -1);
  EXPECT_EQ(server.sendRequest(request(server, L"b"), nullptr, nullptr, true), -2);

  ASSERT_EQ(m_connection.m_sent.size(), 4u);
  EXPECT_EQ(m_connection.m_sent[1]->getHeader().m_msgID, 2);
  EXPECT_EQ(m_connection.m_sent[3]->getHeader().m_msgID, -2);
  EXPECT_EQ(m_connection.m_sent[3]->getHeader().m_channelID, 4);
  client.close(nullptr, false);
  server.close(nullptr, false);
}

// Requests sent from several threads at once reach the connection in the
// order of their ids, although each is written after the channel's lock is
// released.
TEST_F(MessageChannelTest, ConcurrentRequestsReachTheConnectionInIdOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  Channel channel;
  channel.setClientSide(true);
  open(channel, 3);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) channel.sendRequest(request(channel, L"r"), nullptr, nullptr, true);
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_EQ(m_connection.m_sent.size(), size_t{kThreads * kEach});
  for (size_t i = 0; i < m_connection.m_sent.size(); ++i) {
    ASSERT_EQ(m_connection.m_sent[i]->getHeader().m_msgID, static_cast<int32_t>(i + 1)) << i;
  }
  channel.close(nullptr, false);
}

TEST_F(MessageChannelTest, MessagesSentBeforeOpenGoOutInOrderWithTheChannelIdOnOpen) {
  Channel channel;
  channel.setClientSide(true);
  channel.setConnection(&m_connection);
  // Built while the channel had no id yet.
  channel.sendMessage(request(channel, L"first"), nullptr, false);
  channel.sendRequest(request(channel, L"second"), nullptr, nullptr, true);
  channel.setState(Channel::CHANSTATE_CREATING);
  channel.sendMessage(request(channel, L"third"), nullptr, true);
  EXPECT_TRUE(m_connection.m_sent.empty());
  EXPECT_EQ(channel.getQueuedCount(), 3u);

  attach(channel, 9);
  m_connection.openChannel(9);
  EXPECT_EQ(channel.getState(), Channel::CHANSTATE_OPEN);
  EXPECT_EQ(sentTypes(), (std::vector<std::wstring>{L"first", L"second", L"third"}));
  for (auto& m : m_connection.m_sent) EXPECT_EQ(m->getHeader().m_channelID, 9);
  EXPECT_EQ(m_connection.m_sent[1]->getHeader().m_msgID, 1);
  EXPECT_EQ(channel.getQueuedCount(), 0u);
  channel.close(nullptr, false);
}

TEST_F(MessageChannelTest, RepliesAreRoutedByIdAndOnlyToAHandlerOfTheSameType) {
  Channel channel;
  channel.setClientSide(true);
  open(channel, 2);
  int callsA = 0, callsB = 0, closed = 0, destroyed = 0;
  auto handlerA = std::make_unique<CountingReplyHandler>(L"typeA", &callsA, &closed, &destroyed);
  const CountingReplyHandler& seenByA = *handlerA;
  const int32_t a = channel.sendRequest(request(channel, L"typeA"), std::move(handlerA), nullptr, true);
  const int32_t b = channel.sendRequest(request(channel, L"typeB"),
                                        std::make_unique<CountingReplyHandler>(L"typeB", &callsB, &closed, &destroyed),
                                        nullptr, true);
  zrtest::LogCapture log(zrGetLogger(L"framework.messagechannel"), ZR_LOG_DEBUG2);

  channel.recvMessage(*reply(channel, L"typeB", b), &m_connection);
  channel.recvMessage(*reply(channel, L"typeA", a), &m_connection);
  channel.recvMessage(*reply(channel, L"typeA", a), &m_connection);      // still registered
  channel.recvMessage(*reply(channel, L"typeB", a), &m_connection);      // mismatched
  channel.recvMessage(*reply(channel, L"typeA", 77), &m_connection);     // unknown id
  channel.recvMessage(*reply(channel, L"typeA", a, 3), &m_connection);   // error status
  channel.recvMessage(*reply(channel, L"typeA", 78, 3), &m_connection);  // error status, unknown id
  EXPECT_EQ(callsA, 2);
  EXPECT_EQ(callsB, 1);
  EXPECT_TRUE(channel.hasResponseHandler(a));
  // The error reached the handler of its request, and no other.
  EXPECT_EQ(seenByA.failures, (std::vector<std::pair<int32_t, std::wstring>>{{3, L"failed"}}));

  int mismatched = 0, unmatched = 0, errors = 0;
  for (const auto& line : log.lines()) {
    mismatched += line.find(L"Mismatched response: pmsg type typeB, hdlr type typeA") != std::wstring::npos;
    unmatched += line.find(L"Unmatched response (type typeA id 77)") != std::wstring::npos;
    errors += line.find(L"Received message with error 3: failed") != std::wstring::npos;
  }
  EXPECT_EQ(mismatched, 1);
  EXPECT_EQ(unmatched, 1);
  EXPECT_EQ(errors, 2);

  channel.removeResponseHandler(b);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(channel.hasResponseHandler(b));
  channel.removeResponseHandler(b);
  bool unregistered = false;
  for (const auto& line : log.lines()) {
    unregistered |= line.find(L"Attempted removal of unregistered response handler, ID " + std::to_wstring(b)) !=
                    std::wstring::npos;
  }
  EXPECT_TRUE(unregistered);
  channel.close(nullptr, false);
  EXPECT_EQ(closed, 1);  // the remaining one was told, then deleted
  EXPECT_EQ(destroyed, 2);
}

TEST_F(MessageChannelTest, RequestsGoToTheHandlerOfTheirTypeWhichTheChannelNeverDeletes) {
  int destroyed = 0;
  CountingRequestHandler first(L"ping", &destroyed);
  CountingRequestHandler second(L"ping", &destroyed);
  {
    Channel channel;
    open(channel, 5);
    channel.registerRequestHandler(&first);
    channel.registerRequestHandler(&second);  // replaces the first
    channel.recvMessage(*request(channel, L"ping"), &m_connection);
    channel.recvMessage(*request(channel, L"pong"), &m_connection);  // unhandled, logged
    channel.removeRequestHandler(&first);                            // erases the entry for "ping"
    channel.recvMessage(*request(channel, L"ping"), &m_connection);
  }
  EXPECT_TRUE(first.m_ids.empty());
  EXPECT_EQ(second.m_ids.size(), 1u);
  EXPECT_EQ(destroyed, 0);
}

TEST_F(MessageChannelTest, CloseSendsOneCloseRequestDeletesHandlersAndLeavesTheConnection) {
  Channel channel;
  channel.setClientSide(true);
  open(channel, 6);
  int calls = 0, closed = 0, destroyed = 0;
  channel.sendRequest(request(channel, L"x"), std::make_unique<CountingReplyHandler>(L"x", &calls, &closed, &destroyed),
                      nullptr, true);
  m_connection.m_sent.clear();

  channel.close(nullptr, true);
  EXPECT_EQ(channel.getState(), Channel::CHANSTATE_CLOSED);
  EXPECT_EQ(sentTypes(), std::vector<std::wstring>{L"zr.proto.close"});
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(destroyed, 1);
  {
    ZrRecursiveMutexLock lock(m_connection.channelTableLock());
    EXPECT_EQ(m_connection.findChannel(6), nullptr);
  }
  EXPECT_EQ(m_connection.m_refs.load(), 0);

  channel.close(nullptr, true);
  EXPECT_EQ(m_connection.m_sent.size(), 1u);
  // A closed channel drops what is sent and hands out no ids.
  destroyed = 0;
  EXPECT_EQ(
      channel.sendRequest(request(channel, L"y"),
                          std::make_unique<CountingReplyHandler>(L"y", &calls, &closed, &destroyed), nullptr, true),
      0);
  EXPECT_EQ(destroyed, 1);
  channel.sendMessage(request(channel, L"z"), nullptr, true);
  EXPECT_EQ(m_connection.m_sent.size(), 1u);
  EXPECT_EQ(m_connection.queuedCount(), 0u);
}

TEST_F(MessageChannelTest, PeerCloseRequestClosesOnTheHelperThreadWithoutAnsweringIt) {
  Channel channel;
  channel.setClientSide(true);
  open(channel, 8);
  // Keep the close task from running until the test has looked at the
  // closing state: the task takes the channel-table lock.
  ZrUniqueLock<ZrRecursiveMutex> table(m_connection.channelTableLock());
  auto closeRequest = request(channel, L"zr.proto.close");
  channel.recvMessage(*closeRequest, &m_connection);
  EXPECT_EQ(channel.getState(), Channel::CHANSTATE_CLOSING);
  channel.sendMessage(request(channel, L"late"), nullptr, true);
  EXPECT_EQ(sentTypes(), std::vector<std::wstring>{L"late"});
  table.unlock();

  ZrMessageChannelHelper::instance().waitForAllTasks();
  EXPECT_EQ(channel.getState(), Channel::CHANSTATE_CLOSED);
  EXPECT_EQ(sentTypes(), std::vector<std::wstring>{L"late"});
  ZrRecursiveMutexLock lock(m_connection.channelTableLock());
  EXPECT_EQ(m_connection.findChannel(8), nullptr);
  EXPECT_EQ(m_connection.m_refs.load(), 0);
}

// A close on this side and a dispatch on the input thread may overlap: the
// close has made the channel closed but not yet left the connection's table
// when the peer's close request, or the connection's login failure, reaches
// it. The channel stays closed, so that its owner, which deletes it once its
// close is finished, does not wait for good.
TEST_F(MessageChannelTest, AClosedChannelStaysClosedWhenAStateChangeReachesItLate) {
  const std::vector<std::pair<const char*, std::function<void(Channel&)>>> lateArrivals = {
      {"peer's close request",
       [&](Channel& channel) {
         auto closeRequest = request(channel, L"zr.proto.close");
         channel.recvMessage(*closeRequest, &m_connection);
       }},
      {"login failure", [](Channel& channel) { EXPECT_FALSE(channel.updateState(Channel::CHANSTATE_LOGIN_FAILED)); }},
  };
  for (const auto& [name, arrive] : lateArrivals) {
    SCOPED_TRACE(name);
    Channel channel;
    channel.setClientSide(true);
    open(channel, 12);
    channel.close(nullptr, false);
    ASSERT_TRUE(channel.isCloseFinished());

    arrive(channel);
    ZrMessageChannelHelper::instance().waitForAllTasks();
    EXPECT_EQ(channel.getState(), Channel::CHANSTATE_CLOSED);
    EXPECT_TRUE(channel.isCloseFinished());
    int calls = 0, closed = 0, destroyed = 0;
    EXPECT_EQ(
        channel.sendRequest(request(channel, L"x"),
                            std::make_unique<CountingReplyHandler>(L"x", &calls, &closed, &destroyed), nullptr, true),
        0);
    EXPECT_EQ(destroyed, 1);
  }
}

TEST_F(MessageChannelTest, ListenersHearOpenAndCloseInOrderOnTheirOwnGroup) {
  ZrThreadTaskManager pool(L"StatusListeners");
  pool.setNumThreads(1);
  pool.start();
  StateRecorder recorder(&pool);
  StateRecorder stranger(&pool);
  {
    Channel channel;
    channel.registerStatusListner(&recorder);
    channel.setState(Channel::CHANSTATE_CREATING);  // silent
    open(channel, 10);
    channel.close(nullptr, false);
    zrtest::LogCapture log(zrGetLogger(L"framework.messagechannel"), ZR_LOG_ERROR);
    channel.removeStatusListener(&stranger);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(L" listener not found"), std::wstring::npos);
    channel.removeStatusListener(&recorder);
  }
  EXPECT_EQ(recorder.waitFor(2), (std::vector<int32_t>{Channel::CHANSTATE_OPEN, Channel::CHANSTATE_CLOSED}));
}

TEST_F(MessageChannelTest, AClientChannelConnectsRetriesAndBacksOffThroughItsOwnHost) {
  RecordingHost host;
  host.m_redirect = ZrServerAddress(L"elsewhere", 9, false);
  host.m_backoff = true;
  host.m_retryAnswer = 6;  // not retrying; the next attempt after 6 s
  Channel channel(&host);
  channel.connect(ZrServerAddress(L"origin", 5, false), true, false);
  ASSERT_EQ(host.m_attached.size(), 1u);
  EXPECT_EQ(host.m_attached[0].host, L"elsewhere");
  EXPECT_EQ(host.m_attached[0].port, 9);
  EXPECT_FALSE(host.m_attached[0].shared);
  EXPECT_EQ(host.m_attached[0].delaySeconds, 0);

  // The connection is lost while it is set up: the host's retry policy is
  // asked for the channel's own end point; it declines with a delay, half
  // of which the channel doubles on its own reconnect.
  channel.setConnection(&m_connection);
  channel.notifyConnectionClose();
  EXPECT_EQ(host.m_retriedEndPoints, std::vector<std::wstring>{L"origin"});
  ASSERT_EQ(host.m_attached.size(), 2u);
  EXPECT_EQ(host.m_attached[1].delaySeconds, 6);
  EXPECT_EQ(channel.getState(), Channel::CHANSTATE_NEW);
}

TEST_F(MessageChannelTest, WithoutAHostAChannelStaysUnattached) {
  ZrChannelHost* const installed = ZrChannelHost::install(nullptr);
  {
    Channel channel;
    zrtest::LogCapture log(zrGetLogger(L"framework.messagechannel"), ZR_LOG_ERROR);
    channel.connect(ZrServerAddress(L"origin", 5, false), true, true);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_FALSE(channel.getConnection());
    // Lost without a host: nothing to retry, and the reconnect ends the same.
    channel.setConnection(&m_connection);
    channel.notifyConnectionClose();
    EXPECT_EQ(channel.getState(), Channel::CHANSTATE_NEW);
    EXPECT_FALSE(channel.getConnection());
  }
  ZrChannelHost::install(installed);
}

// ---- A close racing the teardown that tells the channel of its loss ----

// Tells a test when the channel it closes has stopped taking connections
// (closing channels call onClose once they leave no more joins in).
class ClosingChannel : public Channel {
 public:
  using Channel::Channel;
  ~ClosingChannel() override { close(nullptr, false); }
  void onClose() override {
    ZrMutexLock lock(m_mutex);
    m_closing = true;
    m_changed.notify_all();
  }
  bool waitClosing() {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), std::chrono::seconds(10), [&] { return m_closing; });
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  bool m_closing = false;
};

// Retries every lost connection on one stand-in, after running the test's
// step (on the teardown's thread, inside the lost connection's
// channel-table lock) before or after the join.
class RacingHost : public RecordingHost {
 public:
  std::function<void()> beforeJoin = [] {};
  std::function<void()> afterJoin = [] {};
  FakeConnection retry;
  ZrConnection::JoinResult joined = ZrConnection::JoinResult::kTornDown;

  int32_t retryConnection(ZrConnection*, const ZrServerAddress&, ZrMessageChannel* channel, bool) override {
    beforeJoin();
    joined = retry.joinChannel(channel);
    if (joined != ZrConnection::JoinResult::kJoined) return 0;
    afterJoin();
    retry.requestCreation(channel);
    return kRetrying;
  }
};

bool listed(ZrConnection& connection, Channel& channel) {
  ZrRecursiveMutexLock lock(connection.channelTableLock());
  const std::list<ZrMessageChannel*>& channels = connection.channels();
  return std::find(channels.begin(), channels.end(), &channel) != channels.end();
}

// A channel closed (as its owner destroys it) while the teardown of its lost
// connection tells it of the loss and it rejoins a retry: whichever comes
// first, it ends listed nowhere, without a connection, closed and not
// queued for creation, and its close returns only once the teardown is done
// with it.
TEST_F(MessageChannelTest, AChannelClosedWhileToldOfALossEndsListedNowhere) {
  enum class Order { kCloseBeforeTheJoin, kCloseAfterTheJoin };
  for (Order order : {Order::kCloseBeforeTheJoin, Order::kCloseAfterTheJoin}) {
    SCOPED_TRACE(order == Order::kCloseBeforeTheJoin ? "close before the join" : "close after the join");
    RacingHost host;
    FakeConnection lost;
    ClosingChannel channel(&host);
    channel.setClientSide(true);
    channel.setEndPoint(ZrServerAddress(L"origin", 5, false));
    channel.setAutoReconnect(true);
    channel.setChannelID(3);
    ASSERT_EQ(lost.joinChannel(&channel), ZrConnection::JoinResult::kJoined);
    lost.openChannel(3);

    std::thread closer;
    std::atomic<bool> closed{false};
    auto startClosing = [&] {
      closer = std::thread([&] {
        channel.close(nullptr, false);
        closed = true;
      });
    };
    if (order == Order::kCloseBeforeTheJoin) {
      // The close has stopped joins and now waits for the teardown.
      host.beforeJoin = [&] {
        startClosing();
        EXPECT_TRUE(channel.waitClosing());
      };
    } else {
      // The close leaves the retry at once, before its creation is asked.
      host.afterJoin = [&] {
        startClosing();
        closer.join();
      };
    }
    {
      // What the teardown of the lost connection does.
      ZrRecursiveMutexLock teardown(lost.channelTableLock());
      channel.notifyConnectionClose();
      if (order == Order::kCloseBeforeTheJoin) {
        EXPECT_FALSE(closed.load());
      }
      lost.forgetTornDownChannels({&channel});
    }
    if (closer.joinable()) closer.join();

    EXPECT_EQ(host.joined, order == Order::kCloseBeforeTheJoin ? ZrConnection::JoinResult::kChannelClosed
                                                               : ZrConnection::JoinResult::kJoined);
    EXPECT_FALSE(listed(lost, channel));
    EXPECT_FALSE(listed(host.retry, channel));
    EXPECT_FALSE(channel.getConnection());
    EXPECT_EQ(channel.getState(), Channel::CHANSTATE_CLOSED);
    // Nor did it reconnect on its own.
    EXPECT_TRUE(host.m_attached.empty());
  }
}

// Where a teardown stands while it tells a handler of the loss: the test
// hears when it got there and lets it go on.
struct LossGate {
  ZrMutex mutex;
  std::condition_variable changed;
  bool told = false;
  bool released = false;
};

class LossHoldingHandler : public ZrResponseHandlerT<Channel, ZrEmptyMessage> {
 public:
  explicit LossHoldingHandler(LossGate& gate)
      : ZrResponseHandlerT<Channel, ZrEmptyMessage>(L"held", nullptr), m_gate(gate) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override {}
  void connectionLost(bool) override {
    ZrMutexLock lock(m_gate.mutex);
    m_gate.told = true;
    m_gate.changed.notify_all();
    m_gate.changed.wait_for(lock.unique(), std::chrono::seconds(10), [&] { return m_gate.released; });
  }

 private:
  LossGate& m_gate;
};

// A handler told that its request was lost may write to what its requester
// owns (a blocking caller's answer, a listener): a requester that gives up
// and removes it on another thread must wait until it is done, as it waits
// for a reply's handler.
TEST_F(MessageChannelTest, AHandlerToldOfALostConnectionKeepsItsRemovalWaiting) {
  RecordingHost host;
  Channel channel(&host);
  channel.setClientSide(true);
  LossGate gate;
  const int32_t id =
      channel.sendRequest(request(channel, L"held"), std::make_unique<LossHoldingHandler>(gate), nullptr, true);
  ASSERT_NE(id, 0);
  std::thread teardown([&] { channel.reconnect(); });
  {
    ZrMutexLock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock.unique(), std::chrono::seconds(10), [&] { return gate.told; }));
  }
  // Removals take the handler lock: it is not to be had while the handler
  // runs.
  bool removable = false;
  if (channel.handlerLock().try_lock()) {
    removable = true;
    channel.handlerLock().unlock();
  }
  EXPECT_FALSE(removable);
  {
    ZrMutexLock lock(gate.mutex);
    gate.released = true;
    gate.changed.notify_all();
  }
  teardown.join();
  EXPECT_FALSE(channel.hasResponseHandler(id));
  EXPECT_EQ(host.m_attached.size(), 1u);
}

TEST_F(MessageChannelTest, FactoryCreatesAPlainChannelByName) {
  auto object = ZrObjectManager::instance().createByName(L"ZrMessageChannel");
  auto* channel = dynamic_cast<Channel*>(object.get());
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->getTypeName(), L"ZrMessageChannel");
  EXPECT_EQ(channel->getState(), Channel::CHANSTATE_NEW);
}

}  // namespace
}  // namespace zrmessagechannel_test
