/*
 * Keeps shared folders synced here in step with the shares received for them. start opens a
 * standing query whose updates reach handleShareInfoUpdate through the manager; that method
 * restores a waiting folder or stops one whose share no longer allows syncing. findSharedFolderRef
 * turns a shared folder's id into the reference that holds its local mapping, and the update and
 * unmapping paths both build on it. opResultsInNesting checks by parent chains whether a mapped
 * shared folder lies inside another. The standing query and its listener are swapped under m_lock
 * but closed outside it.
 */
#include "roots/zrfssharedfolderroots.h"

#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "engine/zruimessagepublisher.h"
#include "folder/zrfolder.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "query/zrfsquerymanager.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "query/zrtestop.h"
#include "rootfolder/zrworkspacemappings.h"
#include "roots/zrfsrootsmanager.h"
#include "session/zrdatastoresession.h"
#include "share/zrreceivedshareinfo.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "sharedfolder/zrsharedfolderref.h"
#include "task/zrthreadtaskmanager.h"
#include "volume/zrvolume.h"
#include "watch/zrfswatcher.h"

namespace {

// An id whose path lacks this text is dropped by handleShareInfoUpdate before the object's type is
// tested.
constexpr wchar_t kShareInfoIdMark[] = L"sharefolder_perms";
// The owner of this membership is the shared folder that a share info speaks of.
constexpr wchar_t kShareMembership[] = L"share_recv_info";
// The owner of this membership is a folder's parent; isAncestorFolder climbs along it.
constexpr wchar_t kFolderParentVector[] = L"filefolder";
constexpr wchar_t kShareInfoQueryName[] = L"ZrFsRootsManager::start";
constexpr wchar_t kNestingQueryName[] = L"ZrFsRootsManager::opResultsInNesting";
constexpr uint32_t kShareInfoNotifyMask = 3;
constexpr uint32_t kNestingNotifyMask = 3;

ZrLogger* sharedRootsLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.root");
  return s_log;
}

const ZrObjectType& sharedRootsTypeOf(const wchar_t* name) {
  return ZrObjectManager::instance().getFactory(name).getObjectType();
}

}  // namespace

// The standing received-share query's listener: each update goes to
// handleShareInfoUpdate and is freed.
class ZrFsSharedFolderRoots::ShareInfoListener : public ZrQueryListener {
 public:
  ShareInfoListener(ZrFsRootsManager& manager, ZrQuerySession* session)
      : ZrQueryListener(session), m_manager(manager) {}
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    // The handler has the object only for the length of this call, so it must copy the ids it
    // needs.
    if (object != nullptr) m_manager.handleShareInfoUpdate(*object);
  }

 private:
  ZrFsRootsManager& m_manager;
};

// Collects the shared-folder references a one-shot query delivers.
class ZrFsSharedFolderRoots::RefAggregator : public ZrQueryListener {
 public:
  explicit RefAggregator(ZrTaskManager* pool) : ZrQueryListener(pool) {}
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    if (object == nullptr) return;
    if (dynamic_cast<ZrSharedFolderRef*>(object.get()) == nullptr) {
      ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR, L"invalid object at " << object->getDsId());
      return;
    }
    // The cast above has proved the type, so ownership can pass to the list. No lock is taken:
    // opResultsInNesting gives its pool one thread and moves the list out only after that pool has
    // stopped.
    m_results.emplace_back(static_cast<ZrSharedFolderRef*>(object.release()));
  }
  // Read once the query has delivered everything and the listener is shut
  // down.
  std::vector<std::unique_ptr<ZrSharedFolderRef>> m_results;
};

ZrFsSharedFolderRoots::ZrFsSharedFolderRoots(ZrFsRootsManager& manager) : m_manager(manager) {}

ZrFsSharedFolderRoots::~ZrFsSharedFolderRoots() { stop(); }

