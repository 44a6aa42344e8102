// ZrLocalVolume: serial counters, bucket change ids and the volume's own
// change-id sequence.

#include <mutex>

#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumelock.h"
#include "localvolume/zrvolumeoperation.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "volume/zrbucketaccesscache.h"
#include "volume/zrlocalvolumeinfo.h"
#include "volume/zrvolumeexception.h"
#include "zrlocalvolumerecordutil.h"

// ---- Serial counters ----

int32_t ZrLocalVolume::incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                   int64_t increment, std::unique_ptr<ZrDatastoreCounter>& out) {
  return incrCounterWithRetries(token, path, initialValue, false, 0, increment, out);
}

void ZrLocalVolume::incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                                ZrDatastoreResponseListener* listener) {
  std::unique_ptr<ZrDatastoreCounter> counter;
  const int32_t status = incrCounter(token, path, initialValue, increment, counter);
  ZrDatastoreResponseListener::postIncrResponse(std::move(counter), status, listener);
}

int32_t ZrLocalVolume::incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                          int64_t ifEqualValue, int64_t increment,
                                          std::unique_ptr<ZrDatastoreCounter>& out) {
  return incrCounterWithRetries(token, path, initialValue, true, ifEqualValue, increment, out);
}

void ZrLocalVolume::incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                       int64_t ifEqualValue, int64_t increment, ZrDatastoreResponseListener* listener) {
  std::unique_ptr<ZrDatastoreCounter> counter;
  const int32_t status = incrCounterIfEqual(token, path, initialValue, ifEqualValue, increment, counter);
  ZrDatastoreResponseListener::postIncrCounterIfEqualResponse(std::move(counter), status, listener);
}

int32_t ZrLocalVolume::incrCounterWithRetries(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                              bool conditional, int64_t expected, int64_t increment,
                                              std::unique_ptr<ZrDatastoreCounter>& out) {
  const wchar_t* const name = conditional ? L"incrCounterIfEqual" : L"incrCounter";
  out.reset();
  if (m_server) {
    // The access cache may read the database: under the read locks.
    ZrLocalVolumeLock guard(*this, ZrLocalVolumeLock::Side::kRead, ZrRWPriorityMutex::kHighPriority);
    ZrReaderLock state(m_stateLock);
    if (m_bucketAccess && !m_bucketAccess->isWritable(ZrDsId::findBucketId(path))) return WRITE_DISABLED;
  }
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1)
      ZR_LOG(m_log, ZR_LOG_INFO, L"re-executing " << name << L" at " << path.getPath() << L" due to system error");
    out.reset();
    const int32_t status = incrCounterImpl(token, path, initialValue, conditional, expected, increment, out);
    if (status != ERROR) return status;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, name << L": aborting after " << kMaxAttempts << L" failed attempts");
  return ERROR;
}

