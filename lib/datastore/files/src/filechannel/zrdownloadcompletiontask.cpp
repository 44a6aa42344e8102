/*
 * Reports the end of a download transfer to the channel from a task, handing over the file group
 * with its key, offset and byte count.
 */
#include "filechannel/zrdownloadcompletiontask.h"

#include <utility>

#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfilegroup.h"

ZrDownloadCompletionTask::ZrDownloadCompletionTask(ZrFileChannel& channel, std::unique_ptr<ZrFileGroup> group,
                                                   const std::wstring& key, int64_t offset, int64_t bytes)
    : m_channel(channel), m_group(std::move(group)), m_key(key), m_offset(offset), m_bytes(bytes) {}

ZrDownloadCompletionTask::~ZrDownloadCompletionTask() = default;

void ZrDownloadCompletionTask::execute() {
  // The group moves out here, so the task serves one run.
  m_channel.notifyDownloadTransferComplete(m_key, std::move(m_group), m_offset, m_bytes);
}
