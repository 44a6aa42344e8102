#include "query/zrfsquerymanager.h"

#include <utility>

#include "chid/zrclientchidmanager.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformevents.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "folder/zrfoldermembership.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "object/zrobjectmanager.h"
#include "query/zrcompop.h"
#include "query/zrfsinitialsynclistener.h"
#include "query/zrfsqueryupdateslistener.h"
#include "query/zrfsremotechangehandler.h"
#include "query/zrfsroothandler.h"
#include "query/zrmemberop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "query/zrtrafficcontrolledquery.h"
#include "record/zrobjecttype.h"
#include "record/zrvalue.h"
#include "rootfolder/zrworkspacemappings.h"
#include "session/zrdatastoresession.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* queryManagerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.query");
  return s_log;
}

const ZrObjectType& queryTypeOf(const wchar_t* name) {
  return ZrObjectManager::instance().getFactory(name).getObjectType();
}

std::unique_ptr<ZrTestOp> tempMonitoredOp() {
  return std::make_unique<ZrEqualOp>(zr_filegroup::kMonTmp, ZrValue(true));
}

}  // namespace

// ---- The small listeners ----

// "fs-fails": an object that stops matching one of the tests goes to the
// engine, read again when the change-id manager calls it stale.
class ZrFsQueryManager::FailTestSpecListener : public ZrQueryListener {
 public:
  FailTestSpecListener(ZrFsQueryManager& owner, ZrQuerySession* session) : ZrQueryListener(session), m_owner(owner) {}
  ~FailTestSpecListener() override = default;

  using ZrQueryListener::handleFailTestSpec;
  void handleFailTestSpec(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>) override {
    if (object == nullptr) return;
    ZR_LOG(queryManagerLog(), ZR_LOG_DEBUG3, L"handleFailTestSpec " << object.get());
    const ZrDsId id = object->getDsId();
    if (m_owner.m_context.chids->accept(id, object->getClch())) {
      std::unique_ptr<ZrDatastoreObject> fresh = m_owner.getObjectFromVolume(id);
      if (fresh == nullptr) {
        ZR_LOG_LOC(queryManagerLog(), ZR_LOG_ERROR,
                   L"[ds] handleFailTestSpec - object " << id << L" named \"" << object->getName()
                                                        << L"\" no longer exists in volume");
        return;
      }
      object = std::move(fresh);
    }
    if (ZrRootOrSharedFolder::kindOf(object.get()) == ZrRootOrSharedFolder::kRootFolder) return;
    if (m_owner.m_context.engine != nullptr) m_owner.m_context.engine->handleUpdate(std::move(object));
  }

 private:
  ZrFsQueryManager& m_owner;
};

// "fs-roots" and "fs-sharedfolder": root folders and references go to the
// roots manager.
class ZrFsQueryManager::AddRootsListener : public ZrQueryListener {
 public:
  AddRootsListener(ZrFsQueryManager& owner, ZrQuerySession* session) : ZrQueryListener(session), m_owner(owner) {}
  ~AddRootsListener() override = default;

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    if (object == nullptr) return;
    const ZrDsId id = object->getDsId();
    ZR_LOG(queryManagerLog(), ZR_LOG_DEBUG2, L"AddRootsListener: update for " << id);
    ZrRootOrSharedFolder root = ZrRootOrSharedFolder::fromObject(object);
    if (root.isEmpty()) {
      ZR_LOG_LOC(queryManagerLog(), ZR_LOG_ERROR,
                 L"AddRootsListener: dropping update for " << id << L" because wrapper is empty");
      return;
    }
    if (m_owner.m_context.roots != nullptr) m_owner.m_context.roots->updateRootOrSharedFolder(root);
  }

 private:
  ZrFsQueryManager& m_owner;
};

// "fs-tempmon" without a listener of the caller's: each file group goes to
// the engine.
class ZrFsQueryManager::FilesTempMonListener : public ZrQueryListener {
 public:
  FilesTempMonListener(ZrFsQueryManager& owner, ZrQuerySession* session) : ZrQueryListener(session), m_owner(owner) {}
  ~FilesTempMonListener() override = default;

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    if (object != nullptr && m_owner.m_context.engine != nullptr) {
      m_owner.m_context.engine->handleUpdate(std::move(object));
    }
  }

 private:
  ZrFsQueryManager& m_owner;
};

