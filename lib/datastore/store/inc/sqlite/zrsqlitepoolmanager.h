#pragma once
// ZrSqlitePoolManager: the connections of one database file for one use,
// "read" (up to 50) or "write" (one). acquire hands out a free connection,
// opens a new one while the pool is below its size, and otherwise waits
// until a holder releases one. Connections are named after the pool and a
// running count (read1, read2 ...).
//
// Thread safety: acquire and release may be called from any thread; the
// lists are guarded by the pool's mutex. Held through shared pointers by the
// database and by every ZrSqlitePooledConnection taken from it.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/zrmutex.h"

class ZrSqliteConnection;
class ZrSqliteLogCheckpointer;

class ZrSqlitePoolManager {
 public:
  static constexpr uint32_t kReadPoolSize = 50;
  static constexpr uint32_t kWritePoolSize = 1;

  ZrSqlitePoolManager(std::wstring name, std::wstring directory, std::wstring fileName, int32_t openFlags,
                      uint32_t maxSize);
  ZrSqlitePoolManager(const ZrSqlitePoolManager&) = delete;
  ZrSqlitePoolManager& operator=(const ZrSqlitePoolManager&) = delete;
  ~ZrSqlitePoolManager();

  // A connection for the caller alone, until release. Blocks while every
  // connection is out and the pool is full. A connection that cannot be
  // opened throws ZrSqliteException and is not kept.
  std::shared_ptr<ZrSqliteConnection> acquire();
  // Gives back a connection acquire handed out; wakes one waiter.
  void release(const std::shared_ptr<ZrSqliteConnection>& connection);

  // Hands back to the heap what the page caches of the connections nobody
  // holds keep (ZrSqliteConnection::releaseCacheMemory); a connection in
  // use is left alone. The bytes freed.
  int64_t releaseIdleMemory();

  // Before the first acquire: every connection the pool opens reports its
  // commits' log sizes to the checkpointer (the write pool).
  void setLogCheckpointer(std::shared_ptr<ZrSqliteLogCheckpointer> checkpointer);

  const std::wstring& name() const { return m_name; }
  // Connections made so far (the counter of names).
  int32_t connectionCount() const;
  size_t inUseCount() const;
  size_t freeCount() const;

 private:
  mutable ZrMutex m_mutex;
  std::condition_variable m_available;
  std::list<std::shared_ptr<ZrSqliteConnection>> m_free ZR_GUARDED_BY(m_mutex);
  std::list<std::shared_ptr<ZrSqliteConnection>> m_inUse ZR_GUARDED_BY(m_mutex);
  std::wstring m_name;
  std::wstring m_directory;
  std::wstring m_fileName;
  int32_t m_openFlags;
  uint32_t m_maxSize;
  int32_t m_counter ZR_GUARDED_BY(m_mutex) = 0;
  std::shared_ptr<ZrSqliteLogCheckpointer> m_logCheckpointer ZR_GUARDED_BY(m_mutex);
};
