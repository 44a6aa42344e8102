/*
 * Decides whether a version whose upload keeps failing still has its bytes in storage, and answers
 * false only once they have been missing for kRetrySeconds. validate() loads the group and version
 * through the session, asks the storage for the key, and on a miss loads the record again to rule
 * out a change in between. Misses are timed in a process-wide table keyed by storage key, so the
 * wait carries on from one validator object to the next. At the limit a record of the invalid
 * upload is saved, and the upload queue gives the version up.
 */
#include "upload/zrfileinfovalidator.h"

#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "session/zrdatastoresession.h"
#include "storageprovider/zrstoragemanager.h"
#include "transfer/zrinvaliduploadrecord.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"

namespace {

constexpr int64_t kValidatorMillisPerSecond = 1000;

ZrLogger* validatorLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file_validator");
  return s_log;
}

// Storage key -> wall-clock milliseconds of the first validation that found
// it missing. Entries come with a first miss and go when the file is found
// or the version is recorded.
class RetryTable {
 public:
  static RetryTable& instance() {
    // Never destroyed: a validation may run while static objects go away.
    static RetryTable* const s_table = new RetryTable();
    return *s_table;
  }

  void forget(const std::wstring& key) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    m_firstMiss.erase(key);
  }

  // Records the first miss at now and gives nothing; else the whole seconds
  // since the first miss, and when they reach the limit the entry is gone.
  std::optional<int64_t> miss(const std::wstring& key, int64_t now, int64_t limitSeconds) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    // An existing entry keeps its time, so repeated misses are measured from the first one, not
    // from the latest.
    auto [entry, added] = m_firstMiss.try_emplace(key, now);
    if (added) return std::nullopt;
    // Integer division drops the fraction: a first miss at 10000 and a call at 12999 give 2999 /
    // 1000 = 2 seconds.
    const int64_t elapsed = (now - entry->second) / kValidatorMillisPerSecond;
    // With the entry gone, a later miss of the same key starts a new wait instead of failing at
    // once.
    if (elapsed >= limitSeconds) m_firstMiss.erase(entry);
    return elapsed;
  }

 private:
  RetryTable() = default;

  ZrMutex m_lock;
  std::unordered_map<std::wstring, int64_t> m_firstMiss ZR_GUARDED_BY(m_lock);
};

}  // namespace

ZrFileInfoValidator::ZrFileInfoValidator(const ZrDsId& groupId, const std::wstring& versionKey,
                                         ZrDatastoreSession* session, ZrStorageManager* storage)
    : m_groupId(groupId),
      m_versionKey(versionKey),
      m_session(session),
      m_storage(storage != nullptr ? storage : ZrStorageManager::instance()) {}

ZrFileInfoValidator::~ZrFileInfoValidator() = default;

bool ZrFileInfoValidator::validate() {
  ZR_LOG(validatorLog(), ZR_LOG_INFO, L"validating storage key for " << m_groupId.getPath() << L":" << m_versionKey);
  // True means only that there is no verdict against the version, not that its file exists; the
  // queue then goes on with the retry.
  if (!load()) return true;
  m_storageKey = m_fileInfo->getStorageKey();

  if (storageKeyExists()) {
    ZR_LOG(validatorLog(), ZR_LOG_INFO, L"file exists");
    RetryTable::instance().forget(m_storageKey);
    return true;
  }

  // The version may have got another key, or gone, while the storage was asked. A miss of the old
  // key then proves nothing, so it is not counted.
  if (!load() || m_fileInfo->getStorageKey() != m_storageKey) {
    ZR_LOG(validatorLog(), ZR_LOG_INFO, L"record changed in datastore");
    return true;
  }

  const int64_t now = ZrClock::current().wallMillis();
  const std::optional<int64_t> elapsed = RetryTable::instance().miss(m_storageKey, now, kRetrySeconds);
  if (!elapsed) {
    ZR_LOG(validatorLog(), ZR_LOG_INFO, L"unable to find storage " << m_storageKey << L", will retry");
    return true;
  }
  if (*elapsed < kRetrySeconds) {
    ZR_LOG(validatorLog(), ZR_LOG_DEBUG2,
           L"still unable to find storage " << m_storageKey << L" after retrying for " << *elapsed << L" secs");
    return true;
  }
  ZR_LOG(validatorLog(), ZR_LOG_INFO,
         L"unable to find storage " << m_storageKey << L" after retrying for " << *elapsed << L" secs");
  recordInvalidUpload();
  return false;
}

bool ZrFileInfoValidator::load() {
  m_fileInfo = nullptr;
  m_fileGroup.reset();
  const wchar_t* problem = nullptr;
  std::unique_ptr<ZrDatastoreObject> object;
  // The cast of a null pointer gives null, so an OK status without an object also ends here.
  if (m_session->getObject(object, m_groupId) != ZrVolume::OK || dynamic_cast<ZrFileGroup*>(object.get()) == nullptr) {
    problem = L"file group not found in volume";
  } else {
    m_fileGroup.reset(static_cast<ZrFileGroup*>(object.release()));
    // An empty key would name the group's first version, not this one.
    if (!m_versionKey.empty()) m_fileInfo = m_fileGroup->getFileInfoByKey(m_versionKey.c_str());
    if (m_fileInfo == nullptr) {
      problem = L"file info not found in group";
    } else if (!m_fileInfo->hasLocalCopy()) {
      problem = L"no local copy";
    }
  }
  if (problem == nullptr) return true;
  ZR_LOG(validatorLog(), ZR_LOG_INFO, L"could not load group info: " << problem);
  m_fileInfo = nullptr;
  return false;
}

// An exception counts as a miss, so it starts or continues the wait just as an absent file does.
bool ZrFileInfoValidator::storageKeyExists() {
  try {
    return m_storage->exists(m_storageKey);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(validatorLog(), ZR_LOG_ERROR, L"caught exception " << e.text());
  } catch (const std::exception& e) {
    ZR_LOG_LOC(validatorLog(), ZR_LOG_ERROR, L"caught exception " << e.what());
  }
  return false;
}

// A failed save is only logged; validate() still returns false.
void ZrFileInfoValidator::recordInvalidUpload() {
  ZrInvalidUploadRecord record;
  ZrDsId workingDsId;
  ZrDsIdManager::instance()->getUserWorkingDsId(workingDsId);
  record.setDsId(workingDsId);
  record.setGroupDsId(m_groupId);
  record.setGroupKey(m_versionKey);
  record.setStorageKey(m_storageKey);
  const int32_t status = m_session->saveObject(record);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(validatorLog(), ZR_LOG_ERROR, L"save of ZrInvalidUploadRecord failed with status " << status);
  }
}
