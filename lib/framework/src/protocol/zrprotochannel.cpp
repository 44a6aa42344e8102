/*
 * Runs the control channel of a connection for both sides: hello, salted-hash login, creation of
 * further channels and heartbeats. The connecting side goes from sendHello through
 * handleHelloResponse and sendAuthRequest to handleAuthResponse, which then drains the channels
 * queued until login. The accepting side checks requests on the dispatching thread and hands
 * back-end work to a task group, whose tasks come back through lookupUser and authenticate.
 * Dispatch and pool threads therefore share the login state; where both locks are needed, the main
 * lock is taken before the handler lock. cancelTasks ends the pool work when the connection is
 * torn down.
 */
#include "protocol/zrprotochannel.h"

#include <ace/Time_Value.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>

#include "crypto/zrhash.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "handshake/zrauthenticationrequest.h"
#include "handshake/zrauthresponse.h"
#include "handshake/zrcapability.h"
#include "handshake/zrcreatechanstate.h"
#include "handshake/zrhellorequest.h"
#include "handshake/zrhelloresponse.h"
#include "handshake/zrloginattemptlimiter.h"
#include "handshake/zrprotoauthbackend.h"
#include "handshake/zrredirectinfo.h"
#include "handshake/zrunknownusersalt.h"
#include "log/zrlog.h"
#include "login/zrloginhandler.h"
#include "login/zrloginmanager.h"
#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "object/zrobjectmanager.h"
#include "protocol/zrconnection.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrsocketconnectionhost.h"
#include "proxy/zrconnectionsetupstate.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"

namespace {

using Guard = ZrRecursiveMutexLock;

ZrLogger* protoChannelLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.protochannel");
  return s_log;
}

// The agent name and host that the token bears from construction until a hello with the expected
// capability key brings the peer's own.
constexpr wchar_t kHandshakeAgent[] = L"(protocol handshake)";
constexpr wchar_t kUnknownHost[] = L"(unknown)";
// Status carried by heartbeat replies, which have no body record.
constexpr int32_t kReplyOk = 0;

std::wstring versionText(const ZrVersion& version) {
  return std::to_wstring(version.getMajor()) + L"." + std::to_wstring(version.getMinor());
}

// The handlers: each hands its typed record to the channel.
template <class Record, void (ZrProtoChannel::*Handle)(const Record&, const ZrMessageHeader&, ZrConnection*)>
class ProtoRequestHandler : public ZrRequestHandlerT<ZrProtoChannel, Record> {
 public:
  ProtoRequestHandler(const wchar_t* type, ZrProtoChannel* channel)
      : ZrRequestHandlerT<ZrProtoChannel, Record>(type, channel) {}
  // The record is destroyed when this returns, so whatever has to outlive the call is copied out
  // by the channel's method; handleAuthRequest copies the hash into its task's data for that
  // reason. The member pointer is a template argument, so one class serves several record types
  // without a virtual call per type.
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<Record> record, ZrConnection* connection) override {
    (this->getChannel()->*Handle)(*record, header, connection);
  }
};

using HelloRequestHandler = ProtoRequestHandler<ZrHelloRequest, &ZrProtoChannel::handleHelloRequest>;
using AuthRequestHandler = ProtoRequestHandler<ZrAuthenticationRequest, &ZrProtoChannel::handleAuthRequest>;
using CreateChannelRequestHandler = ProtoRequestHandler<ZrCreateChanState, &ZrProtoChannel::handleCreateChannelRequest>;

// Not made from the template above because an empty body has nothing to hand over: the channel
// needs just the header, whose message id the reply repeats.
class HeartbeatRequestHandler : public ZrRequestHandlerT<ZrProtoChannel, ZrEmptyMessage> {
 public:
  explicit HeartbeatRequestHandler(ZrProtoChannel* channel)
      : ZrRequestHandlerT(ZrProtoChannel::kHeartbeatType, channel) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrEmptyMessage>, ZrConnection* connection) override {
    getChannel()->handleHeartbeatRequest(header, connection);
  }
};

// A response that ends its exchange: handled, then its handler goes.
template <class Record, void (ZrProtoChannel::*Handle)(const Record&, ZrConnection*)>
class ProtoResponseHandler : public ZrResponseHandlerT<ZrProtoChannel, Record> {
 public:
  ProtoResponseHandler(const wchar_t* type, ZrProtoChannel* channel)
      : ZrResponseHandlerT<ZrProtoChannel, Record>(type, channel) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<Record> response,
                    ZrConnection* connection) override {
    // Fetched before the removal below, which deletes this object: after that call no member of
    // the handler may be touched. The record is handled first, while handler and response are both
    // still alive.
    ZrProtoChannel* channel = this->getChannel();
    (channel->*Handle)(*response, connection);
    channel->removeResponseHandler(header.m_msgID);  // deletes this handler
  }
};

using HelloResponseHandler = ProtoResponseHandler<ZrHelloResponse, &ZrProtoChannel::handleHelloResponse>;
using AuthResponseHandler = ProtoResponseHandler<ZrAuthResponse, &ZrProtoChannel::handleAuthResponse>;

// Leaves its own removal to handleHeartbeatResponse, which does it as its last step, so nothing
// follows here that would touch the deleted handler.
class HeartbeatResponseHandler : public ZrResponseHandlerT<ZrProtoChannel, ZrEmptyMessage> {
 public:
  explicit HeartbeatResponseHandler(ZrProtoChannel* channel)
      : ZrResponseHandlerT(ZrProtoChannel::kHeartbeatType, channel) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrEmptyMessage>, ZrConnection* connection) override {
    getChannel()->handleHeartbeatResponse(header, connection);
  }
};

// Remembers which id this side asked for. The record in the answer is ignored, so the channel that
// opens is the one requested here and not one that the peer names.
class CreateChannelResponseHandler : public ZrResponseHandlerT<ZrProtoChannel, ZrCreateChanState> {
 public:
  CreateChannelResponseHandler(ZrProtoChannel* channel, int32_t channelId)
      : ZrResponseHandlerT(ZrProtoChannel::kCreateChannelType, channel), m_channelId(channelId) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrCreateChanState>,
                    ZrConnection* connection) override {
    ZrProtoChannel* channel = getChannel();
    // Copied to the stack because the next call deletes this handler, and m_channelId with it.
    const int32_t id = m_channelId;
    channel->removeResponseHandler(header.m_msgID);
    channel->handleCreateChannelResponse(id, connection);
  }

 private:
  int32_t m_channelId;
};

// The accepting side's pool work; each holds its connection.
class GetUserInfoTask : public ZrTask {
 public:
  GetUserInfoTask(ZrConnection* connection, std::wstring domain, std::wstring userName,
                  std::unique_ptr<ZrHelloResponse> response, int32_t msgId)
      : m_connection(connection),
        m_domain(std::move(domain)),
        m_userName(std::move(userName)),
        m_response(std::move(response)),
        m_msgId(msgId) {}
  // Runs on a pool thread. The protocol channel is reached through the held connection reference,
  // so no separate pointer to it has to be kept valid while the task waits in the queue.
  void execute() override {
    m_connection->getProtoChannel()->lookupUser(m_connection.get(), m_domain, m_userName, *m_response, m_msgId);
  }

 private:
  ZrConnectionRef m_connection;
  std::wstring m_domain;
  std::wstring m_userName;
  // Already filled by handleHelloRequest with heartbeat interval, algorithm, nonce and agent
  // verdict; lookupUser adds the salt and, where there is one, the redirect.
  std::unique_ptr<ZrHelloResponse> m_response;
  // Id of the hello being answered, which the reply must carry so that the peer can match it to
  // its request.
  int32_t m_msgId;
};

