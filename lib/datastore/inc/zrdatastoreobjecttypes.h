#pragma once
// Start-up registration of the datastore library's object factories. The type
// registry calls zrRegisterDatastoreObjectTypes once at start-up; calling it
// again changes nothing. Each part of the library adds its own registrations
// to the one function.

void zrRegisterDatastoreObjectTypes();
