#include "volume/zrquotamanager.h"

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroupfields.h"
#include "log/zrlog.h"
#include "object/zrobject.h"
#include "object/zrrecordaccess.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"

namespace {

// The record types that store file contents, and the one that, although a
// file group, only describes an upload of another group's contents.
constexpr wchar_t kFileGroupType[] = L"ZrFileGroup";
constexpr wchar_t kDiffSyncRequestType[] = L"ZrDiffSyncRequest";

// The size of a version whose size is not known yet.
constexpr int64_t kUnknownSize = -1;

// The sub-record a field holds, nested (read in place, in record's tree) or
// as bytes; false when the field is missing or holds something else. Bytes
// that do not parse throw.
bool readRecord(const ZrRecord& record, const char* name, ZrRecord& out) {
  const ZrRecordField field = record.lookupField(name);
  if (!field.isValid()) return false;
  const int kind = field.getType();
  if (kind == ZrValue::kRecord) return field.bindRecord(out);
  return kind == ZrValue::kBinary && field.getRecord(out);
}

// The version stored under key in the group's version map.
bool findVersion(const ZrRecord& group, const std::wstring& key, ZrRecord& version) {
  ZrRecord versions(ZrRecord::kUnbound);
  if (!readRecord(group, zr_filegroup::kGlobalMap, versions)) return false;
  return readRecord(versions, zr::wstringToUtf8String(key).c_str(), version);
}

}  // namespace

ZrQuotaManager* ZrQuotaManager::instance() {
  // Made by the first caller (the initialisation is thread-safe), never freed.
  static ZrQuotaManager* const manager = new ZrQuotaManager();
  return manager;
}

ZrQuotaManager::ZrQuotaManager()
    : ZrConfigListener(kComponentName, true),
      ZrLifecycleListener(kComponentName),
      m_log(zrGetLogger(L"datastore.quota_manager")) {}

ZrQuotaManager::~ZrQuotaManager() = default;

void ZrQuotaManager::getResourceUsage(const ZrRecord& record, int32_t& resourceKey, int64_t& usage) const {
  resourceKey = ZrResourceType::kNone;
  usage = 0;
  // The path names the record in the log lines only.
  const auto path = [&record] {
    bool hasPath = false;
    return ZrDatastoreObject::readDsIdIfPresent(record, hasPath);
  };

  const ZrObjectType& type = record.getObjectType();
  if (!type.isA(kFileGroupType) || type.isA(kDiffSyncRequestType)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"no resource impact for record at " << path() << L" with type " << type.getName());
    return;
  }
  std::wstring key;
  if (ZrRecordAccess::getString(record, zr_filegroup::kLastKey, key) != ZrRecordAccess::kFound) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"could not retrieve last key from file group at " << path());
    return;
  }

  int64_t totalSize = kUnknownSize;
  bool presentOnServer = false;
  try {
    ZrRecord version(ZrRecord::kUnbound);
    if (!findVersion(record, key, version)) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"could not retrieve file info from group at " << path() << L" with last key " << key);
      return;
    }
    // A version without a size has none yet; one without the flag is not on the server.
    ZrRecordAccess::getInt64(version, zr_filegroup::kTotalSize, totalSize);
    ZrRecordAccess::getBool(version, zr_filegroup::kPresentOnServer, presentOnServer);
  } catch (const ZrException& e) {
    // A version stored as bytes that do not parse: nothing can be measured.
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"could not retrieve file info from group at " << path() << L" with last key " << key << L": " << e);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"getResourceUsage: group at " << path() << L" with latest key " << key << L" has size " << totalSize
                                        << L": pos=" << presentOnServer);
  usage = totalSize < 0 ? 0 : totalSize;
  resourceKey = presentOnServer ? ZrResourceType::kCommittedFileStorage : ZrResourceType::kPendingFileStorage;
}

std::unique_ptr<ZrResourceMetrics> ZrQuotaManager::getResourceMetrics(uint32_t userId) {
  ZrDsId path;
  ZrDsIdManager::instance()->getQuotaDsId(path, static_cast<int32_t>(userId));
  RecordStore* const store = m_store.load();
  std::unique_ptr<ZrObject> object;
  const int status = store ? store->getObject(path, object) : RecordStore::kError;

  if (status == RecordStore::kOk) {
    auto* metrics = dynamic_cast<ZrResourceMetrics*>(object.get());
    if (metrics == nullptr) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"invalid resource metrics at " << path);
      return nullptr;
    }
    object.release();
    return std::unique_ptr<ZrResourceMetrics>(metrics);
  }
  if (status == RecordStore::kNotFound) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"initializing resource metrics for user " << userId);
    auto metrics = std::make_unique<ZrResourceMetrics>();
    metrics->setDsId(path);
    const int saveStatus = store->saveObject(*metrics);
    if (saveStatus != RecordStore::kOk) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"save failed at " << path << L" with status " << saveStatus);
      return nullptr;
    }
    return metrics;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"resource metrics lookup failed at " << path << L" with status " << status);
  return nullptr;
}

bool ZrQuotaManager::setQuota(uint32_t userId, int64_t quota) {
  std::unique_ptr<ZrResourceMetrics> metrics = getResourceMetrics(userId);
  if (!metrics) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"setQuota failed");
    return false;
  }
  const int64_t previous = metrics->getQuota(ZrResourceType::kDefaultFileStorage);
  if (previous == quota) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"setQuota: values identical");
    return true;
  }
  metrics->setQuota(quota);
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"UserId:" << userId << L", setQuota: resource " << getResourceKey(ZrResourceType::kDefaultFileStorage)
                    << L", prev quota " << previous << L", new quota " << quota << L" at path " << metrics->getDsId());
  // The store was there for the lookup; it may have been removed since.
  RecordStore* const store = m_store.load();
  const int status = store ? store->saveObject(*metrics) : RecordStore::kError;
  if (status != RecordStore::kOk) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"resource metric save failed at " << metrics->getDsId());
    return false;
  }
  return true;
}

bool ZrQuotaManager::computeAvailable(int64_t& quota, int64_t& used, const ZrResourceMetrics& metrics,
                                      int64_t& available) {
  used = metrics.getDefaultFileStorageUsage();
  quota = metrics.getQuota(ZrResourceType::kDefaultFileStorage);
  const int64_t pendingExternal = metrics.getExternalUsage(ZrResourceType::kPendingExternalStorage);
  const int64_t committedExternal = metrics.getExternalUsage(ZrResourceType::kCommittedExternalStorage);
  const int64_t free = quota - used;
  available = free - committedExternal - pendingExternal;
  if (available <= 0) available = 0;
  // An account over its quota reports the overrun.
  if (free < available) available = free;
  return true;
}
