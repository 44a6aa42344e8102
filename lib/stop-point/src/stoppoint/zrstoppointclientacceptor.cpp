#include "stoppoint/zrstoppointclientacceptor.h"

#include <netinet/in.h>

#include <ace/INET_Addr.h>

namespace {

// Test servers listen on the loopback interface only.
constexpr ACE_UINT32 kListenAddress = INADDR_LOOPBACK;
constexpr int kAcceptorFlags = 0;
constexpr int kUseSelect = 1;
constexpr int kReuseAddress = 1;

}  // namespace

int ZrStopPointClientAcceptor::openLoopback(uint16_t port, ACE_Reactor* reactor) {
  const ACE_INET_Addr address(port, kListenAddress);
  return open(address, reactor, kAcceptorFlags, kUseSelect, kReuseAddress);
}

uint16_t ZrStopPointClientAcceptor::localPort() {
  ACE_INET_Addr address;
  if (acceptor().get_local_addr(address) == -1) return 0;
  return address.get_port_number();
}