class ZrProtoAuthTask : public ZrTask {
 public:
  ZrProtoAuthTask(ZrConnection* connection, const ZrAuthToken& token, ZrAuthenticationData data, int32_t msgId)
      : m_connection(connection), m_token(token), m_data(std::move(data)), m_msgId(msgId) {}
  void execute() override {
    m_connection->getProtoChannel()->authenticate(m_connection.get(), m_token, m_data, m_msgId);
  }

 private:
  ZrConnectionRef m_connection;
  // A copy, as is m_data: a further hello on the same connection rewrites the channel's token,
  // login and nonce while this task may still be queued.
  ZrAuthToken m_token;
  ZrAuthenticationData m_data;
  int32_t m_msgId;
};

// The client's delayed hello after a refused login; dropped with the
// connection's task group when the connection goes first.
class RetryLoginTask : public ZrTask {
 public:
  RetryLoginTask(ZrConnection* connection, const ACE_Time_Value& delay)
      : ZrTask(0, nullptr, delay), m_connection(connection) {}
  void execute() override {
    // The teardown may have been scheduled while the delay ran; a hello would then go out on a
    // connection that is already on its way down.
    if (m_connection->isTeardownScheduled()) return;
    m_connection->getProtoChannel()->sendHello(m_connection.get());
  }

 private:
  ZrConnectionRef m_connection;
};

// Deletes peer channels that have closed and left their connection, on the
// connection's task group, outside the locks of the request that found
// them; dropped unrun (at teardown), it deletes them just the same.
class DeleteClosedChannelsTask : public ZrTask {
 public:
  explicit DeleteClosedChannelsTask(std::vector<std::unique_ptr<ZrMessageChannel>> channels)
      : m_channels(std::move(channels)) {}
  // Frees the channels as soon as the task runs rather than when the group gets round to deleting
  // the task object.
  void execute() override { m_channels.clear(); }

 private:
  std::vector<std::unique_ptr<ZrMessageChannel>> m_channels;
};

// The name of an algorithm as the back end reads it.
std::wstring algorithmName(int32_t algorithm) {
  // The result goes unchanged into ZrAuthenticationData::hashAlgorithm, so the spellings, the
  // underscore in MD_5 included, are part of what the back end is handed.
  switch (algorithm) {
    case ZrHash::kMd5:
      return L"MD_5";
    case ZrHash::kSha1:
      return L"SHA1";
    case ZrHash::kNone:
      return L"NONE";
    default:
      return L"";
  }
}

}  // namespace

// Sets the channel up open and with a fixed id, since it carries the very requests that create
// other channels and cannot be created by one itself. The connection is kept as a plain pointer,
// without a reference: it is what sendHeartbeat and notifyConnectionClose use, as they are passed
// none.
ZrProtoChannel::ZrProtoChannel(ZrConnection* connection) : m_connection(connection) {
  m_token.setAgentName(kHandshakeAgent);
  m_token.setAgentHostInfo(kUnknownHost);
  setChannelID(kChannelId);
  setState(CHANSTATE_OPEN);
  setConnection(connection);
  m_requestHandlers.push_back(std::make_unique<HelloRequestHandler>(kHelloType, this));
  m_requestHandlers.push_back(std::make_unique<AuthRequestHandler>(kAuthType, this));
  m_requestHandlers.push_back(std::make_unique<HeartbeatRequestHandler>(this));
  m_requestHandlers.push_back(std::make_unique<CreateChannelRequestHandler>(kCreateChannelType, this));
  // Registration takes plain pointers while m_requestHandlers keeps ownership, so the destructor
  // has to unregister them before that vector is destroyed.
  for (auto& handler : m_requestHandlers) registerRequestHandler(handler.get());
}

// The order matters: pool work is stopped first, then the channels made for the peer are closed
// and freed, and the request handlers are unregistered last. The handler objects themselves go
// with the member vector, after this body has ended, so the base class never holds a pointer to a
// freed handler.
ZrProtoChannel::~ZrProtoChannel() {
  // Queued pool work holds the connection, so none is left by now.
  if (m_taskGroup) m_taskGroup->stop();
  // Closed with a null connection, since this channel is itself going away; closing comes before
  // clear() destroys the objects.
  for (auto& channel : m_peerChannels) channel->close(nullptr, false);
  m_peerChannels.clear();
  for (auto& handler : m_requestHandlers) removeRequestHandler(handler.get());
}

// Locks around the creation on first use, so that two threads asking at once cannot each make a
// group.
ZrTaskGroup* ZrProtoChannel::taskGroup() {
  Guard lock(mainLock());
  return taskGroupLocked();
}

// The caller must hold the main lock. The group is made on first need, so a channel without pool
// work never has one. After cancelTasks the pointer is null again and a call here would start a
// new group, which is why releaseClosedPeerChannels looks at m_tasksCancelled before it calls
// this.
ZrTaskGroup* ZrProtoChannel::taskGroupLocked() {
  if (!m_taskGroup) {
    m_taskGroup = std::make_unique<ZrTaskGroup>(ZrProtocolManager::instance()->getPool(), false);
    m_taskGroup->start();
  }
  return m_taskGroup.get();
}

// Exactly one receiver is told: the channel's own login handler if it has one, else the login
// manager. m_loginReported is left alone here; callers set it themselves where
// notifyConnectionClose must not report a second outcome.
void ZrProtoChannel::reportStatus(int32_t status) {
  if (ZrLoginHandler* override = getLoginHandler()) {
    override->loginStatus(m_login, status);
  } else {
    ZrLoginManager::instance()->loginStatus(m_login, status);
  }
}

// Called once the connection is up. The client speaks first with a hello, while the accepting side
// just sets its limits and waits for one.
void ZrProtoChannel::start(ZrConnection* connection, bool isClient) {
  {
    Guard lock(mainLock());
    setClientSide(isClient);
    // The two sides count in opposite directions, clients up from 1 and servers down from -2, so
    // both can create channels at the same time without agreeing on ids and still never pick the
    // same one.
    m_nextChannelId = isClient ? kFirstClientChannelId : kFirstServerChannelId;
  }
  // The rest runs without the main lock: a hello that finds no credentials
  // sets the state of the connection's channels under its channel-table
  // lock, which comes before any channel's lock (a teardown on a pool thread
  // holds it while it closes this channel).
  if (isClient) {
    sendHello(connection);
    // A starting value that handleHelloResponse replaces with the server's interval if that is
    // positive.
    connection->setHeartbeatInterval(ACE_Time_Value(kClientHeartbeatSeconds));
  } else {
    // The margin lets a heartbeat arrive a little late without the connection counting as idle.
    // With an interval of 60 and a margin of 30, for example, the peer could stay silent for 90
    // seconds.
    const int32_t idle = ZrProtocolManager::instance()->getHeartbeatInterval() + ZrProtocolManager::kIdleMarginSeconds;
    ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"Setting idle timeout to " << idle << L" seconds");
    connection->setIdleTimeout(ACE_Time_Value(idle));
    // Set before the socket is read: no login can have happened yet.
    connection->setIncomingBodyLimit(kMaxBodyBeforeLogin);
  }
}

// ---- Client side.

