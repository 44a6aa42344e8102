#pragma once
// ZrServiceChannel: what the small channels a peer opens beside the relay
// (the name resolver, the counter increment channel, the server end of the
// volume bootstrap) have in common on the side that serves them:
//
//   - the peer's identity: when the channel opens on a connection, it keeps
//     whether the connection's protocol channel has authenticated its peer
//     and the peer's token. A request from a peer that is not authenticated
//     is refused with status 2 (refuseUnauthenticated) and nothing is done
//     for it: there is no fallback to a service identity.
//   - a serial task group on the default pool that owns the channel's tasks,
//     started at construction, so requests of one channel run one after
//     another off the connection's input thread, and different channels run
//     side by side. Closing the channel (or destroying it) stops the group:
//     queued requests are dropped without replies and a running one is
//     waited for. Tasks hold a reference on their connection.
//   - replies: typed answers, and status answers with an empty body.
//
// ZrServiceRequestHandler is the request handler template of these
// channels: a body that does not parse as the expected record is answered
// with status 3 "Could not parse message body" and dropped, and the
// connection goes on serving (ZrRequestHandlerT's default throws, which
// closes the connection with every other channel on it).
//
// A subclass whose tasks use its own members calls stopTasks() first in its
// destructor, so no task runs while those members go away.
//
// Thread safety: requests arrive on the connection's input thread under the
// channel's dispatch locks; tasks run on the default pool. A plain mutex
// guards the peer identity and the stopped flag; it is never held across a
// call out of the channel except the task group's addTask.

#include <cstdint>
#include <memory>
#include <string>

#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrconnection.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagehandler.h"
#include "response/zrvolumestatus.h"
#include "task/zrtask.h"

class ZrChannelHost;
class ZrLogger;
class ZrMessageHeader;
class ZrObject;
class ZrTaskGroup;

class ZrServiceChannel : public ZrMessageChannel {
 public:
  // The status of the answer to a request from a peer that has not logged
  // in (the volumes' "access denied").
  static constexpr int32_t kNotAuthenticatedStatus = ZrVolumeStatus::ACCESS_DENIED;
  static constexpr wchar_t kNotAuthenticatedText[] = L"not authenticated";

  // A new channel with its task group started. The host is the client
  // side's (see ZrMessageChannel); the serving side passes none.
  explicit ZrServiceChannel(ZrChannelHost* host = nullptr);
  // stopTasks, then as every channel.
  ~ZrServiceChannel() override;

  // Keeps the peer's identity as the connection's protocol channel has it,
  // then opens as every channel.
  void channelOpened(ZrConnection* connection) override;
  // Stops the task group.
  void onClose() override;

  // The peer's token, when the peer is authenticated; false otherwise (and
  // out is left as it is).
  bool getPeerToken(ZrAuthToken& out) ZR_EXCLUDES(m_lock);

  // Queues the task (the group owns it from now on); once the channel has
  // closed the task is deleted at once and false returned.
  bool post(std::unique_ptr<ZrTask> task) ZR_EXCLUDES(m_lock);

  // Answers the request with a status and an empty body.
  void sendStatusReply(const ZrMessageHeader& request, ZrConnection* connection, int32_t status,
                       const std::wstring& text);
  // Answers the request with a body, as a message of the given type.
  void sendReply(ZrObject& body, const std::wstring& type, int32_t msgId, ZrConnection* connection);

  // Refuses a request from a peer that is not authenticated: one error line
  // on the logger, a status answer; true when refused.
  bool refuseUnauthenticated(ZrLogger* log, const ZrMessageHeader& request, ZrConnection* connection);

 protected:
  // Marks the channel stopped and stops the task group (waiting for a
  // running task). Not from one of the channel's tasks. Idempotent.
  void stopTasks() ZR_EXCLUDES(m_lock);

 private:
  ZrMutex m_lock;
  bool m_peerAuthenticated ZR_GUARDED_BY(m_lock) = false;
  ZrAuthToken m_peerToken ZR_GUARDED_BY(m_lock);
  bool m_stopped ZR_GUARDED_BY(m_lock) = false;
  // Made and started at construction.
  const std::unique_ptr<ZrTaskGroup> m_tasks;
};

// A task of a service channel: holds a reference on the connection the
// request came on, so that the connection outlives the task, and the
// request's message id.
class ZrServiceChannelTask : public ZrTask {
 public:
  ZrServiceChannelTask(ZrConnection* connection, int32_t msgId) : m_connection(connection), m_msgId(msgId) {}

 protected:
  ZrConnection* connection() const { return m_connection.get(); }
  int32_t msgId() const { return m_msgId; }

 private:
  ZrConnectionRef m_connection;
  const int32_t m_msgId;
};

// The request handler of a service channel for one record class; see the
// file comment for its parse failure.
template <class Channel, class Record>
class ZrServiceRequestHandler : public ZrRequestHandlerT<Channel, Record> {
 public:
  using ZrRequestHandlerT<Channel, Record>::ZrRequestHandlerT;

  void parseFailed(const ZrMessageHeader& header, ZrConnection* connection, const ZrRecord* body) override {
    zr_handler::logParseFailure(header, body);
    if (header.isReply()) return;
    this->getChannel()->sendStatusReply(header, connection, zr_handler::kParseFailedStatus,
                                        zr_handler::kParseFailedText);
  }
};
