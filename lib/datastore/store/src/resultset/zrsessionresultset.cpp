/*
 * Keeps the objects of a result set in step with a query's notifications and with saves made
 * through the set. The query listener forwards records to the result set, which finds the entry of
 * the path, decides by waitChid whether the update is still current, loads it into the stored
 * object and dispatches a callback. Callbacks run while the recursive lock is held, so they may
 * call back in on the same thread. A second lock, m_taskLock, guards just the task manager and
 * group that run asynchronous saves.
 */
#include "resultset/zrsessionresultset.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
#include "task/zrinvoketask.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* sessionResultSetLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.result_set");
  return logger;
}

using RsGuard = ZrRecursiveMutexLock;

constexpr wchar_t kResultSetTaskManagerName[] = L"ZrResultSet";
// One thread is enough, as the group on it is serial: asynchronous saves are made in the order
// they were added.
constexpr int kResultSetThreads = 1;
// Its thread runs blocking saves, which on a local volume merge the record
// into the stored one on this stack; that goes deeper than the pools'
// default stack allows under the sanitizers.
constexpr size_t kResultSetStackBytes = 2 * 1024 * 1024;

// One asynchronous save of a copy of a record.
class ZrRsSaveTask : public ZrTask {
 public:
  // The task owns its record, but only refers to the result set, whose destructor waits for the
  // group before the members go.
  ZrRsSaveTask(ZrSessionRsImpl& resultSet, ZrRecord record) : m_resultSet(resultSet), m_record(std::move(record)) {}
  ~ZrRsSaveTask() override { cancelForDestruction(); }
  void execute() override {
    // The session logs a failure; nobody waits for the status.
    (void)m_resultSet.saveRecord(m_record, nullptr, 0);
  }

 private:
  ZrSessionRsImpl& m_resultSet;
  ZrRecord m_record;
};

// The insertion of addObject.
class ZrRsAddObjectTask : public ZrInvokeTaskBase {
 public:
  ZrRsAddObjectTask(ZrTaskGroup* group, ZrSessionRsImpl& resultSet, std::unique_ptr<ZrDatastoreObject> object)
      : ZrInvokeTaskBase(group), m_resultSet(resultSet), m_object(std::move(object)) {}
  ~ZrRsAddObjectTask() override { cancelForDestruction(); }

 protected:
  // Gives the object away, so the function can run only once for a task.
  void invokeFunction() override { m_resultSet.insertObject(std::move(m_object)); }

 private:
  ZrSessionRsImpl& m_resultSet;
  std::unique_ptr<ZrDatastoreObject> m_object;
};

}  // namespace

// ---- ZrRsQueryListener ----

ZrRsQueryListener::ZrRsQueryListener(ZrSessionRsImpl& resultSet, ZrDatastoreSession& session)
    : ZrQueryListener(&session), m_resultSet(resultSet) {}

ZrRsQueryListener::~ZrRsQueryListener() = default;

void ZrRsQueryListener::handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> /*changes*/,
                                     bool flag) {
  // The list of changes is not used: the whole record replaces what the object holds.
  if (record) m_resultSet.handleUpdate(std::move(record), flag);
}

void ZrRsQueryListener::handleRemove(std::unique_ptr<ZrRecord> record, bool flag) {
  if (record) m_resultSet.handleRemove(*record, flag);
}

// A record that no longer passes the query's test leaves the result set just like a removed one,
// with the flag false.
void ZrRsQueryListener::handleFailTestSpec(std::unique_ptr<ZrRecord> record,
                                           std::unique_ptr<ZrRecordChanges> /*changes*/) {
  if (record) m_resultSet.handleRemove(*record, false);
}

void ZrRsQueryListener::updatesComplete() { m_resultSet.updatesComplete(); }

// ---- ZrSessionRsImpl ----

ZrSessionRsImpl::ZrSessionRsImpl(ZrDatastoreSession& session)
    : m_session(session), m_queryListener(std::make_unique<ZrRsQueryListener>(*this, session)) {}

