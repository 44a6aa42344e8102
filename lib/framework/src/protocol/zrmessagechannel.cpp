#include "protocol/zrmessagechannel.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "protocol/zrchannelhost.h"
#include "protocol/zrchannelstatuslistener.h"
#include "protocol/zrclosechannelrequesthandler.h"
#include "protocol/zrmessagechannelhelper.h"
#include "protocol/zrmessagehandler.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "task/zrtaskgroup.h"

namespace {

ZrLogger* logger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.messagechannel");
  return s_log;
}

using Guard = ZrRecursiveMutexLock;

}  // namespace

// The locks of a dispatch: taken main first, released main first.
class ZR_SCOPED_CAPABILITY ZrMessageChannel::DispatchLocks {
 public:
  explicit DispatchLocks(ZrMessageChannel& channel) ZR_ACQUIRE(channel.m_mainLock, channel.m_handlerLock)
      : m_main(channel.m_mainLock), m_handlers(channel.m_handlerLock) {
    m_main.lock();
    m_handlers.lock();
  }
  ~DispatchLocks() ZR_RELEASE() {
    m_main.unlock();
    m_handlers.unlock();
  }
  DispatchLocks(const DispatchLocks&) = delete;
  DispatchLocks& operator=(const DispatchLocks&) = delete;

 private:
  Lock& m_main;
  Lock& m_handlers;
};

ZrMessageChannel::ZrMessageChannel(ZrChannelHost* host)
    : m_host(host), m_closeHandler(std::make_unique<ZrCloseChannelRequestHandler>(this)) {
  registerRequestHandler(m_closeHandler.get());
}

ZrMessageChannel::~ZrMessageChannel() { close(nullptr, true); }

void ZrMessageChannel::notifyConnectionClose() {
  // The lost connection stays this channel's until a new one is joined, so
  // that a close on another thread waits for this call (it leaves the lost
  // connection under the channel-table lock the teardown holds).
  ZrConnection* old = nullptr;
  ZrServerAddress endPoint;
  bool shared = true;
  bool leaving = false;
  {
    ZrMutexLock lock(m_connectionLock);
    old = m_connection;
    endPoint = m_endPoint;
    shared = m_sharedConnection;
    leaving = m_leaving;
  }
  int32_t result = 0;
  if (old != nullptr && !leaving) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"lost connection to " << old->getPeerName());
    // Only a channel that asked for its own connection (a client channel
    // with an end point) is retried; the others close. Asked outside the
    // connection lock: the manager takes its own lock.
    ZrChannelHost* const retryHost = host();
    if (isClientSide() && !endPoint.getHost().empty() && retryHost != nullptr) {
      result = retryHost->retryConnection(old, endPoint, this, shared);
      // Joined to the retry, which asked for its creation: not touched again.
      if (result == ZrChannelHost::kRetrying) return;
    }
  }
  ZR_LOG(logger(), ZR_LOG_DEBUG3, L"Connection manager is not retrying");
  if (result > 0) setReconnectDelay(result / 2);
  if (isAutoReconnect()) {
    if (startOver(true)) return;
  } else {
    close(nullptr, false);
  }
  // Joined nothing: the lost connection is no longer this channel's.
  ZrMutexLock lock(m_connectionLock);
  if (m_connection == old) m_connection = nullptr;
}

void ZrMessageChannel::connect(const ZrServerAddress& endPoint, bool autoReconnect, bool shared) {
  {
    ZrMutexLock lock(m_connectionLock);
    m_endPoint = endPoint;
    m_autoReconnect = autoReconnect;
    m_sharedConnection = shared;
  }
  connectWithDelay(0);
}

void ZrMessageChannel::connectWithDelay(int32_t seconds) { attachAndCreate(seconds); }

