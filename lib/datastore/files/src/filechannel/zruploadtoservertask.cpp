/*
 * Carries an upload request to the channel's client end when the task runs. The task owns the
 * request and only lends it to uploadToServer; the channel is held by reference and must outlive
 * the task.
 */
#include "filechannel/zruploadtoservertask.h"

#include <utility>

#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelclientend.h"
#include "filemessage/zrfilemsg.h"

ZrUploadToServerTask::ZrUploadToServerTask(ZrFileChannel& channel, std::unique_ptr<ZrFileMsg> request,
                                           int32_t requestId)
    : m_channel(channel), m_request(std::move(request)), m_requestId(requestId) {}

ZrUploadToServerTask::~ZrUploadToServerTask() = default;

void ZrUploadToServerTask::execute() { m_channel.clientEnd().uploadToServer(*m_request, m_requestId); }
