/*
 * Saves the bytes of one download and turns its end into further work for the channel. Progress is
 * reported at a limited rate, completion queues a task, and failure goes to the client end's
 * queue. Both outcomes take the group out of the receiver, so a group still present at destruction
 * means that neither ran.
 */
#include "filechannel/zrdownloadreceiver.h"

#include <memory>
#include <utility>

#include "diffsync/zrdiffsyncmanager.h"
#include "dsid/zrdsid.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "filechannel/zrdownloadcompletiontask.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelclientend.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filemessage/zrfilechanstatus.h"
#include "log/zrlog.h"
#include "task/zrtaskgroup.h"

ZrDownloadReceiver::ZrDownloadReceiver(ZrFileChannel* channel, std::unique_ptr<ZrFileGroup> group,
                                       const std::wstring& key, int64_t offset, int64_t count)
    : ZrFileSaver(channel, std::move(group), key, offset, count) {}

ZrDownloadReceiver::~ZrDownloadReceiver() {
  if (getGroup() != nullptr) {
    // Neither outcome ran: the stored bytes are committed first, then the
    // partial download is recorded.
    close(false);
    completion();
  }
}

void ZrDownloadReceiver::progress(int64_t position) {
  const ZrFileInfo* version = getVersion();
  // Without a version the total is -1, which no ordinary position equals, so the time limit alone
  // then decides.
  const int64_t total = version != nullptr ? version->getTotalSize() : -1;
  const ZrClock::TimePoint now = ZrClock::current().now();
  // The first report and one that reaches the total go out at once. With a total of 1000, position
  // 990 is dropped if it comes too soon after the last report, while 1000 is still sent.
  if (position != total && m_lastReport && now - *m_lastReport <= kProgressInterval) return;
  m_lastReport = now;
  const ZrFileGroup* group = getGroup();
  if (ZrDiffSyncRequest::isTransferKey(getKey())) {
    ZrDiffSyncManager::instance()->notifyFileTransferProgress(getKey(), group != nullptr ? group->getDsId() : ZrDsId(),
                                                              position, total);
    return;
  }
  ZrPlatformEventManager::instance()->postEvent(
      new ZrFileTransferStatusEvent(group != nullptr ? group->getDsId().getPath() : std::wstring(), getKey(),
                                    ZrFileTransferStatusEvent::kDownloadProgress, position, total));
}

void ZrDownloadReceiver::completion() {
  ZrFileChannel* channel = getFileChannel();
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         channel->logPrefix() << L"Completed download of " << describe() << L", queueing download completion task.");
  // The task gets the bytes written, not the count requested, so a partial download queued by the
  // destructor reports what was stored.
  channel->getTaskGroup()->addTask(
      std::make_unique<ZrDownloadCompletionTask>(*channel, takeGroup(), getKey(), getOffset(), getBytesWritten()));
}

void ZrDownloadReceiver::failure(const ZrFileChanStatus& status) {
  ZrFileChannel* channel = getFileChannel();
  ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
             channel->logPrefix() << L"File download of " << describe() << L" failed with status " << status.getStatus()
                                  << L" (" << status.getStatusName() << L") - " << status.getDescrip());
  // Taking the group also keeps the destructor from queueing a completion for this failed
  // download.
  channel->clientEnd().queueDownloadFailure(takeGroup(), getKey(), status.getStatus());
}
