#pragma once
// ZrConnection: the transport-independent half of one connection of the
// protocol, to the service or from a peer. It multiplexes logical channels
// (ZrMessageChannel) over one byte stream: it turns the bytes the socket
// layer appends to its input store into messages and file pieces for those
// channels, keeps the output queues by priority and streams the stored file
// range of each file reply right behind it, owns the connection's
// protocol channel (channel id 0), and keeps the ids and intervals of the
// connection's timers, its peer name and its set-up state. The socket
// connection derives from it and supplies the socket, the reactor
// registration, the reference count and the timers (the virtual operations).
//
// Lock order: a channel's main lock and handler lock are taken inside this
// connection's channel-table lock; the output lock is the innermost of all,
// with only the bandwidth throttle's lock inside it. The delayed-connect and
// idle locks are each held while a timer is scheduled or cancelled, so the
// timer lock comes after them; the open lock is taken inside the close lock
// and the timer lock; the setup-state lock is taken alone or inside the
// close lock. Each member names the lock that guards it (clang checks it);
// the channel-table, output and close locks are recursive, and their
// declarations say which path takes them again. processInputBuf runs on the
// thread that reads the socket, under the input lock, and holds the
// channel-table lock for each delivery (a channel's handlers run inside
// it). scheduleTimer must not be called with the output lock held by a
// caller that waits for the reactor. purgeMsgQ is entered with the output
// lock held through the holder it is given and releases it.
//
// Every log line starts with the peer name, " (", the connection's address
// and ") - " (logger "framework.connection").

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "buf/zrbuf.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ACE_Time_Value;
class ZrAuthToken;
class ZrBandwidthThrottle;
class ZrConnection;
class ZrConnectionSetupState;
class ZrCountdown;
class ZrMessage;
class ZrMessageChannel;
class ZrProtoChannel;
class ZrSocketConnectionHost;
class ZrStorageTxn;
class ZrUploadThrottleSettings;

// Where scheduleTeardown hands a closing connection: its owner (setOwner),
// else the installed queue; the connection manager installs itself at
// start-up (tests install a stand-in).
class ZrConnectionTeardownQueue {
 public:
  virtual ~ZrConnectionTeardownQueue() = default;
  virtual void queueTeardown(ZrConnection* connection) = 0;
};

// A counted reference on a connection: addReference when taken,
// removeReference when released. Move-only.
class ZrConnectionRef {
 public:
  ZrConnectionRef() = default;
  // Takes a reference on connection (nothing for null).
  explicit ZrConnectionRef(ZrConnection* connection);
  ZrConnectionRef(ZrConnectionRef&& other) noexcept : m_connection(other.m_connection) { other.m_connection = nullptr; }
  ZrConnectionRef& operator=(ZrConnectionRef&& other) noexcept;
  ZrConnectionRef(const ZrConnectionRef&) = delete;
  ZrConnectionRef& operator=(const ZrConnectionRef&) = delete;
  ~ZrConnectionRef() { reset(); }

  // Takes over a reference the caller holds (the one a new connection is
  // made with): nothing is added now, and it is released as any other.
  static ZrConnectionRef adopt(ZrConnection* connection) {
    ZrConnectionRef ref;
    ref.m_connection = connection;
    return ref;
  }
  // Hands the reference back to the caller without releasing it.
  ZrConnection* release() { return std::exchange(m_connection, nullptr); }

  void reset();
  ZrConnection* get() const { return m_connection; }
  ZrConnection* operator->() const { return m_connection; }
  explicit operator bool() const { return m_connection != nullptr; }

 private:
  ZrConnection* m_connection = nullptr;
};

class ZrConnection {
 public:
  // The locks that a callback run under them takes again; the others are
  // plain ZrMutex.
  using RecursiveLock = ZrRecursiveMutex;
  using OutputLock = ZrRecursiveMutex;
  // Holds the output lock; operations that release the lock themselves take
  // the holder, and the caller releases it only when it still owns it.
  using OutputHolder = ZrUniqueLock<OutputLock>;
  using MessageQueue = std::deque<std::unique_ptr<ZrMessage>>;

