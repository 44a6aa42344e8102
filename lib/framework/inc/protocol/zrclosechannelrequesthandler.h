#pragma once
// ZrCloseChannelRequestHandler: every channel's handler of the peer's
// "zr.proto.close". It logs the request, sets its channel closing (sending
// still works) and posts a ZrCloseChannelTask to the ZrMessageChannelHelper
// thread, which closes the channel without sending a close request back.
// The channel owns it.
//
// Thread safety: runs on the connection's input thread under the channel's
// locks, like every handler.

#include <memory>

#include "message/zremptymessage.h"
#include "protocol/zrmessagehandler.h"

class ZrMessageChannel;

class ZrCloseChannelRequestHandler : public ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  explicit ZrCloseChannelRequestHandler(ZrMessageChannel* channel);
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrEmptyMessage> object,
                    ZrConnection* connection) override;
};