// One children enumeration: each child goes, in order with the live
// updates, to the updates listener's group, which reads it again; the end
// of the enumeration follows it there.
class ZrFsQueryManager::RelayListener : public ZrQueryListener {
 public:
  RelayListener(ZrFsQueryManager& owner, ZrQuerySession* session, const ZrFsFilePath& path)
      : ZrQueryListener(session), m_owner(owner), m_handle(owner.m_anchor.handle()), m_path(path) {}
  ~RelayListener() override = default;

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    if (object == nullptr) return;
    ZR_LOG(queryManagerLog(), ZR_LOG_DEBUG2, L"RelayListener::handleUpdate chid=" << object->getClch());
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group != nullptr && group->isMonitoredTemporary()) {
      group->setMonitoredTemporary(false);
      m_owner.saveToLocalVolume(*group);
    }
    relay([chid = object->getClch(), id = object->getDsId()](UpdatesListener& updates) {
      updates.handleUpdateRelayed(chid, id);
    });
  }
  void updatesComplete() override {
    relay([path = m_path](UpdatesListener& updates) { updates.childrenUpdatesCompleteProc(path); });
  }

 private:
  template <class Fn>
  void relay(Fn fn) {
    UpdatesListener* updates = m_owner.m_updatesListener.get();
    ZrWeakHandle handle = m_handle;
    ZrClosureTask::post(updates->getTaskGroup(), [handle, updates, fn] {
      ZrWeakHandle::Scope scope(handle);
      if (scope) fn(*updates);
    });
  }

  ZrFsQueryManager& m_owner;
  const ZrWeakHandle m_handle;
  const ZrFsFilePath m_path;
};

// ---- The initial-sync listener ----

ZrFsQueryManager::InitialSyncListener::InitialSyncListener(ZrFsQueryManager& owner, int32_t userId)
    : ZrPlatformEventListener(owner.m_context.fsPool), m_owner(owner), m_userId(userId) {
  startListening();
}

ZrFsQueryManager::InitialSyncListener::~InitialSyncListener() { stopListening(); }

bool ZrFsQueryManager::InitialSyncListener::accepts(ZrPlatformEvent* event) {
  auto* sync = dynamic_cast<ZrBucketSyncEvent*>(event);
  return sync != nullptr && sync->m_bucketId == m_userId;
}

void ZrFsQueryManager::InitialSyncListener::handle(ZrPlatformEvent* event) {
  auto* sync = dynamic_cast<ZrBucketSyncEvent*>(event);
  if (sync == nullptr || !sync->m_initialDownloadsComplete) return;
  ZR_LOG(queryManagerLog(), ZR_LOG_INFO,
         L"Received sync event (metadata downloads complete) for user id: " << sync->m_bucketId << L" (this user id: "
                                                                            << m_userId << L")");
  if (m_owner.m_context.roots != nullptr) m_owner.m_context.roots->handleWorkspaceMetadataSyncComplete();
}

// ---- The manager ----

ZrFsQueryManager::ZrFsQueryManager(const ZrFsQueryContext& context) : m_context(context) {
  ZrTaskManager* defaultPool =
      m_context.defaultPool != nullptr ? m_context.defaultPool : ZrThreadTaskManager::getDefault();
  if (m_context.volume != nullptr) {
    m_fsSession = std::make_unique<ZrDatastoreSession>(m_context.volume, m_context.fsPool);
    m_syncSession = std::make_unique<ZrDatastoreSession>(m_context.volume, defaultPool);
  } else {
    m_fsSession = std::make_unique<ZrDatastoreSession>(m_context.fsPool);
    m_syncSession = std::make_unique<ZrDatastoreSession>(defaultPool);
  }
  m_updatesQuery = std::make_unique<ZrTrafficControlledQuery>(m_fsSession.get());
  m_failsQuery = std::make_unique<ZrQuery>(m_fsSession.get());
  m_sharedFolderQuery = std::make_unique<ZrQuery>(m_fsSession.get());
  m_updatesListener = std::make_unique<UpdatesListener>(*this, m_fsSession.get());
  m_failListener = std::make_unique<FailTestSpecListener>(*this, m_fsSession.get());
}

