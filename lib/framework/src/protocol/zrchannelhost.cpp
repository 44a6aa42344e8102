#include "protocol/zrchannelhost.h"

#include <atomic>

namespace {

std::atomic<ZrChannelHost*> s_channelHost{nullptr};

}  // namespace

ZrChannelHost* ZrChannelHost::install(ZrChannelHost* host) { return s_channelHost.exchange(host); }

ZrChannelHost* ZrChannelHost::get() { return s_channelHost.load(); }
