/*
 * Carries datastore requests over a message channel to the volume's service and routes the answers
 * back. A request is built as a message, sent together with a response handler and known from then
 * on by its id, where 0 means the channel did not take it. Listener requests are answered by
 * posting to the listener; blocking ones lend the handler pointers to the caller's locals and
 * wait, then remove the handler before those locals go. Open queries stay in m_openQueries with a
 * shared state, so that a new connection can send them again and the results can be filtered for
 * repeats.
 */
#include "remotevolume/zrvolumerelayclient.h"

#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "object/zrobjectmanager.h"
#include "protocol/zrmessagehandler.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "relay/zrbucketchidmsg.h"
#include "relay/zrcountermsg.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrincrcounterifequalmsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrquerymsg.h"
#include "relay/zrrelaymessagetypes.h"
#include "relay/zrremotequeryresult.h"
#include "relay/zrschemamsg.h"
#include "relay/zrsearchquerymsg.h"
#include "relay/zrvolvalidatemessage.h"
#include "remotevolume/zrrelaywaiter.h"
#include "remotevolume/zrremotevolume.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "search/zrsearchresult.h"
#include "searchdata/zrsearchquerydata.h"
#include "searchdata/zrsearchuserresult.h"
#include "searchrequest/zrsearchquery.h"
#include "searchrequest/zrsearchresultlistener.h"
#include "searchrequest/zrsearchsession.h"
#include "searchrequest/zrsearchuserquery.h"
#include "searchrequest/zrsearchuserresultlistener.h"

namespace zr_relay_client {

ZrLogger* parserLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.messageparser");
  return s_log;
}

// The status this client reports for failures of its own: a refused send, a lost or closed
// channel, a timeout, or an answer without the value it should carry.
constexpr int32_t kRelayError = 3;

// Hands one query result to the query's notification of its type; the
// record and changes move with it.
void deliver(ZrVolumeRelayClient& client, ZrQuery& query, ZrRemoteQueryResult& result) {
  // The caller keeps the result object itself. Only the record and changes are taken out of it, so
  // its type can still be read after this returns, as ExecQueryHandler and ExecQueryAsyncHandler
  // do.
  ZR_LOG(client.log(), ZR_LOG_DEBUG2,
         L"invoking callback type " << result.getType() << L" chid " << result.getChangeId());
  switch (result.getType()) {
    case ZrRemoteQueryResult::kUpdate:
      query.handleUpdate(result.releaseRecord(), result.releaseChanges(), result.isMoreComing());
      break;
    case ZrRemoteQueryResult::kRemove:
      query.handleRemove(result.releaseRecord(), result.isMoreComing());
      break;
    case ZrRemoteQueryResult::kUpdatesComplete:
      query.updatesComplete();
      break;
    case ZrRemoteQueryResult::kAccessRevoked:
      query.handleAccessRevoked(result.getPath(), result.getChangeId(), result.isMoreComing());
      break;
    case ZrRemoteQueryResult::kAclUpdate:
      query.handleAclUpdate();
      break;
    case ZrRemoteQueryResult::kReopening:
      query.notifyReopening();
      break;
    case ZrRemoteQueryResult::kError:
      query.notifyError();
      break;
    case ZrRemoteQueryResult::kFailTestSpec:
      query.notifyFailTestSpec(result.releaseRecord(), result.releaseChanges());
      break;
    default:
      break;  // the count answer, or a type this side does not know
  }
}

// The types that an open query orders and filters by change id. The remaining types bypass the
// hold, the repeat check and the update of m_lastChangeId.
bool carriesChangeId(int32_t type) {
  return type == ZrRemoteQueryResult::kUpdate || type == ZrRemoteQueryResult::kRemove ||
         type == ZrRemoteQueryResult::kAccessRevoked;
}

// A response handler of the client: a failed or closed channel, and an
// answer that carries an error status instead of a body (the server could
// not serve the request), are one failure to it.
template <class Record>
class Handler : public ZrResponseHandlerT<ZrVolumeRelayClient, Record> {
 public:
  Handler(const wchar_t* type, ZrVolumeRelayClient* client)
      : ZrResponseHandlerT<ZrVolumeRelayClient, Record>(type, client) {}
  // The reconnecting flag makes no difference: the request counts as failed either way, and open
  // queries are sent again by reopenQueries rather than by their handler.
  void connectionLost(bool /*reconnecting*/) override { failed(); }
  void channelClosed() override { failed(); }
  void replyFailed(int32_t status, const std::wstring& text) override {
    ZR_LOG_LOC(client().log(), ZR_LOG_ERROR,
               L"request " << this->getType() << L" id " << this->getMessageId() << L" failed with status " << status
                           << L": " << text);
    failed();
    // removeSelf() deletes this object, so nothing may follow it. When a blocking requester was
    // woken by failed(), its own removal waits for the handler lock, which keeps this object alive
    // for the check on this line.
    if (!removedByRequester()) removeSelf();
  }

 protected:
  // Can run more than once for one request, for instance on a loss and then on a close, so an
  // override has to cope with a call after the request was answered.
  virtual void failed() = 0;
  // Whether a blocking requester removes the handler after its wait.
  virtual bool removedByRequester() const { return false; }
  ZrVolumeRelayClient& client() const { return *this->getChannel(); }
  // Deletes this handler: the last thing a handler does.
  void removeSelf() { client().removeResponseHandler(this->getMessageId()); }
};

// ---- Record and counter answers to a listener ----

// What an answer carries, as its listener takes it: the record itself, or
// the counter the record holds (none when it holds something else).
std::unique_ptr<ZrRecord> answerValue(ZrDatastoreMsg& answer, const ZrRecord*, int32_t&) {
  // The status stays as the service sent it: a successful answer without a record is passed on as
  // a null record with status 0, unlike the counter overload.
  return answer.releaseRecord();
}

