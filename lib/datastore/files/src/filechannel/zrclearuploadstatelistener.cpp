/*
 * Fails a push once the save of its object has been answered, using the code and text given at
 * construction.
 */
#include "filechannel/zrclearuploadstatelistener.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelserviceend.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filemessage/zrfilechannelerror.h"
#include "log/zrlog.h"
#include "volume/zrvolume.h"

ZrClearUploadStateListener::ZrClearUploadStateListener(ZrFileChannel& channel,
                                                       std::unique_ptr<ZrPushRequestContext> context, int32_t code,
                                                       std::wstring text)
    : ZrFileChannelListener(channel), m_context(std::move(context)), m_code(code), m_text(std::move(text)) {}

ZrClearUploadStateListener::~ZrClearUploadStateListener() = default;

void ZrClearUploadStateListener::saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  // The lambda captures the parameters by reference, so it has to run before this call returns.
  deliver([&] { handle(std::move(object), status); });
}

// The saved object is not needed here and is freed on return.
void ZrClearUploadStateListener::handle(std::unique_ptr<ZrDatastoreObject>, int32_t status) {
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               channel().logPrefix() << L"ZrClearUploadStateListener: saveObject failed with status " << status
                                     << L" for file " << m_context->groupPath().getPath());
  }
  // Reached after a failed save as well: the save's status is only logged and does not replace the
  // code and text of the push failure.
  channel().serviceEnd().failPush(*m_context, m_code, m_text, ZrFileChannelError::kNone);
}
