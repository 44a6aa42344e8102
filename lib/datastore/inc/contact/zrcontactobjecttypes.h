#pragma once
// Registers the object factories of the contact records (ZrEmail, ZrPhone,
// ZrContact, ZrContactGroup, ZrUnresolvedContact). Called from
// zrRegisterDatastoreObjectTypes; calling it again changes nothing.

void zrRegisterContactObjectTypes();
