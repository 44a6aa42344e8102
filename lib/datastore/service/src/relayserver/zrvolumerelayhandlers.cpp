/*
 * Turns parsed requests into tasks and schedules them, leaving the datastore work itself to the
 * tasks. Except when closing a query, a request passes admit, which takes a guard on the channel
 * and checks the volume; the guard lives in onRequest and is still held when the task is
 * scheduled. Search requests also have their data loaded before that, and a failed load is
 * answered at once. The handlers change no state of their own, so one request does not affect the
 * next.
 */
#include "zrvolumerelayhandlers.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "message/zrmessageheader.h"
#include "record/zrrecord.h"
#include "relay/zrrelaymessagetypes.h"
#include "relayserver/zrvrsquerytasks.h"
#include "relayserver/zrvrsrecordtasks.h"
#include "relayserver/zrvrssearchtasks.h"
#include "search/zrsearchresult.h"
#include "searchdata/zrsearchquerydata.h"
#include "searchdata/zrsearchuserresult.h"

namespace zr_relay_handlers {
namespace {

using Guard = ZrMessageChannelExistsStatusHolder::Guard;

// The guard and the volume check of the intake; false when the request is
// dropped (the channel is gone, or another volume was named).
// The search data of a search request; false, the peer answered with a
// "Server error." result of the answer's type, when its record does not
// load.
template <class Result>
bool loadSearchData(ZrVolumeRelayServer& server, const ZrRecord& record, const wchar_t* answerType, int32_t msgId,
                    ZrSearchQueryData& data) {
  // Only a ZrException becomes an answer; any other exception leaves the function. After a false
  // result, data must not be used, as load may have stopped halfway.
  try {
    data.load(record);
    return true;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(server.log(), ZR_LOG_ERROR, L"search request " << msgId << L" with unreadable data: " << e.text());
  }
  // Result and answerType have to fit together: ZrSearchResult goes with kSearchResult,
  // ZrSearchUserResult with kUserSearchResult. The compiler does not check the pair.
  Result failure(0);
  failure.setErr(L"Server error.");
  server.sendAnswer(answerType, failure, msgId);
  return false;
}

// The guard is an out parameter because it has to outlive this call: it belongs to the caller's
// onRequest and is released when that returns. A request on a vanished channel is dropped
// silently, while a wrong volume is passed to volumeValidationFailed with the guard still held.
bool admit(ZrVolumeRelayServer& server, Guard& guard, uint32_t volumeId, ZrConnection* connection) {
  guard = server.getStatusHolder()->acquire();
  if (!guard) return false;
  if (ZrVolumeRelayServer::isLocalVolume(volumeId)) return true;
  server.volumeValidationFailed(connection, volumeId);
  return false;
}

}  // namespace

// ---- Queries ----

void QueryHandler::onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrQueryMsg> request,
                             ZrConnection* connection) {
  Guard guard;
  if (!admit(m_server, guard, request->getVolumeId(), connection)) return;
  // Takes only the query out of the message; the auth token is still read from the request below.
  std::unique_ptr<ZrQuery> query = request->releaseQuery();
  if (!query) {
    // Nothing to run: the peer hears so at once.
    ZR_LOG_LOC(m_server.log(), ZR_LOG_ERROR, header.m_strType << L" request " << header.m_msgID << L" without a query");
    m_server.sendStatus(header.m_strType, header.m_msgID, zr_handler::kParseFailedStatus, L"No query in message body",
                        connection);
    return;
  }
  // The query is known by its request's message id from here on. The cast makes the id unsigned,
  // so -1 would become 4294967295.
  query->setId(static_cast<uint32_t>(header.m_msgID));
  // The mode is kept as a plain int, as the class's header does not include the query tasks, and
  // turns into a Mode only here. The number given to the constructor must therefore be a value of
  // that type.
  m_server.schedule(std::make_unique<ZrVRSQueryTask>(m_server, std::move(query), request->getAuthToken(),
                                                     static_cast<ZrVRSQueryTask::Mode>(m_mode)));
}

CloseQueryHandler::CloseQueryHandler(ZrVolumeRelayServer& server) : RelayHandler(zr_relay::kCloseQuery, server) {}