ZrSessionRsImpl::~ZrSessionRsImpl() {
  std::unique_ptr<ZrTaskGroup> group;
  std::unique_ptr<ZrThreadTaskManager> manager;
  {
    // The lock covers only the hand-over. Waiting for the tasks below happens outside it, so that
    // a thread in saveGroup is not blocked for as long as the saves take.
    ZrMutexLock guard(m_taskLock);
    group = std::move(m_taskGroup);
    manager = std::move(m_taskManager);
  }
  if (group) {
    // Saves already handed to the result set are made, not dropped.
    group->waitForAllTasks();
    group->stop();
    // The group was built on the manager, so it goes before the manager is stopped.
    group.reset();
  }
  if (manager) manager->stop();
  // No notification of a query still bound runs after this.
  m_queryListener->shutdown();
}

std::unique_ptr<ZrRsQueryListener> ZrSessionRsImpl::createQueryListener() {
  return std::make_unique<ZrRsQueryListener>(*this, m_session);
}

// Returns a copy the caller owns, or null when the path has no object. The copy is made under the
// lock, so no update can change the stored object halfway, and it is bound to this result set like
// the stored one.
std::unique_ptr<ZrDatastoreObject> ZrSessionRsImpl::getObject(const ZrDsId& path) {
  RsGuard guard(lock());
  ZrDatastoreObject* stored = lookupObject(path);
  if (stored == nullptr) return nullptr;
  std::unique_ptr<ZrDatastoreObject> copy = stored->clone();
  if (copy) copy->setResultSet(handle());
  return copy;
}

std::unique_ptr<ZrRecord> ZrSessionRsImpl::getRecord(const ZrDsId& path) { return copyRecord(path); }

// Works on a copy of the object's record: copied under the lock, saved without it, then loaded
// back into the object under the lock again. Queries can thus deliver updates while the save
// blocks. When the save fails the object is left as it was.
int32_t ZrSessionRsImpl::saveObject(ZrDatastoreObject& object) {
  ZrRecord record;
  {
    // The object may be the stored one, which query updates change.
    RsGuard guard(lock());
    record = ZrRecord(object.getRecord());
  }
  const int32_t status = saveRecord(record, nullptr, 0);
  if (status != ZrVolume::OK) return status;
  RsGuard guard(lock());
  // ERROR here means that the saved record did not load into the object; the save itself has been
  // made by then.
  if (!adopt(object, std::make_unique<ZrRecord>(record))) return ZrVolume::ERROR;
  return status;
}

// Saves on the calling thread and returns the status. The optional listener gets the same status
// as a response, with a copy of the record on success and a null record on failure.
int32_t ZrSessionRsImpl::saveRecord(ZrRecord& record, ZrDatastoreResponseListener* listener, uint32_t flags) {
  const int32_t status = m_session.saveRecord(record, flags);
  if (status == ZrVolume::OK) {
    bool hasPath = false;
    const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(record, hasPath);
    // Done after the save, and only when it succeeded, with the rsch the record holds at that
    // point. A record without a path has no entry to raise.
    if (hasPath && !path.isEmpty()) raiseChangeId(path, ZrDatastoreObject::readRsch(record));
  }
  if (listener != nullptr) {
    ZrDatastoreResponseListener::postSaveResponse(status == ZrVolume::OK ? std::make_unique<ZrRecord>(record) : nullptr,
                                                  status, listener);
    // Opened for failures too, and only once the response is posted: a response task waits at the
    // gate before it delivers.
    listener->openGate();
  }
  return status;
}

// Queues the save of a copy, so the caller may change or release the record at once. The entry is
// marked before the task is added; otherwise a query update could slip in between and put older
// content back.
void ZrSessionRsImpl::saveRecordAsync(const ZrRecord& record) {
  ZrRecord copy(record);
  bool hasPath = false;
  const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(copy, hasPath);
  if (hasPath && !path.isEmpty()) {
    RsGuard guard(lock());
    bool create = true;
    std::shared_ptr<ZrRsObject> entry = getEntry(path, create);
    const int64_t rsch = ZrDatastoreObject::readRsch(copy);
    // Makes the entry wait for a newer record than the one being saved. With waitChid 0 and rsch 7
    // it becomes 8: a query update with rsch 7 is suppressed, one with 8 is taken and resets it to
    // 0. A second save from rsch 7 before that gives max(8, 7) + 1 = 9. kAcceptNothing stays, as a
    // removal is still awaited.
    if (entry->waitChid != ZrRsObject::kAcceptNothing) entry->waitChid = std::max(entry->waitChid, rsch) + 1;
  }
  ZrTaskGroup* group = saveGroup();
  group->addTask(std::make_unique<ZrRsSaveTask>(*this, std::move(copy)));
}

