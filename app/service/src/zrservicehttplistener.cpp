/*
 * Binds a socket and a wake-up pipe on the caller's thread, then accepts connections in a loop on
 * a second thread. The sockets are built locally and published only when each step of opening has
 * succeeded, so a failed open can be tried again. Both accept loops share one wait and differ in
 * who closes the stream. They read the shared sockets without a lock, which holds because stopping
 * joins the thread before it closes and resets them.
 */
#include "zrservicehttplistener.h"

#include <ace/ACE.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_poll.h>
#include <ace/Pipe.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "log/zrlog.h"
#include "text/zrunicode.h"
#include "transport/zrsocketsupport.h"
#include "util/zrclock.h"

struct ZrServiceHttpListener::Sockets {
  // One of the two listens, by the listener's security.
  ACE_SOCK_Acceptor plain;
  ACE_SSL_SOCK_Acceptor tls;
  // A byte written here ends the thread's wait.
  ACE_Pipe wake;

  ACE_HANDLE listening(Security security) const {
    return security == Security::kTls ? tls.get_handle() : plain.get_handle();
  }
  // Also runs when open fails halfway, and one acceptor is never opened at all.
  void close() {
    plain.close();
    tls.close();
    wake.close();
  }
};

ZrServiceHttpListener::ZrServiceHttpListener(Security security, ZrLogger* log, const Names& names)
    : m_security(security), m_log(log), m_names(names) {}

ZrServiceHttpListener::~ZrServiceHttpListener() { stop(); }

bool ZrServiceHttpListener::open(const std::string& address, uint16_t port, std::string& error) {
  if (m_sockets) {
    error = std::string("the ") + m_names.what + " listens already";
    return false;
  }
  auto sockets = std::make_unique<Sockets>();
  const ACE_INET_Addr at(port, address.c_str());
  constexpr int kReuseAddress = 1;
  const int listened =
      m_security == Security::kTls ? sockets->tls.open(at, kReuseAddress) : sockets->plain.open(at, kReuseAddress);
  if (listened != 0) {
    error = "cannot listen on " + address + " port " + std::to_string(port) + " (" + m_names.what +
            "): " + std::strerror(errno);
    return false;
  }
  if (sockets->wake.open() != 0) {
    error = std::string(m_names.noWakePipe) + ": " + std::strerror(errno);
    sockets->close();
    return false;
  }
  // Port 0 lets the system choose, so the number is read back from the socket: asked for 0 and
  // bound to 40123, port() gives 40123.
  ACE_INET_Addr bound;
  const int read =
      m_security == Security::kTls ? sockets->tls.get_local_addr(bound) : sockets->plain.get_local_addr(bound);
  if (read != 0) {
    error = std::string(m_names.noPort) + ": " + std::strerror(errno);
    sockets->close();
    return false;
  }
  m_sockets = std::move(sockets);
  m_port = bound.get_port_number();
  // Set after the port, so a thread that sees isOpen true also reads the bound port.
  m_open = true;
  return true;
}

void ZrServiceHttpListener::serveTls(std::chrono::seconds acceptLimit, TlsHandler handler) {
  // The joinable test matters: assigning to a std::thread that is still joinable terminates the
  // process.
  if (!m_open.load() || m_security != Security::kTls || m_thread.joinable()) return;
  m_thread = std::thread([this, acceptLimit, handler = std::move(handler)] { acceptTls(acceptLimit, handler); });
}

void ZrServiceHttpListener::servePlain(PlainHandler handler) {
  if (!m_open.load() || m_security != Security::kPlain || m_thread.joinable()) return;
  m_thread = std::thread([this, handler = std::move(handler)] { acceptPlain(handler); });
}

void ZrServiceHttpListener::stop() {
  if (!m_sockets) return;
  // A thread whose loop ended by itself is still joinable; the byte then stays unread and join
  // returns at once.
  if (m_thread.joinable()) {
    const char byte = 0;
    if (ACE::send(m_sockets->wake.write_handle(), &byte, 1) != 1) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"cannot wake " << m_names.it << L": errno " << errno);
    }
    m_thread.join();
  }
  m_open = false;
  m_sockets->close();
  m_sockets.reset();
}

bool ZrServiceHttpListener::waitForConnection() {
  const ACE_HANDLE listening = m_sockets->listening(m_security);
  const ACE_HANDLE wake = m_sockets->wake.read_handle();
  for (;;) {
    pollfd ready[] = {{listening, POLLIN, 0}, {wake, POLLIN, 0}};
    if (ACE_OS::poll(ready, sizeof ready / sizeof ready[0], nullptr) < 0) {
      if (errno == EINTR) continue;
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_names.it << L" stops: poll failed, errno " << errno);
      return false;
    }
    // Tested before the socket: when both are ready, the stop wins and the pending connection is
    // not accepted.
    if (ready[1].revents != 0) return false;
    if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_names.it << L" stops: its socket failed");
      return false;
    }
    if ((ready[0].revents & POLLIN) != 0) return true;
  }
}

void ZrServiceHttpListener::acceptTls(std::chrono::seconds acceptLimit, const TlsHandler& handler) {
  while (waitForConnection()) {
    // Taken before the handshake, which uses up part of it: with a limit of 10 s and a handshake
    // of 3 s, the handler has 7 s left.
    const ZrClock::TimePoint deadline = ZrClock::current().now() + acceptLimit;
    ACE_SSL_SOCK_Stream stream(ACE_SSL_Context::instance());
    ACE_Time_Value limit(static_cast<time_t>(acceptLimit.count()));
    if (m_sockets->tls.accept(stream, nullptr, &limit) != 0) {
      // Not TLS, a client that does not trust the service, or one too slow:
      // nothing to answer.
      ZR_LOG(m_log, ZR_LOG_INFO, zr::fromNarrow(m_names.what) << L" connection refused: the TLS handshake failed");
      // OpenSSL queues errors per thread; entries left here could be taken for the next
      // connection's.
      ERR_clear_error();
      if (stream.get_handle() != ACE_INVALID_HANDLE) ZrSocketSupport::close(stream);
      continue;
    }
    handler(stream, deadline);
    ZrSocketSupport::close(stream);
    ERR_clear_error();
  }
}

void ZrServiceHttpListener::acceptPlain(const PlainHandler& handler) {
  while (waitForConnection()) {
    ACE_SOCK_Stream stream;
    ACE_Time_Value noWait(0);
    // The client may have gone since poll reported it. With no wait, accept fails and the loop
    // returns to poll, where a wake-up is noticed.
    if (m_sockets->plain.accept(stream, nullptr, &noWait) != 0) continue;
    handler(stream);
  }
}
