#pragma once
// ZrSqliteConnection: one open SQLite handle on a database file, with the
// settings every connection uses (write-ahead log, synchronous = 1,
// case-sensitive LIKE, 4096-byte pages, 10000 cached pages, a busy handler
// that gives up after about 3.3 s) and a fixed set of statements prepared
// once and reused: the base table ZrBase (one row per record, keyed by its
// path, with the record checksum "zr_sum" of ZrSqliteRecordChecksum, which
// every write of the row sets and every read checks), the REPLACEs of the shredded tables, the deletes by base id and
// three named queries. Every value reaches SQLite as a bound parameter.
//
// Row operations answer ZrDatabaseStatus values: 0 success, 1 not found,
// 4 failure (including SQLite busy or locked). Other failures throw
// ZrSqliteException.
//
// Thread safety: none; one thread at a time uses a connection (its pool
// gives each connection to one holder), so the handle is opened without
// SQLite's own per-call mutex.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/zrdatabasestatus.h"

struct sqlite3;
struct sqlite3_stmt;
class ZrDataBlock;
class ZrPath;
class ZrRecord;
class ZrSqliteDbListener;
class ZrSqliteException;
class ZrSqliteStatement;
class ZrSqliteLogCheckpointer;
class ZrSqliteWriteStatement;

class ZrSqliteConnection {
 public:
  // The cached statements.
  enum Slot : int {
    kSelectId = 1,
    kInsertBase,
    kUpdateBase,
    kSelectData,
    kSelectIdData,
    kQueryFsInfo,
    kQueryQuotaPool,
    kQueryRootFolder,
    kReplaceFsInfo,
    kReplaceCollection,
    kReplacePermissionsSet,
    kReplaceFileGroup,
    kReplaceFileInfo,
    kReplaceDatastoreObject,
    kReplaceRefVectorMembership,
    kDeleteBase,
    kDeleteFsInfo,
    kUpsertBase,
    kUpdateBaseReturningId,
    kBegin,
    kCommit,
    kRollback,
    kSavepoint,
    kReleaseSavepoint,
    kRollbackToSavepoint,
  };
  static constexpr int kSlotCount = kRollbackToSavepoint;
  // Busy retries before a statement gives up, and the wait before each.
  static constexpr int kMaxBusyRetries = 10;
  // Prepared SELECTs of generated SQL kept for their next run.
  static constexpr size_t kCachedQueries = 16;
  // Prepared UPDATEs of a row's changed columns kept (one per table and
  // set of columns that changed together).
  static constexpr size_t kCachedRowUpdates = 32;
  static constexpr int kBusyWaitMillis = 300;
  // How a query checks its rows' bytes once their sums are compared: every
  // row validated whole, or only rows without a stored sum. A row with typed
  // rows whose sum matches holds the bytes a record's save wrote, packed
  // from a whole record, so a client's queries leave such rows to the sum
  // (a statement that may also give rows of bytes stored as no record,
  // ZrSqliteStatement::readsRecordRowsOnly, validates every row); a
  // server's (ZrDatabase::validateRecords) validate every row.
  enum class RowCheck { kValidateEvery, kValidateUnsummed };

  // The PRAGMA statements every connection runs as it opens, in order; a
  // benchmark's plain SQLite baseline runs them too, to compare on the same
  // settings.
  static std::vector<const char*> connectionPragmas();

  struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

  ZrSqliteConnection(int32_t openFlags, std::wstring name, std::wstring directory, std::wstring fileName);
  ZrSqliteConnection(const ZrSqliteConnection&) = delete;
  ZrSqliteConnection& operator=(const ZrSqliteConnection&) = delete;
  ~ZrSqliteConnection();

  // Makes the folder, opens the file and applies the settings. Throws
  // ZrSqliteException; a failure leaves no handle open.
  void open();
  // Before open: the connection's commits report the log's size to the
  // checkpointer, which runs the automatic checkpoints (the write pool's
  // connection). Without one SQLite checkpoints in the commit.
  void setLogCheckpointer(std::shared_ptr<ZrSqliteLogCheckpointer> checkpointer) {
    m_logCheckpointer = std::move(checkpointer);
  }
  bool isOpen() const { return m_db != nullptr; }
  const std::wstring& name() const { return m_name; }

  // The slot's statement, prepared on first use.
  sqlite3_stmt* initStmt(Slot slot, const char* sql);
  // The first statement of a UTF-8 text (empty when there is none); next
  // receives where the following statement begins.
  StmtHandle prepareMultiStmt(const char* sql, const char** next = nullptr);
  int stepStmt(sqlite3_stmt* stmt);
  // For statements that return no rows: 0, or 4 when busy or locked.
  ZrDatabaseStatus stepStmtNoRows(sqlite3_stmt* stmt);

