// ZrLocalVolume: record reads and DsId reservation, and the ZrVolume writes,
// which ZrLocalVolumeWrites carries out; the asynchronous forms hand their
// outcome to the listener.

#include <utility>

#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "localvolume/zrgroupedsaves.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrlocalvolumelock.h"
#include "localvolume/zrlocalvolumewrites.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "membershipcache/zrmembershipcache.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "response/zrdatastoreresponselistener.h"
#include "volume/zrvolumeexception.h"
#include "zrlocalvolumerecordutil.h"

using zrlocalvolume::isDeleted;

// ---- DsIds ----

int32_t ZrLocalVolume::reserveDsId(const ZrAuthToken& token, const uint32_t& bucketId, ZrDsId& out) {
  ZrLocalVolumeLock guard(*this, ZrLocalVolumeLock::Side::kWrite, ZrRWPriorityMutex::kHighPriority);
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"reserveDsId bucket=" << bucketId << L" dsid=" << out.getPath() << L" via auth token " << token.toString());
  ZrReaderLock state(m_stateLock);
  if (!token.isSuperUser()) ZR_THROW(m_log, ZrVolumeException(L"reserveDsId: permission denied"));
  std::unique_ptr<ZrTxn> txn;
  try {
    if (m_database && isOpen()) txn = m_database->createTxn();
    if (txn && txn->start() != DBS_SUCCESS) txn.reset();
  } catch (const ZrVolumeException&) {
    throw;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"reserveDsId: starting the transaction threw " << e.text());
    txn.reset();
  }
  if (!txn) ZR_THROW(m_log, ZrVolumeException(L"start txn failed"));
  const int64_t changeId = atomicIncChid(txn.get());
  ZrDatabaseStatus committed = DBS_FAILURE;
  try {
    committed = txn->commit();
  } catch (const ZrVolumeException&) {
    throw;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"reserveDsId: commit threw " << e.text());
  }
  if (committed != DBS_SUCCESS) ZR_THROW(m_log, ZrVolumeException(L"commit txn failed"));
  ZrDsIdManager::instance()->getUniqueDsId(out, static_cast<int32_t>(bucketId), m_volumeId,
                                           static_cast<uint32_t>(changeId));
  return OK;
}

// ---- Reads ----

int32_t ZrLocalVolume::getRecord(const ZrAuthToken& token, const ZrDsId& path, std::unique_ptr<ZrRecord>& out) {
  if (refusesUnstorablePath(path)) {
    out.reset();
    return QUERY_DISALLOWED;
  }
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1)
      ZR_LOG(m_log, ZR_LOG_INFO, L"re-executing getRecord at " << path.getPath() << L" due to system error");
    const int32_t status = getRecordOnce(token, path, out);
    if (status != ERROR) return status;
  }
  out.reset();
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getRecord: aborting after " << kMaxAttempts << L" failed attempts");
  return ERROR;
}

void ZrLocalVolume::getRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener) {
  std::unique_ptr<ZrRecord> record;
  int32_t status = ERROR;
  try {
    status = getRecord(token, path, record);
  } catch (const ZrException&) {
    // Every asynchronous call ends in one answer; the throw site logged it.
    status = ERROR;
  }
  if (status != OK) record.reset();
  ZrDatastoreResponseListener::postGetResponse(std::move(record), status, listener);
}

