#pragma once
// ZrPushFileResponseHdlr: the client end's response handler of one
// "PushFile" request (type "PushFile"). The service answers the push only
// when the whole upload has ended; the handler parses the reply as a
// ZrFileChanStatus, queues a ZrPushFileResponseTask that runs
// handlePushFileResponse on the channel's task group, and removes itself.
// A reply whose header carries an error status (the service could not read
// the request) ends the upload the same way with that status. A body that
// is not a status goes to the body parsing failure (ZrMessageParser) and
// changes no upload.
//
// ZrPushFileResponseTask: the task that carries the answer.
//
// Thread safety: the handler runs on the connection's input thread under the
// channel's dispatch locks; the task on the channel's task group.

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "filemessage/zrfilechanstatus.h"
#include "protocol/zrmessagehandler.h"
#include "task/zrtask.h"

class ZrFileChannel;

class ZrPushFileResponseHdlr : public ZrResponseHandlerT<ZrFileChannel, ZrFileChanStatus> {
 public:
  ZrPushFileResponseHdlr(ZrFileChannel* channel, const ZrDsId& groupPath, const std::wstring& key);
  ~ZrPushFileResponseHdlr() override;

  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrFileChanStatus> status,
                    ZrConnection* connection) override;
  void replyFailed(int32_t status, const std::wstring& text) override;

 private:
  // Queues the task with the answer, then removes this handler (deleting it).
  void finish(std::unique_ptr<ZrFileChanStatus> status);

  const ZrDsId m_groupPath;
  const std::wstring m_key;
};

class ZrPushFileResponseTask : public ZrTask {
 public:
  ZrPushFileResponseTask(ZrFileChannel& channel, std::unique_ptr<ZrFileChanStatus> status, const ZrDsId& groupPath,
                         const std::wstring& key);
  ~ZrPushFileResponseTask() override;

  void execute() override;

 private:
  ZrFileChannel& m_channel;
  const std::unique_ptr<ZrFileChanStatus> m_status;
  const ZrDsId m_groupPath;
  const std::wstring m_key;
};
