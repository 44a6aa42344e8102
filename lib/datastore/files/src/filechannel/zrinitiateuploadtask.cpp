/*
 * Sends an upload request from a queued task. The version's info and hash belong to the task until
 * execute moves both into the channel's sendUploadRequest, so a task is good for one run.
 */
#include "filechannel/zrinitiateuploadtask.h"

#include <utility>

#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"

ZrInitiateUploadTask::ZrInitiateUploadTask(ZrFileChannel& channel, const ZrDsId& groupPath, const std::wstring& key,
                                           std::unique_ptr<ZrFileInfo> info, std::unique_ptr<ZrFileHash> hash)
    : m_channel(channel), m_groupPath(groupPath), m_key(key), m_info(std::move(info)), m_hash(std::move(hash)) {}

ZrInitiateUploadTask::~ZrInitiateUploadTask() = default;

void ZrInitiateUploadTask::execute() {
  m_channel.sendUploadRequest(m_groupPath, m_key, std::move(m_info), std::move(m_hash));
}
