#include "bdb/zrbdbtxn.h"

#include <mutex>

#include "bdb/zrbdbdatabase.h"

ZrBdbTxn::ZrBdbTxn(std::shared_mutex* lock, ZrBdbDatabase* database) : m_lock(lock), m_database(database) {}

ZrBdbTxn::~ZrBdbTxn() {
  try {
    std::unique_lock<std::shared_mutex> guard(*m_lock);
    if (m_database) m_database->notifyBeforeTxnDestroyed(this);
  } catch (...) {
  }
}

ZrDatabaseStatus ZrBdbTxn::start() {
  std::unique_lock<std::shared_mutex> guard(*m_lock);
  if (!m_database) return DBS_FAILURE;
  m_database->startTxn(*this);
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrBdbTxn::commit() {
  std::unique_lock<std::shared_mutex> guard(*m_lock);
  if (!m_database) return DBS_FAILURE;
  m_database->commitTxn(*this);
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrBdbTxn::abort() {
  std::unique_lock<std::shared_mutex> guard(*m_lock);
  if (!m_database) return DBS_FAILURE;
  m_database->abortTxn(*this, /*throwing=*/true);
  return DBS_SUCCESS;
}
