// The volume bootstrap: over a loopback connection a new client volume
// without an id gets one from the service's serial counter (10001 on an
// empty store) and keeps it; concurrent requests get distinct ids and the
// counter goes on after the service's volume restarts. The client's retries:
// an answer of 0 is followed at once by the next request, an unanswered one
// by the next after the time-out on the current clock, with one event per
// attempt.

#include "servicechannels/zrvolumebootstrapchannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "db/zrmemdatabase.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "platform/zrmutex.h"
#include "protocol/zrchannelhost.h"
#include "servicechannels/zrservicechanneltestsupport.h"
#include "test_support/zrnochannelhost.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"
#include "volume/zrlocalvolumeinfo.h"

namespace zrvolumebootstrapchannel_test {
namespace {

using namespace zrservicechanneltest;

// The ids of the "volumeBootstrap" events, in order.
class BootstrapEvents : public ZrPlatformEventListener {
 public:
  BootstrapEvents() : ZrPlatformEventListener(nullptr) { startListening(); }
  ~BootstrapEvents() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return dynamic_cast<ZrVolumeBootstrapEvent*>(event) != nullptr; }
  void handle(ZrPlatformEvent* event) override {
    ZrMutexLock lock(m_lock);
    m_ids.push_back(static_cast<ZrVolumeBootstrapEvent*>(event)->m_volumeId);
  }
  std::vector<int32_t> ids() {
    ZrMutexLock lock(m_lock);
    return m_ids;
  }

 private:
  ZrMutex m_lock;
  std::vector<int32_t> m_ids;
};

class ZrVolumeBootstrapChannelTest : public ServiceFixture {
 protected:
  // A client end to the service on the connection the clients share, as
  // the process's own bootstrap channel is; the first to connect logs it in
  // as alice, the others join it logged in.
  std::unique_ptr<ZrVolumeBootstrapChannel> client() {
    m_logins.push_back(std::make_unique<zrtest::ScriptedLogins>());
    m_logins.back()->add(L"alice", L"pw");
    return std::make_unique<ZrVolumeBootstrapChannel>(&m_server->manager(), m_server->address(false),
                                                      m_logins.back().get());
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    m_logins.clear();
  }

  std::vector<std::unique_ptr<zrtest::ScriptedLogins>> m_logins;
};

ZR_THREADED_SUITE(ZrVolumeBootstrapChannelTest);

TEST_F(ZrVolumeBootstrapChannelTest, ANewClientVolumeGetsItsIdFromTheServiceAndKeepsIt) {
  serveVolume(std::make_unique<ZrMemDatabase>());
  BootstrapEvents events;
  zrlocalvolumetest::VolumeRig local;
  local.build(std::make_unique<ZrMemDatabase>(), 0, false);
  int channelsMade = 0;
  local.volume->setBootstrapChannelFactory([&]() -> std::unique_ptr<ZrVolumeIdSource> {
    ++channelsMade;
    return client();
  });
  local.volume->open();
  EXPECT_EQ(local.volume->getVolumeId(), static_cast<uint32_t>(ZrVolumeBootstrapChannel::kFirstVolumeId));
  std::unique_ptr<ZrLocalVolumeInfo> info = local.storedInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->getVolumeId(), ZrVolumeBootstrapChannel::kFirstVolumeId);
  EXPECT_EQ(info->getSchema(), ZrLocalVolumeInfo::kCurrentSchema);
  ASSERT_TRUE(zrtest::waitUntil([&] { return !events.ids().empty(); }));
  EXPECT_EQ(events.ids(), std::vector<int32_t>{ZrVolumeBootstrapChannel::kFirstVolumeId});

  // Opened again, the volume has its id and asks nobody.
  local.volume->close();
  local.volume->open();
  EXPECT_EQ(local.volume->getVolumeId(), static_cast<uint32_t>(ZrVolumeBootstrapChannel::kFirstVolumeId));
  EXPECT_EQ(channelsMade, 1);
  local.volume.reset();
}

