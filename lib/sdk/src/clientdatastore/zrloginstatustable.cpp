#include "clientdatastore/zrloginstatustable.h"

#include "clientdatastore/zrconnectionstatus.h"
#include "login/zrloginhandler.h"

namespace ZRIMPL {

ZrLoginStatusTable::Outcome ZrLoginStatusTable::outcomeOf(int32_t loginStatus) {
  switch (loginStatus) {
    case ZrLoginHandler::kStatusSucceeded:
      return {true, ZrConnectionStatus::kNone, false};
    case ZrLoginHandler::kStatusUnknownUser:
    case ZrLoginHandler::kStatusWrongPassword:
      return {true, ZrConnectionStatus::kAuthenticationFailed, false};
    case ZrLoginHandler::kStatusRejected:
      return {true, ZrConnectionStatus::kAccountDisabled, false};
    case ZrLoginHandler::kStatusUpgradeRequired:
      return {true, ZrConnectionStatus::kUpgradeRequired, false};
    case ZrLoginHandler::kStatusAddressRejected:
      return {true, ZrConnectionStatus::kAddressUnverified, false};
    case ZrLoginHandler::kStatusConnection:
      return {false, ZrConnectionStatus::kConnectionLost, true};
    case ZrLoginHandler::kStatusProxy:
    case ZrLoginHandler::kStatusProxyAuthBasic:
    case ZrLoginHandler::kStatusProxyAuthNtlm:
      return {false, ZrConnectionStatus::kProxyError, false};
    case ZrLoginHandler::kStatusMetadataGeneration:
      return {false, ZrConnectionStatus::kMetadataMismatch, false};
    default:
      return {false, ZrConnectionStatus::kServiceUnreachable, true};
  }
}

bool ZrLoginStatusTable::isProxyFailure(int32_t loginStatus) {
  return loginStatus == ZrLoginHandler::kStatusProxy || loginStatus == ZrLoginHandler::kStatusProxyAuthBasic ||
         loginStatus == ZrLoginHandler::kStatusProxyAuthNtlm;
}

}  // namespace ZRIMPL