ZrFsQueryManager::~ZrFsQueryManager() {
  stop();
  // A query's executor speaks to its listener's mediator until it is
  // destroyed, so the queries go before the listeners.
  m_updatesQuery.reset();
  m_failsQuery.reset();
  m_sharedFolderQuery.reset();
}

ZrDsId ZrFsQueryManager::localWorkspaceId() const {
  return m_context.localWorkspaceId ? m_context.localWorkspaceId() : ZrDsId();
}

ZrDsId ZrFsQueryManager::userWorkingDsId() const {
  ZrDsId working;
  ZrDsIdManager::instance()->getUserWorkingDsId(working);
  return working;
}

void ZrFsQueryManager::openSessions() {
  ZrLoginManager* logins = m_context.logins != nullptr ? m_context.logins : ZrLoginManager::instance();
  ZrAuthToken token;
  token.setUserId(logins->getUserId());
  token.setAgentName(kAgentName);
  // The engine follows the whole local replica ("/": the user's bucket and
  // the buckets of folders shared with the user), which only a superuser
  // may query; its sessions reach the local volume alone.
  token.setRoles(token.getRoles() | ZrAuthToken::kSuperUserRole);
  m_fsSession->setWorkingPath(userWorkingDsId());
  m_fsSession->open(token);
  m_syncSession->open(token);
}

void ZrFsQueryManager::openQueries() {
  ZrMutexLock lock(m_lock);
  if (m_closedByRequest || m_stopped) {
    ZR_LOG(queryManagerLog(), ZR_LOG_INFO, L"Query manager skip opening queries by request.");
    return;
  }
  ZrDsId recordId;
  ZrDsIdManager::instance()->getChidRecordDsId(recordId, ZrClientChidManager::kApplicationName, false);
  m_context.chids->initialize(m_fsSession.get(), recordId);

  executeInitialQuery();

  const ZrDsId root(L"/");
  m_failsQuery->setName(L"fs-fails");
  m_failsQuery->setPath(root);
  m_failsQuery->addTest(queryTypeOf(L"ZrFileGroup"), tempMonitoredOp());
  m_failsQuery->addTest(queryTypeOf(L"ZrFolder"), nullptr);
  m_failsQuery->addTest(queryTypeOf(L"ZrFileGroup"), nullptr);
  m_failsQuery->open(m_failListener.get(), kFailsNotifyMask, false);

  m_updatesQuery->templateQuery().setName(L"fs-updates");
  m_updatesQuery->templateQuery().setPath(root);
  m_updatesQuery->addTest(queryTypeOf(L"ZrFileGroup"), 1, tempMonitoredOp(), nullptr);
  m_updatesQuery->addTest(queryTypeOf(L"ZrFolder"), 1, nullptr, nullptr);
  m_updatesQuery->addTest(queryTypeOf(L"ZrFileGroup"), 1, nullptr, nullptr);
  m_updatesQuery->open(m_updatesListener.get(), m_context.chids->getStoredChid());

  if (m_addRootsListener == nullptr) m_addRootsListener = std::make_unique<AddRootsListener>(*this, m_fsSession.get());
  m_sharedFolderQuery->setName(L"fs-sharedfolder");
  m_sharedFolderQuery->setPath(userWorkingDsId());
  m_sharedFolderQuery->addTestSpec(
      queryTypeOf(L"ZrSharedFolderRef"),
      std::make_unique<ZrMemberOp>(localWorkspaceId(), ZrWorkspaceMappings::kSharedFolderVector, false), nullptr, "",
      true, ZrQuery::kNoLimit, 0);
  m_sharedFolderQuery->open(m_addRootsListener.get(), kLiveNotifyMask, false);
}

