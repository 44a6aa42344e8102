#pragma once
// ZrProtoChannel: the protocol channel of a connection (channel id 0),
// created and owned by the connection. It carries the connection's own
// conversation. On the side that opened the connection (the client) it
// logs in: "zr.hello" (who the user is and which agent speaks; back come
// the heartbeat interval, the hash algorithm, the user's password salt and
// a one-time nonce), then "zr.auth" (a digest of the nonce and of the salted
// password digest; the password never travels), and once authenticated it
// creates the connection's other channels with "zr.createchannel". Every
// outcome is reported as a login status (ZrLoginHandler) to the channel's
// login handler override, else to the login manager. On the accepting side
// it answers those requests, looking users up and checking digests on the
// protocol manager's pool through the installed ZrProtoAuthBackend. Both
// sides answer "zr.heartbeat".
//
// Safe forms of the accepting side: the nonce comes from the cryptographic
// random source; an unknown user is answered like a known one (a salt of
// the same length derived from the name, ZrUnknownUserSalt), so neither the
// hello reply nor the reply to a wrong password tells whether the user
// exists; failed logins are limited per user name across connections
// (ZrLoginAttemptLimiter) besides the limit per connection, so one user's
// failures never refuse another's login; a client never sends a digest of
// the "none" algorithm.
//
// Thread safety: handlers run on the connection's input thread under the
// channel's handler lock; the success of an authentication holds the main
// lock while it creates the queued channels; start holds it only while it
// sets the side and the channel numbering, not while it says hello (a hello
// without credentials takes the connection's channel-table lock).
// connectChannel and cancelChannelCreation take the protocol channel's main
// lock before the target channel's; connectChannel sends the creation
// request once it has released both, since the dispatch of the answer holds
// this channel's handler lock while it opens the target. The accepting
// side's results are applied under the handler lock from the pool.
//
// Ownership: the channels made for the peer are this channel's, under the
// connection's channel-table lock. One that has closed and left the table
// is deleted on this channel's task group (releaseClosedPeerChannels), so
// whoever closes such a channel outside that lock leaves it alone once
// close has returned; the others go with this channel.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "login/zrauthenticationdata.h"
#include "login/zrauthtoken.h"
#include "login/zrlogininfo.h"
#include "protocol/zrmessagechannel.h"

class ZrAuthResponse;
class ZrAuthenticationRequest;
class ZrCapability;
class ZrConnection;
class ZrCreateChanState;
class ZrHelloRequest;
class ZrHelloResponse;
class ZrMessageHeader;
class ZrRequestHandler;
class ZrTaskGroup;

class ZrProtoChannel : public ZrMessageChannel {
 public:
  static constexpr int32_t kChannelId = 0;
  static constexpr wchar_t kHeartbeatType[] = L"zr.heartbeat";
  static constexpr wchar_t kHelloType[] = L"zr.hello";
  static constexpr wchar_t kAuthType[] = L"zr.auth";
  static constexpr wchar_t kCreateChannelType[] = L"zr.createchannel";
  // A client's heartbeat until the server names its own.
  static constexpr int32_t kClientHeartbeatSeconds = 60;
  static constexpr int32_t kFirstClientChannelId = 1;
  static constexpr int32_t kFirstServerChannelId = -2;
  // The largest channel number either side gives out on one connection
  // (client ids count up from 1, server ids down from -2): far more than a
  // connection ever opens and far from overflowing. A peer's request for
  // an id outside its own side's range is refused with kBadIdStatus.
  static constexpr int32_t kMaxChannelNumber = (1 << 30) - 1;
  // Whether a peer whose ids count from first (kFirstClientChannelId or
  // kFirstServerChannelId) may ask for id.
  static bool isPeerChannelId(int32_t id, int32_t first);
  // Failed authentications a connection may have; the next one closes it.
  static constexpr uint32_t kMaxFailedAuthentications = 10;
  static constexpr size_t kNonceBytes = 4;
  // The largest message body the accepting side takes from a peer that has
  // not logged in. The handshake's requests (hello, auth, heartbeat) need a
  // few hundred bytes; a peer that declares more is refused and closed, so
  // a stranger cannot make the service hold more than this per connection.
  static constexpr uint32_t kMaxBodyBeforeLogin = 64 * 1024;
  // Create-channel refusals.
  static constexpr int32_t kBadIdStatus = 4;
  static constexpr int32_t kIdInUseStatus = 5;
  static constexpr int32_t kBadTypeStatus = 6;
  // The connection has as many channels as a peer may open on it
  // (ZrProtocolManager::getMaxChannelsPerConnection).
  static constexpr int32_t kTooManyChannelsStatus = 7;

  // A protocol channel for the connection (not owned; it owns the channel).
  explicit ZrProtoChannel(ZrConnection* connection);
  ~ZrProtoChannel() override;

  // The connection's socket is registered for reading: a client says
  // hello; a server arms the idle time-out and limits the peer's message
  // bodies to kMaxBodyBeforeLogin until it has logged in.
  virtual void start(ZrConnection* connection, bool isClient);

