#include "sqlite/zrsqliteconnection.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "buf/zrdatablock.h"
#include "db/zrdamagedrecords.h"
#include "exception/zrexception.h"
#include "fs/zrfileop.h"
#include "log/zrlog.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "sqlite/zrsqlitedblistener.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqlitelogcheckpointer.h"
#include "sqlite/zrsqliteprocess.h"
#include "sqlite/zrsqliterecordchecksum.h"
#include "sqlite/zrsqlitestatement.h"
#include "sqlite/zrsqlitewritestatement.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "util/zrsystemtext.h"

namespace {

ZrLogger* const s_log = zrGetLogger(L"datastore.sqlite.connection");

constexpr int kMkdirExists = 17;
// Each connection's lookaside: slots of this many bytes, this many of them.
constexpr int kLookasideSlotSize = 1200;
constexpr int kLookasideSlots = 512;
constexpr int kDataColumn = 0;
// A query's columns after the data, when it selects them: the row's path and
// its record checksum.
constexpr int kQueryPathColumn = 1;
constexpr int kQuerySumColumn = 2;
constexpr int kQueryCheckedColumns = 3;
// The columns a SELECT made for a merged run adds: its order value and the
// row id.
constexpr int kQueryOrderColumn = 3;
constexpr int kQueryRowIdColumn = 4;
// The record checksum after the data of kSelectDataSql.
constexpr int kSelectSumColumn = 1;
// The columns of kSelectIdDataSql.
constexpr int kIdDataBlobColumn = 1;
constexpr int kIdDataSumColumn = 2;
// The blob and checksum parameters of the base-table insert and update.
constexpr int kBlobParameter = 2;
constexpr int kSumParameter = 3;

constexpr const char* kSelectIdSql = "SELECT id FROM ZrBase WHERE P = ?1;";
constexpr const char* kInsertBaseSql = "INSERT INTO ZrBase (p, data, zr_sum) VALUES (?1, ?2, ?3);";
constexpr const char* kUpdateBaseSql = "UPDATE ZrBase SET data = ?2, zr_sum = ?3 WHERE p = ?1;";
constexpr const char* kSelectDataSql = "SELECT data, zr_sum FROM ZrBase WHERE p = ?1;";
constexpr const char* kSelectIdDataSql = "SELECT id, data, zr_sum FROM ZrBase WHERE p = ?1;";
constexpr const char* kUpdateBaseReturningIdSql = "UPDATE ZrBase SET data = ?2, zr_sum = ?3 WHERE p = ?1 RETURNING id;";
constexpr const char* kDeleteBaseSql = "DELETE FROM `ZrBase` WHERE id = ?1;";
constexpr const char* kDeleteFsInfoSql = "DELETE FROM `ZrFsInfo` WHERE id = ?1;";
constexpr const char* kUpsertBaseSql =
    "INSERT INTO ZrBase (p, data, zr_sum) VALUES (?1, ?2, ?3) ON CONFLICT(p) DO UPDATE SET data = excluded.data, "
    "zr_sum = excluded.zr_sum RETURNING id;";

// The REPLACE of each shredded table and how its values are bound, one
// letter per parameter: L 64-bit integer, I 32-bit integer, T text.
struct ReplaceTable {
  const wchar_t* table;
  ZrSqliteConnection::Slot slot;
  const char* sql;
  const char* kinds;
};

constexpr ReplaceTable kReplaceTables[] = {
    {L"ZrFsInfo", ZrSqliteConnection::kReplaceFsInfo,
     "REPLACE INTO `ZrFsInfo` (id, dsid, fs_id, reco_chid) VALUES (?1, ?2, ?3, ?4);", "LTLL"},
    {L"ZrCollection", ZrSqliteConnection::kReplaceCollection,
     "REPLACE INTO `ZrCollection` (id, bucket_id) VALUES (?1, ?2);", "LL"},
    {L"ZrPermissionsSet", ZrSqliteConnection::kReplacePermissionsSet,
     "REPLACE INTO `ZrPermissionsSet` (id, bucket_id, field_context, field_name) VALUES (?1, ?2, ?3, ?4);", "LLTT"},
    {L"ZrFileGroup", ZrSqliteConnection::kReplaceFileGroup,
     "REPLACE INTO `ZrFileGroup` (id, bucket_id, mon_tmp, over_quota, shrf_over_quota) VALUES (?1, ?2, ?3, ?4, ?5);",
     "LLIII"},
    {L"ZrFileInfo", ZrSqliteConnection::kReplaceFileInfo,
     "REPLACE INTO `ZrFileInfo` (id, bucket_id, field_context, field_name, download_requested, have_local_copy, "
     "locked_by_user, present_on_server, res_dl_requested, source_dsid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
     "?10);",
     "LLTTIIIIIT"},
    {L"ZrDatastoreObject", ZrSqliteConnection::kReplaceDatastoreObject,
     "REPLACE INTO `ZrDatastoreObject` (id, bucket_id, typename, ch, clch, d, dn, f, fs) VALUES (?1, ?2, ?3, ?4, ?5, "
     "?6, ?7, ?8, ?9);",
     "LLTLLITII"},
    {L"ZrRefVectorMembership", ZrSqliteConnection::kReplaceRefVectorMembership,
     "REPLACE INTO `ZrRefVectorMembership` (id, bucket_id, field_context, field_name, orphan, rm, vn, vp) VALUES "
     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);",
     "LLTTIITT"},
};

// The columns of each table's REPLACE, in the order of its values.
const std::vector<std::string>& replaceColumns(const ReplaceTable& table) {
  static const auto* const columns = [] {
    auto* all = new std::vector<std::vector<std::string>>();
    for (const ReplaceTable& each : kReplaceTables) {
      const std::string sql = each.sql;
      const size_t open = sql.find('(');
      const size_t close = sql.find(')', open);
      std::vector<std::string> names;
      size_t start = open + 1;
      while (start < close) {
        size_t end = sql.find(',', start);
        if (end == std::string::npos || end > close) end = close;
        std::string name = sql.substr(start, end - start);
        name.erase(0, name.find_first_not_of(' '));
        names.push_back(name);
        start = end + 1;
      }
      all->push_back(std::move(names));
    }
    return all;
  }();
  return (*columns)[static_cast<size_t>(&table - kReplaceTables)];
}

// The columns that name a shredded row: its base id and, in a table of
// sub-records, its place in the record.
bool isRowKeyColumn(const std::string& column) {
  return column == "id" || column == "field_context" || column == "field_name";
}

