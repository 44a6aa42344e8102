#include "zrfslinkobjecttypes.h"

#include "object/zrobjectfactory.h"
#include "zrdatastoreobjecttypes.h"

const ZrObjectTypeRow* zrFsLinkObjectTypes(size_t& count) {
  count = 0;
  return nullptr;
}

void zrRegisterFsLinkObjectTypes() { zrRegisterDatastoreObjectTypes(); }
