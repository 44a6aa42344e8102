#include "volume/zrquotamanager.h"

#include <mutex>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"
#include "object/zrobject.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"

ZrQuotaManager* ZrQuotaManager::instance() {
  static std::mutex creationLock;
  static ZrQuotaManager* manager = nullptr;
  std::lock_guard<std::mutex> guard(creationLock);
  if (!manager) manager = new ZrQuotaManager();
  return manager;
}

ZrQuotaManager::ZrQuotaManager()
    : ZrConfigListener(kComponentName, true),
      ZrLifecycleListener(kComponentName),
      m_log(zrGetLogger(L"datastore.quota_manager")) {}

ZrQuotaManager::~ZrQuotaManager() = default;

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
