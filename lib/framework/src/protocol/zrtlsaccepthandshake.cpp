#include "protocol/zrtlsaccepthandshake.h"

#include <ace/Lock.h>
#include <ace/Reactor.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <utility>

#include "log/zrlog.h"
#include "protocol/zrconnectionacceptor.h"
#include "transport/zrsocketsupport.h"

namespace {

// The two timers, told apart by their act.
constexpr intptr_t kFirstBytesTimer = 1;
constexpr intptr_t kHandshakeTimer = 2;

const void* timerAct(intptr_t timer) { return reinterpret_cast<const void*>(timer); }

const wchar_t* outcomeText(ZrTlsAcceptHandshake::Outcome outcome) {
  switch (outcome) {
    case ZrTlsAcceptHandshake::Outcome::kSucceeded:
      return L"done";
    case ZrTlsAcceptHandshake::Outcome::kFailed:
      return L"failed";
    case ZrTlsAcceptHandshake::Outcome::kNoFirstBytes:
      return L"got no bytes in time";
    case ZrTlsAcceptHandshake::Outcome::kTimedOut:
      return L"timed out";
    case ZrTlsAcceptHandshake::Outcome::kEvicted:
      return L"dropped for a newer connection from the same address";
    case ZrTlsAcceptHandshake::Outcome::kStopped:
      return L"dropped: the listener closed";
  }
  return L"ended";
}

}  // namespace

ZrTlsAcceptHandshake::ZrTlsAcceptHandshake(ZrTlsAcceptor* acceptor, ZrTlsConnection* connection,
                                           std::string peerAddress)
    : m_acceptor(acceptor),
      m_connection(connection),
      m_handle(connection->peer().get_handle()),
      m_peerAddress(std::move(peerAddress)) {
  reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
  m_acceptor->add_reference();
  SSL_set_accept_state(m_connection->peer().ssl());
}

ZrTlsAcceptHandshake::~ZrTlsAcceptHandshake() { m_acceptor->remove_reference(); }

bool ZrTlsAcceptHandshake::start(ACE_Reactor* reactor, const ACE_Time_Value& firstBytesLimit,
                                 const ACE_Time_Value& handshakeLimit) {
  this->reactor(reactor);
  if (reactor == nullptr) return false;
  // The client speaks first.
  if (reactor->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) return false;
  m_mask = ACE_Event_Handler::READ_MASK;
  return reactor->schedule_timer(this, timerAct(kFirstBytesTimer), firstBytesLimit) != -1 &&
         reactor->schedule_timer(this, timerAct(kHandshakeTimer), handshakeLimit) != -1;
}

int ZrTlsAcceptHandshake::handle_input(ACE_HANDLE /*handle*/) {
  ZrSocketSupport::ReactorCallbackScope onReactor;
  ZrMutexLock lock(m_acceptor->gate());
  if (m_finished) return 0;
  m_heard = true;
  advance();
  return 0;
}

int ZrTlsAcceptHandshake::handle_output(ACE_HANDLE /*handle*/) {
  ZrSocketSupport::ReactorCallbackScope onReactor;
  ZrMutexLock lock(m_acceptor->gate());
  if (m_finished) return 0;
  advance();
  return 0;
}

int ZrTlsAcceptHandshake::handle_timeout(const ACE_Time_Value& /*now*/, const void* act) {
  ZrSocketSupport::ReactorCallbackScope onReactor;
  ZrMutexLock lock(m_acceptor->gate());
  if (m_finished) return 0;
  if (act == timerAct(kFirstBytesTimer)) {
    if (!m_heard) finish(Outcome::kNoFirstBytes);
    return 0;
  }
  finish(Outcome::kTimedOut);
  return 0;
}

void ZrTlsAcceptHandshake::advance() {
  SSL* ssl = m_connection->peer().ssl();
  int result = 0;
  int error = SSL_ERROR_NONE;
  {
    // The handshake writes with write(2): a peer gone meanwhile must not
    // raise SIGPIPE. Even a step that succeeds may have had a write fail:
    // OpenSSL finishes a TLS 1.3 handshake whose session tickets met a
    // closed peer as if they had been sent, so the block always looks for
    // the signal.
    ZrSocketSupport::SigPipeBlock noSigPipe;
    ERR_clear_error();
    result = SSL_do_handshake(ssl);
    if (result != 1) error = SSL_get_error(ssl, result);
  }
  if (result == 1) {
    finish(Outcome::kSucceeded);
    return;
  }
  ACE_Reactor_Mask wanted = ACE_Event_Handler::NULL_MASK;
  if (error == SSL_ERROR_WANT_READ) wanted = ACE_Event_Handler::READ_MASK;
  if (error == SSL_ERROR_WANT_WRITE) wanted = ACE_Event_Handler::WRITE_MASK;
  // Nothing of a failed handshake stays queued for the thread's next user.
  ERR_clear_error();
  if (wanted == ACE_Event_Handler::NULL_MASK) {
    finish(Outcome::kFailed);
    return;
  }
  if (wanted == m_mask) return;
  if (reactor()->mask_ops(this, wanted, ACE_Reactor::SET_MASK) == -1) {
    finish(Outcome::kFailed);
    return;
  }
  m_mask = wanted;
}

void ZrTlsAcceptHandshake::awaitReactorPicks(ACE_Reactor* reactor) {
  // A reactor thread that picked this handshake for an event just before
  // the removal takes its reference only after the repository's lock is
  // released, still holding the reactor's token, while the removal drops
  // the repository's reference at once. Ended from another thread (the
  // acceptor shuts down), the reference finish drops could be the last one
  // before that thread takes its own: it would call a deleted handler.
  // Passing through the token lets it take its reference first. The gate
  // held here is never waited for under the token: the reactor releases
  // the token before each callback.
  ACE_Lock& token = reactor->lock();
  // acquire gives 1 when it had to wake the holder: held as well.
  if (token.acquire() != -1) token.release();
}

void ZrTlsAcceptHandshake::finish(Outcome outcome) {
  if (m_finished) return;
  m_finished = true;
  if (ACE_Reactor* reactor = this->reactor()) {
    if (m_mask != ACE_Event_Handler::NULL_MASK) {
      reactor->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    }
    reactor->cancel_timer(this, 1);
    awaitReactorPicks(reactor);
  }
  m_mask = ACE_Event_Handler::NULL_MASK;
  ZrTlsConnection* connection = std::exchange(m_connection, nullptr);
  // An open that fails schedules the connection's teardown, which may drop
  // every other reference on its own thread before the close below.
  const ZrConnectionRef held(connection);
  m_acceptor->handshakeEnded(this);
  const std::wstring peer(m_peerAddress.begin(), m_peerAddress.end());
  if (outcome == Outcome::kSucceeded) {
    ZR_LOG(ZrSocketSupport::logger(), ZR_LOG_DEBUG2,
           L"TLS handshake of an accepted connection from " << peer << L" done");
    if (connection->open(m_acceptor) == -1) connection->close(NORMAL_CLOSE_OPERATION);
  } else {
    ZR_LOG(ZrSocketSupport::logger(), ZR_LOG_INFO,
           L"TLS handshake of an accepted connection from " << peer << L" " << outcomeText(outcome));
    connection->close(CLOSE_DURING_NEW_CONNECTION);
  }
  // The acceptor's reference, last: it may be the only one.
  remove_reference();
}