// The UPDATE of the changed values' columns of one row, its key bound to
// the same parameters as in the table's REPLACE; REPLACE's answer to a
// conflicting row of another unique index stays ("OR REPLACE"). Empty when
// a changed value is out of range or part of the key.
std::string rowUpdateSql(const ReplaceTable& table, const std::vector<size_t>& changed) {
  const std::vector<std::string>& columns = replaceColumns(table);
  std::string set;
  for (const size_t index : changed) {
    if (index >= columns.size() || isRowKeyColumn(columns[index])) return std::string();
    if (!set.empty()) set += ", ";
    set += "`" + columns[index] + "` = ?" + std::to_string(index + 1);
  }
  std::string where;
  for (size_t index = 0; index < columns.size(); ++index) {
    if (!isRowKeyColumn(columns[index])) continue;
    if (!where.empty()) where += " AND ";
    where += columns[index] + " = ?" + std::to_string(index + 1);
  }
  if (set.empty() || where.empty()) return std::string();
  return "UPDATE OR REPLACE `" + zr::wstringToUtf8String(table.table) + "` SET " + set + " WHERE " + where + ";";
}

// The named queries with a cached statement of one parameter.
struct NamedQuery {
  const wchar_t* name;
  ZrSqliteConnection::Slot slot;
  const char* sql;
  bool integer;
};

constexpr NamedQuery kNamedQueries[] = {
    {L"getFsInfo", ZrSqliteConnection::kQueryFsInfo,
     "SELECT /* getFsInfo */ data, ZrBase.p, ZrBase.zr_sum FROM 'ZrBase', 'ZrFsInfo' "
     "WHERE 'ZrBase'.'id' = 'ZrFsInfo'.'id' AND  ('ZrFsInfo'.'dsid' = ?1);",
     false},
    {L"quotapool", ZrSqliteConnection::kQueryQuotaPool,
     "SELECT /* quotapool */ data, ZrBase.p, ZrBase.zr_sum FROM 'ZrBase', 'ZrDatastoreObject' WHERE 'ZrBase'.'id' = "
     "'ZrDatastoreObject'.'id'  AND ('ZrDatastoreObject'.'bucket_id' = ?1) AND ('ZrDatastoreObject'.'typename' LIKE "
     "'ZrCollection.ZrQuotaPool.%') AND ('ZrDatastoreObject'.'d' = 0);",
     true},
    {L"QZrRootFolderQuery", ZrSqliteConnection::kQueryRootFolder,
     "SELECT /* QZrRootFolderQuery */ data, ZrBase.p, ZrBase.zr_sum FROM 'ZrBase', 'ZrDatastoreObject' "
     "WHERE 'ZrBase'.'id' = 'ZrDatastoreObject'.'id'  AND ('ZrDatastoreObject'.'bucket_id' = ?1) AND "
     "('ZrDatastoreObject'.'typename' LIKE "
     "'ZrCollection.ZrFolder.ZrRootFolder.%') AND ('ZrDatastoreObject'.'d' = 0);",
     true},
};

struct Pragma {
  const char* sql;
  const wchar_t* failure;
  bool reportText;
};

constexpr Pragma kPragmas[] = {
    {"PRAGMA main.locking_mode=NORMAL;", L" Error set locking_mode ... rc = ", true},
    {"PRAGMA journal_mode = WAL;", L" Error set journal_mode = WAL ... rc = ", true},
    {"PRAGMA synchronous = 1;", L" Error set synchronous ... rc = ", true},
    {"PRAGMA case_sensitive_like = 1;", L" Error set case_sensitive_like ... rc = ", true},
    {"PRAGMA page_size = 4096;", L" Error set page_size ... rc = ", false},
    {"PRAGMA cache_size = 10000;", L" Error set cache_size ... rc = ", false},
};
constexpr size_t kJournalModePragma = 1;

// A number the way the write statements carry it; a text without one is 0.
int64_t parseInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

bool isBusy(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

void resetSqliteStmtNoGuard(sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  ZR_LOG(s_log, ZR_LOG_DEBUG2, L"::resetSqliteStmtNoGuard");
  sqlite3_clear_bindings(stmt);
  if (sqlite3_reset(stmt) == SQLITE_LOCKED) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR, L"resetSqliteStmtNoGuard: unable to reset db because it's locked");
  }
}

// Resets a cached statement on every way out of its use.
class ResetGuard {
 public:
  explicit ResetGuard(sqlite3_stmt* stmt) : m_stmt(stmt) {}
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;
  ~ResetGuard() { resetSqliteStmtNoGuard(m_stmt); }

 private:
  sqlite3_stmt* m_stmt;
};

std::string utf8Path(const ZrPath& path) { return zr::wstringToUtf8String(path.getPath()); }

// A text column's bytes, SQLite's until the statement steps again; empty
// for NULL.
std::string_view columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text != nullptr ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
                         : std::string_view();
}

std::wstring errorText(sqlite3* db) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return zr::fromNarrow(text != nullptr ? text : "");
}

// The exception for the handle's last error.
ZrSqliteException errorOf(sqlite3* db) {
  if (db == nullptr) {
    ZR_LOG(s_log, ZR_LOG_DEBUG2, L" .lastSqliteErrorToEx: db is closed");
    return ZrSqliteException(L"sqlite database error occurred.", 0);
  }
  const auto* units = static_cast<const char16_t*>(sqlite3_errmsg16(db));
  return ZrSqliteException(units != nullptr ? zr::fromUtf16(units) : std::wstring(), sqlite3_errcode(db));
}

constexpr wchar_t kSumMismatch[] = L"the record checksum does not match the stored bytes";
constexpr wchar_t kNotBytes[] = L"the stored record is not a byte string";

// A row the sum vouches for is one a record's save wrote: a statement that
// may give rows of other bytes has every row validated.
ZrSqliteConnection::RowCheck rowCheckFor(const ZrSqliteStatement& statement, ZrSqliteConnection::RowCheck check) {
  return statement.readsRecordRowsOnly() ? check : ZrSqliteConnection::RowCheck::kValidateEvery;
}

// How the row's stored sum in sumColumn compares with the bytes read for
// key.
ZrSqliteRecordChecksum::Verdict sumVerdict(sqlite3_stmt* stmt, int sumColumn, std::string_view key, const void* data,
                                           int size) {
  const int type = sqlite3_column_type(stmt, sumColumn);
  const int64_t stored = type == SQLITE_INTEGER ? sqlite3_column_int64(stmt, sumColumn) : 0;
  return ZrSqliteRecordChecksum::check(type, stored, key, data, static_cast<size_t>(size));
}

// Whether the row's stored sum allows the bytes read for key (a row without
// a sum allows any).
bool sumAllows(sqlite3_stmt* stmt, int sumColumn, std::string_view key, const void* data, int size) {
  return sumVerdict(stmt, sumColumn, key, data, size) != ZrSqliteRecordChecksum::Verdict::kMismatch;
}

}  // namespace

void ZrSqliteConnection::StmtFinalizer::operator()(sqlite3_stmt* stmt) const {
  ZR_LOG(s_log, ZR_LOG_DEBUG2, L"::finalizeSqliteStmtNoGuard");
  sqlite3_finalize(stmt);
}

void ZrSqliteConnection::DbCloser::operator()(sqlite3* db) const {
  ZR_LOG(s_log, ZR_LOG_DEBUG2, L"::closeSqliteDbNoGuard");
  sqlite3_close(db);
}

