#include "syncmanager/zrsyncmanagershares.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acl/zrpermissionsset.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "share/zrreceivedshareinfo.h"
#include "syncmanager/zrbucketsyncset.h"
#include "syncmanager/zrsharedfoldersyncset.h"
#include "syncmanager/zrsyncmanager.h"
#include "syncmanager/zrsyncpriority.h"
#include "syncmanager/zrsyncset.h"
#include "task/zrclosuretask.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "upload/zrchidrecord.h"
#include "upload/zrfileuploadqueue.h"
#include "volume/zrvolume.h"

namespace {
namespace zrshares {

constexpr wchar_t kShFolderVector[] = L"filefolder";
constexpr wchar_t kShGraveyardVector[] = L"graveyard";
constexpr wchar_t kShShareVector[] = L"share_recv_info";
constexpr wchar_t kShFolderPermission[] = L"filefolder";
constexpr wchar_t kShShareRecordName[] = L"sharefolder_perms";
constexpr wchar_t kShDatastoreObjectType[] = L"ZrDatastoreObject";
constexpr wchar_t kShCollectionType[] = L"ZrCollection";
constexpr wchar_t kShShareInfoType[] = L"ZrReceivedShareInfo";
constexpr uint32_t kShRemoveAllNotifyMask = 7;
constexpr uint32_t kShFolderNotifyMask = 3;

// Collects the DsIds (and, when asked, the types) of what a one-shot query
// reports, updates and removals alike.
class ShCollectingListener : public ZrQueryListener {
 public:
  explicit ShCollectingListener(ZrQuerySession* session) : ZrQueryListener(session) {}
  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    take(*record);
  }
  void handleRemove(std::unique_ptr<ZrRecord> record, bool /*flag*/) override { take(*record); }
  std::vector<std::pair<ZrDsId, bool>> results() ZR_EXCLUDES(m_mutex) {
    ZrMutexLock guard(m_mutex);
    return m_results;
  }

 private:
  void take(const ZrRecord& record) ZR_EXCLUDES(m_mutex) {
    bool ok = false;
    const ZrDsId dsId = ZrDatastoreObject::readDsIdIfPresent(record, ok);
    if (!ok) return;
    ZrMutexLock guard(m_mutex);
    m_results.emplace_back(dsId, record.getObjectType().isA(kShCollectionType));
  }
  ZrMutex m_mutex;
  std::vector<std::pair<ZrDsId, bool>> m_results ZR_GUARDED_BY(m_mutex);
};

ZrDsId shWorkingDsId(int32_t bucket) {
  ZrDsId out;
  ZrDsIdManager::instance()->getWorkingDsId(out, bucket);
  return out;
}

// Runs the query once on the session; (DsId, is a folder) of each result.
std::vector<std::pair<ZrDsId, bool>> shRunOnce(ZrDatastoreSession* session, ZrQuery& query, uint32_t mask) {
  ShCollectingListener listener(session);
  query.execute(&listener, mask);
  return listener.results();
}

}  // namespace zrshares
}  // namespace

// Hands the received-share query's notifications to the manager.
class ZrSyncManagerShares::ZrReceivedShareInfoListener : public ZrQueryListener {
 public:
  ZrReceivedShareInfoListener(ZrQuerySession* session, ZrSyncManagerShares* shares)
      : ZrQueryListener(session), m_shares(shares) {}
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    m_shares->handleShareInfoUpdate(std::move(object));
  }
  void updatesComplete() override { m_shares->handleShareInfoUpdatesComplete(); }

 private:
  ZrSyncManagerShares* const m_shares;
};