  // Timer types, handed to the reactor with each timer and back on expiry.
  static constexpr int32_t kTimerTimeout = 0;  // idle time-out and write watchdog
  static constexpr int32_t kTimerDelayedConnect = 1;
  static constexpr int32_t kTimerHeartbeat = 2;
  static constexpr int32_t kTimerThrottledWrite = 3;
  static constexpr int32_t kNoTimer = -1;

  // Chunk size of the input and output stores.
  static constexpr uint32_t kStoreChunkSize = 32768;
  // Output queues, one per message priority.
  static constexpr int32_t kPriorityCount = 3;
  // Message id and type of the protocol error report.
  static constexpr int32_t kProtocolErrorMsgId = 666;
  // The write watchdog: a connection whose peer takes no bytes for this long
  // while output is pending is closed.
  static constexpr int32_t kWriteWatchdogSeconds = 300;
  // Most bytes of a stored file copied into the output store at a time.
  static constexpr uint32_t kFileChunkSize = kStoreChunkSize;
  // Bytes of a file being sent gathered in the output store, piece by
  // piece, before each write round: the round's writes then fill whole
  // segments of the socket.
  static constexpr uint64_t kFileBatchBytes = 8 * uint64_t{kFileChunkSize};
  // Progress of a file being sent is posted at most this often, and once
  // at its end.
  static constexpr int64_t kFileProgressIntervalMs = 1000;
  static constexpr wchar_t kUnknownPeer[] = L"(peer address unknown)";

  // Builds the stores, an empty incoming message and the protocol channel.
  // The bandwidth throttle follows throttleSettings (the connection manager's,
  // which must outlive the connection); without settings the connection has
  // no throttle and never holds output back.
  explicit ZrConnection(ZrUploadThrottleSettings* throttleSettings = nullptr);
  ZrConnection(const ZrConnection&) = delete;
  ZrConnection& operator=(const ZrConnection&) = delete;
  // Deletes the queued and incoming messages, the throttle, the setup state
  // and the protocol channel; the channels of the table are not deleted.
  virtual ~ZrConnection();

  // ---- Supplied by the socket connection. The defaults serve connections
  // without a socket (stand-ins): they count nothing and schedule nothing.
  virtual void addReference();
  virtual void removeReference();
  virtual void cancelTimer(int32_t timerId);
  // Schedules a one-shot timer of the given type after delay; the timer holds
  // a reference on the connection until it has fired or been cancelled.
  // Returns the timer id, or -1 when the connection no longer schedules
  // timers (it is being torn down); throws ZrSysException when the reactor
  // refuses.
  virtual int32_t scheduleTimer(const ACE_Time_Value& delay, int32_t timerType) = 0;
  virtual void tearDown();
  // Moves queued messages into the output buffer and writes what the socket
  // takes. The caller holds the output lock through holder; purgeMsgQ
  // releases it. The integer is not used. Returns 0, or -1 when the
  // connection failed and was closed.
  virtual int purgeMsgQ(int unused, OutputHolder& holder) ZR_REQUIRES(m_outputLock) = 0;
  // Writes what the output store holds; returns the bytes written. The
  // caller holds the output lock.
  virtual uint64_t purgeBuffer(bool& wouldBlock, bool& failed) ZR_REQUIRES(m_outputLock);
  virtual void close(int flags);
  // Whether the connection runs over TLS with a verified peer.
  virtual bool isSecure() const { return false; }

