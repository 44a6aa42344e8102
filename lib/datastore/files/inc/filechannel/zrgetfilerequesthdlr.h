#pragma once
// ZrGetFileRequestHdlr: the file channel's handler of "GetFile" requests,
// registered with the channel at its construction. A body that is not a
// ZrFileMsg is answered with the parse-failure reply and ends the
// connection (ZrMessageParser).
//
// On the client end the request is the service pulling the bytes of an
// upload: it goes to the client end's queueUploadToServer. On the service end
// a refused channel (peer not logged in) answers {2, "access denied"} at
// once; otherwise the group is looked up through the channel's session on
// its task group (ZrGetRequestInfoListener), and the channel serves it.
//
// Thread safety: runs on the connection's input thread under the channel's
// dispatch locks (see ZrMessageChannel); startLookup on the channel's task
// group.

#include <memory>

#include "filemessage/zrfilemsg.h"
#include "protocol/zrmessagehandler.h"

class ZrFileChannel;

class ZrGetFileRequestHdlr : public ZrRequestHandlerT<ZrFileChannel, ZrFileMsg> {
 public:
  explicit ZrGetFileRequestHdlr(ZrFileChannel* channel);
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrFileMsg> request,
                    ZrConnection* connection) override;

  // Logs the request and starts the group lookup.
  static void startLookup(ZrFileChannel* channel, std::unique_ptr<ZrFileMsg> request, int32_t messageId);
};