void ZrProtoChannel::sendHello(ZrConnection* connection) {
  // First step of each login attempt, the later ones from retryLogin and RetryLoginTask included.
  // The credentials are fetched anew on each run, because retryLogin has cleared m_login by then.
  bool found = false;
  if (ZrLoginHandler* override = getLoginHandler()) {
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO, L"using login override");
    found = override->getLogin(m_login, false, ZrLoginManager::kDefaultLoginDomain);
  } else {
    found = ZrLoginManager::instance()->getLogin(m_login);
  }
  // Without credentials there is nothing to say to the server, so no hello goes out: the channels
  // are marked as failed logins and the connection is closed. No status is reported on this path.
  if (!found) {
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR, L"getLogin failed");
    connection->setAllChannelsState(CHANSTATE_LOGIN_FAILED);
    connection->close(0);
    return;
  }
  ZrProtocolManager* protocol = ZrProtocolManager::instance();
  ZrHelloRequest request;
  // The hello names the user but carries nothing derived from the password. That has to wait for
  // the nonce and salt in the answer.
  request.setUsername(m_login.getUserName());
  request.setDomain(m_login.getDomain());
  // The accepting side's checkAgentCapability judges the name and version given here, and
  // handleHelloRequest copies name and host into its token if the key matches. The update status
  // set below is not consulted there; the verdict comes back in the response's own agent info.
  ZrCapability agent(ZrProtocolManager::kAgentCapabilityKey, protocol->getAgentName(), protocol->getAgentVersion());
  agent.setUpdateStatus(ZrCapability::MANDATORY);
  agent.setHostInfo(protocol->getAgentHostInfo());
  request.setAgentInfo(agent);
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"Sending hello request to " << connection->getPeerName());
  sendRequest(std::make_unique<ZrMessage>(*this, request, kHelloType, 0, 0),
              std::make_unique<HelloResponseHandler>(kHelloType, this), connection, true);
}

// Goes through the server's verdicts in a fixed order: redirect, any other failure, required
// upgrade, and then the login parameters. The authentication request is sent only if none of them
// ended the attempt earlier.
void ZrProtoChannel::handleHelloResponse(const ZrHelloResponse& response, ZrConnection* connection) {
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"Received hello response, heartbeat " << response.getHeartbeatInterval());
  // Set ahead of every exit below, because notifyConnectionClose uses it to tell a login that
  // broke off after the hello from a connection that never got an answer, perhaps because of a
  // proxy.
  m_helloReceived = true;
  const int32_t result = response.getResult();
  if (result == ZrLoginHandler::kStatusRedirect) {
    const ZrRedirectionEndPoint& endPoint = response.getRedirectionEndPoint();
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO,
           L"Login failed, must redirect to " << endPoint.m_host << L":" << endPoint.m_port);
    // A usable redirect needs both a host and a positive port. With an empty host, or with port 0,
    // control falls through to the code after this block, which treats the answer as a failed
    // login and tries again on the same connection.
    if (!endPoint.m_host.empty() && endPoint.m_port > 0) {
      // A redirect is taken only from a verified TLS peer, and only to
      // another TLS end point; any other ends this connection without it.
      if (!connection->isSecure() || !endPoint.m_ssl) {
        ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR,
                   L"Redirect to " << endPoint.m_host << L":" << endPoint.m_port
                                   << (connection->isSecure() ? L" ignored: it would leave TLS"
                                                              : L" ignored: the peer is not a verified TLS peer"));
        // Marked as reported before the close, so that notifyConnectionClose does not follow the
        // redirect status with a connection failure.
        m_loginReported = true;
        reportStatus(ZrLoginHandler::kStatusRedirect);
        connection->close(0);
        return;
      }
      // A connection may have no socket host, and then there is nobody to redirect. The target and
      // the connect-now flag are handed over before the close further down, so the host already
      // has them when this connection ends.
      if (ZrSocketConnectionHost* host = connection->socketHost()) {
        host->setRedirect(ZrRedirectInfo(endPoint.m_host, endPoint.m_port, endPoint.m_ttl, endPoint.m_ssl));
        host->setConnectNow(true);
      }
      reportStatus(ZrLoginHandler::kStatusRedirect);
      // Closed rather than login-failed, unlike the upgrade and algorithm exits below: the server
      // sent the client elsewhere and did not turn the login down.
      connection->setAllChannelsState(CHANSTATE_CLOSED);
      connection->close(0);
      return;
    }
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO, L"Login failed with status " << result << L" and wrong redirect info.");
    m_loginReported = true;
    reportStatus(result);
    retryLogin(connection);
    return;
  }
  // Any other nonzero result is a refusal. The connection stays open and retryLogin sends a new
  // hello over it, at once or after a delay.
  if (result != 0) {
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO, L"Login failed with status " << result);
    m_loginReported = true;
    reportStatus(result);
    retryLogin(connection);
    return;
  }
  const ZrCapability& agent = response.getAgentInfo();
  const bool mandatory = agent.getUpdateStatus() == ZrCapability::MANDATORY;
  ZR_LOG(protoChannelLog(), ZR_LOG_INFO,
         (mandatory ? L"mandatory capability required for key " : L"non-mandatory capability found for key ")
             << agent.getKey() << L", name " << agent.getName() << L", version " << versionText(agent.getVersion()));
  // The agent verdict is passed on whatever it says, so an optional update reaches the login
  // handler too although the login carries on.
  if (ZrLoginHandler* override = getLoginHandler()) {
    override->capability(agent);
  } else {
    ZrLoginManager::instance()->capability(agent);
  }
  if (mandatory) {
    // Only the connecting side tells its host about the incompatible version; a later hello answer
    // that gets past this check clears the mark again.
    if (isClientSide()) {
      if (ZrSocketConnectionHost* host = connection->socketHost()) host->setIncompatibleVersion();
    }
    m_loginReported = true;
    reportStatus(ZrLoginHandler::kStatusUpgradeRequired);
    connection->setAllChannelsState(CHANSTATE_LOGIN_FAILED);
    connection->close(0);
    return;
  }
  // The service accepted this agent's version: any earlier
  // incompatible-version stop is over.
  if (ZrSocketConnectionHost* host = connection->socketHost()) host->clearIncompatibleVersion();
  // The interval is the peer's word: one that is not positive would re-arm
  // the heartbeat timer at once, over and over, each heartbeat leaving its
  // response handler behind until it is answered. The interval in force
  // stays then.
  const int32_t heartbeat = response.getHeartbeatInterval();
  // An answer of 45 re-arms the heartbeat to 45 seconds; 0 or -5 changes nothing, and the log then
  // names the interval in force, converted from milliseconds to whole seconds.
  if (heartbeat > 0) {
    connection->changeHeartbeatInterval(ACE_Time_Value(heartbeat));
  } else {
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR,
               L"Server asked for a heartbeat interval of " << heartbeat << L" seconds; keeping "
                                                            << connection->getHeartbeatIntervalMs() / 1000);
  }
  // Kept in members because sendAuthRequest needs the algorithm and the nonce again after the
  // password has been hashed.
  m_hashAlgorithm = response.getHashAlgorithm();
  m_nonce = response.getNonce();
  m_salt = response.getSalt();
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"handleHelloResponse: nonce is <not shown>");
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"handleHelloResponse: salt is <not shown>");
  if (m_hashAlgorithm != ZrHash::kMd5 && m_hashAlgorithm != ZrHash::kSha1) {
    // A digest of "none" proves nothing and an unknown one cannot be made:
    // no request is sent to a server that asks for either.
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR, L"Server asked for an unusable hash algorithm " << m_hashAlgorithm);
    m_loginReported = true;
    reportStatus(ZrLoginHandler::kStatusError);
    connection->setAllChannelsState(CHANSTATE_LOGIN_FAILED);
    connection->close(0);
    return;
  }
  // The salt must be in place before computeHash, whose result is the hash over salt and password
  // that sendAuthRequest builds on.
  m_login.setPasswordSalt(m_salt);
  m_login.computeHash(m_hashAlgorithm);
  sendAuthRequest(connection);
}

