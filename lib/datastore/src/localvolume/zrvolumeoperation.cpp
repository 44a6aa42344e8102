#include "localvolume/zrlocalvolumewritescope.h"

#include <utility>

#include "db/zrtxn.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumeupdate.h"

ZrLocalVolumeWriteScope::ZrLocalVolumeWriteScope(ZrLocalVolume& volume, int32_t bucket, const ZrAuthToken& token,
                                                 uint32_t flags, std::wstring name, unsigned priority)
    : m_volume(volume),
      m_bucket(bucket),
      m_token(token),
      m_flags(flags),
      m_name(std::move(name)),
      m_volumeLock(volume, ZrLocalVolumeLock::Side::kWrite, priority),
      m_stateHold(volume.getStateLock()),
      m_bucketHold(volume.getBucketMutex(bucket)) {}

ZrLocalVolumeWriteScope::~ZrLocalVolumeWriteScope() {
  // Members go in reverse order: the transaction (aborted when still held),
  // the updates and the quota record, then the bucket mutex, the state lock
  // and the priority mutex.
}

void ZrLocalVolumeWriteScope::setTxn(std::unique_ptr<ZrTxn> txn) { m_txn = std::move(txn); }

std::unique_ptr<ZrTxn> ZrLocalVolumeWriteScope::releaseTxn() { return std::move(m_txn); }

void ZrLocalVolumeWriteScope::addUpdate(std::unique_ptr<ZrLocalVolumeUpdate> update) {
  m_updates.push_back(std::move(update));
}

std::vector<std::unique_ptr<ZrLocalVolumeUpdate>> ZrLocalVolumeWriteScope::takeUpdates() {
  return std::exchange(m_updates, {});
}

void ZrLocalVolumeWriteScope::setQuotaRecord(std::unique_ptr<ZrDatastoreObject> record) {
  m_quotaRecord = std::move(record);
}

std::unique_ptr<ZrDatastoreObject> ZrLocalVolumeWriteScope::releaseQuotaRecord() { return std::move(m_quotaRecord); }
