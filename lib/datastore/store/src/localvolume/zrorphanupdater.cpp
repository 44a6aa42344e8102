#include "localvolume/zrorphanupdater.h"

#include <utility>

#include "db/zrdatabase.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumequeries.h"
#include "localvolume/zrquerynotification.h"
#include "localvolume/zrvolumeoperation.h"
#include "log/zrlog.h"
#include "record/zrmergeinfo.h"
#include "record/zrrecord.h"
#include "response/zrvolumestatus.h"
#include "volume/zrvolumeexception.h"

namespace {

// The merge of a server's own write.
constexpr int32_t kServerMerge = 1;

}  // namespace

ZrOrphanUpdater::ZrOrphanUpdater(const ZrDsId& collection, bool orphan, ZrVolumeOperation& scope)
    : m_log(zrGetLogger(L"datastore.local_volume")),
      m_collection(collection),
      m_collectionText(collection.getPath()),
      m_orphan(orphan),
      m_scope(scope),
      m_volume(scope.getVolume()) {}

ZrOrphanUpdater::~ZrOrphanUpdater() = default;

void ZrOrphanUpdater::handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) {
  m_children.push_back(std::move(record));
}

void ZrOrphanUpdater::updateChildren() {
  std::vector<std::unique_ptr<ZrRecord>> children = std::move(m_children);
  m_children.clear();
  for (const std::unique_ptr<ZrRecord>& child : children) updateChild(*child);
}

void ZrOrphanUpdater::updateChild(const ZrRecord& found) {
  // The scope holds the state lock; the checker cannot follow it here.
  m_volume.getStateLock().assertReaderHeld();
  ++m_count;
  ZrTxn* const txn = m_scope.getTxn();
  bool hasPath = false;
  const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(found, hasPath);
  // The query reads what was last committed, while a batch may have written
  // the child earlier in this transaction (removed it, or changed it): the
  // update starts from the child as the transaction holds it, so that write
  // is kept.
  std::unique_ptr<ZrRecord> current;
  const int32_t status = hasPath ? m_volume.getFromDb(path, current, txn) : ZrVolumeStatus::ERROR;
  if (status == ZrVolumeStatus::NOT_FOUND) return;  // purged earlier in the transaction
  if (status != ZrVolumeStatus::OK) {
    ZR_LOG_LOC(
        m_log, ZR_LOG_ERROR,
        L"reading child of " << m_collectionText << L" at " << path.getPath() << L" failed with status " << status);
    throw ZrVolumeException(L"read of child failed updating orphan status");
  }
  const ZrRecord& child = *current;
  ZrRecord changed(child);
  ZrMembershipMap memberships;
  ZrDatastoreObject::readMemberships(changed, memberships);
  bool flipped = false;
  for (auto& [key, membership] : memberships) {
    if (membership.isRemoved() || membership.getOwner().getPath() != m_collectionText) continue;
    if (membership.isOrphan() == m_orphan) continue;
    membership.setOrphan(m_orphan);
    flipped = true;
  }
  // Nothing left to change (the transaction removed the membership, or the
  // child): the child is not written again.
  if (!flipped) return;
  ZrDatastoreObject::writeMemberships(changed, memberships);
  ZrDatastoreObject::writeChangeId(changed, m_volume.atomicIncChid(txn));
  ZrRecord merged(child);
  ZrMergeInfo info;
  info.type = kServerMerge;
  info.volumeId = m_volume.getVolumeIdUnderStateLock();
  ZrRecord::mergeRecords(changed, merged, info);
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"updating orphan status for child of " << m_collectionText << L" at " << path.getPath() << L" to "
                                                 << (m_orphan ? L"true" : L"false"));
  if (m_volume.getDatabase()->saveRecord(path, merged, txn) != DBS_SUCCESS) {
    ZR_LOG_LOC(
        m_log, ZR_LOG_ERROR,
        L"save to DB failed updating orphan status for child of " << m_collectionText << L" at " << path.getPath());
    throw ZrVolumeException(L"save to DB failed updating orphan status");
  }
  m_scope.addUpdate(std::make_unique<ZrQueryNotification>(ZrLocalVolumeQueries::kKindSaved, false, merged, &child));
}
