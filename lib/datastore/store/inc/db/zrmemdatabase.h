#pragma once
// ZrMemDatabase: a database held in memory, for tests and for volumes that
// need no persistence. Records are kept packed, ordered by path in UTF-16
// code-unit order. They live only while the database is open: close (and so
// the destructor) discards them, drop and truncate discard them without
// closing. Every operation is accepted in any state, open or not.
//
// A query whose test names an order field (an integer field, such as a
// change id) gets its matches sorted by that field, ties by path, and its
// paging and limit count in that order; other queries walk in path order.
//
// Transactions give no isolation: every write is visible at once and abort
// undoes nothing.
//
// Thread safety: every operation, the whole of executeQuery included, holds
// one recursive mutex, so a listener may call back into the same database
// from handleRecord on the query's thread while other threads wait.

#include <map>
#include <memory>
#include <string_view>

#include "buf/zrdatablock.h"
#include "db/zrdatabase.h"
#include "platform/zrmutex.h"
#include "util/zrpath.h"

class ZrLogger;

class ZrMemDatabase : public ZrDatabase {
 public:
  ZrMemDatabase();
  ~ZrMemDatabase() override;

  // The default, then every record is discarded (when open).
  void close() override;
  ZrDatabaseStatus drop() override;
  ZrDatabaseStatus truncate() override;
  ZrDatabaseStatus hasRecord(const ZrPath& path, ZrTxn* txn) override;
  using ZrDatabase::getRecord;
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) override;
  using ZrDatabase::saveRecord;
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) override;
  ZrDatabaseStatus remove(const ZrPath& path, ZrTxn* txn) override;
  ZrDatabaseStatus executeQuery(ZrQuery* query, ZrDatabaseListener* listener) override;
  std::unique_ptr<ZrTxn> createTxn() override;
  std::wstring storeName() const override;
  // False: nothing outlives the object.
  bool persists() const override { return false; }

 private:
  // Orders paths by their text in UTF-16 code-unit order; also looks up by
  // raw text (a path prefix that is not itself a normalised path).
  struct PathLess {
    using is_transparent = void;
    bool operator()(const ZrPath& a, const ZrPath& b) const;
    bool operator()(const ZrPath& a, std::wstring_view b) const;
    bool operator()(std::wstring_view a, const ZrPath& b) const;
  };
  // The packed record of each path, in a block of its own.
  using Records = std::map<ZrPath, ZrDataBlock, PathLess>;

  void discardRecords() ZR_REQUIRES(m_mutex);

  ZrLogger* const m_log;
  // Recursive: executeQuery holds it while it calls the listener, which may
  // change the database (handleRecord -> saveRecord or remove takes it again).
  ZrRecursiveMutex m_mutex;
  Records m_records ZR_GUARDED_BY(m_mutex);
};
