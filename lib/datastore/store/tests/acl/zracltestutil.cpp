/*
 * Forwards test setup to the datastore's registration of its object types.
 */
#include "zracltestutil.h"

#include "zrdatastoreobjecttypes.h"

namespace zrtest {

void registerAclTypes() { zrRegisterDatastoreObjectTypes(); }

}  // namespace zrtest
