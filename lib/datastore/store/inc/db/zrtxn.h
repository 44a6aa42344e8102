#pragma once
// ZrTxn: a transaction of one database, made by ZrDatabase::createTxn and
// owned by whoever asked for it. Reads and writes that name the transaction
// belong to it until commit or abort. What isolation and undo a transaction
// gives is the back end's: the memory database gives neither.
//
// Thread safety: a transaction is used by one thread at a time.

#include "db/zrdatabasestatus.h"

class ZrTxn {
 public:
  virtual ~ZrTxn() = default;
  ZrTxn(const ZrTxn&) = delete;
  ZrTxn& operator=(const ZrTxn&) = delete;

  virtual ZrDatabaseStatus start() = 0;
  virtual ZrDatabaseStatus commit() = 0;
  virtual ZrDatabaseStatus abort() = 0;

  // For an owner that goes on after one of its writes failed and commits
  // the others: from now on each write that fails is undone whole, what was
  // written before it kept. A back end whose writes are single steps, or
  // that has no partial undo, need not look (the SQLite database takes a
  // savepoint around each write then, which costs two statements a write).
  void keepEachWriteWhole() { m_eachWriteWhole = true; }
  bool keepsEachWriteWhole() const { return m_eachWriteWhole; }

 protected:
  ZrTxn() = default;

 private:
  bool m_eachWriteWhole = false;
};
