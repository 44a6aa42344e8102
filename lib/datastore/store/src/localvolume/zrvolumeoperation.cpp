#include "localvolume/zrvolumeoperation.h"

#include <utility>

#include "db/zrtxn.h"
#include "localvolume/zrbucketquota.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrquerynotification.h"
#include "membershipcache/zrmembershipcache.h"

// The locks are taken and given back by the lock members, which the checker
// does not follow; the declarations say what the scope holds.
ZrVolumeOperation::ZrVolumeOperation(ZrLocalVolume& volume, int32_t bucket, const ZrAuthToken& token, uint32_t flags,
                                     std::wstring name, unsigned priority) ZR_NO_THREAD_SAFETY_ANALYSIS
    : m_volume(volume),
      m_bucket(bucket),
      m_token(token),
      m_flags(flags),
      m_name(std::move(name)),
      m_volumeLock(volume, ZrLocalVolumeLock::Side::kWrite, priority),
      m_stateHold(volume.getStateLock()),
      m_bucketHold(volume.getBucketMutex(bucket)) {}

ZrVolumeOperation::~ZrVolumeOperation() ZR_NO_THREAD_SAFETY_ANALYSIS {
  // No reader looks into the cache while the write side is held; the next
  // one reads what the transaction left.
  for (const ZrDsId& path : m_cachedCollections) m_volume.getMembershipCache().forgetRecord(path);
  // Members go in reverse order: the transaction (aborted when still held),
  // the updates and the quota record, then the bucket mutex, the state lock
  // and the priority mutex.
}

void ZrVolumeOperation::setTxn(std::unique_ptr<ZrTxn> txn) { m_txn = std::move(txn); }

std::unique_ptr<ZrTxn> ZrVolumeOperation::releaseTxn() { return std::move(m_txn); }

void ZrVolumeOperation::addUpdate(std::unique_ptr<ZrQueryNotification> update) {
  m_updates.push_back(std::move(update));
}

std::vector<std::unique_ptr<ZrQueryNotification>> ZrVolumeOperation::takeUpdates() {
  return std::exchange(m_updates, {});
}

void ZrVolumeOperation::setQuota(std::unique_ptr<ZrBucketQuota> quota) { m_quota = std::move(quota); }

std::unique_ptr<ZrBucketQuota> ZrVolumeOperation::releaseQuota() { return std::move(m_quota); }
