/*
 * Registers the object factory for ZrCollection, paired with the name ZrDatastoreObject.
 */
#include "collection/zrcollectionobjecttypes.h"

#include "collection/zrcollection.h"
#include "object/zrobjectfactory.h"

void zrRegisterCollectionObjectTypes() {
  zrRegisterObjectFactory<ZrCollection>(L"ZrCollection", L"ZrDatastoreObject");
}
