#pragma once
// ZrSqliteDatabase: the SQLite back end of ZrDatabase. Every record is
// stored twice in one file ("default_db.sqlite" unless configured
// otherwise): whole, as a row of the base table ZrBase keyed by its path,
// and shredded, as rows of the per-type tables its record schemas mark, so
// that a query runs as SQL against the typed rows (ZrSqliteQueryGenerator)
// and only the records the SQL returns are decoded and tested.
//
// Connections come from two pools over the file: "write" with one
// connection and "read" with up to 50. A started ZrSqliteTxn holds the write
// connection until it is destroyed, so writers follow one another; a second
// transaction's start waits until the first is gone. Reads without a
// transaction run on read connections and see the last committed state
// (write-ahead log); reads given a transaction use its connection and see
// its writes. A write given no transaction takes the write connection for
// the call and commits on its own, base row and typed rows together.
//
// Statuses: 0 success, 1 not found, 2 not open (for drop: open), 4 failure,
// 5 damaged. Every operation that runs SQL logs an exception and answers 4.
// Reads validate every record whole; a stored record that is not valid,
// whose bytes do not match the checksum kept beside them in ZrBase
// (ZrSqliteRecordChecksum, written with every base row), or a read SQLite
// reports as corruption, is reported through ZrDamagedRecords and answers 5
// (a query delivers the records that are whole first). open gives a file
// made before the checksums their column; its rows read as before and get
// a checksum when written again. It also gives a file whose shredded tables
// lack columns of the schemas those columns, filled from the records
// (ZrSqliteColumnUpgrade), or leaves it as it was.
//
// Thread safety: any thread may call; the database locks for itself
// (hasInternalLocking answers true). An open-state lock keeps open, close,
// drop and destruction exclusive against everything else. A thread that
// holds a started transaction must pass it to its writes: a write without
// one would wait for the write connection the thread itself holds.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "platform/zrmutex.h"
#include "util/zrpath.h"

class ZrLogger;
class ZrRecordSchemaSet;
class ZrSqliteConnection;
class ZrSqliteLogCheckpointer;
class ZrSqlitePoolManager;
class ZrSqliteStatement;
class ZrSqliteTxn;

class ZrSqliteDatabase : public ZrDatabase {
 public:
  // The file name every opener gives its database.
  static constexpr wchar_t kDefaultFileName[] = L"default_db.sqlite";
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE.
  static constexpr int32_t kDefaultOpenFlags = 6;

  // A closed database of the file fileName in directory (a relative
  // directory is taken from the current one). schemas drives the typed
  // tables, shredding and queries.
  ZrSqliteDatabase(const ZrPath& directory, std::shared_ptr<const ZrRecordSchemaSet> schemas,
                   std::wstring fileName = kDefaultFileName, int32_t openFlags = kDefaultOpenFlags);
  ~ZrSqliteDatabase() override;

