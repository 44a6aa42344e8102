#include "syncmanager/zrsyncsharedfolderdownloadlistener.h"

#include <utility>

#include "record/zrrecord.h"
#include "syncmanager/zrsharedfolderdownloadsyncer.h"

ZrSyncSharedFolderDownloadListener::ZrSyncSharedFolderDownloadListener(ZrQuerySession* session,
                                                                       ZrSharedFolderDownloadSyncer* syncer)
    : ZrQueryListener(session), m_syncer(syncer) {}

void ZrSyncSharedFolderDownloadListener::handleUpdate(std::unique_ptr<ZrRecord> record,
                                                      std::unique_ptr<ZrRecordChanges> /*changes*/, bool /*flag*/) {
  m_syncer->manualSyncRecord(std::move(record));
}
