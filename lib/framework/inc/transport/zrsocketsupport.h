#pragma once
// ZrSocketSupport: the socket and TLS pieces the socket connection
// (ZrConnectionT) uses for both of its streams: the address a connect
// resolves its host to, socket options, the one judgement of every send and
// receive, writes that cannot raise SIGPIPE, the
// TLS context set-up (TLS 1.2 at least, the configured CA alone), the
// per-connection peer check of an outgoing TLS connection and the errno of
// one that failed, and the marker of threads that are inside a reactor
// callback.
//
// No OpenSSL error code ever reaches errno through these functions: a TLS
// failure is reported as one of the errno values named below, and the
// thread's OpenSSL error queue is left empty, so that a stale entry cannot
// fail a later connection on the same thread.
//
// Thread safety: every function is safe on any thread. A context's trust
// store may be configured again while connections use it: a client stream
// verifies its peer against the store its context had when the stream was
// prepared (prepareTlsClient), which lives as long as the stream.

#include <ace/config-lite.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class ZrLogger;
struct ssl_st;
ACE_BEGIN_VERSIONED_NAMESPACE_DECL
class ACE_INET_Addr;
class ACE_SOCK_Stream;
class ACE_SSL_Context;
class ACE_SSL_SOCK_Stream;
ACE_END_VERSIONED_NAMESPACE_DECL

class ZrSocketSupport {
 public:
  // Send and receive buffers of outgoing connections.
  static constexpr int kOutgoingSocketBufferBytes = 524288;
  // Most bytes one receive call asks for.
  static constexpr size_t kReadPieceBytes = 32768;
  // Most received bytes one network event reports: a connection that keeps
  // reading reports at least this often.
  static constexpr uint64_t kReceivedBytesPerEvent = 1048576;
  // Most written bytes one network event reports while a purge goes on.
  static constexpr uint64_t kSentBytesPerEvent = 1048576;
  // While a file streams, the bytes of the calls that moved less than the
  // amounts above are carried to later calls: the first call to end once
  // this long has passed since the last such report reports them, as does
  // the call that finishes the file, so that a file read or written a few
  // dozen KiB per call costs an event a MiB, not one per call.
  static constexpr std::chrono::milliseconds kStreamingReportInterval{100};
  // The read-ahead buffer of a tuned TLS stream: the socket bytes one
  // system call may take (a record is at most about 16 KiB). Allocated
  // only while it holds bytes.
  static constexpr size_t kTlsReadAheadBytes = 131072;
  // Characters of a textual IP address (IPv6 included).
  static constexpr size_t kMaxAddressChars = 40;
  // The largest errno value (the kernel's MAX_ERRNO); anything above it, or
  // 0, left in errno by a failed call is no system error.
  static constexpr int kMaxErrno = 4095;

  // errno of a failed outgoing TLS connect, by cause. A failure of the
  // socket itself keeps its own errno (ECONNREFUSED, ECONNRESET, ...).
  //   the certificate does not name the host asked for:
  static constexpr int kErrnoHostMismatch = EACCES;
  //   the certificate is not trusted (not signed by the configured CA,
  //   expired, not yet valid, ...):
  static constexpr int kErrnoUntrusted = EKEYREJECTED;
  //   the handshake failed otherwise (no common version or cipher, a
  //   malformed or refused message, the peer's alert):
  static constexpr int kErrnoHandshakeFailed = EPROTO;
  //   the time limit ran out:
  static constexpr int kErrnoTimedOut = ETIMEDOUT;

  // What one send or receive on a stream came to.
  enum class IoOutcome {
    kProgress,    // bytes moved
    kWouldBlock,  // nothing moved; try again when the socket is ready
    kClosed,      // the peer closed the stream (a receive of 0 bytes)
    kFailed,      // the stream is broken; error says why
  };
  struct IoResult {
    IoOutcome outcome = IoOutcome::kFailed;
    size_t bytes = 0;  // kProgress: how many
    int error = 0;     // kFailed: an errno value, never 0
  };
  // The one judgement of a send or receive call: result is what the call
  // returned, error the errno it left (cleared before the call). Only
  // EWOULDBLOCK and EAGAIN would block; a failure without an errno (a TLS
  // stream reports its own failures with errno 0 or an OpenSSL code) is a
  // failure with EPROTO, never progress or a full buffer.
  static IoResult judgeIo(ssize_t result, int error);

