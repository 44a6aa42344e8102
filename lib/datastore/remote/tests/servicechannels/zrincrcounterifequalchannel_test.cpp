// The incr-counter-if-equal channel, both ends in one process over a
// loopback connection: a missing counter is made at 1, an equal value is
// incremented, any other is answered with the counter as it is; the serving
// end acts for the peer, and a user moves only their own server sync
// counter (anything else is answered 0 and left as it is); concurrent callers are each answered their
// own result and increment once. The requesting end alone, answered by
// hand: an unanswered request ends after the time limit on the current
// clock with 0, a refused one at once with 0.

#include "servicechannels/zrincrcounterifequalchannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "db/zrmemdatabase.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "protocol/zrchannelhost.h"
#include "response/zrdatastorecounter.h"
#include "servicechannels/zrincrcounterifequalresponse.h"
#include "servicechannels/zrservicechanneltestsupport.h"
#include "test_support/zrnochannelhost.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace zrincrcounterifequalchannel_test {
namespace {

using namespace zrservicechanneltest;

ZrDsId syncCounter(int32_t bucket, uint32_t number) {
  ZrDsId path;
  ZrDsIdManager::instance()->getServerSyncCounterDsId(path, bucket, number);
  return path;
}

class ZrIncrCounterIfEqualChannelTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    serveVolume(std::make_unique<ZrMemDatabase>());
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    m_logins.clear();
  }
  // A requesting end to the service on a connection of its own, logged in
  // as the user.
  std::unique_ptr<ZrIncrCounterIfEqualChannel> requester(const std::wstring& user) {
    m_logins.push_back(std::make_unique<zrtest::ScriptedLogins>());
    m_logins.back()->add(user, L"pw");
    auto channel = std::make_unique<ZrIncrCounterIfEqualChannel>(&m_server->manager(), m_logins.back().get());
    channel->setServerEndPoint(m_server->address(false));
    return channel;
  }
  // The counter's value in the service's volume; -1 when it holds none.
  int64_t stored(const ZrDsId& path) {
    ZrAuthToken root;
    root.setRoles(ZrAuthToken::kSuperUserRole);
    std::unique_ptr<ZrRecord> record;
    if (m_volume.volume->getRecord(root, path, record) != ZrVolume::OK) return -1;
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    auto* counter = dynamic_cast<ZrDatastoreCounter*>(object.get());
    return counter != nullptr ? counter->getValue() : -1;
  }

  std::vector<std::unique_ptr<zrtest::ScriptedLogins>> m_logins;
};

ZR_THREADED_SUITE(ZrIncrCounterIfEqualChannelTest);

