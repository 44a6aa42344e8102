#pragma once
// ZrInitiateDownloadTask: carries a download the sync manager asked for to
// the file channel's task group, where it runs sendDownloadRequest. It owns
// the group until it runs; a task dropped unrun frees it.
//
// Thread safety: made on any thread, run once on the channel's task group.

#include <memory>
#include <string>

#include "task/zrtask.h"

class ZrFileChannel;
class ZrFileGroup;

class ZrInitiateDownloadTask : public ZrTask {
 public:
  ZrInitiateDownloadTask(ZrFileChannel& channel, std::unique_ptr<ZrFileGroup> group, const std::wstring& key);
  ~ZrInitiateDownloadTask() override;

  void execute() override;

 private:
  ZrFileChannel& m_channel;
  std::unique_ptr<ZrFileGroup> m_group;
  const std::wstring m_key;
};
