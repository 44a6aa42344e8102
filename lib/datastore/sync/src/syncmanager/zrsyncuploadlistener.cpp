#include "syncmanager/zrsyncuploadlistener.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "syncmanager/zruploadsyncer.h"

ZrSyncUploadListener::ZrSyncUploadListener(ZrQuerySession* session, ZrUploadSyncer* syncer)
    : ZrQueryListener(session), m_syncer(syncer), m_log(zrGetLogger(L"datastore.sync.manager")) {}

ZrSyncUploadListener::~ZrSyncUploadListener() = default;

void ZrSyncUploadListener::handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes,
                                        bool /*flag*/) {
  changes.reset();
  if (!record) return;
  bool found = false;
  const ZrDsId dsId = ZrDatastoreObject::readDsIdIfPresent(*record, found);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"sync " << m_syncer->getName() << L" handleUpdate " << dsId.getPath());
  m_syncer->syncRecord(std::move(record), true);
}

void ZrSyncUploadListener::handleRemove(std::unique_ptr<ZrRecord> record, bool /*flag*/) {
  if (!record) return;
  m_syncer->syncRecord(std::move(record), false);
}

void ZrSyncUploadListener::updatesComplete() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"sync " << m_syncer->getName() << L" updatesComplete");
  m_syncer->handleExecComplete();
}