void CloseQueryHandler::onRequest(const ZrMessageHeader& /*header*/, std::unique_ptr<ZrQuery> request,
                                  ZrConnection* /*connection*/) {
  // The body is a bare query, with no volume id passed on for checking, so the guard is taken
  // directly instead of through admit. The task gets the query alone, without the message id.
  const Guard guard = m_server.getStatusHolder()->acquire();
  if (!guard) return;
  m_server.schedule(std::make_unique<ZrVRSCloseQueryTask>(m_server, std::move(request)));
}

// ---- Records ----

GetObjectHandler::GetObjectHandler(ZrVolumeRelayServer& server) : RelayHandler(zr_relay::kGetObject, server) {}

void GetObjectHandler::onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrPathMsg> request,
                                 ZrConnection* connection) {
  // Traced before admit, so the log also shows requests that are then dropped.
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG2, L"ZrGetObjectRequestHdlr path " << request->getPath());
  Guard guard;
  if (!admit(m_server, guard, request->getVolumeId(), connection)) return;
  m_server.schedule(
      std::make_unique<ZrVRSGetObjTask>(m_server, header.m_msgID, request->getPath(), request->getAuthToken()));
}

SaveObjectHandler::SaveObjectHandler(ZrVolumeRelayServer& server) : RelayHandler(zr_relay::kSaveObject, server) {}

void SaveObjectHandler::onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrDatastoreMsg> request,
                                  ZrConnection* connection) {
  // The record is taken out and tested before any guard is acquired. The message itself stays
  // usable and still supplies the volume id, token and flags further down.
  std::unique_ptr<ZrRecord> record = request->releaseRecord();
  if (!record) {
    ZR_LOG_LOC(m_server.log(), ZR_LOG_ERROR, L"ZrSaveObjectRequestHdlr::recv - NULL record");
    return;
  }
  Guard guard;
  if (!admit(m_server, guard, request->getVolumeId(), connection)) return;
  // The level is tested first so that the path is read from the record only when it will be
  // logged.
  if (m_server.log()->isEnabled(ZR_LOG_DEBUG2)) {
    bool ok = false;
    const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(*record, ok);
    ZR_LOG(m_server.log(), ZR_LOG_DEBUG2,
           L"ZrDsRelayListener::recv " << path << L" sync flags = " << request->getFlags());
  }
  // The record moves into the task here, so anything that reads it, like the trace above, has to
  // come earlier.
  m_server.schedule(std::make_unique<ZrVRSaveObjTask>(m_server, header.m_msgID, std::move(record),
                                                      request->getAuthToken(), request->getFlags()));
}

RemoveObjectHandler::RemoveObjectHandler(ZrVolumeRelayServer& server) : RelayHandler(zr_relay::kRemoveObject, server) {}

void RemoveObjectHandler::onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrPathMsg> request,
                                    ZrConnection* connection) {
  Guard guard;
  if (!admit(m_server, guard, request->getVolumeId(), connection)) return;
  // Unlike the trace for reading an object, this one follows admit, so a removal shows up only if
  // it goes on to be scheduled.
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG2,
         L"ZrRmvObjectRequestHdlr path " << request->getPath() << L" sync flags = " << request->getFlags() << L" by "
                                         << request->getAuthToken().toString());
  // Sync flags and deletion flags are separate values of the message and are passed on in this
  // order.
  m_server.schedule(std::make_unique<ZrVRSRmvObjTask>(m_server, header.m_msgID, request->getPath(),
                                                      request->getAuthToken(), request->getFlags(),
                                                      request->getDeletionFlags()));
}

IncrCounterHandler::IncrCounterHandler(ZrVolumeRelayServer& server) : RelayHandler(zr_relay::kIncrCounter, server) {}

void IncrCounterHandler::onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrCounterMsg> request,
                                   ZrConnection* connection) {
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG2,
         L"ZrIncrCounterRequestHdlr path=" << request->getPath() << L" initVal=" << request->getInitialValue()
                                           << L" incrAmnt=" << request->getIncrement());
  Guard guard;
  if (!admit(m_server, guard, request->getVolumeId(), connection)) return;
  // The whole message goes to the task, so the request must not be used after this line; the trace
  // and the volume check have to precede it.
  m_server.schedule(std::make_unique<ZrVRSIncrCounterTask>(m_server, header.m_msgID, std::move(request)));
}

