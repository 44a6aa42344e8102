#pragma once
// ZrSqliteTxn: a transaction of a ZrSqliteDatabase. start takes the write
// connection from the database's pool (waiting while another transaction
// holds it) and begins a SQLite transaction on it; commit and abort end the
// SQLite transaction but keep the connection, which goes back to the pool
// only when the transaction is destroyed. Closing the database detaches the
// transaction: from then on start, commit and abort answer 4, and
// destruction only gives the connection back. A transaction that was
// started and is destroyed without commit is rolled back.
//
// Thread safety: one thread at a time; a transaction that was created but
// never started must be destroyed before its database.

#include <cstdint>
#include <string>

#include "db/zrtxn.h"
#include "sqlite/zrsqlitepooledconnection.h"

class ZrSqliteDatabase;

class ZrSqliteTxn : public ZrTxn {
 public:
  ZrSqliteTxn(uint32_t id, ZrSqliteDatabase* database);
  ~ZrSqliteTxn() override;

  ZrDatabaseStatus start() override;
  ZrDatabaseStatus commit() override;
  ZrDatabaseStatus abort() override;

  // The database closed: detach when it is this transaction's.
  void notifyDbClosed(ZrSqliteDatabase* database);

  uint32_t id() const { return m_id; }
  bool isStarted() const { return m_started; }
  bool isDetached() const { return m_database == nullptr; }
  ZrSqliteDatabase* database() const { return m_database; }
  // Empty until the first start.
  ZrSqlitePooledConnection& connection() { return m_connection; }
  // "*(this=..., id=..., db=...)" for log lines.
  std::wstring description() const;

 private:
  friend class ZrSqliteDatabase;

  uint32_t m_id;
  bool m_started = false;
  ZrSqliteDatabase* m_database;
  ZrSqlitePooledConnection m_connection;
};