// Passes "bucket_sync" events to the manager, on the "ZrSyncManager" pool.
class ZrSyncManagerShares::ZrSyncSetStatusEventListener : public ZrPlatformEventListener {
 public:
  ZrSyncSetStatusEventListener(ZrSyncManagerShares* shares, ZrTaskManager* pool)
      : ZrPlatformEventListener(pool), m_shares(shares) {
    startListening();
  }
  ~ZrSyncSetStatusEventListener() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return dynamic_cast<ZrBucketSyncEvent*>(event) != nullptr; }
  void handle(ZrPlatformEvent* event) override {
    if (auto* bucketEvent = dynamic_cast<ZrBucketSyncEvent*>(event))
      m_shares->notifySyncSetSyncStatusChange(*bucketEvent);
  }

 private:
  ZrSyncManagerShares* const m_shares;
};

ZrSyncManagerShares::ZrSyncManagerShares(ZrSyncManager& manager) : m_manager(manager) {}

ZrSyncManagerShares::~ZrSyncManagerShares() = default;

// ---- Discovery ----

void ZrSyncManagerShares::postSyncSharedFolders(const ZrDsId& path) {
  if (!m_manager.isWorkingPath(path)) return;
  ZrClosureTask::post(m_manager.m_taskGroup.get(), [this] { syncSharedFolders(); });
}

void ZrSyncManagerShares::syncSharedFolders() {
  std::shared_ptr<ZrSyncSetStatusEventListener> oldListener;
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    m_pendingSharedFolders.clear();
    oldListener = std::exchange(m_syncSetStatusListener,
                                std::make_shared<ZrSyncSetStatusEventListener>(this, m_manager.m_taskManager.get()));
  }
  // Its handler may be waiting for m_manager.m_lock: it goes without the lock.
  oldListener.reset();
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  if (!m_manager.m_running) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"syncSharedFolders: sync manager not running");
    return;
  }
  if (m_shareInfoQuery) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"syncSharedFolders: previous query not properly stopped");
    return;
  }
  ZrDatastoreSession* const session = m_manager.restartSessionLocked();
  if (session == nullptr) return;
  m_shareInfoQuery = std::make_unique<ZrQuery>(session);
  m_shareInfoListener = std::make_shared<ZrReceivedShareInfoListener>(session, this);
  m_shareInfoQuery->setName(L"ZrSyncManager::syncSharedFolders");
  m_shareInfoQuery->setPath(m_manager.getWorkingPath());
  m_shareInfoQuery->addTest(ZrObjectType(zrshares::kShShareInfoType), nullptr);
  ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"opening query for ZrReceivedShardInfo");
  // The open only hands the query to the volume: callbacks come later on
  // the restart session's group.
  m_shareInfoQuery->open(m_shareInfoListener.get(), ZrSyncManager::kShareInfoQueryNotifyMask, false);
}

void ZrSyncManagerShares::stopSharedFoldersQuery() {
  std::unique_ptr<ZrQuery> query;
  std::shared_ptr<ZrReceivedShareInfoListener> listener;
  std::shared_ptr<ZrSyncSetStatusEventListener> statusListener;
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    query = std::move(m_shareInfoQuery);
    listener = std::move(m_shareInfoListener);
    statusListener = std::move(m_syncSetStatusListener);
    m_shareInfoComplete = false;
  }
  // Without the lock: a callback that is running may be waiting for it.
  if (listener) {
    if (listener->ownsTaskGroup()) {
      listener->getTaskGroup()->stop();
    } else {
      listener->cancelPending();
    }
  }
  if (query) query->close();
  listener.reset();
  query.reset();
  statusListener.reset();
}

bool ZrSyncManagerShares::retrieveShareInfo(const ZrDatastoreObject& record, uint32_t& mask, ZrDsId& folder) {
  mask = 0;
  if (const auto* share = dynamic_cast<const ZrReceivedShareInfo*>(&record)) {
    uint32_t value = 0;
    if (share->getPermissionsSet().lookup(zrshares::kShFolderPermission, value)) mask = value;
  }
  const ZrRefVectorMembership* membership = record.findMembership(ZrDsId(), zrshares::kShShareVector, true);
  if (membership == nullptr) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
               L"retrieveShareInfo: failed to retrieve share info. dsid = " << record.getDsId().getPath());
    return false;
  }
  folder = membership->getOwner();
  return true;
}

