/*
 * Runs a remote peer's queries against the local datastore and relays their results. A query task
 * opens a session under the channel's identity, attaches a listener, registers the query in the
 * server's cursor table and starts it; a count is answered directly instead. The listener turns
 * callbacks into result messages that carry the query id as message id. A close task takes a query
 * out of the table and closes it, also when an executed query has delivered its last result. While
 * running, tasks and listeners take a guard before they use the server, as the channel may go
 * meanwhile.
 */
#include "relayserver/zrvrsquerytasks.h"

#include <memory>
#include <utility>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrquery.h"
#include "query/zrquerysession.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "relay/zrrelaymessagetypes.h"
#include "relay/zrremotequeryresult.h"
#include "relayserver/zrvolumerelayserver.h"
#include "session/zrdatastoresession.h"

namespace {

ZrLogger* relayTaskLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.zrvolumerelaytask");
  return s_log;
}

using Guard = ZrMessageChannelExistsStatusHolder::Guard;

}  // namespace

// ---- ZrVRSQueryTask ----

ZrVRSQueryTask::ZrVRSQueryTask(ZrVolumeRelayServer& server, std::unique_ptr<ZrQuery> query, const ZrAuthToken& token,
                               Mode mode)
    : ZrVolumeRelayTask(ZrDsId::findBucketId(query->getPath()), false, server.getStatusHolder()),
      m_server(server),
      m_query(std::move(query)),
      m_token(token),
      m_mode(mode) {}

ZrVRSQueryTask::~ZrVRSQueryTask() { cancelForDestruction(); }

void ZrVRSQueryTask::execute() {
  switch (m_mode) {
    case Mode::kExecute:
      executeProxyQuery();
      break;
    case Mode::kOpen:
      openProxyQuery();
      break;
    case Mode::kCount:
      getQueryResultCount();
      break;
  }
  // Releases the query if it is still here, as after a count or when no guard was granted;
  // otherwise it has been moved away. The finish is reported in these cases alike, so the fairness
  // module learns that the task is done.
  m_query.reset();
  (void)notifyFinished();
}

// Unlike openProxyQuery(), this gives its guard back before the query runs, so a closing channel
// need not wait for the run. After the release the server may be gone and is touched again just
// under a second guard.
void ZrVRSQueryTask::executeProxyQuery() {
  ZR_LOG(relayTaskLog(), ZR_LOG_DEBUG2, L"executeProxyQuery : " << m_query.get());
  Guard guard = getStatusHolder()->acquire();
  if (!guard) return;
  std::unique_ptr<ZrDatastoreSession> session = m_server.openRequestSession(m_token);
  // Kept apart because the query may report id 0 afterwards, while the table still files it under
  // the original id.
  const uint32_t id = m_query->getId();
  auto* listener = new ZrProxyQueryListener(session.get(), id, true, m_server, getStatusHolder());
  m_query->setSession(session.release(), true);
  // Read before the move below, which leaves m_query null.
  const ZrQuery::NotifyMask mask = m_query->getNotifyMask();
  std::shared_ptr<ZrQuery> query(std::move(m_query));
  // Registered before it starts, so that a close arriving during the run finds it; the local
  // pointer keeps the query alive even if it is taken out of the table meanwhile.
  m_server.registerQuery(query);
  guard.release();
  try {
    query->executeAsync(listener, mask, true);
  } catch (const ZrException& e) {
    // The query refused the run before it took the listener.
    ZR_LOG_LOC(relayTaskLog(), ZR_LOG_ERROR, L"executeProxyQuery: " << e.text());
    delete listener;
  }
  if (query->getId() == 0) {
    const Guard again = getStatusHolder()->acquire();
    if (again) (void)m_server.unregisterQuery(id);
  }
}

