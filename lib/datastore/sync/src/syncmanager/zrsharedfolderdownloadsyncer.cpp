/*
 * Brings a bucket's shared folders from the service into the local session and keeps them current.
 * start queues a task on a one-thread pool; runSharedFolderQueries there fetches new folders whole
 * with a blocking initial query, then opens a main query for changes after the saved change id.
 * Both queries feed syncRecord and end in handleExecComplete, which tells them apart by
 * m_inInitialQuery. The saved id in m_syncChidRecord marks where the next run resumes, so it is
 * held below the first change that could not be applied.
 */
#include "syncmanager/zrsharedfolderdownloadsyncer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrmembershipiterator.h"
#include "log/zrlog.h"
#include "query/zrcompop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrfailedsyncresolver.h"
#include "syncmanager/zrsyncdownloadlistener.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zrsyncset.h"
#include "syncmanager/zrsyncsharedfolderdownloadlistener.h"
#include "task/zrtask.h"
#include "task/zrthreadtaskmanager.h"
#include "upload/zrchidrecord.h"
#include "volume/zrvolume.h"

namespace {

constexpr wchar_t kSfdDatastoreObjectType[] = L"ZrDatastoreObject";
constexpr wchar_t kSfdCollectionType[] = L"ZrCollection";
constexpr wchar_t kSfdFolderVector[] = L"filefolder";
constexpr wchar_t kSfdGraveyardVector[] = L"graveyard";
constexpr char kSfdAccessFlagsField[] = "f";
constexpr char kSfdChangeIdField[] = "ch";
constexpr wchar_t kSfdManualQueryName[] = L"ZrSharedFolderDownloadSyncer::manualSyncFolder";

std::unique_ptr<ZrTestOp> sfdNotBookkeeping() {
  // The last argument works out whether a record with the default access flags would pass: true
  // unless the defaults are the bookkeeping flags themselves.
  return std::make_unique<ZrNotEqualOp>(
      kSfdAccessFlagsField, ZrValue(ZrSharedFolderDownloadSyncer::kBookkeepingAccessFlags),
      ZrDatastoreObject::kDefaultAccessFlags != ZrSharedFolderDownloadSyncer::kBookkeepingAccessFlags);
}

class ZrSfdRunQueriesTask : public ZrTask {
 public:
  ZrSfdRunQueriesTask(ZrSharedFolderDownloadSyncer* syncer, ZrTaskManager* manager)
      : ZrTask(0, manager), m_syncer(syncer) {}
  void execute() override { m_syncer->runSharedFolderQueries(); }

 private:
  // Not owned. The syncer's destructor stops the task group before the syncer goes, so the pointer
  // holds for as long as the task can run.
  ZrSharedFolderDownloadSyncer* const m_syncer;
};

}  // namespace

ZrSharedFolderDownloadSyncer::ZrSharedFolderDownloadSyncer(ZrSyncSet* syncSet, int32_t bucketId,
                                                           const ZrSharedFolderSyncSet::FolderMap& folders)
    : ZrDownloadSyncer(syncSet, bucketId),
      m_folders(folders),
      m_folderTaskManager(std::make_unique<ZrThreadTaskManager>(kBackgroundPoolName)) {
  m_folderTaskManager->setNumThreads(1);
  ZrDsId chidDsId;
  ZrDsIdManager::instance()->getSyncChidDsId(chidDsId, static_cast<uint32_t>(bucketId));
  std::unique_ptr<ZrChidRecord> record = getChidRecord(chidDsId, true);
  // getChidRecord throws on failed reads and saves; null is left for an object of another type
  // stored at this id. Past this check m_syncChidRecord is set, and the methods below use it
  // without testing.
  if (!record) throwChidRecordFailure(chidDsId);
  // No other thread knows the syncer yet. Its lock is not taken: the set
  // makes it under the set's lock, and a running syncer takes its own lock
  // before the set's (its end of the initial pass).
  m_syncChidRecord = std::move(record);
  m_folderTaskManager->start();
}

ZrSharedFolderDownloadSyncer::~ZrSharedFolderDownloadSyncer() {
  ZrTaskGroupPtr group;
  {
    ZrMutexLock lock(m_lock);
    // Taken out under the lock but stopped without it, because the set-up task takes m_lock itself
    // and stopping may have to wait for that task.
    group = std::move(m_folderTaskGroup);
  }
  if (group) group->stop();
  m_taskGroup->stop();
  m_folderTaskManager->stop();
}

