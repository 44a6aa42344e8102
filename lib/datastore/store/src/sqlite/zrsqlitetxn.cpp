/*
 * Forwards start, commit and abort to the owning database and remembers whether a transaction is
 * still open. m_started is set only by a successful start() and cleared by commit() or abort(), so
 * the destructor can abort what was left open. Once notifyDbClosed() has cleared m_database, the
 * three calls return DBS_FAILURE and the destructor leaves the database alone.
 */
#include "sqlite/zrsqlitetxn.h"

#include <sstream>

#include "log/zrlog.h"
#include "sqlite/zrsqlitedatabase.h"

namespace {

ZrLogger* txnLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.sqlite.database");
  return log;
}

}  // namespace

ZrSqliteTxn::ZrSqliteTxn(uint32_t id, ZrSqliteDatabase* database) : m_id(id), m_database(database) {}

ZrSqliteTxn::~ZrSqliteTxn() {
  ZR_LOG(txnLog(), ZR_LOG_DEBUG1, L"dtor " << description());
  if (m_database != nullptr) {
    try {
      if (m_started) {
        (void)abort();  // nothing to report to from a destructor
        m_started = false;
      }
      // Comes after the abort, because abortTxn() still needs the database to work with this
      // object.
      m_database->notifyTxnDestroyed(*this);
    } catch (...) {
    }
  }
  // m_connection gives the write connection back to its pool as it goes.
}

std::wstring ZrSqliteTxn::description() const {
  std::wostringstream out;
  out << L"*(this=" << static_cast<const void*>(this) << L", id=" << m_id << L", db="
      << (m_database != nullptr ? m_database->description() : std::wstring(L"*ZrSqliteDatabase(this=NULL)")) << L")";
  return out.str();
}

ZrDatabaseStatus ZrSqliteTxn::start() {
  ZR_LOG(txnLog(), ZR_LOG_DEBUG1, L"start " << description());
  if (m_database == nullptr) {
    ZR_LOG(txnLog(), ZR_LOG_DEBUG2, description() << L".start: called after the db was closed");
    return DBS_FAILURE;
  }
  const ZrDatabaseStatus status = m_database->startTxn(*this);
  // A failed start leaves the flag false, so the destructor has nothing to abort.
  if (status == DBS_SUCCESS) m_started = true;
  return status;
}

ZrDatabaseStatus ZrSqliteTxn::commit() {
  ZR_LOG(txnLog(), ZR_LOG_DEBUG1, L"commit " << description());
  if (m_database == nullptr) {
    ZR_LOG(txnLog(), ZR_LOG_DEBUG2, description() << L".commit: called after the db was closed");
    return DBS_FAILURE;
  }
  // Cleared before the call: whatever commitTxn() returns, the destructor adds no abort of its
  // own.
  m_started = false;
  return m_database->commitTxn(*this);
}

ZrDatabaseStatus ZrSqliteTxn::abort() {
  ZR_LOG(txnLog(), ZR_LOG_DEBUG1, L"abort " << description());
  if (m_database == nullptr) {
    ZR_LOG(txnLog(), ZR_LOG_DEBUG2, description() << L".abort: called after the db was closed");
    return DBS_FAILURE;
  }
  m_started = false;
  return m_database->abortTxn(*this);
}

void ZrSqliteTxn::notifyDbClosed(ZrSqliteDatabase* database) {
  ZR_LOG(txnLog(), ZR_LOG_DEBUG1, L"notifyDbClosed");
  // Only the owner may detach the transaction; a call with another database is logged and changes
  // nothing.
  if (database == m_database) {
    m_database = nullptr;
  } else {
    ZR_LOG_LOC(txnLog(), ZR_LOG_ERROR, description() << L".notifyDbClosed: called with a different db from the txn db");
  }
}
