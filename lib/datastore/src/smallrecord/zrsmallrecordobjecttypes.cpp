#include "smallrecord/zrsmallrecordobjecttypes.h"

#include "object/zrobjectfactory.h"
#include "smallrecord/zrbranding.h"
#include "smallrecord/zrlogrequest.h"
#include "smallrecord/zrweblinkinfo.h"

void zrRegisterSmallRecordObjectTypes() {
  zrRegisterObjectFactory<ZrBranding>(L"ZrBranding", L"ZrDatastoreObject");
  zrRegisterObjectFactory<ZrLogRequest>(L"ZrLogRequest", L"ZrDatastoreObject");
  zrRegisterObjectFactory<ZrWebLinkInfo>(L"ZrWebLinkInfo", L"ZrObject");
}
