/*
 * Common ground for syncers that read from the remote session and write to the local one. Its
 * helpers keep the change id reached so far in a ZrChidRecord in the local session: getChidRecord
 * loads or creates the record, and recordChid moves it forward.
 */
#include "syncmanager/zrdownloadsyncer.h"

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zrsyncset.h"
#include "upload/zrchidrecord.h"
#include "volume/zrvolume.h"
#include "volume/zrvolumeexception.h"

ZrDownloadSyncer::ZrDownloadSyncer(ZrSyncSet* syncSet, int32_t bucketId)
    : ZrVolumeSyncer(syncSet, bucketId, L"_downloader", syncSet->getSyncHost()->getRemoteSession(),
                     syncSet->getSyncHost()->getLocalSession(), kDownloadSaveFlags) {}

ZrDownloadSyncer::~ZrDownloadSyncer() = default;

void ZrDownloadSyncer::recordBatchBegins() {}

void ZrDownloadSyncer::recordBatchEnds() {}

void ZrDownloadSyncer::handleQueryError() {
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - Query error");
  // The whole set is restarted, not just the query that failed.
  m_syncSet->restartWithBackoff();
}

void ZrDownloadSyncer::throwChidRecordFailure(const ZrDsId& dsId) {
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - sync record lookup/creation failed at " << dsId.getPath());
  std::wstring message = m_name;
  message += L" - could not save or retrieve object";
  throw ZrVolumeException(message);
}

int32_t ZrDownloadSyncer::readChidRecord(const ZrDsId& dsId, std::unique_ptr<ZrChidRecord>& out) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, m_name << L" - retrieving sync info record at " << dsId.getPath());
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = getSyncHost()->getLocalSession()->getObject(object, dsId);
  out.reset();
  if (status == ZrVolume::OK) {
    // Ownership passes to out only once the cast has succeeded. An object of another type stays
    // with the local pointer and is freed, and the caller gets OK with a null record.
    if (auto* record = dynamic_cast<ZrChidRecord*>(object.get())) {
      object.release();
      out.reset(record);
    }
  }
  return status;
}

std::unique_ptr<ZrChidRecord> ZrDownloadSyncer::getChidRecord(const ZrDsId& dsId, bool create) {
  ZrDatastoreSession* const local = getSyncHost()->getLocalSession();
  std::unique_ptr<ZrChidRecord> found;
  const int32_t status = readChidRecord(dsId, found);
  if (status == ZrVolume::OK) return found;
  // Only a missing record may be created; other failures throw, so a read error does not replace
  // saved progress with 0.
  if (status == ZrVolume::NOT_FOUND) {
    if (!create) return nullptr;
    ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - sync info record not found.  Creating new record at " << dsId.getPath());
    auto record = std::make_unique<ZrChidRecord>();
    record->setDsId(dsId);
    // Zero stands for nothing recorded yet, so recordChid accepts a first id from 1 up.
    record->setChid(0);
    if (local->saveObject(*record, 0) == ZrVolume::OK) return record;
  }
  throwChidRecordFailure(dsId);
}

void ZrDownloadSyncer::recordChid(ZrChidRecord& record, int64_t changeId) {
  const int64_t current = record.getChid();
  // The id never moves back: with 120 recorded, 95 and 120 return without a write and 121 is
  // saved.
  if (changeId <= current) {
    ZR_LOG(m_log, ZR_LOG_DEBUG3,
           m_name << L" - tried to record an equal or smaller chid. chid record dsid = " << record.getDsId().getPath()
                  << L", new chid = " << changeId << L", current chid = " << current);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_INFO,
         m_name << L" - recording change id " << changeId << L". chid record dsid = " << record.getDsId().getPath());
  record.setChid(changeId);
  // A failed save is logged and not thrown. The record in memory already holds the new id, so the
  // stored one lags until a larger id is saved.
  const int32_t status = getSyncHost()->getLocalSession()->saveRecord(record.getRecord(), kChidSaveFlags);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               m_name << L" - failed to record chid. chid record dsid = " << record.getDsId().getPath()
                      << L", new chid = " << changeId << L", current chid = " << current << L", status = " << status);
  }
}
