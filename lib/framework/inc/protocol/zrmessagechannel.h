#pragma once
// ZrMessageChannel: one logical channel multiplexed over a connection. It has
// an id on its connection, a state, request handlers by message type and
// response handlers by message id (zrmessagehandler.h), a queue for messages
// sent before it is open, and status listeners told about its state changes.
// Every concrete channel derives from it (the protocol channel with id 0,
// the file channel, the relay channels ...); a plain channel is created by
// its registered type name "ZrMessageChannel". The channel answers the
// peer's "zr.proto.close" by closing itself on the ZrMessageChannelHelper
// thread. A client channel gets its connections from its host
// (zrchannelhost.h): the one it was made with, else the one installed (the
// connection manager). The protocol channel of a connection creates the
// connection's other channels (the creation hooks below).
//
// Requests are numbered 1, 2, 3 ... on the side that opened the connection
// and -1, -2, -3 ... on the other, so the two directions never collide.
//
// Locks, in this order: the connection's channel-table lock, then the main
// lock (state changes, queue, listeners, request ids), then the handler lock
// (both handler tables); the connection lock (connection pointer, end point,
// flags) is plain and held for no call out of the channel but the
// connection's reference count; the connection's output lock innermost.
// The main and handler locks are recursive: their declarations say which
// path takes them again. Each member names the lock that guards it (clang
// checks it); the state, the client side flag and the reconnect delay are
// atomic, read without a lock.
// Dispatching a message (recvMessage, receiveFileData) takes the main lock
// and then the handler lock and holds both while a handler runs, so a
// handler that replies (sendMessage takes the main lock) keeps the same
// order as close(), and a close on another thread waits for the dispatch.
// Handlers must not wait for other threads that need this channel.
// sendRequest numbers a request and queues it on its connection under the
// main lock and writes it once it has released that lock, so a dispatch on
// the input thread does not wait for the socket write of a sender.

//
// Ownership: the channel owns its queued messages, its response handlers
// and its own close-request handler; request handlers stay their
// registrants'; listeners are not owned.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "message/zrmessageorigin.h"
#include "net/zrserveraddress.h"
#include "object/zrobject.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrconnection.h"

class ZrBufPosition;
class ZrChannelHost;
class ZrChannelStatusListener;
class ZrCloseChannelRequestHandler;
class ZrLoginHandler;
class ZrMessage;
class ZrRequestHandler;
class ZrResponseHandler;

class ZrMessageChannel : public ZrObject, public ZrMessageOrigin {
 public:
  using Lock = ZrRecursiveMutex;

  // Channel states.
  static constexpr int32_t CHANSTATE_NEW = 0;
  static constexpr int32_t CHANSTATE_QUEUED = 2;
  static constexpr int32_t CHANSTATE_CREATING = 3;
  static constexpr int32_t CHANSTATE_LOGIN_FAILED = 4;
  static constexpr int32_t CHANSTATE_OPEN = 5;
  static constexpr int32_t CHANSTATE_CLOSED = 6;
  static constexpr int32_t CHANSTATE_CLOSING = 7;

  static constexpr int32_t kNoChannelId = -1;
  static constexpr int32_t kDefaultPriority = 1;
  static constexpr int32_t kInitialReconnectDelay = 1;  // seconds

  // A new channel with its close-request handler registered. Its host (not
  // owned; it outlives the channel) is null for the installed one.
  explicit ZrMessageChannel(ZrChannelHost* host = nullptr);
  ZrMessageChannel(const ZrMessageChannel&) = delete;
  ZrMessageChannel& operator=(const ZrMessageChannel&) = delete;
  // close(none, true); request handlers are left to their owners.
  ~ZrMessageChannel() override;

  // The connection is gone. A client channel asks its host's retry policy
  // for one more attempt on a connection that failed while it was set up;
  // otherwise it reconnects itself after its reconnect delay when asked to
  // reconnect automatically, or closes. A channel that is closing on
  // another thread does neither. Called by the teardown under the lost connection's
  // channel-table lock, which a close of this channel waits for while the
  // lost connection is still its own; once the channel has joined a new
  // connection it may close and go on another thread, so nothing here
  // touches it after the join (an override calls this last).
  virtual void notifyConnectionClose();

  // ---- Asking for a connection (client channels).
  // Keeps the end point and the two flags, then connectWithDelay(0).
  void connect(const ZrServerAddress& endPoint, bool autoReconnect, bool shared);
  // Attaches the channel to a connection to the end point (or to the
  // redirect the service handed out) that starts after the delay, and asks
  // the connection's protocol channel to create it.
  void connectWithDelay(int32_t seconds);
  // Starts over on a new connection after the reconnect delay (doubled
  // each time up to 64 s when the host's back-off is on): id and state
  // reset, queued messages dropped, outstanding response handlers told the
  // connection was lost. Also reopens a closed channel.
  void reconnect();
  // A delay at or above this is not doubled again.
  static constexpr int32_t kMaxDoubledReconnectDelay = 60;
  // The connection created the channel: state open, listeners told, the
  // queued messages sent in order, the connection flushed. Nothing on a
  // closed channel.
  virtual void channelOpened(ZrConnection* connection);
  // The registered type name of the channel's class, sent to the peer that
  // is to create the channel.
  virtual std::wstring getTypeName() const;
  // Called once the channel has become closed; does nothing by default.
  virtual void onClose();
  // Whether work the channel started may still touch it after its close
  // (a guard held past the close's wait): such a closed channel is kept
  // until its connection goes. None by default.
  virtual bool isHeldAfterClose() { return false; }

