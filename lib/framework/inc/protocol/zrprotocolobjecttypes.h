#pragma once
// The object types of the wire protocol: one table, a row per type (the
// channel class "ZrMessageChannel", the handshake records and the redirect
// records, all below "ZrObject"), so that a peer's request for a channel of
// a type can create it by name and a received handshake body can be built
// from its record. The core's start-up registers it;
// registering it again changes nothing.

#include <cstddef>

struct ZrObjectTypeRow;

// The rows, in registration order.
const ZrObjectTypeRow* zrProtocolObjectTypes(size_t& count);

// Registers every row's factory with the object manager.
void zrRegisterProtocolObjectTypes();
