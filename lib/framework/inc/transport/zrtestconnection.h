#pragma once
// ZrTestConnection: the service handler of a reachability test. The
// connection manager asks whether a host and port can be reached at all by
// opening a TCP connection with a time limit through an ACE connector whose
// handlers are ZrTestConnections. Nothing is sent or received: a completed
// connect counts as reached, anything else (refused, timed out, cancelled,
// not startable) as not reached, and the connection is closed at once.
//
// The handler reports exactly once to its ZrNetworkStatusFunctor: true from
// open, or false from handle_close when open never ran. start() runs the
// whole test: it resolves the host, creates the handler and connects
// asynchronously on the connector's reactor, so no thread ever blocks on the
// connect; the handler closes and deletes itself when the test is over.
// Close the connector before its reactor: closing the connector cancels
// every pending test, which then reports false.
//
// Thread safety: start may be called from any thread but a reactor thread
// of the connector (it resolves the host name there). A handler is used by
// one thread at a time: the starting thread while the connect is started,
// then the reactor thread that completes, times out or cancels it.

#include <atomic>
#include <cstdint>
#include <string>

#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

ACE_BEGIN_VERSIONED_NAMESPACE_DECL
template <typename SVC_HANDLER, typename PEER_CONNECTOR>
class ACE_Connector;
class ACE_SOCK_Connector;
ACE_END_VERSIONED_NAMESPACE_DECL

class ZrNetworkStatusFunctor;

class ZrTestConnection : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH> {
 public:
  // The connector that runs tests; open it on a reactor with ACE_NONBLOCK.
  using Connector = ACE_Connector<ZrTestConnection, ACE_SOCK_Connector>;

  // Whether the handler destroys its listener when it is destroyed.
  enum class ListenerOwnership { kBorrowed, kOwned };

  // The handler the connector makes when it is given none: no listener.
  ZrTestConnection();
  // A handler that reports to listener (may be null). A borrowed listener
  // must live until it has been called; it may destroy itself in that call.
  ZrTestConnection(ZrNetworkStatusFunctor* listener, ListenerOwnership ownership);
  ~ZrTestConnection() override;
  ZrTestConnection(const ZrTestConnection&) = delete;
  ZrTestConnection& operator=(const ZrTestConnection&) = delete;

  // Tests whether host (an IPv4 host name or address) is reachable on port:
  // creates a handler for listener and connects it through connector
  // without blocking, with a limit of timeoutSeconds when it is 0 or more
  // and none when it is negative. The listener is told the outcome once,
  // here when the connect ends at once, else later on the reactor. A host
  // that cannot be resolved and a connector without a reactor report false
  // at once. A connect that fails at once is logged at info "Failed to
  // establish test connection." on "framework.connection.manager".
  static void start(Connector& connector, ZrNetworkStatusFunctor* listener, ListenerOwnership ownership,
                    int32_t timeoutSeconds, const std::string& host, uint16_t port);

  // The connect completed: reports true and returns -1, so that the
  // connector closes the handler at once.
  int open(void* connector) override;
  // Reports false unless the handler has reported already, then closes the
  // handler as every service handler does (deleting it when it was made
  // with new).
  int handle_close(ACE_HANDLE handle = ACE_INVALID_HANDLE,
                   ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;

  bool hasReported() const { return m_reported.load(); }

 private:
  // Tells the listener once; later calls do nothing.
  void report(bool reached);

  ZrNetworkStatusFunctor* m_listener = nullptr;
  bool m_ownsListener = false;
  std::atomic<bool> m_reported{false};
};