int32_t ZrLocalVolume::incrCounterImpl(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                       bool conditional, int64_t expected, int64_t increment,
                                       std::unique_ptr<ZrDatastoreCounter>& out) {
  // Holds the priority mutex for writing, the state lock for reading and
  // the bucket's mutex until the attempt ends.
  ZrVolumeOperation scope(*this, ZrDsId::findBucketId(path), token, 0, kIncrCounterScopeName,
                          ZrVolumeOperation::kSingleWritePriority);
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"incrCounter path=" << path.getPath() << L" initVal=" << initialValue << L" incrAmnt=" << increment
                              << L" via auth token " << token.toString());
  if (!token.isSuperUser()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Access to serial counter " << path.getPath() << L" denied, requester=" << token.getUserId());
    return ACCESS_DENIED;
  }
  validatePath(path);
  if (!isOpen() || !beginTransaction(scope)) return ERROR;
  try {
    std::unique_ptr<ZrDatastoreObject> object;
    const int32_t status = readObject(path, object, scope.getTxn());
    if (status == NOT_FOUND) {
      // A new counter starts at the initial value, neither compared nor
      // incremented.
      out = std::make_unique<ZrDatastoreCounter>();
      out->setDsId(path);
      out->setValue(initialValue);
      ZR_LOG(m_log, ZR_LOG_INFO, L"Created new serial counter " << path.getPath());
    } else if (status != OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"Could not retrieve counter at path " << path.getPath() << L" - error " << status);
      return status;
    } else {
      auto* counter = dynamic_cast<ZrDatastoreCounter*>(object.get());
      if (counter == nullptr) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Error in dynamic cast of ZrDatastoreCounter at " << path.getPath());
        return ERROR;
      }
      object.release();
      out.reset(counter);
      // Values and increments are unsigned 64-bit numbers.
      const auto value = static_cast<uint64_t>(out->getValue());
      if (conditional && out->getValue() != expected) {
        ZR_LOG(m_log, ZR_LOG_INFO,
               L"incrCounter: skip incrementing counter " << path.getPath() << L", current value = " << value
                                                          << L", expected value = " << static_cast<uint64_t>(expected));
        return OK;
      }
      const uint64_t sum = value + static_cast<uint64_t>(increment);
      if (increment < 0 || sum < value) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                   L"incrCounter: overflow detected for counter at " << path.getPath() << L"val=" << value
                                                                     << L" incrAmnt=" << increment);
        return ERROR;
      }
      out->setValue(static_cast<int64_t>(sum));
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Serial counter " << path.getPath() << L" incremented to " << sum);
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG3, L"Saving object to db at " << path.getPath());
    const ZrDatabaseStatus saved = m_database->saveRecord(path, out->getRecord(), scope.getTxn());
    if (saved != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"Db Error " << static_cast<int32_t>(saved) << L" saving record at path " << path.getPath());
      // The volume operation aborts the transaction.
      return zrlocalvolume::writeStatusOf(saved);
    }
    if (scope.getTxn()->commit() != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"commit failed for counter at " << path.getPath());
      return ERROR;
    }
    return OK;
  } catch (const ZrException& e) {
    // A back end that throws fails the attempt; the volume operation aborts.
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"counter at " << path.getPath() << L" failed: " << e.text());
    return ERROR;
  }
}

// ---- Bucket change ids ----

int64_t ZrLocalVolume::getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId) {
  if (bucketId == 0) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"getBucketChangeId: bucketId = 0. Simply return DS_CHID_UNDEFINED");
    return kUndefinedChangeId;
  }
  if (!m_shareBucketChid && !token.isSuperUser() && static_cast<uint32_t>(token.getUserId()) != bucketId) {
    ZR_LOG(m_log, ZR_LOG_DEBUG3,
           L"getBucketChangeId: forbid user " << token.getUserId() << L" to access chid of bucket " << bucketId);
    return kUndefinedChangeId;
  }
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1) ZR_LOG(m_log, ZR_LOG_INFO, L"re-executing getBucketChangeId due to system error");
    const int64_t changeId = getBucketChangeIdOnce(token, bucketId);
    // 0 counts as a failure, whether the database failed or has none.
    if (changeId != kUndefinedChangeId) return changeId;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getBucketChangeId: aborting after " << kMaxAttempts << L" failed attempts");
  return kUndefinedChangeId;
}

void ZrLocalVolume::getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId,
                                      ZrDatastoreResponseListener* listener) {
  const int64_t changeId = getBucketChangeId(token, bucketId);
  ZrDatastoreResponseListener::postGetBucketChidResponse(listener, bucketId, changeId);
}

int64_t ZrLocalVolume::getBucketChangeIdOnce(const ZrAuthToken& token, uint32_t bucketId) {
  ZrLocalVolumeLock guard(*this, ZrLocalVolumeLock::Side::kRead, ZrRWPriorityMutex::kHighPriority);
  ZrReaderLock state(m_stateLock);
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"getBucketChangeId bucket " << bucketId << L" via auth token " << token.toString());
  uint64_t changeId = 0;
  ZrDatabaseStatus status = DBS_NOT_OPEN;
  try {
    if (m_database && isOpen()) status = m_database->getBucketChangeId(bucketId, changeId);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"ZrDatabase::getBucketChangeId threw " << e.text());
    status = DBS_FAILURE;
  }
  if (status == DBS_FAILURE && isServer()) {
    // No database keeps a change id per bucket. A server volume stamps every
    // save and removal of every bucket from its one sequence, so the
    // sequence's current value is at or beyond the last change of any bucket:
    // a client that has applied everything up to it has missed nothing.
    // A write of the bucket still under way may hold an id of the sequence
    // that it has not committed: a client that took that id as its mark
    // would skip the write's records for good once they land. Every write of
    // a bucket holds the bucket's mutex until its transaction has ended, so
    // the sequence is read while none is under way.
    int64_t current = 0;
    {
      ZrMutexLock writesOfBucket(getBucketMutex(static_cast<int32_t>(bucketId)));
      current = getCurrentChangeId();
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getBucketChangeId bucket " << bucketId << L" has chid " << current << L" (volume)");
    return current;
  }
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"ZrDatabase::getBucketChangeId failed with status " << static_cast<int32_t>(status));
    return kUndefinedChangeId;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getBucketChangeId bucket " << bucketId << L" has chid " << changeId);
  return static_cast<int64_t>(changeId);
}

