#include "protocol/zrconnection.h"

#include <ace/Time_Value.h>

#include <algorithm>
#include <atomic>

#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "protocol/zrbandwidththrottle.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrsocketconnectionhost.h"
#include "protocol/zrstoragetxn.h"
#include "protocol/zrstoredfilereader.h"
#include "proxy/zrconnectionsetupstate.h"
#include "record/zrobjecttype.h"
#include "task/zrcountdown.h"
#include "util/zrtimeutil.h"

namespace {

ZrLogger* connectionLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.connection");
  return s_log;
}

std::atomic<ZrConnectionTeardownQueue*> s_teardownQueue{nullptr};

using RecursiveGuard = ZrRecursiveMutexLock;

ACE_Time_Value fromMs(int64_t ms) {
  ACE_Time_Value value;
  value.msec(static_cast<long>(ms));
  return value;
}

int64_t toMs(const ACE_Time_Value& value) { return static_cast<int64_t>(value.get_msec()); }

}  // namespace

// Every line of a connection starts with its peer name and address.
#define ZR_CONN_LOG(level, expr) \
  ZR_LOG(connectionLog(), level, m_peerName << L" (" << static_cast<const void*>(this) << L") - " << expr)
#define ZR_CONN_LOG_LOC(level, expr) \
  ZR_LOG_LOC(connectionLog(), level, m_peerName << L" (" << static_cast<const void*>(this) << L") - " << expr)

// ---- ZrConnectionRef ----

ZrConnectionRef::ZrConnectionRef(ZrConnection* connection) : m_connection(connection) {
  if (m_connection != nullptr) m_connection->addReference();
}

ZrConnectionRef& ZrConnectionRef::operator=(ZrConnectionRef&& other) noexcept {
  if (this != &other) {
    reset();
    m_connection = other.m_connection;
    other.m_connection = nullptr;
  }
  return *this;
}

void ZrConnectionRef::reset() {
  ZrConnection* connection = m_connection;
  m_connection = nullptr;
  if (connection != nullptr) connection->removeReference();
}

// ---- Construction ----

ZrConnection::ZrConnection(ZrUploadThrottleSettings* throttleSettings)
    : m_inputStore(kStoreChunkSize, false),
      m_inputWriter(m_inputStore),
      m_inputReader(m_inputStore),
      m_incoming(std::make_unique<ZrMessage>()),
      m_incomingBodyLimit(ZrMessageHeader::kMaxRecordSize),
      m_outputStore(kStoreChunkSize, false),
      m_outputWriter(m_outputStore),
      m_outputReader(m_outputStore),
      m_protoChannel(std::make_unique<ZrProtoChannel>(this)) {
  if (throttleSettings != nullptr) m_throttle = std::make_unique<ZrBandwidthThrottle>(*throttleSettings);
}

ZrConnection::~ZrConnection() {
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L"~ZrConnection: " << static_cast<const void*>(this));
  // The protocol channel leaves this connection first, so that its closing
  // does not reach back into a connection being destroyed.
  m_protoChannel->setConnection(nullptr);
  m_protoChannel.reset();
}

// ---- Defaults of the socket connection's operations ----

void ZrConnection::addReference() {}

void ZrConnection::removeReference() {}

void ZrConnection::cancelTimer(int32_t /*timerId*/) {}

void ZrConnection::tearDown() {}

uint64_t ZrConnection::purgeBuffer(bool& wouldBlock, bool& failed) {
  wouldBlock = false;
  failed = false;
  return 0;
}

void ZrConnection::close(int /*flags*/) {}

// ---- Channel table ----

ZrMessageChannel* ZrConnection::findChannel(int32_t id) {
  if (id == ZrProtoChannel::kChannelId) return m_protoChannel.get();
  for (ZrMessageChannel* channel : m_channels) {
    if (channel->getChannelID() == id) return channel;
  }
  return nullptr;
}

void ZrConnection::openChannel(int32_t id) {
  RecursiveGuard lock(m_channelTableLock);
  ZrMessageChannel* channel = findChannel(id);
  if (channel == nullptr) {
    ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"openChannel - channel not found");
    return;
  }
  channel->channelOpened(this);
}