  // ---- Channel table (channel-table lock).
  RecursiveLock& channelTableLock() ZR_RETURN_CAPABILITY(m_channelTableLock) { return m_channelTableLock; }
  // Id 0: the protocol channel; otherwise the first channel of the table
  // with that id, or null. The caller holds the channel-table lock.
  ZrMessageChannel* findChannel(int32_t id) ZR_REQUIRES(m_channelTableLock);
  // The channel's channelOpened(this); an error line when there is none.
  void openChannel(int32_t id);
  // Appends the channel and answers true; a channel already in the table is
  // logged as an error and not added again (true as well). False once the
  // teardown has told the table's channels of the close: the channel was not
  // added and this connection will never tell it anything.
  [[nodiscard]] bool addChannel(ZrMessageChannel* channel);
  // What became of a channel that asked to join.
  enum class JoinResult {
    kJoined,
    kTornDown,       // the teardown has told the table's channels already
    kChannelClosed,  // the channel closed since it last connected
  };
  // Lists the channel and makes this its connection in one step under the
  // channel-table lock, so that a channel closing at the same time either
  // leaves this connection (its close takes the same lock) or never joins
  // it. The way a client channel joins; addChannel alone serves channels
  // that keep their own connection pointer (the protocol's tests).
  [[nodiscard]] JoinResult joinChannel(ZrMessageChannel* channel);
  // Asks the peer, through the protocol channel, to create the channel,
  // provided it is still listed: a channel that left the table may already
  // be gone, so it is not touched.
  void requestCreation(ZrMessageChannel* channel);
  // Removes the channel's entry; an error line when it is not there, unless
  // the teardown has forgotten the table's channels.
  void removeChannel(ZrMessageChannel* channel);
  // Drops the entries of channels the teardown has told of the close, so a
  // channel may be destroyed once told: nothing reaches it through this
  // connection again, and refuses channels added later. Entries already gone
  // are skipped quietly.
  void forgetTornDownChannels(const std::list<ZrMessageChannel*>& told) ZR_REQUIRES(m_channelTableLock);
  // Whether the teardown has told and forgotten the table's channels.
  bool channelsForgotten() const ZR_REQUIRES(m_channelTableLock) { return m_channelsTold; }
  // Every channel of the table whose state differs takes the state and tells
  // its listeners; the protocol channel is left alone.
  void setAllChannelsState(int32_t state);
  ZrProtoChannel* getProtoChannel() const { return m_protoChannel.get(); }
  // The token of the peer's login in out, once the peer is authenticated on
  // this connection; false (out untouched) before and without a login. Takes
  // the protocol channel's lock: call it before taking a channel's own.
  bool getPeerToken(ZrAuthToken& out) const;
  // The same channel seen as a plain channel (its creation hooks), for
  // callers that do not know the protocol channel's class; null when none.
  ZrMessageChannel* getControlChannel() const;

  // ---- Peer and set-up state. setPeer is called before the connection is
  // used from more than one thread.
  void setPeer(const std::wstring& host, int32_t port);
  // The outgoing connects' form: sets the peer of a new connection that has
  // none yet, and leaves a connection made for a peer as it is, named as
  // the tables entered it, since other threads may read its name by then.
  void setPeerIfUnset(const std::wstring& host, int32_t port);
  const std::wstring& getHost() const { return m_host; }
  int32_t getPort() const { return m_port; }
  const std::wstring& getPeerName() const { return m_peerName; }

  // The setup state (or null) while the holder keeps the setup-state lock.
  struct SetupStateHolder {
    ZrUniqueLock<ZrMutex> lock;
    ZrConnectionSetupState* state;
  };
  // The checker does not follow a lock handed to the caller.
  SetupStateHolder getSetupState() ZR_NO_THREAD_SAFETY_ANALYSIS;
  // Hands the setup state out; the connection no longer has one.
  std::unique_ptr<ZrConnectionSetupState> extractSetupState();
  // Replaces the setup state (a previous, different one is freed).
  void installSetupState(std::unique_ptr<ZrConnectionSetupState> state);
  // Frees the setup state, so that no retry applies, and closes.
  void closeWithoutRetry();