  // Creates the pools and the tables; a second open logs and changes
  // nothing. A file that cannot be opened shows as status 4 of each
  // operation later.
  void open() override;
  // Rolls back and detaches the started transactions, drops the pools.
  void close() override;
  ZrDatabaseStatus sync() override;
  // Removes the file with its "-wal" and "-shm" companions; 2 while open.
  // Throws ZrSqliteException when a file exists and cannot be removed.
  ZrDatabaseStatus drop() override;
  // Removes every record from every table, in one transaction.
  ZrDatabaseStatus truncate() override;
  // A full WAL checkpoint on the write connection.
  ZrDatabaseStatus checkpoint() override;
  // The page caches of the connections no call holds; 0 while closed.
  int64_t releaseMemory() override;
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) override;
  using ZrDatabase::getRecord;
  // Replaces what the path holds. Bytes that form a record are shredded
  // like the record form; other bytes are kept in the base row only.
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) override;
  // updateRecord without a previous version.
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn) override;
  // The base row and the typed rows; previous names typed rows to drop
  // (map entries the new version no longer has).
  ZrDatabaseStatus updateRecord(const ZrPath& path, const ZrRecord* previous, const ZrRecord& record,
                                ZrTxn* txn) override;
  // The base row's bytes and, of the named fields, the columns that hold
  // them: one UPDATE per table, prepared once per connection. A field kept
  // in a map or sub-record table, a datastore object, or a typed row that
  // is not there, takes the whole updateRecord instead.
  ZrDatabaseStatus updateRecordFields(const ZrPath& path, const ZrRecord& record,
                                      const std::vector<std::string>& fields, ZrTxn* txn) override;
  ZrDatabaseStatus remove(const ZrPath& path, ZrTxn* txn) override;
  // One SELECT per test specification (one without any). Each matching
  // record is delivered once, and paging and max_res count over all runs.
  // With max_res set and every test ordered alike on one field, the SELECTs
  // run side by side and their rows are merged in that order, so the
  // records delivered are the first of the order over all tests.
  ZrDatabaseStatus executeQuery(ZrQuery* query, ZrDatabaseListener* listener) override;
  // A field shredded into a column of a record table (not of a datastore
  // object, whose queries are also held to a path) is looked up by one
  // SELECT on the column, prepared once per connection; each record it
  // returns is tested in memory as the query would test it (type, not
  // deleted, the field's value), so a stale typed row answers for nothing.
  // The listener's query argument is then null. Other fields run the query.
  ZrDatabaseStatus getRecordsByField(const ZrObjectType& type, const std::string& field, const ZrValue& value,
                                     ZrDatabaseListener& listener) override;
  std::unique_ptr<ZrTxn> createTxn() override;
  bool hasInternalLocking() override { return true; }

  const ZrPath& directory() const { return m_directory; }
  const std::wstring& fileName() const { return m_fileName; }
  // The database file's full name.
  std::string filePath() const;
  // filePath, for log lines.
  std::wstring storeName() const override;
  // A ZrSqliteFileCheck of the file in its directory.
  std::unique_ptr<ZrDatabaseFileCheck> makeFileCheck() const override;
  // "*ZrSqliteDatabase(this=..., path=...)" for log lines.
  std::wstring description() const;

 private:
  friend class ZrSqliteTxn;

  ZrDatabaseStatus createAllTables();
  // Gives a ZrBase made by older code its checksum column, and every file
  // the trigger that clears a sum older code leaves stale.
  ZrDatabaseStatus addRecordChecksums(ZrSqliteConnection& connection);
  void closeLocked() ZR_REQUIRES(m_openLock);
  // The connection of txn, or null (logged) when it has none.
  ZrSqliteConnection* txnConnection(ZrTxn* txn, const wchar_t* operation) const;
  // Runs write on the transaction's connection, or on the write connection
  // inside a transaction of its own when txn is null.
  template <class Write>
  ZrDatabaseStatus runWrite(ZrTxn* txn, const wchar_t* operation, Write&& write);
  ZrDatabaseStatus updateOn(ZrSqliteConnection& connection, const ZrPath& path, const ZrRecord* previous,
                            const ZrRecord& record);
  ZrDatabaseStatus removeOn(ZrSqliteConnection& connection, const ZrPath& path);
  // Removes, whole, the records other than the one at path that hold a
  // value of one of record's unique indexes; previous is the record stored
  // at path, or null.
  ZrDatabaseStatus removeUniqueValueHolders(ZrSqliteConnection& connection, const ZrPath& path,
                                            const ZrRecord* previous, const ZrRecord& record);
  ZrDatabaseStatus saveBlockOn(ZrSqliteConnection& connection, const ZrPath& path, const ZrDataBlock& block);
  // How getRecordsByField looks up a type's field, the same every time:
  // kept per type path and field once worked out, never changed or dropped.
  struct FieldLookupPlan {
    bool exact = false;      // a column answers for the field exactly
    uint8_t columnType = 0;  // the field's kind (ZrFieldSchema::type)
    std::string sql;         // the SELECT, its value as ?1
  };
  FieldLookupPlan planFieldLookup(const ZrObjectType& type, const std::string& field) const;
  const FieldLookupPlan& fieldLookupPlan(const ZrObjectType& type, const std::string& field) const;
  // The key of a kept plan, and the view of one a look-up finds it by.
  struct FieldLookupKey {
    std::wstring typePath;
    std::string field;
  };
  struct FieldLookupKeyView {
    std::wstring_view typePath;
    std::string_view field;
  };
  struct FieldLookupKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const int types = std::wstring_view(a.typePath).compare(b.typePath);
      return types != 0 ? types < 0 : std::string_view(a.field) < std::string_view(b.field);
    }
  };
  // What updateRecordFields writes for a type and a list of fields: the
  // UPDATE of each table with a column among them, and the fields bound to
  // each (as 64-bit integers, in order).
  struct ColumnUpdatePlan {
    bool exact = false;  // every field is in a plain integer column or in the bytes only
    struct Table {
      std::string sql;  // the UPDATE, the base id as ?1
      std::vector<std::string> fields;
      std::vector<uint8_t> columnTypes;
    };
    std::vector<Table> tables;
  };
  ColumnUpdatePlan planColumnUpdate(const ZrObjectType& type, const std::vector<std::string>& fields) const;
  const ColumnUpdatePlan& columnUpdatePlan(const ZrObjectType& type, const std::vector<std::string>& fields) const;

  // Called by ZrSqliteTxn.
  ZrDatabaseStatus startTxn(ZrSqliteTxn& txn);
  ZrDatabaseStatus commitTxn(ZrSqliteTxn& txn);
  ZrDatabaseStatus abortTxn(ZrSqliteTxn& txn);
  void notifyTxnDestroyed(ZrSqliteTxn& txn);

  ZrLogger* m_log;
  ZrPath m_directory;
  std::shared_ptr<const ZrRecordSchemaSet> m_schemas;
  std::wstring m_fileName;
  // Guards the counter and the registry.
  ZrMutex m_registryMutex;
  // Writers (open, close, drop, destruction) exclude everything else.
  ZrSharedMutex m_openLock;
  int32_t m_openFlags;
  std::shared_ptr<ZrSqlitePoolManager> m_readPool;
  std::shared_ptr<ZrSqlitePoolManager> m_writePool;
  // Runs the write connection's automatic checkpoints while open.
  std::shared_ptr<ZrSqliteLogCheckpointer> m_logCheckpointer;
  uint32_t m_txnCounter ZR_GUARDED_BY(m_registryMutex) = 0;
  std::map<uint32_t, ZrSqliteTxn*> m_txns ZR_GUARDED_BY(m_registryMutex);
  // Guards the plans of the look-ups by field.
  mutable ZrMutex m_fieldLookupMutex;
  mutable std::map<FieldLookupKey, std::unique_ptr<const FieldLookupPlan>, FieldLookupKeyLess> m_fieldLookups
      ZR_GUARDED_BY(m_fieldLookupMutex);
  // The plans of updateRecordFields by type path and fields, under the same
  // mutex; a plan, once made, is never changed or dropped.
  mutable std::map<std::pair<std::wstring, std::vector<std::string>>, std::unique_ptr<const ColumnUpdatePlan>>
      m_columnUpdates ZR_GUARDED_BY(m_fieldLookupMutex);
};
