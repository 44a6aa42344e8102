#pragma once
// ZrQuerySession: the part of a datastore session that queries and query
// listeners use: the task manager on which listeners built for the session
// run their callbacks, and the query operations, each of which routes the
// query by its path to a volume. The datastore session
// (session/zrdatastoresession.h), which stands above the volumes, implements
// it; tests implement it with doubles.
//
// Thread safety: the implementation's; the query operations may be called
// from any thread.

#include <cstdint>

class ZrQuery;
class ZrTaskManager;

class ZrQuerySession {
 public:
  ZrQuerySession() = default;
  ZrQuerySession(const ZrQuerySession&) = delete;
  ZrQuerySession& operator=(const ZrQuerySession&) = delete;
  virtual ~ZrQuerySession();

  // The manager that runs the callbacks of this session's listeners (null:
  // the process's default pool).
  virtual ZrTaskManager* getCallbackTaskManager() const = 0;

  // Statuses are the volume statuses (0 success).
  virtual int32_t getQueryResultCount(ZrQuery* query, uint32_t* count) = 0;
  // Runs the query and returns after its results were handed to the query.
  virtual int32_t executeQuery(ZrQuery* query) = 0;
  virtual int32_t executeQueryAsync(ZrQuery* query) = 0;
  virtual int32_t openQuery(ZrQuery* query) = 0;
  // Ends an open query (closeQuery) or a running execution (stopQuery).
  virtual void closeQuery(ZrQuery* query) = 0;
  virtual void stopQuery(ZrQuery* query) = 0;
};
