#pragma once
// ZrServiceHttpListener: the listening socket of one of the service's small
// HTTP endpoints (the update host, the wipe status reports, the search
// cluster stand-in) and the thread that accepts its connections. The thread
// waits with poll (not select: the service raises its descriptor limit far
// past what select can watch) on the socket and a wake-up pipe, so that stop
// ends it at once.
//
// A TLS listener (kTls, with the TLS context the connection manager set up
// from the configuration's <ssl> element) accepts one connection at a time,
// its handshake within the accept limit, and hands it to its handler on the
// thread with the deadline that limit sets; the connection is closed when
// the handler returns. A connection whose handshake fails is logged as
// "<what> connection refused: the TLS handshake failed" and closed. A plain
// listener (kPlain) hands each accepted connection to its handler, which
// owns it from then on.
//
// Thread safety: open, serve and stop on one thread (the service's main
// thread); port and isOpen from any thread. Handlers run on the listener's
// thread.

#include <ace/config-lite.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class ZrLogger;
ACE_BEGIN_VERSIONED_NAMESPACE_DECL
class ACE_SOCK_Stream;
class ACE_SSL_SOCK_Stream;
ACE_END_VERSIONED_NAMESPACE_DECL

class ZrServiceHttpListener {
 public:
  enum class Security { kPlain, kTls };

  // How the listener's errors and log lines name its endpoint.
  struct Names {
    // "cannot listen on <address> port <port> (<what>): <reason>", and the
    // refused handshakes above.
    const char* what = "";
    // "<it> stops: poll failed, errno <n>", "<it> stops: its socket
    // failed", "cannot wake <it>: errno <n>".
    const wchar_t* it = L"";
    // The errors (followed by ": <reason>") when the wake-up pipe cannot be
    // made and when the port listened on cannot be read.
    const char* noWakePipe = "";
    const char* noPort = "";
  };

  // An accepted TLS connection, to be answered before the deadline (on the
  // project clock, ZrClock).
  using TlsHandler = std::function<void(ACE_SSL_SOCK_Stream& stream, std::chrono::steady_clock::time_point deadline)>;
  // An accepted plain connection; the handler closes it.
  using PlainHandler = std::function<void(ACE_SOCK_Stream& stream)>;

  ZrServiceHttpListener(Security security, ZrLogger* log, const Names& names);
  // stop.
  ~ZrServiceHttpListener();
  ZrServiceHttpListener(const ZrServiceHttpListener&) = delete;
  ZrServiceHttpListener& operator=(const ZrServiceHttpListener&) = delete;

  // Listens on address and port (0: a free port). False, with the reason in
  // error, when it cannot; nothing is left open then.
  bool open(const std::string& address, uint16_t port, std::string& error);
  bool isOpen() const { return m_open.load(); }
  // The port listened on; 0 before open.
  uint16_t port() const { return m_port.load(); }

  // Starts the thread of an open TLS listener; each handshake gets
  // acceptLimit from the connection's accept.
  void serveTls(std::chrono::seconds acceptLimit, TlsHandler handler);
  // Starts the thread of an open plain listener.
  void servePlain(PlainHandler handler);
  // Whether the thread was started (and not stopped).
  bool isServing() const { return m_thread.joinable(); }

  // Ends the thread (a handler that runs is finished first) and closes the
  // socket and the pipe. Again, a no-op.
  void stop();

 private:
  struct Sockets;

  // Waits until the socket has a connection; false when woken, or when the
  // wait or the socket failed (logged).
  bool waitForConnection();
  void acceptTls(std::chrono::seconds acceptLimit, const TlsHandler& handler);
  void acceptPlain(const PlainHandler& handler);

  const Security m_security;
  ZrLogger* const m_log;
  const Names m_names;
  std::unique_ptr<Sockets> m_sockets;
  std::thread m_thread;
  std::atomic<bool> m_open{false};
  std::atomic<uint16_t> m_port{0};
};
