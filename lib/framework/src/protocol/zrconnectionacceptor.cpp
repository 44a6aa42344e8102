#include "protocol/zrconnectionacceptor.h"

#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <utility>

#include "log/zrlog.h"
#include "protocol/zrtlsaccepthandshake.h"
#include "transport/zrsocketsupport.h"

// ---- ZrAcceptorT.

template <typename Connection, typename PeerAcceptor>
ZrAcceptorT<Connection, PeerAcceptor>::ZrAcceptorT(ZrUploadThrottleSettings* settings)
    : ZrCountedEventHandler<ACE_Acceptor<Connection, PeerAcceptor>>(nullptr, 1), m_settings(settings) {
  this->reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
}

template <typename Connection, typename PeerAcceptor>
int ZrAcceptorT<Connection, PeerAcceptor>::listen(const ACE_INET_Addr& address, ACE_Reactor* reactor) {
  // Held across the open: an accept the reactor dispatches at once finds the
  // acceptor complete (its reactor set).
  ZrMutexLock lock(m_gate);
  if (!m_closed) return 0;
  if (this->open(address, reactor, ACE_NONBLOCK, 1, 1) == -1) return -1;
  // Linux takes a second listen on a listening socket as a new backlog.
  if (::listen(this->acceptor().get_handle(), kListenBacklog) == -1) {
    const int error = errno;
    this->close();
    errno = error;
    return -1;
  }
  m_closed = false;
  return 0;
}

template <typename Connection, typename PeerAcceptor>
void ZrAcceptorT<Connection, PeerAcceptor>::shutdown() {
  // Waits for an accept in progress; a reactor thread that picked the
  // acceptor meanwhile finds it closed.
  ZrMutexLock lock(m_gate);
  if (m_closed) return;
  m_closed = true;
  closePending();
  this->close();
}

template <typename Connection, typename PeerAcceptor>
int ZrAcceptorT<Connection, PeerAcceptor>::handle_input(ACE_HANDLE listener) {
  ZrMutexLock lock(m_gate);
  if (m_closed) return 0;
  return ACE_Acceptor<Connection, PeerAcceptor>::handle_input(listener);
}

template <typename Connection, typename PeerAcceptor>
int ZrAcceptorT<Connection, PeerAcceptor>::make_svc_handler(Connection*& handler) {
  handler = new (std::nothrow) Connection(m_settings, this->reactor());
  if (handler == nullptr) return -1;
  handler->setOwner(m_ownerHost, m_ownerTeardownQueue);
  return 0;
}

template <typename Connection, typename PeerAcceptor>
int ZrAcceptorT<Connection, PeerAcceptor>::accept_svc_handler(Connection* handler) {
  const int fd = ::accept4(this->acceptor().get_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    handler->close(CLOSE_DURING_NEW_CONNECTION);
    errno = error;
    return -1;
  }
  handler->peer().set_handle(fd);
  return 0;
}

template <typename Connection, typename PeerAcceptor>
int ZrAcceptorT<Connection, PeerAcceptor>::activate_svc_handler(Connection* handler) {
  const ZrConnectionRef held(handler);
  return ACE_Acceptor<Connection, PeerAcceptor>::activate_svc_handler(handler);
}

template class ZrAcceptorT<ZrPlainConnection, ACE_SOCK_Acceptor>;
template class ZrAcceptorT<ZrTlsConnection, ACE_SSL_SOCK_Acceptor>;

// ---- ZrTlsAcceptor.

ZrTlsAcceptor::ZrTlsAcceptor(ZrUploadThrottleSettings* settings, const Limits& limits)
    : ZrAcceptorT(settings), m_limits(limits) {}

ZrTlsAcceptor::~ZrTlsAcceptor() = default;

int ZrTlsAcceptor::activate_svc_handler(ZrTlsConnection* handler) {
  // ACE calls this from handle_input, which holds the gate.
  gate().assertHeld();
  // From the socket: the TLS stream tells its peer only once its handshake
  // is done.
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  ACE_INET_Addr remote;
  char text[ZrSocketSupport::kMaxAddressChars + 1] = {};
  if (::getpeername(handler->peer().get_handle(), reinterpret_cast<sockaddr*>(&peer), &length) == -1 ||
      remote.set(reinterpret_cast<const sockaddr_in*>(&peer), static_cast<int>(length)) == -1 ||
      remote.get_host_addr(text, sizeof text) == nullptr) {
    // The peer is gone already.
    handler->close(CLOSE_DURING_NEW_CONNECTION);
    return 0;
  }
  std::string address(text);
  const size_t cap = m_limits.perAddress < 1 ? 1 : m_limits.perAddress;
  auto counted = m_perAddress.find(address);
  if (counted != m_perAddress.end() && counted->second >= cap) {
    ZrTlsAcceptHandshake* oldest = evictionCandidate(address);
    if (oldest != nullptr) {
      ZR_LOG(ZrSocketSupport::logger(), ZR_LOG_INFO,
             L"TLS handshakes from " << std::wstring(address.begin(), address.end()) << L" at the cap of " << cap
                                     << L": dropping the oldest " << (oldest->heardFromPeer() ? L"" : L"silent ")
                                     << L"one");
      oldest->finish(ZrTlsAcceptHandshake::Outcome::kEvicted);
    }
  }
  auto* handshake = new ZrTlsAcceptHandshake(this, handler, address);
  m_pending.push_back(handshake);
  ++m_perAddress[address];
  if (!handshake->start(this->reactor(), m_limits.firstBytes, m_limits.handshake)) {
    handshake->finish(ZrTlsAcceptHandshake::Outcome::kFailed);
  }
  return 0;
}

ZrTlsAcceptHandshake* ZrTlsAcceptor::evictionCandidate(const std::string& address) {
  ZrTlsAcceptHandshake* oldest = nullptr;
  for (ZrTlsAcceptHandshake* handshake : m_pending) {
    if (handshake->peerAddress() != address) continue;
    if (!handshake->heardFromPeer()) return handshake;
    if (oldest == nullptr) oldest = handshake;
  }
  return oldest;
}

void ZrTlsAcceptor::handshakeEnded(ZrTlsAcceptHandshake* handshake) {
  // A handshake finishes only under the gate (its reactor callbacks and
  // this acceptor take it first).
  gate().assertHeld();
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (*it != handshake) continue;
    m_pending.erase(it);
    auto counted = m_perAddress.find(handshake->peerAddress());
    if (counted != m_perAddress.end() && --counted->second == 0) m_perAddress.erase(counted);
    return;
  }
}

ZrTlsAcceptor::Pending ZrTlsAcceptor::pending() {
  ZrMutexLock lock(gate());
  Pending out;
  out.total = m_pending.size();
  for (ZrTlsAcceptHandshake* handshake : m_pending) out.silent += handshake->heardFromPeer() ? 0 : 1;
  return out;
}

void ZrTlsAcceptor::dropPending() {
  ZrMutexLock lock(gate());
  closePending();
}

void ZrTlsAcceptor::closePending() {
  // The base class and dropPending call this under the gate.
  gate().assertHeld();
  // Each finish takes its handshake off the list.
  while (!m_pending.empty()) m_pending.front()->finish(ZrTlsAcceptHandshake::Outcome::kStopped);
}