// May be called while a query is running: the new query is opened first, then swapped in, and the
// old one is closed last, so there is no gap in which updates go unheard.
void ZrFsSharedFolderRoots::start() {
  ZrFsQueryManager* query = m_manager.m_context.query;
  ZrDatastoreSession* session = query->getFsSession();
  ZrDsId workingPath = query->userWorkingDsId();
  // A working path of "/" is reported but still used, so the query then starts at the root path.
  if (workingPath.getPath() == L"/") {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] failed to get working path for ZrReceivedShareInfo query, using root path.");
  }
  auto shareQuery = std::make_unique<ZrQuery>(session);
  auto listener = std::make_unique<ShareInfoListener>(m_manager, session);
  shareQuery->setName(kShareInfoQueryName);
  shareQuery->setPath(workingPath);
  shareQuery->addTest(sharedRootsTypeOf(L"ZrReceivedShareInfo"), nullptr);
  ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG2, L"[fs] opening query for ZrReceivedSharedInfo");
  // The query gets a bare pointer to the listener. The two are therefore stored and retired as a
  // pair, and the listener must live until its query is closed.
  shareQuery->open(listener.get(), kShareInfoNotifyMask, false);
  std::unique_ptr<ZrQuery> oldQuery;
  std::unique_ptr<ShareInfoListener> oldListener;
  {
    // The lock covers only the exchange of pointers. Closing and shutting down follow after it is
    // released, so a callback that is still running cannot be held up by this lock.
    ZrMutexLock lock(m_lock);
    oldQuery = std::exchange(m_shareInfoQuery, std::move(shareQuery));
    oldListener = std::exchange(m_shareInfoListener, std::move(listener));
  }
  if (oldQuery != nullptr) oldQuery->close();
  if (oldListener != nullptr) oldListener->shutdown();
}

// Moving the pointers out leaves the members null, so a second call, such as the destructor's
// after an explicit stop, finds nothing to do. The query closes first, then the listener it
// delivers to.
void ZrFsSharedFolderRoots::stop() {
  std::unique_ptr<ZrQuery> query;
  std::unique_ptr<ShareInfoListener> listener;
  {
    ZrMutexLock lock(m_lock);
    query = std::move(m_shareInfoQuery);
    listener = std::move(m_shareInfoListener);
  }
  if (query != nullptr) query->close();
  if (listener != nullptr) listener->shutdown();
}

// Each early return means there is nothing to stop: the object is no share info, names no folder,
// or the folder has no reference or no mapping for this workspace. Past those tests, the share's
// permissions and flags decide whether syncing ends.
void ZrFsSharedFolderRoots::handleShareInfoUpdate(ZrDatastoreObject& object) {
  const ZrDsId id = object.getDsId();
  if (id.getPath().find(kShareInfoIdMark) == std::wstring::npos) {
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
           L"[ds] handleShareInfoUpdate: dsid " << id << L" is not a ZrReceivedShareInfo");
    return;
  }
  auto* share = dynamic_cast<ZrReceivedShareInfo*>(&object);
  if (share == nullptr) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[ds] handleShareInfoUpdate: dsid " << id << L" cannot be cast to a ZrReceivedShareInfo");
    return;
  }
  const ZrRefVectorMembership* membership = share->findMembership(ZrDsId(), kShareMembership, false);
  if (membership == nullptr || !membership->getOwner().isValid()) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] handleShareInfoUpdate: shared info " << id << L" had no share membership");
    return;
  }
  // From here on the folder's id is used, not the share info's: references, restores and roots are
  // all looked up by folder.
  const ZrDsId folder = membership->getOwner();
  ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
         L"[fs] handleShareInfoUpdate: shared info " << id << L" is a share of folder " << folder);
  // Done ahead of the returns below, so that a folder waiting to be restored is served even if it
  // has no reference or local mapping.
  if (share->getSyncStatus() == kMetadataSynced) restoreSharedFolder(folder);

  std::unique_ptr<ZrSharedFolderRef> reference;
  if (!findSharedFolderRef(folder, reference)) {
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
           L"[fs] handleShareInfoUpdate: failed to find folder ref for folder " << folder);
    return;
  }
  const ZrDsId workspace = m_manager.workspaceId();
  if (reference->getMappings().getLocalPaths().count(workspace.getPath()) == 0) {
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
           L"[fs] handleShareInfoUpdate: folder " << folder << L" is not synced to the local workspace");
    return;
  }
  std::wstring localPath;
  // A missing path is logged but does not end the update. The folder can still be stopped; an
  // empty localPath only suppresses the message to the user at the end.
  if (!reference->getMappings().getLocalPath(workspace, localPath) || localPath.empty()) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] handleShareInfoUpdate: workspace " << workspace << L" had no workspace path");
  }
  // A missing permission entry and an entry with no bits set are treated alike, as unshared.
  uint32_t mask = 0;
  const bool found = share->getPermissionsSet().lookup(kFolderPermission, mask);
  const bool unshared = !found || mask == 0;
  if (unshared) {
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
           L"[fs] handleShareInfoUpdate: no permissions found for share info "
               << id << L" so it will be treated as unshared");
  }
  ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
         L"[fs] handleShareInfoUpdate: acquired permissions from share info " << id << L" for folder " << folder
                                                                              << L" with permissions " << mask);
  // Only the read and write bits count. Read alone equals kReadBit and is read-only; read with
  // write keeps both bits and is not; an empty mask gives 0, which is not read-only but already
  // counts as unshared.
  const bool readOnly = (mask & (kReadBit | kWriteBit)) == kReadBit;
  const bool hidden = share->isHidden();
  const bool notJoined = !share->isNotified();
  if (readOnly)
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1, L"[fs] handleShareInfoUpdate: folder " << folder << L" was readonly");
  if (hidden)
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1, L"[fs] handleShareInfoUpdate: folder " << folder << L" was hidden");
  if (notJoined) {
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
           L"[fs] handleShareInfoUpdate: folder " << folder << L" has not been joined");
  }
  // Any one of the four conditions is enough to stop the folder; syncing goes on only if none
  // holds.
  if (!unshared && !readOnly && !hidden && !notJoined) return;
  // The reference moves into root, so reference is null from here on. Passing false keeps the
  // files on disk.
  ZrRootOrSharedFolder root(std::move(reference));
  m_manager.stopSyncingRoot(folder, root, false);
  // Of the four reasons, only read-only is shown to the user. localPath was read before the stop,
  // which takes away the mapping it came from. The publisher is loaded once, so the null test and
  // the call see the same pointer.
  if (readOnly && !localPath.empty()) {
    if (ZrUiMessagePublisher* publisher = m_manager.m_publisher.load()) {
      publisher->showSharedFolderNoLongerSyncedMessage(localPath);
    }
  }
}

