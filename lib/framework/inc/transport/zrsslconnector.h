#pragma once
// ZrSSLConnector: the TLS form of a tunnelling peer connector. Its inner
// connector (ZrHTTPProxyConnector) opens the tunnel on a plain socket; the
// TLS handshake with the service then runs through it, the certificate is
// verified against the context's CA and must name the service's host (the
// host check runs before anything is sent). The connection manager owns and
// replaces the inner connector.
//
// Thread safety: as the inner connector; runs on the calling thread, which
// must not be a reactor thread.

#include <ace/SOCK_Stream.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>

#include "log/zrlog.h"
#include "text/zrunicode.h"
#include "transport/zrsocketsupport.h"
#include "transport/zrsslconnectionvalidator.h"
#include "transport/zrtlssocketconnector.h"
#include "util/zrclock.h"

template <typename Inner>
class ZrSSLConnector {
 public:
  using PEER_ADDR = typename Inner::PEER_ADDR;
  using PEER_STREAM = ACE_SSL_SOCK_Stream;
  // errno of a connect whose certificate does not name the host.
  static constexpr int kErrnoHostMismatch = ZrSocketSupport::kErrnoHostMismatch;

  explicit ZrSSLConnector(Inner* inner = nullptr) : m_inner(inner) {}
  void setInner(Inner* inner) { m_inner = inner; }
  Inner* inner() const { return m_inner; }

  // Opens the tunnel, runs the TLS handshake through it and checks the
  // host: 0, or -1 with errno (the stream is then closed): the tunnel's
  // error, or for the handshake one of ZrSocketSupport's kErrno* values or
  // the socket's own errno.
  int connect(ACE_SSL_SOCK_Stream& stream, const PEER_ADDR& remote, const ACE_Time_Value* timeout = nullptr,
              const ACE_Addr& local = ACE_Addr::sap_any, int reuseAddr = 0, int flags = 0, int perms = 0) {
    if (m_inner == nullptr) {
      errno = EINVAL;
      return -1;
    }
    const ZrClock::TimePoint start = ZrClock::current().now();
    ACE_SOCK_Stream plain;
    const int result = m_inner->connect(plain, remote, timeout, local, reuseAddr, flags, perms);
    if (result == -1 && errno != EWOULDBLOCK && errno != EINPROGRESS) return -1;
    stream.set_handle(plain.get_handle());
    if (result == -1) return -1;

    const std::string host = zr::toNarrow(remote.getHost());
    if (!ZrSocketSupport::prepareTlsClient(stream.ssl(), host)) {
      closeFailed(stream);
      errno = kErrnoHostMismatch;
      return -1;
    }
    ACE_Time_Value left;
    if (timeout != nullptr) {
      const auto used = std::chrono::duration_cast<std::chrono::microseconds>(ZrClock::current().now() - start);
      left = *timeout - ACE_Time_Value(static_cast<time_t>(used.count() / 1000000),
                                       static_cast<suseconds_t>(used.count() % 1000000));
      if (left < ACE_Time_Value::zero) left = ACE_Time_Value::zero;
    }
    int handshakeResult = 0;
    {
      // OpenSSL writes with write(2): a peer gone mid-handshake must not
      // raise SIGPIPE.
      ZrSocketSupport::SigPipeBlock noSigPipe;
      handshakeResult = ZrTlsSocketConnector::handshake(stream, timeout != nullptr ? &left : nullptr);
    }
    if (handshakeResult == -1) {
      // Read before the stream is cleared; never an OpenSSL code.
      const int reported = errno;
      const bool outOfTime =
          timeout != nullptr && ZrClock::current().now() - start >=
                                    std::chrono::seconds(timeout->sec()) + std::chrono::microseconds(timeout->usec());
      const int error = ZrSocketSupport::tlsConnectError(stream.ssl(), reported, outOfTime);
      ZR_LOG_LOC(ZrSocketSupport::logger(), ZR_LOG_ERROR,
                 L"TLS handshake through the proxy with " << remote.getHost() << L" failed");
      closeFailed(stream);
      errno = error;
      return -1;
    }
    if (!ZrSSLConnectionValidator(remote.getHost()).verifyHostname(stream)) {
      closeFailed(stream);
      errno = kErrnoHostMismatch;
      return -1;
    }
    return 0;
  }

 private:
  // Closes the socket of a stream whose handshake or check failed. The TLS
  // stream's own close leaves the socket open, or its handle set, when the
  // session never completed.
  static void closeFailed(ACE_SSL_SOCK_Stream& stream) {
    if (stream.get_handle() == ACE_INVALID_HANDLE) return;
    stream.peer().close();
    stream.set_handle(ACE_INVALID_HANDLE);
    if (stream.ssl() != nullptr) SSL_clear(stream.ssl());
  }

  Inner* m_inner;
};