bool ZrMessageChannel::attachAndCreate(int32_t seconds) {
  setClientSide(true);
  ZrChannelHost* const manager = host();
  if (manager == nullptr) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"No connection manager to connect channel " << m_name);
    return false;
  }
  ZrServerAddress address;
  bool shared = true;
  ZrLoginHandler* loginHandler = nullptr;
  {
    ZrMutexLock lock(m_connectionLock);
    address = m_endPoint;
    shared = m_sharedConnection;
    loginHandler = m_loginHandler;
  }
  // Outside the connection lock: the manager takes its own lock, and the
  // join takes the connection's channel-table lock, under which it sets
  // this channel's connection.
  ZrServerAddress redirect;
  if (manager->getRedirect(redirect)) {
    ZR_LOG(logger(), ZR_LOG_INFO,
           L"Redirecting channel from " << address.getHost() << L":" << address.getPort() << L" to "
                                        << redirect.getHost() << L":" << redirect.getPort());
    address = redirect;
  }
  ZrConnectionRef joined = manager->attachChannel(address, this, shared, seconds, loginHandler);
  if (!joined) return false;
  // From here this channel may close and go on another thread: the
  // connection asks for its creation only while it is still listed.
  joined->requestCreation(this);
  return true;
}

void ZrMessageChannel::reconnect() { startOver(false); }

bool ZrMessageChannel::startOver(bool afterLoss) {
  int32_t delay = 0;
  std::unordered_map<int32_t, std::unique_ptr<ZrResponseHandler>> handlers;
  ZrChannelHost* const backoffHost = host();
  const bool backoff = backoffHost != nullptr && backoffHost->getBackoffReconnect();
  {
    Guard main(m_mainLock);
    Guard handlerLock(m_handlerLock);
    // Read under the main lock, which close takes before it leaves: a close
    // that comes later refuses the join instead.
    bool leaving = false;
    if (afterLoss) {
      ZrMutexLock lock(m_connectionLock);
      leaving = m_leaving;
    }
    if (leaving) {
      ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Not reconnecting closing channel " << m_name);
      return false;
    }
    ZR_LOG(logger(), ZR_LOG_INFO, L"Reconnecting channel" << m_name);
    setChannelID(kNoChannelId);
    m_state = CHANSTATE_NEW;
    delay = m_reconnectDelay.load(std::memory_order_relaxed);
    if (backoff && delay < kMaxDoubledReconnectDelay) {
      delay *= 2;
      m_reconnectDelay.store(delay, std::memory_order_relaxed);
    }
    m_queue.clear();
    handlers.swap(m_responseHandlers);
    // Outstanding requests are not resent. Their handlers hear of it under
    // the handler lock, as at a reply or a close: an owner that removes its
    // handler on another thread (a blocking caller giving up, a listener's
    // cancel) waits until the handler is done, and may then free what the
    // handler writes to.
    for (auto& [id, handler] : handlers) handler->connectionLost(true);
    handlers.clear();
  }
  return attachAndCreate(delay);
}

std::wstring ZrMessageChannel::getTypeName() const { return getObjectType().getName(); }

void ZrMessageChannel::onClose() {}

void ZrMessageChannel::connectChannel(ZrMessageChannel* /*channel*/) {}

void ZrMessageChannel::cancelPendingCreation(ZrMessageChannel* /*channel*/) {}

ZrChannelHost* ZrMessageChannel::host() const { return m_host != nullptr ? m_host : ZrChannelHost::get(); }

int32_t ZrMessageChannel::getChannelID() const { return m_channelId.load(); }

int32_t ZrMessageChannel::getMessagePriority() const { return m_priority.load(); }

std::wstring ZrMessageChannel::peerName(ZrConnection* connection) {
  if (connection != nullptr) return connection->getPeerName();
  ZrConnectionRef current = getConnection();
  return current ? current->getPeerName() : std::wstring(ZrConnection::kUnknownPeer);
}

// ---- Connection ----

void ZrMessageChannel::setConnection(ZrConnection* connection) {
  ZrMutexLock lock(m_connectionLock);
  ZR_LOG(logger(), ZR_LOG_DEBUG2,
         L"setConnection " << static_cast<void*>(connection) << L" to channel " << static_cast<void*>(this));
  m_connection = connection;
}

bool ZrMessageChannel::adoptConnection(ZrConnection* connection) {
  ZrMutexLock lock(m_connectionLock);
  if (m_leaving) return false;
  ZR_LOG(logger(), ZR_LOG_DEBUG2,
         L"adoptConnection " << static_cast<void*>(connection) << L" to channel " << static_cast<void*>(this));
  m_connection = connection;
  return true;
}