// out is written only on success, and the caller then owns the reference. No object is an ordinary
// outcome and logged as debug; an object of another type is logged as an error. Both return false.
bool ZrFsSharedFolderRoots::findSharedFolderRef(const ZrDsId& sharedFolderId, std::unique_ptr<ZrSharedFolderRef>& out) {
  ZrDatastoreSession* session = m_manager.m_context.query->getSyncSession();
  ZrDsId referenceId;
  // The reference's id is built from the workspace's bucket together with the shared folder's
  // bucket and unique part, so it belongs to this workspace and can be found without a query.
  ZrDsIdManager::instance()->getSharedFolderDsId(referenceId, m_manager.workspaceId().getValidBucketId(),
                                                 sharedFolderId.getValidBucketId(), sharedFolderId.getUniquePart());
  std::unique_ptr<ZrDatastoreObject> object;
  if (session == nullptr || session->getObject(object, referenceId) != ZrVolume::OK || object == nullptr) {
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1, L"Shared folder " << sharedFolderId << L" has no shared folder ref");
    return false;
  }
  if (dynamic_cast<ZrSharedFolderRef*>(object.get()) == nullptr) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"Object of unexpected type in place of shared folder ref for " << sharedFolderId);
    return false;
  }
  out.reset(static_cast<ZrSharedFolderRef*>(object.release()));
  return true;
}

void ZrFsSharedFolderRoots::restoreSharedFolder(const ZrDsId& sharedFolderId) {
  ZrRootOrSharedFolder held;
  {
    ZrMutexLock lock(m_manager.m_restoreLock);
    // The id is noted as synced even when no restore is waiting, under the same lock that guards
    // the waiting folders.
    m_manager.m_syncedSharedFolders.insert(sharedFolderId);
    auto found = m_manager.m_sharedFoldersToRestore.find(sharedFolderId);
    if (found == m_manager.m_sharedFoldersToRestore.end()) return;
    // Taking the entry out under the lock means that two updates for the same folder cannot both
    // restore it. The restore itself runs after the lock is released.
    held = std::move(found->second);
    m_manager.m_sharedFoldersToRestore.erase(found);
  }
  ZR_LOG(sharedRootsLog(), ZR_LOG_INFO, L"start restore of shared folder with dsid: " << sharedFolderId);
  m_manager.updateRootOrSharedFolder(held);
  ZR_LOG(sharedRootsLog(), ZR_LOG_INFO, L"completed restore of shared root folder with id: " << sharedFolderId);
}

