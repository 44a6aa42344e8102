#pragma once
// ZrSessionResultSet: the result set a module owns over a datastore session.
// The module registers its ZrResultSetListener, opens its standing queries
// with the result set's query listener (getQueryListener, or one more from
// createQueryListener for further queries into the same set), and saves and
// removes objects through the result set. Query notifications become the
// result set's own callbacks: an object added, updated or removed, members
// of reference vectors added, removed or moved, a batch of updates complete.
//
// Stale updates: the change id the result set compares is the record's
// result-set change id "rsch", which the volume raises on every save, on a
// client volume as on a server one ("ch" is the server's and stays as it is
// on a client's own save). After the module's own save of a path, query
// updates of that path with a lower rsch than the saved record's are ignored
// until the query catches up (an asynchronous save waits for one above the
// rsch the record had); after its own removal of an object every update of
// the path is ignored until the query reports the removal. A failed save or
// removal changes nothing.
//
// A record that does not load as a datastore object (a required field
// missing) is logged and dropped where it arrives; it never ends the
// process. A response listener given to saveRecord hears of it as status 3
// (its object form).
//
// The module stops its queries before it destroys the result set.
//
// Thread safety: query notifications run on the query listeners' groups (the
// session's callback task manager), asynchronous saves on the result set's
// own one-thread task manager "ZrResultSet", addObject's insertion on a
// temporary group of the session's callback task manager, module calls on the
// module's threads. All of them serialise on the result set's recursive lock
// (ZrRsImpl::lock), which is held while listeners run: a listener may call
// back into the result set on the same thread but must not wait for another
// thread that needs it. The session's blocking calls run without the lock.

#include <cstdint>
#include <memory>

#include "dsid/zrdsid.h"
#include "dsobject/zrresultset.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrquerylistener.h"

class ZrDatastoreObject;
class ZrDatastoreResponseListener;
class ZrDatastoreSession;
class ZrRecord;
class ZrRecordChanges;
class ZrSessionRsImpl;
class ZrTaskGroup;
class ZrThreadTaskManager;

// Feeds one query's notifications into a result set. Built on the result
// set's session (its callbacks run on the session's callback task manager).
class ZrRsQueryListener : public ZrQueryListener {
 public:
  ZrRsQueryListener(ZrSessionRsImpl& resultSet, ZrDatastoreSession& session);
  ~ZrRsQueryListener() override;

  using ZrQueryListener::handleFailTestSpec;
  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) override;
  void handleRemove(std::unique_ptr<ZrRecord> record, bool flag) override;
  // A record that no longer passes the query leaves the result set.
  void handleFailTestSpec(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes) override;
  void updatesComplete() override;

 private:
  ZrSessionRsImpl& m_resultSet;
};

// The implementation behind ZrSessionResultSet.
class ZrSessionRsImpl : public ZrRsImpl {
 public:
  explicit ZrSessionRsImpl(ZrDatastoreSession& session);
  // Lets the queued asynchronous saves finish, stops the result set's task
  // manager, then shuts the query listener down (closing its query).
  ~ZrSessionRsImpl() override;

  ZrDatastoreSession& getSession() const { return m_session; }
  // The listener the module passes to its query (owned by the result set).
  ZrRsQueryListener* getQueryListener() const { return m_queryListener.get(); }
  // A further listener feeding this result set, owned by the caller.
  std::unique_ptr<ZrRsQueryListener> createQueryListener();

  // The stored object of the path, or null; it stays the result set's.
  ZrDatastoreObject* findObject(const ZrDsId& path) { return lookupObject(path); }
  // An owning copy of the stored object, linked to this result set; null
  // when there is none.
  std::unique_ptr<ZrDatastoreObject> getObject(const ZrDsId& path);
  // An owning copy of the stored object's record, or null.
  std::unique_ptr<ZrRecord> getRecord(const ZrDsId& path);

  // Saves the object's record (no listener); on success the object takes
  // the saved record (and so its new rsch).
  [[nodiscard]] int32_t saveObject(ZrDatastoreObject& object);
  // Saves the record through the session (which gives it its new rsch); on
  // success query updates of the path older than that are ignored. A given listener then hears saveRecordComplete with
  // a copy of the saved record (none on failure) and the status.
  [[nodiscard]] int32_t saveRecord(ZrRecord& record, ZrDatastoreResponseListener* listener, uint32_t flags);
  // Saves a copy of the record on the result set's task manager. Until the
  // save is notified, updates of the path no newer than the record are
  // ignored.
  void saveRecordAsync(const ZrRecord& record);
  // Removes the record through the session. On success, while the result
  // set holds an object for the path, every update of the path is ignored
  // until the query reports the removal; a failed removal changes nothing.
  [[nodiscard]] int32_t removeObject(const ZrDsId& path);
  // Puts an object the module holds into the result set, on a temporary
  // group of the session's callback task manager (at once when called on one
  // of its threads): a path without an object takes it (objectAdded); a
  // stored object with a lower rsch adopts its record (objectUpdated);
  // otherwise nothing changes. Returns the stored object of the path.
  ZrDatastoreObject* addObject(std::unique_ptr<ZrDatastoreObject> object);

  // ---- ZrRsImpl (reference vectors write members back through these) ----
  // saveRecord; a listener that is not a datastore response listener is
  // logged and not told.
  int storeRecord(ZrRecord& record, ZrResponseListener* listener, int flags) override;
  // Applies the record as a query update without storing it; the query's
  // own updates of the path up to its rsch are ignored afterwards.
  void applyRecord(ZrRecord& record) override;

  // ---- Query notifications (ZrRsQueryListener) ----
  void handleUpdate(std::unique_ptr<ZrRecord> record, bool flag);
  void handleRemove(const ZrRecord& record, bool flag);
  void updatesComplete();

  // Runs the insertion of addObject (under the lock).
  void insertObject(std::unique_ptr<ZrDatastoreObject> object);

 private:
  // The update path of a query update; with fromQuery false the wait change
  // id is neither tested nor reset. Under the lock.
  void applyUpdate(std::unique_ptr<ZrRecord> record, bool flag, bool fromQuery);
  // The stored object adopts the record; false (logged, object unchanged)
  // when the record does not load. Under the lock.
  bool adopt(ZrDatastoreObject& object, std::unique_ptr<ZrRecord> record);
  // Takes the entry's object out of every owner's index that the notified
  // memberships or its own name, before the object goes (the index does not
  // own it). Under the lock.
  void dropFromVectorIndexes(ZrRsObject& entry, const ZrMembershipMap& notified);
  // The task group of asynchronous saves, created with its manager on first
  // use.
  ZrTaskGroup* saveGroup() ZR_EXCLUDES(m_taskLock);

  ZrDatastoreSession& m_session;
  std::unique_ptr<ZrRsQueryListener> m_queryListener;
  ZrMutex m_taskLock;
  std::unique_ptr<ZrThreadTaskManager> m_taskManager ZR_GUARDED_BY(m_taskLock);
  std::unique_ptr<ZrTaskGroup> m_taskGroup ZR_GUARDED_BY(m_taskLock);
};

// The handle a module owns; objects of the result set link to it.
class ZrSessionResultSet : public ZrResultSet {
 public:
  // The session (not owned) must outlive the result set.
  explicit ZrSessionResultSet(ZrDatastoreSession& session);
  ~ZrSessionResultSet() override;

  ZrSessionRsImpl& impl() const { return static_cast<ZrSessionRsImpl&>(ZrResultSet::impl()); }
  ZrRsQueryListener* getQueryListener() const { return impl().getQueryListener(); }
};