  // ---- Creation hooks: what the protocol channel of a connection (id 0)
  // does for the connection's other channels. Nothing on other channels.
  // Asks the peer to create the channel on this channel's connection, at
  // once or once the login succeeds (the channel is queued until then).
  virtual void connectChannel(ZrMessageChannel* channel);
  // A channel queued for creation closed before its creation was asked for.
  virtual void cancelPendingCreation(ZrMessageChannel* channel);

  // ZrMessageOrigin.
  int32_t getChannelID() const override;
  int32_t getMessagePriority() const override;

  // ---- Connection (connection lock).
  void setConnection(ZrConnection* connection);
  // Makes the connection this channel's own, unless the channel is leaving
  // its connections in a close on another thread: false then. Called by
  // ZrConnection::joinChannel under its channel-table lock.
  bool adoptConnection(ZrConnection* connection);
  // A counted reference to the current connection, or an empty one.
  ZrConnectionRef getConnection();

  // ---- Sending. Messages are the channel's from the call on.
  // Numbers the request, registers the handler (owned from now on) under its
  // id and sends; returns the id, or 0 on a closed channel, which drops the
  // message and deletes the handler.
  int32_t sendRequest(std::unique_ptr<ZrMessage> message, std::unique_ptr<ZrResponseHandler> handler,
                      ZrConnection* connection, bool flush);
  // Open or closing: to the given connection, else the current one; closed:
  // dropped; otherwise queued until the channel opens.
  void sendMessage(std::unique_ptr<ZrMessage> message, ZrConnection* connection, bool flush);

  // ---- Receiving, on the connection's input thread.
  // A message addressed to this channel: a non-zero status becomes a
  // "channel" platform event; a reply goes to its response handler, a
  // request to the handler of its type. Handler exceptions pass on.
  void recvMessage(ZrMessage& message, ZrConnection* connection);
  // A piece of the file bytes after a reply, for its file handler; the
  // connection skips what the handler leaves.
  void receiveFileData(ZrMessage& message, ZrConnection* connection, ZrBufPosition& input, uint64_t position,
                       uint64_t count);

  // ---- Handler tables (handler lock).
  // Registers under the handler's type, replacing (not deleting) another.
  void registerRequestHandler(ZrRequestHandler* handler);
  // Erases the entry of the handler's type, whichever handler it holds.
  void removeRequestHandler(ZrRequestHandler* handler);
  // Takes the handler over under its message id (replacing another).
  void registerResponseHandler(std::unique_ptr<ZrResponseHandler> handler);
  // Deletes the handler registered under the id.
  void removeResponseHandler(int32_t msgId);
  // Takes the handler registered under the id out of the table and hands it
  // to the caller (null when none is): the channel neither delivers to it
  // nor deletes it any more.
  std::unique_ptr<ZrResponseHandler> takeResponseHandler(int32_t msgId);
  bool hasResponseHandler(int32_t msgId);

  // ---- Closing.
  // Deletes the response handlers (after channelClosed), sends
  // "zr.proto.close" when asked and the channel is open or being created,
  // drops the queue, becomes closed (listeners told, onClose) and leaves the
  // connection (the given one and the current one), joining none while it
  // leaves. Leaving takes the connection's channel-table lock, so a close
  // waits for a delivery to the channel or a teardown telling it. Again on
  // a closed channel: nothing more.
  void close(ZrConnection* connection, bool sendCloseRequest);
  // The peer asked to close: state closing (silent) and the close posted to
  // the ZrMessageChannelHelper thread; nothing on a channel already closed.
  void closeRequested(ZrConnection* connection);
  // Whether the channel is closed and done closing: no call of close is
  // under way, it has left its connections and keeps none, and no work it
  // started still holds it (isHeldAfterClose). The owner may delete it then.
  bool isCloseFinished();

  // ---- Status listeners (main lock; not owned).
  void registerStatusListner(ZrChannelStatusListener* listener);
  void removeStatusListener(ZrChannelStatusListener* listener);