// No session, a failed read and an object that is not a folder all give null, so callers need a
// single test. The caller owns the result.
std::unique_ptr<ZrFolder> ZrFsSharedFolderRoots::readFolder(const ZrDsId& id) {
  ZrDatastoreSession* session = m_manager.m_context.query->getSyncSession();
  std::unique_ptr<ZrDatastoreObject> object;
  if (session == nullptr || session->getObject(object, id) != ZrVolume::OK) return nullptr;
  if (dynamic_cast<ZrFolder*>(object.get()) == nullptr) return nullptr;
  return std::unique_ptr<ZrFolder>(static_cast<ZrFolder*>(object.release()));
}

// Compares the updated shared folder with each other mapped one. nested and containing are set
// only when the result is true. False also covers the cases where the check could not be made,
// such as an unmapped reference or an unreadable folder.
bool ZrFsSharedFolderRoots::opResultsInNesting(const ZrRootOrSharedFolder& root, ZrDsId& nested, ZrDsId& containing) {
  const ZrSharedFolderRef* reference = root.reference();
  if (reference == nullptr) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] ZrFsRootsManager::opResultsInNesting: The updated object was not a shared folder.");
    return false;
  }
  const ZrDsId updatedId = reference->getSharedFolderDsId();
  if (updatedId.getPath().empty()) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] ZrFsRootsManager::opResultsInNesting: The shared folder ref has no referring dsid.");
    return false;
  }
  const ZrDsId workspace = m_manager.workspaceId();
  if (reference->getMappings().mappingCount() == 0) {
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
           L"[fs] ZrFsRootsManager::opResultsInNesting: The shared folder ref is not mapped to the local fs, not "
           L"doing check for nesting.");
    return false;
  }
  std::wstring localPath;
  // The path only has to exist. Nesting is judged from the folders' parents in the data store, not
  // by comparing paths on disk.
  if (!reference->getMappings().getLocalPath(workspace, localPath)) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] ZrFsRootsManager::opResultsInNesting a mapped shared folder ref for: "
                   << updatedId << L" has no file system path.");
    return false;
  }
  // Read before the query so that an unreadable folder costs no pool or session.
  const std::unique_ptr<ZrFolder> updated = readFolder(updatedId);
  if (updated == nullptr) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] ZrFsRootsManager::opResultsInNesting: could not retrieve the updated object from the data "
               L"store.");
    return false;
  }

  // The one-shot query over every reference, on a pool of its own: the
  // caller may be a thread of the synchronous session's pool.
  std::vector<std::unique_ptr<ZrSharedFolderRef>> results;
  {
    ZrThreadTaskManager pool(kNestingQueryName, false);
    pool.setNumThreads(1);
    pool.start();
    // The session runs on the pool above and opens with the token of the file-system session.
    // Declared after the pool, it is also destroyed before it.
    ZrDatastoreSession session(m_manager.m_context.query->context().volume, &pool);
    session.open(m_manager.m_context.query->getFsSession()->getToken());
    RefAggregator aggregator(&pool);
    ZrDsId workingPath;
    ZrDsIdManager::instance()->getWorkingDsId(workingPath, workspace.getValidBucketId());
    ZrQuery query(&session);
    query.setName(kNestingQueryName);
    query.setPath(workingPath);
    query.addTest(sharedRootsTypeOf(L"ZrSharedFolderRef"), nullptr);
    query.execute(&aggregator, kNestingNotifyMask);
    // The order matters: the query stops delivering, the listener shuts down, the session closes
    // and the pool stops. Only then is the list moved out, when no pool thread can still add to
    // it.
    query.close();
    aggregator.shutdown();
    session.close();
    pool.stop();
    results = std::move(aggregator.m_results);
  }
  if (results.empty()) {
    ZR_LOG(sharedRootsLog(), ZR_LOG_INFO,
           L"[fs] ZrFsRootsManager::opResultsInNesting query for shared folder refs returned no results.");
    return false;
  }
  // The updated folder has a mapped reference of its own, so a single result leaves no second
  // folder to compare it with.
  if (results.size() == 1) {
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
           L"[fs] ZrFsRootsManager::opResultsInNesting query for shared folder refs returned only 1 result result - "
           L"nesting not possible.");
    return false;
  }
  // A reference that is unmapped, has no local path or leads to no readable folder is skipped, and
  // the search goes on with the next one. The first nesting found ends it.
  for (const std::unique_ptr<ZrSharedFolderRef>& other : results) {
    const ZrDsId otherId = other->getSharedFolderDsId();
    if (other->getMappings().mappingCount() == 0) {
      ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG2,
             L"[fs] ZrFsRootsManager::opResultsInNesting the shared folder ref for: "
                 << otherId << L" is not mapped to the FS, skipping.");
      continue;
    }
    std::wstring otherPath;
    if (!other->getMappings().getLocalPath(workspace, otherPath)) {
      ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
                 L"[fs] ZrFsRootsManager::opResultsInNesting a mapped shared folder ref for: "
                     << otherId << L" has no file system path.");
      continue;
    }
    ZrDatastoreSession* sync = m_manager.m_context.query->getSyncSession();
    std::unique_ptr<ZrDatastoreObject> object;
    if (sync == nullptr || sync->getObject(object, otherId) != ZrVolume::OK) {
      ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG2,
             L"[fs] ZrFsRootsManager::opResultsInNesting the shared folder ref for: "
                 << otherId << L" did not reference a datastore object.");
      continue;
    }
    const auto* folder = dynamic_cast<const ZrFolder*>(object.get());
    if (folder == nullptr) {
      ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
                 L"[fs] ZrFsRootsManager::opResultsInNesting the shared folder ref for: "
                     << otherId << L" did not reference a folder object.");
      continue;
    }
    // The query returns the updated folder's own reference as well, and a folder is not compared
    // with itself.
    if (folder->getDsId() == updated->getDsId()) continue;
    // Both directions are tried, since the updated folder may be the outer or the inner one. If
    // the other folder's parents run B, C, A and A is the updated folder, then nested is B and
    // containing is A.
    if (isAncestorFolder(*updated, *folder)) {
      nested = folder->getDsId();
      containing = updated->getDsId();
      return true;
    }
    if (isAncestorFolder(*folder, *updated)) {
      nested = updated->getDsId();
      containing = folder->getDsId();
      return true;
    }
  }
  return false;
}

