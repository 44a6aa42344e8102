#include "protocol/zrprotocolobjecttypes.h"

#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "protocol/zrmessagechannel.h"

namespace {

const ZrObjectTypeRow kTypes[] = {
    // Parent ZrObject.
    zrConcreteType<ZrMessageChannel>(L"ZrMessageChannel", L"ZrObject"),
};

}  // namespace

const ZrObjectTypeRow* zrProtocolObjectTypes(size_t& count) {
  count = std::size(kTypes);
  return kTypes;
}

void zrRegisterProtocolObjectTypes() {
  ZrObjectManager::instance();
  zrRegisterObjectTypes(kTypes);
}
