#pragma once
// ZrVolumeRelayClient: the client end of one relay channel of a remote
// volume. Its peer, created on the service by type name, is a
// "ZrVolumeRelayServer" channel. Each volume operation becomes one request
// (the bodies of relay/), whose response handler is registered under the
// request's message id, so answers are matched to their requests whatever
// order they come in; the answer becomes a listener callback (a response
// task), a query notification or a blocking call's result.
//
// Failures: a request the channel refuses (closed) is answered ERROR at
// once; when the connection drops, every pending request is answered ERROR
// (queries hear notifyError) before the channel reconnects; when the
// channel closes for good, the same. Every blocking call waits for at most
// its limit and then answers ERROR (a bucket change id of 0), removing its
// handler so that a late answer finds none.
//
// Open queries survive reconnections: each is kept in the open-query table
// with its state (ZrRelayOpenQueryState). When the channel opens again,
// every query whose request was lost is told notifyReopening and sent a new
// OpenQuery. A query that had completed once asks from its last change id +
// 1 on, and its catch-up results are held until the catch-up's
// updates-complete, then delivered in ascending change id, each change id
// once, without that updates-complete: the listener sees neither a
// duplicate nor a gap.
//
// The service's own requests: "DevSchema" with another relay schema, and
// "VolumeValidation" (sent only when the service holds another volume than
// the one asked for), are logged and refuse the service (the volume closes;
// see ZrRemoteVolume::refuseService).
//
// Locks, in this order: the client lock (the open-query table), then the
// channel's main and handler locks (a send), or a query state's lock, then
// an open-query handler's lock. A handler runs with the channel's main and
// handler locks held and takes a state's lock; no path takes the client
// lock under them.
//
// Thread safety: the relay operations may be called from any thread;
// handlers run on the connection's input thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrmessagechannel.h"
#include "query/zrquery.h"

class ZrDatastoreResponseListener;
class ZrDsId;
class ZrLogger;
class ZrRecord;
class ZrRemoteQueryResult;
class ZrRemoteVolume;
class ZrRequestHandler;
class ZrSearchQuery;
class ZrSearchUserQuery;

// What one open query keeps across its OpenQuery requests: shared by the
// open-query table, the query's current response handler and a send in
// flight.
class ZrRelayOpenQueryState {
 public:
  ZrRelayOpenQueryState(ZrQuery* query, const ZrAuthToken& token)
      : m_minChangeId(query->getChidMin()), m_query(query), m_token(token) {}
  ZrRelayOpenQueryState(const ZrRelayOpenQueryState&) = delete;
  ZrRelayOpenQueryState& operator=(const ZrRelayOpenQueryState&) = delete;

  ZrQuery* query() const { return m_query; }
  const ZrAuthToken& token() const { return m_token; }

  // Guards the fields below.
  ZrMutex m_lock;
  // The message id of the current OpenQuery (0: none sent).
  int32_t m_requestId ZR_GUARDED_BY(m_lock) = 0;
  // The lowest change id asked for; raised at each reopen.
  ZrChangeId m_minChangeId ZR_GUARDED_BY(m_lock);
  // The highest change id delivered so far.
  ZrChangeId m_lastChangeId ZR_GUARDED_BY(m_lock) = 0;
  bool m_completedSinceOpen ZR_GUARDED_BY(m_lock) = false;
  bool m_completedOnce ZR_GUARDED_BY(m_lock) = false;
  bool m_closed ZR_GUARDED_BY(m_lock) = false;

  // Reopened after it once completed, and the reopened run has not yet
  // completed: its results are held.
  bool isRestarting() const ZR_REQUIRES(m_lock) { return m_completedOnce && !m_completedSinceOpen; }

 private:
  ZrQuery* const m_query;
  const ZrAuthToken m_token;
};

class ZrVolumeRelayClient : public ZrMessageChannel {
 public:
  static constexpr wchar_t kName[] = L"ZrVolumeRelayClient";

  // Bound to its volume (which owns it); connects through the host (null:
  // the installed one). Registers the handlers of the service's requests.
  ZrVolumeRelayClient(ZrRemoteVolume& volume, ZrChannelHost* host);
  // Releases the open queries' states and the request handlers, then the
  // channel closes.
  ~ZrVolumeRelayClient() override;