bool ZrConnection::addChannel(ZrMessageChannel* channel) {
  RecursiveGuard lock(m_channelTableLock);
  if (m_channelsTold) {
    ZR_CONN_LOG(ZR_LOG_DEBUG2, L"not adding channel " << static_cast<void*>(channel) << L": torn down");
    return false;
  }
  if (std::find(m_channels.begin(), m_channels.end(), channel) != m_channels.end()) {
    // Added once only, so that removeChannel leaves no entry behind.
    ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"addChannel - channel " << channel->getChannelID() << L" already in list");
    return true;
  }
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L"Adding channel of type " << channel->getObjectType().getTypePath() << L" ("
                                                        << static_cast<void*>(channel) << L")");
  m_channels.push_back(channel);
  return true;
}

ZrConnection::JoinResult ZrConnection::joinChannel(ZrMessageChannel* channel) {
  RecursiveGuard lock(m_channelTableLock);
  if (m_channelsTold) {
    ZR_CONN_LOG(ZR_LOG_DEBUG2, L"not joining channel " << static_cast<void*>(channel) << L": torn down");
    return JoinResult::kTornDown;
  }
  if (!channel->adoptConnection(this)) {
    ZR_CONN_LOG(ZR_LOG_DEBUG2, L"not joining channel " << static_cast<void*>(channel) << L": it has closed");
    return JoinResult::kChannelClosed;
  }
  if (std::find(m_channels.begin(), m_channels.end(), channel) == m_channels.end()) {
    ZR_CONN_LOG(ZR_LOG_DEBUG2, L"Joining channel of type " << channel->getObjectType().getTypePath() << L" ("
                                                           << static_cast<void*>(channel) << L")");
    m_channels.push_back(channel);
  }
  return JoinResult::kJoined;
}

void ZrConnection::requestCreation(ZrMessageChannel* channel) {
  RecursiveGuard lock(m_channelTableLock);
  if (std::find(m_channels.begin(), m_channels.end(), channel) == m_channels.end()) {
    ZR_CONN_LOG(ZR_LOG_DEBUG2, L"not creating channel " << static_cast<void*>(channel) << L": no longer listed");
    return;
  }
  m_protoChannel->connectChannel(channel);
}

void ZrConnection::removeChannel(ZrMessageChannel* channel) {
  RecursiveGuard lock(m_channelTableLock);
  auto it = std::find(m_channels.begin(), m_channels.end(), channel);
  if (it == m_channels.end()) {
    if (m_channelsTold) {
      ZR_CONN_LOG(ZR_LOG_DEBUG2,
                  L"removeChannel - channel " << static_cast<void*>(channel) << L" forgotten at teardown");
    } else {
      ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"removeChannel - channel not found");
    }
    return;
  }
  m_channels.erase(it);
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L"removed channel " << static_cast<void*>(channel) << L" ID " << channel->getChannelID());
}

void ZrConnection::forgetTornDownChannels(const std::list<ZrMessageChannel*>& told) {
  m_channelsTold = true;
  for (ZrMessageChannel* channel : told) {
    const auto it = std::find(m_channels.begin(), m_channels.end(), channel);
    if (it != m_channels.end()) m_channels.erase(it);
  }
}

void ZrConnection::setAllChannelsState(int32_t state) {
  RecursiveGuard lock(m_channelTableLock);
  for (ZrMessageChannel* channel : m_channels) channel->updateState(state);
}

ZrMessageChannel* ZrConnection::getControlChannel() const { return m_protoChannel.get(); }

bool ZrConnection::getPeerToken(ZrAuthToken& out) const {
  if (!m_protoChannel || !m_protoChannel->isAuthenticated()) return false;
  out = m_protoChannel->getToken();
  return true;
}

// ---- Peer and setup state ----

void ZrConnection::setPeer(const std::wstring& host, int32_t port) {
  m_host = host;
  m_port = port;
  m_peerName = host + L":" + std::to_wstring(port);
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L"Setting peer to " << m_peerName);
}

