#pragma once
// ZrQueryListener: the base of every consumer of query results. A query
// wraps each notification of a volume in a task and queues it on the
// listener's serial task group, so the callbacks run one at a time, in the
// order the query queued them, on a thread of the session's callback task
// manager and never on the volume's thread.
//
// The defaults let a subclass override only what it needs: the record forms
// of handleUpdate, handleRemove and handleFailTestSpec build the datastore
// object from the record and call the object form (a record that does not
// load, which a peer may have written, is logged and dropped); the object
// forms delete what they are handed. Payloads belong to the callback that
// receives them.
// (A subclass that overrides one form of an overloaded callback adds
// `using ZrQueryListener::handleUpdate;` to keep the other visible.)
//
// The listener is created unbound and not started; a query binds it (and
// starts its group) when it opens or executes, and unbinds it (shutdown
// waits for the queued callbacks, then stops the group) when it closes.
//
// Thread safety: the bound query is set and cleared by the query under its
// mutex. shutdown and destruction belong to the owner and must not be called
// from one of the listener's own callbacks.

#include <atomic>
#include <memory>

#include "query/zrquery.h"
#include "response/zrresponselistener.h"

class ZrDatastoreObject;
class ZrQuerySession;
class ZrPath;
class ZrRecord;
class ZrRecordChanges;
class ZrTaskManager;

class ZrQueryListener : public ZrResponseListener {
 public:
  // The group runs on the session's callback task manager (the default pool
  // for a null session), not started.
  explicit ZrQueryListener(ZrQuerySession* session);
  // The group runs on the manager (the default pool when null), not started.
  explicit ZrQueryListener(ZrTaskManager* manager);
  // Closes the bound query (errors swallowed), then stops the group.
  ~ZrQueryListener() override;

  // Closes the bound query, then waits for the queued callbacks and stops
  // the group.
  void shutdown() override;
  // Starts the group: queued callbacks begin to run.
  virtual void start();

  virtual void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                            bool flag);
  virtual void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag);
  virtual void handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool flag);
  virtual void handleRemove(std::unique_ptr<ZrRecord> record, bool flag);
  virtual void handleAccessRevoked(const ZrPath& path, ZrChangeId changeId, bool flag);
  virtual void handleFailTestSpec(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes);
  virtual void handleFailTestSpec(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes);
  virtual void handleAclUpdate();
  virtual void updatesComplete();
  virtual void handleReopening();
  virtual void handleError();
  // Bracket the updates and removals that one task of an execution hands
  // over (ZrRecordBatchTask): begins, then each record's handleUpdate or
  // handleRemove in order, then ends, with no other callback between them.
  // A listener that passes records on can gather them here and hand them on
  // together. Both do nothing by default.
  virtual void recordBatchBegins();
  virtual void recordBatchEnds();

  // The query the listener is bound to; null when unbound.
  ZrQuery* getQuery() const { return m_query.load(std::memory_order_acquire); }

 private:
  friend class ZrQuery;
  void setQuery(ZrQuery* query) { m_query.store(query, std::memory_order_release); }
  void closeBoundQuery();

  std::atomic<ZrQuery*> m_query{nullptr};
};