// Climbs from b's parent upwards and returns true on meeting a. Folders in different buckets are
// ruled out without any read, and a folder does not count as its own ancestor.
bool ZrFsSharedFolderRoots::isAncestorFolder(const ZrFolder& a, const ZrFolder& b) {
  const ZrDsId& ancestor = a.getDsId();
  if (ancestor.getValidBucketId() != b.getDsId().getValidBucketId() || ancestor == b.getDsId()) return false;
  const ZrRefVectorMembership* membership = b.findMembership(ZrDsId(), kFolderParentVector, false);
  // A folder without a parent membership yields an empty id, which ends the climb at the next
  // test.
  ZrDsId parent = membership != nullptr ? membership->getOwner() : ZrDsId();
  // The limit ends the climb even if the parent links form a loop. Each step tests one level: with
  // a limit of 3, b's parent, grandparent and great-grandparent are tested, and an ancestor
  // further up counts as not found.
  for (int step = 0; step < kMaxParentSteps; ++step) {
    if (parent.getPath().empty()) return false;
    if (parent == ancestor) return true;
    const std::unique_ptr<ZrFolder> folder = readFolder(parent);
    if (folder == nullptr) return false;
    membership = folder->findMembership(ZrDsId(), kFolderParentVector, false);
    // parent is a copy on purpose: membership points into folder, which is freed at the end of
    // each step.
    parent = membership != nullptr ? membership->getOwner() : ZrDsId();
  }
  return false;
}

// Takes the path from the file database. Without a record the path stays empty, and the call below
// then deals only with the mapping and the root map.
void ZrFsSharedFolderRoots::unmapSharedFolder(const ZrDsId& sharedFolderId) {
  std::unique_ptr<ZrFsInfo> record;
  ZrFsFilePath path;
  if (m_manager.m_context.db->getByDsId(sharedFolderId, record) == 0 && record != nullptr) path = record->getPath();
  unmapSharedFolderFromLocalWorkspace(sharedFolderId, path);
}