void ZrConnection::setPeerIfUnset(const std::wstring& host, int32_t port) {
  if (m_host.empty()) setPeer(host, port);
}

ZrConnection::SetupStateHolder ZrConnection::getSetupState() {
  ZrUniqueLock<ZrMutex> lock(m_setupStateLock);
  ZrConnectionSetupState* state = m_setupState.get();
  return SetupStateHolder{std::move(lock), state};
}

std::unique_ptr<ZrConnectionSetupState> ZrConnection::extractSetupState() {
  ZrMutexLock lock(m_setupStateLock);
  if (m_setupState) {
    ZR_CONN_LOG(ZR_LOG_INFO,
                L"Extracting setup state " << *m_setupState << L" from " << static_cast<const void*>(this));
  } else {
    ZR_CONN_LOG(ZR_LOG_INFO, L"Extracting setup state null from " << static_cast<const void*>(this));
  }
  return std::move(m_setupState);
}

void ZrConnection::installSetupState(std::unique_ptr<ZrConnectionSetupState> state) {
  ZrMutexLock lock(m_setupStateLock);
  if (state.get() == m_setupState.get()) {
    state.release();  // the same object: already ours
    return;
  }
  m_setupState = std::move(state);
}

void ZrConnection::closeWithoutRetry() {
  ZR_CONN_LOG(ZR_LOG_DEBUG1, L"Closing connection, bypassing retries.");
  {
    ZrMutexLock lock(m_setupStateLock);
    m_setupState.reset();
  }
  close(0);
}

// ---- Timers ----

void ZrConnection::scheduleDelayedConnection(int32_t seconds) {
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L" - scheduling delayed connection in " << seconds << L" seconds");
  ZrMutexLock lock(m_delayedConnectLock);
  m_tidDelayedConnect = scheduleTimer(ACE_Time_Value(seconds), kTimerDelayedConnect);
}

int32_t ZrConnection::getDelayedConnectTimer() {
  ZrMutexLock lock(m_delayedConnectLock);
  return m_tidDelayedConnect;
}

void ZrConnection::resetIdleTimer() {
  ZrMutexLock lock(m_idleLock);
  resetIdleTimerLocked();
}

void ZrConnection::resetIdleTimerLocked() {
  if (m_tidIdle != kNoTimer) {
    cancelTimer(m_tidIdle);
    m_tidIdle = kNoTimer;
  }
  if (m_idleTimeoutMs != 0) {
    m_tidIdle = scheduleTimer(fromMs(m_idleTimeoutMs), kTimerTimeout);
    ZR_CONN_LOG(ZR_LOG_DEBUG2, L"Scheduled idle timer with ID " << m_tidIdle);
  }
}

void ZrConnection::setIdleTimeout(const ACE_Time_Value& timeout) {
  ZrMutexLock lock(m_idleLock);
  m_idleTimeoutMs = toMs(timeout);
  resetIdleTimerLocked();
}

int32_t ZrConnection::getIdleTimer() {
  ZrMutexLock lock(m_idleLock);
  return m_tidIdle;
}

void ZrConnection::setHeartbeatInterval(const ACE_Time_Value& interval) {
  m_heartbeatIntervalMs = toMs(interval);
  scheduleTimer(interval, kTimerHeartbeat);
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L"Set heartbeat interval to " << interval.sec());
}

void ZrConnection::changeHeartbeatInterval(const ACE_Time_Value& interval) {
  const int64_t ms = toMs(interval);
  if (m_heartbeatIntervalMs.exchange(ms) == ms) return;
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L"Changed heartbeat interval to " << interval.sec());
}

int64_t ZrConnection::getHeartbeatIntervalMs() const { return m_heartbeatIntervalMs; }

int64_t ZrConnection::getLastHeartbeatMs() const { return m_lastHeartbeatMs; }

void ZrConnection::handleHeartbeatTimer(const ACE_Time_Value& now) {
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L"received heartbeat timer event");
  m_lastHeartbeatMs = toMs(now);
  m_protoChannel->sendHeartbeat();
  scheduleTimer(fromMs(m_heartbeatIntervalMs), kTimerHeartbeat);
  removeReference();
}

