#pragma once
// Registers the object factories of the access lists and permission sets
// (ZrPermissionsSet, ZrAcl, ZrAcl::AclElem). Called from
// zrRegisterDatastoreObjectTypes; calling it again changes nothing.

void zrRegisterAclObjectTypes();