  // One non-blocking send or receive, judged. The TLS forms leave the
  // thread's OpenSSL error queue empty; a TLS send runs with SIGPIPE blocked
  // unless the stream was tuned by tuneOpenedTlsStream (its writes then
  // cannot raise SIGPIPE).
  // more: the caller writes more bytes at once after these, so the socket
  // may hold them back to fill a segment (MSG_MORE; over TLS only through a
  // tuned stream); the last send of a run passes false, which pushes all.
  static IoResult send(ACE_SOCK_Stream& stream, const void* bytes, size_t n, bool more = false);
  static IoResult receive(ACE_SOCK_Stream& stream, void* bytes, size_t n);
  static IoResult send(ACE_SSL_SOCK_Stream& stream, const void* bytes, size_t n, bool more = false);
  static IoResult receive(ACE_SSL_SOCK_Stream& stream, void* bytes, size_t n);
  // Whether a TLS stream keeps received bytes that the socket no longer
  // shows: records read ahead from the socket, or the rest of one that a
  // receive did not take whole. A reader that stops while none are kept
  // is called again when more bytes reach the socket.
  static bool holdsReceivedBytes(ACE_SSL_SOCK_Stream& stream);
  // Closes a stream for good. A TLS session that is established says
  // goodbye first (with SIGPIPE blocked); one whose handshake never
  // finished or that failed only has its socket closed, and so has one
  // whose goodbye cannot be written at once (its send buffer is full).
  static void close(ACE_SOCK_Stream& stream);
  static void close(ACE_SSL_SOCK_Stream& stream);

  // Blocks SIGPIPE on this thread while it lives; a SIGPIPE raised meanwhile
  // by a write to a closed peer is taken off the thread and dropped (the
  // write reports EPIPE). For writes that cannot pass MSG_NOSIGNAL (TLS).
  class SigPipeBlock {
   public:
    SigPipeBlock();
    ~SigPipeBlock();
    SigPipeBlock(const SigPipeBlock&) = delete;
    SigPipeBlock& operator=(const SigPipeBlock&) = delete;

    // Every write made meanwhile moved all its bytes, so none raised
    // SIGPIPE: nothing is looked for at the end.
    void allWritten() { m_mayHaveRaised = false; }

   private:
    bool m_wasPending = false;
    bool m_wasBlocked = false;
    bool m_mayHaveRaised = true;
  };

  // The logger of every connection: "framework.connection".
  static ZrLogger* logger();

  // Marks the current thread as inside a reactor callback while it lives.
  class ReactorCallbackScope {
   public:
    ReactorCallbackScope();
    ~ReactorCallbackScope();
    ReactorCallbackScope(const ReactorCallbackScope&) = delete;
    ReactorCallbackScope& operator=(const ReactorCallbackScope&) = delete;

   private:
    bool m_outer;
  };
  // Whether the current thread is inside a reactor callback of a connection;
  // blocking work (a TLS connect) must not run there.
  static bool onReactorCallback();

  // Sets up a TLS context: client and server mode, TLS 1.2 at least, the
  // system's root certificates replaced by the CA file alone (required), and
  // the certificate and key the context presents when both are given (a
  // listening side). Returns false, with an error line, when a step fails;
  // the context must then not be used.
  static bool configureTlsContext(ACE_SSL_Context& context, const std::string& caFile, const std::string& certFile = {},
                                  const std::string& keyFile = {});

  // Prepares the TLS stream of an outgoing connection before its handshake:
  // the peer's certificate is verified against the context's CA as it is
  // now (a later configureTlsContext does not reach this stream), whatever
  // the context's own verify mode, and must name host (a DNS name, or an IP
  // address compared as one); the reason a verification fails is kept for
  // tlsConnectError. False, with an error line, when host is empty or the
  // check cannot be installed; nothing may then be sent.
  static bool prepareTlsClient(ssl_st* ssl, const std::string& host);
  // The errno of an outgoing TLS connect on ssl (prepared by
  // prepareTlsClient; null when there is none) that failed leaving error in
  // errno, outOfTime when it had used up its time limit: kErrnoHostMismatch,
  // kErrnoUntrusted, kErrnoTimedOut, the socket's own errno, else
  // kErrnoHandshakeFailed; never 0 and never an OpenSSL code (a failed TLS
  // stream may leave one in errno in place of the cause). Logs the cause and
  // empties the thread's OpenSSL error queue. Call it before the stream is
  // cleared for another connect.
  static int tlsConnectError(ssl_st* ssl, int error, bool outOfTime);
  // The address to connect to for host (a DNS name or a textual IP
  // address) and port: an IP address is taken as it is, a name is resolved
  // once (IPv4 and IPv6 in one pass) and its first address taken. 0, else
  // -1 with errno set.
  static int resolve(const std::string& host, uint16_t port, ACE_INET_Addr& out);

  // Lets a TLS stream write partial records and retry from a moved buffer
  // (the output store's chunks), as a non-blocking socket needs, and give
  // its record buffers back whenever they hold nothing (an idle connection
  // keeps none).
  static void prepareTlsStream(ssl_st* ssl);
  // Tunes a TLS stream whose handshake is done, on its socket fd, for the
  // traffic that follows: its writes go out through send(MSG_NOSIGNAL) (a
  // peer that is gone gives EPIPE, and no signal mask is changed per
  // write), and a read takes what the socket holds, up to
  // kTlsReadAheadBytes (several records), in one call rather than a record
  // header and then its body. The reader must then read until the stream
  // would block (bytes read ahead wait in the stream, not in the socket).
  // Does nothing before the handshake has finished.
  static void tuneOpenedTlsStream(ssl_st* ssl, int fd);
};