// Proves knowledge of the password without sending it: the request carries H(nonce + H(salt +
// password)). As the server draws a new nonce for each hello, the proof differs from one attempt
// to the next. handleHelloResponse must have run first, since it sets the nonce and the password
// hash and turns away algorithms other than MD5 and SHA-1.
void ZrProtoChannel::sendAuthRequest(ZrConnection* connection) {
  const int size = ZrHash::digestSize(m_hashAlgorithm);
  const std::vector<uint8_t>& passwordHash = m_login.getPasswordHash();
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"salt is <not shown>");
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"hash(salt+password)=<not shown>");
  // Sized before the call because digest writes through a bare pointer and cannot grow the vector:
  // 16 bytes for MD5, 20 for SHA-1.
  std::vector<uint8_t> hash(static_cast<size_t>(size));
  ZrHash::instance()->digest(m_hashAlgorithm, m_nonce.data(), m_nonce.size(), passwordHash.data(), passwordHash.size(),
                             hash.data());
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"nonce is <not shown>");
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"hash(nonce+hash(salt+password))=<not shown>");
  ZrAuthenticationRequest request;
  request.setHash(hash);
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"Sending auth request to " << connection->getPeerName());
  sendRequest(std::make_unique<ZrMessage>(*this, request, kAuthType, 0, 0),
              std::make_unique<AuthResponseHandler>(kAuthType, this), connection, true);
}

void ZrProtoChannel::handleAuthResponse(const ZrAuthResponse& response, ZrConnection* connection) {
  m_peerTokenInUse = false;
  const int32_t result = response.getAuthenticationResult();
  // A refused password keeps the connection. The retry starts over with a hello, so it works with
  // a new nonce and, through the cleared m_login, with freshly fetched credentials.
  if (result != 0) {
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO, L"Login failed with status " << result);
    m_loginReported = true;
    reportStatus(result);
    retryLogin(connection);
    return;
  }
  ZR_LOG(protoChannelLog(), ZR_LOG_INFO, L"Login success");
  {
    // Held to the end of this block, draining included. The lock is recursive, so connectChannel
    // can take it again from within the loop.
    Guard lock(mainLock());
    ZrLoginHandler* override = getLoginHandler();
    // The channel's own handler wins over the manager's. With neither present the generation stays
    // at -1, which switches the comparison below off.
    ZrLoginHandler* handler = override != nullptr ? override : ZrLoginManager::instance()->getLoginHandler();
    const int32_t generation = handler != nullptr ? handler->getMetadataGeneration() : -1;
    // If the handler holds generation 7 and the server answers 8, the status is reported and the
    // method returns with m_authenticated unset and the queued channels untouched. With 7 on both
    // sides, or -1 here, the login completes.
    if (generation != -1 && generation != response.getMetadataGeneration()) {
      ZR_LOG(protoChannelLog(), ZR_LOG_INFO,
             L"Client metadata generation (" << generation << L") does not match current user value ("
                                             << response.getMetadataGeneration() << L")");
      m_loginReported = true;
      reportStatus(ZrLoginHandler::kStatusMetadataGeneration);
      return;
    }
    // Must be set before the queue is drained: connectChannel puts a channel back into the queue
    // while this is false, so the loop below would never run empty.
    m_authenticated = true;
    m_userId = response.getUserId();
    m_login.setDisplayName(response.getDisplayName());
    m_login.setUserId(response.getUserId());
    m_loginReported = true;
    reportStatus(ZrLoginHandler::kStatusSucceeded);
    // Remembers the server's generation, so that the next login compares against the value current
    // now.
    if (handler != nullptr) handler->setMetadataGeneration(response.getMetadataGeneration());
    // Drained under the main lock, which the close of a queued channel
    // takes to cancel its creation: a channel taken from the queue cannot
    // close and go before connectChannel has looked at it.
    while (!m_pendingCreations.empty()) {
      // Taken out of the queue before it is connected, so each pass shortens the queue.
      ZrMessageChannel* channel = m_pendingCreations.front();
      m_pendingCreations.pop_front();
      connectChannel(channel);
    }
  }
}

// Doubles the base for each retry after the first, up to a fixed ceiling. With a base of 1000 ms
// and a ceiling well above these values, retries 1, 2, 3 and 4 wait 1000, 2000, 4000 and 8000 ms.
// The loop stops once the ceiling is reached, so a large retry count neither overflows the delay
// nor spins for long.
int64_t ZrProtoChannel::loginRetryDelayMs(uint32_t retry, int64_t baseMs) {
  // A base that is zero or negative turns waiting off altogether, and retryLogin then sends the
  // next hello at once.
  if (baseMs <= 0 || retry == 0) return 0;
  int64_t delay = baseMs;
  for (uint32_t i = 1; i < retry && delay < kMaxLoginRetryDelayMs; ++i) delay *= 2;
  return std::min(delay, kMaxLoginRetryDelayMs);
}

// Shared by the failures of hello and authentication. The connection stays as it is; only the
// credentials are thrown away.
void ZrProtoChannel::retryLogin(ZrConnection* connection) {
  ZR_LOG(protoChannelLog(), ZR_LOG_INFO, L"Re-attempting login");
  // Without this the next hello could go out with the credentials that were just refused;
  // sendHello fills m_login again.
  m_login.clear();
  // Incremented before use, so the first failure counts as retry 1 and waits exactly one base
  // delay.
  const int64_t delayMs = loginRetryDelayMs(++m_loginRetries, ZrProtocolManager::instance()->getLoginRetryBaseMs());
  if (delayMs == 0) {
    sendHello(connection);
    return;
  }
  ZR_LOG(protoChannelLog(), ZR_LOG_INFO, L"Next login attempt in " << delayMs << L" ms");
  // ACE_Time_Value takes seconds and microseconds, so the milliseconds are split: 2500 becomes 2
  // seconds and 500000 microseconds. The wait happens in the task group and blocks no thread here.
  taskGroup()->addTask(
      std::make_unique<RetryLoginTask>(connection, ACE_Time_Value(delayMs / 1000, (delayMs % 1000) * 1000)));
}

// Has three outcomes: a channel closed beforehand is ignored, one that comes before the login is
// queued, and any other gets an id and a creation request. handleAuthResponse calls it again for
// the queued ones once the login has succeeded.
void ZrProtoChannel::connectChannel(ZrMessageChannel* channel) {
  int32_t id = kNoChannelId;
  std::wstring typeName;
  {
    // This channel's lock first, then the target's. cancelChannelCreation uses the same order, and
    // the reverse in either place could deadlock the two against each other.
    Guard own(mainLock());
    Guard target(channel->mainLock());
    if (channel->getState() == CHANSTATE_CLOSED) {
      ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2,
             L"connectChannel: channel set to CHANSTATE_CLOSED prior to openening - not connecting channel");
      return;
    }
    if (!m_authenticated) {
      ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"Queueing channel creation request");
      // The queue holds a plain pointer and does not own the channel, so a queued channel has to
      // be taken out with cancelChannelCreation before it is destroyed.
      channel->setState(CHANSTATE_QUEUED);
      m_pendingCreations.push_back(channel);
      return;
    }
    // All the answer needs is in place before the request goes: the
    // channel's id (the connection finds it by that) and its state.
    channel->setState(CHANSTATE_CREATING);
    // A client hands out 1, 2, 3 and so on, a server -2, -3, -4. The step is taken under the main
    // lock, so two threads that connect channels at once get different ids.
    id = m_nextChannelId;
    channel->setChannelID(id);
    m_nextChannelId += isClientSide() ? 1 : -1;
    // Copied while the target is locked, because the request below is built after that lock is
    // gone.
    typeName = channel->getTypeName();
  }
  // Sent once both main locks taken above are released (a caller may hold
  // this channel's own, as the dispatch of the login answer does): the
  // request takes this channel's handler lock, under which the dispatch of
  // the answer opens the target (channelOpened takes the target's main
  // lock). From here the target may close, and go, on another thread, so
  // only the copies above are used; the answer for a closed channel opens
  // nothing.
  ZrCreateChanState state;
  state.setChannelId(id);
  state.setObjectTypeName(typeName);
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"Requesting new channel of type " << typeName << L" with ID " << id);
  sendRequest(std::make_unique<ZrMessage>(*this, state, kCreateChannelType, 0, 0),
              std::make_unique<CreateChannelResponseHandler>(this, id), nullptr, true);
}