void ZrConnection::handleThrottledWriteTimer() {
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L"received throttled write timer event");
  if (m_throttle) m_throttle->timerExpired(this);
  removeReference();
}

void ZrConnection::handleTimeoutTimer() {
  ZR_CONN_LOG(ZR_LOG_INFO, L"Timeout");
  int32_t idle = kNoTimer;
  {
    ZrMutexLock lock(m_idleLock);
    std::swap(idle, m_tidIdle);
  }
  if (idle != kNoTimer) cancelTimer(idle);
  int32_t write = kNoTimer;
  {
    OutputHolder lock(m_outputLock);
    std::swap(write, m_tidWrite);
  }
  if (write != kNoTimer) cancelTimer(write);
  close(0);
}

// ---- Teardown and errors ----

void ZrConnection::scheduleTeardown() {
  {
    RecursiveGuard lock(m_closeLock);
    if (m_teardownScheduled.load(std::memory_order_relaxed)) return;
    m_teardownScheduled.store(true, std::memory_order_release);
  }
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L"scheduling teardown: " << static_cast<const void*>(this));
  ZrConnectionTeardownQueue* queue = m_ownerTeardownQueue.load(std::memory_order_acquire);
  if (queue == nullptr) queue = s_teardownQueue.load();
  if (queue != nullptr) {
    queue->queueTeardown(this);
  } else {
    ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"scheduleTeardown - no connection manager to tear the connection down");
  }
}

void ZrConnection::sendProtocolError(int32_t status, const std::wstring& text, bool send) {
  if (send) {
    queueMessage(std::make_unique<ZrMessage>(*m_protoChannel, ZrMessage::kProtocolErrorType, 0, kProtocolErrorMsgId,
                                             status, text),
                 true);
  }
  close(0);
}

ZrConnectionTeardownQueue* ZrConnection::installTeardownQueue(ZrConnectionTeardownQueue* queue) {
  return s_teardownQueue.exchange(queue);
}

void ZrConnection::setOwner(ZrSocketConnectionHost* host, ZrConnectionTeardownQueue* queue) {
  m_ownerHost.store(host, std::memory_order_release);
  m_ownerTeardownQueue.store(queue, std::memory_order_release);
}

ZrSocketConnectionHost* ZrConnection::socketHost() const {
  ZrSocketConnectionHost* host = m_ownerHost.load(std::memory_order_acquire);
  return host != nullptr ? host : ZrSocketConnectionHost::get();
}

// ---- Input ----

void ZrConnection::processInputBuf() {
  ZR_CONN_LOG(ZR_LOG_DEBUG1, L"processInputBuf: peer name = " << m_peerName);
  while (m_inputReader.remaining() > 0) {
    m_incoming->setBodyLimit(m_incomingBodyLimit.load(std::memory_order_acquire));
    m_incoming->read(m_inputReader);
    if (!m_incoming->isComplete()) {
      ZR_CONN_LOG(ZR_LOG_DEBUG1, L"processInputBuf: peer name = " << m_peerName << L". message incomplete");
      return;
    }
    RecursiveGuard lock(m_channelTableLock);
    const ZrMessageHeader& header = m_incoming->getHeader();
    ZrMessageChannel* channel = findChannel(header.m_channelID);
    if (header.hasFile()) {
      processFileData(channel);
      continue;
    }
    if (channel != nullptr) {
      ZR_CONN_LOG(ZR_LOG_DEBUG2, L"delivering message to channel ID " << header.m_channelID);
      // A failing handler leaves the message as it is: the connection closes.
      channel->recvMessage(*m_incoming, this);
    }
    m_incoming->reset();
  }
  ZR_CONN_LOG(ZR_LOG_DEBUG1, L"Done with processInputBuf: peer name = " << m_peerName);
}

void ZrConnection::releaseDrainedInput() {
  if (m_inputReader.remaining() == 0) m_inputStore.clear();
}

