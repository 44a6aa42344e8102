// The orphan bookkeeping of a server-mode local volume: the orphan checks of
// a save (ZrLocalVolumeWrites) and the passes over a collection's children
// when the collection is created or removed (ZrLocalVolume).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrdatastoretypenames.h"
#include "dsobject/zrrefvectormembership.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumewrites.h"
#include "localvolume/zrorphanupdater.h"
#include "localvolume/zrorphanupdatescheduler.h"
#include "localvolume/zrquerynotification.h"
#include "localvolume/zrvolumeoperation.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrmapop.h"
#include "query/zrquery.h"
#include "record/zrmergeinfo.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "smallrecord/zrorphanupdaterecord.h"
#include "volume/zrvolumeexception.h"
#include "zrlocalvolumerecordutil.h"

namespace {

// The query that finds the children still carrying the old flag.
constexpr wchar_t kChildrenQueryName[] = L"ZrLocalVolume::updateOrphanChildren";
// Names as they stand in stored records: with a changed name here, childrenTest would no longer
// match memberships already saved.
constexpr char kMembershipsField[] = "vm";
constexpr char kVectorPathField[] = "vp";
constexpr char kRemovedField[] = "rm";
constexpr char kOrphanField[] = "orphan";
// The agent of the passes run for stored update requests.
constexpr wchar_t kOrphanPassAgent[] = L"local_volume";
// The merge of a server's own write.
constexpr int32_t kOrphanServerMerge = 1;

const wchar_t* orphanText(bool value) { return value ? L"true" : L"false"; }

// A membership entry of "vm" that points to the collection, is live and
// still carries the flag oldOrphan. A membership stored without "rm" or
// "orphan" holds their default, false.
std::unique_ptr<ZrTestOp> childrenTest(const ZrDsId& collection, bool oldOrphan) {
  // The third argument makes an entry without the field pass, so a membership stored without "rm"
  // counts as live.
  auto live = std::make_unique<ZrAndOp>(std::make_unique<ZrEqualOp>(kVectorPathField, ZrValue(collection)),
                                        std::make_unique<ZrEqualOp>(kRemovedField, ZrValue(false), true));
  // The default follows the value sought. With oldOrphan false, an entry without "orphan" matches,
  // since a missing flag means false; with oldOrphan true it does not, and only entries that store
  // true are found.
  auto entry = std::make_unique<ZrAndOp>(std::move(live),
                                         std::make_unique<ZrEqualOp>(kOrphanField, ZrValue(oldOrphan), !oldOrphan));
  return std::make_unique<ZrMapOp>(kMembershipsField, std::move(entry));
}

}  // namespace

// ---- Checks of a save ----

bool ZrLocalVolumeWrites::checkForOrphanMemberships(ZrTxn* txn, OrphanParentCache& parents, const ZrDsId& child,
                                                    const ZrRefVectorMembership& membership) {
  // The cache is keyed by the parent's path, so two memberships of one child in the same
  // collection cost one read. A hit also skips the log lines below.
  const ZrDsId& parent = membership.getOwner();
  const auto cached = parents.find(parent.getPath());
  if (cached != parents.end()) return cached->second;
  std::unique_ptr<ZrRecord> stored;
  const int32_t status = m_volume.getFromDb(parent, stored, txn);
  bool orphan = false;
  if (status == OK) {
    // A deleted collection keeps its record, so a successful read is not enough: the record itself
    // has to say whether the parent is alive.
    orphan = zrlocalvolume::isDeleted(*stored);
    if (orphan) {
      ZR_LOG(m_log, ZR_LOG_DEBUG1,
             child.getPath() << L" is orphaned: parent at " << parent.getPath() << L" is deleted");
    }
  } else if (status == NOT_FOUND) {
    orphan = true;
    ZR_LOG(m_log, ZR_LOG_DEBUG1, child.getPath() << L" is orphaned: parent at " << parent.getPath() << L" not found");
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"checkForOrphanMemberships: lookup for parent of " << child.getPath() << L" at " << parent.getPath()
                                                                   << L" failed.");
    // A failed read says nothing about the parent, so neither answer is cached or written to the
    // membership; markOrphanMemberships turns the exception into ERROR.
    throw ZrVolumeException(L"orphan-check parent lookup failed");
  }
  parents.emplace(parent.getPath(), orphan);
  return orphan;
}

