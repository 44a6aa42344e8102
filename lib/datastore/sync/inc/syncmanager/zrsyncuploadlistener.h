#pragma once
// ZrSyncUploadListener: the listener of the upload syncer's query. Each
// reported record (updated or removed) goes to the syncer's syncRecord; the
// end of the initial results goes to its handleExecComplete. Every other
// notification keeps the base behaviour.
//
// Thread safety: the callbacks run one at a time on the listener's task
// group; the syncer outlives the listener (it closes its query first).

#include <memory>

#include "query/zrquerylistener.h"

class ZrLogger;
class ZrQuerySession;
class ZrUploadSyncer;

class ZrSyncUploadListener : public ZrQueryListener {
 public:
  ZrSyncUploadListener(ZrQuerySession* session, ZrUploadSyncer* syncer);
  ~ZrSyncUploadListener() override;

  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) override;
  void handleRemove(std::unique_ptr<ZrRecord> record, bool flag) override;
  void updatesComplete() override;

 private:
  ZrUploadSyncer* const m_syncer;
  ZrLogger* const m_log;
};
