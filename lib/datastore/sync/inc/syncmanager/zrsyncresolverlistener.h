#pragma once
// ZrSyncResolverListener: the listener of the failed-sync resolver's query.
// Each reported ZrFailedSyncUpload marker goes to the resolver's
// resolveFailedUpload; any other object is logged as an error and dropped.
// Every other notification keeps the base behaviour.
//
// Thread safety: the callbacks run one at a time on the listener's task
// group; the resolver outlives the listener (it closes its query first).

#include <memory>

#include "query/zrquerylistener.h"

class ZrFailedSyncResolver;
class ZrLogger;
class ZrQuerySession;

class ZrSyncResolverListener : public ZrQueryListener {
 public:
  ZrSyncResolverListener(ZrQuerySession* session, ZrFailedSyncResolver* resolver);
  ~ZrSyncResolverListener() override;

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                    bool flag) override;

 private:
  ZrFailedSyncResolver* const m_resolver;
  ZrLogger* const m_log;
};