std::vector<const char*> ZrSqliteConnection::connectionPragmas() {
  std::vector<const char*> statements;
  for (const Pragma& pragma : kPragmas) statements.push_back(pragma.sql);
  return statements;
}

ZrSqliteConnection::ZrSqliteConnection(int32_t openFlags, std::wstring name, std::wstring directory,
                                       std::wstring fileName)
    : m_fileName(std::move(fileName)),
      m_directory(std::move(directory)),
      m_openFlags(openFlags),
      m_name(std::move(name)) {}

ZrSqliteConnection::~ZrSqliteConnection() {
  // The statements go before the handle, the last slot first.
  m_queries.clear();
  m_rowUpdates.clear();
  for (auto it = m_slots.rbegin(); it != m_slots.rend(); ++it) it->reset();
  m_db.reset();
}

int ZrSqliteConnection::firstColumnRow(void* out, int columns, char** values, char** /*names*/) {
  if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
  return 0;
}

int ZrSqliteConnection::busyCallback(void* connectionName, int count) {
  if (connectionName != nullptr) {
    ZR_LOG(s_log, ZR_LOG_DEBUG2,
           L"callback == incr = " << count << L" conn = " << *static_cast<const std::wstring*>(connectionName));
  } else {
    ZR_LOG(s_log, ZR_LOG_DEBUG2, L"callback ## incr = " << count);
  }
  if (count > kMaxBusyRetries) return 0;
  ZrClock& clock = ZrClock::current();
  clock.sleepUntil(clock.now() + std::chrono::milliseconds(kBusyWaitMillis));
  return 1;
}

void ZrSqliteConnection::open() {
  const int made = ZrFileOp::mkdir(m_directory, true);
  if (made != 0 && made != kMkdirExists) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR, this << L" failed in mkdir  ... " << made << L" " << zr::systemErrorText(made));
    throw ZrSqliteException(L"Failed in creating db directory ... " + m_directory, made);
  }

  const std::string file = zr::toSystemPath(m_directory + L"/" + m_fileName);
  ZrSqliteProcess::configure();
  sqlite3* raw = nullptr;
  // One holder at a time uses a connection (its pool's rule), so SQLite's
  // own mutex around every call on the handle guards nothing.
  const int rc = sqlite3_open_v2(file.c_str(), &raw, m_openFlags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Closed on every failure below; kept only when all settings took.
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK || !db) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR, this << L" sqlite3_open_v2 failed ... " << errorText(db.get()));
    throw errorOf(db.get());
  }

  // A larger lookaside serves the statements' small allocations from the
  // connection's own slots instead of the heap.
  if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_LOOKASIDE, nullptr, kLookasideSlotSize, kLookasideSlots) !=
      SQLITE_OK) {
    ZR_LOG(s_log, ZR_LOG_INFO, this << L" lookaside kept its default size");
  }

  const int busy = sqlite3_busy_handler(db.get(), &ZrSqliteConnection::busyCallback, &m_name);
  if (busy != SQLITE_OK) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR, this << L" Error set busy_handler ... rc = " << busy);
    throw errorOf(db.get());
  }

  for (size_t i = 0; i < std::size(kPragmas); ++i) {
    const Pragma& pragma = kPragmas[i];
    std::string mode;
    char* error = nullptr;
    const bool journal = i == kJournalModePragma;
    const int result = sqlite3_exec(db.get(), pragma.sql, journal ? &ZrSqliteConnection::firstColumnRow : nullptr,
                                    journal ? &mode : nullptr, pragma.reportText ? &error : nullptr);
    if (result != SQLITE_OK) {
      ZR_LOG_LOC(s_log, ZR_LOG_ERROR, this << pragma.failure << result);
      if (error != nullptr) {
        ZR_LOG_LOC(s_log, ZR_LOG_ERROR, L"SQL error:  " << zr::fromNarrow(error));
        sqlite3_free(error);
      }
      // Logged above with the pragma that failed.
      throw errorOf(db.get());
    }
    sqlite3_free(error);
    // SQLite answers the mode it kept; a file that cannot use the log (an
    // in-memory database, a file system without shared memory) stays in
    // another mode, which the checkpoints and readers rely on not to happen.
    if (journal && sqlite3_stricmp(mode.c_str(), "wal") != 0) {
      ZR_LOG_LOC(s_log, ZR_LOG_ERROR, this << pragma.failure << result << L" journal_mode=" << zr::fromNarrow(mode));
      throw ZrSqliteException(L"write-ahead log refused, journal_mode=" + zr::fromNarrow(mode), 0);
    }
  }
  // The checkpointer's hook takes the place of SQLite's automatic
  // checkpoint (itself a log hook).
  if (m_logCheckpointer) sqlite3_wal_hook(db.get(), &ZrSqliteConnection::logHook, this);
  m_db = std::move(db);
}

int ZrSqliteConnection::logHook(void* connection, sqlite3* db, const char* dbName, int frames) {
  auto* self = static_cast<ZrSqliteConnection*>(connection);
  if (self->m_logCheckpointer->onCommit(frames)) {
    // What SQLite's own hook does: a passive checkpoint; the commit has
    // succeeded whatever it answers.
    (void)sqlite3_wal_checkpoint_v2(db, dbName, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

sqlite3_stmt* ZrSqliteConnection::initStmt(Slot slot, const char* sql) {
  StmtHandle& handle = m_slots[slot - 1];
  if (!handle) {
    ZR_LOG(s_log, ZR_LOG_DEBUG2, this << L" .initStmt: sql = " << zr::fromNarrow(sql));
    handle = prepareMultiStmt(sql);
    if (!handle) ZR_THROW(s_log, ZrSqliteException(L"no statement in cached SQL", 0));
  }
  return handle.get();
}

ZrSqliteConnection::StmtHandle ZrSqliteConnection::prepareMultiStmt(const char* sql, const char** next) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(m_db.get(), sql, static_cast<int>(std::strlen(sql)), &stmt, &tail);
  StmtHandle handle(stmt);
  if (rc != SQLITE_OK) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR, this << L" .prepareMultiStmt: szSql=" << zr::fromNarrow(sql));
    throwLastError();
  }
  if (next != nullptr) *next = tail;
  return handle;
}

int ZrSqliteConnection::stepStmt(sqlite3_stmt* stmt) {
  ZR_LOG(s_log, ZR_LOG_DEBUG2, this << L" .stepStmt: stepping stmt " << static_cast<const void*>(stmt));
  return sqlite3_step(stmt);
}

ZrDatabaseStatus ZrSqliteConnection::stepStmtNoRows(sqlite3_stmt* stmt) {
  const int rc = stepStmt(stmt);
  if (isBusy(rc)) {
    resetSqliteStmtNoGuard(stmt);
    return DBS_FAILURE;
  }
  if (rc == SQLITE_DONE) {
    ZR_LOG(s_log, ZR_LOG_DEBUG2, L"stepStmtNoRows sqlite3_changes = " << sqlite3_changes(m_db.get()));
    resetSqliteStmtNoGuard(stmt);
    return DBS_SUCCESS;
  }
  if (rc == SQLITE_ROW) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR, this << L" .stepStmtNoRows: SQLITE_ROW was unexpectedly returned.");
  }
  throwLastError();
}

