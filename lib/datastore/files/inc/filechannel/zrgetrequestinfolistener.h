#pragma once
// ZrGetRequestInfoListener: the file group lookup of a "GetFile" on the
// service end, made through the channel's session, i.e. under the
// requester's identity. A failed lookup is answered with a status reply:
// not found {3, "FileInfo not found"}, access denied {2, "access denied"},
// anything else {4, "system error"} (error number 10001); a found object is
// served by the channel's service end (serveFileRequest). It owns the
// request body until then.
//
// Thread safety: made on the channel's task group; its one callback runs on
// that group (the pattern of ZrFileChannelListener).

#include <cstdint>
#include <memory>

#include "filechannel/zrfilechannellistener.h"

class ZrDatastoreObject;
class ZrFileChannel;
class ZrFileMsg;

class ZrGetRequestInfoListener : public ZrFileChannelListener {
 public:
  ZrGetRequestInfoListener(ZrFileChannel& channel, int32_t messageId, std::unique_ptr<ZrFileMsg> request);
  ~ZrGetRequestInfoListener() override;

  void getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override;

 private:
  void handle(ZrDatastoreObject* object, int32_t status);

  const int32_t m_messageId;
  std::unique_ptr<ZrFileMsg> m_request;
};