IncrCounterIfEqualHandler::IncrCounterIfEqualHandler(ZrVolumeRelayServer& server)
    : RelayHandler(zr_relay::kIncrCounterIfEqual, server) {}

void IncrCounterIfEqualHandler::onRequest(const ZrMessageHeader& header,
                                          std::unique_ptr<ZrIncrCounterIfEqualMsg> request, ZrConnection* connection) {
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG2,
         L"ZrIncrCounterIfEqualRequestHdlr path=" << request->getPath() << L" initVal=" << request->getInitialValue()
                                                  << L" ifEqualVal=" << request->getExpectedValue() << L" incrAmnt="
                                                  << request->getIncrement());
  Guard guard;
  if (!admit(m_server, guard, request->getVolumeId(), connection)) return;
  // As with the plain counter, the task takes over the message, including the expected value. No
  // comparison is made here.
  m_server.schedule(std::make_unique<ZrVRSIncrCounterIfEqualTask>(m_server, header.m_msgID, std::move(request)));
}

BucketChidHandler::BucketChidHandler(ZrVolumeRelayServer& server) : RelayHandler(zr_relay::kBucketChid, server) {}

void BucketChidHandler::onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrBucketChidMsg> request,
                                  ZrConnection* connection) {
  Guard guard;
  if (!admit(m_server, guard, request->getVolumeId(), connection)) return;
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG2, L"ZrBucketChidReqHdlr::recv. bucket: " << request->getBucket());
  // The task gets only the bucket and the token, so the message itself ends with this call.
  m_server.schedule(
      std::make_unique<ZrVRSBucketChidTask>(m_server, header.m_msgID, request->getBucket(), request->getAuthToken()));
}

// ---- Searches ----

FileFolderSearchQueryHandler::FileFolderSearchQueryHandler(ZrVolumeRelayServer& server)
    : RelayHandler(zr_relay::kSearchQuery, server) {}

void FileFolderSearchQueryHandler::onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrSearchQueryMsg> request,
                                             ZrConnection* connection) {
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG3, L"ZrFileFolderSearchQueryRequestHdlr::recv");
  Guard guard;
  if (!admit(m_server, guard, request->getVolumeId(), connection)) return;
  ZrSearchQueryData data;
  // Comes after admit, so a failure answer is sent while the guard on the channel is held, and no
  // data is loaded for a request that is dropped. The answer carries the result's type, not the
  // request's.
  if (!loadSearchData<ZrSearchResult>(m_server, request->getQueryData(), zr_relay::kSearchResult, header.m_msgID,
                                      data)) {
    return;
  }
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG3, L"ZrFileFolderSearchQueryRequestHdlr::recv adding task");
  m_server.schedule(std::make_unique<ZrVRSFileFolderSearchQueryTask>(m_server, data, header.m_msgID));
}

UserSearchQueryHandler::UserSearchQueryHandler(ZrVolumeRelayServer& server)
    : RelayHandler(zr_relay::kUserSearchQuery, server) {}

void UserSearchQueryHandler::onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrUserSearchQueryMsg> request,
                                       ZrConnection* connection) {
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG3, L"ZrUserSearchQueryRequestHdlr::recv");
  Guard guard;
  if (!admit(m_server, guard, request->getVolumeId(), connection)) return;
  ZrSearchQueryData data;
  // The same order as for the file and folder search, but a failure goes out as a user result, so
  // that the peer gets the type it would get from a search that ran.
  if (!loadSearchData<ZrSearchUserResult>(m_server, request->getQueryData(), zr_relay::kUserSearchResult,
                                          header.m_msgID, data)) {
    return;
  }
  ZR_LOG(m_server.log(), ZR_LOG_DEBUG3, L"ZrUserSearchQueryRequestHdlr::recv adding task");
  // Reached only with fully loaded data. The message id goes along with it, as the task needs it
  // to address its answer.
  m_server.schedule(std::make_unique<ZrVRSUserSearchQueryTask>(m_server, data, header.m_msgID));
}

}  // namespace zr_relay_handlers
