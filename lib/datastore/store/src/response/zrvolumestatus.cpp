/*
 * Turns a volume status into the name of its constant; a code without a case comes back as decimal
 * digits, so an unknown status stays readable.
 */
#include "response/zrvolumestatus.h"

std::wstring ZrVolumeStatus::name(int32_t status) {
  switch (status) {
    case OK:
      return L"OK";
    case NOT_FOUND:
      return L"NOT_FOUND";
    case ACCESS_DENIED:
      return L"ACCESS_DENIED";
    case ERROR:
      return L"ERROR";
    case QUERY_DISALLOWED:
      return L"QUERY_DISALLOWED";
    case CONNECTION_FAILURE:
      return L"CONNECTION_FAILURE";
    case WRITE_DISABLED:
      return L"WRITE_DISABLED";
    default:
      return std::to_wstring(status);
  }
}
