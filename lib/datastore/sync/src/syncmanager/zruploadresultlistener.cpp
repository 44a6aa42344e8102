#include "syncmanager/zruploadresultlistener.h"

#include "record/zrrecord.h"
#include "syncmanager/zruploadsyncer.h"

ZrUploadResultListener::ZrUploadResultListener(ZrUploadSyncer* syncer, ZrTaskGroup* group, const ZrDsId& dsId,
                                               int64_t changeId)
    : ZrDatastoreResponseListener(group), m_syncer(syncer), m_dsId(dsId), m_changeId(changeId) {}

ZrUploadResultListener::~ZrUploadResultListener() = default;

void ZrUploadResultListener::saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  record.reset();
  complete(false, status);
}

void ZrUploadResultListener::removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  record.reset();
  complete(true, status);
}

void ZrUploadResultListener::complete(bool deletion, int32_t status) {
  m_syncer->handleSyncResult(m_dsId, deletion, status);
  // Out of the set: nobody else reaches this listener any more. The group
  // it runs on is the syncer's, which outlives it.
  if (m_syncer->removeResultListener(this)) delete this;
}
