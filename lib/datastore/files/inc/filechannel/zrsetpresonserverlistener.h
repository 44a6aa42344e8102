#pragma once
// ZrSetPresOnServerListener: the save of the pushed version's group after
// the transfer, which gives the push its final answer: 0 when the version
// is present, 6 when it is present without bytes having moved, 7 when the
// transfer was rejected and its stored file removed, 4 when the save failed
// or the version is not present with its stored file kept.
//
// Thread safety: made on the channel's task group; its one callback runs on
// that group (the pattern of ZrFileChannelListener).

#include <cstdint>
#include <memory>

#include "filechannel/zrfilechannellistener.h"

class ZrDatastoreObject;
class ZrFileChannel;
struct ZrPushRequestContext;

class ZrSetPresOnServerListener : public ZrFileChannelListener {
 public:
  ZrSetPresOnServerListener(ZrFileChannel& channel, std::unique_ptr<ZrPushRequestContext> context);
  ~ZrSetPresOnServerListener() override;

  void saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override;

 private:
  void handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status);

  std::unique_ptr<ZrPushRequestContext> m_context;
};
