#pragma once
// ZrSyncSharedFolderDownloadListener: hands the updates of a shared-folder
// download syncer's manual folder query (a folder's whole subtree, fetched
// once) to the syncer, which saves each record without change-id
// accounting. Other notifications are ignored.
//
// Thread safety: the callbacks run one at a time on the listener's task
// group (see ZrQueryListener); the syncer outlives the listener.

#include <memory>

#include "query/zrquerylistener.h"

class ZrSharedFolderDownloadSyncer;

class ZrSyncSharedFolderDownloadListener : public ZrQueryListener {
 public:
  ZrSyncSharedFolderDownloadListener(ZrQuerySession* session, ZrSharedFolderDownloadSyncer* syncer);

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) override;

 private:
  ZrSharedFolderDownloadSyncer* const m_syncer;
};
