#pragma once
// ZrBdbDatabase: the Berkeley DB back end of ZrDatabase. Every record lives
// as one key/value pair of a B-tree, the primary database: the key is the
// record's path (ZrBdbKeyCodec), the value its packed bytes. The B-tree is
// the file named after the database inside an environment directory handed
// out by ZrBdbEnvManager, which it shares with any other database of that
// directory in this process. Writes without a transaction commit on their
// own (DB_AUTO_COMMIT); ZrBdbTxn gives Berkeley DB transactions. Reads and
// queries outside a transaction see the last committed state (snapshot
// isolation), so they never wait for an open transaction. A query is
// answered by the first secondary index that accepts it, else by a scan of
// the primary database from the query's root path onward.
//
// Open verifies the file first when verify is set, and opens the
// environment again with fatal recovery when the file fails the check.
//
// Thread safety: any thread may call. One readers-writer lock: reads and
// queries (with their listener callbacks) shared, everything else
// exclusive. The lock is not re-entrant: a query listener must not write to
// the same database.

#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bdb/zrbdbenv.h"
#include "db/zrdatabase.h"

class Db;
class Dbt;
class DbTxn;
class ZrBdbTxn;
class ZrLogger;

class ZrBdbDatabase : public ZrDatabase {
 public:
  // The name every opener gives its database.
  static constexpr wchar_t kDefaultName[] = L"default_db.bdb";
  // Page size used when none is set.
  static constexpr uint64_t kDefaultPageSize = 1024;
  // Mode of the database file (octal 0664).
  static constexpr int kFileMode = 0664;

  static constexpr wchar_t kMustBeOpen[] = L"Database must be open for this operation";
  static constexpr wchar_t kMustBeClosed[] = L"Database must be closed for this operation";
  static constexpr wchar_t kTxnAlreadyStarted[] = L"Txn is already started";
  static constexpr wchar_t kTxnMustBeStarted[] = L"Txn must be started for this operation";

  // A closed database in the directory envPath (a relative path is taken
  // from the current directory) with the file and database name name.
  // compress is kept for the record codec; the openers pass false.
  ZrBdbDatabase(const ZrPath& envPath, const std::wstring& name, bool compress);
  ~ZrBdbDatabase() override;

  void open() override;
  void close() override;
  ZrDatabaseStatus sync() override;
  ZrDatabaseStatus drop() override;
  ZrDatabaseStatus truncate() override;
  ZrDatabaseStatus checkpoint() override;
  ZrDatabaseStatus hasRecord(const ZrPath& path, ZrTxn* txn) override;
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) override;
  using ZrDatabase::getRecord;
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) override;
  using ZrDatabase::saveRecord;
  ZrDatabaseStatus remove(const ZrPath& path, ZrTxn* txn) override;
  ZrDatabaseStatus executeQuery(ZrQuery* query, ZrDatabaseListener* listener) override;
  std::unique_ptr<ZrTxn> createTxn() override;

  const std::string& envPath() const { return m_envPath; }
  const std::string& name() const { return m_name; }

 private:
  friend class ZrBdbTxn;

  // A source of query candidates other than the primary scan (the secondary
  // indexes); asked in order, the first that accepts a query serves it.
  class QuerySource;

  void closeImpl();
  ZrDatabaseStatus checkpointImpl();
  void requireOpen() const;
  void requireClosed() const;
  // Db::get in the transaction, else from a snapshot; Berkeley DB's code.
  int readPrimary(DbTxn* dbTxn, Dbt* key, Dbt* data);
  ZrDatabaseStatus getRecordNoMutex(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn);
  ZrDatabaseStatus scanPrimary(ZrQuery* query, ZrDatabaseListener* listener, int64_t& read, int64_t& matched);
  static DbTxn* dbTxnOf(ZrTxn* txn);

  // Called by ZrBdbTxn with the write lock held.
  void startTxn(ZrBdbTxn& txn);
  void commitTxn(ZrBdbTxn& txn);
  void abortTxn(ZrBdbTxn& txn, bool throwing);
  void notifyAfterTxnCreated(ZrBdbTxn* txn);
  void notifyBeforeTxnDestroyed(ZrBdbTxn* txn);

  std::wstring self() const;

  ZrLogger* m_log;
  ZrLogger* m_perfLog;
  std::shared_mutex m_lock;
  std::string m_envPath;
  std::string m_name;
  ZrBdbEnv* m_env = nullptr;
  ZrBdbEnvHolder m_envHolder;
  Db* m_db = nullptr;
  std::vector<std::unique_ptr<QuerySource>> m_querySources;
  std::set<ZrBdbTxn*> m_txns;
  bool m_compress;
};