// Takes no lock, since syncRecord calls it with m_lock held; the methods here do not change
// m_folders after construction.
std::set<ZrDsId> ZrSharedFolderDownloadSyncer::getFolderSet() const {
  std::set<ZrDsId> out;
  for (const auto& [folder, status] : m_folders) out.insert(ZrDsId(folder));
  return out;
}

int64_t ZrSharedFolderDownloadSyncer::getSavedChid() {
  ZrMutexLock lock(m_lock);
  return m_syncChidRecord->getChid();
}

bool ZrSharedFolderDownloadSyncer::isInInitialQuery() {
  ZrMutexLock lock(m_lock);
  return m_inInitialQuery;
}

void ZrSharedFolderDownloadSyncer::start() {
  ZrMutexLock lock(m_lock);
  if (m_folders.empty()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - no folders to sync for path " << m_path.getPath());
    return;
  }
  if (m_running) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - query already started for " << m_path.getPath());
    return;
  }
  // A stopped group cannot run again: each start has a group of its own.
  m_folderTaskGroup = ZrTaskGroup::create(m_folderTaskManager.get(), true);
  m_folderTaskGroup->start();
  // Needed before the task gets far: without it openMainQuery opens nothing and handleExecComplete
  // leaves the initial query marked as unfinished.
  m_running = true;
  m_folderTaskGroup->addTask(std::make_unique<ZrSfdRunQueriesTask>(this, m_folderTaskManager.get()));
}

void ZrSharedFolderDownloadSyncer::stop(bool keepTaskGroup) {
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - shared folder download syncer. stopping " << m_path.getPath());
  ZrTaskGroupPtr group;
  {
    ZrMutexLock lock(m_lock);
    // Copied rather than moved, so the member still names the group for the destructor. It is
    // stopped before the base class stops, so that no set-up is left to open a main query
    // afterwards.
    group = m_folderTaskGroup;
  }
  // Waits for a set-up that is running (its queries are bounded one-shots).
  if (group) group->stop();
  ZrVolumeSyncer::stop(keepTaskGroup);
}

// Runs on the pool's thread and takes m_lock only for short reads and writes, because the initial
// query blocks while its callbacks need that lock.
void ZrSharedFolderDownloadSyncer::runSharedFolderQueries() {
  const auto bucket = static_cast<uint32_t>(ZrDsId::findBucketId(m_path));
  // Read before any query runs. A change made during the initial query gets a larger id than this
  // marker, so the main query still delivers it.
  const int64_t marker = m_sourceSession->getBucketChangeId(bucket);
  int64_t saved = 0;
  {
    ZrMutexLock lock(m_lock);
    m_chidMarker = marker;
    saved = m_syncChidRecord->getChid();
  }
  if (marker == 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - initial query. getBucketChid failed for path " << m_path.getPath());
    m_syncSet->restartWithBackoff();
    return;
  }
  ZrSyncHost* const host = getSyncHost();
  // Nothing recorded: no local object of the bucket is trusted.
  if (saved == 0) host->removeAllObjects(m_path);
  const uint32_t mask = saved == 0 ? kInitialMaskNoChid : kInitialMaskWithChid;

  std::set<ZrDsId> newFolders;
  for (const auto& [path, entryStatus] : m_folders) {
    const ZrDsId folder(path);
    int32_t status = entryStatus;
    // With nothing saved, folders already marked as synced are fetched again too, since their
    // local objects were just removed.
    if (saved == 0 || status == ZrSharedFolderSyncSet::kStatusNotSet) {
      (void)host->setShareInfoSyncStatus(folder, ZrSharedFolderSyncSet::kStatusNotSynced);
      status = ZrSharedFolderSyncSet::kStatusNotSynced;
    }
    if (status == ZrSharedFolderSyncSet::kStatusNotSynced) newFolders.insert(folder);
  }
  if (newFolders.empty()) {
    openMainQuery();
    return;
  }
  initialQuery(mask, newFolders);
  // handleExecComplete clears the flag, so if it is still set after the blocking query has
  // returned, the query did not finish. The folders keep their unsynced status and are fetched
  // anew next time.
  if (isInInitialQuery()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               m_name << L" - error executing initial query. Skip main query. Will restart query.");
    return;
  }
  for (const ZrDsId& folder : newFolders) {
    ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - marking shared folder " << folder.getPath() << L" as synced");
    (void)host->setShareInfoSyncStatus(folder, ZrSharedFolderSyncSet::kStatusSynced);
  }
  // The marker holds for the whole bucket only if every folder was just fetched. With a saved id
  // of 100, a marker of 150 and two new folders out of five, the other three still lack changes
  // 101 to 150, so the saved id stays at 100 and the main query starts at 101.
  if (newFolders.size() == m_folders.size()) {
    ZrMutexLock lock(m_lock);
    recordAppliedChidLocked(m_chidMarker);
  }
  openMainQuery();
}