TEST_F(ZrIncrCounterIfEqualChannelTest, IncrementsOnlyAnEqualValueAndAnswersTheCounter) {
  std::unique_ptr<ZrIncrCounterIfEqualChannel> channel = requester(L"root");
  const ZrDsId counter = syncCounter(kAlice, 7);
  struct Step {
    const char* what;
    int64_t expected;
    int64_t answer;
  };
  const Step steps[] = {
      {"a missing counter is made at 1", 5, 1},
      {"equal: incremented", 1, 2},
      {"equal again", 2, 3},
      {"lower: unchanged", 2, 3},
      {"higher: unchanged", 9, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(channel->incrCounterIfEqual(counter, step.expected), step.answer);
    EXPECT_EQ(stored(counter), step.answer);
  }
  EXPECT_FALSE(channel->isClosed());
  EXPECT_TRUE(m_errors->statuses().empty());
}

TEST_F(ZrIncrCounterIfEqualChannelTest, AUserMovesOnlyTheirOwnServerSyncCounter) {
  std::unique_ptr<ZrIncrCounterIfEqualChannel> channel = requester(L"alice");
  const ZrDsId own = syncCounter(kAlice, 7);
  EXPECT_EQ(channel->incrCounterIfEqual(own, 0), 1);
  EXPECT_EQ(channel->incrCounterIfEqual(own, 1), 2);
  EXPECT_EQ(stored(own), 2);
  // Another user's sync counter and a counter of her own bucket that is no
  // sync counter are answered 0 and left as they are.
  std::unique_ptr<ZrIncrCounterIfEqualChannel> root = requester(L"root");
  const ZrDsId foreign = syncCounter(kBob, 7);
  ZrDsId plain;
  ZrDsIdManager::instance()->getUniqueDsId(plain, kAlice, 5, 6);
  for (const ZrDsId& refused : {foreign, plain}) {
    SCOPED_TRACE(zr::toNarrow(refused.getPath()));
    ASSERT_EQ(root->incrCounterIfEqual(refused, 0), 1);
    EXPECT_EQ(channel->incrCounterIfEqual(refused, 1), 0);
    EXPECT_EQ(stored(refused), 1);
  }
  EXPECT_EQ(stored(own), 2);
}

TEST_F(ZrIncrCounterIfEqualChannelTest, ConcurrentCallersGetTheirOwnAnswersAndIncrementOnce) {
  constexpr int kCallers = 6;
  constexpr int kSteps = 5;
  std::unique_ptr<ZrIncrCounterIfEqualChannel> channel = requester(L"root");
  const ZrDsId shared = syncCounter(kAlice, 1);
  ASSERT_EQ(channel->incrCounterIfEqual(shared, 0), 1);
  std::vector<int64_t> sharedAnswers(kCallers);
  std::vector<std::vector<int64_t>> ownAnswers(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Everyone asks to move the shared counter from 1: one of them does.
      sharedAnswers[i] = channel->incrCounterIfEqual(shared, 1);
      // Each counts its own counter up, step by step.
      const ZrDsId own = syncCounter(kAlice, 100 + i);
      int64_t value = channel->incrCounterIfEqual(own, 0);
      ownAnswers[i].push_back(value);
      for (int n = 0; n < kSteps; ++n) {
        value = channel->incrCounterIfEqual(own, value);
        ownAnswers[i].push_back(value);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stored(shared), 2);
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sharedAnswers[i], 2);
    EXPECT_EQ(ownAnswers[i], (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(stored(syncCounter(kAlice, 100 + i)), 1 + kSteps);
  }
}

// ---- The requesting end, answered by hand ----

// A host that connects nothing: the requests wait in the channel's queue.
using NoHost = zrtest::NoChannelHost;

void answer(ZrIncrCounterIfEqualChannel& channel, int32_t msgId, int64_t value) {
  icc::ZrIncrCounterIfEqualResponse body(value);
  ZrMessage reply(channel, body, ZrIncrCounterIfEqualChannel::kResponseType, ZrMessageHeader::kReply, msgId);
  channel.recvMessage(reply, nullptr);
}

ZR_THREADED_SUITE(ZrIncrCounterIfEqualRequesterTest);

TEST(ZrIncrCounterIfEqualRequesterTest, AnUnansweredRequestEndsAfterTheTimeLimitWithZero) {
  zrtest::prepareTypes();
  ZrThreadTaskManager::getDefault()->start();
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  NoHost host;
  ZrIncrCounterIfEqualChannel channel(&host);
  channel.setServerEndPoint(ZrServerAddress(L"127.0.0.1", 1, false));
  const ZrDsId counter = syncCounter(41, 7);

  std::atomic<int64_t> result{-1};
  std::thread answered([&] { result = channel.incrCounterIfEqual(counter, 4); });
  ASSERT_TRUE(zrtest::waitUntil([&] { return channel.hasResponseHandler(1); }));
  answer(channel, 1, 5);
  answered.join();
  EXPECT_EQ(result.load(), 5);
  EXPECT_FALSE(channel.hasResponseHandler(1));

  std::thread unanswered([&] { result = channel.incrCounterIfEqual(counter, 5); });
  ASSERT_TRUE(zrtest::waitUntil([&] { return channel.hasResponseHandler(2); }));
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(60)));
  clock.advance(ZrIncrCounterIfEqualChannel::kAnswerTimeout - std::chrono::seconds(1));
  EXPECT_TRUE(channel.hasResponseHandler(2)) << "ended before the time limit";
  clock.advance(std::chrono::seconds(1));
  unanswered.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(channel.hasResponseHandler(2));
  // An answer that comes too late finds no handler and changes nothing.
  answer(channel, 2, 6);

  // Once the channel has closed a call ends at once.
  channel.close(nullptr, false);
  EXPECT_TRUE(channel.isClosed());
  EXPECT_EQ(channel.incrCounterIfEqual(counter, 5), 0);
}

TEST(ZrIncrCounterIfEqualRequesterTest, ARefusedRequestEndsAtOnceWithZero) {
  zrtest::prepareTypes();
  ZrThreadTaskManager::getDefault()->start();
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  NoHost host;
  ZrIncrCounterIfEqualChannel channel(&host);
  channel.setServerEndPoint(ZrServerAddress(L"127.0.0.1", 1, false));

  // The service refuses under the request's own type, as it does a peer it
  // has not seen log in.
  std::atomic<int64_t> result{-1};
  std::thread refused([&] { result = channel.incrCounterIfEqual(syncCounter(41, 7), 4); });
  ASSERT_TRUE(zrtest::waitUntil([&] { return channel.hasResponseHandler(1); }));
  icc::ZrIncrCounterIfEqualResponse body(9);
  ZrMessage reply(channel, body, ZrIncrCounterIfEqualChannel::kRequestType, ZrMessageHeader::kReply, 1);
  reply.getHeader().m_iStatus = 2;
  reply.getHeader().m_strStatus = L"not logged in";
  channel.recvMessage(reply, nullptr);
  const bool ended = zrtest::waitUntil([&] { return result.load() != -1; });
  // Let a call still waiting reach its time limit, so the thread can end.
  if (!ended) clock.advance(ZrIncrCounterIfEqualChannel::kAnswerTimeout);
  refused.join();
  EXPECT_TRUE(ended) << "the call waited out its time limit";
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(channel.hasResponseHandler(1));
}

}  // namespace
}  // namespace zrincrcounterifequalchannel_test
