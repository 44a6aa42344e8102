#pragma once
// ZrConnectionT: the concrete connection of the protocol. It joins the
// transport-independent ZrConnection (channels, queues, stores, timer ids)
// to one socket that a reactor serves, as an ACE service handler over a
// plain TCP stream (ZrPlainConnection) or a TLS stream (ZrTlsConnection);
// the two differ only in how bytes are sent and received.
//
// Life: created with one reference (the creator's, see
// zrsocketconnectionhost.h); opened by a connector or an acceptor, which
// takes the open reference and registers it for reads; every timer holds one
// reference; close removes it from the reactor, whose final handle_close
// schedules the teardown; tearDown (the connection manager's teardown
// thread) tells the channels, cancels the timers and drops the open
// reference. The object deletes itself when its last reference goes.
//
// Connecting: connect() starts an outgoing connect with a time limit. Over
// TCP it runs on the reactor and never blocks; over TLS the TCP connect and
// the handshake run on the calling thread, which must not be a reactor
// thread. A TLS connect verifies the peer's certificate against the
// context's CA and checks the host name before open runs, so nothing is
// sent to an unverified peer. Either way open runs on a reactor thread: a
// TLS connect hands it over through the reactor's notification.
//
// Writes never raise SIGPIPE: plain sends pass MSG_NOSIGNAL; once open, a
// TLS stream writes through a socket sink that passes it too (before that,
// TLS writes run with SIGPIPE blocked on the writing thread). Every send and
// receive is judged by ZrSocketSupport::judgeIo: what neither moved bytes
// nor would block (a TLS failure reported with errno 0 included) closes the
// connection.
//
// Memory: the input and output stores hold a chunk only while bytes wait in
// them (a message not yet complete, bytes the socket has not taken, a file
// being sent); a TLS stream gives its record buffers back between records.
//
// Thread safety: the reactor callbacks run on reactor threads; scheduleTimer,
// cancelTimer, purgeMsgQ (output lock held), close and tearDown may be
// called from any thread. Every field is used under the lock ZrConnection
// names for it.

#include <ace/Connector.h>
#include <ace/INET_Addr.h>
#include <ace/Lock.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Options.h>
#include <ace/Synch_Traits.h>
#include <ace/Time_Value.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <new>
#include <string>
#include <utility>

#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "message/zrmessageexception.h"
#include "platform/zrmutex.h"
#include "protocol/zrbandwidththrottle.h"
#include "protocol/zrconnection.h"
#include "protocol/zrcountedeventhandler.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrsocketconnectionhost.h"
#include "proxy/zrconnectionsetupstate.h"
#include "transport/zrsocketsupport.h"
#include "transport/zrtlssocketconnector.h"
#include "util/zrclock.h"

// How bytes move over each stream type; ZrSocketSupport judges every call.
template <typename Stream>
struct ZrStreamIo;

// prepare: at construction; opened: in open, before anything is sent or
// read on the stream; mayHoldMore: after a receive that asked for `asked`
// bytes and got `got`, whether the stream may still hold received bytes.
// When it cannot, handle_input stops reading: the reactor reports the
// socket again as soon as more bytes arrive, so a last read that could only
// answer "would block" is saved.
template <>
struct ZrStreamIo<ACE_SOCK_Stream> {
  using PeerConnector = ACE_SOCK_Connector;
  static constexpr bool kTls = false;
  static void prepare(ACE_SOCK_Stream&) {}
  static void opened(ACE_SOCK_Stream&) {}
  // A receive that did not fill its span took all the socket held.
  static bool mayHoldMore(ACE_SOCK_Stream&, size_t asked, size_t got) { return got == asked; }
};

template <>
struct ZrStreamIo<ACE_SSL_SOCK_Stream> {
  using PeerConnector = ZrTlsSocketConnector;
  static constexpr bool kTls = true;
  static void prepare(ACE_SSL_SOCK_Stream& stream) { ZrSocketSupport::prepareTlsStream(stream.ssl()); }
  static void opened(ACE_SSL_SOCK_Stream& stream) {
    ZrSocketSupport::tuneOpenedTlsStream(stream.ssl(), static_cast<int>(stream.get_handle()));
  }
  // Records read ahead from the socket wait in the stream, not the socket.
  static bool mayHoldMore(ACE_SSL_SOCK_Stream& stream, size_t, size_t) {
    return ZrSocketSupport::holdsReceivedBytes(stream);
  }
};

#define ZR_SOCKCONN_LOG(level, expr)                                                                                 \
  ZR_LOG(ZrSocketSupport::logger(), level,                                                                           \
         this->getPeerName() << L" (" << static_cast<const void*>(static_cast<const ZrConnection*>(this)) << L") - " \
                             << expr)