void ZrSqliteConnection::bindBlobVar(sqlite3_stmt* stmt, const void* data, int length) {
  ZR_LOG(s_log, ZR_LOG_DEBUG2,
         this << L" .bindBlobVar: stmt=" << static_cast<const void*>(stmt) << L", arg" << kBlobParameter << L"= blob("
              << data << L", " << length << L")");
  // Copied by SQLite: the caller's bytes may go before the statement steps.
  if (sqlite3_bind_blob(stmt, kBlobParameter, length > 0 ? data : "", length, SQLITE_TRANSIENT) != SQLITE_OK) {
    throwLastError();
  }
}

void ZrSqliteConnection::bindIntVar(sqlite3_stmt* stmt, int index, int32_t value) {
  ZR_LOG(s_log, ZR_LOG_DEBUG2,
         this << L" .bindIntVar: stmt=" << static_cast<const void*>(stmt) << L", arg" << index << L"= int " << value);
  if (sqlite3_bind_int(stmt, index, value) != SQLITE_OK) throwLastError();
}

void ZrSqliteConnection::bindIntVar(sqlite3_stmt* stmt, int index, int64_t value) {
  ZR_LOG(s_log, ZR_LOG_DEBUG2,
         this << L" .bindIntVar: stmt=" << static_cast<const void*>(stmt) << L", arg" << index << L"= int64 " << value);
  if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) throwLastError();
}

void ZrSqliteConnection::bindTextVar(sqlite3_stmt* stmt, int index, const std::string& utf8) {
  ZR_LOG(s_log, ZR_LOG_DEBUG2,
         this << L".bindTextVar: stmt=" << static_cast<const void*>(stmt) << L", arg" << index << L"=\""
              << zr::fromNarrow(utf8) << L"\"");
  // The whole text, with its length: a zero unit inside it is kept, and the
  // text is copied because the caller's string may go before the step.
  if (sqlite3_bind_text(stmt, index, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    throwLastError();
  }
}

void ZrSqliteConnection::readBlobCol(sqlite3_stmt* stmt, int column, const void*& data, int& size) {
  ZR_LOG(s_log, ZR_LOG_DEBUG2,
         this << L" .readBlobCol:" << L"stmt=" << static_cast<const void*>(stmt) << L", nCol=" << column);
  const int type = sqlite3_column_type(stmt, column);
  if (type != SQLITE_BLOB) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR,
               this << L" .readBlobCol: data column was an unexpected data type. colType=" << type);
    // Every write binds bytes: another type is a damaged row.
    throw ZrSqliteException(L"data column was an unexpected data type", SQLITE_CORRUPT);
  }
  data = sqlite3_column_blob(stmt, column);
  size = sqlite3_column_bytes(stmt, column);
}

void ZrSqliteConnection::readInt64Col(sqlite3_stmt* stmt, int64_t& value) {
  ZR_LOG(s_log, ZR_LOG_DEBUG2, this << L" .readInt64Col:" << L"stmt=" << static_cast<const void*>(stmt) << L", nCol=0");
  const int type = sqlite3_column_type(stmt, 0);
  if (type != SQLITE_INTEGER) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR,
               this << L" .readInt64Col: data column was an unexpected data type. colType=" << type);
    throw ZrSqliteException(L"data column was an unexpected data type", 0);
  }
  value = sqlite3_column_int64(stmt, 0);
}

ZrSqliteException ZrSqliteConnection::lastSqliteErrorToEx() const { return errorOf(m_db.get()); }

void ZrSqliteConnection::throwLastError() const { ZR_THROW(s_log, lastSqliteErrorToEx()); }

ZrDatabaseStatus ZrSqliteConnection::lookupByPath(Slot slot, const char* sql, const ZrPath& path,
                                                  const std::function<void(sqlite3_stmt*)>& onRow) {
  sqlite3_stmt* stmt = initStmt(slot, sql);
  ResetGuard reset(stmt);
  bindTextVar(stmt, 1, utf8Path(path));
  const int rc = stepStmt(stmt);
  if (rc == SQLITE_ROW) {
    onRow(stmt);
    return DBS_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    ZR_LOG(s_log, ZR_LOG_DEBUG2, this << L" record dosn't exist: " << path.getPath());
    return DBS_NOT_FOUND;
  }
  if (isBusy(rc)) return DBS_FAILURE;
  throwLastError();
}

ZrDatabaseStatus ZrSqliteConnection::getRecord(const ZrPath& path, ZrDataBlock& block) {
  // The path asked for, not the row's: a row the index wrongly names for
  // it fails the sum.
  const std::string key = utf8Path(path);
  const wchar_t* damage = nullptr;
  const ZrDatabaseStatus status = lookupByPath(kSelectData, kSelectDataSql, path, [&](sqlite3_stmt* stmt) {
    if (sqlite3_column_type(stmt, kDataColumn) != SQLITE_BLOB) {
      damage = kNotBytes;
      return;
    }
    const void* data = nullptr;
    int size = 0;
    readBlobCol(stmt, kDataColumn, data, size);
    if (!sumAllows(stmt, kSelectSumColumn, key, data, size)) {
      damage = kSumMismatch;
      return;
    }
    block.assign(static_cast<size_t>(size), data);
  });
  if (damage == nullptr) return status;
  ZrDamagedRecords::report(storeName(), path, damage);
  return DBS_DAMAGED;
}

ZrDatabaseStatus ZrSqliteConnection::getBaseTableID(const ZrPath& path, int64_t& id) {
  id = -1;
  return lookupByPath(kSelectId, kSelectIdSql, path, [&](sqlite3_stmt* stmt) {
    ZR_LOG(s_log, ZR_LOG_DEBUG2, this << L" record exists " << path.getPath());
    readInt64Col(stmt, id);
  });
}

ZrDatabaseStatus ZrSqliteConnection::getBaseTableIDAndRecord(const ZrPath& path, int64_t& id, ZrRecord& record) {
  id = -1;
  return lookupByPath(kSelectIdData, kSelectIdDataSql, path, [&](sqlite3_stmt* stmt) {
    ZR_LOG(s_log, ZR_LOG_DEBUG1, this << L" getBaseTableIDAndRecord - record exists " << path.getPath());
    int64_t rowId = -1;
    readInt64Col(stmt, rowId);
    const void* data = nullptr;
    int size = 0;
    readBlobCol(stmt, kIdDataBlobColumn, data, size);
    // Damaged bytes are no record, as bytes that do not parse.
    if (!sumAllows(stmt, kIdDataSumColumn, utf8Path(path), data, size)) throw ZrRecordException(kSumMismatch);
    auto block = std::make_unique<ZrDataBlock>();
    block->assign(static_cast<size_t>(size), data);
    // Stored bytes are checked whole before they are read.
    record.parseDataBlock(true, block.release());
    id = rowId;
  });
}

