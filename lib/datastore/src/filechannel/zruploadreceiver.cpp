/*
 * Saves an upload's bytes through ZrFileSaver and hands the outcome to the channel as a task on
 * its task group. The push context travels with the work: the receiver owns it, lends its file
 * group to the saver, puts the group back at the end and moves the context into a completion or
 * failure task. The completion task reports the transfer to the channel. The failure task fails
 * the push and, after a hash mismatch, also removes the stored bytes and saves the cleared
 * version.
 */
#include "filechannel/zruploadreceiver.h"

#include <chrono>
#include <string>
#include <utility>

#include "filechannel/zrclearuploadstatelistener.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilemsg.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrtaskgroup.h"

namespace {

std::unique_ptr<ZrFileGroup> takeContextGroup(ZrPushRequestContext& context) { return std::move(context.group); }

}  // namespace

// The base class is initialized before m_context, so the group and the key are taken while the
// parameter still owns the context. From then on the context's group is null until completion or
// failure puts it back.
ZrUploadReceiver::ZrUploadReceiver(ZrFileChannel* channel, std::unique_ptr<ZrPushRequestContext> context,
                                   int64_t offset, int64_t bytes)
    : ZrFileSaver(channel, takeContextGroup(*context), context->key(), offset, bytes),
      m_context(std::move(context)),
      m_created(ZrClock::current().now()) {}

ZrUploadReceiver::~ZrUploadReceiver() = default;

const ZrObject* ZrUploadReceiver::expectedHash() const { return m_context ? m_context->request->getHash() : nullptr; }

void ZrUploadReceiver::completion() {
  // Null once the context has moved into a task, so only the first call of completion or failure
  // has an effect.
  if (!m_context) return;
  const int64_t elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(ZrClock::current().now() - m_created).count();
  m_context->group = takeGroup();
  ZrFileChannel* channel = getFileChannel();
  channel->getTaskGroup()->addTask(
      new ZrUploadReceiverCompletionTask(*channel, std::move(m_context), elapsedMs, getOffset(), getBytesWritten()));
}

void ZrUploadReceiver::failure(const ZrFileChanStatus& status) {
  if (!m_context) return;
  // The failure task dereferences the context's group when it saves, so the group has to be back
  // before the context moves on.
  m_context->group = takeGroup();
  ZrFileChannel* channel = getFileChannel();
  channel->getTaskGroup()->addTask(new ZrUploadReceiverFailureTask(*channel, std::move(m_context), status));
}

ZrUploadReceiverCompletionTask::ZrUploadReceiverCompletionTask(ZrFileChannel& channel,
                                                               std::unique_ptr<ZrPushRequestContext> context,
                                                               int64_t elapsedMs, int64_t offset, int64_t size)
    : m_channel(channel), m_context(std::move(context)), m_elapsedMs(elapsedMs), m_offset(offset), m_size(size) {}

ZrUploadReceiverCompletionTask::~ZrUploadReceiverCompletionTask() = default;

void ZrUploadReceiverCompletionTask::execute() {
  m_channel.notifyUploadTransferComplete(std::move(m_context), m_elapsedMs, m_offset, m_size, true);
}

ZrUploadReceiverFailureTask::ZrUploadReceiverFailureTask(ZrFileChannel& channel,
                                                         std::unique_ptr<ZrPushRequestContext> context,
                                                         const ZrFileChanStatus& status)
    : m_channel(channel), m_context(std::move(context)), m_status(status) {}

ZrUploadReceiverFailureTask::~ZrUploadReceiverFailureTask() = default;

void ZrUploadReceiverFailureTask::execute() {
  const int32_t code = m_status.getStatus();
  // Only a hash mismatch touches the version; for any other status the task just fails the push.
  ZrFileInfo* version = code == ZrFileChanStatus::kHashMismatch ? m_context->version() : nullptr;
  if (code == ZrFileChanStatus::kHashMismatch && version == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"Tried to clear upload state for key '" << m_context->key()
                                     << L"' which does not exist in file group " << m_context->groupPath().getPath());
  }
  if (version != nullptr) {
    // Rejected bytes: neither they nor the key that names them stay.
    const std::wstring storageKey = version->getStorageKey();
    if (!storageKey.empty()) {
      try {
        m_channel.getStorageManager()->remove(storageKey);
      } catch (const ZrStorageException& e) {
        ZR_LOG_LOC(
            ZrFileChannel::log(), ZR_LOG_ERROR,
            m_channel.logPrefix() << L"Error deleting storage key in upload receiver failure task: " << e.text());
      }
    }
    // Reached even when remove threw, so the version stops naming the rejected bytes in either
    // case.
    version->setStorageKey(std::wstring());
    version->setLocalSize(0);
  }
  m_channel.failPush(*m_context, code, m_status.getDescrip(), ZrFileChannelError::kNone);
  if (version == nullptr) return;
  // The reference is taken first because the next line moves m_context into the listener; failPush
  // above needs the context too and so also comes before the move.
  ZrFileGroup& group = *m_context->group;
  m_channel.getSession().saveObjectAsync(group, new ZrClearUploadStateListener(m_channel, std::move(m_context)));
}