void ZrVRSQueryTask::openProxyQuery() {
  ZR_LOG(relayTaskLog(), ZR_LOG_DEBUG2, L"openProxyQuery: " << m_query.get());
  // Held while the query opens: a close of the channel waits for it.
  const Guard guard = getStatusHolder()->acquire();
  if (!guard) return;
  std::unique_ptr<ZrDatastoreSession> session = m_server.openRequestSession(m_token);
  const uint32_t id = m_query->getId();
  auto* listener = new ZrProxyQueryListener(session.get(), id, false, m_server, getStatusHolder());
  m_query->setSession(session.release(), true);
  const ZrQuery::NotifyMask mask = m_query->getNotifyMask();
  std::shared_ptr<ZrQuery> query(std::move(m_query));
  m_server.registerQuery(query);
  try {
    query->open(listener, mask, true);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(relayTaskLog(), ZR_LOG_ERROR, L"openProxyQuery: " << e.text());
    delete listener;
  }
  if (!query->isOpen()) {
    // Refused (the peer heard code 7): the query is closed and nothing will
    // close it again, so neither its cursor nor the session it owns would
    // ever go. A query closed by a close of the channel meanwhile has let go
    // of its session already.
    (void)m_server.unregisterQuery(id);
    // Takes over the session the query owned. The query forgets its pointer on the next line,
    // before the session is destroyed at the return.
    std::unique_ptr<ZrQuerySession> refused(query->getSession());
    query->setSession(nullptr, false);
    return;
  }
  if (query->getId() == 0) (void)m_server.unregisterQuery(id);
}

void ZrVRSQueryTask::getQueryResultCount() {
  const Guard guard = getStatusHolder()->acquire();
  if (!guard) return;
  ZR_LOG(relayTaskLog(), ZR_LOG_DEBUG2, L"getQueryResultCount : " << m_query.get());
  std::unique_ptr<ZrDatastoreSession> session = m_server.openRequestSession(m_token);
  m_query->setSession(session.get(), false);
  uint32_t count = ZrRemoteQueryResult::kNoCount;
  const int32_t status = m_query->getQueryResultCount(&count);
  ZrRemoteQueryResult result(ZrRemoteQueryResult::kResultCount);
  result.setStatus(status);
  result.setResultCount(static_cast<int32_t>(count));
  m_server.sendAnswer(zr_relay::kQueryResultCount, result, static_cast<int32_t>(m_query->getId()));
  // The query lets go of the session before either goes.
  m_query->setSession(nullptr, false);
}

// ---- ZrVRSCloseQueryTask ----

ZrVRSCloseQueryTask::ZrVRSCloseQueryTask(ZrVolumeRelayServer& server, std::unique_ptr<ZrQuery> query)
    : ZrVolumeRelayTask(ZrDsId::findBucketId(query->getPath()), false, server.getStatusHolder()),
      m_server(server),
      m_query(std::move(query)) {
  ZR_LOG(server.log(), ZR_LOG_DEBUG2, L"ZrVRSCloseQueryTask:" << getBucket());
}

ZrVRSCloseQueryTask::~ZrVRSCloseQueryTask() { cancelForDestruction(); }

void ZrVRSCloseQueryTask::execute() {
  ZR_LOG(relayTaskLog(), ZR_LOG_DEBUG2, L"closeProxyQuery: " << m_query.get());
  // m_query merely brings the id; the query to close is the one in the table. If it is gone
  // already, say after an earlier close, running stays null and the task just finishes.
  std::shared_ptr<ZrQuery> running;
  {
    const Guard guard = getStatusHolder()->acquire();
    if (guard) running = m_server.unregisterQuery(m_query->getId());
  }
  // Closed after the guard is given up, since close() can wait for notifications and the server is
  // no longer needed.
  if (running) running->close();
  running.reset();
  m_query.reset();
  (void)notifyFinished();
}

// ---- ZrProxyQueryListener ----

ZrProxyQueryListener::ZrProxyQueryListener(ZrQuerySession* session, uint32_t queryId, bool executed,
                                           ZrVolumeRelayServer& server, ZrMessageChannelExistsStatusHolderPtr holder)
    : ZrQueryListener(session),
      m_queryId(queryId),
      m_executed(executed),
      m_server(server),
      m_serialNumber(server.getSerialNumber()),
      m_log(server.log()),
      m_holder(std::move(holder)) {}

