#include "filechannel/zrgetfilerequesthdlr.h"

#include <memory>
#include <utility>

#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelclientend.h"
#include "filechannel/zrgetrequestinfolistener.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "session/zrdatastoresession.h"
#include "task/zrinvoketask.h"
#include "task/zrtaskgroup.h"

ZrGetFileRequestHdlr::ZrGetFileRequestHdlr(ZrFileChannel* channel)
    : ZrRequestHandlerT<ZrFileChannel, ZrFileMsg>(ZrFileChanMessage::kGetFile, channel) {}

void ZrGetFileRequestHdlr::handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrFileMsg> request,
                                        ZrConnection* connection) {
  ZrFileChannel* channel = getChannel();
  if (channel->isClientEnd()) {
    // The service pulls the bytes of a version being uploaded.
    channel->clientEnd().queueUploadToServer(std::move(request), header.m_msgID);
    return;
  }
  if (channel->refuseRequest(header, *request, connection)) return;
  // The lookup starts on the channel's task group: this runs under the
  // message channel's locks, which come before the file channel's.
  channel->getTaskGroup()->addTask(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke3Task(
      channel->getTaskGroup(), &ZrGetFileRequestHdlr::startLookup, channel, std::move(request), header.m_msgID)));
}

void ZrGetFileRequestHdlr::startLookup(ZrFileChannel* channel, std::unique_ptr<ZrFileMsg> request, int32_t messageId) {
  const ZrDsId groupPath = request->getGroupPath();
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
         channel->logPrefix() << L"Received GET request for file " << groupPath.getPath() << L":"
                              << request->getGroupKey() << L", at offset " << request->getOffset()
                              << L", requested size " << request->getBytesRequested());
  // The requester's own identity decides whether it may read the group.
  channel->getSession().getRecordAsync(new ZrGetRequestInfoListener(*channel, messageId, std::move(request)),
                                       groupPath);
}