  // ---- State and attributes.
  int32_t getState() const { return m_state.load(std::memory_order_acquire); }
  // Sets the state without telling the listeners.
  void setState(int32_t state);
  // Sets a different state and tells the listeners; false when unchanged or
  // when the channel is closed (only reconnect starts a closed one over).
  bool updateState(int32_t state);
  Lock& mainLock() ZR_RETURN_CAPABILITY(m_mainLock) { return m_mainLock; }
  // The lock message dispatch holds while a handler runs.
  Lock& handlerLock() ZR_RETURN_CAPABILITY(m_handlerLock) { return m_handlerLock; }
  void setChannelID(int32_t id);
  void setMessagePriority(int32_t priority) { m_priority = priority; }
  const std::wstring& getName() const { return m_name; }
  void setName(const std::wstring& name) { m_name = name; }
  bool isClientSide() const { return m_clientSide.load(std::memory_order_acquire); }
  void setClientSide(bool clientSide) { m_clientSide.store(clientSide, std::memory_order_release); }
  ZrLoginHandler* getLoginHandler();
  void setLoginHandler(ZrLoginHandler* handler);
  ZrServerAddress getEndPoint();
  void setEndPoint(const ZrServerAddress& endPoint);
  bool isAutoReconnect();
  void setAutoReconnect(bool autoReconnect);
  int32_t getReconnectDelay() const { return m_reconnectDelay.load(std::memory_order_relaxed); }
  void setReconnectDelay(int32_t seconds) { m_reconnectDelay.store(seconds, std::memory_order_relaxed); }
  bool isSharedConnection();
  void setSharedConnection(bool shared);
  size_t getQueuedCount();

 private:
  class DispatchLocks;
  // The routing of sendMessage: on a closed channel the message is dropped,
  // on one not yet open it joins the queue (both leave it null), otherwise
  // its channel id is set and the connection to hand it to is returned:
  // the given one, else the current one, kept alive by held (none: the
  // message is dropped). Takes the main lock for the state.
  ZrConnection* route(std::unique_ptr<ZrMessage>& message, ZrConnection* connection, ZrConnectionRef& held);
  // Finds the response handler of the reply; null (with a log line) when
  // none or of another type. Handler lock held.
  ZrResponseHandler* findResponseHandler(const ZrMessage& message, ZrConnection* connection) ZR_REQUIRES(m_handlerLock);
  void notifyStatusListeners() ZR_REQUIRES(m_mainLock);
  std::wstring peerName(ZrConnection* connection);
  // The given host, else the installed one; null when there is none.
  ZrChannelHost* host() const;
  // connectWithDelay's work: true when the channel joined a connection, after
  // which it is not touched again (see notifyConnectionClose).
  bool attachAndCreate(int32_t seconds);
  // reconnect's work. After a loss (not asked by the owner) a channel that
  // is closing stays closed: false, nothing done. Otherwise true when the
  // channel joined a new connection.
  bool startOver(bool afterLoss);

  // Set at construction.
  ZrChannelHost* const m_host;
  // Set before the channel is used from more than one thread.
  std::wstring m_name;
  std::atomic<bool> m_clientSide{false};

  // Recursive: a dispatch holds it while a handler runs, and a handler that
  // replies (sendMessage, sendRequest) or closes the channel takes it again;
  // channelOpened and close send under it likewise.
  Lock m_mainLock;
  // Changed under the main lock (with the queue and the listeners); read
  // without it.
  std::atomic<int32_t> m_state{CHANSTATE_NEW};
  std::atomic<int32_t> m_priority{kDefaultPriority};
  std::atomic<int32_t> m_reconnectDelay{kInitialReconnectDelay};
  int32_t m_requestId ZR_GUARDED_BY(m_mainLock) = 0;
  std::atomic<int32_t> m_channelId{kNoChannelId};
  std::deque<std::unique_ptr<ZrMessage>> m_queue ZR_GUARDED_BY(m_mainLock);
  std::vector<ZrChannelStatusListener*> m_listeners ZR_GUARDED_BY(m_mainLock);

  // Recursive: a dispatch holds it while a handler runs, and the handler
  // registers or removes response handlers (sendRequest, a reply's own
  // removal), which take it again.
  Lock m_handlerLock ZR_ACQUIRED_AFTER(m_mainLock);
  std::unordered_map<int32_t, std::unique_ptr<ZrResponseHandler>> m_responseHandlers ZR_GUARDED_BY(m_handlerLock);
  std::map<std::wstring, ZrRequestHandler*> m_requestHandlers ZR_GUARDED_BY(m_handlerLock);
  // Set at construction.
  std::unique_ptr<ZrCloseChannelRequestHandler> m_closeHandler;

  ZrMutex m_connectionLock ZR_ACQUIRED_AFTER(m_mainLock, m_handlerLock);
  ZrConnection* m_connection ZR_GUARDED_BY(m_connectionLock) = nullptr;
  ZrServerAddress m_endPoint ZR_GUARDED_BY(m_connectionLock);
  bool m_autoReconnect ZR_GUARDED_BY(m_connectionLock) = false;
  bool m_sharedConnection ZR_GUARDED_BY(m_connectionLock) = true;
  ZrLoginHandler* m_loginHandler ZR_GUARDED_BY(m_connectionLock) = nullptr;
  // Set while close leaves its connections: adoptConnection refuses, and a
  // loss told meanwhile neither retries nor reconnects.
  bool m_leaving ZR_GUARDED_BY(m_connectionLock) = false;
  // Calls of close under way: a channel is not done closing while one runs.
  int m_closesRunning ZR_GUARDED_BY(m_connectionLock) = 0;
};