// A record that does not load as a counter (the service's damaged record)
// is dropped here: thrown on, it would close the connection and fail every
// other request on it. A successful answer without its counter is a
// failure.
std::unique_ptr<ZrDatastoreCounter> answerValue(ZrDatastoreMsg& answer, const ZrDatastoreCounter*, int32_t& status) {
  std::unique_ptr<ZrDatastoreCounter> counter;
  if (const ZrRecord* record = answer.getRecord()) {
    try {
      std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(*record);
      if (auto* typed = dynamic_cast<ZrDatastoreCounter*>(object.get())) {
        // Ownership moves from the object pointer to the counter pointer, with nothing in between
        // that can throw. If the cast fails, the object is destroyed at the end of the block and
        // counter stays null.
        object.release();
        counter.reset(typed);
      }
    } catch (const ZrException& e) {
      ZR_LOG_LOC(parserLog(), ZR_LOG_ERROR, L"counter record did not load: " << e);
    }
  }
  // A status that already tells of a failure is kept: 7 without a counter stays 7, while 0 without
  // a counter becomes 3.
  if (counter == nullptr && status == 0) status = kRelayError;
  return counter;
}

// Answers one listener request. Value selects how the answer is unpacked, and the post function
// selects which completion the listener gets, so gets, saves, removes and both counter requests
// share this code. The listener is held as a plain pointer and has to outlive the request.
template <typename Value>
class AnswerHandler : public Handler<ZrDatastoreMsg> {
 public:
  using Post = void (*)(std::unique_ptr<Value>, int32_t, ZrDatastoreResponseListener*);
  AnswerHandler(const wchar_t* type, ZrVolumeRelayClient* client, ZrDatastoreResponseListener* listener, Post post)
      : Handler<ZrDatastoreMsg>(type, client), m_listener(listener), m_post(post) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrDatastoreMsg> answer, ZrConnection*) override {
    int32_t status = answer->getStatus();
    // The null pointer is only a tag whose type picks the answerValue overload; it is not
    // dereferenced. This stays a statement of its own because the call may change status, which
    // the next line passes on by value.
    std::unique_ptr<Value> value = answerValue(*answer, static_cast<const Value*>(nullptr), status);
    m_post(std::move(value), status, m_listener);
    this->removeSelf();
  }

 protected:
  // Posts without removing the handler, since replyFailed does the removal itself after this
  // returns.
  void failed() override { m_post(nullptr, kRelayError, m_listener); }

 private:
  ZrDatastoreResponseListener* const m_listener;
  const Post m_post;
};

using RecordAnswerHandler = AnswerHandler<ZrRecord>;
using CounterAnswerHandler = AnswerHandler<ZrDatastoreCounter>;

// The counterpart of BucketChidHandler for a listener. It keeps the bucket number because a
// failure has no answer to read it from, and the listener is told that bucket with change id 0.
class BucketChidAsyncHandler : public Handler<ZrBucketChidMsg> {
 public:
  BucketChidAsyncHandler(ZrVolumeRelayClient* client, ZrDatastoreResponseListener* listener, uint32_t bucket)
      : Handler(zr_relay::kBucketChid, client), m_listener(listener), m_bucket(bucket) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrBucketChidMsg> answer, ZrConnection*) override {
    ZrDatastoreResponseListener::postGetBucketChidResponse(m_listener, answer->getBucket(), answer->getChangeId());
    removeSelf();
  }

 protected:
  void failed() override { ZrDatastoreResponseListener::postGetBucketChidResponse(m_listener, m_bucket, 0); }

 private:
  ZrDatastoreResponseListener* const m_listener;
  const uint32_t m_bucket;
};

// ---- Blocking answers (the requester removes the handler after its wait) ----

class BucketChidHandler : public Handler<ZrBucketChidMsg> {
 public:
  BucketChidHandler(ZrVolumeRelayClient* client, int64_t* changeId, ZrRelayWaiter* waiter)
      : Handler(zr_relay::kBucketChid, client), m_changeId(changeId), m_waiter(waiter) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrBucketChidMsg> answer, ZrConnection*) override {
    *m_changeId = answer->getChangeId();
    // The change id has to be written before the countdown, as the woken caller returns it at
    // once.
    m_waiter->countDown();
  }

 protected:
  bool removedByRequester() const override { return true; }
  // Leaves the change id alone. It is still the 0 that relayBucketChid started with when no answer
  // came, and a failure after the answer does not wipe out the value received.
  void failed() override {
    ZR_LOG_LOC(client().log(), ZR_LOG_ERROR, L"ZrBucketChidResultHdlr::recv () - received channel error 1");
    m_waiter->countDown();
  }

 private:
  int64_t* const m_changeId;
  ZrRelayWaiter* const m_waiter;
};

// The answer of a blocking read, filled in on the input thread: the caller
// wakes straight from it, without a response task in between.
class BlockingGetHandler : public Handler<ZrDatastoreMsg> {
 public:
  BlockingGetHandler(ZrVolumeRelayClient* client, std::unique_ptr<ZrRecord>* record, int32_t* status,
                     ZrRelayWaiter* waiter)
      : Handler(zr_relay::kGetObject, client), m_record(record), m_status(status), m_waiter(waiter) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrDatastoreMsg> answer, ZrConnection*) override {
    *m_record = answer->releaseRecord();
    *m_status = answer->getStatus();
    // Record and status are both stored before the count drops. The pointers lead to locals of
    // relayGet, which stay valid because relayGet removes this handler before it returns.
    m_waiter->countDown();
  }

 protected:
  bool removedByRequester() const override { return true; }
  // A loss or close told after the answer (before the woken caller removed
  // this handler) leaves the answer as it came.
  void failed() override {
    // The count starts at 1, so 0 or less means that an answer or an earlier failure has been
    // stored already.
    if (m_waiter->getCount() <= 0) return;
    m_record->reset();
    *m_status = kRelayError;
    m_waiter->countDown();
  }

 private:
  std::unique_ptr<ZrRecord>* const m_record;
  int32_t* const m_status;
  ZrRelayWaiter* const m_waiter;
};