// ---- The volume's change ids ----

int64_t ZrLocalVolume::atomicIncChid(ZrTxn* txn) {
  ZrWriterLock chid(m_chidLock);
  if (!m_volumeInfo) ZR_THROW(m_log, ZrVolumeException(L"volume not open"));
  ZrLocalVolumeInfo& info = *m_volumeInfo;
  // The in-memory id moves on even when a later step throws.
  const int64_t current = info.getNextChangeId() + 1;
  info.setNextChangeId(current);
  if (current > info.getChidSaved()) ZR_THROW(m_log, ZrVolumeException(L"Current chid exceeds saved chid"));
  if (current % kChangeIdBlock != 0) return current;

  const int64_t mark = info.getChidSaved() + kChangeIdBlock;
  ZrDsId infoPath;
  ZrDsIdManager::instance()->getVolInfoDsId(infoPath);
  if (m_server) {
    // Another process on the same database must not have moved on.
    std::unique_ptr<ZrDatastoreObject> object;
    if (readObject(infoPath, object, txn) != OK) ZR_THROW(m_log, ZrVolumeException(L"Could not retrieve info object"));
    const auto* stored = dynamic_cast<const ZrLocalVolumeInfo*>(object.get());
    if (stored == nullptr) ZR_THROW(m_log, ZrVolumeException(L"Got invalid info object"));
    if (stored->getChidSaved() > mark) ZR_THROW(m_log, ZrVolumeException(L"Attempted to move saved chid backwards"));
    ZR_LOG(m_log, ZR_LOG_DEBUG3,
           L"atomicIncChid: chid in db is " << stored->getChidSaved() << L", chid to save is " << mark);
  }
  info.setChidSaved(mark);
  ZR_LOG(m_log, ZR_LOG_INFO, L"save chid. chid current: " << current << L". chid saved: " << mark);
  ZrDatabaseStatus saved = DBS_FAILURE;
  try {
    saved = m_database->saveRecord(infoPath, info.getRecord(), txn);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"saving the volume info threw " << e.text());
  }
  if (saved != DBS_SUCCESS) ZR_THROW(m_log, ZrVolumeException(L"Could not save info object"));
  return current;
}

int64_t ZrLocalVolume::takeChidWithinBlock() {
  ZrWriterLock chid(m_chidLock);
  if (!m_volumeInfo) return 0;
  ZrLocalVolumeInfo& info = *m_volumeInfo;
  const int64_t next = info.getNextChangeId() + 1;
  // atomicIncChid would throw, or reserve the next block in the database.
  if (next > info.getChidSaved() || next % kChangeIdBlock == 0) return 0;
  info.setNextChangeId(next);
  return next;
}

bool ZrLocalVolume::giveBackChid(int64_t id) {
  ZrWriterLock chid(m_chidLock);
  if (!m_volumeInfo || m_volumeInfo->getNextChangeId() != id) return false;
  m_volumeInfo->setNextChangeId(id - 1);
  return true;
}

int64_t ZrLocalVolume::getCurrentChangeId() {
  ZrReaderLock chid(m_chidLock);
  return m_volumeInfo ? m_volumeInfo->getNextChangeId() : 0;
}

int64_t ZrLocalVolume::getSavedChangeId() {
  ZrReaderLock chid(m_chidLock);
  return m_volumeInfo ? m_volumeInfo->getChidSaved() : 0;
}
