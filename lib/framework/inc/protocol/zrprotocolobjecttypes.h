#pragma once
// The object types of the wire protocol: one table, a row per type
// ("ZrMessageChannel" below "ZrObject"), so that a peer's request for a
// channel of a type can create it by name. The core's start-up registers it;
// registering it again changes nothing.

#include <cstddef>

struct ZrObjectTypeRow;

// The rows, in registration order.
const ZrObjectTypeRow* zrProtocolObjectTypes(size_t& count);

// Registers every row's factory with the object manager.
void zrRegisterProtocolObjectTypes();
