#pragma once
// The record types of the protocol messages: one table, a row per type
// ("ZrEmptyMessage" below "ZrObject"). The core's start-up registers it, so
// that a received empty body can be built by name; building a message
// registers it too. Registering it again changes nothing.

#include <cstddef>

struct ZrObjectTypeRow;

// The rows, in registration order.
const ZrObjectTypeRow* zrMessageObjectTypes(size_t& count);

// Registers every row's factory with the object manager.
void zrRegisterMessageObjectTypes();
