#pragma once
// ZrGetFileRequestHdlr: the file channel's handler of "GetFile" requests,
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

class ZrGetFileRequestHdlr : public ZrRequestHandlerT<ZrFileChannel, ZrFileMsg> {
 public:
  explicit ZrGetFileRequestHdlr(ZrFileChannel* channel);
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrFileMsg> request,
                    ZrConnection* connection) override;
};
