/*
 * Turns a database status into the name of its constant; a value outside the listed ones comes
 * back as its decimal number.
 */
#include "db/zrdatabasestatus.h"

std::wstring zrDatabaseStatusName(int32_t status) {
  switch (status) {
    case DBS_SUCCESS:
      return L"DBS_SUCCESS";
    case DBS_NOT_FOUND:
      return L"DBS_NOT_FOUND";
    case DBS_NOT_OPEN:
      return L"DBS_NOT_OPEN";
    case DBS_INVALID_REQUEST:
      return L"DBS_INVALID_REQUEST";
    case DBS_FAILURE:
      return L"DBS_FAILURE";
    case DBS_DAMAGED:
      return L"DBS_DAMAGED";
    default:
      return std::to_wstring(status);
  }
}
