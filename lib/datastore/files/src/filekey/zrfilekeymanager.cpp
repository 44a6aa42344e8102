#include "filekey/zrfilekeymanager.h"

#include <utility>

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "response/zrdatastorecounter.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "volume/zrvolume.h"

namespace {

constexpr wchar_t kKeyManagerElement[] = L"file_key_manager";
constexpr wchar_t kPreallocAttribute[] = L"prealloc_amnt";
// The smallest amount with which no counter is handed out twice.
constexpr int32_t kMinPreallocAmount = 1;

}  // namespace

ZrFileKeyManager* ZrFileKeyManager::instance() {
  static ZrListenerSingleton<ZrFileKeyManager> manager;
  return manager.get(
      [] { return new ZrFileKeyManager(*ZrVolumeManager::instance(), ZrThreadTaskManager::getDefault(), true); });
}

ZrFileKeyManager::ZrFileKeyManager(ZrVolumeManager& volumes, ZrTaskManager* pool, bool registerWithConfig)
    : ZrConfigListener(kComponentName, registerWithConfig),
      m_volumes(volumes),
      m_pool(pool),
      m_log(zrGetLogger(L"datastore.file_key_mgr")) {}

ZrFileKeyManager::~ZrFileKeyManager() = default;

void ZrFileKeyManager::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  ZrConfigElementPtr element = root->getChild(kKeyManagerElement, false);
  if (!element) return;
  const int32_t amount = element->getIntAttribute(kPreallocAttribute, true, kDefaultPreallocAmount);
  int32_t kept = 0;
  {
    ZrMutexLock lock(m_keyLock);
    kept = m_preallocAmount;
    if (amount >= kMinPreallocAmount) m_preallocAmount = amount;
  }
  if (amount < kMinPreallocAmount) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"configure: refusing preallocation amount " << amount << L" (below " << kMinPreallocAmount
                                                            << L"); keeping " << kept);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"overriding default preallocation ammount with configured value: " << amount);
}

int32_t ZrFileKeyManager::getPreallocAmount() {
  ZrMutexLock lock(m_keyLock);
  return m_preallocAmount;
}

bool ZrFileKeyManager::generateKeyArgs(const ZrDsId& group, uint32_t& volumeId, uint64_t& counter) {
  volumeId = 0;
  counter = 0;
  if (group.isEmpty()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"generateKeyArgs: empty dsid");
    return false;
  }
  ZrVolume* volume = volumeFor(group);
  if (volume == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"generateKeyArgs: getVolume for dsid " << group.getPath() << L" failed");
    return false;
  }
  const uint32_t id = volume->getVolumeId();
  uint64_t taken = 0;
  for (;;) {
    int64_t amount = 0;
    {
      ZrMutexLock lock(m_keyLock);
      Range& range = rangeFor(id);
      while (range.refilling) m_refillEnded.wait(lock.unique());
      if (!range.usedUp()) {
        taken = range.current++;
        break;
      }
      range.refilling = true;
      amount = m_preallocAmount;
    }
    // The increment may be a round trip to the service: no lock is held.
    uint64_t max = 0;
    bool incremented = false;
    try {
      incremented = incrementCounter(volume, id, amount, max);
    } catch (...) {
      endRefill(id);
      throw;
    }
    uint64_t first = 0;
    {
      ZrMutexLock lock(m_keyLock);
      Range& range = rangeFor(id);
      range.refilling = false;
      if (incremented) {
        range.max = max;
        range.current = max - static_cast<uint64_t>(amount) + 1;
        first = range.current;
        taken = range.current++;
      }
    }
    m_refillEnded.notify_all();
    if (!incremented) return false;
    ZR_LOG(m_log, ZR_LOG_INFO, L"pre-allocated counter range.  current value = " << first << L", max = " << max);
    break;
  }
  volumeId = id;
  counter = taken;
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"generateKeyArgs: generated vid " << volumeId << L" and counter value " << counter << L" for file at "
                                            << group.getPath());
  return true;
}

void ZrFileKeyManager::endRefill(uint32_t volumeId) {
  {
    ZrMutexLock lock(m_keyLock);
    rangeFor(volumeId).refilling = false;
  }
  m_refillEnded.notify_all();
}

ZrFileKeyManager::Range& ZrFileKeyManager::rangeFor(uint32_t volumeId) {
  auto found = m_ranges.find(volumeId);
  if (found == m_ranges.end()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"generateKeyArgs: inserting map entry for volume " << volumeId);
    found = m_ranges.emplace(volumeId, Range()).first;
  }
  return found->second;
}

ZrVolume* ZrFileKeyManager::volumeFor(const ZrDsId& group) {
  ZrVolume* volume = m_volumes.getVolume(group);
  if (volume != nullptr) return volume;
  // A bucket not mapped yet: mapped here, as a session's blocking call does.
  const int32_t bucket = ZrDsId::findBucketId(group);
  return bucket == -1 ? nullptr : m_volumes.mapBucket(bucket);
}

bool ZrFileKeyManager::incrementCounter(ZrVolume* volume, uint32_t volumeId, int64_t amount, uint64_t& max) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"pre-allocating counter range");
  ZrDsId counterPath;
  ZrDsIdManager::instance()->getFileVersionCounterDsId(counterPath);
  std::unique_ptr<ZrDatastoreCounter> value;
  const int32_t status =
      sessionFor(volume, volumeId).incrCounter(value, counterPath, amount + kReservedCounters, amount);
  if (status != ZrVolume::OK || !value) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"generateKeyArgs: incr counter failed with status " << status);
    return false;
  }
  max = static_cast<uint64_t>(value->getValue());
  return true;
}

ZrDatastoreSession& ZrFileKeyManager::sessionFor(ZrVolume* volume, uint32_t volumeId) {
  ZrMutexLock lock(m_sessionLock);
  VolumeSession& entry = m_sessions[volumeId];
  if (!entry.session || entry.volume != volume) {
    ZrAuthToken token;
    token.setRoles(ZrAuthToken::kSuperUserRole);
    token.setAgentName(kComponentName);
    entry.session = std::make_unique<ZrDatastoreSession>(volume, m_pool);
    entry.session->open(token);
    entry.volume = volume;
  }
  return *entry.session;
}