// Takes a channel that is closing out of the creation queue. By holding the main lock it waits for
// a drain in progress in handleAuthResponse, so the pointer is not pulled away while the loop
// works on it. A channel that is not queued, because its request has already gone out, is simply
// not found.
void ZrProtoChannel::cancelChannelCreation(ZrMessageChannel* channel) {
  Guard own(mainLock());
  Guard target(channel->mainLock());
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"Cancelling channel creation");
  auto found = std::find(m_pendingCreations.begin(), m_pendingCreations.end(), channel);
  if (found != m_pendingCreations.end()) m_pendingCreations.erase(found);
}

// Finds the target by id through the connection instead of by pointer, as the channel may have
// closed and been deleted while the request was under way.
void ZrProtoChannel::handleCreateChannelResponse(int32_t channelId, ZrConnection* connection) {
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"CreateChannel request: success");
  connection->openChannel(channelId);
}

// ---- Heartbeats.

void ZrProtoChannel::sendHeartbeat() {
  // Uses the stored connection, since the caller passes none; it must not be null here. Each
  // heartbeat registers a response handler of its own, which stays until its answer arrives.
  ZrConnection* connection = m_connection;
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2, L"Sending heartbeat request to " << connection->getPeerName());
  ZrEmptyMessage body;
  sendRequest(std::make_unique<ZrMessage>(*this, body, kHeartbeatType, 0, 0),
              std::make_unique<HeartbeatResponseHandler>(this), connection, true);
}

// Answers at once on the calling thread, before any login as well: nothing here looks at
// m_authenticated. The reply repeats the request's message id, by which the sender finds and
// removes its handler.
void ZrProtoChannel::handleHeartbeatRequest(const ZrMessageHeader& header, ZrConnection* connection) {
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2,
         L"sending heartbeat reply to " << connection->getPeerName() << L" id " << header.m_msgID);
  sendMessage(
      std::make_unique<ZrMessage>(*this, kHeartbeatType, ZrMessageHeader::kReply, header.m_msgID, kReplyOk, L""),
      connection, true);
}

void ZrProtoChannel::handleHeartbeatResponse(const ZrMessageHeader& header, ZrConnection* connection) {
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2,
         L"received heartbeat response (id " << header.m_msgID << L") from " << connection->getPeerName());
  // Has to stay the last statement: it deletes the handler that made this call.
  removeResponseHandler(header.m_msgID);
}

// ---- Accepting side.

ZrCapability ZrProtoChannel::checkAgentCapability(const ZrCapability& received) {
  // The reply starts as an echo of the received name and version; the version is replaced further
  // down if this agent has an entry. The verdict rests on the name and the major version, and the
  // client stops its login on MANDATORY alone.
  ZrCapability reply(ZrProtocolManager::kAgentCapabilityKey, received.getName(), received.getVersion());
  const std::wstring& name = received.getName();
  const ZrVersion& version = received.getVersion();
  ZrProtocolManager* protocol = ZrProtocolManager::instance();
  // Tested before the wildcard, so an agent without a name is turned down even where any agent is
  // allowed.
  if (name.empty()) {
    reply.setUpdateStatus(ZrCapability::MANDATORY);
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO, L"Agent missing, sending " << L"MANDATORY");
    return reply;
  }
  if (protocol->hasAgentWildcard()) {
    reply.setUpdateStatus(ZrCapability::OK);
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO,
           L"Agent '" << name << L"' version " << versionText(version)
                      << L" allowed because of agent wildcard, setting OK");
    return reply;
  }
  // The entry is looked up under a key built from the agent's name. An agent without one gets
  // MANDATORY, and the reply still carries its own version.
  const std::optional<ZrCapability> entry = protocol->findCapability(ZrProtocolManager::capabilityKey(name));
  if (!entry) {
    reply.setUpdateStatus(ZrCapability::MANDATORY);
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO, L"Agent '" << name << L"' not found, sending MANDATORY");
    return reply;
  }
  const ZrVersion& latest = entry->getVersion();
  reply.setVersion(latest);
  const wchar_t* middle = L" compatible with latest version ";
  const wchar_t* end = L", setting OK";
  // Any difference in the major number is incompatible, a newer agent's included. With 3.4 as the
  // latest, 2.9 and 4.0 get MANDATORY, 3.2 gets OPTIONAL, and 3.4 or 3.5 gets OK.
  if (version.getMajor() != latest.getMajor()) {
    reply.setUpdateStatus(ZrCapability::MANDATORY);
    middle = L" incompatible with latest version ";
    end = L", setting MANDATORY";
  } else if (latest.isNewerThan(version)) {
    reply.setUpdateStatus(ZrCapability::OPTIONAL);
    end = L", setting OPTIONAL";
  } else {
    reply.setUpdateStatus(ZrCapability::OK);
  }
  ZR_LOG(protoChannelLog(), ZR_LOG_INFO,
         L"Agent '" << name << L"' version " << versionText(version) << middle << versionText(latest) << end);
  return reply;
}

// Prepares all of the answer that needs no back end and leaves the rest to a task, so the
// dispatching thread does not wait for the user lookup. It may run several times on one
// connection, as a client starts again with a hello after a refused login; name, algorithm and
// nonce are replaced each time.
void ZrProtoChannel::handleHelloRequest(const ZrHelloRequest& request, const ZrMessageHeader& header,
                                        ZrConnection* connection) {
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG1,
         L"handleHelloRequest: hello request is from " << connection->getPeerName() << L". user name = "
                                                       << request.getUsername());
  ZrProtocolManager* protocol = ZrProtocolManager::instance();
  m_login.setDomain(request.getDomain());
  m_login.setUserName(request.getUsername());
  m_hashAlgorithm = protocol->getHashAlgorithm();
  // Gives the vector its length before randomFill overwrites it. A new nonce for each hello keeps
  // a hash made for an earlier one from matching.
  m_nonce.assign(kNonceBytes, 0);
  ZrHash::instance()->randomFill(m_nonce);
  const ZrCapability& agent = request.getAgentInfo();
  // With another key the token keeps the agent name and host it had before. The agent check for
  // the response further down runs regardless of the key.
  if (agent.getKey() == ZrProtocolManager::kAgentCapabilityKey) {
    m_token.setAgentName(agent.getName());
    m_token.setAgentHostInfo(agent.getHostInfo());
  }
  // Taken from the connection itself and not from anything the peer states in its hello.
  m_token.setIPAddress(connection->getHost());
  auto response = std::make_unique<ZrHelloResponse>();
  response->setHeartbeatInterval(protocol->getHeartbeatInterval());
  response->setHashAlgorithm(m_hashAlgorithm);
  response->setNonce(m_nonce);
  response->setAgentInfo(checkAgentCapability(agent));
  // Provisional: lookupUser overwrites it when the user is to be redirected, and a failed lookup
  // is answered with a separate response.
  response->setResult(0);
  taskGroup()->addTask(std::make_unique<GetUserInfoTask>(connection, request.getDomain(), request.getUsername(),
                                                         std::move(response), header.m_msgID));
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG1,
         L"Done with handleHelloRequest: hello request is from " << connection->getPeerName() << L". user name = "
                                                                 << request.getUsername());
}