  // ---- Client side.
  void sendHello(ZrConnection* connection);
  void handleHelloResponse(const ZrHelloResponse& response, ZrConnection* connection);
  void sendAuthRequest(ZrConnection* connection);
  void handleAuthResponse(const ZrAuthResponse& response, ZrConnection* connection);
  // Says hello again after a refused login: after a wait that doubles with
  // each refusal on this connection, so wrong credentials are never
  // retried at once.
  void retryLogin(ZrConnection* connection);
  // The wait before the retry-th attempt: base, 2 base, 4 base, ... at most
  // kMaxLoginRetryDelayMs.
  static int64_t loginRetryDelayMs(uint32_t retry, int64_t baseMs);
  static constexpr int64_t kMaxLoginRetryDelayMs = 64000;
  // Asks for the channel on this connection: at once when authenticated,
  // else once the login succeeds (queued). The channel's id and state are
  // set before the request is sent; a channel closed after that is not
  // touched again, and the answer for it opens nothing.
  void connectChannel(ZrMessageChannel* channel) override;
  // A queued channel closed before its creation was asked for.
  void cancelChannelCreation(ZrMessageChannel* channel);
  void cancelPendingCreation(ZrMessageChannel* channel) override { cancelChannelCreation(channel); }
  void handleCreateChannelResponse(int32_t channelId, ZrConnection* connection);

  // ---- Heartbeats (both sides).
  // The heartbeat timer fired: sends a "zr.heartbeat" request.
  virtual void sendHeartbeat();
  void handleHeartbeatRequest(const ZrMessageHeader& header, ZrConnection* connection);
  void handleHeartbeatResponse(const ZrMessageHeader& header, ZrConnection* connection);

  // ---- Accepting side.
  void handleHelloRequest(const ZrHelloRequest& request, const ZrMessageHeader& header, ZrConnection* connection);
  void handleAuthRequest(const ZrAuthenticationRequest& request, const ZrMessageHeader& header,
                         ZrConnection* connection);
  void handleCreateChannelRequest(const ZrCreateChanState& state, const ZrMessageHeader& header,
                                  ZrConnection* connection);
  // The bodies of the pool tasks.
  void lookupUser(ZrConnection* connection, const std::wstring& domain, const std::wstring& userName,
                  ZrHelloResponse& response, int32_t msgId);
  void authenticate(ZrConnection* connection, const ZrAuthToken& token, const ZrAuthenticationData& data,
                    int32_t msgId);
  // The reply capability for an agent, by the protocol manager's table.
  static ZrCapability checkAgentCapability(const ZrCapability& received);

  // The connection is torn down: reports the login status it leaves, then
  // as every channel.
  void notifyConnectionClose() override;

  // Drops the accepting side's queued pool work (the connection is torn
  // down); waits for work that is running.
  void cancelTasks();

  // The peer's channels that have closed and left the connection's channel
  // table are handed to a task on this channel's task group, which deletes
  // them outside every lock: a connection holds the objects of its open
  // channels, not of every channel it ever had. Called when a peer asks for
  // a channel and after a close the peer asked for; nothing once the
  // teardown has forgotten the table's channels (they go with this channel).
  void releaseClosedPeerChannels(ZrConnection* connection) ZR_REQUIRES(connection->channelTableLock());

  bool isAuthenticated();
  ZrAuthToken getToken();
  bool isPeerTokenInUse();
  int32_t getUserId();

 private:
  // Reports to the override, else to the login manager.
  void reportStatus(int32_t status);
  ZrTaskGroup* taskGroup();
  // The group, made on first use.
  ZrTaskGroup* taskGroupLocked() ZR_REQUIRES(mainLock());
  // Under the handler lock; false when the connection was closed for too
  // many failures (no reply then).
  bool recordAuthResult(int32_t status, const ZrAuthToken& token, ZrConnection* connection);
  void handleAuthResult(int32_t status, const ZrAuthToken& token, int32_t msgId, ZrConnection* connection);
  void handleUnknownUser(ZrConnection* connection, ZrHelloResponse& response, int32_t msgId);
  void sendHelloResponse(ZrConnection* connection, ZrHelloResponse& response, int32_t msgId);

  ZrConnection* m_connection;
  std::unique_ptr<ZrTaskGroup> m_taskGroup ZR_GUARDED_BY(mainLock());  // made on first use
  // Set by cancelTasks (the teardown): closed peer channels are kept then.
  bool m_tasksCancelled ZR_GUARDED_BY(mainLock()) = false;
  int32_t m_nextChannelId ZR_GUARDED_BY(mainLock()) = kFirstClientChannelId;
  std::deque<ZrMessageChannel*> m_pendingCreations ZR_GUARDED_BY(mainLock());
  // The channels made for the peer. Guarded by the connection's
  // channel-table lock (the create handler and releaseClosedPeerChannels
  // hold it; the destructor runs alone).
  std::vector<std::unique_ptr<ZrMessageChannel>> m_peerChannels;
  ZrLoginInfo m_login;
  int32_t m_userId = -1;
  bool m_authenticated = false;
  uint32_t m_failedAuthentications = 0;
  int32_t m_hashAlgorithm = 0;
  std::vector<uint8_t> m_nonce;
  std::vector<uint8_t> m_salt;
  ZrAuthToken m_token;
  bool m_peerTokenInUse = true;
  bool m_loginReported = false;
  bool m_helloReceived = false;
  uint32_t m_loginRetries = 0;
  std::vector<std::unique_ptr<ZrRequestHandler>> m_requestHandlers;
};
