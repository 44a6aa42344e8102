#pragma once
// Whether this computer has a working network at all, asked by the
// datastore's connectivity check before it tries a direct connection to a
// public host. The system's two questions (is a network alive, is the
// computer connected) become one here: some interface other than loopback
// is up and running and carries an IPv4 or IPv6 address.
//
// Thread safety: keeps no state; any thread.

namespace ZRIMPL {

bool zrIsNetworkAlive();

}  // namespace ZRIMPL
