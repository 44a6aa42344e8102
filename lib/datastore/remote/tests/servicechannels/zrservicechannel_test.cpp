// The service channels as a process has them: made by their type names
// once the start-up table has run; and on a connection whose peer has not
// logged in (the protocol channel makes no channel for such a peer; should
// one exist all the same) every request is refused with status 2, nothing
// is queued, and no service identity stands in for the peer.

#include "servicechannels/zrservicechannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "lifecycle/zrlifecyclemanager.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "object/zrobjectmanager.h"
#include "protocol/zrconnection.h"
#include "protocol/zrprotocolmanager.h"
#include "servicechannels/zrbootstrapmsg.h"
#include "servicechannels/zrincrcounterchannel.h"
#include "servicechannels/zrincrcounterifequalchannel.h"
#include "servicechannels/zrincrcounterifequalrequest.h"
#include "servicechannels/zrincrcounterrequest.h"
#include "servicechannels/zrnameresolverchannel.h"
#include "servicechannels/zrnameresolvermsg.h"
#include "servicechannels/zrvolumebootstrapchannel.h"
#include "test_support/zrvolumerig.h"
#include "zrcorecomponents.h"
#include "zrdatastorecomponents.h"

namespace zrservicechannel_test {
namespace {

// A connection without a socket whose protocol channel has authenticated
// nobody; it keeps what the channels send.
class UnauthenticatedConnection : public ZrConnection {
 public:
  void addReference() override {}
  void removeReference() override {}
  void cancelTimer(int32_t) override {}
  int32_t scheduleTimer(const ACE_Time_Value&, int32_t) override { return 1; }
  // Releases the output lock through the caller's holder, which the
  // checker does not follow.
  int purgeMsgQ(int, OutputHolder& holder) override ZR_NO_THREAD_SAFETY_ANALYSIS {
    for (int32_t priority = kPriorityCount - 1; priority >= 0; --priority) {
      for (auto& message : outputQueue(priority)) sent.push_back(std::move(message));
      outputQueue(priority).clear();
    }
    holder.unlock();
    return 0;
  }
  void close(int) override {}

  std::vector<std::unique_ptr<ZrMessage>> sent;
};

// Delivers the request to the channel, opened on the connection, and gives
// the answer it sent.
const ZrMessageHeader* deliver(ZrMessageChannel& channel, UnauthenticatedConnection& connection, ZrObject& body,
                               const std::wstring& type) {
  channel.setChannelID(3);
  channel.setConnection(&connection);
  channel.channelOpened(&connection);
  ZrMessage request(channel, body, type, 0, -1);
  channel.recvMessage(request, &connection);
  if (connection.sent.size() != 1) return nullptr;
  return &connection.sent[0]->getHeader();
}

TEST(ZrServiceChannelTest, APeerThatHasNotLoggedInIsRefusedByEveryChannel) {
  zrtest::prepareTypes();
  zrRegisterMessageObjectTypes();
  ZrDsId counter;
  ZrDsIdManager::instance()->getServerSyncCounterDsId(counter, 41, 7);
  struct Case {
    const char* what;
    std::unique_ptr<ZrMessageChannel> channel;
    std::unique_ptr<ZrObject> body;
    std::wstring type;
  };
  Case cases[] = {
      {"name resolver", std::make_unique<ZrNameResolverChannel>(), std::make_unique<ZrNameResolverMsg>(),
       ZrNameResolverChannel::kMessageType},
      {"counter", std::make_unique<ZrIncrCounterChannel>(), std::make_unique<icc::ZrIncrCounterRequest>(counter),
       ZrIncrCounterChannel::kRequestType},
      {"counter if equal", std::make_unique<ZrIncrCounterIfEqualChannel>(),
       std::make_unique<icc::ZrIncrCounterIfEqualRequest>(counter, 0), ZrIncrCounterIfEqualChannel::kRequestType},
      {"bootstrap", std::make_unique<ZrVolumeBootstrapChannel>(), std::make_unique<ZrBootstrapMsg>(0),
       ZrVolumeBootstrapChannel::kMessageType},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnauthenticatedConnection connection;
    const ZrMessageHeader* answer = deliver(*c.channel, connection, *c.body, c.type);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->m_strType, c.type);
    EXPECT_TRUE(answer->isReply());
    EXPECT_EQ(answer->m_msgID, -1);
    EXPECT_EQ(answer->m_iStatus, ZrServiceChannel::kNotAuthenticatedStatus);
    EXPECT_EQ(answer->m_strStatus, ZrServiceChannel::kNotAuthenticatedText);
    c.channel->close(&connection, false);
    c.channel.reset();
    // Nothing was queued that could answer later.
    EXPECT_EQ(connection.sent.size(), 1u);
  }
}

TEST(ZrServiceChannelTest, StartUpLetsPeersOpenEachChannelByItsTypeName) {
  zrRegisterDatastoreCoreComponents();
  ZrLifecycleManager lifecycle;
  registerCoreComponents(&lifecycle);
  for (const wchar_t* type : {ZrNameResolverChannel::kTypeName, ZrIncrCounterChannel::kTypeName,
                              ZrIncrCounterIfEqualChannel::kTypeName, ZrVolumeBootstrapChannel::kTypeName}) {
    SCOPED_TRACE(std::wstring(type));
    EXPECT_TRUE(ZrProtocolManager::instance()->isPeerChannelTypeAllowed(type));
    std::unique_ptr<ZrObject> made = ZrObjectManager::instance().createByName(type);
    auto* channel = dynamic_cast<ZrMessageChannel*>(made.get());
    ASSERT_NE(channel, nullptr);
    // The name a client end sends is the registered one.
    EXPECT_EQ(channel->getTypeName(), type);
  }
}

}  // namespace
}  // namespace zrservicechannel_test
