#pragma once
// Start-up registration of the datastore library's core components and its
// record types. The client's start-up calls zrRegisterDatastoreCoreComponents
// once before registerCoreComponents runs the core's step table; calling it
// again changes nothing.

void zrRegisterDatastoreCoreComponents();
