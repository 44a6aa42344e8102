#pragma once
// ZrSyncDownloadListener: hands what a download syncer's query reports to
// the syncer: updates, removals and revoked access become syncRecord calls
// (bracketed as the query brackets them),
// an ACL change restarts the query, the end of the initial results calls
// handleExecComplete, and an error handleQueryError.
//
// Thread safety: the callbacks run one at a time on the listener's task
// group (see ZrQueryListener); the syncer outlives the listener. Destroy it
// from a thread that is not one of its callbacks and holds no lock that a
// callback takes (the syncer waits for a running callback before it lets
// go of the listener).

#include <memory>

#include "query/zrquerylistener.h"

class ZrDownloadSyncer;
class ZrLogger;

class ZrSyncDownloadListener : public ZrQueryListener {
 public:
  ZrSyncDownloadListener(ZrQuerySession* session, ZrDownloadSyncer* syncer);

  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) override;
  void handleRemove(std::unique_ptr<ZrRecord> record, bool flag) override;
  void handleAccessRevoked(const ZrPath& path, ZrChangeId changeId, bool flag) override;
  void handleAclUpdate() override;
  void updatesComplete() override;
  void handleError() override;
  void recordBatchBegins() override;
  void recordBatchEnds() override;

 private:
  ZrDownloadSyncer* const m_syncer;
  ZrLogger* const m_log;
};
