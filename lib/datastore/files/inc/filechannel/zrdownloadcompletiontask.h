#pragma once
// ZrDownloadCompletionTask: carries a finished (or interrupted) download to
// the file channel's task group, where it runs notifyDownloadTransferComplete
// with the stored range. It owns the group until it runs; a task dropped
// unrun (the channel shut down) frees it.
//
// Thread safety: made on any thread, run once on the channel's task group.

#include <cstdint>
#include <memory>
#include <string>

#include "task/zrtask.h"

class ZrFileChannel;
class ZrFileGroup;

class ZrDownloadCompletionTask : public ZrTask {
 public:
  ZrDownloadCompletionTask(ZrFileChannel& channel, std::unique_ptr<ZrFileGroup> group, const std::wstring& key,
                           int64_t offset, int64_t bytes);
  ~ZrDownloadCompletionTask() override;

  void execute() override;

 private:
  ZrFileChannel& m_channel;
  std::unique_ptr<ZrFileGroup> m_group;
  const std::wstring m_key;
  const int64_t m_offset;
  const int64_t m_bytes;
};