  // ---- Timers.
  void scheduleDelayedConnection(int32_t seconds);
  int32_t getDelayedConnectTimer();
  // Cancels the idle timer and, when the idle timeout is not 0, schedules it
  // again.
  void resetIdleTimer();
  void setIdleTimeout(const ACE_Time_Value& timeout);
  int32_t getIdleTimer();
  void setHeartbeatInterval(const ACE_Time_Value& interval);
  // Stores a different interval for the next heartbeat timer.
  void changeHeartbeatInterval(const ACE_Time_Value& interval);
  int64_t getHeartbeatIntervalMs() const;
  int64_t getLastHeartbeatMs() const;
  // Expiry handlers, called by the socket layer with the timer's reference,
  // which they release.
  void handleHeartbeatTimer(const ACE_Time_Value& now);
  void handleThrottledWriteTimer();
  void handleTimeoutTimer();
  // The timer lock and flag the socket layer clears at teardown.
  ZrMutex& timerLock() ZR_RETURN_CAPABILITY(m_timerLock) { return m_timerLock; }
  bool canScheduleTimer() const ZR_REQUIRES(m_timerLock) { return m_canScheduleTimer; }
  void setCanScheduleTimer(bool can) ZR_REQUIRES(m_timerLock) { m_canScheduleTimer = can; }

  // ---- Teardown and errors.
  // Once: marks the connection as closing and hands it to the installed
  // teardown queue.
  void scheduleTeardown();
  // Set under the close lock; read from any thread.
  bool isTeardownScheduled() const { return m_teardownScheduled.load(std::memory_order_acquire); }
  // Sends "zr_proto_error" (id 666, the status and text) on the protocol
  // channel when send is set; closes in every case.
  void sendProtocolError(int32_t status, const std::wstring& text, bool send);
  // Puts a teardown queue (or null) in use; returns the one it replaces.
  static ZrConnectionTeardownQueue* installTeardownQueue(ZrConnectionTeardownQueue* queue);

  // ---- Owner.
  // The connection manager that made or accepted this connection: its host
  // and teardown queue serve the connection instead of the installed ones,
  // so that in a process with several managers a connection opens, leaves
  // the connection table and is torn down in the manager whose table holds
  // it. Set once, before the connection is used from another thread; a
  // connection without an owner uses the installed host and queue.
  void setOwner(ZrSocketConnectionHost* host, ZrConnectionTeardownQueue* queue);
  // The owner's host, else the installed one (may be null).
  ZrSocketConnectionHost* socketHost() const;

  // ---- State the socket connection keeps here, each under its own lock.
  RecursiveLock& closeLock() ZR_RETURN_CAPABILITY(m_closeLock) { return m_closeLock; }
  ZrMutex& openLock() ZR_RETURN_CAPABILITY(m_openLock) { return m_openLock; }
  // Written under the open lock; read from any thread.
  bool isOpened() const { return m_opened.load(std::memory_order_acquire); }
  void setOpened(bool opened) { m_opened.store(opened, std::memory_order_release); }
  ZrMutex& delayedConnectLock() ZR_RETURN_CAPABILITY(m_delayedConnectLock) { return m_delayedConnectLock; }
  // Each returns the timer's id and clears it (kNoTimer when none), under
  // the timer's lock; the caller cancels the id it got.
  int32_t takeDelayedConnectTimer() ZR_EXCLUDES(m_delayedConnectLock) {
    ZrMutexLock lock(m_delayedConnectLock);
    return takeDelayedConnectTimerLocked();
  }
  int32_t takeDelayedConnectTimerLocked() ZR_REQUIRES(m_delayedConnectLock) {
    const int32_t id = m_tidDelayedConnect;
    m_tidDelayedConnect = kNoTimer;
    return id;
  }
  int32_t delayedConnectTimerLocked() const ZR_REQUIRES(m_delayedConnectLock) { return m_tidDelayedConnect; }
  int32_t takeIdleTimer() ZR_EXCLUDES(m_idleLock) {
    ZrMutexLock lock(m_idleLock);
    const int32_t id = m_tidIdle;
    m_tidIdle = kNoTimer;
    return id;
  }
  // The channels of the table.
  const std::list<ZrMessageChannel*>& channels() const ZR_REQUIRES(m_channelTableLock) { return m_channels; }
  // Whether written bytes are posted as network events (received bytes
  // always are).
  bool postsNetworkEvents() const { return m_postNetworkEvents.load(std::memory_order_relaxed); }
  void setPostNetworkEvents(bool post) { m_postNetworkEvents.store(post, std::memory_order_relaxed); }

