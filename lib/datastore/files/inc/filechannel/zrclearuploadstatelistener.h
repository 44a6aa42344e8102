#pragma once
// ZrClearUploadStateListener: the save of a pushed version's group whose
// upload state was cleared after its bytes were rejected (storage key
// empty, local size 0). Once the save is done (a failed one is logged) the
// push is answered with the rejection and ends: no other push of the
// version starts before the save, which would otherwise overwrite what
// that push records.
//
// Thread safety: made on the channel's task group; its one callback runs on
// that group (the pattern of ZrFileChannelListener).

#include <cstdint>
#include <memory>
#include <string>

#include "filechannel/zrfilechannellistener.h"

class ZrDatastoreObject;
class ZrFileChannel;
struct ZrPushRequestContext;

class ZrClearUploadStateListener : public ZrFileChannelListener {
 public:
  ZrClearUploadStateListener(ZrFileChannel& channel, std::unique_ptr<ZrPushRequestContext> context, int32_t code,
                             std::wstring text);
  ~ZrClearUploadStateListener() override;

  void saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override;

 private:
  void handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status);

  std::unique_ptr<ZrPushRequestContext> m_context;
  // The push's answer.
  const int32_t m_code;
  const std::wstring m_text;
};
