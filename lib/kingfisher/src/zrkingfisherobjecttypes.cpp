#include "zrkingfisherobjecttypes.h"

#include <iterator>

#include "account/zrlarchbetastatus.h"
#include "account/zrsubscriptionstatus.h"
#include "account/zrweblinknotification.h"
#include "account/zrweblinkrecipient.h"
#include "bulletin/zrbulletin.h"
#include "bulletin/zrbulletincommand.h"
#include "bulletin/zrbulletincontrol.h"
#include "object/zrobjectfactory.h"
#include "zrdatastoreobjecttypes.h"

namespace {

// Grouped by parent, in registration order within each parent.
const ZrObjectTypeRow kTypes[] = {
    // Parent ZrObject.
    zrConcreteType<ZrWebLinkRecipient>(L"ZrWebLinkRecipient", L"ZrObject"),
    // Parent ZrDatastoreObject.
    zrConcreteType<ZrBulletinControl>(L"ZrBulletinControl", L"ZrDatastoreObject"),
    zrConcreteType<ZrWebLinkNotification>(L"ZrWebLinkNotification", L"ZrDatastoreObject"),
    zrConcreteType<ZrLarchBetaStatus>(L"ZrLarchBetaStatus", L"ZrDatastoreObject"),
    zrConcreteType<ZrSubscriptionStatus>(L"ZrSubscriptionStatus", L"ZrDatastoreObject"),
    // Parent ZrBulletinControl.
    zrConcreteType<ZrBulletin>(L"ZrBulletin", L"ZrBulletinControl"),
    zrConcreteType<ZrBulletinCommand>(L"ZrBulletinCommand", L"ZrBulletinControl"),
};

}  // namespace

const ZrObjectTypeRow* zrKingfisherObjectTypes(size_t& count) {
  count = std::size(kTypes);
  return kTypes;
}

void zrRegisterKingfisherObjectTypes() {
  zrRegisterDatastoreObjectTypes();
  zrRegisterObjectTypes(kTypes);
}