TEST_F(ZrVolumeBootstrapChannelTest, ConcurrentRequestsGetDistinctIds) {
  serveVolume(std::make_unique<ZrMemDatabase>());
  constexpr int kClients = 6;
  constexpr int kIdsEach = 3;
  std::vector<std::unique_ptr<ZrVolumeBootstrapChannel>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(client());
  std::vector<std::vector<int32_t>> ids(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kIdsEach; ++n) ids[i].push_back(clients[i]->getNewVolumeId());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int32_t> distinct;
  for (const std::vector<int32_t>& some : ids) distinct.insert(some.begin(), some.end());
  // Every id once, and together exactly the first ones the counter gives.
  ASSERT_EQ(distinct.size(), static_cast<size_t>(kClients * kIdsEach));
  EXPECT_EQ(*distinct.begin(), ZrVolumeBootstrapChannel::kFirstVolumeId);
  EXPECT_EQ(*distinct.rbegin(), ZrVolumeBootstrapChannel::kFirstVolumeId + kClients * kIdsEach - 1);
}

TEST_F(ZrVolumeBootstrapChannelTest, IdsGoOnAfterTheServiceVolumeRestarts) {
  zrlocalvolumetest::SqliteStore store;
  serveVolume(store.create());
  std::unique_ptr<ZrVolumeBootstrapChannel> first = client();
  EXPECT_EQ(first->getNewVolumeId(), ZrVolumeBootstrapChannel::kFirstVolumeId);
  EXPECT_EQ(first->getNewVolumeId(), ZrVolumeBootstrapChannel::kFirstVolumeId + 1);

  stopVolume();
  serveVolume(store.create());
  std::unique_ptr<ZrVolumeBootstrapChannel> second = client();
  EXPECT_EQ(second->getNewVolumeId(), ZrVolumeBootstrapChannel::kFirstVolumeId + 2);
}

// ---- The client's attempts, answered by hand ----

// A host that connects nothing: the requests wait in the channel's queue.
using NoHost = zrtest::NoChannelHost;

// Answers the client's request with the message id as the service would.
void answer(ZrVolumeBootstrapChannel& client, int32_t msgId, int32_t id) {
  ZrBootstrapMsg body(id);
  ZrMessage reply(client, body, ZrVolumeBootstrapChannel::kMessageType, ZrMessageHeader::kReply, msgId);
  client.recvMessage(reply, nullptr);
}

ZR_THREADED_SUITE(ZrVolumeBootstrapClientTest);

TEST(ZrVolumeBootstrapClientTest, RetriesAfterAZeroAnswerAndAfterTheTimeOut) {
  zrtest::prepareTypes();
  ZrThreadTaskManager::getDefault()->start();
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  BootstrapEvents events;
  NoHost host;
  ZrVolumeBootstrapChannel client(&host, ZrServerAddress(L"127.0.0.1", 1, false));
  std::atomic<int32_t> result{-1};
  std::thread caller([&] { result = client.getNewVolumeId(); });

  // Requests are numbered 1, 2, 3 on the client side.
  ASSERT_TRUE(zrtest::waitUntil([&] { return client.hasResponseHandler(1); }));
  answer(client, 1, 0);
  ASSERT_TRUE(zrtest::waitUntil([&] { return client.hasResponseHandler(2); }));
  // The second goes unanswered until the time-out.
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(60)));
  clock.advance(ZrVolumeBootstrapChannel::kReplyTimeout);
  ASSERT_TRUE(zrtest::waitUntil([&] { return client.hasResponseHandler(3); }));
  EXPECT_FALSE(client.hasResponseHandler(2));
  answer(client, 3, 20002);
  caller.join();
  EXPECT_EQ(result.load(), 20002);
  ASSERT_TRUE(zrtest::waitUntil([&] { return events.ids().size() == 3; }));
  EXPECT_EQ(events.ids(), (std::vector<int32_t>{0, 0, 20002}));
}

TEST(ZrVolumeBootstrapClientTest, CancelEndsTheWaitUnderWayAndEveryLaterOne) {
  zrtest::prepareTypes();
  ZrThreadTaskManager::getDefault()->start();
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  NoHost host;
  ZrVolumeBootstrapChannel client(&host, ZrServerAddress(L"127.0.0.1", 1, false));
  std::atomic<int32_t> result{-1};
  std::thread caller([&] { result = client.getNewVolumeId(); });
  // Waiting for the answer to its first request, which never comes.
  ASSERT_TRUE(zrtest::waitUntil([&] { return client.hasResponseHandler(1); }));
  client.cancel();
  caller.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(client.hasResponseHandler(2));
  EXPECT_EQ(client.getNewVolumeId(), 0);
}

}  // namespace
}  // namespace zrvolumebootstrapchannel_test
