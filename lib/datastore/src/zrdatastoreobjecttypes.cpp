#include "zrdatastoreobjecttypes.h"

#include "acl/zraclobjecttypes.h"
#include "change/zrchangeobjecttypes.h"
#include "collection/zrcollectionobjecttypes.h"
#include "contact/zrcontactobjecttypes.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "object/zrobjectfactory.h"
#include "share/zrshareobjecttypes.h"
#include "smallrecord/zrsmallrecordobjecttypes.h"

void zrRegisterDatastoreObjectTypes() {
  // Datastore object base and memberships.
  zrRegisterObjectFactory<ZrDatastoreObject>(L"ZrDatastoreObject", L"ZrObject");
  zrRegisterObjectFactory<ZrRefVectorMembership>(L"ZrRefVectorMembership", L"ZrObject");

  // Change records and change history.
  zrRegisterChangeObjectTypes();

  // Access lists and permission sets.
  zrRegisterAclObjectTypes();

  // Collections.
  zrRegisterCollectionObjectTypes();
  zrRegisterContactObjectTypes();
  zrRegisterShareObjectTypes();
  zrRegisterSmallRecordObjectTypes();
}