void ZrFsQueryManager::executeInitialQuery() {
  ZR_LOG(queryManagerLog(), ZR_LOG_DEBUG1, L"Executing initial query");
  ZrTrafficControlledQuery initial(m_fsSession.get());
  initial.templateQuery().setName(L"fs-init");
  initial.templateQuery().setPath(ZrDsId(L"/"));
  initial.addTest(queryTypeOf(L"ZrFolder"), 1, nullptr, nullptr);
  initial.addTest(queryTypeOf(L"ZrFileGroup"), 1, nullptr, nullptr);
  initial.execute(m_updatesListener.get(), m_context.chids->getStoredChid());
}

void ZrFsQueryManager::closeQueries() {
  ZrMutexLock lock(m_lock);
  m_failsQuery->close();
  m_updatesQuery->close();
  m_sharedFolderQuery->close();
  m_closedByRequest = true;
}

bool ZrFsQueryManager::isClosedByRequest() {
  ZrMutexLock lock(m_lock);
  return m_closedByRequest;
}

void ZrFsQueryManager::stop() {
  {
    ZrMutexLock lock(m_lock);
    if (m_stopped) return;
    m_stopped = true;
    m_failsQuery->close();
    m_updatesQuery->close();
    m_sharedFolderQuery->close();
  }
  // Relayed work queued on the updates listener's group does nothing now.
  m_anchor.invalidate();
  m_updatesListener->setInitialSyncListener(nullptr);
  // A backlog of updates is dropped, not drained, or stop would wait for
  // all of it: the next start's queries deliver what was not handled.
  m_updatesListener->cancelPending();
  m_failListener->cancelPending();
  m_updatesListener->shutdown();
  m_failListener->shutdown();
  std::unique_ptr<AddRootsListener> addRoots;
  {
    ZrMutexLock lock(m_lock);
    addRoots = std::move(m_addRootsListener);
  }
  if (addRoots != nullptr) addRoots->shutdown();
  m_fsSession->close();
  m_syncSession->close();
}

void ZrFsQueryManager::executeRootsQuery() {
  ZrQuery query(m_syncSession.get());
  query.setName(L"fs-roots");
  query.setPath(userWorkingDsId());
  const ZrDsId workspace = localWorkspaceId();
  query.addTestSpec(queryTypeOf(L"ZrRootFolder"),
                    std::make_unique<ZrMemberOp>(workspace, ZrWorkspaceMappings::kRootFolderVector, false), nullptr, "",
                    true, ZrQuery::kNoLimit, 0);
  query.addTestSpec(queryTypeOf(L"ZrSharedFolderRef"),
                    std::make_unique<ZrMemberOp>(workspace, ZrWorkspaceMappings::kSharedFolderVector, false), nullptr,
                    "", true, ZrQuery::kNoLimit, 0);
  AddRootsListener listener(*this, m_syncSession.get());
  ZR_LOG(queryManagerLog(), ZR_LOG_DEBUG1, L"Executing root query with local listener");
  query.execute(&listener, kLiveNotifyMask);
  ZR_LOG(queryManagerLog(), ZR_LOG_DEBUG1, L"Completed execution of root query");
  query.close();
  listener.shutdown();
}

void ZrFsQueryManager::executeTempMonQuery(ZrQueryListener* listener) {
  ZrQuery query(m_syncSession.get());
  query.setName(L"fs-tempmon");
  query.setPath(userWorkingDsId());
  query.setHints(kTempMonHints);
  query.addTest(queryTypeOf(L"ZrFileGroup"), tempMonitoredOp());
  if (listener != nullptr) {
    query.execute(listener, kLiveNotifyMask);
    query.close();
    return;
  }
  FilesTempMonListener local(*this, m_syncSession.get());
  query.execute(&local, kLiveNotifyMask);
  query.close();
  local.shutdown();
}

void ZrFsQueryManager::setupChildrenQuery(const ZrDsId& folder, ZrQuery& query) {
  ZR_LOG(queryManagerLog(), ZR_LOG_DEBUG2, L"executeChildrenQuery parent=" << folder);
  query.setName(L"fs-children");
  query.setPath(ZrDsId(folder.getParent()));
  query.addTestSpec(queryTypeOf(L"ZrFolder"), nullptr, newFileFolderChildSpec(folder), "", true, ZrQuery::kNoLimit, 0);
  query.addTestSpec(queryTypeOf(L"ZrFileGroup"), nullptr, newFileFolderChildSpec(folder), "", true, ZrQuery::kNoLimit,
                    0);
}

