/*
 * Keeps one constant table that ties type names to their classes and parent names, and either
 * lends it out for reading or registers it after the datastore's types.
 */
#include "zrfslinkobjecttypes.h"

#include <iterator>

#include "fsdb/zrfsexclusiontestop.h"
#include "fsdbschema/zrfsdbschemainfo.h"
#include "fsinfo/zrfsinfo.h"
#include "object/zrobjectfactory.h"
#include "reconcile/zrfsreconcilechid.h"
#include "zrdatastoreobjecttypes.h"

namespace {

// Grouped by parent, in registration order within each parent.
const ZrObjectTypeRow kTypes[] = {
    // Parent ZrObject.
    zrConcreteType<ZrFsInfo>(L"ZrFsInfo", L"ZrObject"),
    zrConcreteType<ZrFsDbSchemaInfo>(L"ZrFsDbSchemaInfo", L"ZrObject"),
    zrConcreteType<ZrFsReconcileChid>(L"ZrFsReconcileChid", L"ZrObject"),
    // Parent ZrTestOp.
    zrConcreteType<ZrFsExclusionTestOp>(L"ZrFsExclusionTestOp", L"ZrTestOp"),
};

}  // namespace

// The rows are static: the pointer stays valid while the program runs, and the caller must not
// free it.
const ZrObjectTypeRow* zrFsLinkObjectTypes(size_t& count) {
  count = std::size(kTypes);
  return kTypes;
}

void zrRegisterFsLinkObjectTypes() {
  zrRegisterDatastoreObjectTypes();
  zrRegisterObjectTypes(kTypes);
}
