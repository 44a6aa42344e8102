/*
 * Owns a Berkeley DB cursor handle: a move hands it over and empties the source, and a failed
 * close is only logged.
 */
#include "bdb/zrbdbcursor.h"

#include <db_cxx.h>

#include "bdb/zrbdbexception.h"
#include "log/zrlog.h"

ZrBdbCursor& ZrBdbCursor::operator=(ZrBdbCursor&& other) noexcept {
  if (this != &other) {
    freeHandle();
    m_cursor = other.m_cursor;
    other.m_cursor = nullptr;
  }
  return *this;
}

void ZrBdbCursor::freeHandle() {
  if (!m_cursor) return;
  Dbc* cursor = m_cursor;
  // Cleared before the close, as the handle is unusable afterwards whatever close returns.
  m_cursor = nullptr;
  const int rc = cursor->close();
  if (rc != 0) {
    static ZrLogger* const s_log = zrGetLogger(L"datastore.bdb.cursor");
    ZR_LOG(s_log, ZR_LOG_WARNING, L"ZrBdbCursor::freeHandle: close failed." << zrBdbErrorText(rc));
  }
}
