#pragma once
// ZrPlainAcceptor and ZrTlsAcceptor: the listening sockets of the connection
// manager. Each accepted socket becomes a new socket connection of the
// acceptor's kind, made with the manager's upload-throttle settings, whose
// open receives the acceptor (so the manager knows it is incoming).
//
// The plain acceptor accepts and opens on the reactor. The TLS acceptor
// only accepts the TCP socket on the reactor: the handshake, which needs the
// peer's replies, runs on the accept pool with a time limit, and the
// connection opens there once the handshake is done. A peer that stalls or
// fails the handshake is closed and never reaches the protocol; no reactor
// thread ever waits for a peer.
//
// Thread safety: the reactor calls the acceptors; the accept pool runs the
// handshakes. Close an acceptor (and stop the accept group) before it goes.

#include <ace/Acceptor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/Time_Value.h>

#include "protocol/zrconnectiont.h"

class ZrTaskGroup;
class ZrUploadThrottleSettings;

class ZrPlainAcceptor : public ACE_Acceptor<ZrPlainConnection, ACE_SOCK_Acceptor> {
 public:
  explicit ZrPlainAcceptor(ZrUploadThrottleSettings* settings) : m_settings(settings) {}

  int make_svc_handler(ZrPlainConnection*& handler) override;

 private:
  ZrUploadThrottleSettings* m_settings;
};

// The TLS listening socket with the handshake reachable from outside.
class ZrSslSockAcceptor : public ACE_SSL_SOCK_Acceptor {
 public:
  // Completes the server side of the handshake on an accepted stream within
  // the limit; 0 on success, -1 otherwise.
  int handshake(ACE_SSL_SOCK_Stream& stream, ACE_Time_Value* limit) const { return ssl_accept(stream, limit); }
};

class ZrTlsAcceptor : public ACE_Acceptor<ZrTlsConnection, ZrSslSockAcceptor> {
 public:
  // Handshakes run on group (started, owning its tasks) within limit.
  ZrTlsAcceptor(ZrUploadThrottleSettings* settings, ZrTaskGroup* group, const ACE_Time_Value& limit)
      : m_settings(settings), m_group(group), m_limit(limit) {}

  int make_svc_handler(ZrTlsConnection*& handler) override;
  // The TCP accept alone (non-blocking socket).
  int accept_svc_handler(ZrTlsConnection* handler) override;
  // Hands the handshake and the open to the accept pool.
  int activate_svc_handler(ZrTlsConnection* handler) override;

  // Runs the handshake of an accepted connection and opens it; closes it
  // when the handshake fails or times out. On the accept pool.
  void completeAccept(ZrTlsConnection* handler);

 private:
  ZrUploadThrottleSettings* m_settings;
  ZrTaskGroup* m_group;
  ACE_Time_Value m_limit;
};