  // ---- Input. The socket layer appends received bytes at inputWriter()
  // and then calls processInputBuf, both under the input lock.
  ZrMutex& inputLock() ZR_RETURN_CAPABILITY(m_inputLock) { return m_inputLock; }
  ZrBufPosition& inputWriter() ZR_REQUIRES(m_inputLock) { return m_inputWriter; }
  // Reads every complete message from the input store and delivers it to its
  // channel (file bytes to the reply's handler); an incomplete message is
  // kept for the next call. Message, handler and file-size errors throw.
  void processInputBuf() ZR_REQUIRES(m_inputLock);
  // Frees the input store's memory when everything in it has been parsed
  // (an incomplete message keeps its bytes), so that an idle connection
  // holds none. Called by the socket layer once the socket would block.
  void releaseDrainedInput() ZR_REQUIRES(m_inputLock);
  // Whether part of a file has been handed on and the rest is still to come.
  bool fileArriving() const ZR_REQUIRES(m_inputLock) { return m_fileBytesDelivered > 0; }
  // The largest message body processInputBuf takes from the peer: a header
  // that declares more is refused (ZrMessageException) before any of its
  // body is held. ZrMessageHeader::kMaxRecordSize unless set; the accepting
  // protocol channel lowers it until its peer has logged in. Any thread.
  void setIncomingBodyLimit(uint32_t bytes) { m_incomingBodyLimit.store(bytes, std::memory_order_release); }
  uint32_t getIncomingBodyLimit() const { return m_incomingBodyLimit.load(std::memory_order_acquire); }

  // ---- Output (messages of the channels). The message goes to the queue
  // of its priority; with flush, and unless the throttle holds output back,
  // the queues are purged.
  void queueMessage(std::unique_ptr<ZrMessage> message, bool flush);
  // Purges the queues unless the throttle holds output back.
  void flush();
  OutputLock& outputLock() ZR_RETURN_CAPABILITY(m_outputLock) { return m_outputLock; }
  ZrBandwidthThrottle* getThrottle() const { return m_throttle.get(); }

  // ---- Output to the socket (purgeMsgQ of the socket layer).
  // Writes what the output store holds, then, until the socket would block,
  // continues the file being sent, buffers the queues 2, 1 and 0 and writes
  // again. A file reply is followed by its stored file range, in pieces of
  // at most kFileChunkSize bytes (up to kFileBatchBytes of them buffered
  // before each write), before any other message. failed: a file
  // reply could not be sent (no read transaction or size, a failed or short
  // read, a refused key, a message that could not be written) or a write
  // failed; the socket layer then closes the connection. Returns the bytes
  // written. Takes the output lock.
  uint64_t bufferAndSendData(bool& wouldBlock, bool& failed);
  // Restarts the write watchdog (a timeout timer of kWriteWatchdogSeconds);
  // called after a write blocked with bytes written. Must be called without
  // the output lock held.
  void scheduleWriteTimer();
  // The write watchdog's id, cleared (kNoTimer when none); the caller holds
  // the output lock and cancels the id it got.
  int32_t takeWriteTimer() ZR_REQUIRES(m_outputLock);
  int32_t getWriteTimer();