void ZrConnection::processFileData(ZrMessageChannel* channel) {
  const uint64_t fileSize = static_cast<uint64_t>(m_incoming->getHeader().m_cbFile);
  if (m_fileBytesDelivered > fileSize) {
    ZR_THROW(connectionLog(),
             ZrIoException(ZR_MSG(m_peerName << L" (" << static_cast<const void*>(this)
                                             << L") - Header file size less than current position pointer")));
  }
  const uint64_t n = std::min<uint64_t>(m_inputReader.remaining(), fileSize - m_fileBytesDelivered);
  // A piece of nothing is only worth handing on for an empty file.
  if (n == 0 && fileSize != 0) return;
  const uint32_t before = m_inputReader.offset();
  if (channel != nullptr) channel->receiveFileData(*m_incoming, this, m_inputReader, m_fileBytesDelivered, n);
  // Offsets count modulo 2^32; their difference is exact for a piece.
  const uint64_t consumed = static_cast<uint32_t>(m_inputReader.offset() - before);
  if (consumed > n) {
    // A handler that read past its piece has eaten into the next message.
    ZR_THROW(connectionLog(), ZrIoException(ZR_MSG(m_peerName << L" (" << static_cast<const void*>(this)
                                                              << L") - File chunk handler read " << consumed
                                                              << L" bytes of a " << n << L" byte chunk")));
  }
  if (consumed < n) {
    if (channel != nullptr) {
      ZR_CONN_LOG(ZR_LOG_DEBUG2, L"File chunk not read by channel callback.  Advancing buf pointer");
    }
    m_inputReader.skip(n - consumed);
  }
  m_fileBytesDelivered += n;
  if (m_fileBytesDelivered == fileSize) {
    m_incoming->reset();
    m_fileBytesDelivered = 0;
  }
}

// ---- Output ----

bool ZrConnection::throttleHoldsOutput() const {
  return m_throttle && m_throttle->getBlockedState() != ZrBandwidthThrottle::kNotBlocked;
}

void ZrConnection::queueMessage(std::unique_ptr<ZrMessage> message, bool flush) {
  // A purge on the caller's thread may fail half-way through a file when
  // the peer goes, and a teardown on another thread may then drop every
  // other reference before it returns: the connection lives until then
  // (released after the output lock).
  const ZrConnectionRef self(this);
  OutputHolder holder(m_outputLock);
  const int32_t priority = message->getPriority();
  if (priority < 0 || priority >= kPriorityCount) {
    ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"Bad message priority " << priority);
    return;
  }
  m_outputQueues[priority].push_back(std::move(message));
  if (flush && !throttleHoldsOutput()) purgeMsgQ(0, holder);
}

void ZrConnection::flush() {
  // As in queueMessage.
  const ZrConnectionRef self(this);
  OutputHolder holder(m_outputLock);
  if (throttleHoldsOutput()) {
    ZR_CONN_LOG(ZR_LOG_DEBUG2, L"flush (): output throttled or blocked");
    return;
  }
  purgeMsgQ(0, holder);
}

void ZrConnection::setFileReadCheck(FileReadCheck check) {
  OutputHolder holder(m_outputLock);
  m_fileReadCheck = std::move(check);
}

uint64_t ZrConnection::bufferAndSendData(bool& wouldBlock, bool& failed) {
  wouldBlock = false;
  failed = false;
  OutputHolder holder(m_outputLock);
  uint64_t written = purgeBuffer(wouldBlock, failed);
  while (!failed && !wouldBlock) {
    // A file goes out a batch of pieces per write round.
    bool buffered = bufferFile();
    while (buffered && m_readTxn && m_outputReader.remaining() < kFileBatchBytes) buffered = bufferFile();
    if (!buffered) {
      failed = true;
      break;
    }
    for (int32_t priority = kPriorityCount - 1; priority >= 0 && !failed; --priority) {
      if (bufferMessages(priority) < 0) failed = true;
    }
    if (failed || m_outputReader.remaining() == 0) break;
    written += purgeBuffer(wouldBlock, failed);
  }
  // All sent and no file on its way: an idle connection holds no output
  // memory.
  if (!m_readTxn && m_outputReader.remaining() == 0) m_outputStore.clear();
  ZR_CONN_LOG(ZR_LOG_DEBUG2, L"bufferAndSendData: wrote " << written << L" bytes");
  return written;
}