std::unique_ptr<ZrSyncSet> ZrSyncManagerShares::newSharedFolderSyncSet(const ZrDsId& folder) {
  uint32_t volumeId = 0;
  {
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    volumeId = m_manager.m_volumeId;
  }
  return std::make_unique<ZrSharedFolderSyncSet>(&m_manager, zrshares::shWorkingDsId(ZrDsId::findBucketId(folder)),
                                                 volumeId);
}

void ZrSyncManagerShares::handleShareInfoUpdate(std::unique_ptr<ZrDatastoreObject> object) {
  auto* share = dynamic_cast<ZrReceivedShareInfo*>(object.get());
  if (share == nullptr) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
               L"handleShareInfoUpdate: getting wrong object type at "
                   << (object ? object->getDsId().getPath() : std::wstring()));
    return;
  }
  if (share->isDefaultPerms()) {
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
           L"handleShareInfoUpdate: ignoring album share record: " << share->getDsId().getPath());
    return;
  }
  uint32_t mask = 0;
  ZrDsId folder;
  if (!retrieveShareInfo(*share, mask, folder)) return;
  const int32_t bucket = ZrDsId::findBucketId(folder);
  if (bucket == m_manager.getUserBucketId()) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
               L"handleShareInfoUpdate: Getting folder shared with oneself at " << folder.getPath());
    return;
  }
  ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
         L"handleShareInfoUpdate: folder dsid = " << folder.getPath() << L", mask = " << mask << L", hidden = "
                                                  << share->isHidden());
  const bool active = (mask & ZrSyncManager::kShareActiveMask) != 0 && !share->isHidden();
  if (!active && m_manager.isRunning()) {
    // Withdrawn or hidden: the record no longer counts as synced.
    share->setSyncStatus(ZrSharedFolderSyncSet::kStatusNotSynced);
    if (std::shared_ptr<ZrDatastoreSession> session = m_manager.execQuerySession()) {
      const int32_t status = session->saveObject(*share, ZrSyncManager::kShareInfoResetSaveFlags);
      if (status != ZrVolume::OK) {
        ZR_LOG_LOC(
            m_manager.m_log, ZR_LOG_ERROR,
            L"Unable to save ZrReceivedShareInfo at path " << share->getDsId().getPath() << L". status = " << status);
      }
    }
  }

  std::shared_ptr<ZrSyncSet> restartSet;
  bool removeNow = false;
  {
    ZrRecursiveMutexLock setLock(m_manager.m_syncSetLock);
    std::shared_ptr<ZrSyncSet> set;
    bool connected = false;
    bool complete = false;
    {
      ZrRecursiveMutexLock lock(m_manager.m_lock);
      if (!m_manager.m_running) {
        ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
               L"handleShareInfoUpdate: sync manager not running. folder dsid = " << folder.getPath());
        return;
      }
      connected = m_manager.m_connected;
      complete = m_shareInfoComplete;
      if (!active && !complete) {
        m_pendingSharedFolders.push_back(folder);
        return;
      }
    }
    auto found = m_manager.m_syncSets.find(bucket);
    if (found != m_manager.m_syncSets.end()) set = found->second;
    auto* shared = dynamic_cast<ZrSharedFolderSyncSet*>(set.get());
    if (active) {
      if (set && shared == nullptr) {
        ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
                   L"handleShareInfoUpdate: bucket synced whole, folder ignored: " << folder.getPath());
        return;
      }
      if (!set) {
        set = newSharedFolderSyncSet(folder);
        shared = static_cast<ZrSharedFolderSyncSet*>(set.get());
        m_manager.m_syncSets[bucket] = set;
        ZrRecursiveMutexLock lock(m_manager.m_lock);
        m_manager.m_bucketSynced[bucket] = false;
      }
      // The set's lock is taken without m_manager.m_lock: a set holds its lock while
      // it asks the manager for a restart.
      const bool added = shared->addFolder(folder, share->getSyncStatus());
      if (added && complete && connected) restartSet = set;
    } else {
      if (shared == nullptr) {
        ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
                   L"handleShareInfoUpdate: No sync set for folder dsid " << folder.getPath());
        return;
      }
      shared->removeFolder(folder);
      if (connected) restartSet = set;
      ZrRecursiveMutexLock lock(m_manager.m_lock);
      auto synced = m_manager.m_bucketSynced.find(bucket);
      if (synced == m_manager.m_bucketSynced.end()) {
        ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
                   L"handleShareInfoUpdate: No entry in bucket synced map for dsid: " << folder.getPath());
      } else {
        // Not yet synced: the removal waits for the bucket's downloads.
        removeNow = synced->second;
      }
    }
  }
  if (restartSet) restartSet->restartNow();
  // The removal queries wait for the exec pool: no lock is held.
  if (removeNow) removeSharedFolderObjects(folder);
}

