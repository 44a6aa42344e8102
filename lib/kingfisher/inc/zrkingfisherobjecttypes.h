#pragma once
// The record types of the cloud object library: one table, a row per type
// with its name and parent. zrRegisterKingfisherObjectTypes registers the
// datastore's types and this table before the first object is created by
// name (the client's start-up calls it; calling it again changes nothing).
// Any thread may call it.

#include <cstddef>

struct ZrObjectTypeRow;

// The rows, in registration order.
const ZrObjectTypeRow* zrKingfisherObjectTypes(size_t& count);

// Registers the datastore's and this library's types with the object manager.
void zrRegisterKingfisherObjectTypes();
