#pragma once
// ZrSqlitePooledConnection: holds one connection of a pool for as long as
// it lives (or until reset), and gives it back to that pool when it goes.
// The database holds one for the length of a call; a transaction holds the
// write connection from its start until it is destroyed.
//
// Thread safety: one holder, used by one thread at a time.

#include <memory>

class ZrSqliteConnection;
class ZrSqlitePoolManager;

class ZrSqlitePooledConnection {
 public:
  ZrSqlitePooledConnection() = default;
  // Acquires from the pool at once.
  explicit ZrSqlitePooledConnection(std::shared_ptr<ZrSqlitePoolManager> pool) { fill(std::move(pool)); }
  ZrSqlitePooledConnection(const ZrSqlitePooledConnection&) = delete;
  ZrSqlitePooledConnection& operator=(const ZrSqlitePooledConnection&) = delete;
  ~ZrSqlitePooledConnection() { reset(); }

  // Gives back what is held, then acquires from the pool (which may wait).
  void fill(std::shared_ptr<ZrSqlitePoolManager> pool);
  // Gives the connection back to its pool and drops both.
  void reset();

  bool empty() const { return m_connection == nullptr; }
  ZrSqliteConnection* get() const { return m_connection.get(); }
  ZrSqliteConnection* operator->() const { return m_connection.get(); }
  ZrSqliteConnection& operator*() const { return *m_connection; }

 private:
  std::shared_ptr<ZrSqliteConnection> m_connection;
  std::shared_ptr<ZrSqlitePoolManager> m_pool;
};
