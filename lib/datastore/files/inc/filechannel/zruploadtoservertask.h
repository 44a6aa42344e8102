#pragma once
// ZrUploadToServerTask: carries the service's "GetFile" for the bytes of an
// upload (its body and message id) from the connection's input thread to
// the client end's task group, where it runs uploadToServer.
//
// Thread safety: made on the input thread, run once on the channel's task
// group.

#include <cstdint>
#include <memory>

#include "task/zrtask.h"

class ZrFileChannel;
class ZrFileMsg;

class ZrUploadToServerTask : public ZrTask {
 public:
  ZrUploadToServerTask(ZrFileChannel& channel, std::unique_ptr<ZrFileMsg> request, int32_t requestId);
  ~ZrUploadToServerTask() override;

  void execute() override;

 private:
  ZrFileChannel& m_channel;
  const std::unique_ptr<ZrFileMsg> m_request;
  const int32_t m_requestId;
};
