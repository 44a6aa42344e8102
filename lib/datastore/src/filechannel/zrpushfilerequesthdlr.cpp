/*
 * Answers a PushFile request with an invalid status instead of serving it. The constructor binds
 * the handler to that message type; handleRecord logs the request, sends the status on the given
 * connection and counts the result on the channel.
 */
#include "filechannel/zrpushfilerequesthdlr.h"

#include "filechannel/zrfilechannel.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"

ZrPushFileRequestHdlr::ZrPushFileRequestHdlr(ZrFileChannel* channel)
    : ZrRequestHandlerT<ZrFileChannel, ZrFileMsg>(ZrFileChanMessage::kPushFile, channel) {}

void ZrPushFileRequestHdlr::handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrFileMsg> request,
                                         ZrConnection* connection) {
  ZrFileChannel* channel = getChannel();
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
         channel->logPrefix() << L"Received PushFile request for " << request->getGroupPath().getPath() << L":"
                              << request->getGroupKey() << L" - not served");
  ZrFileChanStatus status(ZrFileChanStatus::kInvalid, L"invalid");
  // The reply is built from the type and message id in the request's header, which tie it to that
  // request.
  channel->sendMessage(ZrFileChanMessage::makeStatusReply(*channel, header.m_strType, header.m_msgID, status),
                       connection, true);
  channel->countResult(ZrFileChanStatus::kInvalid, ZrFileChannelError::kNone);
}
