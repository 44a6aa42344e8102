#pragma once
// Registers the object factories of the sharing records (share list
// members, received shares, the share requests and unresolved shares).
// Called from zrRegisterDatastoreObjectTypes; calling it again changes
// nothing.

void zrRegisterShareObjectTypes();
