#pragma once
// Registers the object factory of ZrCollection. Called from
// zrRegisterDatastoreObjectTypes; calling it again changes nothing.

void zrRegisterCollectionObjectTypes();
