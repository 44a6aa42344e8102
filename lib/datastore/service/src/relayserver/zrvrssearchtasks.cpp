/*
 * Runs file, folder and user searches for a relay channel and sends their results back to the
 * client. Each task goes to the search thread pool, where it builds a session and a listener under
 * a channel guard, lets go of the guard and then runs the query. The listener takes a new guard
 * for every result before it touches the server. If the query cannot be issued, one result with an
 * error text is sent in place of the real ones. Both kinds of search follow the same steps and
 * differ in query, listener and message type.
 */
#include "relayserver/zrvrssearchtasks.h"

#include <utility>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "relay/zrrelaymessagetypes.h"
#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrvolumeserverthreadpool.h"
#include "search/zrsearchresult.h"
#include "searchdata/zrsearchuserresult.h"
#include "searchrequest/zrsearchquery.h"
#include "searchrequest/zrsearchuserquery.h"
#include "session/zrdatastoresession.h"

namespace {

ZrLogger* relaySearchLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.zrvolumerelaytask");
  return s_log;
}

using Guard = ZrMessageChannelExistsStatusHolder::Guard;

// The only error text the client gets; the text of a caught exception goes to the log.
constexpr wchar_t kServerError[] = L"Server error.";

// Shared by both result types. The caller keeps the result, which is only borrowed for the call.
template <class Result>
void relayResult(ZrVolumeRelayServer& server, const wchar_t* type, const wchar_t* what, int32_t msgId, Result& result) {
  ZR_LOG(relaySearchLog(), ZR_LOG_DEBUG3, what << msgId);
  server.sendAnswer(type, result, msgId);
}

void relaySearchResult(ZrVolumeRelayServer& server, int32_t msgId, ZrSearchResult& result) {
  relayResult(server, zr_relay::kSearchResult, L"RELAYING FILE/FOLDER SEARCH RESULT to listener. ID:", msgId, result);
}

void relayUserSearchResult(ZrVolumeRelayServer& server, int32_t msgId, ZrSearchUserResult& result) {
  relayResult(server, zr_relay::kUserSearchResult, L"RELAYING USER SEARCH RESULT to listener. ID:", msgId, result);
}

// A session of the channel's login, bound to the search data's bucket.
std::unique_ptr<ZrDatastoreSession> searchSession(ZrVolumeRelayServer& server, const ZrSearchQueryData& data) {
  std::unique_ptr<ZrDatastoreSession> session = server.openRequestSession(server.getChannelToken());
  // kNoBucket leaves the session on the bucket it was opened with.
  if (data.getWrkbkt() != ZrSearchQueryData::kNoBucket) session->setBucketId(data.getWrkbkt());
  return session;
}

}  // namespace

// Gives the bucket a search task is queued under. It is worked out with the channel's token,
// whereas searchSession() uses the bucket named in the data, and only if there is one.
int32_t zrRelaySearchBucket(const ZrSearchQueryData& data, const ZrAuthToken& token) {
  return data.getWorkingBucket(token);
}

// ---- File and folder searches ----

ZrVRSFileFolderSearchQueryTask::ZrVRSFileFolderSearchQueryTask(ZrVolumeRelayServer& server,
                                                               const ZrSearchQueryData& data, int32_t msgId)
    : ZrVolumeRelayTask(zrRelaySearchBucket(data, server.getChannelToken()), true,
                        ZrVolumeServerSearchThreadPool::instance(), server.getStatusHolder()),
      m_server(server),
      m_data(data),
      m_msgId(msgId) {}

ZrVRSFileFolderSearchQueryTask::~ZrVRSFileFolderSearchQueryTask() { cancelForDestruction(); }

void ZrVRSFileFolderSearchQueryTask::execute() {
  (void)executeFileFolderSearchQuery(m_server, m_data, m_msgId, getStatusHolder());
  (void)notifyFinished();
}

// The server is touched only under a guard; none is held while the search
// runs, so a closing channel does not wait for the cluster.
bool ZrVRSFileFolderSearchQueryTask::executeFileFolderSearchQuery(ZrVolumeRelayServer& server,
                                                                  const ZrSearchQueryData& data, int32_t msgId,
                                                                  const ZrMessageChannelExistsStatusHolderPtr& holder) {
  ZR_LOG(relaySearchLog(), ZR_LOG_DEBUG3, L"executeFileFolderSearchQuery. id:" << data.getId());
  // Stays false when anything below throws, so an exception and a false return from search() share
  // the failure path after the try block.
  bool issued = false;
  try {
    // Declared outside the guarded block so that both outlive the guard. The query is declared
    // after them and is thus destroyed first, while its session still exists.
    std::unique_ptr<ZrDatastoreSession> session;
    std::shared_ptr<ZrProxyFileFolderSearchResultListener> listener;
    {
      const Guard guard = holder->acquire();
      // The channel is gone and nobody waits for an answer, so this returns without the error
      // result or the log entry of a failed search.
      if (!guard) return false;
      session = searchSession(server, data);
      listener = std::make_shared<ZrProxyFileFolderSearchResultListener>(server, msgId, session.get());
    }
    ZrSearchQuery search(session.get(), listener, data);
    issued = search.search();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(relaySearchLog(), ZR_LOG_ERROR, L"executeFileFolderSearchQuery: " << e.text());
  }
  if (issued) {
    ZR_LOG(relaySearchLog(), ZR_LOG_DEBUG3, L"search query was successfully issued. id:" << data.getId());
    return true;
  }
  {
    // A new guard is needed because the channel may have closed during the search; in that case
    // the failure is only logged.
    const Guard guard = holder->acquire();
    if (guard) {
      // Carries the id of the query, as the client has to tell which of its searches failed.
      ZrSearchResult failure(data.getId());
      failure.setErr(kServerError);
      relaySearchResult(server, msgId, failure);
    }
  }
  ZR_LOG_LOC(relaySearchLog(), ZR_LOG_ERROR, L"search query was unsuccessful. id:" << data.getId());
  return false;
}