ZrProxyQueryListener::~ZrProxyQueryListener() = default;

// Like the other callbacks, packs what it is given into a result on the stack, so what the result
// owns is freed here if notify() finds the channel gone.
void ZrProxyQueryListener::handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes,
                                        bool flag) {
  ZrRemoteQueryResult result(ZrRemoteQueryResult::kUpdate, std::move(record), std::move(changes), flag);
  notify(result, false);
}

void ZrProxyQueryListener::handleRemove(std::unique_ptr<ZrRecord> record, bool flag) {
  ZrRemoteQueryResult result(ZrRemoteQueryResult::kRemove, std::move(record), nullptr, flag);
  notify(result, false);
}

void ZrProxyQueryListener::handleAccessRevoked(const ZrPath& path, ZrChangeId changeId, bool flag) {
  ZrRemoteQueryResult result(path, changeId, flag);
  notify(result, false);
}

void ZrProxyQueryListener::handleFailTestSpec(std::unique_ptr<ZrRecord> record,
                                              std::unique_ptr<ZrRecordChanges> changes) {
  ZrRemoteQueryResult result(ZrRemoteQueryResult::kFailTestSpec, std::move(record), std::move(changes), false);
  notify(result, false);
}

void ZrProxyQueryListener::handleAclUpdate() {
  ZrRemoteQueryResult result(ZrRemoteQueryResult::kAclUpdate);
  notify(result, false);
}

void ZrProxyQueryListener::updatesComplete() {
  // Set before notify(), so this result and all later ones are written at once; batching applies
  // to the catch-up phase.
  m_completed = true;
  ZrRemoteQueryResult result(ZrRemoteQueryResult::kUpdatesComplete);
  notify(result, true);
}

void ZrProxyQueryListener::handleReopening() {
  ZrRemoteQueryResult result(ZrRemoteQueryResult::kReopening);
  notify(result, false);
}

void ZrProxyQueryListener::handleError() {
  // Logged before the guard: the channel's own logger is kept, the channel
  // may be gone.
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"received asyncronous error");
  ZrRemoteQueryResult result(ZrRemoteQueryResult::kError);
  notify(result, true);
}

void ZrProxyQueryListener::notify(ZrRemoteQueryResult& result, bool closesExecuted) {
  const Guard guard = m_holder->acquire();
  if (!guard) return;
  // fetch_add returns the old count, hence the + 1. If the limit were 4, results one to three
  // would stay buffered and the fourth would flush and reset the count.
  const bool flush = m_completed || closesExecuted || m_unwritten.fetch_add(1) + 1 >= kCatchUpResultsPerWrite;
  if (flush) m_unwritten = 0;
  relayResult(result, flush);
  if (!m_executed || !closesExecuted) return;
  // An executed query ends with its last result: its cursor closes as a
  // "CloseQuery" from the peer would close it.
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG2, L"updates complete mbexec");
  // An otherwise empty query that carries the id to the close task. Closing right here would wait
  // for the very notification this runs in, so it goes through the scheduler; if that is gone,
  // shutdown() closes the cursor.
  auto closer = std::make_unique<ZrQuery>();
  closer->setId(m_queryId);
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG2, L"updates complete set ID");
  m_server.schedule(std::make_unique<ZrVRSCloseQueryTask>(m_server, std::move(closer)));
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG2, L"finished with m_bexec if");
}

void ZrProxyQueryListener::relayResult(ZrRemoteQueryResult& result, bool flush) {
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG2,
         L"RELAYING QUERY RESULT to query ID " << m_queryId << L"VRS id:" << m_serialNumber);
  m_server.sendAnswer(zr_relay::kQueryResult, result, static_cast<int32_t>(m_queryId), flush);
}
