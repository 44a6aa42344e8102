#pragma once
// ZrTlsAcceptHandshake: the server side of the TLS handshake of one accepted
// connection, driven by the reactor. It registers the connection's
// non-blocking socket for the direction OpenSSL waits on and takes one step
// of the handshake each time the socket is ready, so a peer that says
// nothing costs a socket and a little memory, never a thread. Two reactor
// timers bound it: the first-bytes limit (ended when the peer has sent
// nothing by then) and the handshake limit.
//
// It belongs to the TLS acceptor (ZrTlsAcceptor), which creates it, keeps it
// among its pending handshakes and may end it early. When it ends it leaves
// the reactor (registration and timers) before it hands the connection on:
// opened (the acceptor's open path) when the handshake succeeded, else
// closed. The reactor registration must go first: the reactor knows a socket
// by its descriptor, which the connection registers next or closes.
//
// Reference-counted reactor handler, counted in our code
// (ZrCountedEventHandler): born with one reference (the acceptor's, dropped
// when it ends); the reactor holds one while it is registered or has a
// timer, and for each callback in progress. It holds a reference on its
// acceptor.
//
// Thread safety: its reactor callbacks and every call from the acceptor run
// under the acceptor's gate lock.

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <string>

#include "protocol/zrconnectiont.h"
#include "protocol/zrcountedeventhandler.h"

class ZrTlsAcceptor;

class ZrTlsAcceptHandshake : public ZrCountedEventHandler<ACE_Event_Handler> {
 public:
  // How a handshake ended.
  enum class Outcome {
    kSucceeded,
    kFailed,        // refused by OpenSSL, the peer closed, or the reactor refused the socket
    kNoFirstBytes,  // the peer sent nothing within the first-bytes limit
    kTimedOut,      // not done within the handshake limit
    kEvicted,       // made room for a newer connection from the same address
    kStopped,       // the acceptor closed
  };

  // Takes over connection (accepted, its socket non-blocking, with its
  // creation reference) for acceptor. peerAddress is the peer's IP address.
  ZrTlsAcceptHandshake(ZrTlsAcceptor* acceptor, ZrTlsConnection* connection, std::string peerAddress);

  // Registers for the peer's first bytes and schedules both limits. False
  // when the reactor refused (the caller ends it).
  bool start(ACE_Reactor* reactor, const ACE_Time_Value& firstBytesLimit, const ACE_Time_Value& handshakeLimit);
  // Ends the handshake once: leaves the reactor, tells the acceptor, then
  // opens or closes the connection, and drops the acceptor's reference
  // (which may delete it: the caller must not use it afterwards).
  void finish(Outcome outcome);

  bool heardFromPeer() const { return m_heard; }
  const std::string& peerAddress() const { return m_peerAddress; }

  // ---- ACE_Event_Handler (reactor threads).
  ACE_HANDLE get_handle() const override { return m_handle; }
  int handle_input(ACE_HANDLE handle) override;
  int handle_output(ACE_HANDLE handle) override;
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;

 private:
  ~ZrTlsAcceptHandshake() override;

  // One step of the handshake; finishes it when it is done or failed, else
  // waits for the direction OpenSSL asks for.
  void advance();
  // After leaving reactor: waits until no reactor thread is about to take a
  // reference on this handshake for an event it picked before.
  void awaitReactorPicks(ACE_Reactor* reactor);

  ZrTlsAcceptor* const m_acceptor;
  ZrTlsConnection* m_connection;  // until finish
  const ACE_HANDLE m_handle;
  const std::string m_peerAddress;
  ACE_Reactor_Mask m_mask = ACE_Event_Handler::NULL_MASK;  // registered for
  bool m_heard = false;
  bool m_finished = false;
};