void ZrSyncManagerShares::handleShareInfoUpdatesComplete() {
  std::vector<std::shared_ptr<ZrSyncSet>> toStart;
  std::set<int32_t> bucketsToRemove;
  int32_t mainBucket = -1;
  std::shared_ptr<ZrBucketSyncSet> mainSet;
  {
    ZrRecursiveMutexLock setLock(m_manager.m_syncSetLock);
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    if (!m_manager.m_running) {
      ZR_LOG(m_manager.m_log, ZR_LOG_INFO, L"handleShareInfoUpdatesComplete: sync manager not running.");
      return;
    }
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO, L"handleShareInfoUpdatesComplete");
    if (m_manager.m_connected) {
      for (auto& [bucket, set] : m_manager.m_syncSets) {
        if (dynamic_cast<ZrSharedFolderSyncSet*>(set.get()) != nullptr) toStart.push_back(set);
      }
    }
    m_shareInfoComplete = true;
    mainBucket = m_manager.getUserBucketId();
    const auto main = m_manager.m_syncSets.find(mainBucket);
    if (main != m_manager.m_syncSets.end()) mainSet = std::dynamic_pointer_cast<ZrBucketSyncSet>(main->second);
    std::vector<ZrDsId> kept;
    for (const ZrDsId& folder : m_pendingSharedFolders) {
      const int32_t bucket = ZrDsId::findBucketId(folder);
      if (m_manager.m_syncSets.count(bucket) == 0) {
        bucketsToRemove.insert(bucket);
      } else {
        kept.push_back(folder);
      }
    }
    m_pendingSharedFolders = std::move(kept);
  }
  for (const std::shared_ptr<ZrSyncSet>& set : toStart) set->startSyncing();
  // The main set posts the end of its sync itself, under the lock its own
  // reports are posted under: a report of its passes posted on another
  // thread meanwhile cannot land after it and leave the sync in progress.
  if (mainSet) {
    mainSet->notifySharedFoldersKnown();
  } else {
    ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
           L"Bucket sync status. bucket = " << mainBucket
                                            << L", bInProgress = 0, bInitialUploadsComplete = 1, "
                                               L"bInitialDownloadsComplete = 1");
    m_manager.postPlatformEvent(new ZrBucketSyncEvent(mainBucket, false, true, true));
  }
  // The upload queue offers files only once the shared folders are known.
  m_manager.m_uploadQueue->setSharedFoldersReady();
  for (int32_t bucket : bucketsToRemove) removeBucketObjects(bucket);
}

void ZrSyncManagerShares::notifySyncSetSyncStatusChange(const ZrBucketSyncEvent& event) {
  if (!event.m_initialDownloadsComplete) return;
  std::vector<ZrDsId> folders;
  {
    ZrRecursiveMutexLock setLock(m_manager.m_syncSetLock);
    ZrRecursiveMutexLock lock(m_manager.m_lock);
    if (!m_manager.m_running) {
      ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"ZrSyncManager::notifySyncSetSyncStatusChange: syncer not running");
      return;
    }
    if (m_manager.m_syncSets.count(event.m_bucketId) == 0) return;
    m_manager.m_bucketSynced[event.m_bucketId] = true;
    auto of = [&](const ZrDsId& folder) { return ZrDsId::findBucketId(folder) == event.m_bucketId; };
    for (const ZrDsId& folder : m_pendingSharedFolders) {
      if (of(folder)) folders.push_back(folder);
    }
    m_pendingSharedFolders.erase(std::remove_if(m_pendingSharedFolders.begin(), m_pendingSharedFolders.end(), of),
                                 m_pendingSharedFolders.end());
  }
  for (const ZrDsId& folder : folders) {
    if (!isParentInLocalDatastore(folder)) removeSharedFolderObjects(folder);
  }
}