  // Whether this connection's peer may be sent the stored file of a file
  // reply: called with the reply (its file key, offset and channel id)
  // before the file is opened. The file channel installs it when it joins
  // the connection. File replies are built only by the file channel, so a
  // connection without a check refuses every file reply: it sends none of
  // its bytes and fails. The check runs under the output lock: it must
  // answer from what it knows and take no lock of a connection or channel.
  using FileReadCheck = std::function<bool(const ZrMessage& reply)>;
  void setFileReadCheck(FileReadCheck check);

 protected:
  // The queue of a priority (0 to 2); the caller holds the output lock.
  MessageQueue& outputQueue(int32_t priority) ZR_REQUIRES(m_outputLock) { return m_outputQueues[priority]; }
  ZrBuf& outputStore() ZR_REQUIRES(m_outputLock) { return m_outputStore; }
  // Where purgeBuffer takes the bytes it writes; the caller holds the
  // output lock.
  ZrBufPosition& outputReader() ZR_REQUIRES(m_outputLock) { return m_outputReader; }
  // The bytes purgeBuffer writes now: all the output store holds, but while
  // a file is streamed, a partly filled last chunk waits for the next piece,
  // so that every write carries a whole chunk and no short segment trails
  // each piece. The caller holds the output lock.
  uint64_t sendableBytes() ZR_REQUIRES(m_outputLock);
  // Whether a file being sent has pieces still to be buffered.
  bool fileLeaving() const ZR_REQUIRES(m_outputLock) { return m_readTxn != nullptr; }

 private:
  void processFileData(ZrMessageChannel* channel) ZR_REQUIRES(m_inputLock);
  // Whether the throttle is blocked or waits for its timer (no throttle: no).
  bool throttleHoldsOutput() const;
  // setIdleTimeout's and resetIdleTimer's work.
  void resetIdleTimerLocked() ZR_REQUIRES(m_idleLock);
  // Moves the messages of one queue into the output store until it is empty
  // or a file is being sent; 0, or -1 when a file reply could not be sent.
  int32_t bufferMessages(int32_t priority) ZR_REQUIRES(m_outputLock);
  // What became of a queued message.
  enum class Buffered {
    kWritten,  // its bytes are in the output store
    kFailed,   // not written; it stays queued while the connection closes
    kDropped,  // failed and never to be sent: it leaves the queue
  };
  // Opens the stored file of a file reply, writes the reply and the first
  // piece of the file.
  Buffered bufferFileReply(ZrMessage& message) ZR_REQUIRES(m_outputLock);
  // Copies the next piece of the file being sent; false on failure. Does
  // nothing when no file is being sent.
  bool bufferFile() ZR_REQUIRES(m_outputLock);
  void endFile() ZR_REQUIRES(m_outputLock);

  // Locks are declared before what they guard. Plain unless a member says
  // otherwise.
  ZrMutex m_timerLock ZR_ACQUIRED_AFTER(m_delayedConnectLock, m_idleLock);
  bool m_canScheduleTimer ZR_GUARDED_BY(m_timerLock) = true;
  // Recursive: a close holds it while the reactor removes the connection,
  // and the reactor's handle_close, run inside that removal, schedules the
  // teardown, which takes it again.
  RecursiveLock m_closeLock;
  std::atomic<bool> m_teardownScheduled{false};  // set under m_closeLock
  // Used by the socket connection; guards the step of m_opened together
  // with the close and timer locks.
  ZrMutex m_openLock ZR_ACQUIRED_AFTER(m_closeLock, m_timerLock);
  std::atomic<bool> m_opened{false};
  ZrMutex m_delayedConnectLock;
  int32_t m_tidDelayedConnect ZR_GUARDED_BY(m_delayedConnectLock) = kNoTimer;
  std::atomic<int64_t> m_heartbeatIntervalMs{0};
  std::atomic<int64_t> m_lastHeartbeatMs{0};
  ZrMutex m_idleLock;
  int32_t m_tidIdle ZR_GUARDED_BY(m_idleLock) = kNoTimer;
  int64_t m_idleTimeoutMs ZR_GUARDED_BY(m_idleLock) = 0;