// The holder is fetched here, while the creating task still holds its guard. Later results can
// then check the channel through m_holder without touching m_server, which may no longer exist.
ZrProxyFileFolderSearchResultListener::ZrProxyFileFolderSearchResultListener(ZrVolumeRelayServer& server, int32_t msgId,
                                                                             ZrSearchSession* session)
    : ZrSearchResultListener(session), m_server(server), m_msgId(msgId), m_holder(server.getStatusHolder()) {}

ZrProxyFileFolderSearchResultListener::~ZrProxyFileFolderSearchResultListener() = default;

// Already on the listener's own group: the result is sent from here.
void ZrProxyFileFolderSearchResultListener::handleSearchResult(std::unique_ptr<ZrSearchResult> result) {
  const Guard guard = m_holder->acquire();
  if (guard) relaySearchResult(m_server, m_msgId, *result);
}

// ---- User searches ----

ZrVRSUserSearchQueryTask::ZrVRSUserSearchQueryTask(ZrVolumeRelayServer& server, const ZrSearchQueryData& data,
                                                   int32_t msgId)
    : ZrVolumeRelayTask(zrRelaySearchBucket(data, server.getChannelToken()), true,
                        ZrVolumeServerSearchThreadPool::instance(), server.getStatusHolder()),
      m_server(server),
      m_data(data),
      m_msgId(msgId) {}

ZrVRSUserSearchQueryTask::~ZrVRSUserSearchQueryTask() { cancelForDestruction(); }

// The outcome is ignored because the query function has already told the client about a failure;
// the task reports itself finished either way.
void ZrVRSUserSearchQueryTask::execute() {
  (void)executeUserSearchQuery(m_server, m_data, m_msgId, getStatusHolder());
  (void)notifyFinished();
}

// The server is touched only under a guard; none is held while the search
// runs, so a closing channel does not wait for the cluster.
bool ZrVRSUserSearchQueryTask::executeUserSearchQuery(ZrVolumeRelayServer& server, const ZrSearchQueryData& data,
                                                      int32_t msgId,
                                                      const ZrMessageChannelExistsStatusHolderPtr& holder) {
  ZR_LOG(relaySearchLog(), ZR_LOG_DEBUG3, L"executeUserSearchQuery. id:" << data.getId());
  // Set only by search() itself, so a session that cannot be opened also ends in the error result.
  bool issued = false;
  try {
    std::unique_ptr<ZrDatastoreSession> session;
    std::shared_ptr<ZrProxyUserSearchResultListener> listener;
    {
      const Guard guard = holder->acquire();
      // No error result here either: without the channel there is nowhere to send it.
      if (!guard) return false;
      session = searchSession(server, data);
      listener = std::make_shared<ZrProxyUserSearchResultListener>(server, msgId, session.get());
    }
    // The listener is handed over entirely and the local pointer is empty afterwards, so nothing
    // below may use it.
    ZrSearchUserQuery search(session.get(), std::move(listener), data);
    issued = search.search();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(relaySearchLog(), ZR_LOG_ERROR, L"executeUserSearchQuery: " << e.text());
  }
  if (issued) {
    ZR_LOG(relaySearchLog(), ZR_LOG_DEBUG3, L"user search query was successfully issued. id:" << data.getId());
    return true;
  }
  {
    const Guard guard = holder->acquire();
    // Tested again since the guard used for the set-up was released before the search began.
    if (guard) {
      ZrSearchUserResult failure(data.getId());
      failure.setErr(kServerError);
      relayUserSearchResult(server, msgId, failure);
    }
  }
  ZR_LOG_LOC(relaySearchLog(), ZR_LOG_ERROR, L"user search query was unsuccessful. id:" << data.getId());
  return false;
}

ZrProxyUserSearchResultListener::ZrProxyUserSearchResultListener(ZrVolumeRelayServer& server, int32_t msgId,
                                                                 ZrSearchSession* session)
    : ZrSearchUserResultListener(session), m_server(server), m_msgId(msgId), m_holder(server.getStatusHolder()) {}

ZrProxyUserSearchResultListener::~ZrProxyUserSearchResultListener() = default;

// Borrows the result for sending and frees it on return. When the channel has closed, the result
// is dropped without an answer.
void ZrProxyUserSearchResultListener::handleSearchResult(std::unique_ptr<ZrSearchUserResult> result) {
  const Guard guard = m_holder->acquire();
  if (guard) relayUserSearchResult(m_server, m_msgId, *result);
}