std::vector<std::shared_ptr<ZrSyncSet>> ZrSyncManagerShares::removeSharedFolderSyncSets() {
  std::vector<std::shared_ptr<ZrSyncSet>> removed;
  ZrRecursiveMutexLock setLock(m_manager.m_syncSetLock);
  for (auto it = m_manager.m_syncSets.begin(); it != m_manager.m_syncSets.end();) {
    if (dynamic_cast<ZrSharedFolderSyncSet*>(it->second.get()) != nullptr) {
      {
        ZrRecursiveMutexLock lock(m_manager.m_lock);
        m_manager.m_bucketSynced.erase(it->first);
      }
      removed.push_back(std::move(it->second));
      it = m_manager.m_syncSets.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

bool ZrSyncManagerShares::setShareInfoSyncStatus(const ZrDsId& folder, int32_t value) {
  ZrDsId dsId;
  ZrDsIdManager::instance()->getRecvShareInfoDsId(dsId, m_manager.getUserBucketId(), zrshares::kShShareRecordName,
                                                  ZrDsId::findBucketId(folder), folder.getUniquePart());
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.execQuerySession();
  if (!session) return false;
  std::unique_ptr<ZrDatastoreObject> object;
  int32_t status = session->getObject(object, dsId);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
               L"Unable to get ZrReceivedShareInfo at path " << dsId.getPath() << L". status = " << status);
    return false;
  }
  auto* share = dynamic_cast<ZrReceivedShareInfo*>(object.get());
  if (share == nullptr) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"Object not a ZrReceivedShareInfo at path " << dsId.getPath());
    return false;
  }
  share->setSyncStatus(value);
  status = session->saveObject(*share, 0);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
               L"Unable to save ZrReceivedShareInfo at path " << dsId.getPath() << L". status = " << status);
    return false;
  }
  return true;
}

bool ZrSyncManagerShares::isShareInfoComplete() {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  return m_shareInfoComplete;
}

std::vector<ZrDsId> ZrSyncManagerShares::getPendingSharedFolders() {
  ZrRecursiveMutexLock lock(m_manager.m_lock);
  return m_pendingSharedFolders;
}

// ---- Removal ----

bool ZrSyncManagerShares::hasParentFolder(ZrDatastoreSession* session, std::unique_ptr<ZrDatastoreObject> object,
                                          std::unique_ptr<ZrDatastoreObject>& parent) {
  parent.reset();
  const std::unique_ptr<ZrDatastoreObject> owned = std::move(object);
  if (!owned || session == nullptr) return false;
  const ZrRefVectorMembership* membership = owned->findMembership(ZrDsId(), zrshares::kShFolderVector, false);
  if (membership == nullptr) return false;
  const int32_t status = session->getObject(parent, membership->getOwner());
  return status == ZrVolume::OK && parent != nullptr;
}

bool ZrSyncManagerShares::isParentInLocalDatastore(const ZrDsId& dsId) {
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.localSession();
  if (!session) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"isParentInLocalDatastore: session is null, cannot continue");
    return true;
  }
  std::unique_ptr<ZrDatastoreObject> object;
  if (session->getObject(object, dsId) != ZrVolume::OK || !object) return false;
  std::unique_ptr<ZrDatastoreObject> parent;
  return hasParentFolder(session.get(), std::move(object), parent);
}