// Runs on a pool thread and finishes the hello answer. A found user and an unknown one both get a
// salt, whereas a lookup that breaks down is answered as an error and counted as a failed attempt.
void ZrProtoChannel::lookupUser(ZrConnection* connection, const std::wstring& domain, const std::wstring& userName,
                                ZrHelloResponse& response, int32_t msgId) {
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG1,
         L"ZrProtoGetUserSaltTask::execute" << L". peer name = " << connection->getPeerName() << L". user name = "
                                            << userName);
  ZrProtoAuthBackend* backend = ZrProtoAuthBackend::get();
  ZrProtoAuthBackend::UserInfo info;
  // Starts as an error so that a missing back end is handled like a failed lookup, without a
  // branch of its own.
  ZrProtoAuthBackend::Lookup found = ZrProtoAuthBackend::Lookup::kError;
  // Made for every name, found or not, so that both take the same steps.
  std::vector<uint8_t> unknownUserSalt;
  if (backend != nullptr) {
    try {
      unknownUserSalt = ZrUnknownUserSalt::instance()->saltFor(userName);
      found = backend->lookupUser(domain, userName, info);
    } catch (const ZrException& e) {
      // An exception from making the substitute salt lands here too, so either step that fails
      // leads to the same error answer.
      ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR, L"user lookup failed: " << e.message());
      found = ZrProtoAuthBackend::Lookup::kError;
    }
  }
  if (found == ZrProtoAuthBackend::Lookup::kError) {
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR,
               L"Unknown user for " << connection->getPeerName() << L" because of error during lookup.");
    handleUnknownUser(connection, response, msgId);
    return;
  }
  if (found == ZrProtoAuthBackend::Lookup::kNotFound) {
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO, L"Unknown user for " << connection->getPeerName());
    // Answered like a known user; the password check fails later as a wrong
    // password would.
    info.passwordSalt = std::move(unknownUserSalt);
  }
  {
    // The lock covers just the assignment. The reply sent below takes the main lock, which must
    // not be acquired while the handler lock alone is held.
    Guard lock(handlerLock());
    m_salt = info.passwordSalt;
  }
  response.setSalt(info.passwordSalt);
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2,
         L"handleUserSaltLookup: (" << connection->getPeerName() << L") recording salt <not shown>");
  if (info.redirect) {
    ZrRedirectionEndPoint endPoint = *info.redirect;
    // The lifetime comes from this side's configuration and replaces whatever the back end's end
    // point carried. A negative value is logged as one time only; others are logged in whole days,
    // rounded down, so a lifetime of a day and a half reads as 1 days.
    const int32_t ttl = ZrProtocolManager::instance()->getRedirectTtl();
    endPoint.m_ttl = ttl;
    response.setResult(ZrHelloResponse::kResultRedirect);
    response.setRedirectionEndPoint(endPoint);
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO,
           L"Redirecting client to use pod: "
               << endPoint.m_host << L":" << endPoint.m_port << L" ssl: " << (endPoint.m_ssl ? L"true" : L"false")
               << L" ttl: "
               << (ttl < 0 ? std::wstring(L"One time only")
                           : std::to_wstring(ttl / ZrProtocolManager::kSecondsPerDay) + L" days"));
  }
  sendHelloResponse(connection, response, msgId);
}

// Common exit for complete answers and failed lookups. The message id is that of the peer's hello,
// passed along through the task.
void ZrProtoChannel::sendHelloResponse(ZrConnection* connection, ZrHelloResponse& response, int32_t msgId) {
  sendMessage(std::make_unique<ZrMessage>(*this, response, kHelloType, ZrMessageHeader::kReply, msgId), connection,
              true);
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG1,
         L"Send hello response to " << connection->getPeerName() << L". user name = " << m_login.getUserName());
}

void ZrProtoChannel::handleUnknownUser(ZrConnection* connection, ZrHelloResponse& /*response*/, int32_t msgId) {
  // Only a failed lookup comes here: an unknown user is answered like a
  // known one.
  const int32_t status = ZrLoginHandler::kStatusError;
  // False means that the failure limit was exceeded and the connection has been closed, so no
  // answer is sent.
  if (!recordAuthResult(status, ZrAuthToken(), connection)) return;
  {
    Guard lock(handlerLock());
    // With the name empty, handleAuthRequest refuses an authentication request until another hello
    // has supplied one.
    m_login.setUserName(L"");
  }
  // A new response, so the nonce, algorithm and agent verdict prepared for the regular answer do
  // not go out with the error.
  ZrHelloResponse failed;
  failed.setResult(status);
  sendHelloResponse(connection, failed, msgId);
}

// Checks what can be checked cheaply and leaves the password comparison to a pool task. Requests
// refused here still pass through handleAuthResult, so they count towards the connection's failure
// limit and get a proper answer.
void ZrProtoChannel::handleAuthRequest(const ZrAuthenticationRequest& request, const ZrMessageHeader& header,
                                       ZrConnection* connection) {
  ZR_LOG(
      protoChannelLog(), ZR_LOG_DEBUG1,
      L"handleAuthRequest: peer name is " << connection->getPeerName() << L". user name = " << m_login.getUserName());
  // True when no hello has come yet, when the hello named no user, or when the lookup failed and
  // handleUnknownUser cleared the name.
  if (m_login.getUserName().empty()) {
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR, L"Received auth request when username is unknown");
    handleAuthResult(ZrLoginHandler::kStatusUnknownUser, ZrAuthToken(), header.m_msgID, connection);
    return;
  }
  // The size follows from the algorithm this side chose in its hello answer. With MD5 a 20-byte
  // hash is refused right here, before the back end sees it.
  const int size = ZrHash::digestSize(m_hashAlgorithm);
  if (request.getHash().size() != static_cast<size_t>(size)) {
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR,
               L"incorrect hash length: expected " << size << L", received " << request.getHash().size());
    handleAuthResult(ZrLoginHandler::kStatusError, ZrAuthToken(), header.m_msgID, connection);
    return;
  }
  // The nonce is copied with the rest, so the check uses the one current when this request arrived
  // even if another hello replaces m_nonce before the task runs.
  ZrAuthenticationData data;
  data.userName = m_login.getUserName();
  data.domain = m_login.getDomain();
  data.nonce = m_nonce;
  data.hash = request.getHash();
  data.hashAlgorithm = algorithmName(m_hashAlgorithm);
  taskGroup()->addTask(std::make_unique<ZrProtoAuthTask>(connection, m_token, std::move(data), header.m_msgID));
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG1,
         L"Done with handleAuthRequest: peer name is " << connection->getPeerName() << L". user name = "
                                                       << m_login.getUserName());
}

// Runs on a pool thread and settles the status of one attempt. A blocked name or a missing back
// end leaves the per-name limiter untouched, but handleAuthResult still counts the refusal against
// the connection.
void ZrProtoChannel::authenticate(ZrConnection* connection, const ZrAuthToken& channelToken,
                                  const ZrAuthenticationData& data, int32_t msgId) {
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG1,
         L"ZrProtoAuthTask::execute" << L". peer name = " << connection->getPeerName() << L". user name = "
                                     << data.userName);
  // A fresh token takes over only address, agent name and agent host. Any user identity in it
  // afterwards has to come from the back end's check.
  ZrAuthToken token;
  token.setIPAddress(channelToken.getIPAddress());
  token.setAgentName(channelToken.getAgentName());
  token.setAgentHostInfo(channelToken.getAgentHostInfo());
  // Stays in force if there is no back end, so a missing one refuses the login.
  int32_t status = ZrLoginHandler::kStatusError;
  ZrLoginAttemptLimiter* limiter = ZrLoginAttemptLimiter::instance();
  if (limiter->isBlocked(data.userName)) {
    // Too many recent failures for this user name: refused without trying
    // the password.
    ZR_LOG(
        protoChannelLog(), ZR_LOG_INFO,
        L"Login refused for " << data.userName << L"@" << connection->getPeerName() << L": too many recent failures");
    status = ZrLoginHandler::kStatusRejected;
  } else if (ZrProtoAuthBackend* backend = ZrProtoAuthBackend::get()) {
    try {
      status = backend->authenticate(data, token);
    } catch (const ZrException& e) {
      ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR, L"authentication failed: " << e.message());
      status = ZrLoginHandler::kStatusError;
    }
    // The service tells an unknown user from a wrong password; the peer is
    // not told which.
    if (status == ZrLoginHandler::kStatusUnknownUser) status = ZrLoginHandler::kStatusWrongPassword;
    // Any outcome but success counts against the user name, a back-end exception included. Unknown
    // users have just been turned into wrong passwords, so they are counted in the same way.
    if (status == ZrLoginHandler::kStatusSucceeded) {
      limiter->recordSuccess(data.userName);
    } else {
      limiter->recordFailure(data.userName);
    }
  }
  handleAuthResult(status, token, msgId, connection);
}