ZrDatabaseStatus ZrSqliteConnection::saveRecord(const ZrDataBlock& block, const ZrPath& path, bool insert) {
  ZR_LOG(s_log, ZR_LOG_DEBUG2,
         L"saveRecord " << path.getPath() << L" bInsert = " << insert << L" conn=" << m_name << L" " << m_directory);
  sqlite3_stmt* stmt = insert ? initStmt(kInsertBase, kInsertBaseSql) : initStmt(kUpdateBase, kUpdateBaseSql);
  ResetGuard reset(stmt);
  const std::string key = utf8Path(path);
  bindTextVar(stmt, 1, key);
  bindBlobVar(stmt, block.begin(), static_cast<int>(block.size()));
  bindIntVar(stmt, kSumParameter, ZrSqliteRecordChecksum::of(key, block.begin(), block.size()));
  return stepStmtNoRows(stmt);
}

ZrDatabaseStatus ZrSqliteConnection::insertBaseTable(const ZrDataBlock& block, int64_t& id, const ZrPath& path) {
  if (id != -1) return saveRecord(block, path, false);
  const ZrDatabaseStatus status = saveRecord(block, path, true);
  if (status == DBS_SUCCESS) {
    id = sqlite3_last_insert_rowid(m_db.get());
    ZR_LOG(s_log, ZR_LOG_DEBUG2, this << L" .insertBaseTable: id =" << id);
  }
  return status;
}

ZrDatabaseStatus ZrSqliteConnection::writeBaseRowReturningId(sqlite3_stmt* stmt, const ZrDataBlock& block,
                                                             const ZrPath& path, int64_t& id) {
  ResetGuard reset(stmt);
  const std::string key = utf8Path(path);
  bindTextVar(stmt, 1, key);
  bindBlobVar(stmt, block.begin(), static_cast<int>(block.size()));
  bindIntVar(stmt, kSumParameter, ZrSqliteRecordChecksum::of(key, block.begin(), block.size()));
  int rc = stepStmt(stmt);
  if (isBusy(rc)) return DBS_FAILURE;
  if (rc == SQLITE_DONE) return DBS_NOT_FOUND;
  if (rc != SQLITE_ROW) throwLastError();
  readInt64Col(stmt, id);
  rc = stepStmt(stmt);
  if (isBusy(rc)) return DBS_FAILURE;
  if (rc != SQLITE_DONE) throwLastError();
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrSqliteConnection::upsertBaseTable(const ZrDataBlock& block, const ZrPath& path, int64_t& id) {
  ZR_LOG(s_log, ZR_LOG_DEBUG2, L"upsertBaseTable " << path.getPath() << L" conn=" << m_name << L" " << m_directory);
  const ZrDatabaseStatus status = writeBaseRowReturningId(initStmt(kUpsertBase, kUpsertBaseSql), block, path, id);
  // An upsert always gives its row back.
  if (status == DBS_NOT_FOUND) throwLastError();
  return status;
}

ZrDatabaseStatus ZrSqliteConnection::updateBaseTable(const ZrDataBlock& block, const ZrPath& path, int64_t& id) {
  ZR_LOG(s_log, ZR_LOG_DEBUG2, L"updateBaseTable " << path.getPath() << L" conn=" << m_name << L" " << m_directory);
  return writeBaseRowReturningId(initStmt(kUpdateBaseReturningId, kUpdateBaseReturningIdSql), block, path, id);
}

ZrDatabaseStatus ZrSqliteConnection::updateColumns(const std::string& sql, int64_t id,
                                                   const std::vector<int64_t>& values, int& changed) {
  changed = 0;
  StmtHandle stmt = takeQuery(sql);
  if (!stmt) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR, L"updateColumns: no statement in '" << zr::fromNarrow(sql) << L"'");
    return DBS_FAILURE;
  }
  bindIntVar(stmt.get(), 1, id);
  int index = 2;
  for (const int64_t value : values) bindIntVar(stmt.get(), index++, value);
  const ZrDatabaseStatus status = stepNoRowsLogged(stmt.get(), sql);
  if (status == DBS_SUCCESS) changed = sqlite3_changes(m_db.get());
  keepQuery(sql, std::move(stmt));
  return status;
}

ZrDatabaseStatus ZrSqliteConnection::stepNoRowsLogged(sqlite3_stmt* stmt, const std::string& sql) {
  const ZrDatabaseStatus status = stepStmtNoRows(stmt);
  const int level = status == DBS_SUCCESS ? ZR_LOG_DEBUG2 : ZR_LOG_ERROR;
  ZR_LOG(
      s_log, level,
      this << L" status = " << status << L" sql=" << zr::fromNarrow(sql) << L" conn=" << m_name << L" " << m_directory);
  return status;
}

ZrDatabaseStatus ZrSqliteConnection::executeStatements(const std::string& sql) {
  const char* rest = sql.c_str();
  while (*rest != '\0' && sqlite3_complete(rest) != 0) {
    const char* next = nullptr;
    StmtHandle stmt = prepareMultiStmt(rest, &next);
    if (!stmt) {
      ZR_LOG_LOC(
          s_log, ZR_LOG_ERROR,
          this << L"executeStatements:  prepareMultiStmt returns null for statement '" << zr::fromNarrow(rest) << L"'");
      return DBS_FAILURE;
    }
    const ZrDatabaseStatus status = stepNoRowsLogged(stmt.get(), std::string(rest, next));
    if (status != DBS_SUCCESS) return status;
    rest = next;
  }
  return DBS_SUCCESS;
}

void ZrSqliteConnection::bindReplaceValue(sqlite3_stmt* stmt, char kind, const ZrSqliteWriteStatement& statement,
                                          size_t value) {
  const int index = static_cast<int>(value) + 1;
  if (statement.isNull(value)) {
    ZR_LOG(s_log, ZR_LOG_DEBUG2, this << L" .bindReplace: arg" << index << L"= NULL");
    if (sqlite3_bind_null(stmt, index) != SQLITE_OK) throwLastError();
    return;
  }
  const std::string& text = statement.values()[value];
  if (kind == 'T') {
    bindTextVar(stmt, index, text);
    return;
  }
  const int64_t number = parseInt64(text);
  // A 32-bit column holding a larger number (an unsigned field above
  // 2^31) keeps its whole value.
  if (kind == 'I' && number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) {
    bindIntVar(stmt, index, static_cast<int32_t>(number));
  } else {
    bindIntVar(stmt, index, number);
  }
}

