#pragma once
// ZrFileSyncerListener: the query listener of a ZrFileSyncer. A file group
// the query reports goes to the syncer's handleFileGroup; a group that is
// removed or no longer matches is cancelled with the sync host's
// cancelDownload. Other objects, and the notifications it does not
// override, are dropped as the base drops them.
//
// Thread safety: the callbacks run one at a time on the listener's task
// group. The syncer owns the listener and closes its query before it
// deletes it, so the syncer outlives every callback.

#include <memory>

#include "log/zrlogger.h"
#include "query/zrquerylistener.h"

class ZrFileSyncer;

class ZrFileSyncerListener : public ZrQueryListener {
 public:
  ZrFileSyncerListener(ZrQuerySession* session, ZrFileSyncer* syncer);

  using ZrQueryListener::handleFailTestSpec;
  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                    bool flag) override;
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool flag) override;
  // The object no longer passes the query's test.
  void handleFailTestSpec(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes) override;
  // The query's initial results are all in: the syncer's first pass is
  // complete.
  void updatesComplete() override;

 private:
  // The group's downloads are no longer wanted.
  void cancel(const ZrDatastoreObject& object);

  ZrFileSyncer* const m_syncer;
  ZrLogger* const m_log;
};
