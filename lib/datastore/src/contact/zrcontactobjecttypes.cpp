/*
 * Registers the object factories of the contact types, each under its class name together with a
 * second type name. ZrContactGroup is paired with ZrCollection, a name that
 * zrRegisterCollectionObjectTypes registers.
 */
#include "contact/zrcontactobjecttypes.h"

#include "contact/zrcontact.h"
#include "contact/zrcontactgroup.h"
#include "contact/zremail.h"
#include "contact/zrphone.h"
#include "contact/zrunresolvedcontact.h"
#include "object/zrobjectfactory.h"

void zrRegisterContactObjectTypes() {
  zrRegisterObjectFactory<ZrEmail>(L"ZrEmail", L"ZrObject");
  zrRegisterObjectFactory<ZrPhone>(L"ZrPhone", L"ZrObject");
  zrRegisterObjectFactory<ZrContact>(L"ZrContact", L"ZrDatastoreObject");
  zrRegisterObjectFactory<ZrUnresolvedContact>(L"ZrUnresolvedContact", L"ZrDatastoreObject");
  zrRegisterObjectFactory<ZrContactGroup>(L"ZrContactGroup", L"ZrCollection");
}