// Fills in the status and count for relayResultCount. On a failure only the status is written, so
// the count keeps the kNoCount it was set to by the requester.
class ResultCountHandler : public Handler<ZrRemoteQueryResult> {
 public:
  ResultCountHandler(ZrVolumeRelayClient* client, int32_t* status, uint32_t* count, ZrRelayWaiter* waiter)
      : Handler(zr_relay::kQueryResultCount, client), m_status(status), m_count(count), m_waiter(waiter) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrRemoteQueryResult> answer, ZrConnection*) override {
    *m_status = answer->getStatus();
    *m_count = static_cast<uint32_t>(answer->getResultCount());
    m_waiter->countDown();
  }

 protected:
  bool removedByRequester() const override { return true; }
  // As a blocking read: a failure after the answer changes nothing.
  void failed() override {
    if (m_waiter->getCount() <= 0) return;
    *m_status = kRelayError;
    m_waiter->countDown();
  }

 private:
  int32_t* const m_status;
  uint32_t* const m_count;
  ZrRelayWaiter* const m_waiter;
};

// ---- Query results ----

class QueryHandler : public Handler<ZrRemoteQueryResult> {
 public:
  QueryHandler(ZrVolumeRelayClient* client, ZrQuery* query) : Handler(zr_relay::kQueryResult, client), m_query(query) {}

 protected:
  void failed() override { m_query->notifyError(); }
  // The caller's own query, not the copy that went into the message: results and errors reach the
  // object the caller holds. It must stay alive until this handler is removed.
  ZrQuery* const m_query;
};

// Serves a blocking execute: results are delivered to the query on the thread that receives them
// while the requester waits, and the final one lets the requester go.
class ExecQueryHandler : public QueryHandler {
 public:
  ExecQueryHandler(ZrVolumeRelayClient* client, ZrQuery* query, ZrRelayWaiter* waiter)
      : QueryHandler(client, query), m_waiter(waiter) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrRemoteQueryResult> result, ZrConnection*) override {
    deliver(client(), *m_query, *result);
    const int32_t type = result->getType();
    // Counted down after the delivery, so relayExecute cannot return before the query has heard
    // its completion or error. Other result types leave the caller waiting for more.
    if (type == ZrRemoteQueryResult::kUpdatesComplete || type == ZrRemoteQueryResult::kError) m_waiter->countDown();
  }

 protected:
  bool removedByRequester() const override { return true; }
  void failed() override {
    // The query is told first and the waiter released second; relayExecute relies on this when it
    // returns 0 for a failed channel.
    QueryHandler::failed();
    m_waiter->countDown();
  }

 private:
  ZrRelayWaiter* const m_waiter;
};

class ExecQueryAsyncHandler : public QueryHandler {
 public:
  using QueryHandler::QueryHandler;
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrRemoteQueryResult> result, ZrConnection*) override {
    deliver(client(), *m_query, *result);
    // The completion is the last result of an execute, so the handler can go. Being deleted by
    // this call, it must not touch a member afterwards.
    if (result->getType() == ZrRemoteQueryResult::kUpdatesComplete) removeSelf();
  }
  void channelClosed() override {
    ZR_LOG(client().log(), ZR_LOG_INFO, L"ZrExecQueryAsyncResponseHdlr::notifyChannelClosing.");
    QueryHandler::channelClosed();
  }
};