  // ZrMessageChannel.
  std::wstring getTypeName() const override;
  // Tells the volume the channel is down, then the channel's own handling
  // (pending requests answered ERROR, then a reconnection or the close).
  void notifyConnectionClose() override;
  // Tells the volume the channel is up, opens it, then reopens the open
  // queries whose request was lost.
  void channelOpened(ZrConnection* connection) override;

  // ---- Record and counter requests: one answer each to the listener ----
  void relayGet(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener);
  // Blocking: the answer's status and record (ERROR and no record when the
  // channel refused it, failed or the limit passed). The caller wakes from
  // the input thread, with no response task in between.
  [[nodiscard]] int32_t relayGet(const ZrAuthToken& token, const ZrDsId& path, std::unique_ptr<ZrRecord>& out,
                                 std::chrono::milliseconds limit);
  void relaySave(const ZrAuthToken& token, const ZrRecord& record, ZrDatastoreResponseListener* listener,
                 uint32_t flags);
  void relayRemove(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener, uint32_t flags,
                   uint32_t deletionFlags);
  void relayIncrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                        ZrDatastoreResponseListener* listener);
  void relayIncrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                               int64_t expectedValue, int64_t increment, ZrDatastoreResponseListener* listener);
  // Blocking: the change id, or 0 when none came within the limit.
  int64_t relayBucketChid(const ZrAuthToken& token, uint32_t bucket, std::chrono::milliseconds limit);
  void relayBucketChid(const ZrAuthToken& token, uint32_t bucket, ZrDatastoreResponseListener* listener);

  // ---- Queries ----
  // Blocking until the run completed (updates-complete or error result):
  // OK; ERROR when the channel refused it, failed or the limit passed (the
  // query has then heard notifyError from a failed channel, or nothing).
  int32_t relayExecute(ZrQuery* query, const ZrAuthToken& token, std::chrono::milliseconds limit);
  // Results reach the query later; its id becomes the request's id (0 when
  // the channel refused it: ERROR).
  int32_t relayExecuteAsync(ZrQuery* query, const ZrAuthToken& token);
  // Enters the query in the open-query table and sends it.
  void relayOpen(ZrQuery* query, const ZrAuthToken& token);
  // Forgets the open query (its results are dropped from now on) and asks
  // the service to close it.
  void relayClose(ZrQuery* query);
  // Drops the handler of an executing query; nothing is sent.
  void relayStop(ZrQuery* query);
  // Blocking: the status of the count, count in *count (ERROR and all bits
  // set when refused, failed or past the limit).
  int32_t relayResultCount(ZrQuery* query, const ZrAuthToken& token, uint32_t* count, std::chrono::milliseconds limit);

  // ---- Searches: one answer each to the request's listener ----
  // The answer (or, when the channel fails or closes first, an empty
  // result with the error "Channel error <code>" or "channel closing")
  // reaches the listener when it still exists. OK when sent; ERROR when the
  // channel refused it (nothing will arrive).
  int32_t relaySearch(ZrSearchQuery& request);
  int32_t relayUserSearch(ZrSearchUserQuery& request);

  // ---- For the handlers ----
  ZrRemoteVolume& volume() const { return m_volume; }
  ZrLogger* log() const { return m_log; }
  // The open queries in the table.
  size_t openQueryCount() ZR_EXCLUDES(m_lock);

 private:
  // Sends an OpenQuery for the state from the minimum change id (0: the
  // query's own); returns the message id (0: refused).
  int32_t sendOpen(const std::shared_ptr<ZrRelayOpenQueryState>& state, ZrChangeId minChangeId);
  // Sends a request whose answer goes to a listener, and does the
  // listener's bookkeeping (request id and session key, or an ERROR answer
  // at once when refused).
  void sendListenerRequest(std::unique_ptr<ZrMessage> message, std::unique_ptr<ZrResponseHandler> handler,
                           const ZrAuthToken& token, ZrDatastoreResponseListener* listener,
                           void (*refused)(ZrDatastoreResponseListener*));
  void reopenQueries() ZR_EXCLUDES(m_lock);

  ZrRemoteVolume& m_volume;
  ZrLogger* const m_log;
  ZrMutex m_lock;
  // By message id of the current OpenQuery; a query whose OpenQuery was
  // refused sits under 0 until it is sent again.
  std::multimap<int32_t, std::shared_ptr<ZrRelayOpenQueryState>> m_openQueries ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrRequestHandler> m_devSchemaHandler;
  std::unique_ptr<ZrRequestHandler> m_volValidateHandler;
};