// Fetches all the given folders in one blocking query, with one subtree test per folder. The query
// and its listener can live on the stack because execute is a one-shot run.
void ZrSharedFolderDownloadSyncer::initialQuery(uint32_t mask, const std::set<ZrDsId>& folders) {
  ZrQuery query(m_sourceSession);
  std::wstring name = m_name;
  name += L"_initial";
  query.setName(name);
  query.setPath(m_path);
  const ZrObjectType type(kSfdDatastoreObjectType);
  for (const ZrDsId& folder : folders) {
    query.addTestSpec(type, sfdNotBookkeeping(), std::make_unique<ZrRecursiveChildSpec>(folder, std::wstring(), true),
                      std::string(), true, ZrQuery::kNoLimit, 0);
    ZR_LOG(m_log, ZR_LOG_INFO,
           m_name << L" - initial query for path " << m_path.getPath() << L" add test for " << folder.getPath());
  }
  // The minimum is 0 whatever id is saved: a folder that is new here may hold records far older
  // than that id.
  query.setChidMin(0, true);
  ZR_LOG(m_log, ZR_LOG_INFO,
         m_name << L" - initial query for path " << m_path.getPath() << L" with chidMin " << query.getChidMin());
  {
    ZrMutexLock lock(m_lock);
    // Set before execute, so syncRecord applies the records without counting their change ids.
    m_inInitialQuery = true;
  }
  ZrSyncDownloadListener listener(m_sourceSession, this);
  query.execute(&listener, mask);
}

void ZrSharedFolderDownloadSyncer::openMainQuery() {
  ZrMutexLock lock(m_lock);
  // stop may have run during the initial query; a query opened now would outlive it.
  if (!m_running) return;
  // The saved id is already applied, so the query starts one above it: 150 saved gives 151. With
  // nothing saved, the marker read at set-up is used as it is.
  int64_t chidMin = m_syncChidRecord->getChid();
  if (chidMin != 0) {
    ++chidMin;
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               m_name << L" - open main query for path " << m_path.getPath() << L". chidMin is 0. use marker chid "
                      << m_chidMarker);
    chidMin = m_chidMarker;
  }
  auto query = std::make_unique<ZrQuery>(m_sourceSession);
  std::wstring name = m_name;
  name += L"_open";
  query->setName(name);
  query->setPath(m_path);
  query->setChidMin(chidMin, false);
  // No folder spec is given: this query covers everything under m_path, not just the subtrees
  // named in m_folders.
  query->addTestSpec(ZrObjectType(kSfdDatastoreObjectType), sfdNotBookkeeping(), nullptr, kSfdChangeIdField, true,
                     ZrQuery::kNoLimit, 0);
  ZrQuery* const opened = query.get();
  auto listener = std::make_unique<ZrSyncDownloadListener>(m_sourceSession, this);
  ZrSyncDownloadListener* const bound = listener.get();
  replaceQuery(std::move(query), std::move(listener));
  ZR_LOG(m_log, ZR_LOG_INFO,
         m_name << L" - open main query for path " << m_path.getPath() << L" with chidMin " << chidMin);
  opened->open(bound, kMainQueryMask, false);
}

