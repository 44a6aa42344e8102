#pragma once
// The record types of the datastore library: one table, a row per type with
// its name and parent (the type registry; each new record type adds its row).
// zrRegisterDatastoreObjectTypes registers the framework's table and this one
// before the first object is created by name; the datastore's start-up calls
// it, and calling it again changes nothing.

#include <cstddef>

struct ZrObjectTypeRow;

// The rows, in registration order.
const ZrObjectTypeRow* zrDatastoreObjectTypes(size_t& count);

// Registers the framework's and this library's types with the object manager.
void zrRegisterDatastoreObjectTypes();
