/*
 * Passes start, commit and abort on to the ZrBdbDatabase while holding the shared lock as a
 * writer. Without a database they return DBS_FAILURE.
 */
#include "bdb/zrbdbtxn.h"

#include "bdb/zrbdbdatabase.h"
#include "platform/zrmutex.h"

ZrBdbTxn::ZrBdbTxn(ZrSharedMutex* lock, ZrBdbDatabase* database) : m_lock(lock), m_database(database) {}

ZrBdbTxn::~ZrBdbTxn() {
  // An exception that left the destructor would end the program, so failures to lock or notify are
  // swallowed here.
  try {
    ZrWriterLock guard(*m_lock);
    if (m_database) m_database->notifyBeforeTxnDestroyed(this);
  } catch (...) {
  }
}

ZrDatabaseStatus ZrBdbTxn::start() {
  ZrWriterLock guard(*m_lock);
  if (!m_database) return DBS_FAILURE;
  m_database->startTxn(*this);
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrBdbTxn::commit() {
  ZrWriterLock guard(*m_lock);
  if (!m_database) return DBS_FAILURE;
  m_database->commitTxn(*this);
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrBdbTxn::abort() {
  ZrWriterLock guard(*m_lock);
  if (!m_database) return DBS_FAILURE;
  m_database->abortTxn(*this, /*throwing=*/true);
  return DBS_SUCCESS;
}
