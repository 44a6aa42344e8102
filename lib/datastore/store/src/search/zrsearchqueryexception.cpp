/*
 * Logs a query error and then throws it with the same message, through a logger that is looked up
 * once.
 */
#include "search/zrsearchqueryexception.h"

#include "log/zrlog.h"

void raiseSearchQueryException(ZrLogger* logger, const std::wstring& message) {
  ZR_LOG_LOC(logger, ZR_LOG_ERROR, message);
  throw ZrSearchQueryException(message);
}

ZrLogger* zrSearchQuerySpecLogger() {
  static ZrLogger* const s_specLog = zrGetLogger(L"datastore.search.query_spec");
  return s_specLog;
}
