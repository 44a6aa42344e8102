#pragma once
// ZrTrafficControlledQuery: runs a datastore query whose result can be far
// larger than its consumer takes in at once (every change since a stored
// change id). It never asks for more than one batch at a time, orders each
// batch by change id ("clch", the client change id), remembers where
// delivery stopped and resumes there: after the last change id, leaving out
// the records already passed on at that change id, so that no record is
// lost or repeated when several share one. A live query also watches its
// listener's backlog: at 2048 callbacks waiting it stops passing on, closes
// the query, waits until the backlog is down to 1024 and reopens it from
// where delivery stopped.
//
// The caller configures the template query (templateQuery(): name, root
// path, hints, id) and adds tests, then either executes once in batches
// (execute, blocking until the last batch was passed on) or opens a live
// query with an initial execution (open). Results arrive on the listener's
// task group. Its log lines go to "datastore.traffic_controlled_query".
//
// Thread safety: open, execute, close and addTest are called from the
// owner's threads; execute blocks its caller. The listener must outlive the
// query.

#include <memory>

#include "query/zrquery.h"

class ZrMembershipSpec;
class ZrObjectType;
class ZrQuerySession;
class ZrTestOp;
class ZrTrafficControlledQueryListener;

namespace zrtcq_internal {
class QueryExecutor;
class QueryInfo;
}  // namespace zrtcq_internal

class ZrTrafficControlledQuery {
 public:
  // The session is usually the datastore session; the query does not own it.
  explicit ZrTrafficControlledQuery(ZrQuerySession* session);
  ZrTrafficControlledQuery(const ZrTrafficControlledQuery&) = delete;
  ZrTrafficControlledQuery& operator=(const ZrTrafficControlledQuery&) = delete;
  // Closes (an exception is logged and swallowed), then stops the worker
  // thread, dropping its queued control tasks.
  ~ZrTrafficControlledQuery();

  // The query whose name, root path, hints and id each run copies.
  ZrQuery& templateQuery();

  // Appends a test; with firstRun 0 the change-id condition applies only
  // from the second batch on. Takes the operator and the specification;
  // refused (and both deleted) while running.
  void addTest(const ZrObjectType& type, int firstRun, std::unique_ptr<ZrTestOp> testOp,
               std::unique_ptr<ZrMembershipSpec> memberSpec);

  // A live query with an initial execution of everything after chid.
  // Returns at once.
  void open(ZrTrafficControlledQueryListener* listener, ZrChangeId chid);
  // Everything after chid, once, in batches; returns when the last batch
  // was passed on to the listener's task group (not necessarily handled).
  void execute(ZrTrafficControlledQueryListener* listener, ZrChangeId chid);
  // Closes the working query and clears the running flag; a blocked execute
  // returns, and a queued reopen does nothing.
  void close();

  bool isRunning() const;
  ZrTrafficControlledQueryListener* getListener() const { return m_listener; }

 private:
  // Binds the listener and starts its group; false (logged) when there is
  // none or the query runs.
  bool bind(ZrTrafficControlledQueryListener* listener, const wchar_t* refusal);
  void ensureExecutor();

  ZrTrafficControlledQueryListener* m_listener = nullptr;
  std::unique_ptr<zrtcq_internal::QueryInfo> m_info;
  std::unique_ptr<zrtcq_internal::QueryExecutor> m_executor;
};
