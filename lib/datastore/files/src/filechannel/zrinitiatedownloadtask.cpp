/*
 * Sends a download request from a queued task, which owns the group until execute hands it to the
 * channel, so a task is good for one run.
 */
#include "filechannel/zrinitiatedownloadtask.h"

#include <utility>

#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfilegroup.h"

ZrInitiateDownloadTask::ZrInitiateDownloadTask(ZrFileChannel& channel, std::unique_ptr<ZrFileGroup> group,
                                               const std::wstring& key)
    : m_channel(channel), m_group(std::move(group)), m_key(key) {}

ZrInitiateDownloadTask::~ZrInitiateDownloadTask() = default;

void ZrInitiateDownloadTask::execute() { m_channel.sendDownloadRequest(m_key, std::move(m_group)); }
