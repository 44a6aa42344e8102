/*
 * Pairs a borrowed connection with its pool, so that it goes back before the pool reference is
 * dropped.
 */
#include "sqlite/zrsqlitepooledconnection.h"

#include "sqlite/zrsqliteconnection.h"
#include "sqlite/zrsqlitepoolmanager.h"

void ZrSqlitePooledConnection::fill(std::shared_ptr<ZrSqlitePoolManager> pool) {
  reset();
  m_pool = std::move(pool);
  m_connection = m_pool->acquire();
}

void ZrSqlitePooledConnection::reset() {
  if (m_connection && m_pool) m_pool->release(m_connection);
  m_connection.reset();
  m_pool.reset();
}
