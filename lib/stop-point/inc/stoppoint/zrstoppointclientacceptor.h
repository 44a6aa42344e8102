#pragma once
// ZrStopPointClientAcceptor: the listening socket of the stop-point server.
// For each connection it accepts it creates a
// ZrStopPointServerCommunicationHandler and registers it with its reactor.
// The server opens one per run of its loop, on its own reactor.
//
// Thread safety: used on the stop-point server's thread only.

#include <cstdint>

#include <ace/Acceptor.h>
#include <ace/SOCK_Acceptor.h>

#include "stoppoint/zrstoppointservercommunicationhandler.h"

class ACE_Reactor;

class ZrStopPointClientAcceptor : public ACE_Acceptor<ZrStopPointServerCommunicationHandler, ACE_SOCK_Acceptor> {
 public:
  // Listens on the port of the loopback interface (127.0.0.1) with address
  // reuse, dispatched by the reactor; port 0 picks a free port. -1 on
  // failure (errno set).
  int openLoopback(uint16_t port, ACE_Reactor* reactor);
  // The port listened on (0 when not open).
  uint16_t localPort();
};
