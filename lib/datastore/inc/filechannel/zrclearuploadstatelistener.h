#pragma once
// ZrClearUploadStateListener: the save of a pushed version's group whose
// upload state was cleared after its bytes were rejected (storage key
// empty, local size 0). A failed save is logged.
//
// Thread safety: made on the channel's task group; its one callback runs on
// that group (the pattern of ZrFileChannelListener).

#include <cstdint>
#include <memory>

#include "filechannel/zrfilechannellistener.h"

class ZrDatastoreObject;
class ZrFileChannel;
struct ZrPushRequestContext;

class ZrClearUploadStateListener : public ZrFileChannelListener {
 public:
  ZrClearUploadStateListener(ZrFileChannel& channel, std::unique_ptr<ZrPushRequestContext> context);
  ~ZrClearUploadStateListener() override;

  void saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override;

 private:
  void handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status);

  std::unique_ptr<ZrPushRequestContext> m_context;
};