// Builds the manager and its group on the first asynchronous save, so a result set without such
// saves has no thread. The lock keeps two first callers from building them twice. The returned
// pointer stays owned by the result set.
ZrTaskGroup* ZrSessionRsImpl::saveGroup() {
  ZrMutexLock guard(m_taskLock);
  if (!m_taskGroup) {
    m_taskManager = std::make_unique<ZrThreadTaskManager>(kResultSetTaskManagerName);
    m_taskManager->setNumThreads(kResultSetThreads);
    m_taskManager->setStackBytes(kResultSetStackBytes);
    m_taskManager->start();
    m_taskGroup = std::make_unique<ZrTaskGroup>(m_taskManager.get(), true);
    m_taskGroup->start();
  }
  return m_taskGroup.get();
}

// Removes the record from the store but leaves the object in its entry. The object goes, and
// callbacks run, when the query reports the removal to handleRemove, which also lifts the
// kAcceptNothing mark.
int32_t ZrSessionRsImpl::removeObject(const ZrDsId& path) {
  ZR_LOG(sessionResultSetLog(), ZR_LOG_DEBUG2, L"removeObject: " << path);
  const int32_t status = m_session.removeRecord(path);
  if (status != ZrVolume::OK) return status;  // nothing was removed: later updates still count
  RsGuard guard(lock());
  bool create = true;
  std::shared_ptr<ZrRsObject> entry = getEntry(path, create);
  // Only an object the query still holds gets a removal notification to
  // wait for; when it has arrived already (or never will) nothing is held.
  if (entry->object) entry->waitChid = ZrRsObject::kAcceptNothing;
  return status;
}

// Hands the object over for insertion and returns the one stored under its path, which is another
// object if the path was already held. The result set owns what is returned.
ZrDatastoreObject* ZrSessionRsImpl::addObject(std::unique_ptr<ZrDatastoreObject> object) {
  if (!object) return nullptr;
  // Read first, because the object is moved into the task below.
  const ZrDsId path = object->getDsId();
  // A temporary serial group; invoke runs the task at once on a thread of
  // the session's manager (a module calling from a callback), else waits for
  // it, and is released also when the task is cancelled unrun.
  auto group = std::make_unique<ZrTaskGroup>(m_session.getCallbackTaskManager(), true);
  group->start();
  group->invoke(std::make_unique<ZrRsAddObjectTask>(group.get(), *this, std::move(object)),
                ZrTaskGroup::kInvokeInline | ZrTaskGroup::kInvokeWait);
  group->stop();
  return lookupObject(path);
}

// An empty entry takes the object itself. Otherwise only the content of a newer one is loaded into
// the stored object, so that pointers to it stay valid: with a stored rsch of 5, an object with 5
// is dropped and one with 6 is adopted.
void ZrSessionRsImpl::insertObject(std::unique_ptr<ZrDatastoreObject> object) {
  RsGuard guard(lock());
  bool create = true;
  std::shared_ptr<ZrRsObject> entry = getEntry(object->getDsId(), create);
  if (!entry->object) {
    takeObject(std::shared_ptr<ZrDatastoreObject>(std::move(object)), false);
    return;
  }
  ZrDatastoreObject& stored = *entry->object;
  if (object->getRsch() <= stored.getRsch()) return;
  // On failure the stored object has its former content back, so there is no change to report.
  if (!adopt(stored, std::make_unique<ZrRecord>(object->getRecord()))) return;
  dispatch(ZrRsObjectCallbackArgs(kRsObjectUpdated, &stored, false));
  updateVectorIndexes(*entry, stored.getMemberships());
}