int32_t ZrLocalVolumeWrites::checkOrphansOfAddedMemberships(const ZrDsId& path, const std::vector<std::wstring>& keys,
                                                            ZrRecord& record, ZrTxn* txn) {
  // Limits the check to the memberships named by the keys; the others in the record are not looked
  // up.
  return markOrphanMemberships(path, &keys, record, txn);
}

int32_t ZrLocalVolumeWrites::checkOrphansOfAllMemberships(const ZrDsId& path, ZrRecord& record, ZrTxn* txn) {
  // A null key list stands for every membership. An empty list would check none.
  return markOrphanMemberships(path, nullptr, record, txn);
}

int32_t ZrLocalVolumeWrites::markOrphanMemberships(const ZrDsId& path, const std::vector<std::wstring>* keys,
                                                   ZrRecord& record, ZrTxn* txn) {
  try {
    // The work is done on a copy, so a failed parent lookup leaves the caller's record as it was.
    ZrRecord copy(record);
    ZrMembershipMap memberships;
    ZrDatastoreObject::readMemberships(copy, memberships);
    OrphanParentCache parents;
    std::vector<ZrRefVectorMembership*> checked;
    if (keys == nullptr) {
      for (auto& entry : memberships) checked.push_back(&entry.second);
    } else {
      // A key without a membership in the record is skipped and is not an error.
      for (const std::wstring& key : *keys) {
        const auto it = memberships.find(key);
        if (it != memberships.end()) checked.push_back(&it->second);
      }
    }
    bool changed = false;
    for (ZrRefVectorMembership* membership : checked) {
      // A removed membership keeps its flag cleared.
      if (membership->isRemoved() || !checkForOrphanMemberships(txn, parents, path, *membership)) continue;
      // Only a flag going from false to true counts as a change. A flag already set is left alone,
      // and this check clears none: that is the work of the passes over a collection's children.
      if (!membership->isOrphan()) changed = true;
      membership->setOrphan(true);
    }
    // Without a new orphan the record is not merged at all, so the usual save pays only for the
    // parent lookups.
    if (changed) {
      ZrDatastoreObject::writeMemberships(copy, memberships);
      mergeInto(copy, record, Mode::kServer);
    }
    return OK;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"orphan check of " << path.getPath() << L" failed: " << e.text());
    return ERROR;
  }
}

// ---- Passes over a collection's children ----

