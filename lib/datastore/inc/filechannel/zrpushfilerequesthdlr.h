#pragma once
// ZrPushFileRequestHdlr: the file channel's handler of "PushFile" requests,
// registered with the channel at its construction. A body that is not a
// ZrFileMsg is answered with the parse-failure reply and ends the
// connection (ZrMessageParser). Until the file transfers of the channel are
// in place every request is answered with status 3 "invalid".
//
// Thread safety: runs on the connection's input thread under the channel's
// dispatch locks (see ZrMessageChannel).

#include <memory>

#include "filemessage/zrfilemsg.h"
#include "protocol/zrmessagehandler.h"

class ZrFileChannel;

class ZrPushFileRequestHdlr : public ZrRequestHandlerT<ZrFileChannel, ZrFileMsg> {
 public:
  explicit ZrPushFileRequestHdlr(ZrFileChannel* channel);
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrFileMsg> request,
                    ZrConnection* connection) override;
};
