/*
 * Receives the bytes of a pushed file and passes the outcome back to the channel's service end.
 * While bytes arrive the base ZrFileSaver holds the file group and this class holds the rest of
 * the push context. finish moves the settling of the file onto the commit pool, and completion or
 * failure then puts the group back into the context and queues a task on the channel's task group.
 * Those tasks report a finished transfer, or clear the upload state of a mismatched version and
 * answer the push.
 */
#include "filechannel/zruploadreceiver.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "filechannel/zrclearuploadstatelistener.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelguard.h"
#include "filechannel/zrfilechannelserviceend.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filechannel/zruploadcommitpool.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilemsg.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "task/zrtaskgroup.h"
#include "task/zrweakhandle.h"

namespace {

// Called while the base class is being initialised, before m_context takes over `context`. From
// then until takeGroup the context's group is null.
std::unique_ptr<ZrFileGroup> takeContextGroup(ZrPushRequestContext& context) { return std::move(context.group); }

}  // namespace

ZrUploadReceiver::ZrUploadReceiver(ZrFileChannel* channel, std::unique_ptr<ZrPushRequestContext> context,
                                   int64_t offset, int64_t bytes)
    : ZrFileSaver(channel, takeContextGroup(*context), context->key(), offset, bytes),
      m_context(std::move(context)),
      m_created(ZrClock::current().now()) {}

ZrUploadReceiver::~ZrUploadReceiver() = default;

const ZrObject* ZrUploadReceiver::expectedHash() const {
  // A push without a hash is held to the hash its group records.
  const ZrObject* pushed = m_context ? m_context->request->getHash() : nullptr;
  // Once the context has moved on to a task there is no request to ask, and the group's recorded
  // hash is used as well.
  return pushed != nullptr ? pushed : ZrFileSaver::expectedHash();
}

void ZrUploadReceiver::finish() {
  ZrFileChannel* channel = getFileChannel();
  std::unique_ptr<ZrFileSaver> detached = detach();
  if (!detached) {
    // Not among the channel's handlers: nothing can reach it elsewhere.
    settle();
    return;
  }
  // `detached` owns this very object. It has to let go before the shared_ptr below takes `this`,
  // or the receiver would be deleted twice.
  detached.release();
  // A receiver whose commit never settles (the pool dropped it, or the
  // channel shut down first) gives its bytes up: nobody was answered.
  std::shared_ptr<ZrUploadReceiver> receiver(this, [](ZrUploadReceiver* unsettled) {
    unsettled->close(true);
    delete unsettled;
  });
  // The commit is stored in a std::function, which needs a copyable callable; hence a shared_ptr
  // and not a unique_ptr in the capture. The weak handle lets the pool thread find out whether the
  // channel can still be used; if not, settle is skipped and the receiver goes with the last copy
  // of the lambda.
  ZrUploadCommitPool::post([receiver, handle = channel->getGuard()->handle()] {
    ZrWeakHandle::Scope scope(handle);
    if (scope) receiver->settle();
  });
}

void ZrUploadReceiver::completion() {
  // Moving m_context into the task below leaves it null, so a push is passed on once at most,
  // whether by completion or by failure.
  if (!m_context) return;
  const int64_t elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(ZrClock::current().now() - m_created).count();
  // The group returns to the context before the context moves into the task, because the service
  // end gets nothing but the context.
  m_context->group = takeGroup();
  ZrFileChannel* channel = getFileChannel();
  channel->getTaskGroup()->addTask(std::make_unique<ZrUploadReceiverCompletionTask>(
      *channel, std::move(m_context), elapsedMs, getOffset(), getBytesWritten()));
}

void ZrUploadReceiver::failure(const ZrFileChanStatus& status) {
  if (!m_context) return;
  m_context->group = takeGroup();
  ZrFileChannel* channel = getFileChannel();
  channel->getTaskGroup()->addTask(
      std::make_unique<ZrUploadReceiverFailureTask>(*channel, std::move(m_context), status));
}

ZrUploadReceiverCompletionTask::ZrUploadReceiverCompletionTask(ZrFileChannel& channel,
                                                               std::unique_ptr<ZrPushRequestContext> context,
                                                               int64_t elapsedMs, int64_t offset, int64_t size)
    : m_channel(channel), m_context(std::move(context)), m_elapsedMs(elapsedMs), m_offset(offset), m_size(size) {}

ZrUploadReceiverCompletionTask::~ZrUploadReceiverCompletionTask() = default;

void ZrUploadReceiverCompletionTask::execute() {
  m_channel.serviceEnd().notifyUploadTransferComplete(std::move(m_context), m_elapsedMs, m_offset, m_size, true);
}

ZrUploadReceiverFailureTask::ZrUploadReceiverFailureTask(ZrFileChannel& channel,
                                                         std::unique_ptr<ZrPushRequestContext> context,
                                                         const ZrFileChanStatus& status)
    : m_channel(channel), m_context(std::move(context)), m_status(status) {}

ZrUploadReceiverFailureTask::~ZrUploadReceiverFailureTask() = default;

void ZrUploadReceiverFailureTask::execute() {
  const int32_t code = m_status.getStatus();
  // Only a hash mismatch looks up the version. With any other code it stays null, so the push is
  // answered at once and its group is not saved. A mismatch whose key has no version takes the
  // same way out after the log line.
  ZrFileInfo* version = code == ZrFileChanStatus::kHashMismatch ? m_context->version() : nullptr;
  if (code == ZrFileChanStatus::kHashMismatch && version == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"Tried to clear upload state for key '" << m_context->key()
                                     << L"' which does not exist in file group " << m_context->groupPath().getPath());
  }
  if (version != nullptr) {
    // Rejected bytes never stay: the saver dropped them (a new file) or
    // removed the file they were appended to. Nothing else is removed here:
    // a stored file they did not replace is not theirs to remove.
    version->setStorageKey(std::wstring());
    version->setLocalSize(0);
  }
  if (version == nullptr) {
    m_channel.serviceEnd().failPush(*m_context, code, m_status.getDescrip(), ZrFileChannelError::kNone);
    return;
  }
  // Answered once the cleared state is saved (ZrClearUploadStateListener).
  ZrFileGroup& group = *m_context->group;
  m_channel.getSession().saveObjectGroupedAsync(
      group, new ZrClearUploadStateListener(m_channel, std::move(m_context), code, m_status.getDescrip()));
}
