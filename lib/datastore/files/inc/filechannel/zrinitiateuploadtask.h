#pragma once
// ZrInitiateUploadTask: carries an upload the sync manager asked for to the
// file channel's task group, where it runs sendUploadRequest. It owns the
// version's info and hash until it runs; a task dropped unrun frees them.
//
// Thread safety: made on any thread, run once on the channel's task group.

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "task/zrtask.h"

class ZrFileChannel;
class ZrFileHash;
class ZrFileInfo;

class ZrInitiateUploadTask : public ZrTask {
 public:
  ZrInitiateUploadTask(ZrFileChannel& channel, const ZrDsId& groupPath, const std::wstring& key,
                       std::unique_ptr<ZrFileInfo> info, std::unique_ptr<ZrFileHash> hash);
  ~ZrInitiateUploadTask() override;

  void execute() override;

 private:
  ZrFileChannel& m_channel;
  const ZrDsId m_groupPath;
  const std::wstring m_key;
  std::unique_ptr<ZrFileInfo> m_info;
  std::unique_ptr<ZrFileHash> m_hash;
};