ZrDatabaseStatus ZrSqliteConnection::bindReplace(sqlite3_stmt* stmt, const char* kinds,
                                                 const ZrSqliteWriteStatement& statement) {
  const std::vector<std::string>& values = statement.values();
  const size_t count = std::strlen(kinds);
  if (values.size() != count) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR,
               this << L" REPLACE with " << values.size() << L" values for " << count << L" columns");
    return DBS_FAILURE;
  }
  for (size_t i = 0; i < count; ++i) bindReplaceValue(stmt, kinds[i], statement, i);
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrSqliteConnection::updateRowColumns(const std::string& sql, const char* kinds,
                                                      const ZrSqliteWriteStatement& statement, bool& updated) {
  updated = false;
  const size_t count = std::strlen(kinds);
  if (statement.values().size() != count) return DBS_SUCCESS;  // the REPLACE reports it
  auto found = m_rowUpdates.find(sql);
  if (found == m_rowUpdates.end()) {
    StmtHandle prepared = prepareMultiStmt(sql.c_str());
    if (!prepared) {
      ZR_LOG_LOC(s_log, ZR_LOG_ERROR, L"no statement in '" << zr::fromNarrow(sql) << L"'");
      return DBS_FAILURE;
    }
    if (m_rowUpdates.size() >= kCachedRowUpdates) m_rowUpdates.clear();
    found = m_rowUpdates.emplace(sql, std::move(prepared)).first;
  }
  sqlite3_stmt* stmt = found->second.get();
  ResetGuard reset(stmt);
  // The statement names only the changed values and the key.
  for (size_t i = 0; i < count; ++i) {
    if (sqlite3_bind_parameter_name(stmt, static_cast<int>(i) + 1) == nullptr) continue;
    bindReplaceValue(stmt, kinds[i], statement, i);
  }
  const ZrDatabaseStatus status = stepNoRowsLogged(stmt, sql);
  if (status == DBS_SUCCESS) updated = sqlite3_changes(m_db.get()) == 1;
  return status;
}

ZrDatabaseStatus ZrSqliteConnection::executeWriteStatements(
    const std::vector<std::unique_ptr<ZrSqliteWriteStatement>>& statements) {
  for (const std::unique_ptr<ZrSqliteWriteStatement>& statement : statements) {
    const std::string& sql = statement->sql();
    // The statement's text for the log lines, made only for a line written.
    const auto wideSql = [&sql] { return zr::fromNarrow(sql); };
    StmtHandle oneOff;
    sqlite3_stmt* stmt = nullptr;
    if (statement->kind() == ZrSqliteWriteStatement::kReplace) {
      ZR_LOG(s_log, ZR_LOG_DEBUG1, L"REPLACE, sql=" << wideSql());
      const ReplaceTable* table = nullptr;
      for (const ReplaceTable& candidate : kReplaceTables) {
        if (statement->table() == candidate.table) table = &candidate;
      }
      if (table == nullptr) {
        ZR_LOG_LOC(s_log, ZR_LOG_ERROR, L"wong table, sql=" << wideSql());
        return DBS_FAILURE;
      }
      if (!statement->changedValues().empty()) {
        const std::string update = rowUpdateSql(*table, statement->changedValues());
        bool updated = false;
        if (!update.empty()) {
          ZR_LOG(s_log, ZR_LOG_DEBUG1, L"UPDATE, sql=" << zr::fromNarrow(update));
          const ZrDatabaseStatus status = updateRowColumns(update, table->kinds, *statement, updated);
          if (status != DBS_SUCCESS) return status;
        }
        // No row under the key (or no columns to name): the whole row.
        if (updated) continue;
      }
      stmt = initStmt(table->slot, table->sql);
      ResetGuard reset(stmt);
      if (bindReplace(stmt, table->kinds, *statement) != DBS_SUCCESS) return DBS_FAILURE;
      const ZrDatabaseStatus status = stepNoRowsLogged(stmt, sql);
      if (status != DBS_SUCCESS) return status;
      continue;
    }
    if (statement->kind() != ZrSqliteWriteStatement::kDelete) {
      ZR_LOG_LOC(s_log, ZR_LOG_ERROR, L"wong sql type, sql=" << wideSql());
      return DBS_FAILURE;
    }
    ZR_LOG(s_log, ZR_LOG_DEBUG1, L"DELETE, sql=" << wideSql());
    const bool byId = statement->recordId() != ZrSqliteWriteStatement::kNoRecordId;
    if (byId && statement->table() == L"ZrBase") {
      stmt = initStmt(kDeleteBase, kDeleteBaseSql);
    } else if (byId && statement->table() == L"ZrFsInfo") {
      stmt = initStmt(kDeleteFsInfo, kDeleteFsInfoSql);
    } else {
      ZR_LOG(s_log, ZR_LOG_INFO, L"Delete. prepare each time: " << wideSql());
      oneOff = prepareMultiStmt(sql.c_str());
      if (!oneOff) {
        ZR_LOG_LOC(s_log, ZR_LOG_ERROR, L"prepareMultiStmt returns null for statement '" << wideSql() << L"'");
        return DBS_FAILURE;
      }
      stmt = oneOff.get();
    }
    ResetGuard reset(oneOff ? nullptr : stmt);
    if (oneOff) {
      int index = 1;
      for (const ZrSqliteParameter& parameter : statement->parameters()) {
        if (parameter.isText()) {
          bindTextVar(stmt, index++, parameter.text());
        } else {
          bindIntVar(stmt, index++, parameter.number());
        }
      }
    } else {
      bindIntVar(stmt, 1, statement->recordId());
    }
    const ZrDatabaseStatus status = stepNoRowsLogged(stmt, sql);
    if (status != DBS_SUCCESS) return status;
  }
  return DBS_SUCCESS;
}

sqlite3_stmt* ZrSqliteConnection::prepareQuery(const ZrSqliteStatement& statement, StmtHandle& oneOff) {
  // The prepared statement of the name serves only a query of its shape,
  // which the generator marks with the statement's value.
  const NamedQuery* named = nullptr;
  if (statement.namedParameter()) {
    for (const NamedQuery& candidate : kNamedQueries) {
      if (statement.name() == candidate.name) named = &candidate;
    }
  }
  if (named != nullptr) {
    sqlite3_stmt* stmt = initStmt(named->slot, named->sql);
    const ZrSqliteParameter& parameter = *statement.namedParameter();
    const std::string token = parameter.isText() ? parameter.text() : std::to_string(parameter.number());
    const int64_t number = parameter.isText() ? parseInt64(token) : parameter.number();
    ZR_LOG(s_log, ZR_LOG_DEBUG1, L"token = " << zr::fromNarrow(token));
    if (named->integer) {
      bindIntVar(stmt, 1, number);
    } else {
      bindTextVar(stmt, 1, token);
    }
    return stmt;
  }
  oneOff = takeQuery(statement.sql());
  if (!oneOff) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR,
               this << L" executeQuery: no statement in '" << zr::fromNarrow(statement.sql()) << L"'");
    return nullptr;
  }
  int index = 1;
  for (const ZrSqliteParameter& parameter : statement.parameters()) {
    if (parameter.isText()) {
      bindTextVar(oneOff.get(), index++, parameter.text());
    } else {
      bindIntVar(oneOff.get(), index++, parameter.number());
    }
  }
  return oneOff.get();
}