  // Blobs and texts are copied by SQLite when bound.
  void bindBlobVar(sqlite3_stmt* stmt, const void* data, int length);
  void bindIntVar(sqlite3_stmt* stmt, int index, int32_t value);
  void bindIntVar(sqlite3_stmt* stmt, int index, int64_t value);
  void bindTextVar(sqlite3_stmt* stmt, int index, const std::string& utf8);
  // The column's bytes, valid until the statement steps or resets.
  void readBlobCol(sqlite3_stmt* stmt, int column, const void*& data, int& size);
  void readInt64Col(sqlite3_stmt* stmt, int64_t& value);
  ZrSqliteException lastSqliteErrorToEx() const;

  // The base table ZrBase. getRecord answers 5 (reported through
  // ZrDamagedRecords) for a row whose bytes fail their checksum or are no
  // bytes; getBaseTableIDAndRecord throws ZrRecordException for it, as for
  // bytes that are no record.
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block);
  ZrDatabaseStatus getBaseTableID(const ZrPath& path, int64_t& id);
  ZrDatabaseStatus getBaseTableIDAndRecord(const ZrPath& path, int64_t& id, ZrRecord& record);
  ZrDatabaseStatus saveRecord(const ZrDataBlock& block, const ZrPath& path, bool insert);
  // Updates the path's row when id is known (not -1), else inserts it and
  // returns the new row's id through id.
  ZrDatabaseStatus insertBaseTable(const ZrDataBlock& block, int64_t& id, const ZrPath& path);
  // Inserts the path's row or replaces its data, in one statement; id
  // receives the row's id either way.
  ZrDatabaseStatus upsertBaseTable(const ZrDataBlock& block, const ZrPath& path, int64_t& id);

  // Replaces the data of the path's row; id receives the row's id. 1 when
  // there is no such row (nothing written).
  ZrDatabaseStatus updateBaseTable(const ZrDataBlock& block, const ZrPath& path, int64_t& id);
  // Runs an UPDATE of one row of a shredded table whose parameters are the
  // base id (?1) and then the integer values, prepared once per text and
  // kept as the queries are; changed receives the number of rows changed.
  ZrDatabaseStatus updateColumns(const std::string& sql, int64_t id, const std::vector<int64_t>& values, int& changed);

  // Runs a script of statements (DDL); 0 or the first failing status.
  ZrDatabaseStatus executeStatements(const std::string& sql);
  // Runs the shredded-table changes of a record in order; stops at the first
  // failure.
  ZrDatabaseStatus executeWriteStatements(const std::vector<std::unique_ptr<ZrSqliteWriteStatement>>& statements);
  // Runs a SELECT of data and hands each row's record to the listener until
  // it has enough. A SELECT of data, ZrBase.p and ZrBase.zr_sum (as the
  // generated ones are) has each row checked against its checksum; a row's
  // bytes are then validated whole as check says (every row of a SELECT
  // without the sum). A damaged row is reported through ZrDamagedRecords
  // (with its path, selected or found by its bytes) and left out, and the
  // run then answers DBS_DAMAGED.
  ZrDatabaseStatus executeQuery(const ZrSqliteStatement& statement, ZrSqliteDbListener& listener,
                                RowCheck check = RowCheck::kValidateEvery);
  // Runs the SELECTs of several tests of one query side by side, each made
  // with its order value and row id (ZrSqliteQueryGenerator::
  // selectOrderValue) and ordered by them, and hands out their rows merged
  // in that order, the least (order value, row id) of all first (greatest
  // value first when not ascending; texts compare byte by byte, as SQLite
  // orders them), each to the listener of its statement, until the
  // listeners (which share their count) have enough. Rows are checked as
  // by executeQuery.
  ZrDatabaseStatus executeMergedQuery(const std::vector<ZrSqliteStatement>& statements,
                                      const std::vector<ZrSqliteDbListener*>& listeners, bool ascending,
                                      RowCheck check = RowCheck::kValidateEvery);
  // The database file, for log lines.
  std::wstring storeName() const;

  // A full WAL checkpoint.
  ZrDatabaseStatus checkpoint();
  // The bytes its page cache holds; 0 while closed.
  int64_t cacheBytes() const;
  // Drops the pages of its cache that no statement holds, so that their
  // memory goes back to the heap (the next read takes them from the file
  // again); the cache's size limit stays. The bytes the cache held less.
  int64_t releaseCacheMemory();
  ZrDatabaseStatus beginTransaction();
  // A commit that fails leaves no transaction open: what SQLite did not
  // roll back itself is rolled back.
  ZrDatabaseStatus commitTransaction();
  ZrDatabaseStatus rollbackTransaction();
  // A mark inside the open transaction. Rolling back to it undoes what was
  // written since and keeps what was written before; releasing it keeps
  // both. Either ends the mark; marks do not nest.
  ZrDatabaseStatus beginSavepoint();
  ZrDatabaseStatus releaseSavepoint();
  ZrDatabaseStatus rollbackToSavepoint();

  // SQLite's busy handler: waits and retries (1) up to kMaxBusyRetries + 1
  // times, then gives up (0). connectionName is a std::wstring or null.
  static int busyCallback(void* connectionName, int count);
  // A sqlite3_exec row callback that keeps the row's first column as text
  // in the std::string at out (the journal mode a pragma answers).
  static int firstColumnRow(void* out, int columns, char** values, char** names);

  // The prepared statement of the SQL text, taken out of the cache (so
  // that no other run steps it meanwhile; its entry stays, empty, with
  // the text) or prepared anew; null when the text holds no statement.
  // Throws on a failing preparation.
  StmtHandle takeQuery(const std::string& sql);
  // Resets the statement and keeps it for the next run of its text, the
  // one used last first, dropping the one used longest ago beyond
  // kCachedQueries.
  void keepQuery(const std::string& sql, StmtHandle stmt);

 private:
  // Binds the path's key, the data and their checksum to a statement that
  // writes one row of the base table and gives its id back; 1 when it
  // gave no row.
  ZrDatabaseStatus writeBaseRowReturningId(sqlite3_stmt* stmt, const ZrDataBlock& block, const ZrPath& path,
                                           int64_t& id);
  struct DbCloser {
    void operator()(sqlite3* db) const;
  };
  // SQLite's log hook: after each commit, with the log's frames.
  static int logHook(void* connection, sqlite3* db, const char* dbName, int frames);

  ZrDatabaseStatus runCached(Slot slot, const char* sql);
  // Runs the slot's SELECT for path: onRow reads the row (0), or not found
  // (1), or busy (4); other errors throw.
  ZrDatabaseStatus lookupByPath(Slot slot, const char* sql, const ZrPath& path,
                                const std::function<void(sqlite3_stmt*)>& onRow);
  ZrDatabaseStatus stepNoRowsLogged(sqlite3_stmt* stmt, const std::string& sql);
  // The path of the base row holding exactly these bytes; empty when none.
  ZrPath pathOfData(const void* data, int size);
  ZrDatabaseStatus bindReplace(sqlite3_stmt* stmt, const char* kinds, const ZrSqliteWriteStatement& statement);
  // Binds value (an index into the statement's values) to parameter
  // value + 1 as kind says (L, I or T).
  void bindReplaceValue(sqlite3_stmt* stmt, char kind, const ZrSqliteWriteStatement& statement, size_t value);
  // Runs sql, the UPDATE of some columns of the statement's row, with the
  // values it names bound; updated is set when it changed the row (false:
  // no row has the key).
  ZrDatabaseStatus updateRowColumns(const std::string& sql, const char* kinds, const ZrSqliteWriteStatement& statement,
                                    bool& updated);
  [[noreturn]] void throwLastError() const;
  // The statement to step for a query, bound: its prepared named statement
  // or one prepared into oneOff; null (logged) when the SQL holds none.
  sqlite3_stmt* prepareQuery(const ZrSqliteStatement& statement, StmtHandle& oneOff);
  // The current row's record; null for a damaged row (reported, and
  // damaged set).
  std::unique_ptr<ZrRecord> readQueryRow(sqlite3_stmt* stmt, RowCheck check, bool& damaged);
  // One step of a query: SQLITE_ROW, SQLITE_DONE or a busy code (the
  // listener told); throws on any other failure.
  int stepQuery(sqlite3_stmt* stmt, ZrSqliteDbListener& listener);

  std::unique_ptr<sqlite3, DbCloser> m_db;
  std::array<StmtHandle, kSlotCount> m_slots;
  std::list<std::pair<std::string, StmtHandle>> m_queries;
  // The prepared UPDATEs of changed columns, by their text; dropped all
  // at once past kCachedRowUpdates.
  std::unordered_map<std::string, StmtHandle> m_rowUpdates;
  std::wstring m_fileName;
  std::wstring m_directory;
  int32_t m_openFlags;
  std::wstring m_name;
  std::shared_ptr<ZrSqliteLogCheckpointer> m_logCheckpointer;
};