// Returns false only when there is no session or no reference, before anything is changed. Later
// failures are logged and the remaining steps still run, so true does not mean that each step
// succeeded. Unlike stopSyncingRoot, it uses neither the remover nor the scanner.
bool ZrFsSharedFolderRoots::unmapSharedFolderFromLocalWorkspace(const ZrDsId& sharedFolderId,
                                                                const ZrFsFilePath& path) {
  const ZrFsRootsContext& context = m_manager.m_context;
  ZrDatastoreSession* session = context.query->getSyncSession();
  if (session == nullptr) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] unmapSharedFolderFromLocalWorkspace failed to acquire synchronous session.");
    return false;
  }
  std::unique_ptr<ZrSharedFolderRef> reference;
  if (!findSharedFolderRef(sharedFolderId, reference)) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] shared folder path" << path << L"  dsid=" << sharedFolderId
                                          << L" is not mapped and does not have a shared folder ref.");
    return false;
  }
  const ZrDsId workspace = m_manager.workspaceId();
  const ZrDsId referenceId = reference->getDsId();
  ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
         L"[fs] Number of times the shared folder is mapped=" << reference->getMappings().mappingCount());
  if (reference->getMappings().removeMapping(workspace)) {
    ZR_LOG(
        sharedRootsLog(), ZR_LOG_DEBUG1,
        L"[fs] succeeded in removing " << path << L" dsid=" << referenceId << L"  from local workspace=" << workspace);
  } else {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] failed removeing the workspace mapping for path=" << path << L"  dsid=" << referenceId
                                                                        << L" from the local workspace.");
  }
  ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
         L"[fs] Number of times the shared folder is mapped=" << reference->getMappings().mappingCount());
  // removeMapping changed only the loaded reference, so it has to be saved. The save runs after a
  // failed removal too, and a failed save does not hold back the local cleanup below.
  const int32_t saved = session->saveObject(*reference);
  if (saved != ZrVolume::OK) {
    ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
               L"[fs] Failed to save the updated shared folder reference for dsid="
                   << referenceId << L". Volume status=" << saved << L".");
  } else {
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
           L"[fs] Succeeded in saving the updated shared folder reference for dsid=" << referenceId << L".");
  }
  // The records and the watch are kept by path, so without one there is nothing to clear here. The
  // root map below goes by id and is updated in either case.
  if (!path.isEmpty()) {
    const ZrDatabaseStatus removed = context.db->deleteDescendants(path, nullptr);
    // Statuses 0 and 1 both pass as success, here and for the folder's own record, which is
    // removed separately after its descendants.
    if (removed != 0 && removed != 1) {
      ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
                 L"[fs] failed removing descendants of " << path << L" dsid=" << sharedFolderId);
    } else {
      ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
             L"[fs] succeeded in removing descendants of " << path << L" dsid=" << sharedFolderId);
    }
    const ZrDatabaseStatus gone = context.db->remove(path);
    if (gone != 0 && gone != 1) {
      ZR_LOG_LOC(sharedRootsLog(), ZR_LOG_ERROR,
                 L"[fs] failed removing record of " << path << L" dsid=" << sharedFolderId);
    } else {
      ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG1,
             L"[fs] succeeded in removing record of " << path << L" dsid=" << sharedFolderId);
    }
    const ZrFsStatus watched = context.watcher->removeSyncedFolder(path);
    if (watched != ZR_FS_OK) {
      ZR_LOG(sharedRootsLog(), ZR_LOG_INFO,
             L"[fs] failed removing " << sharedFolderId << L" from watcher at \"" << path << L"\" with status "
                                      << int(watched));
    } else {
      ZR_LOG(
          sharedRootsLog(), ZR_LOG_DEBUG1,
          L"[fs] succeeded in ending watching for shared folder at path=\"" << path << L"\" dsid=" << sharedFolderId);
    }
  }
  // A root that was not in the map is only noted in the log; the result stays true.
  if (!m_manager.m_rootMap.remove(sharedFolderId)) {
    ZR_LOG(sharedRootsLog(), ZR_LOG_DEBUG2,
           L"failed removing root " << sharedFolderId << L" at \"" << path << L"\" in trie");
  }
  return true;
}
