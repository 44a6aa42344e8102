#pragma once
// The record types of the framework library: one table, a row per type with
// its name and parent. Start-up registers it (with the datastore library's
// table) before the first object is created by name; registering it again
// changes nothing. Each new record type of the library adds its row.

#include <cstddef>

struct ZrObjectTypeRow;

// The rows, in registration order.
const ZrObjectTypeRow* zrFrameworkObjectTypes(size_t& count);

// Registers every row's factory with the object manager.
void zrRegisterFrameworkObjectTypes();