// Applies one record or removal and settles its change id in one of three ways: counted at once,
// noted as unapplied after a failure, or counted after the subtree of a newly arrived folder has
// been fetched.
void ZrSharedFolderDownloadSyncer::syncRecord(const ZrDsId& path, std::unique_ptr<ZrRecord> record, int32_t syncType,
                                              int64_t changeId) {
  bool fetchSubtree = false;
  {
    ZrMutexLock lock(m_lock);
    int32_t status = ZrVolume::OK;
    bool folderRemoved = false;
    if (syncType == kSyncRemoval || syncType == kSyncAccessRevoked) {
      // A removal may come without its record, in which case there are no delete flags to pass on.
      const uint32_t deleteFlags = record ? ZrDatastoreObject::readDf(*record) : 0;
      const uint32_t saveFlags = syncType == kSyncAccessRevoked ? (m_saveFlags | kAccessRevokedSaveFlag) : m_saveFlags;
      ZR_LOG(m_log, ZR_LOG_INFO,
             m_name << L" - removing rec at path " << path.getPath() << L" with chid " << changeId << L", sync type "
                    << syncType << L", save flags " << saveFlags << L", and del flags " << deleteFlags);
      bool isFolder = false;
      // Folders need their local subtree removed as well, so the type matters. It comes from the
      // record, or from the local object if no record was sent; with neither, the path is treated
      // as a single record. During the initial query the check is skipped.
      if (!m_inInitialQuery) {
        if (record) {
          isFolder = record->getObjectType().isA(kSfdCollectionType);
        } else {
          std::unique_ptr<ZrDatastoreObject> local;
          const int32_t readStatus = m_targetSession->getObject(local, path);
          // Without the type it is unclear whether a subtree has to go as well, so nothing is
          // removed and the change is noted for another try.
          if (readStatus != ZrVolume::OK && readStatus != ZrVolume::NOT_FOUND) {
            ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                       m_name << L" - sync of record " << path.getPath() << L" failed with status " << readStatus);
            noteUnappliedLocked(changeId);
            return;
          }
          isFolder = local && local->getObjectType().isA(kSfdCollectionType);
        }
      }
      if (isFolder) {
        // The folder goes with its local subtree; other shared folders stay.
        (void)getSyncHost()->removeFolderObjects(path, saveFlags | kAccessRevokedSaveFlag, deleteFlags, getFolderSet(),
                                                 0);
        folderRemoved = true;
      } else {
        status = m_targetSession->removeRecord(path, saveFlags, deleteFlags);
      }
    } else {
      ZR_LOG(m_log, ZR_LOG_INFO,
             m_name << L" - adding/updating rec with type "
                    << (record ? record->getObjectType().getName() : std::wstring()) << L" at path " << path.getPath()
                    << L" with chid " << changeId);
      if (!record) {
        status = ZrVolume::ERROR;
      } else {
        repairChangeHistory(*record);
        status = m_targetSession->saveRecord(*record, m_saveFlags);
        // The initial query delivers whole subtrees itself, so a folder arriving through it needs
        // no separate fetch, and its id is not counted.
        if (status == ZrVolume::OK && m_inInitialQuery) return;
        if (status == ZrVolume::OK && record->getObjectType().isA(kSfdCollectionType)) {
          // The baseline for what is new: the saved id until the first pass is complete, then the
          // highest id seen live.
          const int64_t compare = m_initialSyncComplete ? m_maxChid : m_syncChidRecord->getChid();
          std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(record.get());
          const ZrRefVectorMembership* membership =
              object ? object->findMembership(ZrDsId(), kSfdFolderVector, false) : nullptr;
          // A folder added to its parent after the baseline may hold records with older ids, which
          // the main query would not deliver. With a baseline of 200, an addition at 205 calls for
          // a subtree fetch and one at 190 does not.
          if (membership != nullptr && membership->getAdditionChangeId() > compare) {
            ZrMembershipKey key;
            key.vectorOwner = membership->getOwner();
            key.vectorName = kSfdGraveyardVector;
            key.includeRemoved = true;
            key.onlyRemoved = true;
            key.minRemovalChangeId = compare;
            // The key selects graveyard memberships of the same owner that were removed since the
            // baseline. If there is one, the folder came back from the graveyard and its subtree
            // is not fetched; if there is none, it is.
            ZrDsoMembershipIterator taken(object.get(), key);
            fetchSubtree = taken.getNext() == nullptr;
          }
        }
      }
    }
    // NOT_FOUND passes as success, since a record to be removed may already be missing here.
    if (!folderRemoved && status != ZrVolume::OK && status != ZrVolume::NOT_FOUND) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 m_name << L" - sync of record " << path.getPath() << L" failed with status " << status);
      noteUnappliedLocked(changeId);
      return;
    }
    // With a subtree still to fetch, the id has to wait: saved too early, it would put the folder
    // behind the resume point, and an interrupted fetch would not be repeated.
    if (!fetchSubtree) account(changeId);
  }
  // The record is deleted here, without the lock.
  record.reset();
  if (!fetchSubtree) return;
  // The subtree query waits for the remote background session's answers:
  // it runs without the lock (the listener's callbacks stay serial, so no
  // other record is applied meanwhile), the change id is counted after it.
  manualSyncFolder(path);
  ZrMutexLock lock(m_lock);
  account(changeId);
}