int32_t ZrLocalVolume::getRecordOnce(const ZrAuthToken& token, const ZrDsId& path, std::unique_ptr<ZrRecord>& out) {
  ZrLocalVolumeLock guard(*this, ZrLocalVolumeLock::Side::kRead, ZrRWPriorityMutex::kHighPriority);
  ZrReaderLock state(m_stateLock);
  validatePath(path);
  out.reset();
  std::unique_ptr<ZrRecord> record;
  const int32_t status = getFromDb(path, record, nullptr);
  if (status != OK) return status;
  try {
    if (!m_access->hasAccess(token, *record, ZrLocalVolumeAccess::kRead, *m_membershipCache)) return ACCESS_DENIED;
    if (isDeleted(*record)) return NOT_FOUND;
    if (m_server) {
      ZrRecord packed(*record);
      packed.pack();
      if (packed.buffer()->size() > m_maxRecordSize) {
        ZR_LOG(m_log, ZR_LOG_INFO, L"not returning record at " << path.getPath() << L" - maximum size exceeded");
        return NOT_FOUND;
      }
    }
  } catch (const ZrVolumeException&) {
    throw;  // an access list that cannot be read ends the operation
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getRecord at " << path.getPath() << L" failed: " << e.text());
    return ERROR;
  }
  out = std::move(record);
  return OK;
}

// ---- Writes ----

void ZrLocalVolume::setServerSaveHooks(ServerSaveHooks hooks) { m_writes->setServerSaveHooks(std::move(hooks)); }

int32_t ZrLocalVolume::saveRecord(const ZrAuthToken& token, ZrRecord& record, uint32_t flags) {
  return m_writes->saveRecord(token, record, flags);
}

void ZrLocalVolume::saveRecord(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                               uint32_t flags) {
  // The listener hears of every outcome, a thrown failure included.
  int32_t status = ERROR;
  ZrRecord answer(record);
  try {
    status = saveRecord(token, answer, flags);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"saveRecord failed: " << e.text());
    status = ERROR;
  }
  // The caller's record stays as it was, as with a remote volume.
  ZrDatastoreResponseListener::postSaveResponse(status == OK ? std::make_unique<ZrRecord>(answer) : nullptr, status,
                                                listener);
}

void ZrLocalVolume::saveRecordGrouped(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                                      uint32_t flags) {
  {
    // Queuing takes only the queue's own lock; the pass that writes runs
    // elsewhere.
    ZrReaderLock state(m_stateLock);
    if (m_groupedSaves) {
      m_groupedSaves->add(token, record, listener, flags);
      return;
    }
  }
  saveRecord(token, record, listener, flags);
}

void ZrLocalVolume::cancelRequest(ZrDatastoreResponseListener* listener) {
  ZrReaderLock state(m_stateLock);
  if (m_groupedSaves) m_groupedSaves->cancel(listener);
}

int32_t ZrLocalVolume::batchSaveRecord(const ZrAuthToken& token, ZrRecord& record, bool moreToCome, uint32_t flags) {
  return m_writes->batchSaveRecord(token, record, moreToCome, flags);
}

int32_t ZrLocalVolume::saveRecords(const ZrAuthToken& token, uint32_t bucketId, std::vector<ZrRecord*> records,
                                   uint32_t startIndex, uint32_t maxCount, uint32_t flags, SaveFailures* failures,
                                   std::wstring* errorText) {
  return m_writes->saveRecords(token, bucketId, std::move(records), startIndex, maxCount, flags, failures, errorText);
}

int32_t ZrLocalVolume::removeRecord(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                    uint32_t deletionFlags) {
  std::unique_ptr<ZrRecord> answer;
  return m_writes->removeRecord(token, path, flags, deletionFlags, answer);
}

void ZrLocalVolume::removeRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener,
                                 uint32_t flags, uint32_t deletionFlags) {
  std::unique_ptr<ZrRecord> answer;
  int32_t status = ERROR;
  try {
    status = m_writes->removeRecord(token, path, flags, deletionFlags, answer);
  } catch (const ZrException&) {
    // Every asynchronous call ends in one answer; the throw site logged it.
    status = ERROR;
  }
  if (status != OK) answer.reset();
  ZrDatastoreResponseListener::postRemoveResponse(std::move(answer), status, listener);
}

int32_t ZrLocalVolume::batchRemoveRecord(const ZrAuthToken& token, const ZrDsId& path, bool moreToCome, uint32_t flags,
                                         uint32_t deletionFlags) {
  return m_writes->batchRemoveRecord(token, path, moreToCome, flags, deletionFlags);
}