int ZrSessionRsImpl::storeRecord(ZrRecord& record, ZrResponseListener* listener, int flags) {
  auto* datastoreListener = dynamic_cast<ZrDatastoreResponseListener*>(listener);
  if (listener != nullptr && datastoreListener == nullptr) {
    // Only logged: the save goes on with a null listener, so no response is posted and the status
    // is known from the return value alone.
    ZR_LOG_LOC(sessionResultSetLog(), ZR_LOG_ERROR, L"storeRecord: the listener is not a datastore response listener");
  }
  return saveRecord(record, datastoreListener, static_cast<uint32_t>(flags));
}

// Shows a record in the result set without waiting for the query to report it. waitChid is raised
// as for an asynchronous save, so that a query update no newer than this record cannot undo it.
void ZrSessionRsImpl::applyRecord(ZrRecord& record) {
  bool hasPath = false;
  const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(record, hasPath);
  if (!hasPath || path.isEmpty()) return;
  RsGuard guard(lock());
  bool create = true;
  std::shared_ptr<ZrRsObject> entry = getEntry(path, create);
  const int64_t rsch = ZrDatastoreObject::readRsch(record);
  if (entry->waitChid != ZrRsObject::kAcceptNothing) entry->waitChid = std::max(entry->waitChid, rsch) + 1;
  applyUpdate(std::make_unique<ZrRecord>(record), false, false);
}

void ZrSessionRsImpl::handleUpdate(std::unique_ptr<ZrRecord> record, bool flag) {
  RsGuard guard(lock());
  applyUpdate(std::move(record), flag, true);
}

// Shared by query updates and applyRecord; the caller holds the lock. A held object is reloaded in
// place, otherwise a new one is created from the record.
void ZrSessionRsImpl::applyUpdate(std::unique_ptr<ZrRecord> record, bool flag, bool fromQuery) {
  bool hasPath = false;
  const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(*record, hasPath);
  if (!hasPath || path.isEmpty()) {
    ZR_LOG_LOC(sessionResultSetLog(), ZR_LOG_ERROR, L"update without a path dropped: " << record.get());
    return;
  }
  bool create = true;
  std::shared_ptr<ZrRsObject> entry = getEntry(path, create);
  const int64_t rsch = ZrDatastoreObject::readRsch(*record);
  // Only query updates are held back. applyRecord has just raised waitChid above its own record,
  // say to 8 for rsch 7, so this test would refuse the very record it applies.
  if (fromQuery && rsch < entry->waitChid) {
    ZR_LOG(sessionResultSetLog(), ZR_LOG_DEBUG2,
           L"suppressing update of " << record.get() << L" chid is" << rsch << L" waiting for " << entry->waitChid);
    return;
  }
  if (entry->object) {
    ZrDatastoreObject& stored = *entry->object;
    if (!adopt(stored, std::move(record))) return;
    // Cleared only once the record has loaded; after a failed load the entry goes on waiting.
    if (fromQuery) entry->waitChid = 0;
    dispatch(ZrRsObjectCallbackArgs(kRsObjectUpdated, &stored, flag));
    updateVectorIndexes(*entry, stored.getMemberships());
    return;
  }
  std::unique_ptr<ZrDatastoreObject> object;
  try {
    // A record of the wrong kind gives null and a broken one throws; either way the entry stays
    // without an object and no callback is sent.
    object = ZrDatastoreObject::createFromRecord(record.get());
  } catch (const ZrException& e) {
    ZR_LOG_LOC(sessionResultSetLog(), ZR_LOG_ERROR, L"update of " << path << L" does not load: " << e.text());
    return;
  }
  if (!object) {
    ZR_LOG_LOC(sessionResultSetLog(), ZR_LOG_ERROR, L"update of " << path << L" is not a datastore object");
    return;
  }
  if (fromQuery) entry->waitChid = 0;
  takeObject(std::shared_ptr<ZrDatastoreObject>(std::move(object)), flag);
}

