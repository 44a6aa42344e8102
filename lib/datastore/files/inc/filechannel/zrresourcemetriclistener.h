#pragma once
// ZrResourceMetricListener: the quota lookup of a "PushFile" on the service
// end. It refuses the push with code 1 when the owner's committed file and
// external usage plus the version's total size exceed the quota of
// "default_file_storage" (0 when the record has no entry for it), and with
// code 4 when the quota record cannot be read; otherwise it starts the
// storage preferences lookup of the group's owner.
//
// Thread safety: made on the channel's task group; its one callback runs on
// that group (the pattern of ZrFileChannelListener).

#include <cstdint>
#include <memory>

#include "filechannel/zrfilechannellistener.h"

class ZrDatastoreObject;
class ZrFileChannel;
struct ZrPushRequestContext;

class ZrResourceMetricListener : public ZrFileChannelListener {
 public:
  ZrResourceMetricListener(ZrFileChannel& channel, std::unique_ptr<ZrPushRequestContext> context, int32_t resourceType,
                           int64_t impact);
  ~ZrResourceMetricListener() override;

  void getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override;

 private:
  void handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status);

  std::unique_ptr<ZrPushRequestContext> m_context;
  const int32_t m_resourceType;
  const int64_t m_impact;
};
