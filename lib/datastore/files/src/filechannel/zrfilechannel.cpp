/*
 * Joins the client and service ends of a file channel with the handlers for get and push requests.
 * Both ends are built whichever one the channel acts as, and the client calls are passed straight
 * to the client end. Closing and destruction both lead to the base's shutdown(), which stops the
 * task group and drops its queue.
 */
#include "filechannel/zrfilechannel.h"

#include <utility>

#include "dsid/zrdsid.h"
#include "filechannel/zrfilechannelclientend.h"
#include "filechannel/zrfilechannelserviceend.h"
#include "filechannel/zrfileprogresslistener.h"
#include "filechannel/zrgetfilerequesthdlr.h"
#include "filechannel/zrpushfilerequesthdlr.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "log/zrlog.h"

// Without arguments the channel is a service end, so it gets no progress listener.
ZrFileChannel::ZrFileChannel() : ZrFileChannel(End::kService) {}

ZrFileChannel::ZrFileChannel(End end, ZrChannelHost* host)
    : ZrFileChannelBase(end, host),
      m_getFileHandler(std::make_unique<ZrGetFileRequestHdlr>(this)),
      m_pushFileHandler(std::make_unique<ZrPushFileRequestHdlr>(this)),
      m_clientEnd(std::make_unique<ZrFileChannelClientEnd>(*this)),
      m_serviceEnd(std::make_unique<ZrFileChannelServiceEnd>(*this)) {
  // The base gets plain pointers while this class owns the handlers. The destructor therefore has
  // to remove them before the members are freed.
  registerRequestHandler(m_getFileHandler.get());
  registerRequestHandler(m_pushFileHandler.get());
  if (isClientEnd()) {
    // shutdown() takes the progress listener out under this same lock.
    ZrRecursiveMutexLock lock(m_lock);
    m_progressListener = std::make_unique<ZrFileProgressListener>(*this);
  }
}

ZrFileChannel::~ZrFileChannel() {
  m_existence.invalidate();
  // Closed here rather than by the base: the response handlers it deletes
  // (file savers) still use this channel's members.
  close(nullptr, true);
  // The close may have run shutdown() through onClose() already. A repeat finds the progress
  // listener taken and the listener set cleared, so nothing is deleted twice.
  shutdown();
  removeRequestHandler(m_getFileHandler.get());
  removeRequestHandler(m_pushFileHandler.get());
}

std::wstring ZrFileChannel::getTypeName() const { return kTypeName; }

void ZrFileChannel::onClose() { handleClose(); }

void ZrFileChannel::handleClose() {
  ZR_LOG(log(), ZR_LOG_DEBUG2, logPrefix() << L"handleClose ()");
  // Comes before shutdown(), which stops the tasks and clears the receive set on the service end
  // only.
  if (isClientEnd()) m_clientEnd->failReceptionsInFlight();
  shutdown();
}

// ---- Client end ----

void ZrFileChannel::downloadFromServer(std::unique_ptr<ZrFileGroup> group, const std::wstring& key) {
  m_clientEnd->downloadFromServer(std::move(group), key);
}

void ZrFileChannel::sendDownloadRequest(const std::wstring& key, std::unique_ptr<ZrFileGroup> group) {
  m_clientEnd->sendDownloadRequest(key, std::move(group));
}

// Called by ZrDownloadCompletionTask, so a finished transfer is handled as a task of the channel's
// group and not inside the receiver.
void ZrFileChannel::notifyDownloadTransferComplete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group,
                                                   int64_t offset, int64_t bytes) {
  m_clientEnd->notifyDownloadTransferComplete(key, std::move(group), offset, bytes);
}

// The caller gives up both the info and the hash, which move on to the client end.
void ZrFileChannel::initiateUpload(const ZrDsId& groupPath, const std::wstring& key, std::unique_ptr<ZrFileInfo> info,
                                   std::unique_ptr<ZrFileHash> hash) {
  m_clientEnd->initiateUpload(groupPath, key, std::move(info), std::move(hash));
}

void ZrFileChannel::sendUploadRequest(const ZrDsId& groupPath, const std::wstring& key,
                                      std::unique_ptr<ZrFileInfo> info, std::unique_ptr<ZrFileHash> hash) {
  m_clientEnd->sendUploadRequest(groupPath, key, std::move(info), std::move(hash));
}

void ZrFileChannel::notifyTransferProgress(const ZrFileProgressEvent& event) {
  m_clientEnd->notifyTransferProgress(event);
}

void ZrFileChannel::handlePushFileResponse(const ZrDsId& groupPath, const std::wstring& key,
                                           const ZrFileChanStatus& status) {
  m_clientEnd->handlePushFileResponse(groupPath, key, status);
}

void ZrFileChannel::setUploadOutcomeListener(ZrFileUploadOutcomeListener* listener) {
  m_clientEnd->setUploadOutcomeListener(listener);
}
