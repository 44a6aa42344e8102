#pragma once
// The record types of the sync engine's library: one table, a row per type
// with its name and parent. zrRegisterFsLinkObjectTypes registers the
// datastore's types and this table before the first object is created by
// name (the engine's start-up calls it; calling it again changes nothing).
// Any thread may call it.

#include <cstddef>

struct ZrObjectTypeRow;

// The rows, in registration order.
const ZrObjectTypeRow* zrFsLinkObjectTypes(size_t& count);

// Registers the datastore's and this library's types with the object manager.
void zrRegisterFsLinkObjectTypes();
