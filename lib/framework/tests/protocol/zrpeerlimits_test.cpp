// What one peer of the accepting side can hold, on 127.0.0.1 over plain TCP:
// before it logs in, only small message bodies (a larger one is refused
// before any of it is held) and only for a bounded time (the login limit,
// on the project clock); once logged in, channels only with ids of its own
// side's range and only up to the bound per connection, each closed one
// given back while the connection lives and all of them when it goes.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "buf/zrbuf.h"
#include "handshake/zrcreatechanstate.h"
#include "login/zrloginhandler.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "object/zrframeworkobjecttypes.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "platform/zrmutex.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrtestauthbackend.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"
#include "zrfakeconnection.h"

namespace zrpeerlimits_test {
namespace {

using zrtest::waitUntil;

constexpr wchar_t kAgent[] = L"desktop";
// How long a raw peer waits for the server to answer or close.
constexpr int kPeerWaitSeconds = 10;

// A peer of our own: a plain TCP socket to the server that sends what the
// test gives it.
class RawPeer {
 public:
  explicit RawPeer(u_short port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval wait{kPeerWaitSeconds, 0};
    if (m_fd >= 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~RawPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return m_connected; }
  bool send(const std::vector<uint8_t>& bytes) {
    return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the server sent something within the wait.
  bool answered() {
    uint8_t bytes[4096];
    return ::recv(m_fd, bytes, sizeof bytes, 0) > 0;
  }
  // Whether the server closed the connection within the wait (whatever it
  // said first).
  bool closedByServer() {
    uint8_t bytes[4096];
    for (;;) {
      const ssize_t n = ::recv(m_fd, bytes, sizeof bytes, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }

 private:
  int m_fd = -1;
  bool m_connected = false;
};

std::vector<uint8_t> headerBytes(const ZrMessageHeader& header) {
  ZrBuf buf(4096, true);
  {
    ZrBufPosition w(buf);
    header.write(w);
  }
  ZrBufPosition r(buf);
  std::vector<uint8_t> out(r.remaining());
  ZrBuf::readSome(r, out.data(), out.size());
  return out;
}

constexpr wchar_t kEchoType[] = L"zrtest.echo";

// Answers an echo request with an empty reply of its id.
class EchoHandler : public ZrRequestHandler {
 public:
  explicit EchoHandler(ZrMessageChannel& channel) : ZrRequestHandler(kEchoType), m_channel(channel) {}
  void handle(ZrMessage& message, ZrConnection* connection) override {
    m_channel.sendMessage(
        std::make_unique<ZrMessage>(m_channel, kEchoType, ZrMessageHeader::kReply, message.getHeader().m_msgID, 0, L""),
        connection, true);
  }

 private:
  ZrMessageChannel& m_channel;
};

constexpr wchar_t kQuitType[] = L"zrtest.quit";

// Closes its channel from this side (the peer is told).
class QuitHandler : public ZrRequestHandler {
 public:
  explicit QuitHandler(ZrMessageChannel& channel) : ZrRequestHandler(kQuitType), m_channel(channel) {}
  void handle(ZrMessage&, ZrConnection* connection) override { m_channel.close(connection, true); }

 private:
  ZrMessageChannel& m_channel;
};

// A peer channel type that counts its live objects, answers echoes and
// closes when asked to quit.
class CountedChannel : public ZrMessageChannel {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrPeerLimitsCountedChannel";
  CountedChannel() : m_echo(*this), m_quit(*this) {
    ++s_live;
    registerRequestHandler(&m_echo);
    registerRequestHandler(&m_quit);
  }
  ~CountedChannel() override {
    removeRequestHandler(&m_echo);
    removeRequestHandler(&m_quit);
    --s_live;
  }
  std::wstring getTypeName() const override { return kTypeName; }
  static std::atomic<int> s_live;

 private:
  EchoHandler m_echo;
  QuitHandler m_quit;
};
std::atomic<int> CountedChannel::s_live{0};

// The peer's end of a counted channel (not counted itself).
class PeerEnd : public ZrMessageChannel {
 public:
  std::wstring getTypeName() const override { return CountedChannel::kTypeName; }
};

// Notes the answer to an echo request.
class EchoAnswer : public ZrResponseHandler {
 public:
  explicit EchoAnswer(std::atomic<int>& answers) : ZrResponseHandler(kEchoType), m_answers(answers) {}
  void handle(ZrMessage& message, ZrConnection*) override {
    if (message.getHeader().m_iStatus == 0) ++m_answers;
  }

 private:
  std::atomic<int>& m_answers;
};

// Records what the server answered to one create-channel request.
class CreateAnswer : public ZrResponseHandler {
 public:
  struct Log {
    ZrMutex lock;
    std::vector<std::pair<int32_t, int32_t>> answers;  // (id, status)
  };
  CreateAnswer(Log& log, int32_t id) : ZrResponseHandler(ZrProtoChannel::kCreateChannelType), m_log(log), m_id(id) {}
  void handle(ZrMessage& message, ZrConnection*) override { record(message.getHeader().m_iStatus); }
  void replyFailed(int32_t status, const std::wstring&) override { record(status); }

 private:
  void record(int32_t status) {
    ZrMutexLock lock(m_log.lock);
    m_log.answers.emplace_back(m_id, status);
  }
  Log& m_log;
  int32_t m_id;
};

class ZrPeerLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    zrRegisterProtocolObjectTypes();
    static const ZrObjectTypeRow kTypes[] = {
        zrConcreteType<CountedChannel>(CountedChannel::kTypeName, L"ZrObject"),
    };
    static const bool registered = (zrRegisterObjectTypes(kTypes), true);
    (void)registered;
  }

  void SetUp() override {
    m_backend.addUser(L"alice", 41, L"correct horse");
    m_server = std::make_unique<zrtest::LoginServer>(&m_backend, kAgent);
    ASSERT_TRUE(m_server->listening());
    ZrProtocolManager::instance()->allowPeerChannelType(CountedChannel::kTypeName);
  }
  void TearDown() override {
    m_server.reset();
    ZrProtocolManager::instance()->setMaxChannelsPerConnection(ZrProtocolManager::kDefaultMaxChannelsPerConnection);
  }

  u_short plainPort() const { return m_server->port(false); }
  // Logs m_first in over plain TCP and waits until its channel is open.
  void logIn() {
    m_logins.add(L"alice", L"correct horse");
    m_server->connect(m_first, false, &m_logins);
    ASSERT_TRUE(waitUntil([this] { return m_first.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_clockOverride{m_clock};
  zrtest::TestAuthBackend m_backend;
  zrtest::ScriptedLogins m_logins;
  ZrMessageChannel m_first;
  // Made on the manual clock; goes before the channels it serves.
  std::unique_ptr<zrtest::LoginServer> m_server;
};

ZR_THREADED_SUITE(ZrPeerLimitsTest);

// Before a login the server takes the handshake's small messages; a header
// that declares a body past the bound closes the connection before any of
// the body is sent, so a stranger never makes it hold more.
TEST_F(ZrPeerLimitsTest, BodiesBeforeLoginAreSmall) {
  ZrMessageChannel origin;  // channel 0, as a peer's protocol channel
  origin.setChannelID(ZrProtoChannel::kChannelId);
  struct Case {
    const char* label;
    uint32_t declaredBody;  // 0: a whole heartbeat request instead
    bool taken;
  };
  const Case cases[] = {
      {"heartbeat", 0, true},
      {"one past the bound", ZrProtoChannel::kMaxBodyBeforeLogin + 1, false},
      {"largest record", ZrMessageHeader::kMaxRecordSize, false},
  };
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawPeer peer(plainPort());
    ASSERT_TRUE(peer.connected());
    if (c.declaredBody == 0) {
      ZrMessage heartbeat(origin, ZrProtoChannel::kHeartbeatType, 0, 1, 0, L"");
      ASSERT_TRUE(peer.send(zrtest::wireBytes(heartbeat)));
    } else {
      ZrMessageHeader header(ZrProtoChannel::kChannelId, ZrProtoChannel::kHelloType, 0, 1, 0, L"");
      header.m_cbRecord = c.declaredBody;
      ASSERT_TRUE(peer.send(headerBytes(header)));
    }
    if (c.taken) {
      EXPECT_TRUE(peer.answered());
      taken += 1;
    } else {
      const bool closed = peer.closedByServer();
      EXPECT_TRUE(closed);
      refused += closed ? 1 : 0;
    }
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(refused, 2);
}

// Silent peers are closed once the login limit has passed on the project
// clock; a logged-in connection stays.
TEST_F(ZrPeerLimitsTest, PeersThatDoNotLogInAreClosedAtTheLimit) {
  constexpr size_t kSilent = 6;
  logIn();
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (size_t i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<RawPeer>(plainPort()));
    ASSERT_TRUE(silent.back()->connected());
  }
  ZrConnectionManager& manager = m_server->manager();
  // The client's connection and the server's end of it, and the silent ones.
  ASSERT_TRUE(waitUntil([&] { return manager.sharedCount() == kSilent + 2; }));
  m_clock.advance(std::chrono::seconds(ZrProtocolManager::instance()->getLoginLimitSeconds()));
  size_t closed = 0;
  for (auto& peer : silent) closed += peer->closedByServer() ? 1 : 0;
  EXPECT_EQ(closed, kSilent);
  EXPECT_TRUE(waitUntil([&] { return manager.sharedCount() == 2; }));
  EXPECT_EQ(m_first.getState(), ZrMessageChannel::CHANSTATE_OPEN);
}

// A logged-in peer gets channels only with ids of its own range and only up
// to the bound per connection; what it had goes with the connection.
TEST_F(ZrPeerLimitsTest, PeerChannelsHaveTheirOwnIdsABoundAndGoWithTheConnection) {
  constexpr int32_t kBound = 4;
  ZrProtocolManager::instance()->setMaxChannelsPerConnection(kBound);
  logIn();  // m_first takes id 1 on the server
  ZrConnectionRef client = m_first.getConnection();
  ASSERT_TRUE(client);
  ZrProtoChannel* proto = client->getProtoChannel();
  CreateAnswer::Log log;
  auto ask = [&](int32_t id) {
    ZrCreateChanState state;
    state.setChannelId(id);
    state.setObjectTypeName(CountedChannel::kTypeName);
    proto->sendRequest(std::make_unique<ZrMessage>(*proto, state, ZrProtoChannel::kCreateChannelType, 0, 0),
                       std::make_unique<CreateAnswer>(log, id), client.get(), true);
  };
  struct Case {
    int32_t id;
    int32_t status;
  };
  const Case cases[] = {
      {-1, ZrProtoChannel::kBadIdStatus},
      {-2, ZrProtoChannel::kBadIdStatus},  // the server's own range
      {INT32_MIN, ZrProtoChannel::kBadIdStatus},
      {INT32_MAX, ZrProtoChannel::kBadIdStatus},
      {ZrProtoChannel::kMaxChannelNumber + 1, ZrProtoChannel::kBadIdStatus},
      {1, ZrProtoChannel::kIdInUseStatus},
      {7, 0},
      {ZrProtoChannel::kMaxChannelNumber, 0},
      {100, 0},  // the fourth channel of the connection
      {101, ZrProtoChannel::kTooManyChannelsStatus},
      {102, ZrProtoChannel::kTooManyChannelsStatus},
  };
  // One at a time: the bound counts the channels taken before.
  for (size_t i = 0; i < std::size(cases); ++i) {
    ask(cases[i].id);
    ASSERT_TRUE(waitUntil([&] {
      ZrMutexLock lock(log.lock);
      return log.answers.size() == i + 1;
    }));
  }
  int taken = 0;
  int refused = 0;
  {
    ZrMutexLock lock(log.lock);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].id);
      EXPECT_EQ(log.answers[i].first, cases[i].id);
      EXPECT_EQ(log.answers[i].second, cases[i].status);
      (log.answers[i].second == 0 ? taken : refused) += 1;
    }
  }
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(CountedChannel::s_live.load(), 3);

  // The connection goes: so do the channels the server made for it.
  client->close(0);
  client.reset();
  EXPECT_TRUE(waitUntil([] { return CountedChannel::s_live.load() == 0; }));
}

// A peer that opens and closes channels again and again on one connection
// leaves the server holding the objects of its open channels only: each
// closed one is deleted while the connection lives, whether the peer closed
// it (at once) or the server did (by the peer's next request for a
// channel). Ids stay reusable, and a channel opened after the churn still
// answers.
TEST_F(ZrPeerLimitsTest, ClosedPeerChannelsAreDeletedWhileTheConnectionLives) {
  constexpr int32_t kBatch = 8;
  constexpr int kRounds = 150;
  ZrProtocolManager::instance()->setMaxChannelsPerConnection(kBatch + 1);  // and m_first
  logIn();
  ZrConnectionRef client = m_first.getConnection();
  ASSERT_TRUE(client);
  int32_t firstId = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<PeerEnd>> ends;
    for (int32_t i = 0; i < kBatch; ++i) {
      ends.push_back(std::make_unique<PeerEnd>());
      m_server->connect(*ends.back(), false, &m_logins);
    }
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& end : ends) {
        if (end->getState() != ZrMessageChannel::CHANSTATE_OPEN) return false;
      }
      return true;
    }));
    if (round == 0) firstId = ends.front()->getChannelID();
    // The server holds the open ones and nothing of earlier rounds.
    ASSERT_TRUE(waitUntil([] { return CountedChannel::s_live.load() == kBatch; }));
    if (round % 2 == 0) {
      for (auto& end : ends) end->close(nullptr, true);
      ASSERT_TRUE(waitUntil([] { return CountedChannel::s_live.load() == 0; }));
    } else {
      for (auto& end : ends) {
        end->sendRequest(std::make_unique<ZrMessage>(*end, kQuitType, 0, 0, 0, L""), nullptr, nullptr, true);
      }
    }
    // This side's ends go once their closes have run.
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& end : ends) {
        if (!end->isCloseFinished()) return false;
      }
      return true;
    }));
  }
  EXPECT_EQ(client.get(), m_first.getConnection().get());

  // A closed channel's id may be asked for again.
  ZrProtoChannel* proto = client->getProtoChannel();
  CreateAnswer::Log log;
  ZrCreateChanState state;
  state.setChannelId(firstId);
  state.setObjectTypeName(CountedChannel::kTypeName);
  proto->sendRequest(std::make_unique<ZrMessage>(*proto, state, ZrProtoChannel::kCreateChannelType, 0, 0),
                     std::make_unique<CreateAnswer>(log, firstId), client.get(), true);
  ASSERT_TRUE(waitUntil([&] {
    ZrMutexLock lock(log.lock);
    return log.answers.size() == 1;
  }));
  {
    ZrMutexLock lock(log.lock);
    EXPECT_EQ(log.answers[0].second, 0);
  }
  EXPECT_TRUE(waitUntil([] { return CountedChannel::s_live.load() == 1; }));

  // A channel opened after the churn carries a request and its answer.
  PeerEnd last;
  m_server->connect(last, false, &m_logins);
  ASSERT_TRUE(waitUntil([&] { return last.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  EXPECT_EQ(CountedChannel::s_live.load(), 2);
  std::atomic<int> answers{0};
  last.sendRequest(std::make_unique<ZrMessage>(last, kEchoType, 0, 0, 0, L""), std::make_unique<EchoAnswer>(answers),
                   nullptr, true);
  EXPECT_TRUE(waitUntil([&] { return answers.load() == 1; }));
  last.close(nullptr, true);
  client->close(0);
  client.reset();
  EXPECT_TRUE(waitUntil([] { return CountedChannel::s_live.load() == 0; }));
}

}  // namespace
}  // namespace zrpeerlimits_test
