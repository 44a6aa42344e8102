#include "filechannel/zrpushfilerequesthdlr.h"

#include <memory>
#include <utility>

#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelserviceend.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filechannel/zrpushrequestinfolistener.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "session/zrdatastoresession.h"
#include "task/zrtaskgroup.h"

ZrPushFileRequestHdlr::ZrPushFileRequestHdlr(ZrFileChannel* channel)
    : ZrRequestHandlerT<ZrFileChannel, ZrFileMsg>(ZrFileChanMessage::kPushFile, channel) {}

void ZrPushFileRequestHdlr::handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrFileMsg> request,
                                         ZrConnection* connection) {
  ZrFileChannel* channel = getChannel();
  if (channel->isClientEnd()) {
    // Only the client pushes. Taken here, a push would replace the storage
    // key of the client's own version, which may not be uploaded yet.
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               channel->logPrefix() << L"PushFile refused on the client end: " << request->getGroupPath().getPath()
                                    << L":" << request->getGroupKey());
    ZrFileChanStatus refused(ZrFileChanStatus::kInvalid, L"push not accepted by a client");
    channel->sendMessage(ZrFileChanMessage::makeStatusReply(*channel, header.m_strType, header.m_msgID, refused),
                         connection, true);
    return;
  }
  if (channel->refuseRequest(header, *request, connection)) return;
  channel->getTaskGroup()->addTask(
      std::make_unique<ZrPushFileRequestTask>(*channel, std::move(request), header.m_msgID));
}

void ZrPushFileRequestHdlr::startPush(ZrFileChannel& channel, std::unique_ptr<ZrFileMsg> request, int32_t messageId) {
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
         channel.logPrefix() << L"Received PushFile request for " << request->getGroupPath().getPath() << L":"
                             << request->getGroupKey());
  auto context = std::make_unique<ZrPushRequestContext>(std::move(request), messageId);
  const ZrDsId groupPath = context->groupPath();
  const ZrFileChannel::ReceiveEntry entry = channel.enterReceiveSet(groupPath, context->key());
  if (entry == ZrFileChannel::ReceiveEntry::kThisEnd) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               channel.logPrefix() << L"requested upload already in progress: " << groupPath.getPath() << L":"
                                   << context->key());
    // The receive-set entry is the running push's.
    channel.serviceEnd().sendPushResponse(*context, ZrFileChanStatus::kInvalid, L"in progress",
                                          ZrFileChannelError::kNone);
    return;
  }
  if (entry == ZrFileChannel::ReceiveEntry::kOtherConnection) {
    // Another connection's push of the version, often that of a client that
    // was cut off and is pushing again before the service has seen the old
    // connection close: the requester is told to try again once it is over.
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
           channel.logPrefix() << L"upload of " << groupPath.getPath() << L":" << context->key()
                               << L" in progress on another connection; asking to retry");
    channel.serviceEnd().sendPushResponse(*context, ZrFileChanStatus::kTemporarySystemError, L"in progress",
                                          ZrFileChannelError::kNone);
    return;
  }
  // The requester's own identity decides whether it may see the group.
  channel.getSession().getRecordAsync(new ZrPushRequestInfoListener(channel, std::move(context)), groupPath);
  channel.countResult(ZrFileChanStatus::kOk, ZrFileChannelError::kNone);
}

ZrPushFileRequestTask::ZrPushFileRequestTask(ZrFileChannel& channel, std::unique_ptr<ZrFileMsg> request,
                                             int32_t messageId)
    : ZrTask(kPriority), m_channel(channel), m_request(std::move(request)), m_messageId(messageId) {}

ZrPushFileRequestTask::~ZrPushFileRequestTask() = default;

void ZrPushFileRequestTask::execute() {
  ZrPushFileRequestHdlr::startPush(m_channel, std::move(m_request), m_messageId);
}
