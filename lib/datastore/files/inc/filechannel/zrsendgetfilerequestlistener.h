#pragma once
// ZrSendGetFileRequestListener: the save of the pushed version's group with
// its storage key, before the bytes are pulled. A failed save refuses the
// push with code 4; otherwise the service asks the client for the range it
// lacks ("GetFile") with a ZrUploadReceiver as the response handler.
//
// Thread safety: made on the channel's task group; its one callback runs on
// that group (the pattern of ZrFileChannelListener).

#include <cstdint>
#include <memory>

#include "filechannel/zrfilechannellistener.h"

class ZrDatastoreObject;
class ZrFileChannel;
struct ZrPushRequestContext;

class ZrSendGetFileRequestListener : public ZrFileChannelListener {
 public:
  ZrSendGetFileRequestListener(ZrFileChannel& channel, std::unique_ptr<ZrPushRequestContext> context, int64_t offset,
                               int64_t bytes);
  ~ZrSendGetFileRequestListener() override;

  void saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override;

 private:
  void handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status);

  std::unique_ptr<ZrPushRequestContext> m_context;
  const int64_t m_offset;
  const int64_t m_bytes;
};