ZrConnectionRef ZrMessageChannel::getConnection() {
  ZrMutexLock lock(m_connectionLock);
  return ZrConnectionRef(m_connection);
}

// ---- Sending ----

int32_t ZrMessageChannel::sendRequest(std::unique_ptr<ZrMessage> message, std::unique_ptr<ZrResponseHandler> handler,
                                      ZrConnection* connection, bool flush) {
  ZrConnectionRef held;
  ZrConnection* target = nullptr;
  int32_t id = 0;
  {
    // Numbered and handed to the connection's queue under the main lock, so
    // requests reach the wire in the order of their ids. The write (the
    // flush) follows once this call has released the lock: a dispatch on
    // the input thread, which takes it, need not wait for the socket.
    Guard lock(m_mainLock);
    if (m_state == CHANSTATE_CLOSED) {
      ZR_LOG(logger(), ZR_LOG_DEBUG2, L"sendRequest - channel closed.  Dropping message");
      return 0;
    }
    m_requestId += isClientSide() ? 1 : -1;
    id = m_requestId;
    message->getHeader().m_msgID = id;
    if (handler) {
      handler->setMessageId(id);
      registerResponseHandler(std::move(handler));
    }
    target = route(message, connection, held);
    if (target != nullptr) target->queueMessage(std::move(message), false);
  }
  if (target != nullptr && flush) target->flush();
  return id;
}

void ZrMessageChannel::sendMessage(std::unique_ptr<ZrMessage> message, ZrConnection* connection, bool flush) {
  ZrConnectionRef held;
  ZrConnection* target = route(message, connection, held);
  if (target != nullptr) target->queueMessage(std::move(message), flush);
}

ZrConnection* ZrMessageChannel::route(std::unique_ptr<ZrMessage>& message, ZrConnection* connection,
                                      ZrConnectionRef& held) {
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"sendMessage" << message->getHeader());
  ZR_LOG(logger(), ZR_LOG_DEBUG3, message->getBody());
  {
    Guard lock(m_mainLock);
    if (m_state == CHANSTATE_CLOSED) {
      ZR_LOG(logger(), ZR_LOG_DEBUG2, L"sendMessage - channel closed.  Dropping message");
      message.reset();
      return nullptr;
    }
    if (m_state != CHANSTATE_OPEN && m_state != CHANSTATE_CLOSING) {
      ZR_LOG(logger(), ZR_LOG_DEBUG2, L"sendMessage - channel not opened.  Queueing message");
      m_queue.push_back(std::move(message));
      return nullptr;
    }
  }
  const int32_t channelId = getChannelID();
  if (message->getHeader().m_channelID != channelId) message->getHeader().m_channelID = channelId;
  if (connection != nullptr) return connection;
  held = getConnection();
  if (!held) message.reset();
  return held.get();
}

// ---- Receiving ----

void ZrMessageChannel::recvMessage(ZrMessage& message, ZrConnection* connection) {
  const ZrMessageHeader& header = message.getHeader();
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"recvMessage" << header);
  ZR_LOG(logger(), ZR_LOG_DEBUG3, message.getBody());
  if (header.m_iStatus != 0) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR,
               L"Received message with error " << header.m_iStatus << L": " << header.m_strStatus);
    ZrPlatformEventManager::instance()->postEvent(new ZrMessageChannelErrorEvent(header.m_iStatus));
    // The request it answers has failed: its handler hears of it, so that
    // a caller waiting on an answer is not left waiting.
    // Found by its id alone: a peer that could not serve a request answers
    // under the request's own type, which is not the type of the answers
    // its handler waits for when they differ ("ExecuteQuery" is answered by
    // "QueryResult").
    if (header.isReply()) {
      DispatchLocks locks(*this);
      auto it = m_responseHandlers.find(header.m_msgID);
      if (it != m_responseHandlers.end()) {
        it->second->replyFailed(header.m_iStatus, header.m_strStatus);
      } else {
        ZR_LOG(logger(), ZR_LOG_DEBUG2,
               L"Unmatched failed response (type " << header.m_strType << L" id " << header.m_msgID << L") from "
                                                   << peerName(connection));
      }
    }
    return;
  }
  // Main lock, then handler lock: the order of close(), kept while the
  // handler runs and perhaps replies. The main lock is released first: a
  // sender that the handler woke (its reply came) and that waits for the
  // handler lock then finds the main lock free as well.
  DispatchLocks locks(*this);
  if (header.isReply()) {
    if (ZrResponseHandler* handler = findResponseHandler(message, connection)) {
      handler->handle(message, connection);
    } else {
      ZR_LOG(logger(), ZR_LOG_DEBUG2,
             L"Unmatched response type " << header.m_strType << L" id " << header.m_msgID << L" from "
                                         << peerName(connection));
    }
    return;
  }
  auto it = m_requestHandlers.find(header.m_strType);
  if (it != m_requestHandlers.end()) {
    it->second->handle(message, connection);
  } else {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR,
               L"Unhandled request type " << header.m_strType << L" from " << peerName(connection));
  }
}

