/*
 * Moves a push on from its saved group record to the request for the file's bytes. A failed save
 * answers the push with an error. A good one puts the stored group into the push context, then
 * sends a kGetFile request for the given range, with a ZrUploadReceiver that takes over the
 * context and waits for the bytes. The listener has no context left after that.
 */
#include "filechannel/zrsendgetfilerequestlistener.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelserviceend.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filechannel/zruploadreceiver.h"
#include "filegroup/zrfilegroup.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "volume/zrvolume.h"

ZrSendGetFileRequestListener::ZrSendGetFileRequestListener(ZrFileChannel& channel,
                                                           std::unique_ptr<ZrPushRequestContext> context,
                                                           int64_t offset, int64_t bytes)
    : ZrFileChannelListener(channel), m_context(std::move(context)), m_offset(offset), m_bytes(bytes) {}

ZrSendGetFileRequestListener::~ZrSendGetFileRequestListener() = default;

void ZrSendGetFileRequestListener::saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  // The lambda refers to this call's own parameters, so it can only be run while the call is still
  // on the stack.
  deliver([&] { handle(std::move(object), status); });
}

void ZrSendGetFileRequestListener::handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  ZrFileChannel& ch = channel();
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               ch.logPrefix() << L"ZrSendGetFileRequestListener: saveObject failed with status " << status
                              << L" for file " << m_context->groupPath().getPath() << L":" << m_context->key());
    ch.serviceEnd().failPush(*m_context, ZrFileChanStatus::kTemporarySystemError, L"Volume Error",
                             ZrFileChannelError::kPushSaveBeforeTransfer);
    return;
  }
  // The group as stored goes on (its record carries the new change).
  if (auto* saved = dynamic_cast<ZrFileGroup*>(object.get())) {
    // Ownership leaves `object` before the context takes the same pointer; otherwise both would
    // delete it. If the cast fails, the context keeps the group it had.
    object.release();
    m_context->group.reset(saved);
  }
  // Built before the next statement moves m_context away, because path and key are read from it.
  ZrFileMsg body(m_context->groupPath(), m_context->key(), m_offset, m_bytes, nullptr);
  auto receiver = std::make_unique<ZrUploadReceiver>(&ch, std::move(m_context), m_offset, m_bytes);
  // A closed channel drops the request and deletes the receiver, which
  // frees the push without an answer.
  ch.sendRequest(ZrFileChanMessage::makeRequest(ch, ZrFileChanMessage::kGetFile, body), std::move(receiver), nullptr,
                 true);
}