// The handler of one OpenQuery: filters the results through the query's
// state (see the file comment of the client) before delivering them.
class OpenQueryHandler : public QueryHandler {
 public:
  // The base class is initialised before m_state, so state->query() is read while the state
  // pointer is still held by the parameter; the move comes after it.
  OpenQueryHandler(ZrVolumeRelayClient* client, std::shared_ptr<ZrRelayOpenQueryState> state)
      : QueryHandler(client, state->query()), m_state(std::move(state)) {}

  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrRemoteQueryResult> result, ZrConnection*) override {
    const int32_t type = result->getType();
    // What is to be delivered is only collected under the state lock, in now or replay, and handed
    // to the query after the lock is released. A query callback therefore runs without holding it.
    std::unique_ptr<ZrRemoteQueryResult> now;
    std::map<ZrChangeId, std::unique_ptr<ZrRemoteQueryResult>> replay;
    {
      ZrMutexLock stateLock(m_state->m_lock);
      // relayClose sets this flag under the same lock, so a result that gets here after the close
      // is dropped. One that had passed the check before is waited for by relayClose when it
      // removes the handler.
      if (m_state->m_closed) return;
      // Read before the completion branch sets the flags, so a completion is judged by the state
      // in which it arrived.
      const bool restarting = m_state->isRestarting();
      if (carriesChangeId(type)) {
        const ZrChangeId changeId = result->getChangeId();
        if (restarting) {
          // A catch-up result older than what was asked for was delivered
          // before the reconnection.
          if (changeId < m_state->m_minChangeId) return;
          // A held result does not raise m_lastChangeId yet. With 41 as the last one delivered,
          // results 42 and 43 are held and the mark stays at 41, so a second loss makes the next
          // request start from 42 again.
          ZR_LOG(parserLog(), ZR_LOG_DEBUG3, L"restarting opened query, saving result with chid " << changeId);
          // The first result of a change id is kept, a repeat dropped.
          m_held.emplace(changeId, std::move(result));
          return;
        }
        // A change that came in the catch-up may come again live (it was
        // made while the query reopened): delivered once.
        if (m_replayed.erase(changeId) != 0) return;
        // The mark only rises. A live result with a lower change id is still delivered but does
        // not pull the restart point back.
        if (changeId > m_state->m_lastChangeId) m_state->m_lastChangeId = changeId;
        now = std::move(result);
      } else if (type == ZrRemoteQueryResult::kUpdatesComplete) {
        const bool completedBefore = m_state->m_completedOnce;
        m_state->m_completedSinceOpen = true;
        m_state->m_completedOnce = true;
        if (restarting) {
          // The catch-up's own completion is not delivered; its held
          // results are, and count as delivered from now on (a result held
          // when the connection drops again is asked for again).
          replay.swap(m_held);
          // The ids are noted before the lock is released and the results delivered, so the set is
          // complete by the time a live repeat is looked at.
          for (const auto& entry : replay) m_replayed.insert(entry.first);
          // The map is sorted by change id, so its last entry is the highest one replayed. An
          // empty catch-up leaves the mark as it was.
          if (!replay.empty() && replay.rbegin()->first > m_state->m_lastChangeId) {
            m_state->m_lastChangeId = replay.rbegin()->first;
          }
        } else if (!completedBefore) {
          // The query hears of one completion only. If the connection dropped before the first
          // completion, the request is sent again and this one is still delivered.
          now = std::move(result);
        }
      } else if (type == ZrRemoteQueryResult::kAclUpdate || type == ZrRemoteQueryResult::kReopening ||
                 type == ZrRemoteQueryResult::kError || type == ZrRemoteQueryResult::kFailTestSpec) {
        // These notices have no change id and are passed on at once, even while results are being
        // held. Any type not named in this chain leaves now empty and is dropped.
        now = std::move(result);
      }
    }
    for (auto& [changeId, held] : replay) {
      ZR_LOG(parserLog(), ZR_LOG_DEBUG3, L"re-opened query, replaying result with chid " << changeId);
      deliver(client(), *m_query, *held);
    }
    // At most one of replay and now is filled for a single message, so the order of the two
    // deliveries does not matter.
    if (now) deliver(client(), *m_query, *now);
  }

 private:
  std::shared_ptr<ZrRelayOpenQueryState> m_state;
  // Results held while the query restarts, by change id (ascending). Only
  // touched on the input thread, under the channel's handler lock.
  std::map<ZrChangeId, std::unique_ptr<ZrRemoteQueryResult>> m_held;
  // The change ids replayed from the catch-up that no live result has
  // repeated yet (the same thread and lock).
  std::set<ZrChangeId> m_replayed;
};

// ---- Search answers ----

// The channel's failures as a search's answer: an empty result with the
// reason, which the listener hears like any other.
constexpr wchar_t kChannelErrorText[] = L"Channel error ";
constexpr wchar_t kChannelClosingText[] = L"channel closing";

// Shared by the file/folder search and the user search. Success and failure alike end as a Result
// handed to the listener, which can tell them apart by the error text.
template <class Result, class Listener>
class SearchAnswerHandler : public Handler<Result> {
 public:
  SearchAnswerHandler(const wchar_t* type, ZrVolumeRelayClient* client, std::weak_ptr<Listener> listener,
                      const wchar_t* invokingText, const wchar_t* closingText)
      : Handler<Result>(type, client),
        m_listener(std::move(listener)),
        m_invokingText(invokingText),
        m_closingText(closingText) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<Result> answer, ZrConnection*) override {
    // Logged before the move, since the answer is gone afterwards. An empty error text is logged
    // as 1, an answer with an error as 0.
    ZR_LOG(this->client().log(), ZR_LOG_DEBUG2, m_invokingText << (answer->getErr().empty() ? 1 : 0));
    handOver(std::move(answer));
    this->removeSelf();
  }
  // Replaces the base class's handling to give a loss its own text, "Channel error 1", where a
  // failed reply gives "Channel error 3". A loss followed by a close is heard as "Channel error 1"
  // alone.
  void connectionLost(bool /*reconnecting*/) override { answerFailure(kChannelErrorText + std::to_wstring(1)); }
  void channelClosed() override {
    ZR_LOG(this->client().log(), ZR_LOG_INFO, m_closingText);
    answerFailure(kChannelClosingText);
  }

 protected:
  void failed() override { answerFailure(kChannelErrorText + std::to_wstring(kRelayError)); }

 private:
  void answerFailure(const std::wstring& text) {
    if (m_answered) return;
    auto result = std::make_unique<Result>();
    result->setErr(text);
    handOver(std::move(result));
  }
  void handOver(std::unique_ptr<Result> result) {
    // Set even when the listener no longer exists, as the answer is used up in either case.
    m_answered = true;
    // The listener is held weakly, so an outstanding search does not keep it alive. The lock()
    // result keeps it alive for the length of the post, and an answer for a listener that is gone
    // is dropped.
    if (const std::shared_ptr<Listener> listener = m_listener.lock()) listener->postResult(std::move(result));
  }

  const std::weak_ptr<Listener> m_listener;
  const wchar_t* const m_invokingText;
  const wchar_t* const m_closingText;
  // One answer at most: a channel that fails and then closes is heard once.
  bool m_answered = false;
};

// The record form of the request's data, as the relay carries it.
ZrRecord searchDataRecord(const ZrSearchQueryData& data) {
  // save() works on a private copy, so the caller's data stays untouched by whatever save() does
  // to its object.
  ZrSearchQueryData copy(data);
  ZrRecord record;
  copy.save(record);
  return record;
}

using FileFolderSearchHandler = SearchAnswerHandler<ZrSearchResult, ZrSearchResultListener>;
using UserSearchHandler = SearchAnswerHandler<ZrSearchUserResult, ZrSearchUserResultListener>;

// ---- The service's own requests ----