ZrResponseHandler* ZrMessageChannel::findResponseHandler(const ZrMessage& message, ZrConnection* connection) {
  const ZrMessageHeader& header = message.getHeader();
  auto it = m_responseHandlers.find(header.m_msgID);
  if (it == m_responseHandlers.end()) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2,
           L"Unmatched response (type " << header.m_strType << L" id " << header.m_msgID << L") from "
                                        << peerName(connection));
    return nullptr;
  }
  if (it->second->getType() != header.m_strType) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR,
               L"Mismatched response: pmsg type " << header.m_strType << L", hdlr type " << it->second->getType());
    return nullptr;
  }
  return it->second.get();
}

void ZrMessageChannel::receiveFileData(ZrMessage& message, ZrConnection* connection, ZrBufPosition& input,
                                       uint64_t position, uint64_t count) {
  DispatchLocks locks(*this);
  ZrResponseHandler* handler = nullptr;
  {
    // The lookup's own log lines are those of findResponseHandler.
    handler = findResponseHandler(message, connection);
  }
  if (handler == nullptr) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2,
           L"Unhandled file chunk " << message.getHeader() << L" on connection " << peerName(connection)
                                    << L" because response handler for channel is missing. Throwing " << count
                                    << L" bytes of received data away.");
    input.skip(count);
    return;
  }
  auto* fileHandler = dynamic_cast<ZrFileHandler*>(handler);
  if (fileHandler == nullptr) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"received file response matching non-file handler");
    return;
  }
  fileHandler->handleFileData(message, connection, input, position, count);
}

// ---- Handler tables ----

void ZrMessageChannel::registerRequestHandler(ZrRequestHandler* handler) {
  Guard lock(m_handlerLock);
  ZR_LOG(logger(), ZR_LOG_DEBUG2,
         L"Registering request handler for type " << handler->getType() << L" to channel ID " << getChannelID());
  m_requestHandlers[handler->getType()] = handler;
}

void ZrMessageChannel::removeRequestHandler(ZrRequestHandler* handler) {
  Guard lock(m_handlerLock);
  ZR_LOG(logger(), ZR_LOG_DEBUG2,
         L"Removing request handler for type " << handler->getType() << L" to channel ID " << getChannelID());
  m_requestHandlers.erase(handler->getType());
}

void ZrMessageChannel::registerResponseHandler(std::unique_ptr<ZrResponseHandler> handler) {
  Guard lock(m_handlerLock);
  const int32_t id = handler->getMessageId();
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Registering response handler for message ID " << id);
  m_responseHandlers[id] = std::move(handler);
}

void ZrMessageChannel::removeResponseHandler(int32_t msgId) {
  std::unique_ptr<ZrResponseHandler> removed;
  {
    Guard lock(m_handlerLock);
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Deleting response handler for message ID " << msgId);
    auto it = m_responseHandlers.find(msgId);
    if (it == m_responseHandlers.end()) {
      ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Attempted removal of unregistered response handler, ID " << msgId);
      return;
    }
    removed = std::move(it->second);
    m_responseHandlers.erase(it);
  }
}

