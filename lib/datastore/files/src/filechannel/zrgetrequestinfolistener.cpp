/*
 * Finishes a file GET once the lookup of its group record has answered. A found record goes to the
 * channel's service end to be served, and a failed lookup becomes a status reply under the
 * request's message ID. The listener owns the request while the lookup runs, so it is still there
 * for both outcomes.
 */
#include "filechannel/zrgetrequestinfolistener.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelserviceend.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "log/zrlog.h"
#include "volume/zrvolume.h"

ZrGetRequestInfoListener::ZrGetRequestInfoListener(ZrFileChannel& channel, int32_t messageId,
                                                   std::unique_ptr<ZrFileMsg> request)
    : ZrFileChannelListener(channel), m_messageId(messageId), m_request(std::move(request)) {}

ZrGetRequestInfoListener::~ZrGetRequestInfoListener() = default;

void ZrGetRequestInfoListener::getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  deliver([&] { handle(object.get(), status); });
}

void ZrGetRequestInfoListener::handle(ZrDatastoreObject* object, int32_t status) {
  ZrFileChannel& ch = channel();
  if (status == ZrVolume::OK) {
    // Request and object are lent, not handed over. The object is freed when getObjectComplete
    // returns, so its raw pointer must not be kept beyond this call.
    ch.serviceEnd().serveFileRequest(*m_request, m_messageId, object);
    return;
  }
  ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
             ch.logPrefix() << L"File group lookup at " << m_request->getGroupPath().getPath()
                            << L" failed with status " << status);
  if (status == ZrVolume::NOT_FOUND) {
    ch.serviceEnd().sendGetFileStatus(ZrFileChanStatus::kInvalid, L"FileInfo not found", m_messageId,
                                      ZrFileChannelError::kNone);
  } else if (status == ZrVolume::ACCESS_DENIED) {
    ch.serviceEnd().sendGetFileStatus(ZrFileChanStatus::kAccessDenied, L"access denied", m_messageId,
                                      ZrFileChannelError::kNone);
  } else {
    // Statuses without a branch of their own are reported as temporary, and just these carry the
    // kGetGroupLookup error.
    ch.serviceEnd().sendGetFileStatus(ZrFileChanStatus::kTemporarySystemError, L"system error", m_messageId,
                                      ZrFileChannelError::kGetGroupLookup);
  }
}