// Updates the login state for one attempt and says whether an answer should still be sent; false
// means the connection has been closed. handleAuthResult already holds the handler lock when it
// calls this and handleUnknownUser does not, which works because the lock is recursive.
bool ZrProtoChannel::recordAuthResult(int32_t status, const ZrAuthToken& token, ZrConnection* connection) {
  Guard lock(handlerLock());
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2,
         L"handling asyncronous authentication result on protochannel " << static_cast<void*>(this) << L", connection "
                                                                        << connection->getPeerName());
  if (status == ZrLoginHandler::kStatusSucceeded) {
    m_authenticated = true;
    // Replaces the provisional token from the hello as a whole; from here on getToken returns the
    // authenticated user.
    m_token = token;
    // Before the answer goes: the peer's next requests may carry any body.
    connection->setIncomingBodyLimit(ZrMessageHeader::kMaxRecordSize);
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO,
           L"Login succeeded: " << m_login.getUserName() << L"@" << connection->getPeerName() << L" with agent "
                                << m_token.getAgentName() << L" / " << m_token.getAgentHostInfo());
    if (ZrProtoAuthBackend* backend = ZrProtoAuthBackend::get()) {
      backend->recordLogin(m_token.getUserId(), m_token.getAgentName(), m_token.getAgentHostInfo());
    }
    return true;
  }
  ++m_failedAuthentications;
  // With a limit of 3, failures 1 to 3 are answered and the fourth closes the connection. The
  // count is per connection and covers failed lookups and malformed requests as well as wrong
  // passwords.
  if (m_failedAuthentications <= kMaxFailedAuthentications) {
    ZR_LOG(protoChannelLog(), ZR_LOG_INFO,
           L"Login failed: " << m_login.getUserName() << L"@" << connection->getPeerName());
    return true;
  }
  ZR_LOG(protoChannelLog(), ZR_LOG_INFO,
         L"Closing connection to " << m_login.getUserName() << L"@" << connection->getPeerName() << L" after "
                                   << m_failedAuthentications << L" failures");
  connection->close(0);
  // Posted here because handleAuthResult returns early on false and so does not post its own event
  // for this attempt.
  ZrPlatformEventManager::instance()->postEvent(new ZrLoginEvent(ZrLoginHandler::kStatusTooMany, m_login.getUserName(),
                                                                 m_token.getAgentName(), m_token.getAgentHostInfo()));
  return false;
}

// Common end of each authentication attempt, reached from a pool thread through authenticate or
// directly from handleAuthRequest. It records the result, posts the event and sends the answer, in
// that order.
void ZrProtoChannel::handleAuthResult(int32_t status, const ZrAuthToken& token, int32_t msgId,
                                      ZrConnection* connection) {
  // Main lock first, as a dispatch and close take them: the reply below
  // takes the main lock, and with only the handler lock held a pool thread
  // here and a dispatch of the next request on the reactor would each wait
  // for the other's lock.
  Guard main(mainLock());
  Guard lock(handlerLock());
  if (!recordAuthResult(status, token, connection)) return;
  ZrPlatformEventManager::instance()->postEvent(
      new ZrLoginEvent(status, m_login.getUserName(), m_token.getAgentName(), m_token.getAgentHostInfo()));
  ZrAuthResponse response;
  response.setAuthenticationResult(status);
  if (m_authenticated && status == ZrLoginHandler::kStatusSucceeded) {
    response.setUserId(m_token.getUserId());
    response.setDisplayName(m_token.getDisplayName());
    // Remains the value sent when there is no back end to ask.
    int32_t generation = ZrAuthResponse::kNoMetadataGeneration;
    try {
      if (ZrProtoAuthBackend* backend = ZrProtoAuthBackend::get()) {
        generation = backend->getMetadataGeneration(m_token.getDomain(), m_token.getUserId());
      }
    } catch (const ZrException& e) {
      ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR,
                 L"Caught exception, setting auth status to FAILED_ERROR:" << e.message());
      response.setAuthenticationResult(ZrLoginHandler::kStatusError);
      generation = ZrAuthResponse::kNoMetadataGeneration;
    }
    response.setMetadataGeneration(generation);
  } else {
    // A refused peer gets neutral values for id, name and generation, so the answer says nothing
    // about the account.
    response.setUserId(ZrAuthResponse::kNoUserId);
    response.setDisplayName(L"");
    response.setMetadataGeneration(ZrAuthResponse::kNoMetadataGeneration);
  }
  sendMessage(std::make_unique<ZrMessage>(*this, response, kAuthType, ZrMessageHeader::kReply, msgId), connection,
              true);
  ZR_LOG(
      protoChannelLog(), ZR_LOG_DEBUG1,
      L"handleAuthResult: send result to " << connection->getPeerName() << L". user name = " << m_login.getUserName());
}

// Creates a channel at the peer's request. The checks run from cheap to costly, and each refusal
// sends its own status back. The new channel is entered in the table before the peer hears of it,
// so messages for it can be delivered as soon as the peer starts sending.
void ZrProtoChannel::handleCreateChannelRequest(const ZrCreateChanState& state, const ZrMessageHeader& header,
                                                ZrConnection* connection) {
  const int32_t id = state.getChannelId();
  // Captures by reference, which is fine as it is used only within this call. Each refusal answers
  // under the request's message id, so the peer is not left waiting.
  auto refuse = [&](int32_t status, const wchar_t* text) {
    sendMessage(
        std::make_unique<ZrMessage>(*this, kCreateChannelType, ZrMessageHeader::kReply, header.m_msgID, status, text),
        connection, true);
  };
  if (!m_authenticated) {
    // Channels exist only for a peer that has logged in.
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR,
               L"Create Channel request before authentication from " << connection->getPeerName());
    refuse(ZrLoginHandler::kStatusRejected, L"not authenticated");
    return;
  }
  // A client asks for ids it counts up from 1, a server for ids it counts
  // down from -2: an id of the other side's range, or past the last one,
  // is never the peer's own.
  const int32_t peerFirst = isClientSide() ? kFirstServerChannelId : kFirstClientChannelId;
  // On an accepting side the peer is a client, so 1 and 5 pass while 0 and -2 are refused. On a
  // client it is the reverse: -2 and -7 pass, 1 does not.
  if (!isPeerChannelId(id, peerFirst)) {
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR, L"Create Channel request - bad channel ID " << id);
    refuse(kBadIdStatus, L"bad id");
    return;
  }
  // A request handler runs inside processInputBuf's delivery, which holds
  // the connection's channel-table lock.
  connection->channelTableLock().assertHeld();
  // Closed channels go before the new one is counted and made.
  releaseClosedPeerChannels(connection);
  // Asked after closed channels were released, so what is found here is still listed with the
  // connection.
  if (connection->findChannel(id) != nullptr) {
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR, L"Create Channel request - channel ID in use: " << id);
    refuse(kIdInUseStatus, L"id in use");
    return;
  }
  // The bound keeps one peer's flood of channels from taking the memory,
  // and the time of each lookup in the table, that other peers need.
  const int32_t maxChannels = ZrProtocolManager::instance()->getMaxChannelsPerConnection();
  // With a limit of 100 the request is refused once 100 channels are listed; with 99 there is room
  // for one more.
  if (connection->channels().size() >= static_cast<size_t>(maxChannels)) {
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR,
               L"Create Channel request - " << connection->getPeerName() << L" has " << maxChannels
                                            << L" channels open already");
    refuse(kTooManyChannelsStatus, L"too many channels");
    return;
  }
  // Tested before createByName, because the name comes from the peer: a type outside the allowed
  // set is not even instantiated.
  if (!ZrProtocolManager::instance()->isPeerChannelTypeAllowed(state.getObjectTypeName())) {
    // Only the channel types this side serves are made for a peer.
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR,
               L"Could not create channel object type " << state.getObjectTypeName() << L" (not served here)");
    refuse(kBadTypeStatus, L"bad object type");
    return;
  }
  std::unique_ptr<ZrObject> object;
  try {
    object = ZrObjectManager::instance().createByName(state.getObjectTypeName());
  } catch (const ZrException&) {
    object.reset();
  }
  // Casting a null pointer yields null, so a type that could not be created and an object that is
  // no channel share the refusal below. In the second case the unique_ptr deletes the object on
  // return.
  auto* created = dynamic_cast<ZrMessageChannel*>(object.get());
  if (created == nullptr) {
    ZR_LOG_LOC(protoChannelLog(), ZR_LOG_ERROR, L"Could not create channel object type " << state.getObjectTypeName());
    refuse(kBadTypeStatus, L"bad object type");
    return;
  }
  // Gives up ownership without deleting; m_peerChannels takes the channel over just below.
  object.release();
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2,
         L"instantiated requested MessageChannel type " << state.getObjectTypeName() << L" id " << id);
  // Must precede joinChannel, since the connection finds its channels by id.
  created->setChannelID(id);
  // Owned before it joins, so on the early return below the channel is not leaked but goes with
  // this object.
  m_peerChannels.emplace_back(created);
  if (connection->joinChannel(created) != ZrConnection::JoinResult::kJoined) {
    // Torn down meanwhile: the peer is gone and the channel goes with this
    // protocol channel.
    return;
  }
  ZrCreateChanState reply = state;
  // Sent ahead of channelOpened, so the answer goes before anything the channel may send on
  // opening.
  sendMessage(std::make_unique<ZrMessage>(*this, reply, kCreateChannelType, ZrMessageHeader::kReply, header.m_msgID),
              connection, true);
  created->channelOpened(connection);
}