#define ZR_SOCKCONN_LOG_LOC(level, expr)                                                                      \
  ZR_LOG_LOC(ZrSocketSupport::logger(), level,                                                                \
             this->getPeerName() << L" (" << static_cast<const void*>(static_cast<const ZrConnection*>(this)) \
                                 << L") - " << expr)

// The reference count is counted in our code (ZrCountedEventHandler); it is
// always on for a connection (see the constructor).
template <typename Stream>
class ZrConnectionT : public ZrConnection, public ZrCountedEventHandler<ACE_Svc_Handler<Stream, ACE_NULL_SYNCH>> {
 public:
  using Handler = ACE_Svc_Handler<Stream, ACE_NULL_SYNCH>;
  using CountedHandler = ZrCountedEventHandler<Handler>;
  using Io = ZrStreamIo<Stream>;
  using PeerConnector = typename Io::PeerConnector;

  // The reactor is the one the connector or acceptor hands over (or the
  // given one); the throttle follows throttleSettings when given.
  explicit ZrConnectionT(ZrUploadThrottleSettings* throttleSettings = nullptr, ACE_Reactor* reactor = nullptr)
      : ZrConnection(throttleSettings), CountedHandler(nullptr, nullptr, reactor) {
    this->reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
    Io::prepare(this->peer());
  }
  // Plain allocation: the reference count, not the service handler's
  // dynamic-allocation marker, decides when the object goes.
  static void* operator new(size_t size) { return ::operator new(size); }
  static void* operator new(size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
  static void operator delete(void* p) noexcept { ::operator delete(p); }
  static void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

  ~ZrConnectionT() override {
    // The reactor holds nothing of a handler whose last reference is gone,
    // and may itself be gone: only the socket is left to close.
    this->closing_ = true;
    ZrSocketSupport::close(this->peer());
  }

  // Starts an outgoing connect of handler (a new connection; one whose peer
  // is not yet set is named host:port) to host:port through connector, with
  // the time limit. TCP: on the connector's reactor, without blocking (0
  // when started). TLS: on this thread, certificate and host name checked
  // (0 when they passed; the connection then opens on a reactor thread, or
  // closes when its open fails, as after a TCP connect). -1 when it failed
  // at once: the connection was closed and its teardown scheduled;
  // the caller must not use it any more. errno then says why; for TLS one of
  // ZrSocketSupport's kErrno* values or the socket's own errno, never an
  // OpenSSL code.
  template <typename ConnectorT, typename HandlerT>
  static int connect(ConnectorT& connector, HandlerT* handler, const std::string& host, uint16_t port,
                     const ACE_Time_Value& limit) {
    handler->setPeerIfUnset(std::wstring(host.begin(), host.end()), port);
    ACE_INET_Addr address;
    if (ZrSocketSupport::resolve(host, port, address) != 0) {
      ZR_LOG_LOC(ZrSocketSupport::logger(), ZR_LOG_ERROR, handler->getPeerName() << L" - could not resolve host");
      handler->close(0);
      return -1;
    }
    if constexpr (Io::kTls) {
      if (ZrSocketSupport::onReactorCallback()) {
        ZR_LOG_LOC(ZrSocketSupport::logger(), ZR_LOG_ERROR,
                   handler->getPeerName() << L" - a TLS connect must not run on a reactor thread");
        handler->close(0);
        errno = EDEADLK;
        return -1;
      }
      if (!ZrSocketSupport::prepareTlsClient(handler->peer().ssl(), host)) {
        handler->close(0);
        errno = ZrSocketSupport::kErrnoHostMismatch;
        return -1;
      }
      int result = 0;
      int error = 0;
      {
        // A failed connect closes the handler: held here until the cause
        // has been read from its stream.
        const ZrConnectionRef keep(handler);
        HandlerT* target = handler;
        handler->m_openOnReactor = true;
        const ZrClock::TimePoint start = ZrClock::current().now();
        result = connector.connect(target, address, ACE_Synch_Options(ACE_Synch_Options::USE_TIMEOUT, limit));
        if (result == -1) {
          const int reported = errno;
          const bool outOfTime = ZrClock::current().now() - start >=
                                 std::chrono::seconds(limit.sec()) + std::chrono::microseconds(limit.usec());
          error = ZrSocketSupport::tlsConnectError(handler->peer().ssl(), reported, outOfTime);
        }
      }
      if (result == -1) errno = error;
      return result;
    } else {
      HandlerT* target = handler;
      const int result = connector.connect(
          target, address, ACE_Synch_Options(ACE_Synch_Options::USE_REACTOR | ACE_Synch_Options::USE_TIMEOUT, limit));
      return result == -1 && errno == EWOULDBLOCK ? 0 : result;
    }
  }

  // ---- ZrConnection.
  void addReference() override {
    const long count = this->add_reference();
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"addReference: " << count);
  }
  void removeReference() override {
    // Logged first: the last release deletes the object.
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"removeReference: " << (this->reference_count_.load() - 1));
    this->remove_reference();
  }

  int32_t scheduleTimer(const ACE_Time_Value& delay, int32_t timerType) override {
    ZrMutexLock lock(timerLock());
    if (!canScheduleTimer()) {
      ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"scheduleTimer: m_bCanScheduleTimer=false");
      return kNoTimer;
    }
    addReference();
    const long id = this->reactor() == nullptr
                        ? -1
                        : this->reactor()->schedule_timer(this, reinterpret_cast<const void*>(intptr_t{timerType}),
                                                          delay, ACE_Time_Value::zero);
    if (id < 0) {
      const int error = this->reactor() == nullptr ? ENXIO : errno;
      // Named before the reference goes: it may have been the last one.
      const std::wstring failure =
          ZR_MSG(this->getPeerName() << L" (" << static_cast<const void*>(static_cast<const ZrConnection*>(this))
                                     << L") - Error: schedule_timer: " << error);
      removeReference();
      ZR_THROW(ZrSocketSupport::logger(), ZrSysException(error, failure));
    }
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2,
                    L"Scheduled timer of type " << timerType << L" with id " << id << L" and tvDelay " << delay.msec());
    return static_cast<int32_t>(id);
  }

  void cancelTimer(int32_t timerId) override {
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"cancel timer with tid " << timerId);
    ZrMutexLock lock(timerLock());
    if (!canScheduleTimer()) {
      ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"cancelTimer: m_bCanScheduleTimer=false");
      return;
    }
    if (this->reactor() == nullptr || this->reactor()->cancel_timer(timerId, nullptr, 1) == 0) {
      ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L" - cancel_timer - timer not found");
    }
    // The timer's reference goes whether it was cancelled here or has fired.
    removeReference();
  }

  void tearDown() override {
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"Teardown " << connectionId());
    // Held to the end: removeConnection drops the creator's reference.
    addReference();
    ZrSocketConnectionHost* host = this->socketHost();
    if (host != nullptr) host->stopProtocolTasks(this);
    if (host != nullptr) host->removeConnection(this);
    {
      ZrRecursiveMutexLock lock(channelTableLock());
      // A channel may leave the table while it is told.
      const std::list<ZrMessageChannel*> channels = this->channels();
      for (ZrMessageChannel* channel : channels) {
        // One that left while another was told (on this thread) may be gone.
        const std::list<ZrMessageChannel*>& listed = this->channels();
        if (std::find(listed.begin(), listed.end(), channel) == listed.end()) continue;
        ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"Teardown " << connectionId() << L" - notifyConnectionClose");
        channel->notifyConnectionClose();
      }
      // A torn-down connection carries no channel: a told channel may be
      // destroyed at once, and a later teardown must not reach it.
      this->forgetTornDownChannels(channels);
      getProtoChannel()->notifyConnectionClose();
      ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"Teardown " << connectionId() << L" - notify proto ConnectionClose");
    }
    int32_t write = kNoTimer;
    uint64_t sent = 0;
    {
      OutputHolder lock(outputLock());
      write = takeWriteTimer();
      sent = std::exchange(m_sentUnreported, 0);
    }
    // What the connection carried since its last event (a file cut short
    // by a local close holds up to a MiB of it) goes out now.
    const uint64_t received = m_receivedUnreported.exchange(0, std::memory_order_relaxed);
    if (sent > 0) postNetworkEvent(sent, /*received=*/false);
    if (received > 0) postNetworkEvent(received, /*received=*/true);
    cancelTakenTimer(write, L"tidWrite");
    cancelTakenTimer(takeIdleTimer(), L"tidIdle");
    cancelTakenTimer(takeDelayedConnectTimer(), L"tidDelayConnec");

    bool wasOpened = false;
    {
      ZrUniqueLock<ZrMutex> timers(timerLock());
      setCanScheduleTimer(false);
      const int cancelled = this->reactor() == nullptr ? 0 : this->reactor()->cancel_timer(this, 1);
      ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"tearDown: " << connectionId() << L" cancelled " << cancelled << L" timers");
      for (int i = 0; i < cancelled; ++i) removeReference();
      ZrMutexLock open(openLock());
      timers.unlock();
      wasOpened = isOpened();
      setOpened(false);
    }
    // The open reference exists only when open ran.
    if (wasOpened) removeReference();
    removeReference();
  }

  // Entered with the output lock held through holder, which it releases:
  // the checker does not follow a lock released through a caller's holder.
  int purgeMsgQ(int /*unused*/, OutputHolder& holder) override ZR_NO_THREAD_SAFETY_ANALYSIS {
    bool wouldBlock = false;
    bool failed = false;
    const uint64_t written = bufferAndSendData(wouldBlock, failed);
    int32_t takenWrite = kNoTimer;
    if (!wouldBlock && !failed) takenWrite = takeWriteTimer();
    uint64_t unreported = 0;
    if (m_sentUnreported > 0 && (failed || reportsNow(fileLeaving(), m_sentReportedAt))) {
      unreported = std::exchange(m_sentUnreported, 0);
    }
    if (holder.owns_lock()) holder.unlock();
    if (unreported > 0) postNetworkEvent(unreported, /*received=*/false);
    if (failed) {
      close(0);
      return -1;
    }
    if (wouldBlock) {
      if (written > 0) scheduleWriteTimer();
      if (isTeardownScheduled()) return 0;  // a closed connection is not registered again
      if (this->reactor() == nullptr || this->reactor()->register_handler(this, ACE_Event_Handler::WRITE_MASK) == -1) {
        const int error = errno;
        ZR_THROW(
            ZrSocketSupport::logger(),
            ZrSysException(error, ZR_MSG(this->getPeerName()
                                         << L" (" << static_cast<const void*>(static_cast<const ZrConnection*>(this))
                                         << L") - purgeMsgQ: could not register for write callbacks")));
      }
      m_writeRegistered = true;
      ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"purgeMsgQ blocked, return 0");
      return 0;
    }
    if (takenWrite != kNoTimer) cancelTimer(takenWrite);
    // Only a registration of this connection is removed: a removal takes
    // the reactor's token and wakes its thread, on every message.
    if (!m_writeRegistered.exchange(false)) return 0;
    if (this->reactor() != nullptr &&
        this->reactor()->remove_handler(this, ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::DONT_CALL) == -1 &&
        !isTeardownScheduled()) {
      ZR_SOCKCONN_LOG(ZR_LOG_WARNING, L"purgeMsgQ: could not remove write callbacks");
    }
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"purgeMsgQ: return after removing write handler");
    return 0;
  }

  uint64_t purgeBuffer(bool& wouldBlock, bool& failed) override ZR_REQUIRES(this->outputLock()) {
    wouldBlock = false;
    failed = false;
    ZrBufPosition& reader = outputReader();
    const uint64_t total = sendableBytes();
    uint64_t written = 0;
    ZrSocketSupport::IoResult last;
    last.outcome = ZrSocketSupport::IoOutcome::kProgress;
    while (written < total) {
      const size_t span = reader.readableSpan(static_cast<size_t>(total - written));
      if (span == 0) break;
      // All but the last write of the round may wait in the socket to fill
      // a segment: a round's records leave in a few large segments, not
      // one per record, and its last write pushes them.
      last = transmit(reader.cursor(), span, written + span < total);
      if (last.outcome != ZrSocketSupport::IoOutcome::kProgress) break;
      reader.consume(last.bytes);
      written += static_cast<uint64_t>(last.bytes);
    }
    constexpr uint64_t kMaxSinceBlock = std::numeric_limits<uint32_t>::max();
    if (m_bytesWrittenSinceBlock + written <= kMaxSinceBlock) m_bytesWrittenSinceBlock += written;
    switch (last.outcome) {
      case ZrSocketSupport::IoOutcome::kProgress:
        ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"purgeBuffer: wrote " << written << L" bytes");
        break;
      case ZrSocketSupport::IoOutcome::kWouldBlock:
        ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2,
                        L"purgeBuffer: EWOULDBLOCK (wrote " << written << L" of " << total << L" bytes)");
        if (ZrBandwidthThrottle* throttle = getThrottle()) throttle->notifyBlocked(m_bytesWrittenSinceBlock);
        m_bytesWrittenSinceBlock = 0;
        wouldBlock = true;
        break;
      case ZrSocketSupport::IoOutcome::kClosed:
      case ZrSocketSupport::IoOutcome::kFailed:
        // Anything else ends the connection: a send that keeps failing
        // must never be tried again and again.
        ZR_SOCKCONN_LOG(ZR_LOG_INFO, L"purgeBuffer: write failed - " << errorText(
                                         last.outcome == ZrSocketSupport::IoOutcome::kClosed ? EPIPE : last.error));
        failed = true;
        break;
    }
    // A file streamed in pieces is written a piece at a time: its bytes go
    // out in one network event per kSentBytesPerEvent, the rest when the
    // purge that wrote them ends, or while the file goes on, as reportsNow
    // says (an event per piece kept the pool busy).
    if (written > 0 && postsNetworkEvents()) {
      m_sentUnreported += written;
      if (m_sentUnreported >= ZrSocketSupport::kSentBytesPerEvent) {
        postNetworkEvent(std::exchange(m_sentUnreported, 0), /*received=*/false);
      }
    }
    return written;
  }

  void close(int flags) override { closeConnection(static_cast<unsigned long>(flags)); }
  // A TLS connection opens only once its peer's certificate and name passed.
  bool isSecure() const override { return Io::kTls; }

  // ---- Reactor callbacks.
  int open(void* argument) override {
    // The open that follows a TLS connect runs on a reactor thread, as the
    // open of a TCP connect does (see handle_exception).
    if constexpr (Io::kTls) {
      if (std::exchange(m_openOnReactor, false) && handOpenToReactor(argument)) return 0;
    }
    // A teardown may run on a pool thread while this opens (the peer can be
    // gone already): the connection stays alive until open has returned.
    const ZrConnectionRef self(this);
    {
      // A connect that completes after the connection was closed (its
      // teardown already ran or is queued) opens nothing. A close from now
      // on finds the connection open: its teardown drops the open
      // reference.
      ZrRecursiveMutexLock closing(closeLock());
      if (isTeardownScheduled()) return -1;
      ZrMutexLock lock(openLock());
      setOpened(true);
    }
    addReference();
    this->peer().enable(ACE_NONBLOCK);
    {
      ZrMutexLock stream(m_streamLock);
      Io::opened(this->peer());
    }
    int one = 1;
    if (this->peer().set_option(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == -1) {
      ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"open() - could not set TCP_NODELAY socket option: " << errorText(errno));
      return -1;
    }
    ACE_INET_Addr remote;
    if (this->peer().get_remote_addr(remote) == -1) {
      ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"open() - could not get remote address: " << errorText(errno));
      return -1;
    }
    ZrSocketConnectionHost* host = this->socketHost();
    const bool incoming = host != nullptr && host->isAcceptor(argument);
    m_clientSide = !incoming;
    if (incoming) {
      char address[ZrSocketSupport::kMaxAddressChars + 1] = {};
      if (remote.get_host_addr(address, sizeof address) == nullptr) {
        ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"open() - could not get remote ip address");
        return -1;
      }
      const std::string text(address);
      setPeer(std::wstring(text.begin(), text.end()), remote.get_port_number());
      ZR_SOCKCONN_LOG(ZR_LOG_INFO, L"Received incoming connection. peer name = " << getPeerName());
      if (!host->addNewConnection(this)) {
        ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR,
                            L"Could not add incoming connection to Connection Manager.  Closing connection.");
        return -1;
      }
    } else {
      ZR_SOCKCONN_LOG(ZR_LOG_INFO, L"Opened connection");
      int size = ZrSocketSupport::kOutgoingSocketBufferBytes;
      if (this->peer().set_option(SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == -1) {
        ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"Failed to set send buffer size");
      }
      if (this->peer().set_option(SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == -1) {
        ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"Failed to set receive buffer size");
      }
    }
    int sendBuffer = 0;
    int length = sizeof sendBuffer;
    if (this->peer().get_option(SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) == -1) {
      ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"open() - couldn't get send buffer size: " << errorText(errno));
      return -1;
    }
    if (ZrBandwidthThrottle* throttle = getThrottle()) throttle->setSocketBufSize(static_cast<uint64_t>(sendBuffer));
    // The protocol starts before the first read can be handled: an accepted
    // connection may open on a pool thread while a reactor thread would
    // otherwise already deliver the peer's first messages.
    try {
      resetIdleTimer();
      if (host != nullptr) {
        host->startProtocolChannel(this, !incoming);
        if (!incoming) host->reportSuccessfulConnection(this);
      }
    } catch (const ZrException& e) {
      ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"open() - " << e.message());
      return -1;
    }
    // A close while this opened (a reactor thread opens while others may
    // close) found nothing to remove from the reactor: registered now, the
    // torn-down connection would stay in the reactor, and alive, until its
    // peer closed.
    ZrRecursiveMutexLock closing(closeLock());
    if (isTeardownScheduled()) return -1;
    if (this->reactor() == nullptr || this->reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) {
      ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"open - couldn't register for read events: " << errorText(errno));
      return -1;
    }
    return 0;
  }

  // The open handed over by a TLS connect, on a reactor thread. A failed
  // open closes the connection, as a connector does.
  int handle_exception(ACE_HANDLE /*handle*/) override {
    ZrSocketSupport::ReactorCallbackScope onReactor;
    if (open(m_openArgument) == -1) close(CLOSE_DURING_NEW_CONNECTION);
    return 0;
  }

  int handle_input(ACE_HANDLE /*handle*/ = ACE_INVALID_HANDLE) override {
    ZrSocketSupport::ReactorCallbackScope onReactor;
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG1, L"handle_input: peer name = " << getPeerName());
    // The accepting side tells its peer why it closes; the client does not.
    const bool sendError = !m_clientSide;
    int32_t error = 0;
    std::wstring errorMessage;
    bool upgradeRequired = false;
    bool gotData = false;
    // The bytes of one call go out in one network event (a TLS stream hands
    // over one record of at most 16 KiB per receive, and an event per
    // record kept the pool busy with nothing but those events); while a
    // file arrives, those of several calls (reportsNow).
    uint64_t unreported = 0;
    {
      ZrMutexLock lock(inputLock());
      std::atomic<uint64_t>& carried = m_receivedUnreported;
      try {
        // A connection closed from this side (by what a message made a
        // handler do) reads no more.
        while (!m_closing.load(std::memory_order_relaxed)) {
          ZrBufPosition& writer = inputWriter();
          const size_t span = writer.writableSpan(ZrSocketSupport::kReadPieceBytes);
          bool mayHoldMore = false;
          const ZrSocketSupport::IoResult received = receive(writer.cursor(), span, mayHoldMore);
          if (received.outcome == ZrSocketSupport::IoOutcome::kWouldBlock) break;
          if (received.outcome == ZrSocketSupport::IoOutcome::kFailed) {
            ZR_SOCKCONN_LOG(ZR_LOG_INFO, L"handle_input: peer name = " << getPeerName() << L". read failed - "
                                                                       << errorText(received.error));
            error = kReadFailed;
            errorMessage = L"Read failed.";
            break;
          }
          if (received.outcome == ZrSocketSupport::IoOutcome::kClosed) {
            ZR_SOCKCONN_LOG(ZR_LOG_INFO,
                            L"handle_input: peer name = " << getPeerName() << L". connection closed by peer");
            error = kClosedByPeer;
            errorMessage = L"The connection was closed when reading.";
            break;
          }
          writer.commitWrite(received.bytes);
          ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"handle_input: read " << received.bytes << L" bytes");
          if (carried.fetch_add(received.bytes, std::memory_order_relaxed) + received.bytes >=
              ZrSocketSupport::kReceivedBytesPerEvent) {
            const uint64_t taken = carried.exchange(0, std::memory_order_relaxed);
            if (taken > 0) postNetworkEvent(taken, /*received=*/true);
          }
          gotData = true;
          processInputBuf();
          if (!mayHoldMore) break;
        }
        releaseDrainedInput();
      } catch (const ZrMessageException& e) {
        ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"handle_input: peer name = "
                                              << getPeerName() << L". message exception reading incoming message: "
                                              << e.getText());
        error = e.getCode();
        errorMessage = e.getText();
        // Only a peer that speaks another protocol version needs an upgrade;
        // a garbled stream closes this connection and nothing more.
        upgradeRequired = e.isVersionMismatch();
      } catch (const ZrException& e) {
        ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"handle_input: peer name = " << getPeerName() << L". " << e.message());
        error = kProcessingError;
        errorMessage = e.message();
      } catch (...) {
        ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR,
                            L"handle_input: peer name = " << getPeerName() << L". exception reading incoming message");
        error = kProcessingError;
        errorMessage = L"An error occurred while processing.";
      }
      // What the call carries goes out as reportsNow says, or at once when
      // the connection fails (it closes).
      if (carried.load(std::memory_order_relaxed) > 0 &&
          (error != 0 || reportsNow(fileArriving(), m_receivedReportedAt))) {
        unreported = carried.exchange(0, std::memory_order_relaxed);
      }
    }
    if (unreported > 0) postNetworkEvent(unreported, /*received=*/true);
    int result = 0;
    try {
      if (error != 0) {
        sendProtocolError(error, errorMessage, sendError);
        if (upgradeRequired) {
          if (ZrSocketConnectionHost* host = this->socketHost()) {
            host->reportCapability(ZrSocketConnectionHost::kProtocolCapability,
                                   ZrSocketConnectionHost::kCapabilityMandatory);
          }
        }
        result = -1;
      } else if (gotData) {
        resetIdleTimer();
      }
    } catch (const ZrException& e) {
      ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"handle_input: " << e.message());
      close(0);
      result = -1;
    }
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG1, L"Done with handle_input: peer name = " << getPeerName());
    return result;
  }

  int handle_output(ACE_HANDLE /*handle*/ = ACE_INVALID_HANDLE) override {
    ZrSocketSupport::ReactorCallbackScope onReactor;
    OutputHolder holder(outputLock());
    try {
      ZrBandwidthThrottle* throttle = getThrottle();
      if (throttle != nullptr && throttle->notifyIOReady(this, holder)) {
        ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"handle_output: throttling");
        if (holder.owns_lock()) holder.unlock();
        return -1;
      }
      ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"handle_output: purging queue");
      const int result = purgeMsgQ(1, holder);
      if (holder.owns_lock()) holder.unlock();
      return result;
    } catch (const ZrException& e) {
      if (holder.owns_lock()) holder.unlock();
      ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"handle_output: " << e.message());
      close(0);
      return -1;
    }
  }

  int handle_timeout(const ACE_Time_Value& now, const void* act) override {
    ZrSocketSupport::ReactorCallbackScope onReactor;
    const auto type = static_cast<int32_t>(reinterpret_cast<intptr_t>(act));
    ZrUniqueLock<ZrMutex> delayed(delayedConnectLock());
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"received timer event with type " << type);
    try {
      if (type == kTimerDelayedConnect && delayedConnectTimerLocked() != kNoTimer) {
        takeDelayedConnectTimerLocked();
        if (isTeardownScheduled()) {
          ZR_SOCKCONN_LOG(ZR_LOG_INFO,
                          L"Skipping delayed connect for " << connectionId() << L" because the connection is closing.");
        } else {
          ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"Re-initiating connection from timeout.");
          ZR_SOCKCONN_LOG(ZR_LOG_INFO, L"Handling delayed connect for connection " << connectionId());
          if (ZrSocketConnectionHost* host = this->socketHost()) host->initiateConnection(this);
        }
        delayed.unlock();
        removeReference();
        return 0;
      }
      delayed.unlock();
      switch (type) {
        case kTimerHeartbeat:
          handleHeartbeatTimer(now);
          return 0;
        case kTimerThrottledWrite:
          handleThrottledWriteTimer();
          return 0;
        case kTimerTimeout:
          handleTimeoutTimer();
          ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"handleTimeout returns -1");
          return -1;
        default:
          ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"bad timer type: " << type);
          return 0;
      }
    } catch (const ZrException& e) {
      ZR_SOCKCONN_LOG_LOC(ZR_LOG_ERROR, L"handle_timeout: " << e.message());
      close(0);
      return -1;
    }
  }

  int handle_close(ACE_HANDLE /*handle*/, ACE_Reactor_Mask mask) override {
    ZrSocketSupport::ReactorCallbackScope onReactor;
    const int current = this->reactor() == nullptr ? -1 : this->reactor()->mask_ops(this, 0, ACE_Reactor::GET_MASK);
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2,
                    L"handle_close (" << connectionId() << L") with mask " << mask << L" : curMask " << current);
    if (mask == ACE_Event_Handler::ALL_EVENTS_MASK && current <= 0) scheduleTeardown();
    return -1;
  }

  // The service handler's close: the same as close.
  int close(u_long flags) override { return closeConnection(flags); }

  // Bytes written since the socket last would block (for the throttle).
  uint64_t bytesWrittenSinceBlock() const { return m_bytesWrittenSinceBlock; }
  // Whether open took the connection as the client (outgoing) side.
  bool isClientSide() const { return m_clientSide; }

  // Error codes reported to the peer after a failed read.
  static constexpr int32_t kReadFailed = 8;
  static constexpr int32_t kClosedByPeer = 9;
  static constexpr int32_t kProcessingError = 7;

 private:
  const void* connectionId() const { return static_cast<const ZrConnection*>(this); }

  static std::wstring errorText(int error) {
    const char* text = std::strerror(error);
    return std::wstring(text, text + std::strlen(text)) + L" (" + std::to_wstring(error) + L")";
  }

  // A TLS stream is one state machine for both directions: a read on the
  // reactor and a write on another thread must not run at once. mayHoldMore:
  // after bytes arrived, whether the stream may hold more (Io::mayHoldMore).
  ZrSocketSupport::IoResult receive(void* bytes, size_t n, bool& mayHoldMore) {
    auto read = [&] {
      const ZrSocketSupport::IoResult received = ZrSocketSupport::receive(this->peer(), bytes, n);
      if (received.outcome == ZrSocketSupport::IoOutcome::kProgress) {
        mayHoldMore = Io::mayHoldMore(this->peer(), n, received.bytes);
      }
      return received;
    };
    if constexpr (Io::kTls) {
      ZrMutexLock lock(m_streamLock);
      return read();
    } else {
      return read();
    }
  }
  ZrSocketSupport::IoResult transmit(const void* bytes, size_t n, bool more) {
    if constexpr (Io::kTls) {
      ZrMutexLock lock(m_streamLock);
      return ZrSocketSupport::send(this->peer(), bytes, n, more);
    } else {
      return ZrSocketSupport::send(this->peer(), bytes, n, more);
    }
  }

  // Whether the bytes a call carries are reported when it ends: always once
  // no file is under way; while one is, once kStreamingReportInterval has
  // passed since the last time it said so (its bytes also go out a MiB at
  // a time), so that no more than that interval's bytes wait.
  static bool reportsNow(bool fileUnderWay, ZrClock::TimePoint& lastReport) {
    if (!fileUnderWay) return true;
    const ZrClock::TimePoint now = ZrClock::current().now();
    if (now - lastReport < ZrSocketSupport::kStreamingReportInterval) return false;
    lastReport = now;
    return true;
  }

  // A MiB at a time and when calls end (reportsNow): the manager, which lives
  // to process exit, is looked up once rather than under its creation lock
  // every time, and no event is built while nobody listens.
  void postNetworkEvent(uint64_t bytes, bool received) {
    static ZrPlatformEventManager* const s_manager = ZrPlatformEventManager::instance();
    if (s_manager->hasListeners()) {
      s_manager->postEvent(new ZrNetworkEvent(static_cast<uint32_t>(bytes), received));
    }
  }

  // Hands the open of a connection whose TLS connect has just passed on a
  // connecting thread to the reactor, through its notification (which holds
  // a reference until it is handled): asked for from another thread, the
  // registration for reads and each of the connection's timers would make
  // the reactor hand its token over to that thread and back, a pair of
  // thread switches per call. False when the reactor cannot be told; the
  // open then runs on this thread.
  bool handOpenToReactor(void* argument) {
    if (ZrSocketSupport::onReactorCallback() || this->reactor() == nullptr) return false;
    m_openArgument = argument;
    return this->reactor()->notify(this, ACE_Event_Handler::EXCEPT_MASK) != -1;
  }

  void cancelTakenTimer(int32_t id, const wchar_t* name) {
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"Teardown " << connectionId() << L" - clear " << name);
    if (id == kNoTimer) return;
    ZR_SOCKCONN_LOG(ZR_LOG_DEBUG2, L"Teardown " << connectionId() << L" - cancel " << name);
    cancelTimer(id);
  }

  int closeConnection(unsigned long flags) {
    ZR_SOCKCONN_LOG(ZR_LOG_INFO, L"Closing connection with flags " << flags);
    m_closing.store(true, std::memory_order_relaxed);
    // The teardown this schedules may drop every other reference on its own
    // thread before this returns.
    const ZrConnectionRef self(this);
    bool removed = false;
    {
      ZrRecursiveMutexLock lock(closeLock());
      if (!isTeardownScheduled()) {
        {
          SetupStateHolder setup = getSetupState();
          if (setup.state != nullptr) {
            // The attempt on the route being tried failed.
            if (setup.state->m_viaProxy) {
              setup.state->m_proxyAttemptFailed = true;
            } else {
              setup.state->m_directAttemptFailed = true;
            }
          }
        }
        // A refused removal (never registered) has no handle_close to come.
        if (this->reactor() == nullptr ||
            this->reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK) == -1) {
          scheduleTeardown();
        } else {
          removed = true;
        }
      }
    }
    if (removed) awaitReactorPicks();
    return -1;
  }

  // A reactor thread that picked this connection for an event just before
  // another thread removed it takes its reference on it only after the
  // repository's lock is released, still holding the reactor's token; the
  // removal drops the repository's reference at once. Passing through the
  // token while this connection is still held (the caller's reference)
  // lets such a thread take its own before the teardown can drop the last
  // one. Never under the close lock: a reactor thread holding the token
  // takes it (handle_close).
  void awaitReactorPicks() {
    ACE_Reactor* reactor = this->reactor();
    if (reactor == nullptr) return;
    ACE_Lock& token = reactor->lock();
    // acquire gives 1 when it had to wake the holder: held as well.
    if (token.acquire() != -1) token.release();
  }

  uint64_t m_bytesWrittenSinceBlock = 0;  // output lock
  // Written bytes not yet posted as a network event, and when reportsNow
  // last let a streaming file's be (output lock).
  uint64_t m_sentUnreported = 0;
  ZrClock::TimePoint m_sentReportedAt{};
  // The same of received bytes (counted under the input lock, taken by
  // the teardown without it: a teardown run inline may come from a close
  // inside handle_input) and when reportsNow last let them be (input lock).
  std::atomic<uint64_t> m_receivedUnreported{0};
  ZrClock::TimePoint m_receivedReportedAt{};
  // Set once close was called (for whichever reason).
  std::atomic<bool> m_closing{false};
  // Set once write callbacks were asked for, cleared when they are removed;
  // set after the registration, so a removal is never skipped for one made.
  std::atomic<bool> m_writeRegistered{false};
  bool m_clientSide = true;  // set by open before the first callback
  ZrMutex m_streamLock;      // around each TLS read and write, and its tuning in open

  // Set by a TLS connect before its handshake, on the connecting thread,
  // which the open that follows runs on: that open is handed to the
  // reactor, with its argument.
  bool m_openOnReactor = false;
  void* m_openArgument = nullptr;
};

#undef ZR_SOCKCONN_LOG
#undef ZR_SOCKCONN_LOG_LOC

// The two connections of the protocol.
using ZrPlainConnection = ZrConnectionT<ACE_SOCK_Stream>;
using ZrTlsConnection = ZrConnectionT<ACE_SSL_SOCK_Stream>;