class DevSchemaHandler : public ZrRequestHandlerT<ZrVolumeRelayClient, ZrSchemaMsg> {
 public:
  // Registered for the client's lifetime rather than for one request: the service sends its schema
  // version by itself.
  explicit DevSchemaHandler(ZrVolumeRelayClient* client)
      : ZrRequestHandlerT<ZrVolumeRelayClient, ZrSchemaMsg>(zr_relay::kDevSchema, client) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrSchemaMsg> schema, ZrConnection*) override {
    const uint32_t version = schema->getSchemaVersion();
    // Only an exact match is accepted; a newer service is refused just like an older one.
    if (version == zr_relay::kSchemaVersion) return;
    std::wostringstream text;
    text << L"remote volume schema " << version << L" not compatible with app schema " << zr_relay::kSchemaVersion
         << L" - check that both client and server sources are up-to-date, all binaries are compiled, and re-start";
    ZR_LOG_LOC(getChannel()->log(), ZR_LOG_ERROR, text.str());
    getChannel()->volume().refuseService(text.str());
  }
};

// The arrival of this message is itself the bad news: the two volume ids are not compared here,
// only put into the text with which the volume refuses service.
class VolValidateHandler : public ZrRequestHandlerT<ZrVolumeRelayClient, ZrVolValidateMessage> {
 public:
  explicit VolValidateHandler(ZrVolumeRelayClient* client)
      : ZrRequestHandlerT<ZrVolumeRelayClient, ZrVolValidateMessage>(zr_relay::kVolumeValidation, client) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrVolValidateMessage> message, ZrConnection*) override {
    std::wostringstream text;
    text << L"Attempt to connect to incorrect volume: looking for volume '" << message->getRequestedVolumeId()
         << L"', actual connection to volume '" << message->getVolumeId() << L"'. Client will now abort.";
    ZR_LOG_LOC(getChannel()->log(), ZR_LOG_ERROR, text.str());
    getChannel()->volume().refuseService(text.str());
  }
};

// This and the four functions after it give each kind of request a refusal of the same shape, a
// function of the listener alone. sendListenerRequest can then take them as one parameter although
// the post functions differ in their value type.
void refusedGet(ZrDatastoreResponseListener* listener) {
  ZrDatastoreResponseListener::postGetResponse(nullptr, kRelayError, listener);
}
void refusedSave(ZrDatastoreResponseListener* listener) {
  ZrDatastoreResponseListener::postSaveResponse(nullptr, kRelayError, listener);
}
void refusedRemove(ZrDatastoreResponseListener* listener) {
  ZrDatastoreResponseListener::postRemoveResponse(nullptr, kRelayError, listener);
}
void refusedIncr(ZrDatastoreResponseListener* listener) {
  ZrDatastoreResponseListener::postIncrResponse(nullptr, kRelayError, listener);
}
void refusedIncrIfEqual(ZrDatastoreResponseListener* listener) {
  ZrDatastoreResponseListener::postIncrCounterIfEqualResponse(nullptr, kRelayError, listener);
}

}  // namespace zr_relay_client

using namespace zr_relay_client;  // NOLINT(google-build-using-namespace): this file's own helpers

// Keeps a reference to the volume, which therefore has to outlive the client. The two request
// handlers are owned here and registered by plain pointer once the members exist.
ZrVolumeRelayClient::ZrVolumeRelayClient(ZrRemoteVolume& volume, ZrChannelHost* host)
    : ZrMessageChannel(host),
      m_volume(volume),
      m_log(zrGetLogger(L"datastore.volumerelayclient")),
      m_devSchemaHandler(std::make_unique<DevSchemaHandler>(this)),
      m_volValidateHandler(std::make_unique<VolValidateHandler>(this)) {
  setName(kName);
  registerRequestHandler(m_devSchemaHandler.get());
  registerRequestHandler(m_volValidateHandler.get());
}

ZrVolumeRelayClient::~ZrVolumeRelayClient() {
  // Pending handlers hear the close while this object is still whole.
  close(nullptr, true);
  {
    // Drops the client's share of the query states. The queries themselves belong to their callers
    // and are not deleted.
    ZrMutexLock lock(m_lock);
    m_openQueries.clear();
  }
  // Must come before the members are destroyed: the channel knows these handlers only by pointer,
  // and the unique_ptr members delete them right after this body.
  removeRequestHandler(m_devSchemaHandler.get());
  removeRequestHandler(m_volValidateHandler.get());
}

std::wstring ZrVolumeRelayClient::getTypeName() const { return zr_relay::kServerChannelType; }

void ZrVolumeRelayClient::notifyConnectionClose() {
  m_volume.scheduleChannelStatus(*this, false);
  ZrMessageChannel::notifyConnectionClose();
}

void ZrVolumeRelayClient::channelOpened(ZrConnection* connection) {
  m_volume.scheduleChannelStatus(*this, true);
  ZrMessageChannel::channelOpened(connection);
  // The base class call comes first because it settles the channel's state. If that leaves the
  // channel anything but open, the queries stay in the table untouched.
  if (getState() == CHANSTATE_OPEN) reopenQueries();
}

size_t ZrVolumeRelayClient::openQueryCount() {
  ZrMutexLock lock(m_lock);
  return m_openQueries.size();
}

// ---- Record and counter requests ----

void ZrVolumeRelayClient::sendListenerRequest(std::unique_ptr<ZrMessage> message,
                                              std::unique_ptr<ZrResponseHandler> handler, const ZrAuthToken& token,
                                              ZrDatastoreResponseListener* listener,
                                              void (*refused)(ZrDatastoreResponseListener*)) {
  const int32_t id = sendRequest(std::move(message), std::move(handler), nullptr, true);
  if (id == 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"channel closed: request answered with status " << kRelayError);
    // The refusal reaches the listener as a posted answer, so a caller has one way to learn the
    // outcome and needs no return value.
    refused(listener);
    return;
  }
  if (listener != nullptr) {
    listener->setRequestId(static_cast<uint32_t>(id));
    listener->setSessionKey(token.getSessionKey());
    // A volume that was set on the listener beforehand is kept; this one is entered only where
    // none is set.
    if (listener->getPendingVolume() == nullptr) listener->setPendingVolume(&m_volume);
  }
}

