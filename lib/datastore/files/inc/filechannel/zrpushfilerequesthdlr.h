#pragma once
// ZrPushFileRequestHdlr: the file channel's handler of "PushFile" requests,
// registered with the channel at its construction. A body that is not a
// ZrFileMsg is answered with the parse-failure reply and ends the
// connection (ZrMessageParser). A refused service end (its peer has not
// logged in) answers every push {2, "access denied"} at once and does
// nothing else. Otherwise the push goes to the channel's task group
// (ZrPushFileRequestTask), where startPush admits one push per version at a
// time ({3, "in progress"} for another) and looks the file group up through
// the channel's session; the steps that follow are the listeners' and the
// service end's (zrfilechannelserviceend.h).
//
// Thread safety: handleRecord runs on the connection's input thread under
// the channel's dispatch locks; startPush on the channel's task group.

#include <cstdint>
#include <memory>

#include "filemessage/zrfilemsg.h"
#include "protocol/zrmessagehandler.h"
#include "task/zrtask.h"

class ZrFileChannel;

class ZrPushFileRequestHdlr : public ZrRequestHandlerT<ZrFileChannel, ZrFileMsg> {
 public:
  explicit ZrPushFileRequestHdlr(ZrFileChannel* channel);
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrFileMsg> request,
                    ZrConnection* connection) override;

  // The push request handling of the service end (see above).
  static void startPush(ZrFileChannel& channel, std::unique_ptr<ZrFileMsg> request, int32_t messageId);
};

class ZrPushFileRequestTask : public ZrTask {
 public:
  // Below the steps of the pushes already started, which the channel's task
  // group runs first: a push that has begun goes on through its record
  // saves and its transfer while the next ones wait, instead of every push
  // doing each step in turn. Pushes still start in the order they came.
  static constexpr int32_t kPriority = -1;

  ZrPushFileRequestTask(ZrFileChannel& channel, std::unique_ptr<ZrFileMsg> request, int32_t messageId);
  ~ZrPushFileRequestTask() override;
  void execute() override;

 private:
  ZrFileChannel& m_channel;
  std::unique_ptr<ZrFileMsg> m_request;
  const int32_t m_messageId;
};
