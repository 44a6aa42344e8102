/*
 * Describes the handshake, login and channel classes to the object type registry. One static table
 * pairs each class with its type name and parent name; it can be inspected through an accessor or
 * registered as a whole. Registration brings in the framework types first, so callers need not do
 * that themselves.
 */
#include "protocol/zrprotocolobjecttypes.h"

#include "handshake/zrauthenticationrequest.h"
#include "handshake/zrauthresponse.h"
#include "handshake/zrcapability.h"
#include "handshake/zrcreatechanstate.h"
#include "handshake/zrhellorequest.h"
#include "handshake/zrhelloresponse.h"
#include "handshake/zrredirectinfo.h"
#include "handshake/zrredirectionendpoint.h"
#include "login/zrlogininfo.h"
#include "object/zrframeworkobjecttypes.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "protocol/zrmessagechannel.h"

namespace {

// Each row ties a C++ class to the name it is registered under, so the string and the template
// argument must be changed together.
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

// The table has static storage: the pointer stays valid and must not be freed. The count is taken
// from the array itself, so a new row needs no other change here.
const ZrObjectTypeRow* zrProtocolObjectTypes(size_t& count) {
  count = std::size(kProtocolTypes);
  return kProtocolTypes;
}

void zrRegisterProtocolObjectTypes() {
  // The capability's version is a ZrVersion sub-record.
  zrRegisterFrameworkObjectTypes();
  zrRegisterObjectTypes(kProtocolTypes);
}