void ZrVolumeRelayClient::relayGet(const ZrAuthToken& token, const ZrDsId& path,
                                   ZrDatastoreResponseListener* listener) {
  ZrPathMsg body(token, path, 0, 0, m_volume.getVolumeId());
  sendListenerRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kGetObject, 0, 0),
                      std::make_unique<RecordAnswerHandler>(zr_relay::kGetObject, this, listener,
                                                            &ZrDatastoreResponseListener::postGetResponse),
                      token, listener, &refusedGet);
}

// The blocking form. It returns the service's status, or kRelayError when the channel refuses or
// fails the request or the limit runs out; out is null in those cases.
int32_t ZrVolumeRelayClient::relayGet(const ZrAuthToken& token, const ZrDsId& path, std::unique_ptr<ZrRecord>& out,
                                      std::chrono::milliseconds limit) {
  ZrPathMsg body(token, path, 0, 0, m_volume.getVolumeId());
  std::unique_ptr<ZrRecord> record;
  int32_t status = kRelayError;
  ZrRelayWaiter waiter(1);
  const int32_t id = sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kGetObject, 0, 0),
                                 std::make_unique<BlockingGetHandler>(this, &record, &status, &waiter), nullptr, true);
  // Cleared before the first return, so a record the caller passed in from an earlier read cannot
  // be taken for this one's result.
  out.reset();
  if (id == 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"channel closed: request answered with status " << kRelayError);
    return kRelayError;
  }
  // record, status and waiter are locals that the handler writes through pointers, so each path
  // after a successful send has to remove the handler before returning.
  const bool done = waiter.waitFor(limit);
  // Under the handler lock: a handler running now finishes first, and a
  // late answer finds none.
  removeResponseHandler(id);
  if (!done) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"blocking getRecord timed out after " << limit.count() << L" ms");
    return kRelayError;
  }
  // Reached only after the handler has been removed, so nothing else writes to record or status
  // any more.
  out = std::move(record);
  return status;
}

void ZrVolumeRelayClient::relaySave(const ZrAuthToken& token, const ZrRecord& record,
                                    ZrDatastoreResponseListener* listener, uint32_t flags) {
  ZrDatastoreMsg body(token, &record, flags, m_volume.getVolumeId());
  sendListenerRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kSaveObject, 0, 0),
                      std::make_unique<RecordAnswerHandler>(zr_relay::kSaveObject, this, listener,
                                                            &ZrDatastoreResponseListener::postSaveResponse),
                      token, listener, &refusedSave);
}

void ZrVolumeRelayClient::relayRemove(const ZrAuthToken& token, const ZrDsId& path,
                                      ZrDatastoreResponseListener* listener, uint32_t flags, uint32_t deletionFlags) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"relayRemove " << path.getPath() << L" by " << token.toString());
  ZrPathMsg body(token, path, flags, deletionFlags, m_volume.getVolumeId());
  sendListenerRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kRemoveObject, 0, 0),
                      std::make_unique<RecordAnswerHandler>(zr_relay::kRemoveObject, this, listener,
                                                            &ZrDatastoreResponseListener::postRemoveResponse),
                      token, listener, &refusedRemove);
}

// The service answers with a record, which CounterAnswerHandler turns into a counter. An answer
// with status 0 whose record does not load as one reaches the listener as kRelayError.
void ZrVolumeRelayClient::relayIncrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                           int64_t increment, ZrDatastoreResponseListener* listener) {
  ZrCounterMsg body(token, path, initialValue, increment, m_volume.getVolumeId());
  sendListenerRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kIncrCounter, 0, 0),
                      std::make_unique<CounterAnswerHandler>(zr_relay::kIncrCounter, this, listener,
                                                             &ZrDatastoreResponseListener::postIncrResponse),
                      token, listener, &refusedIncr);
}

void ZrVolumeRelayClient::relayIncrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                                  int64_t expectedValue, int64_t increment,
                                                  ZrDatastoreResponseListener* listener) {
  ZrIncrCounterIfEqualMsg body(token, path, initialValue, expectedValue, increment, m_volume.getVolumeId());
  sendListenerRequest(
      std::make_unique<ZrMessage>(*this, body, zr_relay::kIncrCounterIfEqual, 0, 0),
      std::make_unique<CounterAnswerHandler>(zr_relay::kIncrCounterIfEqual, this, listener,
                                             &ZrDatastoreResponseListener::postIncrCounterIfEqualResponse),
      token, listener, &refusedIncrIfEqual);
}

// Returns 0 for a refused send, a failed channel and a timeout alike, so a caller cannot tell
// these apart from a change id of 0.
int64_t ZrVolumeRelayClient::relayBucketChid(const ZrAuthToken& token, uint32_t bucket,
                                             std::chrono::milliseconds limit) {
  ZrBucketChidMsg body(token, bucket, 0, 0);
  int64_t changeId = 0;
  ZrRelayWaiter waiter(1);
  const int32_t id = sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kBucketChid, 0, 0),
                                 std::make_unique<BucketChidHandler>(this, &changeId, &waiter), nullptr, true);
  if (id == 0) return 0;
  if (!waiter.waitFor(limit)) ZR_LOG(m_log, ZR_LOG_INFO, L"getBucketChangeId timed out. bucket id: " << bucket);
  // Under the handler lock: a handler running now finishes first, and a
  // late answer finds none.
  removeResponseHandler(id);
  // The count is read again after the removal instead of using the result of the wait: an answer
  // that came in just after the limit but before the removal is still returned.
  return waiter.getCount() <= 0 ? changeId : 0;
}

