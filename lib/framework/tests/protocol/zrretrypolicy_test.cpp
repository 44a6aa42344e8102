// The retry policy and the channel's own reconnection: a connection that
// fails while it is set up gets one more attempt on the other route, after
// which the channel reconnects by itself (doubling its delay when the
// manager's back-off is on) or closes.

#include <ace/SOCK_Acceptor.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "net/zrserveraddress.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

namespace zrretrypolicy_test {
namespace {

using zrtest::waitUntil;

// A port on 127.0.0.1 that nobody listens on.
u_short refusedPort() {
  ACE_SOCK_Acceptor probe(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
  ACE_INET_Addr address;
  probe.get_local_addr(address);
  probe.close();
  return address.get_port_number();
}

class ZrRetryPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrConnectionManager::Options options;
    options.reactor = m_reactor.get();
    options.registerForConfiguration = false;
    m_manager = std::make_unique<ZrConnectionManager>(options);
    m_manager->start();
  }
  void TearDown() override {
    m_manager.reset();
    m_reactor.stop();
  }
  // The policy's decisions, in order.
  std::vector<std::wstring> decisions() {
    std::vector<std::wstring> out;
    for (const std::wstring& line : m_log.messages()) {
      if (line.starts_with(L"Retrying with ") || line.ends_with(L"won't retry") ||
          line.ends_with(L"retry after a delay")) {
        out.push_back(line);
      }
    }
    return out;
  }

  zrtest::LogCapture m_log{zrGetLogger(L"framework.connection.manager"), ZR_LOG_DEBUG2};
  zrtest::ReactorThread m_reactor;
  ZrMessageChannel m_channel;
  std::unique_ptr<ZrConnectionManager> m_manager;
};

ZR_THREADED_SUITE(ZrRetryPolicyTest);

TEST_F(ZrRetryPolicyTest, RefusedDirectConnectWithoutProxyIsNotRetried) {
  m_channel.connect(ZrServerAddress(L"127.0.0.1", refusedPort(), false), false, true);
  ASSERT_TRUE(waitUntil([this] { return m_channel.getState() == ZrMessageChannel::CHANSTATE_CLOSED; }));
  EXPECT_EQ(decisions(), std::vector<std::wstring>{L"Direct connection failed and no proxy config; won't retry"});
}

TEST_F(ZrRetryPolicyTest, EachRouteIsTriedOnceThenTheChannelGivesUp) {
  // The configured proxy is tried first (nothing listens there), then one
  // direct attempt (refused), then nothing more.
  m_manager->setProxy(refusedPort(), L"127.0.0.1", L"", L"", L"");
  m_channel.connect(ZrServerAddress(L"127.0.0.1", refusedPort(), false), false, true);
  ASSERT_TRUE(waitUntil([this] { return m_channel.getState() == ZrMessageChannel::CHANSTATE_CLOSED; }));
  EXPECT_EQ(decisions(), (std::vector<std::wstring>{L"Retrying with direct connection",
                                                    L"Direct and proxy connections failed; won't retry"}));
}

TEST_F(ZrRetryPolicyTest, BackOffDoublesTheReconnectDelayUpTo64Seconds) {
  struct Case {
    bool backoff;
    std::vector<int32_t> delays;
  };
  const Case cases[] = {
      {true, {2, 4, 8, 16, 32, 64, 64}},
      {false, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backoff ? "back-off" : "no back-off");
    m_manager->start();  // again after the last case's stop
    m_manager->setBackoffReconnect(c.backoff);
    // A peer that takes the connection in its backlog and never answers, so
    // the first connection neither fails nor completes its login here (an
    // address outside this host may answer with a refusal at once, and the
    // channel would start over by itself).
    ACE_SOCK_Acceptor silent(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
    ACE_INET_Addr silentAddress;
    silent.get_local_addr(silentAddress);
    auto channel = std::make_unique<ZrMessageChannel>();
    channel->setReconnectDelay(ZrMessageChannel::kInitialReconnectDelay);
    // Each reconnection waits on a delayed connect that never comes due here.
    channel->connect(ZrServerAddress(L"127.0.0.1", silentAddress.get_port_number(), false), true, false);
    std::vector<int32_t> delays;
    for (size_t i = 0; i < c.delays.size(); ++i) {
      // The connection is lost: the channel leaves it, then starts over.
      if (ZrConnectionRef lost = channel->getConnection()) lost->removeChannel(channel.get());
      channel->setConnection(nullptr);
      channel->reconnect();
      delays.push_back(channel->getReconnectDelay());
      EXPECT_EQ(channel->getState(), ZrMessageChannel::CHANSTATE_QUEUED);
    }
    EXPECT_EQ(delays, c.delays);
    // The waiting connections go before the channel they hold.
    // The channel leaves its last connection for good: that connection is
    // torn down on its own thread and must not be reached from the channel.
    if (ZrConnectionRef last = channel->getConnection()) last->removeChannel(channel.get());
    channel->setConnection(nullptr);
    m_manager->stop();
    EXPECT_TRUE(waitUntil([this] { return m_manager->unsharedCount() == 0; }));
  }
}

}  // namespace
}  // namespace zrretrypolicy_test
