#pragma once
// ZrStoragePrefsListener: the storage preferences lookup of a "PushFile" on
// the service end. Missing preferences are no failure; a failed lookup or a
// record of another type refuses the push with code 4. Then the channel's
// handleStoragePrefsLookup prepares the stored file.
//
// Thread safety: made on the channel's task group; its one callback runs on
// that group (the pattern of ZrFileChannelListener).

#include <cstdint>
#include <memory>

#include "filechannel/zrfilechannellistener.h"

class ZrDatastoreObject;
class ZrFileChannel;
struct ZrPushRequestContext;

class ZrStoragePrefsListener : public ZrFileChannelListener {
 public:
  ZrStoragePrefsListener(ZrFileChannel& channel, std::unique_ptr<ZrPushRequestContext> context);
  ~ZrStoragePrefsListener() override;

  void getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override;

 private:
  void handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status);

  std::unique_ptr<ZrPushRequestContext> m_context;
};