std::unique_ptr<ZrResponseHandler> ZrMessageChannel::takeResponseHandler(int32_t msgId) {
  Guard lock(m_handlerLock);
  auto it = m_responseHandlers.find(msgId);
  if (it == m_responseHandlers.end()) return nullptr;
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Handing over response handler for message ID " << msgId);
  std::unique_ptr<ZrResponseHandler> taken = std::move(it->second);
  m_responseHandlers.erase(it);
  return taken;
}

bool ZrMessageChannel::hasResponseHandler(int32_t msgId) {
  Guard lock(m_handlerLock);
  return m_responseHandlers.count(msgId) != 0;
}

// ---- Opening and closing ----

void ZrMessageChannel::channelOpened(ZrConnection* connection) {
  Guard lock(m_mainLock);
  if (m_state == CHANSTATE_CLOSED) return;
  ZR_LOG(logger(), ZR_LOG_DEBUG2,
         L"Channel " << static_cast<void*>(this) << L" type " << getObjectType().getTypePath() << L" id "
                     << getChannelID() << L" opened to " << peerName(connection));
  m_reconnectDelay.store(kInitialReconnectDelay, std::memory_order_relaxed);
  m_state = CHANSTATE_OPEN;
  notifyStatusListeners();
  std::deque<std::unique_ptr<ZrMessage>> queued;
  queued.swap(m_queue);
  for (std::unique_ptr<ZrMessage>& message : queued) sendMessage(std::move(message), connection, false);
  if (connection != nullptr) {
    connection->flush();
  } else if (ZrConnectionRef current = getConnection()) {
    current->flush();
  }
}

void ZrMessageChannel::close(ZrConnection* connection, bool sendCloseRequest) {
  {
    ZrMutexLock lock(m_connectionLock);
    ++m_closesRunning;
  }
  bool wasQueued = false;
  bool alreadyClosed = false;
  {
    Guard main(m_mainLock);
    std::unordered_map<int32_t, std::unique_ptr<ZrResponseHandler>> handlers;
    {
      Guard handlerLock(m_handlerLock);
      handlers.swap(m_responseHandlers);
      for (auto& entry : handlers) {
        entry.second->channelClosed();
        entry.second.reset();
      }
    }
    if (sendCloseRequest && (m_state == CHANSTATE_OPEN || m_state == CHANSTATE_CREATING)) {
      auto request = std::make_unique<ZrMessage>(*this, ZrMessage::kCloseRequestType, 0, 0, 0, std::wstring());
      sendRequest(std::move(request), nullptr, connection, true);
    }
    m_queue.clear();
    wasQueued = m_state == CHANSTATE_QUEUED;
    alreadyClosed = m_state == CHANSTATE_CLOSED;
    if (!alreadyClosed) {
      m_state = CHANSTATE_CLOSED;
      notifyStatusListeners();
    }
  }
  // Joins are refused from before the current connection is taken until it
  // is left: a join on another thread (a reconnect after a loss) either came
  // first, and the channel leaves that connection here, or is refused. The
  // leave waits for a teardown telling this channel of a loss, so once it
  // is done no call into the channel is under way.
  // The connection stays the channel's until it is left, so that one who
  // sees none knows the close is done.
  ZrConnectionRef current;
  {
    ZrMutexLock lock(m_connectionLock);
    m_leaving = true;
    current = ZrConnectionRef(m_connection);
  }
  if (!alreadyClosed) onClose();
  // A second close leaves only a connection joined since the first.
  if (alreadyClosed || connection == current.get()) connection = nullptr;
  for (ZrConnection* leaving : {connection, current.get()}) {
    if (leaving == nullptr) continue;
    if (wasQueued) {
      if (ZrMessageChannel* control = leaving->getControlChannel()) control->cancelPendingCreation(this);
    }
    leaving->removeChannel(this);
  }
  ZrMutexLock lock(m_connectionLock);
  if (m_connection == current.get()) m_connection = nullptr;
  m_leaving = false;
  --m_closesRunning;
}