bool ZrSyncManagerShares::removeSharedFolderObjects(const ZrDsId& folder) {
  const int32_t bucket = ZrDsId::findBucketId(folder);
  std::shared_ptr<ZrSyncSet> set;
  {
    ZrRecursiveMutexLock setLock(m_manager.m_syncSetLock);
    auto found = m_manager.m_syncSets.find(bucket);
    if (found != m_manager.m_syncSets.end()) set = found->second;
  }
  auto* shared = dynamic_cast<ZrSharedFolderSyncSet*>(set.get());
  if (shared == nullptr) {
    removeBucketObjects(bucket);
    return false;
  }
  std::set<ZrDsId> keep;
  for (const auto& [path, status] : shared->getFolders()) keep.insert(ZrDsId(path));
  return removeFolderObjects(folder, ZrSyncManager::kRemoveSaveFlags, ZrSyncManager::kRemoveDeleteFlags, keep, 0);
}

void ZrSyncManagerShares::removeBucketObjects(int32_t bucketId) {
  ZrDsId chid;
  ZrDsIdManager::instance()->getSyncChidDsId(chid, static_cast<uint32_t>(bucketId));
  removeObject(chid, ZrSyncManager::kRemoveSaveFlags, ZrSyncManager::kRemoveDeleteFlags);
  removeAllObjects(zrshares::shWorkingDsId(bucketId));
}

void ZrSyncManagerShares::removeAllObjects(const ZrDsId& path) {
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.execQuerySession();
  if (!session) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"removeAllObjects: Empty datastore session.");
    return;
  }
  ZrQuery query(session.get());
  query.setName(L"ZrSyncManager::removeAllObjects");
  query.setPath(path);
  query.addTest(ZrObjectType(zrshares::kShDatastoreObjectType), nullptr);
  for (const auto& [dsId, isFolder] : zrshares::shRunOnce(session.get(), query, zrshares::kShRemoveAllNotifyMask)) {
    removeObject(dsId, ZrSyncManager::kRemoveSaveFlags, ZrSyncManager::kRemoveDeleteFlags);
  }
}

bool ZrSyncManagerShares::removeFolderObjects(const ZrDsId& folder, uint32_t saveFlags, uint32_t deleteFlags,
                                              const std::set<ZrDsId>& keep, uint32_t depth) {
  if (depth >= ZrSyncManager::kMaxRemovalDepth) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"removeFolderObjects: maximum recursion depth reached.");
    return false;
  }
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.execQuerySession();
  if (!session) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"removeFolderObjects: empty datastore session.");
    return false;
  }
  ZrQuery query(session.get());
  query.setName(L"ZrSyncManager::removeFolderObjects");
  query.setPath(zrshares::shWorkingDsId(ZrDsId::findBucketId(folder)));
  const ZrObjectType type(zrshares::kShDatastoreObjectType);
  query.addTestSpec(type, nullptr, std::make_unique<ZrChildSpec>(folder, zrshares::kShFolderVector, false),
                    std::string(), true, ZrQuery::kNoLimit, 0);
  query.addTestSpec(type, nullptr, std::make_unique<ZrChildSpec>(folder, zrshares::kShGraveyardVector, false),
                    std::string(), true, ZrQuery::kNoLimit, 0);
  for (const auto& [dsId, isFolder] : zrshares::shRunOnce(session.get(), query, zrshares::kShFolderNotifyMask)) {
    if (isFolder) {
      // Another shared folder stays with its contents.
      if (keep.count(dsId) != 0) continue;
      if (!removeFolderObjects(dsId, saveFlags, deleteFlags, keep, depth + 1)) return false;
    } else {
      removeObject(dsId, saveFlags, deleteFlags);
    }
  }
  removeObject(folder, saveFlags, deleteFlags);
  return true;
}