uint64_t ZrConnection::sendableBytes() {
  const uint64_t pending = m_outputReader.remaining();
  if (!m_readTxn) return pending;
  const ZrBufChunk* last = m_outputWriter.chunk();
  if (last == nullptr || m_outputWriter.cursor() == last->block.capacityEnd()) return pending;
  const uint64_t tail = static_cast<uint64_t>(m_outputWriter.cursor() - last->block.begin());
  return pending > tail ? pending - tail : 0;
}

int32_t ZrConnection::bufferMessages(int32_t priority) {
  MessageQueue& queue = m_outputQueues[priority];
  while (!queue.empty() && !m_readTxn) {
    ZrMessage& message = *queue.front();
    const ZrMessageHeader& header = message.getHeader();
    ZR_CONN_LOG(ZR_LOG_DEBUG2, L"Buffering message: chanID=" << header.m_channelID << L" msgID=" << header.m_msgID
                                                             << L" msgType=" << header.m_strType);
    Buffered result = Buffered::kWritten;
    if (header.hasFile()) {
      result = bufferFileReply(message);
    } else {
      try {
        message.write(m_outputWriter);
      } catch (const ZrException& e) {
        // Nothing of it reached the store; it would fail again every time.
        ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"Could not write message " << header.m_strType << L": " << e.text());
        result = Buffered::kDropped;
      }
    }
    if (result == Buffered::kFailed) return -1;
    queue.pop_front();
    if (result == Buffered::kDropped) return -1;
  }
  return 0;
}

ZrConnection::Buffered ZrConnection::bufferFileReply(ZrMessage& message) {
  const std::wstring& key = message.getFileKey();
  if (!m_fileReadCheck || !m_fileReadCheck(message)) {
    ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"File reply refused: the peer may not read " << key);
    return Buffered::kDropped;
  }

  std::unique_ptr<ZrStorageTxn> txn;
  int32_t status = -1;
  try {
    if (ZrStoredFileReader* reader = ZrStoredFileReader::installed()) {
      status = reader->createReadTxn(key, message.getFileOffset(), txn);
    }
  } catch (const ZrException& e) {
    ZR_CONN_LOG_LOC(ZR_LOG_ERROR, e.text());
    return Buffered::kFailed;
  }
  if (status != 0 || !txn) {
    ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"Could not create read txn");
    return Buffered::kFailed;
  }

  ZrMessageHeader& header = message.getHeader();
  if (header.m_cbFile < 0) {
    int64_t size = -1;
    try {
      size = txn->getSize();
    } catch (const ZrException& e) {
      ZR_CONN_LOG_LOC(ZR_LOG_ERROR, e.text());
    }
    if (size < 0) {
      ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"Could not get file size");
      return Buffered::kFailed;
    }
    ZR_CONN_LOG(ZR_LOG_DEBUG1, L"File size was unknown; peek returned " << size);
    header.m_cbFile = size;
  } else {
    ZR_CONN_LOG(ZR_LOG_DEBUG1, L"File size is " << header.m_cbFile);
  }

  try {
    message.write(m_outputWriter);
  } catch (const ZrException& e) {
    ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"Could not write message " << header.m_strType << L": " << e.text());
    return Buffered::kDropped;
  }
  // The reply is in the store: its file follows it now, or the stream is
  // broken and the connection closes.
  m_readTxn = std::move(txn);
  m_fileKey = key;
  m_fileBytesBuffered = 0;
  m_fileExpectedSize = header.m_cbFile;
  return bufferFile() ? Buffered::kWritten : Buffered::kDropped;
}