// Needs m_lock held. Ids seen by the main query raise m_maxChid, and the saved id is written once
// per kLiveChidInterval records, which spares a write per record at the price of repeating a few
// after a restart.
void ZrSharedFolderDownloadSyncer::account(int64_t changeId) {
  if (m_inInitialQuery) return;
  m_maxChid = std::max(m_maxChid, changeId);
  ++m_recordCount;
  if (m_recordCount % kLiveChidInterval == 0) recordAppliedChidLocked(m_maxChid);
}

void ZrSharedFolderDownloadSyncer::recordAppliedChidLocked(int64_t changeId) {
  // If change 310 failed and 350 is asked for, 309 is recorded, so the next main query starts at
  // 310 and brings the failed change again.
  if (m_firstUnappliedChid != 0) changeId = std::min(changeId, m_firstUnappliedChid - 1);
  recordChid(*m_syncChidRecord, changeId);
}

void ZrSharedFolderDownloadSyncer::noteUnappliedLocked(int64_t changeId) {
  // Keeps the smallest failed id, with 0 meaning none: after failures at 320 and 310 it holds 310.
  // Ids of 0 or below are ignored, and no method here clears it.
  if (changeId > 0 && (m_firstUnappliedChid == 0 || changeId < m_firstUnappliedChid)) m_firstUnappliedChid = changeId;
}

void ZrSharedFolderDownloadSyncer::handleExecComplete() {
  bool passComplete = false;
  {
    ZrMutexLock lock(m_lock);
    if (!m_running) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, m_name << L" - handleExecComplete: not running");
    } else if (m_inInitialQuery) {
      ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - initial query done");
      m_inInitialQuery = false;
    } else {
      // The finished pass covers everything up to the marker, even if no record carried that id:
      // with 140 as the highest id seen and a marker of 150, 150 is recorded unless an earlier
      // change failed.
      m_maxChid = std::max(m_maxChid, m_chidMarker);
      recordAppliedChidLocked(m_maxChid);
      passComplete = true;
    }
  }
  if (passComplete) ZrVolumeSyncer::handleExecComplete();
}

// Fetches one folder's subtree with a blocking query on the background session. syncRecord calls
// it without m_lock. The results go to a listener of another type, apart from the change id
// accounting of the main query.
bool ZrSharedFolderDownloadSyncer::manualSyncFolder(const ZrDsId& folder) {
  if (folder.isEmpty()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - manualSyncFolder: empty folder dsid");
    return false;
  }
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - manual syncing folder " << folder.getPath());
  ZrDatastoreSession* const session = getSyncHost()->getRemoteBackgroundSession();
  if (session == nullptr) return true;
  ZrQuery query(session);
  query.setName(kSfdManualQueryName);
  ZrDsId bucketPath;
  // The query is set on the path of the folder's bucket, while the child spec narrows the results
  // to the folder's subtree.
  ZrDsIdManager::instance()->getWorkingDsId(bucketPath, ZrDsId::findBucketId(folder));
  query.setPath(bucketPath);
  query.addTestSpec(ZrObjectType(kSfdDatastoreObjectType), nullptr,
                    std::make_unique<ZrRecursiveChildSpec>(folder, std::wstring(), false), std::string(), true,
                    ZrQuery::kNoLimit, 0);
  ZrSyncSharedFolderDownloadListener listener(session, this);
  query.execute(&listener, kManualQueryMask);
  return true;
}

// Saves one record without taking m_lock or touching the change ids; syncRecord counts the
// folder's own id once the whole fetch is over. A failure is logged only.
void ZrSharedFolderDownloadSyncer::manualSyncRecord(std::unique_ptr<ZrRecord> record) {
  if (!record) return;
  bool ok = false;
  // Read up front, because the record is moved into the object below and the failure message still
  // needs the path.
  const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(*record, ok);
  ZR_LOG(m_log, ZR_LOG_INFO,
         m_name << L" - manual adding/updating rec with type " << record->getObjectType().getName() << L" at path "
                << path.getPath());
  std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
  // No object could be built from the record if object is null; that is reported in the same way
  // as a failed save.
  const int32_t status = object ? m_targetSession->saveObject(*object, m_saveFlags) : ZrVolume::ERROR;
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               m_name << L" - manual sync of record " << path.getPath() << L" failed with status " << status);
  }
}