// Does not go through sendListenerRequest, because a refusal here has to name the bucket and that
// function's refusal callback takes only the listener. The bookkeeping on the listener is the
// same.
void ZrVolumeRelayClient::relayBucketChid(const ZrAuthToken& token, uint32_t bucket,
                                          ZrDatastoreResponseListener* listener) {
  ZrBucketChidMsg body(token, bucket, 0, m_volume.getVolumeId());
  const int32_t id = sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kBucketChid, 0, 0),
                                 std::make_unique<BucketChidAsyncHandler>(this, listener, bucket), nullptr, true);
  if (id == 0) {
    ZrDatastoreResponseListener::postGetBucketChidResponse(listener, bucket, 0);
    return;
  }
  if (listener != nullptr) {
    listener->setRequestId(static_cast<uint32_t>(id));
    listener->setSessionKey(token.getSessionKey());
    if (listener->getPendingVolume() == nullptr) listener->setPendingVolume(&m_volume);
  }
}

// ---- Queries ----

int32_t ZrVolumeRelayClient::relayExecute(ZrQuery* query, const ZrAuthToken& token, std::chrono::milliseconds limit) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Relaying query execute: " << query->getPath().getPath());
  // The message gets a copy of the query, while the handler below gets the caller's query and
  // delivers to it.
  ZrQueryMsg body(std::make_unique<ZrQuery>(*query), token, m_volume.getVolumeId());
  ZrRelayWaiter waiter(1);
  const int32_t id = sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kExecuteQuery, 0, 0),
                                 std::make_unique<ExecQueryHandler>(this, query, &waiter), nullptr, true);
  if (id == 0) return kRelayError;
  const bool done = waiter.waitFor(limit);
  // Under the handler lock: a handler running now finishes first, and a
  // late result finds none.
  removeResponseHandler(id);
  // The query may have received some results before the limit ran out; they are not taken back.
  if (!done) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"executeQuery timed out after " << limit.count() << L" ms on " << query->getPath().getPath());
    return kRelayError;
  }
  // A failed channel has told the query itself (notifyError).
  return 0;
}

// Returns once the request is sent; results reach the query later. The handler holds the query by
// plain pointer, so it must live until its completion has arrived or relayStop has removed the
// handler.
int32_t ZrVolumeRelayClient::relayExecuteAsync(ZrQuery* query, const ZrAuthToken& token) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Relaying asynchronous query execute: " << query->getPath().getPath());
  ZrQueryMsg body(std::make_unique<ZrQuery>(*query), token, m_volume.getVolumeId());
  const int32_t id = sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kExecuteQuery, 0, 0),
                                 std::make_unique<ExecQueryAsyncHandler>(this, query), nullptr, true);
  // relayStop finds the handler by this id. A refused request leaves 0 in the query.
  query->setId(static_cast<uint32_t>(id));
  return id == 0 ? kRelayError : 0;
}

// Sends one open request, the first or a repeat, and returns its id. Both callers hold m_lock.
// Each call creates a new OpenQueryHandler, so held and replayed change ids never carry over from
// one request to the next.
int32_t ZrVolumeRelayClient::sendOpen(const std::shared_ptr<ZrRelayOpenQueryState>& state, ZrChangeId minChangeId) {
  auto copy = std::make_unique<ZrQuery>(*state->query());
  // The lower bound is put on the copy only, so the caller's query keeps its own settings. A bound
  // of 0 means that nothing has to be skipped and leaves the copy as it is.
  if (minChangeId != 0) copy->setChidMin(minChangeId, false);
  ZrQueryMsg body(std::move(copy), state->token(), 0);
  const int32_t id = sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kOpenQuery, 0, 0),
                                 std::make_unique<OpenQueryHandler>(this, state), nullptr, true);
  // Taken only after the send has returned. The result handler takes this lock while it runs under
  // the channel's handler lock, so holding it while the channel registers a handler could block
  // both threads.
  ZrMutexLock stateLock(state->m_lock);
  state->m_requestId = id;
  // A closed query is no longer written to, as its owner may be done with it.
  if (!state->m_closed) state->query()->setId(static_cast<uint32_t>(id));
  return id;
}

void ZrVolumeRelayClient::relayOpen(ZrQuery* query, const ZrAuthToken& token) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Relay query open: " << query->getPath().getPath());
  auto state = std::make_shared<ZrRelayOpenQueryState>(query, token);
  // Sent and entered under the client lock: a connection lost while the
  // request is on its way has the reopen that follows find the query in the
  // table and send it again, instead of leaving it unserved.
  ZrMutexLock lock(m_lock);
  const int32_t id = sendOpen(state, 0);
  // A refused send is entered too, under id 0. The open is not reported as failed; reopenQueries
  // sends it when the channel opens.
  m_openQueries.emplace(id, std::move(state));
}

// Ends an open query in a fixed order: out of the table, so that no reopen sends it again; marked
// closed, so that late results are dropped; handler removed; and last the notice to the service.
// The query must stay valid until this returns.
void ZrVolumeRelayClient::relayClose(ZrQuery* query) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Relay query close: " << query->getPath().getPath());
  std::shared_ptr<ZrRelayOpenQueryState> state;
  int32_t id = 0;
  {
    ZrMutexLock lock(m_lock);
    // Found by the query and its id read here: a reopen on the input thread
    // may have sent it again under a new id since the caller looked.
    for (auto it = m_openQueries.begin(); it != m_openQueries.end(); ++it) {
      if (it->second->query() == query) {
        // The state is moved out before the erase, which would otherwise give up the table's share
        // of it.
        state = std::move(it->second);
        m_openQueries.erase(it);
        break;
      }
    }
    if (state) {
      ZrMutexLock stateLock(state->m_lock);
      state->m_closed = true;
      id = state->m_requestId;
    } else {
      // A query that is not in the table, such as one started by relayExecuteAsync, is found by
      // the id it carries.
      id = static_cast<int32_t>(query->getId());
    }
  }
  // Called with neither lock held. The removal waits for a running handler, and an open query's
  // handler needs the state lock, so keeping that lock here would leave each side waiting for the
  // other.
  removeResponseHandler(id);
  // An id of 0 means that the channel never accepted the query, so the service has nothing to
  // close.
  if (id == 0) return;
  // The service closes the query it knows under the id; no answer comes.
  sendRequest(std::make_unique<ZrMessage>(*this, *query, zr_relay::kCloseQuery, 0, 0), nullptr, nullptr, true);
}

