#pragma once
// ZrIncrCounterIfEqualChannel: adds one to the counter at a DsId when its
// value equals a given one, across the network, and tells the counter's
// value. One class serves both ends (type name
// "ZrIncrCounterIfEqualChannel"; "IncrCounterIfEqualRequest" carries an
// icc::ZrIncrCounterIfEqualRequest, "IncrCounterIfEqualResponse" answers
// with an icc::ZrIncrCounterIfEqualResponse).
//
// Requesting end (the sync manager keeps its server sync counter through
// it): the owner sets the server end point, then calls incrCounterIfEqual,
// which connects the channel on its first call (its own connection, no
// automatic reconnect) and waits at most kAnswerTimeout on the current
// clock (ZrClock) for the answer. The answer is the counter's value after
// the request, incremented or not; 0 when no answer came in time, the
// channel closed or lost its connection meanwhile, the serving end refused
// the request with a status (at once) or had no counter. A call on a
// channel that has closed returns 0 at once: the owner replaces a closed
// channel (isClosed) by a new one.
//
// Serving end (made by type name when a peer opens the channel): each
// request of a peer that has logged in runs, on the channel's serial task
// group, a conditional increment through a datastore session of its own
// opened with the peer's token (the agent name becomes the channel's): the
// counter is made at kInitialValue when missing, else incremented by
// kIncrement when its value equals the request's "ieval", and the answer
// carries the counter's value. A super-user peer is served with its own
// token; any other peer only for the server sync counter of its own bucket
// (exactly as the DsId manager builds it), with the super-user role the
// volumes ask of serial counters added for that one increment. A refused
// or failed increment is logged and answered with 0; a request from a peer that has not logged in is refused with
// status 2 and changes nothing; a body that does not parse is answered with status 3 and the channel goes on serving.
//
// Thread safety: incrCounterIfEqual may be called from any number of
// threads at once, each call with its own request and answer. Serving
// requests run one after another on the channel's task group; those still
// queued when the channel closes are dropped without answers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "dsid/zrdsid.h"
#include "login/zrauthtoken.h"
#include "net/zrserveraddress.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "servicechannels/zrincrcounterifequalrequest.h"
#include "servicechannels/zrservicechannel.h"
#include "util/zrclock.h"

class ZrChannelHost;
class ZrConnection;
class ZrLoginHandler;
class ZrMessageHeader;

class ZrIncrCounterIfEqualChannel : public ZrServiceChannel {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrIncrCounterIfEqualChannel";
  static constexpr wchar_t kRequestType[] = L"IncrCounterIfEqualRequest";
  static constexpr wchar_t kResponseType[] = L"IncrCounterIfEqualResponse";
  // The agent name of the serving end's token.
  static constexpr wchar_t kAgentName[] = L"ZrIncrCounterIfEqualChannel";
  // A new counter's value, and the amount added to an equal one.
  static constexpr int64_t kInitialValue = 1;
  static constexpr int64_t kIncrement = 1;
  // How long a requesting end waits for one answer.
  static constexpr ZrClock::Duration kAnswerTimeout = std::chrono::seconds(10);

  // The serving end.
  ZrIncrCounterIfEqualChannel();
  // The requesting end, connecting through host (the installed one when
  // null) and logging in with logins (the login manager when null).
  explicit ZrIncrCounterIfEqualChannel(ZrChannelHost* host, ZrLoginHandler* logins = nullptr);
  ~ZrIncrCounterIfEqualChannel() override;

  // ---- Requesting end ----
  // Before the first incrCounterIfEqual.
  void setServerEndPoint(const ZrServerAddress& endPoint) ZR_EXCLUDES(m_clientLock);
  // See the file comment.
  int64_t incrCounterIfEqual(const ZrDsId& counter, int64_t expected) ZR_EXCLUDES(m_clientLock);
  // Whether the channel has closed; its owner then makes a new one.
  bool isClosed() const { return m_closed.load(std::memory_order_acquire); }

  // ---- Serving end ----
  // The handler's work on the input thread: refuses a peer that has not
  // logged in, else queues the increment.
  void handleRequest(const ZrMessageHeader& header, std::unique_ptr<icc::ZrIncrCounterIfEqualRequest> request,
                     ZrConnection* connection);
  // Increments with the token and answers the request (on the task group).
  void incrementCounter(const ZrAuthToken& token, const ZrDsId& counter, int64_t expected, int32_t msgId,
                        ZrConnection* connection);

  // Logs "Closing channel", marks the channel closed, then stops the task
  // group.
  void onClose() override ZR_EXCLUDES(m_clientLock);

 private:
  struct Answer;
  class ResponseHandler;

  // Guards the requesting end's end point and connected flag; held for no
  // call out of the channel.
  ZrMutex m_clientLock;
  ZrServerAddress m_endPoint ZR_GUARDED_BY(m_clientLock);
  bool m_connected ZR_GUARDED_BY(m_clientLock) = false;
  std::atomic<bool> m_closed{false};

  std::unique_ptr<ZrRequestHandler> m_requestHandler;
};
