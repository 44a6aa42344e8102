#include "clientdatastore/zrnetworkstate.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace ZRIMPL {

bool zrIsNetworkAlive() {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  bool alive = false;
  for (const ifaddrs* entry = interfaces; entry != nullptr && !alive; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    const unsigned flags = entry->ifa_flags;
    alive = (family == AF_INET || family == AF_INET6) && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 &&
            (flags & IFF_LOOPBACK) == 0;
  }
  ::freeifaddrs(interfaces);
  return alive;
}

}  // namespace ZRIMPL