// Moves closed channels out of m_peerChannels and hands them to a task for deletion. The caller
// must hold the connection's channel-table lock, as the list is read here; the close task and the
// create request both do.
void ZrProtoChannel::releaseClosedPeerChannels(ZrConnection* connection) {
  // Once the connection has forgotten its channels in a teardown, nothing is sorted out any more
  // and what is left goes with the destructor.
  if (connection->channelsForgotten()) return;
  const std::list<ZrMessageChannel*>& listed = connection->channels();
  std::vector<std::unique_ptr<ZrMessageChannel>> closed;
  // Packs the vector in place and keeps the order. With A closed, B open and C closed, A and C
  // move to the local list, B slides to the front, and the erase below cuts off the two emptied
  // slots.
  auto kept = m_peerChannels.begin();
  for (auto it = m_peerChannels.begin(); it != m_peerChannels.end(); ++it) {
    ZrMessageChannel* channel = it->get();
    // Out of the table under its lock, nothing of the connection reaches
    // the channel; a close on another thread is done once isCloseFinished.
    // An open channel is passed over at its state, so each channel is
    // looked up in the table about once.
    const bool released =
        channel->isCloseFinished() && std::find(listed.begin(), listed.end(), channel) == listed.end();
    if (released) {
      closed.push_back(std::move(*it));
    } else {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  m_peerChannels.erase(kept, m_peerChannels.end());
  if (closed.empty()) return;
  // The group is used under the lock that cancelTasks takes it away under;
  // once the teardown has cancelled the tasks, the channels stay and go
  // with this channel.
  Guard lock(mainLock());
  if (m_tasksCancelled) {
    for (auto& channel : closed) m_peerChannels.push_back(std::move(channel));
    return;
  }
  ZR_LOG(protoChannelLog(), ZR_LOG_DEBUG2,
         L"releasing " << closed.size() << L" closed channels of " << connection->getPeerName());
  // Calls the variant that expects the main lock to be held, as it is here. The channels'
  // destructors then run from the task and not under the locks of this call.
  taskGroupLocked()->addTask(std::make_unique<DeleteClosedChannelsTask>(std::move(closed)));
}

// Sees to it that a login cut short by a lost connection still gets an outcome. After a hello
// answer without a login that is a connection failure; before one, a failure is reported only if
// the connection went through a proxy. If a status was already reported, this part is skipped.
void ZrProtoChannel::notifyConnectionClose() {
  if (!m_loginReported) {
    m_loginReported = true;
    if (m_helloReceived) {
      if (!m_authenticated) reportStatus(ZrLoginHandler::kStatusConnection);
    } else if (m_connection != nullptr) {
      // Only an outgoing connection has a setup state; it may never have
      // opened, so the client-side flag is not set yet.
      bool viaProxy = false;
      // The general proxy failure, made more precise below when the proxy refused the credentials
      // and the scheme it asked for, basic or NTLM, is known.
      int32_t status = ZrLoginHandler::kStatusProxy;
      {
        // The holder keeps the setup state locked for this scope, so the status is worked out here
        // and reported after the scope has ended. The state may be null.
        ZrConnection::SetupStateHolder setup = m_connection->getSetupState();
        if (setup.state != nullptr && setup.state->m_viaProxy) {
          viaProxy = true;
          if (setup.state->m_proxyAuthFailed) {
            if (setup.state->m_ntlmRequested == ZrConnectionSetupState::kBasicRequested) {
              status = ZrLoginHandler::kStatusProxyAuthBasic;
            } else if (setup.state->m_ntlmRequested == ZrConnectionSetupState::kNtlmRequested) {
              status = ZrLoginHandler::kStatusProxyAuthNtlm;
            }
          }
        }
      }
      // Reported once the setup-state lock is released.
      if (viaProxy) reportStatus(status);
    }
  }
  // The base class is told in every case, after the login outcome has gone out.
  ZrMessageChannel::notifyConnectionClose();
}

// The sign of first selects the direction. From 1 the range runs up to kMaxChannelNumber, from -2
// down to its negative, both ends included; 0 and -1 lie in neither range.
bool ZrProtoChannel::isPeerChannelId(int32_t id, int32_t first) {
  if (first > 0) return id >= first && id <= kMaxChannelNumber;
  return id <= first && id >= -kMaxChannelNumber;
}

// Locked because pool threads set the flag in recordAuthResult under the same lock.
bool ZrProtoChannel::isAuthenticated() {
  Guard lock(handlerLock());
  return m_authenticated;
}

// Returns a copy made under the lock, so the caller can go on using it while a login replaces
// m_token.
ZrAuthToken ZrProtoChannel::getToken() {
  Guard lock(handlerLock());
  return m_token;
}

// Called in the teardown to end pool work that refers to this connection.
void ZrProtoChannel::cancelTasks() {
  std::unique_ptr<ZrTaskGroup> group;
  {
    Guard lock(mainLock());
    // The group is taken out under the lock but stopped outside it. A running task may need the
    // main lock, as handleAuthResult does, so waiting for it with the lock held would deadlock.
    group = std::move(m_taskGroup);
    // Tells releaseClosedPeerChannels to keep its channels instead of starting a new group for
    // them.
    m_tasksCancelled = true;
  }
  // Waits for a running task; queued ones are dropped with their
  // connection references.
  if (group) group->stop();
}

bool ZrProtoChannel::isPeerTokenInUse() { return m_peerTokenInUse; }

// Filled by handleAuthResponse on the connecting side. The accepting side keeps the user's id in
// the token.
int32_t ZrProtoChannel::getUserId() {
  Guard lock(handlerLock());
  return m_userId;
}