// Cuts the query off from further results on this side only; unlike relayClose it sends nothing to
// the service.
void ZrVolumeRelayClient::relayStop(ZrQuery* query) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Relay query stop: " << query->getPath().getPath());
  removeResponseHandler(static_cast<int32_t>(query->getId()));
}

// Waits for the number of results. The count pointer may be null when only the status matters.
int32_t ZrVolumeRelayClient::relayResultCount(ZrQuery* query, const ZrAuthToken& token, uint32_t* count,
                                              std::chrono::milliseconds limit) {
  ZrQueryMsg body(std::make_unique<ZrQuery>(*query), token, 0);
  int32_t status = 0;
  uint32_t answered = ZrRemoteQueryResult::kNoCount;
  ZrRelayWaiter waiter(1);
  const int32_t id =
      sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kQueryResultCount, 0, 0),
                  std::make_unique<ResultCountHandler>(this, &status, &answered, &waiter), nullptr, true);
  // Set before any return, so after a refusal or a timeout the caller finds kNoCount and not an
  // old number.
  if (count != nullptr) *count = ZrRemoteQueryResult::kNoCount;
  if (id == 0) return kRelayError;
  const bool done = waiter.waitFor(limit);
  // The handler writes to the locals status and answered, so it has to be gone before they are
  // read or go out of scope.
  removeResponseHandler(id);
  if (!done) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getQueryResultCount timed out after " << limit.count() << L" ms");
    return kRelayError;
  }
  // When the channel fails while waiting, the wait still ends in time: status is then kRelayError
  // and answered is still kNoCount.
  if (count != nullptr) *count = answered;
  return status;
}

// ---- Searches ----

int32_t ZrVolumeRelayClient::relaySearch(ZrSearchQuery& request) {
  ZrSearchQueryMsg body(searchDataRecord(request.getQueryData()), request.getSession()->getToken(),
                        m_volume.getVolumeId());
  const int32_t id =
      sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kSearchQuery, 0, 0),
                  std::make_unique<FileFolderSearchHandler>(
                      zr_relay::kSearchResult, this, request.getListener(), L"invoking file/folder search callback ",
                      L"ZrFileFolderSearchQueryResponseHdlr::notifyChannelClosing."),
                  nullptr, true);
  return id == 0 ? kRelayError : 0;
}

// The same path as relaySearch with the user search's message and result types.
int32_t ZrVolumeRelayClient::relayUserSearch(ZrSearchUserQuery& request) {
  ZrUserSearchQueryMsg body(searchDataRecord(request.getQueryData()), request.getSession()->getToken(),
                            m_volume.getVolumeId());
  const int32_t id =
      sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kUserSearchQuery, 0, 0),
                  std::make_unique<UserSearchHandler>(zr_relay::kUserSearchResult, this, request.getListener(),
                                                      L"invoking user search callback ",
                                                      L"ZrUserSearchQueryResponseHdlr::notifyChannelClosing."),
                  nullptr, true);
  return id == 0 ? kRelayError : 0;
}

// Runs when the channel has opened and sends each open query that has no registered request, then
// rebuilds the table under the new ids. It holds m_lock throughout, so opens and closes wait until
// the table is whole again.
void ZrVolumeRelayClient::reopenQueries() {
  ZrMutexLock lock(m_lock);
  // A multimap, because several queries can have id 0 at once when their sends were refused.
  std::multimap<int32_t, std::shared_ptr<ZrRelayOpenQueryState>> reopened;
  for (auto& [id, state] : m_openQueries) {
    // A request still registered was sent on (or queued for) this
    // connection: the query is served already.
    if (id != 0 && hasResponseHandler(id)) {
      // Moving the state leaves a null pointer in the old table, so each pass of this loop must
      // put its state into reopened before the swap.
      reopened.emplace(id, std::move(state));
      continue;
    }
    ZrChangeId minChangeId = 0;
    {
      ZrMutexLock stateLock(state->m_lock);
      if (state->m_completedOnce) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"reopening query that completed execute " << state->query()->getPath().getPath());
        // With 41 as the last change id delivered, the query asks for 42 onwards, and
        // OpenQueryHandler drops anything older from the catch-up. The bound never moves down: if
        // it already stands at 50, a last id of 41 leaves it there.
        if (state->m_lastChangeId + 1 > state->m_minChangeId) state->m_minChangeId = state->m_lastChangeId + 1;
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"min chid will be " << state->m_minChangeId);
        // Marks the catch-up as outstanding until the new request's own completion sets the flag
        // again.
        state->m_completedSinceOpen = false;
      } else {
        // Without a first completion the delivered results cannot be assumed to be the whole set,
        // so the bound is not raised and the execute runs again from where it started.
        ZR_LOG(m_log, ZR_LOG_DEBUG2,
               L"reopening query that did not complete execute " << state->query()->getPath().getPath());
      }
      minChangeId = state->m_minChangeId;
    }
    // Told before the new request is sent, so the query hears of the reopening ahead of any result
    // from it. The state lock has been released by then.
    state->query()->notifyReopening();
    const int32_t newId = sendOpen(state, minChangeId);
    reopened.emplace(newId, std::move(state));
  }
  // The old table, now holding only emptied pointers, is destroyed with the local variable.
  m_openQueries.swap(reopened);
}
