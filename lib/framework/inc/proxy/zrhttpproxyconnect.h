#pragma once
// ZrHTTPProxyConnect: connects a socket connection (ZrPlainConnection or
// ZrTlsConnection) through the HTTP proxy, for the connection manager's
// connect thread. It does what an ACE connector does with a synchronous peer
// connector: sets the connection's peer and reactor, opens the tunnel (and,
// for TLS, runs the handshake and the host check through it) with the time
// limit, then opens the connection. Nothing reaches the service before the
// host check passed.
//
// Thread safety: blocks the calling thread, which must not be a reactor
// thread; one connect per connector at a time.

#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "log/zrlog.h"
#include "proxy/zrconnectionsetupstate.h"
#include "proxy/zrhttpproxyconnector.h"
#include "proxy/zrstringinetaddr.h"
#include "text/zrunicode.h"
#include "transport/zrsocketsupport.h"
#include "transport/zrsslconnector.h"

class ZrHTTPProxyConnect {
 public:
  // Connects handler (a new connection; one whose peer is not yet set is
  // named host:port) to host:port through the proxy that connector names,
  // within limit, on the given reactor (null: the handler's own). 0 when the
  // connection is open.
  // -1 when it failed: errno holds the proxy's error number (20003 to 20006)
  // or the system error; a refused proxy authorisation (20004, 20005) is
  // recorded in the connection's setup state; the connection was closed and
  // its teardown scheduled, so the caller must not use it any more.
  template <typename ConnectionT>
  static int connectThroughProxy(ZrHTTPProxyConnector& connector, ConnectionT* handler, const std::string& host,
                                 uint16_t port, const ACE_Time_Value& limit, ACE_Reactor* reactor = nullptr) {
    handler->setPeerIfUnset(zr::fromNarrow(host), port);
    if (ZrSocketSupport::onReactorCallback()) {
      ZR_LOG_LOC(ZrHTTPProxyConnector::logger(), ZR_LOG_ERROR,
                 handler->getPeerName() << L" - a proxy connect must not run on a reactor thread");
      return fail(handler, EDEADLK);
    }
    if (reactor != nullptr) handler->reactor(reactor);
    const ZrStringInetAddr remote(zr::fromNarrow(host), port);
    int result = -1;
    if constexpr (ConnectionT::Io::kTls) {
      ZrSSLConnector<ZrHTTPProxyConnector> tls(&connector);
      result = tls.connect(handler->peer(), remote, &limit);
    } else {
      result = connector.connect(handler->peer(), remote, &limit);
    }
    if (result == -1) {
      const int error = errno;
      if (error == ZrHTTPProxyConnector::kErrnoBasicRefused || error == ZrHTTPProxyConnector::kErrnoNtlmRefused) {
        ZR_LOG(ZrHTTPProxyConnector::logger(), ZR_LOG_DEBUG2, L"Proxy authorization failure");
        const bool ntlm = error == ZrHTTPProxyConnector::kErrnoNtlmRefused;
        if (ntlm) ZR_LOG(ZrHTTPProxyConnector::logger(), ZR_LOG_DEBUG2, L"Proxy wants NTLM");
        auto setup = handler->getSetupState();
        if (setup.state != nullptr) {
          setup.state->m_proxyAuthFailed = true;
          setup.state->m_ntlmRequested =
              ntlm ? ZrConnectionSetupState::kNtlmRequested : ZrConnectionSetupState::kBasicRequested;
        }
      }
      return fail(handler, error);
    }
    if (handler->open(nullptr) == -1) return fail(handler, errno);
    return 0;
  }

 private:
  template <typename ConnectionT>
  static int fail(ConnectionT* handler, int error) {
    handler->close(0);
    errno = error;
    return -1;
  }
};
