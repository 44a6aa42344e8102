/*
 * Lends out SQLite connections to one database file, opening them on demand up to a limit and
 * keeping returned ones open for reuse. A connection sits in the free list or the in-use list, and
 * one mutex guards both lists and the counter. Callers that find the limit reached block in
 * acquire until a release moves a connection back and wakes one of them.
 */
#include "sqlite/zrsqlitepoolmanager.h"

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "sqlite/zrsqliteconnection.h"

namespace {

ZrLogger* const s_poolLog = zrGetLogger(L"datastore.sqlite.pool");

}  // namespace

ZrSqlitePoolManager::ZrSqlitePoolManager(std::wstring name, std::wstring directory, std::wstring fileName,
                                         int32_t openFlags, uint32_t maxSize)
    : m_name(std::move(name)),
      m_directory(std::move(directory)),
      m_fileName(std::move(fileName)),
      m_openFlags(openFlags),
      m_maxSize(maxSize) {}

ZrSqlitePoolManager::~ZrSqlitePoolManager() = default;

void ZrSqlitePoolManager::setLogCheckpointer(std::shared_ptr<ZrSqliteLogCheckpointer> checkpointer) {
  ZrMutexLock lock(m_mutex);
  // Reaches only connections made after this call; those already open keep what they were given.
  m_logCheckpointer = std::move(checkpointer);
}

std::shared_ptr<ZrSqliteConnection> ZrSqlitePoolManager::acquire() {
  ZrMutexLock lock(m_mutex);
  try {
    // With no free connection, the in-use list is the whole pool, so its size is what the limit is
    // held against. With a limit of 2 and both lent out, a third caller waits. The test repeats
    // after each wake-up, since another caller may have taken the returned connection first.
    while (m_free.empty() && m_inUse.size() >= m_maxSize) {
      ZR_LOG(s_poolLog, ZR_LOG_DEBUG1, L"waiting for connection ..." << m_counter << L" " << m_name);
      m_available.wait(lock.unique());
    }
    if (!m_free.empty()) {
      ZR_LOG(s_poolLog, ZR_LOG_DEBUG2, L"Not empty, re-use connection ... " << m_counter << L" " << m_name);
      m_inUse.splice(m_inUse.end(), m_free, m_free.begin());
      return m_inUse.back();
    }
    ++m_counter;
    ZR_LOG(s_poolLog, ZR_LOG_DEBUG2, L"empty, adding sqlite connection (size = " << m_counter << L") " << m_name);
    auto connection =
        std::make_shared<ZrSqliteConnection>(m_openFlags, m_name + std::to_wstring(m_counter), m_directory, m_fileName);
    connection->setLogCheckpointer(m_logCheckpointer);
    connection->open();
    // Listed only once open has succeeded, so a connection that failed to open takes up no place
    // under the limit.
    m_inUse.push_back(connection);
    return connection;
  } catch (...) {
    ZR_LOG_LOC(s_poolLog, ZR_LOG_ERROR, L"exception in ZrSqlitePoolManager::acquire");
    throw;
  }
}

void ZrSqlitePoolManager::release(const std::shared_ptr<ZrSqliteConnection>& connection) {
  {
    ZrMutexLock guard(m_mutex);
    for (auto it = m_inUse.begin(); it != m_inUse.end(); ++it) {
      if (*it == connection) {
        // The next acquire takes the connection used last, whose page
        // cache is warm.
        m_free.splice(m_free.begin(), m_inUse, it);
        break;
      }
    }
  }
  // Signalled after the mutex is let go, so the woken caller can lock it at once.
  m_available.notify_one();
}

int64_t ZrSqlitePoolManager::releaseIdleMemory() {
  // Under the pool's mutex, so that no caller takes a connection while its
  // cache shrinks; freeing pages does no I/O.
  int64_t freed = 0;
  {
    ZrMutexLock guard(m_mutex);
    for (const std::shared_ptr<ZrSqliteConnection>& connection : m_free) freed += connection->releaseCacheMemory();
  }
  if (freed > 0) ZR_LOG(s_poolLog, ZR_LOG_DEBUG1, L"released " << freed << L" cached bytes of " << m_name);
  return freed;
}

int32_t ZrSqlitePoolManager::connectionCount() const {
  ZrMutexLock guard(m_mutex);
  return m_counter;
}

size_t ZrSqlitePoolManager::inUseCount() const {
  ZrMutexLock guard(m_mutex);
  return m_inUse.size();
}

size_t ZrSqlitePoolManager::freeCount() const {
  ZrMutexLock guard(m_mutex);
  return m_free.size();
}
