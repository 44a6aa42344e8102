#pragma once
// ZrTlsSocketConnector: ACE's TLS connector with a handshake that waits on
// its socket with poll(2). ACE's own handshake waits with select(2), which
// cannot name a descriptor at or above FD_SETSIZE (1,024): a process that
// holds more descriptors than that (a service with many peers, a client
// with many open files) would write past the descriptor set. The TCP
// connect stays ACE's (it already waits with poll).
//
// Used as the peer connector of ACE_Connector for TLS connections and by
// the tunnelling TLS connector for its handshake.
//
// Thread safety: none of its own; runs on the calling thread and blocks it
// for at most the time limit given.

#include <ace/SSL/SSL_SOCK_Connector.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>

class ZrTlsSocketConnector : public ACE_SSL_SOCK_Connector {
 public:
  // The TLS handshake as a client on a connected stream, within timeout
  // (nullptr: no limit): 0, or -1 with errno (ETIME when the limit ran
  // out). OpenSSL's error queue is left for the caller to read. The socket
  // is blocking again afterwards, as after ACE's handshake. ACE's connect
  // and complete call it after the TCP connect.
  int ssl_connect(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value* timeout) override;

  // The same handshake, for a stream connected by other means.
  static int handshake(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value* timeout);
};
