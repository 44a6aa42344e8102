#include "volume/zrbucketaccesscache.h"

#include "db/zrdatabase.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "volume/zrbucketaccess.h"

ZrBucketAccessCache::ZrBucketAccessCache(ZrDatabase* database)
    : m_database(database), m_log(zrGetLogger(L"datastore.bucket_access")) {}

ZrBucketAccessCache::~ZrBucketAccessCache() = default;

bool ZrBucketAccessCache::isWritable(int32_t bucket) {
  if (bucket == kUndefinedBucket) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"<isWritable> DS_UID_UNDEFINED");
    return false;
  }
  {
    ZrReaderLock reading(m_lock);
    const auto it = m_writable.find(bucket);
    if (it != m_writable.end()) return it->second;
  }
  ZrWriterLock writing(m_lock);
  // Another thread may have loaded the bucket between the two locks.
  const auto it = m_writable.find(bucket);
  if (it != m_writable.end()) return it->second;
  bool cacheable = true;
  const bool writable = load(bucket, cacheable);
  if (cacheable) m_writable.emplace(bucket, writable);
  return writable;
}

void ZrBucketAccessCache::setWritable(int32_t bucket, bool writable) {
  ZrWriterLock writing(m_lock);
  m_writable.insert_or_assign(bucket, writable);
}

bool ZrBucketAccessCache::load(int32_t bucket, bool& cacheable) {
  ZrDsId path;
  ZrDsIdManager::instance()->getLockDsId(path, bucket);
  ZrRecord record;
  ZrDatabaseStatus status;
  try {
    status = m_database->getRecord(path, record, nullptr);
  } catch (const ZrException& e) {
    // A back end that throws (or stored bytes that are no record) fails
    // like any other database error.
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getRecord at " << path.getPath() << L" threw " << e.text());
    status = DBS_FAILURE;
  }
  if (status == DBS_NOT_FOUND) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"not found wr lock object for " << bucket);
    return true;
  }
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"getRecord at " << path.getPath() << L" failed with DB status " << static_cast<int32_t>(status));
    cacheable = false;
    return true;
  }
  bool writable = false;
  const int fieldStatus = ZrRecordAccess::getBool(record, ZrBucketAccess::kWritesEnabledField, writable);
  if (fieldStatus != ZrRecordAccess::kFound) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getFieldValue " << path.getPath() << L" failed with status " << fieldStatus);
    writable = false;
  }
  return writable;
}