bool ZrSyncManagerShares::removeObject(const ZrDsId& path, uint32_t saveFlags, uint32_t deleteFlags) {
  const std::shared_ptr<ZrDatastoreSession> session = m_manager.execQuerySession();
  if (!session) return false;
  const int32_t status = session->removeRecord(path, saveFlags, deleteFlags);
  if (status == ZrVolume::OK) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"removeObject: Removed object with dsid " << path.getPath());
    return true;
  }
  if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG1,
           L"removeObject: failed to remove object with dsid " << path.getPath() << L". object not found");
    return false;
  }
  ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
             L"removeObject: failed to remove object with dsid " << path.getPath() << L". status = " << status);
  return false;
}

// ---- Change-id reset ----

void ZrSyncManagerShares::resetSyncChids() {
  ZR_LOG(m_manager.m_log, ZR_LOG_INFO, L"Reset sync chid value to 1");
  m_manager.stop();
  for (int32_t bucket : getBucketsToReset()) {
    ZrDsId path;
    ZrDsIdManager::instance()->getSyncChidDsId(path, static_cast<uint32_t>(bucket));
    resetSyncChid(path);
  }
  const auto own = static_cast<uint32_t>(m_manager.getUserBucketId());
  ZrDsId path;
  ZrDsIdManager::instance()->getSyncChidDsId(path, own);
  resetSyncChid(path);
  for (uint32_t value : ZrSyncPriority::kValues) {
    ZrDsIdManager::instance()->getSyncChidDsId(path, own, value);
    resetSyncChid(path);
  }
  m_manager.start();
}

std::set<int32_t> ZrSyncManagerShares::getBucketsToReset() {
  std::set<int32_t> buckets;
  ZrDatastoreSession session(*m_manager.m_volumeManager, ZrThreadTaskManager::getDefault());
  session.open(m_manager.m_authToken);
  ZrQuery query(&session);
  query.setName(L"ZrSyncManager::getBucketsToReset");
  query.setPath(m_manager.getWorkingPath());
  query.addTest(ZrObjectType(zrshares::kShShareInfoType), nullptr);
  std::vector<ZrDsId> records;
  for (const auto& [dsId, isFolder] : zrshares::shRunOnce(&session, query, ZrSyncManager::kShareInfoQueryNotifyMask)) {
    records.push_back(dsId);
  }
  for (const ZrDsId& dsId : records) {
    std::unique_ptr<ZrDatastoreObject> object;
    if (session.getObject(object, dsId) != ZrVolume::OK || !object) continue;
    uint32_t mask = 0;
    ZrDsId folder;
    if (retrieveShareInfo(*object, mask, folder)) buckets.insert(ZrDsId::findBucketId(folder));
  }
  session.close();
  return buckets;
}

void ZrSyncManagerShares::resetSyncChid(const ZrDsId& path) {
  ZrDatastoreSession session(*m_manager.m_volumeManager, ZrThreadTaskManager::getDefault());
  session.open(m_manager.m_authToken);
  std::unique_ptr<ZrDatastoreObject> object;
  int32_t status = session.getObject(object, path);
  auto* record = dynamic_cast<ZrChidRecord*>(object.get());
  if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"No sync chid record at " << path.getPath());
  } else if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
               L"Error getting sync chid record at " << path.getPath() << L". status = " << status);
  } else if (record == nullptr) {
    ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR, L"Not a sync chid record at " << path.getPath());
  } else if (record->getChid() == 0) {
    ZR_LOG(m_manager.m_log, ZR_LOG_DEBUG2, L"Sync chid record at " << path.getPath() << L" is " << 0);
  } else {
    const int64_t old = record->getChid();
    record->setChid(ZrSyncManager::kResetChid);
    status = session.saveObject(*record, ZrSyncManager::kChidResetSaveFlags);
    if (status == ZrVolume::OK) {
      ZR_LOG(m_manager.m_log, ZR_LOG_INFO,
             L"Sync chid record at " << path.getPath() << L" is reset from " << old << L" to "
                                     << ZrSyncManager::kResetChid);
    } else {
      ZR_LOG_LOC(m_manager.m_log, ZR_LOG_ERROR,
                 L"Failed to reset sync chid at " << path.getPath() << L", status = " << status);
    }
  }
  session.close();
}
