#pragma once
// ZrVolumeRelayServer: the server end of a datastore relay channel. A peer's
// relay client asks for a channel of type "ZrVolumeRelayServer" on a
// connection this process accepted; the protocol channel creates it by
// that name (it is registered with parent "ZrMessageChannel") and opens it
// on the connection. The server then takes the peer's datastore requests
// (records, counters, change ids, queries), runs each as a relay task
// against this process's datastore through a datastore session of its own,
// and answers on the same channel with the request's message id and the
// reply flag.
//
// Identity: every request runs as the connection's authenticated peer. At
// opening the server copies the token the connection's protocol channel
// authenticated; each request's session is opened with that channel token
// and the channel's session key, whatever token the request names (only an
// "agentHostInfo" that begins with "/zr/" is taken from the request, as the
// agent's host information). A channel opened on a connection whose peer
// is not authenticated never gets a token: it logs an error and answers
// every request with status kRefusedStatus ("peer not authenticated")
// without running it.
//
// Scheduling: in unfair mode each channel's tasks run one at a time, in
// arrival order, on its own serial group on ZrVolumeServerThreadPool; in
// fair mode they go through the fairness module (zrvolumerelayscheduler.h,
// chosen by ZrVolumeRelayServerConfig when the channel opens). The answers
// of record requests that go through a listener (all but the reads and
// saves a local volume serves, which the request's task answers itself)
// and the volume-validation requests run one at a time on the channel's
// answer group on ZrVRSResultTaskManager; query notifications on each
// query's own session. Answers carry their request's id; their order
// follows completion, not the order of the requests.
//
// Requests: "ExecuteQuery", "OpenQuery", "CloseQuery", "QueryResultCount"
// (zrvrsquerytasks.h), "GetObject", "SaveObject", "RemoveObject",
// "IncrCounter", "IncrCounterIfEqual", "BucketChid" (zrvrsrecordtasks.h),
// and "SearchQuery", "UserSearchQuery" (zrvrssearchtasks.h). A
// request naming another volume ("vid", ZrVolumeRelayServerConfig) gets no
// answer of its own; the peer is sent a "VolumeValidation" request. A body
// that does not parse is answered with status 3 "Could not parse message
// body" and the connection goes on serving.
//
// Closing: the channel's status holder (ZrMessageChannelExistsStatusHolder)
// is marked gone, which waits at most its time limit for work that uses the
// channel; afterwards pending work finds the channel gone and sends
// nothing. Running queries are closed, the handlers removed. Sends never
// block on the peer: an answer is queued on the connection (its write
// watchdog closes a connection whose peer stops reading), so no server
// thread waits for a peer.
//
// Logger "datastore.volumerelayserver".
//
// Thread safety: requests arrive on the connection's input thread (the
// handlers only check, build a task and schedule it); tasks run on the
// pools; open and close come from the protocol layer. The scheduler is
// used under its lock, the cursor table under its own; the channel token
// and session key are set at opening (before any request) and only read
// afterwards.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagechannelexistsstatusholder.h"
#include "task/zrtaskgroup.h"

class ZrConnection;
class ZrDatastoreSession;
class ZrLogger;
class ZrMessageHeader;
class ZrQuery;
class ZrRelayListenerSet;
class ZrRequestHandler;
class ZrVolumeRelaySchedulerInterface;
class ZrVolumeRelayTask;

class ZrVolumeRelayServer : public ZrMessageChannel {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrVolumeRelayServer";
  // The status of the answer to a request on a channel whose peer is not
  // authenticated (the volume status "access denied").
  static constexpr int32_t kRefusedStatus = 2;
  static constexpr wchar_t kRefusedText[] = L"peer not authenticated";
  // The user id of the channel token until the channel opens.
  static constexpr int32_t kNoUser = -1;
  // An "agentHostInfo" with this prefix is taken from a request's token.
  static constexpr wchar_t kAgentHostInfoPrefix[] = L"/zr/";

  // Built by the object manager; see the file comment.
  ZrVolumeRelayServer();
  // shutdown, then the handlers leave the channel.
  ~ZrVolumeRelayServer() override;