int32_t ZrLocalVolume::updateOrphanChildren(const ZrDsId& collection, bool parentAlive, ZrVolumeOperation& scope) {
  const std::wstring& path = collection.getPath();
  try {
    // The updater gets the new value and the query below the old one. For a removed collection
    // parentAlive is false: the query finds children with orphan == false and the updater sets
    // true.
    ZrOrphanUpdater updater(collection, !parentAlive, scope);
    ZrQuery query(nullptr);
    ZrDsId bucketRoot;
    // The search starts at the working DsId of the collection's own bucket; the same bucket later
    // holds the request for the next batch.
    const int32_t bucket = ZrDsId::findBucketId(collection);
    ZrDsIdManager::instance()->getWorkingDsId(bucketRoot, bucket);
    query.setPath(bucketRoot);
    query.setName(kChildrenQueryName);
    // The memberships that still carry the old value: orphan == parentAlive.
    query.addTest(ZrObjectType(zr_type_name::kDatastoreObject), childrenTest(collection, parentAlive), kOrphanBatchSize,
                  0);
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"executing updateOrphanChildren query for collection at " << path);
    const ZrDatabaseStatus status = m_database->executeQuery(&query, &updater);
    if (status != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"execute updateOrphanChildren query for collection at " << path << L" failed with db error "
                                                                          << static_cast<int32_t>(status));
      throw ZrVolumeException(L"execute updateOrphanChildren query failed");
    }
    // The query run above only hands the matches to the updater; the children are changed here,
    // once the query has ended without an error.
    updater.updateChildren();
    const int32_t count = updater.getCount();
    ZR_LOG(m_log, ZR_LOG_DEBUG1,
           L"updateOrphanChildren for collection at " << path << L" updated " << count << L" children");
    // Fewer updates than the batch size mean that no matches were left over. A count equal to the
    // batch size cannot tell, so one more pass is requested, which may find nothing. Updated
    // children no longer match the old flag, so that pass starts at offset 0 again.
    if (count < kOrphanBatchSize) return OK;

    ZR_LOG(m_log, ZR_LOG_INFO, L"updateOrphanChildren: batch size reached.  scheduling next batch");
    auto request = std::make_unique<ZrOrphanUpdateRecord>();
    request->setCollectionDsId(collection);
    ZrDsId requestPath;
    // The volume id and a freshly raised change id go into the request's path, so that requests
    // for the same collection do not share one.
    ZrDsIdManager::instance()->getUniqueDsId(requestPath, bucket, getVolumeIdUnderStateLock(),
                                             static_cast<uint32_t>(atomicIncChid(scope.getTxn())));
    request->setDsId(requestPath);
    ZrRecord stored;
    ZrMergeInfo info;
    info.type = kOrphanServerMerge;
    info.volumeId = getVolumeIdUnderStateLock();
    // The request is merged into an empty record, and it is this merged record that gets saved,
    // not the request's own.
    ZrRecord::mergeRecords(request->getRecord(), stored, info);
    // Saved in the transaction that updates the children, so the finished batch and the request
    // for the rest are committed together or not at all.
    if (m_database->saveRecord(requestPath, stored, scope.getTxn()) != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"updateOrphanChildren: save of update request failed when scheduling next batch");
      throw ZrVolumeException(L"update request save failed");
    }
    if (m_orphanManager) {
      m_orphanManager->scheduleOrphanUpdate(std::move(request));
    } else {
      ZR_LOG(m_log, ZR_LOG_INFO,
             L"updateOrphanChildren: no orphan manager; the request at " << requestPath.getPath()
                                                                         << L" waits for the next start");
    }
    return OK;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(
        m_log, ZR_LOG_ERROR,
        L"execute updateOrphanChildren query failed for collection at " << path << L" with exception " << e.text());
    return ERROR;
  }
}

int32_t ZrLocalVolume::updateOrphanMemberships(const ZrDsId& collection) {
  // The pass runs as a superuser under its own agent name, since a stored request has no user's
  // token to act with.
  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(kOrphanPassAgent);
  ZrVolumeOperation scope(*this, ZrDsId::getBucketId(collection.getPath()), token, 0, kUpdateOrphansScopeName,
                          ZrVolumeOperation::kSingleWritePriority);
  if (!isOpen() || !beginTransaction(scope)) return ERROR;
  // Takes the transaction out of the scope before aborting it; with none left in the scope it does
  // nothing.
  const auto abort = [&scope] {
    if (std::unique_ptr<ZrTxn> txn = scope.releaseTxn()) (void)txn->abort();
  };
  try {
    std::unique_ptr<ZrRecord> stored;
    const int32_t read = getFromDb(collection, stored, scope.getTxn());
    // A collection that cannot be read, NOT_FOUND included, ends the pass with that status and no
    // child changed.
    if (read != OK) {
      abort();
      return read;
    }
    // The direction comes from the collection's record as it is now, not from the request. If the
    // collection was removed and then restored before the pass runs, deleted is false and the pass
    // clears flags.
    const bool deleted = zrlocalvolume::isDeleted(*stored);
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"updateOrphanMemberships: dsid=" << collection.getPath() << L" deleted=" << orphanText(deleted));
    const int32_t status = updateOrphanChildren(collection, !deleted, scope);
    if (status != OK) {
      abort();
      return status;
    }
    if (scope.getTxn()->commit() != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"updateOrphanMemberships: commit failed for " << collection.getPath());
      return ERROR;
    }
    // Standing queries hear of the children only after the commit, so they are not told of changes
    // that were rolled back.
    notifyOpenQueries(scope.takeUpdates());
    return OK;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"updateOrphanMemberships for dsid " << collection.getPath() << L" failed with exception " << e.text());
    abort();
    return ERROR;
  }
}
