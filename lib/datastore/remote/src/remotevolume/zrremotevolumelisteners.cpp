/*
 * Turns asynchronous datastore answers into results that a blocked caller can pick up. Each
 * completion callback stores the value and status in the listener and then counts down a latch,
 * m_done, which the caller waits on. Record and counter answers run on a task manager of their
 * own, a process-wide pool started on first use; query results come through a query session
 * instead, where the end of the updates or an error releases the caller.
 */
#include "remotevolume/zrremotevolumelisteners.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "response/zrdatastorecounter.h"

namespace {

ZrLogger* remoteVolumeListenersLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.remotevolume");
  return s_log;
}

}  // namespace

// ---- ZrRemoteVolTaskMgr ----

ZrRemoteVolTaskMgr* ZrRemoteVolTaskMgr::instance() {
  // Initialised once even when several threads call first, and not deleted here, so the pool
  // outlives the listeners that were built on it.
  static ZrRemoteVolTaskMgr* const s_pool = new ZrRemoteVolTaskMgr();
  return s_pool;
}

ZrRemoteVolTaskMgr::ZrRemoteVolTaskMgr() : ZrThreadTaskManager(kName) {
  setNumThreads(ZrThreadTaskManager::getDefault()->getNumThreads());
  start();
}

ZrRemoteVolTaskMgr::~ZrRemoteVolTaskMgr() { stop(); }

// ---- ZrDsBlockingListener ----

ZrDsBlockingListener::ZrDsBlockingListener() : ZrDatastoreResponseListener(ZrRemoteVolTaskMgr::instance()) {}

// A callback running when the caller gave up writes to the members: it
// ends before they go.
ZrDsBlockingListener::~ZrDsBlockingListener() { shutdown(); }

void ZrDsBlockingListener::keep(std::unique_ptr<ZrRecord> record, int32_t status) {
  m_record = std::move(record);
  m_status = status;
  // Counted down last: a woken caller reads m_record and m_status without further waiting, so both
  // must be in place by now.
  m_done.countDown();
}

void ZrDsBlockingListener::getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  keep(std::move(record), status);
}

void ZrDsBlockingListener::saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  keep(std::move(record), status);
}

void ZrDsBlockingListener::removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  keep(std::move(record), status);
}

void ZrDsBlockingListener::incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) {
  m_counter = std::move(counter);
  m_status = status;
  m_done.countDown();
}

void ZrDsBlockingListener::incrCounterIfEqualComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) {
  incrCounterComplete(std::move(counter), status);
}

// ---- ZrRVBlockingListener ----

ZrRVBlockingListener::ZrRVBlockingListener(ZrQuerySession* session) : ZrQueryListener(session) {}

// A callback running when the caller gave up writes to the members: it
// ends before they go.
ZrRVBlockingListener::~ZrRVBlockingListener() { shutdown(); }

void ZrRVBlockingListener::handleUpdate(std::unique_ptr<ZrDatastoreObject> object,
                                        std::unique_ptr<ZrRecordChanges> /*changes*/, bool /*flag*/) {
  // A null object does not use up the one slot, so a later update can still fill it.
  if (m_object != nullptr || object == nullptr) return;  // the first object only
  m_object = std::move(object);
  m_status = 0;
}

void ZrRVBlockingListener::updatesComplete() { m_done.countDown(); }

void ZrRVBlockingListener::handleError() {
  ZR_LOG_LOC(remoteVolumeListenersLog(), ZR_LOG_ERROR, L"getObjectWithTest: query error");
  // Overwrites the 0 of an object that arrived before the error; the object itself stays in
  // m_object.
  m_status = 3;
  updatesComplete();
}
