#include "object/zrframeworkobjecttypes.h"

#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrversion.h"

namespace {

// Grouped by parent, in registration order within each parent.
const ZrObjectTypeRow kFrameworkTypes[] = {
    // Parent ZrObject.
    zrConcreteType<ZrVersion>(L"ZrVersion", L"ZrObject"),
};

}  // namespace

const ZrObjectTypeRow* zrFrameworkObjectTypes(size_t& count) {
  count = std::size(kFrameworkTypes);
  return kFrameworkTypes;
}

void zrRegisterFrameworkObjectTypes() {
  ZrObjectManager::instance();
  zrRegisterObjectTypes(kFrameworkTypes);
}
