#include "message/zrmessageobjecttypes.h"

#include "message/zremptymessage.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"

namespace {

// Grouped by parent, in registration order within each parent.
const ZrObjectTypeRow kMessageTypes[] = {
    // Parent ZrObject.
    zrConcreteType<ZrEmptyMessage>(L"ZrEmptyMessage", L"ZrObject"),
};

}  // namespace

const ZrObjectTypeRow* zrMessageObjectTypes(size_t& count) {
  count = std::size(kMessageTypes);
  return kMessageTypes;
}

void zrRegisterMessageObjectTypes() {
  ZrObjectManager::instance();
  zrRegisterObjectTypes(kMessageTypes);
}
