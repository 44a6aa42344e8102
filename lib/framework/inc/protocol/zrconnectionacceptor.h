#pragma once
// ZrPlainAcceptor and ZrTlsAcceptor: the listening sockets of the connection
// manager. Each accepted socket becomes a new socket connection of the
// acceptor's kind, made with the manager's upload-throttle settings, whose
// open receives the acceptor (so the manager knows it is incoming).
//
// The plain acceptor accepts and opens on the reactor. The TLS acceptor
// accepts on the reactor and hands the socket to a ZrTlsAcceptHandshake,
// which the reactor drives without blocking; the connection opens (on the
// reactor) once its handshake is done. A peer that fails or stalls the
// handshake is closed and never reaches the protocol; no thread ever waits
// for a peer. Three limits bound what a peer can hold before its handshake
// is done:
//   - its first bytes must arrive within kHandshakeFirstBytesLimitSeconds of
//     the accept, the whole handshake within kHandshakeLimitSeconds;
//   - at most kMaxPendingHandshakesPerAddress handshakes from one peer
//     address are in progress at once. A new connection from an address at
//     the cap is always taken; to make room the oldest handshake of that
//     address that has not sent a byte yet is dropped, else its oldest
//     handshake. A real client sends its first bytes at once and finishes in
//     a few round trips, so connections that only hold a slot are the ones
//     that go: silent connections from the same address (a shared NAT
//     address) can never lock a real client out, as refusing the newest
//     would.
// Only the TLS handshake is counted: it is what the acceptor itself waits
// for; the login that follows is the protocol channel's.
//
// Both acceptors are reference-counted reactor handlers (created with one
// reference, which their owner drops with remove_reference): a reactor
// thread that picked an acceptor for an accept keeps it alive until that
// call returns. shutdown closes an acceptor and waits for an accept in
// progress, so nothing it accepted is left half made; the TLS acceptor also
// closes every connection whose handshake is still in progress.
//
// Thread safety: the reactor calls the acceptors and the handshakes; listen
// and shutdown may be called from any thread (one at a time) but not with a
// lock held that an opening connection takes (the connection manager's).
// Each acceptor's gate lock is held for every accept, every step of its
// handshakes, listen and shutdown.

#include <ace/Acceptor.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/Time_Value.h>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "platform/zrmutex.h"
#include "protocol/zrconnectiont.h"
#include "protocol/zrcountedeventhandler.h"

class ZrTlsAcceptHandshake;
class ZrUploadThrottleSettings;

// Drops the creation reference of a reference-counted reactor handler; the
// deleter of the connection manager's acceptors.
struct ZrEventHandlerRelease {
  void operator()(ACE_Event_Handler* handler) const {
    if (handler != nullptr) handler->remove_reference();
  }
};

// What both acceptors share: the gate lock, shutdown, the listen backlog and
// the accept of a non-blocking socket. The reference count is counted in
// our code (ZrCountedEventHandler).
template <typename Connection, typename PeerAcceptor>
class ZrAcceptorT : public ZrCountedEventHandler<ACE_Acceptor<Connection, PeerAcceptor>> {
 public:
  // Connections queued by the system before the reactor accepts them (the
  // system caps it at net.core.somaxconn).
  static constexpr int kListenBacklog = SOMAXCONN;

  explicit ZrAcceptorT(ZrUploadThrottleSettings* settings);

  // The owner every accepted connection gets (ZrConnection::setOwner). Set
  // before the acceptor listens.
  void setConnectionOwner(ZrSocketConnectionHost* host, ZrConnectionTeardownQueue* queue) {
    m_ownerHost = host;
    m_ownerTeardownQueue = queue;
  }

  // Listens on address with reactor (non-blocking, address reused). 0, or
  // -1 with errno. After a shutdown it listens again.
  int listen(const ACE_INET_Addr& address, ACE_Reactor* reactor);
  // Closes the listening socket once an accept in progress has finished;
  // nothing is accepted afterwards. Does nothing when not listening.
  void shutdown();

  // ---- ACE_Acceptor, under the gate.
  int handle_input(ACE_HANDLE listener) override;
  int make_svc_handler(Connection*& handler) override;
  // Accepts one socket, non-blocking and close-on-exec; closes the handler
  // on failure.
  int accept_svc_handler(Connection* handler) override;
  // Opens the handler holding a reference on it: once open has registered
  // it, another reactor thread may close it and drop every other reference
  // before ACE is done with it here.
  int activate_svc_handler(Connection* handler) override;

 protected:
  ~ZrAcceptorT() override = default;

  ZrMutex& gate() ZR_RETURN_CAPABILITY(m_gate) { return m_gate; }
  // Called under the gate when shutdown closes the acceptor.
  virtual void closePending() {}

 private:
  ZrUploadThrottleSettings* m_settings;
  // Set before listening; read on the reactor thread that accepts.
  ZrSocketConnectionHost* m_ownerHost = nullptr;
  ZrConnectionTeardownQueue* m_ownerTeardownQueue = nullptr;
  ZrMutex m_gate;
  bool m_closed ZR_GUARDED_BY(m_gate) = true;
};

class ZrPlainAcceptor : public ZrAcceptorT<ZrPlainConnection, ACE_SOCK_Acceptor> {
 public:
  explicit ZrPlainAcceptor(ZrUploadThrottleSettings* settings) : ZrAcceptorT(settings) {}

 private:
  ~ZrPlainAcceptor() override = default;
};

class ZrTlsAcceptor : public ZrAcceptorT<ZrTlsConnection, ACE_SSL_SOCK_Acceptor> {
 public:
  static constexpr int32_t kHandshakeFirstBytesLimitSeconds = 5;
  static constexpr int32_t kHandshakeLimitSeconds = 10;
  static constexpr size_t kMaxPendingHandshakesPerAddress = 16;

  struct Limits {
    ACE_Time_Value firstBytes{kHandshakeFirstBytesLimitSeconds};
    ACE_Time_Value handshake{kHandshakeLimitSeconds};
    size_t perAddress = kMaxPendingHandshakesPerAddress;  // at least 1
  };

  // Handshakes still in progress, and those of them whose peer has sent
  // nothing yet.
  struct Pending {
    size_t total = 0;
    size_t silent = 0;
    bool operator==(const Pending&) const = default;
  };

  ZrTlsAcceptor(ZrUploadThrottleSettings* settings, const Limits& limits);

  // Starts the handshake of an accepted connection, making room under the
  // per-address cap.
  int activate_svc_handler(ZrTlsConnection* handler) override;

  Pending pending();
  // Closes every connection whose handshake is in progress (the manager
  // stops: they could only be refused).
  void dropPending();

 private:
  friend class ZrTlsAcceptHandshake;

  ~ZrTlsAcceptor() override;
  void closePending() override;
  // A handshake has ended: it leaves the pending list. Under the gate.
  void handshakeEnded(ZrTlsAcceptHandshake* handshake);
  // The oldest handshake of address, preferring one that has heard nothing.
  ZrTlsAcceptHandshake* evictionCandidate(const std::string& address) ZR_REQUIRES(gate());

  const Limits m_limits;
  // Under the gate: the handshakes in progress, oldest first, and their
  // count per peer address.
  std::list<ZrTlsAcceptHandshake*> m_pending ZR_GUARDED_BY(gate());
  std::unordered_map<std::string, size_t> m_perAddress ZR_GUARDED_BY(gate());
};
