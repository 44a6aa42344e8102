#pragma once
// ZrVolumeBootstrapChannel: the volume bootstrap, both ends of one channel
// class (type name "ZrVolumeBootstrapChannel", message "VolBootstrap" with a
// ZrBootstrapMsg both ways).
//
// Client end: a new client volume without an id asks for one through it
// (ZrVolumeIdSource, the local volume's seam). The first getNewVolumeId
// connects the channel to the bootstrap server (the volume manager's
// server address) and logs in as the connection's login handler says; then
// it sends requests with id 0 until one is answered with an id other than
// 0, posting a ZrVolumeBootstrapEvent with the id of each attempt (0 for a
// failed one). An attempt fails on an answer of 0, a lost or closed channel,
// an answer that does not parse, or no answer within kReplyTimeout on the
// current clock (ZrClock); the next attempt follows at once, on a channel
// that is reconnected when it had closed. cancel ends the requests: the
// getNewVolumeId under way, and any later one, returns 0.
//
// Server end (made by type name when a peer opens the channel): each
// request of a peer that has logged in takes the next value of the serial
// counter at the DsId manager's volume counter DsId ("volid_ctr" in the
// root bucket; a new counter starts at kFirstVolumeId) through a session of
// its own with the super-user token of agent "serialCounter", and answers
// with that value. The counter lives in the datastore, so ids are unique
// across concurrent requests and across restarts. A failed increment is
// logged and not answered; a request from a peer that has not logged in is
// refused with status 2.
//
// Thread safety: getNewVolumeId blocks its caller (the thread that opens
// the volume) and is called from that one thread; answers arrive on the
// connection's input thread; cancel may be called from any thread. Server requests run one after another on the
// channel's serial task group; its session is used there only.

#include <atomic>
#include <cstdint>
#include <memory>

#include "localvolume/zrvolumeidsource.h"
#include "net/zrserveraddress.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "servicechannels/zrbootstrapmsg.h"
#include "servicechannels/zrservicechannel.h"
#include "util/zrclock.h"

class ZrChannelHost;
class ZrConnection;
class ZrDatastoreSession;
class ZrLoginHandler;
class ZrMessageHeader;

class ZrVolumeBootstrapChannel : public ZrServiceChannel, public ZrVolumeIdSource {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrVolumeBootstrapChannel";
  static constexpr wchar_t kMessageType[] = L"VolBootstrap";
  // The agent name of the server's token.
  static constexpr wchar_t kAgentName[] = L"serialCounter";
  // The first id the server hands out, and the step to the next.
  static constexpr int64_t kFirstVolumeId = 10001;
  static constexpr int64_t kIdIncrement = 1;
  // How long a client waits for the answer to one request.
  static constexpr ZrClock::Duration kReplyTimeout = std::chrono::seconds(60);

  // Which connection a client end asks its host for: the one the process
  // shares with the server, or one of its own.
  enum class Connection { kShared, kOwn };

  // The server end.
  ZrVolumeBootstrapChannel();
  // The client end, to connect to endPoint through host (the installed one
  // when null), logging in with logins (the login manager when null).
  ZrVolumeBootstrapChannel(ZrChannelHost* host, const ZrServerAddress& endPoint, ZrLoginHandler* logins = nullptr,
                           Connection connection = Connection::kShared);
  ~ZrVolumeBootstrapChannel() override;

  // ---- Client end ----
  // Blocks until the service has answered with an id other than 0 and
  // returns it; 0 at once when the channel has no server address.
  int32_t getNewVolumeId();
  int32_t requestVolumeId() override { return getNewVolumeId(); }
  // Ends the wait of getNewVolumeId with 0, now and from here on.
  void cancel() ZR_EXCLUDES(m_attemptLock);

  // ---- Server end ----
  // The handler's work on the input thread: refuses a peer that has not
  // logged in, else queues the provisioning.
  void handleRequest(const ZrMessageHeader& header, std::unique_ptr<ZrBootstrapMsg> request, ZrConnection* connection);
  // Takes the next volume id and answers the request (on the task group).
  void provisionVolumeId(int32_t msgId, ZrConnection* connection);

  // Stops the task group, then closes the session.
  void onClose() override;

 private:
  struct Attempt;
  class ResponseHandler;

  // One request and its answer: the id, 0 for a failed attempt.
  int32_t attemptOnce() ZR_EXCLUDES(m_attemptLock);
  // Waits for the attempt's answer until the deadline; false on time-out.
  static bool waitForAnswer(Attempt& attempt, ZrClock& clock, ZrClock::TimePoint deadline);

  // Client end; used by the calling thread only.
  const ZrServerAddress m_endPoint;
  const Connection m_connection = Connection::kShared;
  bool m_connecting = false;
  std::atomic<bool> m_cancelled{false};
  // The attempt under way, for cancel to end.
  ZrMutex m_attemptLock;
  std::shared_ptr<Attempt> m_current ZR_GUARDED_BY(m_attemptLock);

  // Server end: made on the task group's first request, used there only,
  // and closed once the task group has stopped.
  std::unique_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<ZrRequestHandler> m_requestHandler;
};