ZrSqliteConnection::StmtHandle ZrSqliteConnection::takeQuery(const std::string& sql) {
  for (auto& kept : m_queries) {
    if (kept.first != sql) continue;
    // An empty entry's statement is out with another run of the text.
    if (kept.second) return std::move(kept.second);
    break;
  }
  return prepareMultiStmt(sql.c_str());
}

void ZrSqliteConnection::keepQuery(const std::string& sql, StmtHandle stmt) {
  if (!stmt) return;
  // A reset statement holds no read transaction open.
  resetSqliteStmtNoGuard(stmt.get());
  for (auto it = m_queries.begin(); it != m_queries.end(); ++it) {
    if (it->first != sql) continue;
    // The entry it was taken from goes back to the front with it; one that
    // holds a statement already keeps that one.
    if (it->second) return;
    it->second = std::move(stmt);
    m_queries.splice(m_queries.begin(), m_queries, it);
    return;
  }
  m_queries.emplace_front(sql, std::move(stmt));
  if (m_queries.size() > kCachedQueries) m_queries.pop_back();
}

std::unique_ptr<ZrRecord> ZrSqliteConnection::readQueryRow(sqlite3_stmt* stmt, RowCheck check, bool& damaged) {
  // A statement that selects the row's path and sum after its data (as the
  // generated ones do) has each row checked against its sum. The key and
  // the data are SQLite's bytes until the next step: the key is only read
  // in place, and the data copied once, straight into the record's buffer.
  const bool checked = sqlite3_column_count(stmt) >= kQueryCheckedColumns;
  const std::string_view key = checked ? columnText(stmt, kQueryPathColumn) : std::string_view();
  const auto keyPath = [key] { return ZrPath(zr::fromNarrow(std::string(key))); };
  if (sqlite3_column_type(stmt, kDataColumn) != SQLITE_BLOB) {
    ZrDamagedRecords::report(storeName(), keyPath(), kNotBytes);
    damaged = true;
    return nullptr;
  }
  const void* data = nullptr;
  int size = 0;
  readBlobCol(stmt, kDataColumn, data, size);
  const ZrSqliteRecordChecksum::Verdict verdict =
      checked ? sumVerdict(stmt, kQuerySumColumn, key, data, size) : ZrSqliteRecordChecksum::Verdict::kUnchecked;
  if (verdict == ZrSqliteRecordChecksum::Verdict::kMismatch) {
    ZrDamagedRecords::report(storeName(), keyPath(), kSumMismatch);
    damaged = true;
    return nullptr;
  }
  // Validated while the bytes can still name their row. The buffer and its
  // bytes take one allocation.
  const bool validate = check == RowCheck::kValidateEvery || verdict != ZrSqliteRecordChecksum::Verdict::kMatches;
  std::shared_ptr<ZrContigBuf> buffer = ZrContigBuf::makeShared(static_cast<uint32_t>(size));
  buffer->appendBytes(data, static_cast<uint32_t>(size));
  auto record = std::make_unique<ZrRecord>(ZrRecord::kUnbound);
  try {
    record->parse(validate, std::move(buffer));
  } catch (const ZrException& e) {
    const ZrPath path = checked ? keyPath() : pathOfData(data, size);
    ZrDamagedRecords::report(storeName(), path, e.message());
    damaged = true;
    return nullptr;
  }
  return record;
}

int ZrSqliteConnection::stepQuery(sqlite3_stmt* stmt, ZrSqliteDbListener& listener) {
  const int rc = stepStmt(stmt);
  ZR_LOG(s_log, ZR_LOG_DEBUG2, L"### executeQuery. ret = " << rc);
  if (isBusy(rc)) {
    listener.onError();
    return rc;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    listener.onError();
    throwLastError();
  }
  return rc;
}

ZrDatabaseStatus ZrSqliteConnection::executeQuery(const ZrSqliteStatement& statement, ZrSqliteDbListener& listener,
                                                  RowCheck check) {
  StmtHandle oneOff;
  sqlite3_stmt* stmt = prepareQuery(statement, oneOff);
  if (stmt == nullptr) return DBS_FAILURE;
  ResetGuard reset(oneOff ? nullptr : stmt);

  int rc = stepQuery(stmt, listener);
  if (isBusy(rc)) return DBS_FAILURE;
  bool damaged = false;
  while (rc == SQLITE_ROW && !listener.maxResultsFound()) {
    std::unique_ptr<ZrRecord> record = readQueryRow(stmt, rowCheckFor(statement, check), damaged);
    rc = stepQuery(stmt, listener);
    if (isBusy(rc)) return DBS_FAILURE;
    if (record) listener.onRecord(std::move(record));
  }
  keepQuery(statement.sql(), std::move(oneOff));
  return damaged ? DBS_DAMAGED : DBS_SUCCESS;
}

namespace {

// SQLite's order of values of different storage classes: NULL, numbers,
// texts, blobs.
int storageRank(int type) {
  switch (type) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 1;
    case SQLITE_TEXT:
      return 2;
    default:
      return 3;
  }
}

// Three-way comparison of the order values of two rows, as ORDER BY sorts
// them ascending (texts byte by byte: record keys in their stored form
// thereby in key order).
int compareOrderValues(sqlite3_stmt* a, sqlite3_stmt* b, int column) {
  const int typeA = sqlite3_column_type(a, column);
  const int typeB = sqlite3_column_type(b, column);
  const int rankA = storageRank(typeA);
  const int rankB = storageRank(typeB);
  if (rankA != rankB) return rankA < rankB ? -1 : 1;
  switch (rankA) {
    case 0:
      return 0;
    case 1:
      if (typeA == SQLITE_INTEGER && typeB == SQLITE_INTEGER) {
        const int64_t x = sqlite3_column_int64(a, column);
        const int64_t y = sqlite3_column_int64(b, column);
        return x == y ? 0 : (x < y ? -1 : 1);
      } else {
        const double x = sqlite3_column_double(a, column);
        const double y = sqlite3_column_double(b, column);
        return x == y ? 0 : (x < y ? -1 : 1);
      }
    default: {
      const void* x =
          rankA == 2 ? static_cast<const void*>(sqlite3_column_text(a, column)) : sqlite3_column_blob(a, column);
      const int sizeX = sqlite3_column_bytes(a, column);
      const void* y =
          rankA == 2 ? static_cast<const void*>(sqlite3_column_text(b, column)) : sqlite3_column_blob(b, column);
      const int sizeY = sqlite3_column_bytes(b, column);
      const int shared = std::min(sizeX, sizeY);
      const int bytes = shared > 0 ? std::memcmp(x, y, static_cast<size_t>(shared)) : 0;
      if (bytes != 0) return bytes < 0 ? -1 : 1;
      return sizeX == sizeY ? 0 : (sizeX < sizeY ? -1 : 1);
    }
  }
}

}  // namespace

