/*
 * Registers object factories for the permission set, the ACL element and the ACL, each under its
 * class name.
 */
#include "acl/zraclobjecttypes.h"

#include "acl/zracl.h"
#include "acl/zrpermissionsset.h"
#include "object/zrobjectfactory.h"

void zrRegisterAclObjectTypes() {
  zrRegisterObjectFactory<ZrPermissionsSet>(L"ZrPermissionsSet", L"ZrObject");
  zrRegisterObjectFactory<ZrAcl::AclElem>(L"ZrAcl::AclElem", L"ZrObject");
  zrRegisterObjectFactory<ZrAcl>(L"ZrAcl", L"ZrDatastoreObject");
}