  ZrMutex m_inputLock;
  ZrBuf m_inputStore ZR_GUARDED_BY(m_inputLock);
  ZrBufPosition m_inputWriter ZR_GUARDED_BY(m_inputLock);
  ZrBufPosition m_inputReader ZR_GUARDED_BY(m_inputLock);
  std::unique_ptr<ZrMessage> m_incoming ZR_GUARDED_BY(m_inputLock);
  uint64_t m_fileBytesDelivered ZR_GUARDED_BY(m_inputLock) = 0;
  std::atomic<uint32_t> m_incomingBodyLimit;

  // Recursive: queueMessage and flush hold it while the socket layer's
  // purgeMsgQ runs, whose bufferAndSendData takes it again (as the reactor's
  // write callback, which calls it without holding it, needs).
  OutputLock m_outputLock ZR_ACQUIRED_AFTER(m_channelTableLock);
  int32_t m_tidWrite ZR_GUARDED_BY(m_outputLock) = kNoTimer;
  ZrBuf m_outputStore ZR_GUARDED_BY(m_outputLock);
  ZrBufPosition m_outputWriter ZR_GUARDED_BY(m_outputLock);
  ZrBufPosition m_outputReader ZR_GUARDED_BY(m_outputLock);
  MessageQueue m_outputQueues[kPriorityCount] ZR_GUARDED_BY(m_outputLock);
  // The file being sent: its read transaction (null when none), storage key,
  // bytes copied so far, range length and the time of the last progress.
  std::unique_ptr<ZrStorageTxn> m_readTxn ZR_GUARDED_BY(m_outputLock);
  std::wstring m_fileKey ZR_GUARDED_BY(m_outputLock);
  uint64_t m_fileBytesBuffered ZR_GUARDED_BY(m_outputLock) = 0;
  int64_t m_fileExpectedSize ZR_GUARDED_BY(m_outputLock) = -1;
  int64_t m_lastProgressMs ZR_GUARDED_BY(m_outputLock) = 0;
  FileReadCheck m_fileReadCheck ZR_GUARDED_BY(m_outputLock);

  // Set at construction, deleted by the destructor.
  std::unique_ptr<ZrProtoChannel> m_protoChannel;
  // Recursive: a channel's handler, delivered under it, may close its
  // channel, and a teardown tells the channels of the close under it; a
  // closing channel leaves the table through removeChannel, which takes it
  // again.
  RecursiveLock m_channelTableLock;
  std::list<ZrMessageChannel*> m_channels ZR_GUARDED_BY(m_channelTableLock);
  // Set when the teardown has told the channels; addChannel refuses after.
  bool m_channelsTold ZR_GUARDED_BY(m_channelTableLock) = false;

  ZrMutex m_setupStateLock;
  std::unique_ptr<ZrConnectionSetupState> m_setupState ZR_GUARDED_BY(m_setupStateLock);
  // Set by setPeer before the connection is used from more than one thread.
  std::wstring m_host;
  int32_t m_port = 0;
  std::wstring m_peerName = kUnknownPeer;
  // Set at construction; it has its own lock.
  std::unique_ptr<ZrBandwidthThrottle> m_throttle;
  std::atomic<bool> m_postNetworkEvents{true};
  // Set by setOwner; null: the installed host and queue.
  std::atomic<ZrSocketConnectionHost*> m_ownerHost{nullptr};
  std::atomic<ZrConnectionTeardownQueue*> m_ownerTeardownQueue{nullptr};
};

// Holds a countdown and, when released, decrements it once and forgets it.
class ZrCountdownGuard {
 public:
  explicit ZrCountdownGuard(ZrCountdown* countdown) : m_countdown(countdown) {}
  ZrCountdownGuard(const ZrCountdownGuard&) = delete;
  ZrCountdownGuard& operator=(const ZrCountdownGuard&) = delete;
  ~ZrCountdownGuard() { release(); }
  void release();

 private:
  ZrCountdown* m_countdown;
};
