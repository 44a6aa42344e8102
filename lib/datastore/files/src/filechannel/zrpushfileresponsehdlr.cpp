/*
 * Ends a push on the end that sent it. A status record and a failed reply both run through finish,
 * which queues a task for the channel's handlePushFileResponse and then removes the handler.
 */
#include "filechannel/zrpushfileresponsehdlr.h"

#include <memory>
#include <utility>

#include "filechannel/zrfilechannel.h"
#include "filemessage/zrfilechanmessage.h"

ZrPushFileResponseHdlr::ZrPushFileResponseHdlr(ZrFileChannel* channel, const ZrDsId& groupPath, const std::wstring& key)
    : ZrResponseHandlerT<ZrFileChannel, ZrFileChanStatus>(ZrFileChanMessage::kPushFile, channel),
      m_groupPath(groupPath),
      m_key(key) {}

ZrPushFileResponseHdlr::~ZrPushFileResponseHdlr() = default;

void ZrPushFileResponseHdlr::handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrFileChanStatus> status,
                                          ZrConnection*) {
  finish(std::move(status));
}

// Wraps the failure in the same status type a real reply has, so the channel has one path for both
// outcomes.
void ZrPushFileResponseHdlr::replyFailed(int32_t status, const std::wstring& text) {
  finish(std::make_unique<ZrFileChanStatus>(status, text));
}

void ZrPushFileResponseHdlr::finish(std::unique_ptr<ZrFileChanStatus> status) {
  ZrFileChannel* channel = getChannel();
  // Queued before the removal below, because the task is built from this handler's path and key,
  // which go away with it.
  channel->getTaskGroup()->addTask(
      std::make_unique<ZrPushFileResponseTask>(*channel, std::move(status), m_groupPath, m_key));
  // Deletes this handler: nothing of it is touched afterwards.
  channel->removeResponseHandler(getMessageId());
}

ZrPushFileResponseTask::ZrPushFileResponseTask(ZrFileChannel& channel, std::unique_ptr<ZrFileChanStatus> status,
                                               const ZrDsId& groupPath, const std::wstring& key)
    : m_channel(channel), m_status(std::move(status)), m_groupPath(groupPath), m_key(key) {}

ZrPushFileResponseTask::~ZrPushFileResponseTask() = default;

void ZrPushFileResponseTask::execute() { m_channel.handlePushFileResponse(m_groupPath, m_key, *m_status); }
