#pragma once
// zrtest::NoChannelHost: a channel host that connects nothing, for tests of
// a client channel answered by hand: the channel's requests wait in its
// queue, a loss is never retried and no redirect is in force. Any thread.

#include <cstdint>

#include "net/zrserveraddress.h"
#include "protocol/zrchannelhost.h"
#include "protocol/zrconnection.h"

namespace zrtest {

class NoChannelHost : public ZrChannelHost {
 public:
  ZrConnectionRef attachChannel(const ZrServerAddress&, ZrMessageChannel*, bool, int32_t, ZrLoginHandler*) override {
    return {};
  }
  int32_t retryConnection(ZrConnection*, const ZrServerAddress&, ZrMessageChannel*, bool) override { return 0; }
  bool getRedirect(ZrServerAddress&) override { return false; }
  bool getBackoffReconnect() override { return false; }
};

}  // namespace zrtest
