#pragma once
// ZrPushRequestInfoListener: the file group lookup of a "PushFile" on the
// service end. It refuses the push when the lookup fails (access denied,
// not found, volume errors), when the record is not a file group or lacks
// the version, and when the version is a replica or already on the server;
// otherwise it keeps the group in the push's context and starts the quota
// lookup (the owner's quota record, read through the channel's session for
// the group).
//
// Thread safety: made on the channel's task group; its one callback runs on
// that group (the pattern of ZrFileChannelListener).

#include <cstdint>
#include <memory>

#include "filechannel/zrfilechannellistener.h"

class ZrDatastoreObject;
class ZrFileChannel;
struct ZrPushRequestContext;

class ZrPushRequestInfoListener : public ZrFileChannelListener {
 public:
  ZrPushRequestInfoListener(ZrFileChannel& channel, std::unique_ptr<ZrPushRequestContext> context);
  ~ZrPushRequestInfoListener() override;

  void getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override;

 private:
  void handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status);

  std::unique_ptr<ZrPushRequestContext> m_context;
};
