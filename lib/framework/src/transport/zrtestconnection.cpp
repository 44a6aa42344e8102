#include "transport/zrtestconnection.h"

#include <ace/Connector.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/Synch_Options.h>
#include <ace/Time_Value.h>

#include "log/zrlog.h"
#include "transport/zrnetworkstatusfunctor.h"

namespace {

ZrLogger* const s_testConnectionLog = zrGetLogger(L"framework.connection.manager");

// Asks ACE_INET_Addr::set to take the port in host order.
constexpr int kEncodePort = 1;

enum class Outcome { kNone, kReached, kNotReached };

// The outcome a handler reported on a thread that is inside start(): a
// connect that ends at once closes (and deletes) its handler before the
// connector returns, so start learns what happened from here instead of
// from the handler. Reports on other threads (the reactor's) leave it alone.
thread_local Outcome* t_startOutcome = nullptr;

}  // namespace

ZrTestConnection::ZrTestConnection() : ZrTestConnection(nullptr, ListenerOwnership::kBorrowed) {}

// No reactor of its own: the connector hands the handler its reactor, and a
// handler that never reaches the connector must not touch the process-wide
// one when it closes.
ZrTestConnection::ZrTestConnection(ZrNetworkStatusFunctor* listener, ListenerOwnership ownership)
    : ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH>(nullptr, nullptr, nullptr),
      m_listener(listener),
      m_ownsListener(ownership == ListenerOwnership::kOwned) {}

ZrTestConnection::~ZrTestConnection() {
  if (m_ownsListener) delete m_listener;
}

void ZrTestConnection::start(Connector& connector, ZrNetworkStatusFunctor* listener, ListenerOwnership ownership,
                             int32_t timeoutSeconds, const std::string& host, uint16_t port) {
  auto* handler = new ZrTestConnection(listener, ownership);
  ACE_INET_Addr address;
  // A name that does not resolve leaves the address at "any" (this
  // machine): nothing to connect to, so the host counts as not reached. A
  // connector without a reactor could never finish the connect, and ACE
  // would leave the handler open without a report.
  if (connector.reactor() == nullptr || address.set(port, host.c_str(), kEncodePort, AF_INET) != 0) {
    handler->close();
    ZR_LOG(s_testConnectionLog, ZR_LOG_INFO, L"Failed to establish test connection.");
    return;
  }
  ACE_Synch_Options options(ACE_Synch_Options::USE_REACTOR);
  if (timeoutSeconds >= 0) {
    options.set(ACE_Synch_Options::USE_REACTOR | ACE_Synch_Options::USE_TIMEOUT, ACE_Time_Value(timeoutSeconds));
  }

  Outcome outcome = Outcome::kNone;
  Outcome* const outer = t_startOutcome;  // a listener may start another test
  t_startOutcome = &outcome;
  // The connector closes the handler itself on every failure it returns at
  // once, and open answers -1, so the result is always -1: the pending case
  // (EWOULDBLOCK) and the finished ones differ only in what was reported.
  connector.connect(handler, address, options);
  t_startOutcome = outer;
  if (outcome == Outcome::kNotReached) {
    ZR_LOG(s_testConnectionLog, ZR_LOG_INFO, L"Failed to establish test connection.");
  }
}

int ZrTestConnection::open(void* /*connector*/) {
  report(true);
  return -1;
}

int ZrTestConnection::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  report(false);
  return ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH>::handle_close(handle, mask);
}

void ZrTestConnection::report(bool reached) {
  if (m_reported.exchange(true)) return;
  if (t_startOutcome != nullptr) *t_startOutcome = reached ? Outcome::kReached : Outcome::kNotReached;
  // Nothing of the listener is touched after the call: a borrowed one may
  // be gone by then.
  if (m_listener != nullptr) (*m_listener)(reached);
}