bool ZrConnection::bufferFile() {
  if (!m_readTxn) return true;
  const uint64_t expected = static_cast<uint64_t>(m_fileExpectedSize);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kFileChunkSize, expected - m_fileBytesBuffered));
  bool error = false;
  bool done = false;
  int64_t got = 0;
  uint64_t stored = 0;
  if (n > 0) {
    const uint32_t before = m_outputWriter.offset();
    try {
      got = m_readTxn->read(m_outputWriter, n);
    } catch (const ZrException& e) {
      ZR_CONN_LOG_LOC(ZR_LOG_ERROR, e.text());
      got = -1;
    }
    // Offsets count modulo 2^32; their difference is exact for one read.
    stored = static_cast<uint32_t>(m_outputWriter.offset() - before);
  }
  if (got < 0) {
    ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"bufferFile: read failed");
    error = done = true;
  } else if (static_cast<uint64_t>(got) != stored) {
    // The count is the storage's word; the stream holds what was stored.
    ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"bufferFile: read reported " << got << L" bytes but stored " << stored << L" bytes");
    error = done = true;
  } else {
    m_fileBytesBuffered += stored;
    ZR_CONN_LOG(ZR_LOG_DEBUG2, L"bufferFile: buffered " << stored << L" bytes");
    if (m_fileBytesBuffered > expected) {
      ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"bufferFile: buffered file length " << m_fileBytesBuffered
                                                                         << L" greater than expected file size "
                                                                         << m_fileExpectedSize);
      error = done = true;
    } else if (n > 0 && stored == 0) {
      // The file ends before its announced length: without this the reply
      // would wait for bytes that never come and hold every other message.
      ZR_CONN_LOG_LOC(ZR_LOG_ERROR, L"bufferFile: file ended after " << m_fileBytesBuffered << L" of "
                                                                     << m_fileExpectedSize << L" bytes");
      error = done = true;
    } else {
      done = m_fileBytesBuffered == expected;
    }
  }

  const int64_t now = currentTimeMillis();
  if (done || now - m_lastProgressMs > kFileProgressIntervalMs) {
    ZrPlatformEventManager::instance()->postEvent(
        new ZrFileProgressEvent(m_fileKey, m_fileBytesBuffered, m_fileExpectedSize));
    m_lastProgressMs = now;
  }
  if (error) {
    ZR_CONN_LOG(ZR_LOG_INFO, L"firing i/o error event for " << m_fileKey);
    ZrPlatformEventManager::instance()->postEvent(new ZrConnectionIOErrorEvent(m_fileKey));
  }
  if (done) endFile();
  return !error;
}

void ZrConnection::endFile() {
  m_readTxn.reset();
  m_fileKey.clear();
  m_fileBytesBuffered = 0;
  m_fileExpectedSize = -1;
  m_lastProgressMs = 0;
}

void ZrConnection::scheduleWriteTimer() {
  int32_t previous = kNoTimer;
  {
    OutputHolder holder(m_outputLock);
    std::swap(previous, m_tidWrite);
  }
  int32_t id = kNoTimer;
  try {
    id = scheduleTimer(ACE_Time_Value(kWriteWatchdogSeconds), kTimerTimeout);
  } catch (...) {
    if (previous != kNoTimer) cancelTimer(previous);
    throw;
  }
  bool preempted = false;
  {
    OutputHolder holder(m_outputLock);
    if (m_tidWrite == kNoTimer) {
      m_tidWrite = id;
      ZR_CONN_LOG(ZR_LOG_DEBUG2, L"Scheduled write timer with ID " << id);
    } else {
      ZR_CONN_LOG(ZR_LOG_DEBUG2, L" - scheduleWriteTimer - new timer preempted");
      preempted = true;
    }
  }
  if (previous != kNoTimer) {
    ZR_CONN_LOG(ZR_LOG_DEBUG2, L"canceling previous write timer with ID " << previous);
    cancelTimer(previous);
  }
  if (preempted && id != kNoTimer) cancelTimer(id);
}

int32_t ZrConnection::takeWriteTimer() {
  int32_t id = kNoTimer;
  std::swap(id, m_tidWrite);
  return id;
}

int32_t ZrConnection::getWriteTimer() {
  OutputHolder holder(m_outputLock);
  return m_tidWrite;
}

// ---- ZrCountdownGuard ----

void ZrCountdownGuard::release() {
  ZrCountdown* countdown = m_countdown;
  m_countdown = nullptr;
  if (countdown != nullptr) countdown->decrement();
}

#undef ZR_CONN_LOG
#undef ZR_CONN_LOG_LOC
