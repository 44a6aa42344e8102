#include "protocol/zrprotocolobjecttypes.h"

#include "login/zrlogininfo.h"
#include "object/zrframeworkobjecttypes.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "protocol/zrauthenticationrequest.h"
#include "protocol/zrauthresponse.h"
#include "protocol/zrcapability.h"
#include "protocol/zrcreatechanstate.h"
#include "protocol/zrhellorequest.h"
#include "protocol/zrhelloresponse.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrredirectinfo.h"
#include "protocol/zrredirectionendpoint.h"

namespace {

const ZrObjectTypeRow kProtocolTypes[] = {
    // Parent ZrObject.
    zrConcreteType<ZrMessageChannel>(L"ZrMessageChannel", L"ZrObject"),
    zrConcreteType<ZrCapability>(L"ZrCapability", L"ZrObject"),
    zrConcreteType<ZrRedirectionEndPoint>(L"ZrRedirectionEndPoint", L"ZrObject"),
    zrConcreteType<ZrHelloRequest>(L"ZrHelloRequest", L"ZrObject"),
    zrConcreteType<ZrHelloResponse>(L"ZrHelloResponse", L"ZrObject"),
    zrConcreteType<ZrAuthenticationRequest>(L"ZrAuthenticationRequest", L"ZrObject"),
    zrConcreteType<ZrAuthResponse>(L"ZrAuthResponse", L"ZrObject"),
    zrConcreteType<ZrCreateChanState>(L"ZrCreateChanState", L"ZrObject"),
    zrConcreteType<ZrRedirectInfo>(L"ZrRedirectInfo", L"ZrObject"),
    zrConcreteType<ZrLoginInfo>(L"ZrLoginInfo", L"ZrObject"),
};

}  // namespace

const ZrObjectTypeRow* zrProtocolObjectTypes(size_t& count) {
  count = std::size(kProtocolTypes);
  return kProtocolTypes;
}

void zrRegisterProtocolObjectTypes() {
  // The capability's version is a ZrVersion sub-record.
  zrRegisterFrameworkObjectTypes();
  zrRegisterObjectTypes(kProtocolTypes);
}