  // ---- Channel life (ZrMessageChannel) ----
  // The channel is bound to its connection: chooses the token, reports the
  // login, sends "DevSchema", opens and makes the scheduler.
  void channelOpened(ZrConnection* connection) override;
  // Reports the logout, then shutdown.
  void onClose() override;
  // While a task still holds a guard past the close's wait, the channel is
  // not deleted under it.
  bool isHeldAfterClose() override;
  std::wstring getTypeName() const override;

  // Closes the scheduler (fair mode), stops the request group, marks the
  // channel gone, closes every running query, removes the handlers and
  // deletes the scheduler. Again: nothing more.
  void shutdown();

  // ---- What tasks and handlers use ----
  // A new session, opened with the channel token (see the file comment) and
  // the channel's session key; the caller owns it.
  std::unique_ptr<ZrDatastoreSession> openRequestSession(const ZrAuthToken& requestToken);
  // True for requested id 0, for a configured id 0, or when they are equal.
  static bool isLocalVolume(uint32_t requestedVolumeId);
  // The request named another volume: queues a ZrVolValidationFailureTask.
  void volumeValidationFailed(ZrConnection* connection, uint32_t requestedVolumeId);
  // Hands the task to the scheduler; dropped when the channel has none.
  void schedule(std::unique_ptr<ZrVolumeRelayTask> task) ZR_EXCLUDES(m_schedulerLock);
  // An answer: the body, the type, the reply flag and the request's id.
  // Without flush it waits in the connection's queue for the next flush.
  void sendAnswer(const std::wstring& type, ZrObject& body, int32_t msgId, bool flush = true);
  // A body-less answer with a status (refusals): the reply flag, the id.
  void sendStatus(const std::wstring& type, int32_t msgId, int32_t status, const std::wstring& text,
                  ZrConnection* connection);
  void sendDevSchema(ZrConnection* connection);
  void sendVolumeValidation(ZrConnection* connection, uint32_t volumeId, uint32_t requestedVolumeId);

  // ---- Cursor table ----
  // Stores the query under its id, replacing (and releasing) another.
  void registerQuery(std::shared_ptr<ZrQuery> query) ZR_EXCLUDES(m_cursorLock);
  // Removes the entry; empty when there is none.
  std::shared_ptr<ZrQuery> unregisterQuery(uint32_t id) ZR_EXCLUDES(m_cursorLock);
  size_t cursorCount() ZR_EXCLUDES(m_cursorLock);

  // ---- Attributes ----
  const ZrTaskGroupPtr& getAnswerTaskGroup() const { return m_answerGroup; }
  ZrTaskGroup& getRequestTaskGroup() { return *m_requestGroup; }
  const ZrMessageChannelExistsStatusHolderPtr& getStatusHolder() const { return m_holder; }
  const std::shared_ptr<ZrRelayListenerSet>& getListenerSet() const { return m_listeners; }
  uint32_t getSerialNumber() const { return m_serialNumber; }
  uint32_t getSessionKey() const { return m_sessionKey; }
  // A copy of the channel token.
  ZrAuthToken getChannelToken() const { return m_channelToken; }
  // Opened on a connection whose peer was not authenticated.
  bool isRefused() const { return m_refused; }
  ZrLogger* log() const { return m_log; }

 private:
  void open(ZrConnection* connection);
  void reportEvent(const wchar_t* name, bool withAgent);
  void removeHandlers();

  ZrLogger* const m_log;
  ZrTaskGroupPtr m_answerGroup;
  std::unique_ptr<ZrTaskGroup> m_requestGroup;
  const uint32_t m_sessionKey;
  ZrMessageChannelExistsStatusHolderPtr m_holder;
  std::shared_ptr<ZrRelayListenerSet> m_listeners;
  std::vector<std::unique_ptr<ZrRequestHandler>> m_handlers;

  ZrMutex m_schedulerLock;
  std::unique_ptr<ZrVolumeRelaySchedulerInterface> m_scheduler ZR_GUARDED_BY(m_schedulerLock);
  bool m_fair ZR_GUARDED_BY(m_schedulerLock) = false;

  ZrMutex m_cursorLock;
  std::map<uint32_t, std::shared_ptr<ZrQuery>> m_cursors ZR_GUARDED_BY(m_cursorLock);

  // Set at opening, on the input thread, before any request is read.
  ZrAuthToken m_channelToken;
  bool m_refused = false;
  bool m_opened = false;
  const uint32_t m_serialNumber;
  // Set by the first shutdown.
  std::atomic<bool> m_shutDown{false};
};
