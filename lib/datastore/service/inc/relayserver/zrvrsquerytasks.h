#pragma once
// The query side of a relay channel: the tasks of "ExecuteQuery",
// "OpenQuery", "QueryResultCount" and "CloseQuery", and the listener that
// relays a running query's notifications to the peer.
//
// A running query is a cursor in the channel's cursor table under its id,
// the message id of the request that started it; its notifications go to
// the peer as "QueryResult" answers with that id. An executed query sends
// its current results, then code 3 (or 7 on an error), and then closes
// itself; an open query goes on with every later change until "CloseQuery"
// for its id or the channel's close. "QueryResultCount" answers one code 8
// result with the status and the count (-1 without one). A request without
// a query is answered with status 3 and no result.
//
// ZrVRSQueryTask: execute (mode 0), open (1) or count (2) one query with
// the request's token. ZrVRSCloseQueryTask: closes the cursor a query names
// (no answer, ever; an id without cursor is ignored).
//
// ZrProxyQueryListener: bound to a running query (which owns it); its
// notifications run on the query's session's task group, one at a time.
// Each takes a guard on the channel and drops the notification when the
// channel is gone.
//
// Log lines of the four operations go to "datastore.zrvolumerelaytask".
//
// Thread safety: tasks are built on the channel's input thread (or by a
// listener) and run on ZrVolumeServerThreadPool; the cursor table is the
// channel's, under its lock.

#include <atomic>
#include <cstdint>
#include <memory>

#include "login/zrauthtoken.h"
#include "protocol/zrmessagechannelexistsstatusholder.h"
#include "query/zrquerylistener.h"
#include "relayserver/zrvolumerelaytask.h"

class ZrLogger;
class ZrQuery;
class ZrRemoteQueryResult;
class ZrVolumeRelayServer;

class ZrVRSQueryTask : public ZrVolumeRelayTask {
 public:
  enum class Mode { kExecute = 0, kOpen = 1, kCount = 2 };

  // The query's id is the request's message id already.
  ZrVRSQueryTask(ZrVolumeRelayServer& server, std::unique_ptr<ZrQuery> query, const ZrAuthToken& token, Mode mode);
  ~ZrVRSQueryTask() override;

  void execute() override;

 private:
  void executeProxyQuery();
  void openProxyQuery();
  void getQueryResultCount();

  ZrVolumeRelayServer& m_server;
  std::unique_ptr<ZrQuery> m_query;
  const ZrAuthToken m_token;
  const Mode m_mode;
};

class ZrVRSCloseQueryTask : public ZrVolumeRelayTask {
 public:
  // The query (owned) names the cursor by its id.
  ZrVRSCloseQueryTask(ZrVolumeRelayServer& server, std::unique_ptr<ZrQuery> query);
  ~ZrVRSCloseQueryTask() override;

  void execute() override;

 private:
  ZrVolumeRelayServer& m_server;
  std::unique_ptr<ZrQuery> m_query;
};

class ZrProxyQueryListener : public ZrQueryListener {
 public:
  ZrProxyQueryListener(ZrQuerySession* session, uint32_t queryId, bool executed, ZrVolumeRelayServer& server,
                       ZrMessageChannelExistsStatusHolderPtr holder);
  ~ZrProxyQueryListener() override;

  using ZrQueryListener::handleFailTestSpec;
  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;

  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) override;
  void handleRemove(std::unique_ptr<ZrRecord> record, bool flag) override;
  void handleAccessRevoked(const ZrPath& path, ZrChangeId changeId, bool flag) override;
  void handleFailTestSpec(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes) override;
  void handleAclUpdate() override;
  void updatesComplete() override;
  void handleReopening() override;
  void handleError() override;

  // Until its catch-up is complete a query's results are written this many
  // at a time (its end, an error and every later result at once), so that
  // a long catch-up is not a socket write a record.
  static constexpr uint32_t kCatchUpResultsPerWrite = 64;

  // Sends the result as a "QueryResult" answer with the query's id; without
  // flush it waits in the connection's queue for the next write.
  void relayResult(ZrRemoteQueryResult& result, bool flush = true);

  uint32_t getQueryId() const { return m_queryId; }
  bool isCompleted() const { return m_completed; }

 private:
  // Relays the result under a guard; after code 3 or 7 of an executed query
  // the cursor is closed through the channel's scheduler.
  void notify(ZrRemoteQueryResult& result, bool closesExecuted);

  const uint32_t m_queryId;
  const bool m_executed;
  bool m_completed = false;
  // Results queued since the last write during the catch-up.
  std::atomic<uint32_t> m_unwritten{0};
  ZrVolumeRelayServer& m_server;
  const uint32_t m_serialNumber;
  // The server's logger, for what is logged without a guard.
  ZrLogger* const m_log;
  const ZrMessageChannelExistsStatusHolderPtr m_holder;
};