void ZrFsQueryManager::executeChildrenQuery(const ZrDsId& folder, ZrQueryListener* listener) {
  if (listener == nullptr) {
    ZR_LOG_LOC(queryManagerLog(), ZR_LOG_ERROR, L"executeChildrenQuery parent=" << folder << L" no listener is given");
    return;
  }
  ZrQuery query(m_syncSession.get());
  setupChildrenQuery(folder, query);
  query.execute(listener, kLiveNotifyMask);
  query.close();
}

void ZrFsQueryManager::executeRootChildrenQuery(const ZrDsId& root, const ZrFsFilePath& path) {
  executeRelayedChildrenQuery(root, path, true);
}

void ZrFsQueryManager::executeSubfolderChildrenQuery(const ZrDsId& folder, const ZrFsFilePath& path) {
  executeRelayedChildrenQuery(folder, path, false);
}

void ZrFsQueryManager::executeRelayedChildrenQuery(const ZrDsId& folder, const ZrFsFilePath& path, bool root) {
  ZrQuery query(m_syncSession.get());
  setupChildrenQuery(folder, query);
  if (root) {
    m_updatesListener->rootChildrenQueryStarting(path);
  } else {
    m_updatesListener->subfolderChildrenQueryStarting(path);
  }
  RelayListener relay(*this, m_syncSession.get(), path);
  query.execute(&relay, kLiveNotifyMask);
  query.close();
  relay.shutdown();
}

void ZrFsQueryManager::executeNameQuery(const ZrDsId& parent, const std::wstring& name, ZrQueryListener* listener) {
  if (listener == nullptr) return;
  ZrQuery query(m_syncSession.get());
  query.setName(L"fs-name");
  query.setPath(userWorkingDsId());
  for (const wchar_t* type : {L"ZrFileGroup", L"ZrFolder"}) {
    query.addTestSpec(queryTypeOf(type), std::make_unique<ZrEqualOp>("dn", ZrValue(name)),
                      newFileFolderChildSpec(parent), "", true, ZrQuery::kNoLimit, 0);
  }
  query.execute(listener, kLiveNotifyMask);
  query.close();
}

void ZrFsQueryManager::logFailedSave(const ZrDatastoreObject& object, int32_t status) {
  ZR_LOG_LOC(queryManagerLog(), ZR_LOG_ERROR,
             L"failed saving " << object.getDsId() << L" to volume with status " << status);
}

bool ZrFsQueryManager::saveToLocalVolume(ZrDatastoreObject& object) {
  const int32_t status = m_fsSession->saveObject(object);
  if (status != ZrVolume::OK) {
    logFailedSave(object, status);
    return false;
  }
  m_context.chids->recordSave(object.getClch(), object.getDsId());
  return true;
}

bool ZrFsQueryManager::saveToLocalVolumeInBatch(ZrDatastoreObject& object, bool moreToCome) {
  const int32_t status = m_fsSession->batchSaveObject(object, moreToCome);
  if (status != ZrVolume::OK) {
    logFailedSave(object, status);
    return false;
  }
  // The closing call writes the batch held so far and saves nothing itself:
  // its status is the commit's, and there is no new change id to note.
  if (moreToCome) m_context.chids->recordSave(object.getClch(), object.getDsId());
  return true;
}

std::unique_ptr<ZrDatastoreObject> ZrFsQueryManager::getObjectFromVolume(const ZrDsId& id) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (m_fsSession->getObject(object, id) != ZrVolume::OK) return nullptr;
  return object;
}

void ZrFsQueryManager::createInitialSyncListener() {
  ZrLoginManager* logins = m_context.logins != nullptr ? m_context.logins : ZrLoginManager::instance();
  m_updatesListener->setInitialSyncListener(std::make_unique<InitialSyncListener>(*this, logins->getUserId()));
}