void ZrMessageChannel::closeRequested(ZrConnection* connection) {
  ZR_LOG(logger(), ZR_LOG_INFO,
         L"Received close channel request for channel " << getChannelID() << L" from " << peerName(connection));
  {
    Guard lock(m_mainLock);
    // A local close that ran while the request was on its way has ended the
    // channel: it stays closed (its owner waits for that to delete it), and
    // there is nothing left for a close task to do.
    if (m_state == CHANSTATE_CLOSED) return;
    m_state = CHANSTATE_CLOSING;
  }
  ZrMessageChannelHelper::instance().addTask(std::make_unique<ZrCloseChannelTask>(getConnection(), getChannelID()));
}

bool ZrMessageChannel::isCloseFinished() {
  if (getState() != CHANSTATE_CLOSED) return false;
  {
    ZrMutexLock lock(m_connectionLock);
    if (m_connection != nullptr || m_leaving || m_closesRunning != 0) return false;
  }
  return !isHeldAfterClose();
}

// ---- Status listeners ----

void ZrMessageChannel::registerStatusListner(ZrChannelStatusListener* listener) {
  Guard lock(m_mainLock);
  ZR_LOG(logger(), ZR_LOG_DEBUG2,
         L"registerStatusListner " << static_cast<void*>(listener) << L" to " << static_cast<void*>(this));
  m_listeners.push_back(listener);
}

void ZrMessageChannel::removeStatusListener(ZrChannelStatusListener* listener) {
  Guard lock(m_mainLock);
  auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
  if (it == m_listeners.end()) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR,
               L"removeStatusListener " << static_cast<void*>(listener) << L" from " << static_cast<void*>(this)
                                        << L" listener not found");
    return;
  }
  ZR_LOG(logger(), ZR_LOG_DEBUG2,
         L"removeStatusListener " << static_cast<void*>(listener) << L" from " << static_cast<void*>(this));
  m_listeners.erase(it);
}

void ZrMessageChannel::notifyStatusListeners() {
  for (ZrChannelStatusListener* listener : m_listeners) {
    if (ZrTaskGroup* group = listener->getTaskGroup())
      group->addTask(std::make_unique<ZrUpdateChannelStatusTask>(listener, m_state));
  }
}

// ---- State and attributes ----

void ZrMessageChannel::setState(int32_t state) {
  Guard lock(m_mainLock);
  m_state = state;
}

bool ZrMessageChannel::updateState(int32_t state) {
  Guard lock(m_mainLock);
  // A channel closed while its connection changed the state of its channels
  // stays closed; only starting over opens it again.
  if (m_state == state || m_state == CHANSTATE_CLOSED) return false;
  m_state = state;
  notifyStatusListeners();
  return true;
}

void ZrMessageChannel::setChannelID(int32_t id) { m_channelId = id; }

ZrLoginHandler* ZrMessageChannel::getLoginHandler() {
  ZrMutexLock lock(m_connectionLock);
  return m_loginHandler;
}

void ZrMessageChannel::setLoginHandler(ZrLoginHandler* handler) {
  ZrMutexLock lock(m_connectionLock);
  m_loginHandler = handler;
}

ZrServerAddress ZrMessageChannel::getEndPoint() {
  ZrMutexLock lock(m_connectionLock);
  return m_endPoint;
}

void ZrMessageChannel::setEndPoint(const ZrServerAddress& endPoint) {
  ZrMutexLock lock(m_connectionLock);
  m_endPoint = endPoint;
}

bool ZrMessageChannel::isAutoReconnect() {
  ZrMutexLock lock(m_connectionLock);
  return m_autoReconnect;
}

void ZrMessageChannel::setAutoReconnect(bool autoReconnect) {
  ZrMutexLock lock(m_connectionLock);
  m_autoReconnect = autoReconnect;
}

bool ZrMessageChannel::isSharedConnection() {
  ZrMutexLock lock(m_connectionLock);
  return m_sharedConnection;
}

void ZrMessageChannel::setSharedConnection(bool shared) {
  ZrMutexLock lock(m_connectionLock);
  m_sharedConnection = shared;
}

size_t ZrMessageChannel::getQueuedCount() {
  Guard lock(m_mainLock);
  return m_queue.size();
}