// Replaces the object's record, or leaves its content unchanged and returns false if the new one
// does not load. The record is consumed in both cases.
bool ZrSessionRsImpl::adopt(ZrDatastoreObject& object, std::unique_ptr<ZrRecord> record) {
  // What the object holds now, to return to when the record does not load.
  auto before = std::make_unique<ZrRecord>(object.getRecord());
  try {
    object.loadOwned(std::move(record));
    return true;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(sessionResultSetLog(), ZR_LOG_ERROR,
               L"update of " << object.getDsId() << L" does not load: " << e.text());
  }
  // A failed load may have changed part of the object, so the former record is loaded again in
  // full.
  object.loadOwned(std::move(before));
  return false;
}

void ZrSessionRsImpl::handleRemove(const ZrRecord& record, bool flag) {
  bool hasPath = false;
  const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(record, hasPath);
  RsGuard guard(lock());
  // Not created: a removal for an unknown path must not leave an empty entry behind.
  bool create = false;
  std::shared_ptr<ZrRsObject> entry = hasPath ? getEntry(path, create) : nullptr;
  if (!entry || !entry->object) {
    ZR_LOG(sessionResultSetLog(), ZR_LOG_DEBUG2, L"updateStateForRemovedObj called for object not in map " << path);
    return;
  }
  // The kind is the outer loop, so every vector of the entry hears that members are changing
  // before the first one hears that they have changed.
  for (int kind : {kRsMemberChanging, kRsMemberChanged, kRsMemberChangeComplete}) {
    for (auto& [name, vector] : entry->refVectors) announceVector(*vector, handle(), 0, kind, kRsMemberRemoved);
  }
  // The awaited notification is here, so a record saved later under this path is accepted again,
  // whatever its rsch.
  entry->waitChid = 0;
  // Copied beforehand, because the entry's memberships are about to be updated with an empty map
  // and the old owners are still needed for the search after it.
  const ZrMembershipMap notified = entry->memberships;
  updateVectorIndexes(*entry, ZrMembershipMap());
  dropFromVectorIndexes(*entry, notified);
  ZrDatastoreObject* object = entry->object.get();
  // The entry still owns the object during this callback, so the pointer is valid for it; the
  // reference is dropped as the last step.
  dispatch(ZrRsObjectCallbackArgs(kRsObjectRemoved, object, flag));
  // The entry stays, without an object.
  if (object->getResultSet() == handle()) object->setResultSet(nullptr);
  entry->object.reset();
}

// Must run while the entry still holds its object, since members are recognised by that pointer.
void ZrSessionRsImpl::dropFromVectorIndexes(ZrRsObject& entry, const ZrMembershipMap& notified) {
  ZrDatastoreObject* member = entry.object.get();
  if (member == nullptr) return;
  // A reference vector's edit (a member added or moved, its record saved)
  // puts the member in the owner's index under the rank it gave before the
  // query reports the record, so its key need not be the notified one: every
  // index of a vector that the notified or the object's own memberships name
  // is searched for the member.
  const auto drop = [&](const ZrMembershipMap& memberships) {
    for (const auto& [key, membership] : memberships) {
      bool create = false;
      std::shared_ptr<ZrRsObject> ownerEntry = getEntry(membership.getOwner(), create);
      if (!ownerEntry) continue;
      std::shared_ptr<ZrRsRefVector> index = getVectorIndex(*ownerEntry, membership.getVectorName(), create);
      if (!index) continue;
      // Compares the object and not the key, so the member goes whatever rank it was filed under,
      // and more than once if it is there twice.
      std::erase_if(index->members, [&](const auto& held) { return held.second == member; });
    }
  };
  drop(notified);
  drop(member->getMemberships());
}

void ZrSessionRsImpl::updatesComplete() {
  RsGuard guard(lock());
  dispatch(ZrRsCallbackArgs(kRsUpdatesComplete));
}

// ---- ZrSessionResultSet ----

ZrSessionResultSet::ZrSessionResultSet(ZrDatastoreSession& session)
    : ZrResultSet(std::make_unique<ZrSessionRsImpl>(session)) {
  ZR_LOG(sessionResultSetLog(), ZR_LOG_DEBUG3, L"ZrResultSet::ZrResultSet");
}

ZrSessionResultSet::~ZrSessionResultSet() {
  ZR_LOG(sessionResultSetLog(), ZR_LOG_DEBUG3, L"ZrResultSet::~ZrResultSet");
}