ZrDatabaseStatus ZrSqliteConnection::executeMergedQuery(const std::vector<ZrSqliteStatement>& statements,
                                                        const std::vector<ZrSqliteDbListener*>& listeners,
                                                        bool ascending, RowCheck check) {
  if (statements.empty() || statements.size() != listeners.size()) return DBS_FAILURE;
  // Every statement is one-off here (a prepared named one serves a single
  // test): all of them step side by side on this connection.
  std::vector<StmtHandle> handles(statements.size());
  std::vector<sqlite3_stmt*> current;  // those with a row at hand
  std::vector<size_t> owner;           // the statement index of each
  for (size_t i = 0; i < statements.size(); ++i) {
    if (statements[i].namedParameter()) {
      ZR_LOG_LOC(s_log, ZR_LOG_ERROR, this << L" executeMergedQuery: a prepared statement cannot be merged");
      return DBS_FAILURE;
    }
    if (prepareQuery(statements[i], handles[i]) == nullptr) return DBS_FAILURE;
    if (sqlite3_column_count(handles[i].get()) <= kQueryRowIdColumn) {
      ZR_LOG_LOC(s_log, ZR_LOG_ERROR,
                 this << L" executeMergedQuery: no order value in '" << zr::fromNarrow(statements[i].sql()) << L"'");
      return DBS_FAILURE;
    }
  }
  for (size_t i = 0; i < handles.size(); ++i) {
    const int rc = stepQuery(handles[i].get(), *listeners[i]);
    if (isBusy(rc)) return DBS_FAILURE;
    if (rc == SQLITE_ROW) {
      current.push_back(handles[i].get());
      owner.push_back(i);
    }
  }
  // Before b in the merged order: (order value, row id), the value as
  // each SELECT orders it.
  const auto before = [ascending](sqlite3_stmt* a, sqlite3_stmt* b) {
    int order = compareOrderValues(a, b, kQueryOrderColumn);
    if (!ascending) order = -order;
    if (order != 0) return order < 0;
    return sqlite3_column_int64(a, kQueryRowIdColumn) < sqlite3_column_int64(b, kQueryRowIdColumn);
  };
  bool damaged = false;
  while (!current.empty() && !listeners.front()->maxResultsFound()) {
    size_t next = 0;
    for (size_t k = 1; k < current.size(); ++k) {
      if (before(current[k], current[next])) next = k;
    }
    ZrSqliteDbListener& listener = *listeners[owner[next]];
    std::unique_ptr<ZrRecord> record =
        readQueryRow(current[next], rowCheckFor(statements[owner[next]], check), damaged);
    const int rc = stepQuery(current[next], listener);
    if (isBusy(rc)) return DBS_FAILURE;
    if (rc != SQLITE_ROW) {
      current.erase(current.begin() + static_cast<std::ptrdiff_t>(next));
      owner.erase(owner.begin() + static_cast<std::ptrdiff_t>(next));
    }
    if (record) listener.onRecord(std::move(record));
  }
  for (size_t i = 0; i < handles.size(); ++i) keepQuery(statements[i].sql(), std::move(handles[i]));
  return damaged ? DBS_DAMAGED : DBS_SUCCESS;
}

std::wstring ZrSqliteConnection::storeName() const { return m_directory + L"/" + m_fileName; }

ZrPath ZrSqliteConnection::pathOfData(const void* data, int size) {
  // Only for a damaged row, whose query selected its bytes alone: a scan
  // of the base table for them.
  StmtHandle lookup = prepareMultiStmt("SELECT p FROM ZrBase WHERE data = ?1 LIMIT 1;");
  if (!lookup || sqlite3_bind_blob(lookup.get(), 1, size > 0 ? data : "", size, SQLITE_TRANSIENT) != SQLITE_OK ||
      stepStmt(lookup.get()) != SQLITE_ROW) {
    return ZrPath();
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(lookup.get(), 0));
  return ZrPath(text != nullptr ? zr::fromNarrow(text) : std::wstring());
}

ZrDatabaseStatus ZrSqliteConnection::checkpoint() {
  int logFrames = 0;
  int checkpointed = 0;
  const int rc = sqlite3_wal_checkpoint_v2(m_db.get(), nullptr, SQLITE_CHECKPOINT_FULL, &logFrames, &checkpointed);
  ZR_LOG(s_log, ZR_LOG_DEBUG1,
         this << L" checkpoint ... rc = " << rc << L" pnLog = " << logFrames << L" pnCkpt = " << checkpointed);
  if (rc != SQLITE_OK) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR, this << L" checkpoint ... rc = " << rc);
    return DBS_FAILURE;
  }
  if (logFrames == -1 && checkpointed == -1) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR, this << L" checkpoint ... db is not in WAL mode ");
    return DBS_FAILURE;
  }
  return DBS_SUCCESS;
}

int64_t ZrSqliteConnection::cacheBytes() const {
  if (!m_db) return 0;
  int current = 0;
  int highest = 0;
  if (sqlite3_db_status(m_db.get(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK) return 0;
  return current;
}

int64_t ZrSqliteConnection::releaseCacheMemory() {
  if (!m_db) return 0;
  const int64_t before = cacheBytes();
  // Answers SQLITE_OK unless misused; what it freed shows in the cache.
  (void)sqlite3_db_release_memory(m_db.get());
  const int64_t after = cacheBytes();
  return before > after ? before - after : 0;
}

ZrDatabaseStatus ZrSqliteConnection::runCached(Slot slot, const char* sql) {
  sqlite3_stmt* stmt = initStmt(slot, sql);
  ResetGuard reset(stmt);
  return stepStmtNoRows(stmt);
}

ZrDatabaseStatus ZrSqliteConnection::beginTransaction() { return runCached(kBegin, "BEGIN TRANSACTION;"); }
ZrDatabaseStatus ZrSqliteConnection::commitTransaction() {
  const ZrDatabaseStatus status = runCached(kCommit, "END TRANSACTION;");
  // A failed commit that SQLite did not roll back itself (a busy one, say)
  // leaves the transaction open, and every later write of the connection
  // would run inside it: it is rolled back, as the failure says.
  if (status != DBS_SUCCESS && m_db && sqlite3_get_autocommit(m_db.get()) == 0) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR, L"commit failed with status " << status << L"; rolling the transaction back");
    static_cast<void>(runCached(kRollback, "ROLLBACK TRANSACTION;"));
  }
  return status;
}
ZrDatabaseStatus ZrSqliteConnection::rollbackTransaction() { return runCached(kRollback, "ROLLBACK TRANSACTION;"); }
ZrDatabaseStatus ZrSqliteConnection::beginSavepoint() { return runCached(kSavepoint, "SAVEPOINT zr_write;"); }
ZrDatabaseStatus ZrSqliteConnection::releaseSavepoint() {
  return runCached(kReleaseSavepoint, "RELEASE SAVEPOINT zr_write;");
}
ZrDatabaseStatus ZrSqliteConnection::rollbackToSavepoint() {
  // Rolled back to, the mark stays until it is released.
  const ZrDatabaseStatus status = runCached(kRollbackToSavepoint, "ROLLBACK TO SAVEPOINT zr_write;");
  if (status != DBS_SUCCESS) return status;
  return releaseSavepoint();
}
