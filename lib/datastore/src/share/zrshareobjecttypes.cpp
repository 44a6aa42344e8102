#include "share/zrshareobjecttypes.h"

#include "object/zrobjectfactory.h"
#include "share/zrpermsetupdaterequest.h"
#include "share/zrreceivedshareinfo.h"
#include "share/zrsharelistaddrequest.h"
#include "share/zrsharelistelem.h"
#include "share/zrsharelistrmvrequest.h"
#include "share/zrsharerequestbase.h"
#include "share/zrshareupdatenotificationrequest.h"
#include "share/zrunresolvedshare.h"

void zrRegisterShareObjectTypes() {
  zrRegisterObjectFactory<ZrShareListElem>(L"ZrShareListElem", L"ZrDatastoreObject");
  zrRegisterObjectFactory<ZrReceivedShareInfo>(L"ZrReceivedShareInfo", L"ZrDatastoreObject");
  zrRegisterObjectFactory<ZrShareRequestBase>(L"ZrShareRequestBase", L"ZrDatastoreObject");
  zrRegisterObjectFactory<ZrUnresolvedShare>(L"ZrUnresolvedShare", L"ZrDatastoreObject");
  zrRegisterObjectFactory<ZrShareListAddRequest>(L"ZrShareListAddRequest", L"ZrShareRequestBase");
  zrRegisterObjectFactory<ZrShareListRmvRequest>(L"ZrShareListRmvRequest", L"ZrShareRequestBase");
  zrRegisterObjectFactory<ZrPermSetUpdateRequest>(L"ZrPermSetUpdateRequest", L"ZrShareRequestBase");
  zrRegisterObjectFactory<ZrShareUpdateNotificationRequest>(L"ZrShareUpdateNotificationRequest",
                                                            L"ZrShareRequestBase");
}
