#include "sqlite/zrsqlitedatabase.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "buf/zrdatablock.h"
#include "db/zrdamagedrecords.h"
#include "db/zrdatabaselistener.h"
#include "db/zrdatabaseregistry.h"
#include "dsobject/zrdatastoretypenames.h"
#include "exception/zrexception.h"
#include "fs/zrfileop.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "schema/zrfieldschema.h"
#include "schema/zrindexschema.h"
#include "schema/zrrecordschema.h"
#include "sqlite/zrrecordschemaset.h"
#include "sqlite/zrsqlitecolumnupgrade.h"
#include "sqlite/zrsqliteconnection.h"
#include "sqlite/zrsqlitecreategenerator.h"
#include "sqlite/zrsqlitedblistenerimpl.h"
#include "sqlite/zrsqlitedeletegenerator.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqlitefilecheck.h"
#include "sqlite/zrsqliteidentifier.h"
#include "sqlite/zrsqliteinsertgenerator.h"
#include "sqlite/zrsqlitelogcheckpointer.h"
#include "sqlite/zrsqlitepooledconnection.h"
#include "sqlite/zrsqlitepoolmanager.h"
#include "sqlite/zrsqlitequerygenerator.h"
#include "sqlite/zrsqliterecordchecksum.h"
#include "sqlite/zrsqlitestatement.h"
#include "sqlite/zrsqlitetxn.h"
#include "sqlite/zrsqlitewritestatement.h"
#include "text/zrunicode.h"

namespace {

// The companions SQLite keeps beside a database file in WAL mode.
constexpr const char* kFileSuffixes[] = {"", "-wal", "-shm"};
// The table of whole records.
constexpr wchar_t kBaseTable[] = L"ZrBase";

// A relative directory is taken from the current one (whose backslashes
// become "/"); a path is absolute when its second character is a colon or
// it begins with a backslash or its own separator.
ZrPath absoluteDirectory(const ZrPath& directory) {
  const std::wstring& path = directory.getPath();
  if ((path.size() > 1 && path[1] == L':') ||
      (!path.empty() && (path[0] == L'\\' || path[0] == directory.getSeparator()))) {
    return directory;
  }
  std::wstring cwd;
  if (char* here = ::getcwd(nullptr, 0)) {
    cwd = zr::fromSystemPath(here);
    std::free(here);
  }
  for (wchar_t& c : cwd) {
    if (c == L'\\') c = L'/';
  }
  if (cwd.empty() || cwd.back() != directory.getSeparator()) cwd += directory.getSeparator();
  return ZrPath(cwd + path);
}

// SQLite's codes for a file whose contents are damaged.
bool isCorruption(int32_t code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Logs an exception escaping operation at error and answers DBS_FAILURE.
template <class Body>
ZrDatabaseStatus guarded(ZrLogger* log, const wchar_t* operation, Body&& body) {
  try {
    return body();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Exception caught in ZrSqliteDatabase::" << operation << L": " << e);
  } catch (const std::exception& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR,
               L"Exception caught in ZrSqliteDatabase::" << operation << L": " << zr::fromNarrow(e.what()));
  } catch (...) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"unknown Exception caught in ZrSqliteDatabase::" << operation);
  }
  return DBS_FAILURE;
}

}  // namespace

ZrSqliteDatabase::ZrSqliteDatabase(const ZrPath& directory, std::shared_ptr<const ZrRecordSchemaSet> schemas,
                                   std::wstring fileName, int32_t openFlags)
    : m_log(zrGetLogger(L"datastore.sqlite.database")),
      m_directory(absoluteDirectory(directory)),
      m_schemas(std::move(schemas)),
      m_fileName(std::move(fileName)),
      m_openFlags(openFlags) {}

ZrSqliteDatabase::~ZrSqliteDatabase() {
  ZrDatabaseRegistry::announceClosed(this);
  try {
    ZrWriterLock lock(m_openLock);
    closeLocked();
  } catch (...) {
  }
}

std::wstring ZrSqliteDatabase::description() const {
  std::wostringstream out;
  out << L"*ZrSqliteDatabase(this=" << static_cast<const void*>(this) << L", path=" << m_directory.getPath() << L")";
  return out.str();
}

std::wstring ZrSqliteDatabase::storeName() const { return zr::fromSystemPath(filePath()); }

std::unique_ptr<ZrDatabaseFileCheck> ZrSqliteDatabase::makeFileCheck() const {
  return std::make_unique<ZrSqliteFileCheck>(directory().getPath(), fileName());
}

std::string ZrSqliteDatabase::filePath() const {
  return zr::toSystemPath(m_directory.getPath()) + "/" + zr::toSystemPath(m_fileName);
}

void ZrSqliteDatabase::open() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"open ..." << m_directory.getPath());
  ZrWriterLock lock(m_openLock);
  if (isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".open: called when already open ...");
    return;
  }
  const std::wstring directory = m_directory.getPath();
  m_readPool = std::make_shared<ZrSqlitePoolManager>(L"read", directory, m_fileName, m_openFlags,
                                                     ZrSqlitePoolManager::kReadPoolSize);
  m_writePool = std::make_shared<ZrSqlitePoolManager>(L"write", directory, m_fileName, m_openFlags,
                                                      ZrSqlitePoolManager::kWritePoolSize);
  m_logCheckpointer = std::make_shared<ZrSqliteLogCheckpointer>(directory, m_fileName, m_openFlags);
  m_writePool->setLogCheckpointer(m_logCheckpointer);
  // A file that cannot be opened shows as status 4 of every operation.
  (void)createAllTables();
  isOpen = true;
  lock.unlock();
  // Announced outside the open-state lock: the registry's checkpoint pass
  // holds the registry's lock while it takes this one.
  ZrDatabaseRegistry::announceOpened(this);
}

ZrDatabaseStatus ZrSqliteDatabase::createAllTables() {
  return guarded(m_log, L"createAllTables", [&] {
    const ZrSqliteStatement script = ZrSqliteCreateGenerator(m_schemas).generateCreateStatement();
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"createAllTables = " << zr::fromNarrow(script.sql()));
    ZrSqlitePooledConnection connection(m_writePool);
    // A file of older code gains the columns its tables lack (and their
    // contents) here, or stays as it was. Its records are read back with
    // their checksums, so a file older still gets that column first.
    ZrSqliteColumnUpgrade upgrade(m_schemas, m_log);
    if (!upgrade.missingColumns(*connection).empty()) {
      const ZrDatabaseStatus added = addRecordChecksums(*connection);
      if (added != DBS_SUCCESS) return added;
    }
    const ZrDatabaseStatus status = upgrade.createTables(*connection, script.sql(), storeName());
    return status == DBS_SUCCESS ? addRecordChecksums(*connection) : status;
  });
}

ZrDatabaseStatus ZrSqliteDatabase::addRecordChecksums(ZrSqliteConnection& connection) {
  bool present = false;
  {
    ZrSqliteConnection::StmtHandle probe = connection.prepareMultiStmt(ZrSqliteRecordChecksum::kHasColumnSql);
    if (!probe) return DBS_FAILURE;
    const int rc = connection.stepStmt(probe.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return DBS_FAILURE;
    present = rc == SQLITE_ROW;
  }
  if (!present) {
    // A file of older code: its rows stay unchecked until written again.
    ZR_LOG(m_log, ZR_LOG_INFO, description() << L": adding record checksums to " << storeName());
    const ZrDatabaseStatus status = connection.executeStatements(ZrSqliteRecordChecksum::kAddColumnSql);
    if (status != DBS_SUCCESS) return status;
  }
  return connection.executeStatements(ZrSqliteRecordChecksum::kStaleSumTriggerSql);
}

void ZrSqliteDatabase::close() {
  ZrDatabaseRegistry::announceClosed(this);  // before the lock, as in open
  ZrWriterLock lock(m_openLock);
  closeLocked();
}

void ZrSqliteDatabase::closeLocked() {
  {
    ZrMutexLock registry(m_registryMutex);
    for (auto& [id, txn] : m_txns) {
      if (!txn->m_connection.empty()) {
        try {
          // Still running, committed or aborted: a rollback of an ended
          // transaction only fails, which is logged and otherwise harmless.
          if (txn->m_connection->rollbackTransaction() != DBS_SUCCESS) {
            ZR_LOG(m_log, ZR_LOG_DEBUG1, description() << L".close: nothing to roll back for " << txn->description());
          }
        } catch (const ZrException& e) {
          ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".close: rollback of " << txn->description() << L": " << e);
        }
      }
      txn->m_started = false;
      txn->notifyDbClosed(this);
    }
    m_txns.clear();
  }
  const bool wasOpen = isOpen || m_readPool != nullptr;
  m_readPool.reset();
  m_writePool.reset();
  // A connection still held elsewhere then checkpoints in its commits.
  if (m_logCheckpointer) m_logCheckpointer->shutdown();
  m_logCheckpointer.reset();
  isOpen = false;
  if (wasOpen) ZR_LOG(m_log, ZR_LOG_INFO, description() << L"sqlite closed." << m_directory.getPath());
}

ZrDatabaseStatus ZrSqliteDatabase::sync() { return DBS_SUCCESS; }

ZrDatabaseStatus ZrSqliteDatabase::drop() {
  ZrWriterLock lock(m_openLock);
  if (isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".drop: database is open");
    return DBS_NOT_OPEN;
  }
  // The main file last: a failure leaves it, and so the database, in place.
  const std::string base = filePath();
  for (int i = 2; i >= 0; --i) {
    const std::string name = base + kFileSuffixes[i];
    const int rc = ZrFileOp::unlink(zr::fromSystemPath(name));
    if (rc != 0 && rc != ENOENT) {
      ZR_THROW(m_log, ZrSqliteException(L"failed drop in unlink", 0));
    }
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, description() << L".drop: dropped.");
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrSqliteDatabase::truncate() {
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".truncate: db is not open");
    return DBS_NOT_OPEN;
  }
  return runWrite(nullptr, L"truncate", [&](ZrSqliteConnection& connection) {
    std::vector<std::string> tables;
    {
      ZrSqliteConnection::StmtHandle list = connection.prepareMultiStmt(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\';");
      if (!list) return DBS_FAILURE;
      int rc = SQLITE_ROW;
      while ((rc = connection.stepStmt(list.get())) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 0));
        tables.emplace_back(text != nullptr ? text : "");
      }
      if (rc != SQLITE_DONE) return DBS_FAILURE;
    }
    for (const std::string& table : tables) {
      // Table names come from the schemas; anything else is refused.
      zr_sqlite::requirePlainIdentifier(zr::fromNarrow(table), L"table");
      const ZrDatabaseStatus status = connection.executeStatements("DELETE FROM `" + table + "`;");
      if (status != DBS_SUCCESS) return status;
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG1, description() << L".truncate: emptied " << tables.size() << L" tables");
    return DBS_SUCCESS;
  });
}

ZrDatabaseStatus ZrSqliteDatabase::checkpoint() {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"checkpoint " << m_directory.getPath());
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".checkpoint: db is not open");
    return DBS_NOT_OPEN;
  }
  return guarded(m_log, L"checkpoint", [&] {
    ZrSqlitePooledConnection connection(m_writePool);
    return connection->checkpoint();
  });
}

int64_t ZrSqliteDatabase::releaseMemory() {
  ZrReaderLock lock(m_openLock);
  if (!isOpen) return 0;
  int64_t freed = 0;
  if (m_readPool) freed += m_readPool->releaseIdleMemory();
  if (m_writePool) freed += m_writePool->releaseIdleMemory();
  return freed;
}

ZrSqliteConnection* ZrSqliteDatabase::txnConnection(ZrTxn* txn, const wchar_t* operation) const {
  auto* sqliteTxn = dynamic_cast<ZrSqliteTxn*>(txn);
  if (sqliteTxn == nullptr || sqliteTxn->m_database != this || sqliteTxn->m_connection.empty()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               description() << L"." << operation << L": the transaction is not a started one of this database");
    return nullptr;
  }
  return sqliteTxn->m_connection.get();
}

namespace {

using ConnectionStep = ZrDatabaseStatus (ZrSqliteConnection::*)();

// Runs write on the connection between begin and end (a transaction, or a
// savepoint in one): a write that throws or fails (other than by finding
// nothing), or an end that fails, is undone whole.
template <class Write>
ZrDatabaseStatus writeWhole(ZrSqliteConnection& connection, ConnectionStep begin, ConnectionStep end,
                            ConnectionStep undo, Write&& write) {
  ZrDatabaseStatus status = (connection.*begin)();
  if (status != DBS_SUCCESS) return status;
  try {
    status = write(connection);
  } catch (...) {
    (void)(connection.*undo)();
    throw;
  }
  if (status != DBS_SUCCESS && status != DBS_NOT_FOUND) {
    (void)(connection.*undo)();  // the write's failure is the answer
    return status;
  }
  const ZrDatabaseStatus ended = (connection.*end)();
  if (ended != DBS_SUCCESS) {
    (void)(connection.*undo)();
    return ended;
  }
  return status;
}

}  // namespace

template <class Write>
ZrDatabaseStatus ZrSqliteDatabase::runWrite(ZrTxn* txn, const wchar_t* operation, Write&& write) {
  return guarded(m_log, operation, [&] {
    if (txn != nullptr) {
      ZrSqliteConnection* connection = txnConnection(txn, operation);
      if (connection == nullptr) return DBS_FAILURE;
      if (!txn->keepsEachWriteWhole()) return write(*connection);
      // A write that fails half-way (the base row written, a typed row
      // refused) leaves the transaction as it found it: its owner goes on
      // and commits the writes that succeeded.
      return writeWhole(*connection, &ZrSqliteConnection::beginSavepoint, &ZrSqliteConnection::releaseSavepoint,
                        &ZrSqliteConnection::rollbackToSavepoint, write);
    }
    // No transaction: one of its own on the write connection, so the base
    // row and the typed rows change together or not at all.
    ZrSqlitePooledConnection connection(m_writePool);
    return writeWhole(*connection, &ZrSqliteConnection::beginTransaction, &ZrSqliteConnection::commitTransaction,
                      &ZrSqliteConnection::rollbackTransaction, write);
  });
}

ZrDatabaseStatus ZrSqliteDatabase::getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"getRecord block-based" << m_directory.getPath() << L" path=" << path.getPath());
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".getRecord: db is not open");
    return DBS_NOT_OPEN;
  }
  return guarded(m_log, L"getRecord", [&] {
    try {
      if (txn != nullptr) {
        ZrSqliteConnection* connection = txnConnection(txn, L"getRecord");
        return connection != nullptr ? connection->getRecord(path, block) : DBS_FAILURE;
      }
      ZrSqlitePooledConnection connection(m_readPool);
      return connection->getRecord(path, block);
    } catch (const ZrSqliteException& e) {
      if (!isCorruption(e.code())) throw;
      ZrDamagedRecords::report(storeName(), path, e.text());
      return DBS_DAMAGED;
    }
  });
}

ZrDatabaseStatus ZrSqliteDatabase::saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"saveRecord block-based" << m_directory.getPath() << L" path=" << path.getPath());
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".saveRecord: db is not open");
    return DBS_NOT_OPEN;
  }
  return runWrite(txn, L"saveRecord",
                  [&](ZrSqliteConnection& connection) { return saveBlockOn(connection, path, block); });
}

ZrDatabaseStatus ZrSqliteDatabase::saveBlockOn(ZrSqliteConnection& connection, const ZrPath& path,
                                               const ZrDataBlock& block) {
  // Bytes that form a record are stored as that record, typed rows and all,
  // so queries see them as they see the record form.
  ZrRecord record;
  bool isRecord = false;
  try {
    auto copy = std::make_unique<ZrDataBlock>();
    copy->assign(block.size(), block.begin());
    record.parseDataBlock(true, copy.release());
    isRecord = true;
  } catch (const ZrException&) {
    isRecord = false;
  }
  if (isRecord) return updateOn(connection, path, nullptr, record);

  // Other bytes replace what the path held, in the base row only.
  ZR_LOG(
      m_log, ZR_LOG_DEBUG1,
      description() << L".saveRecord: the bytes at " << path.getPath() << L" are no record; stored without typed rows");
  ZrDatabaseStatus status = removeOn(connection, path);
  if (status != DBS_SUCCESS && status != DBS_NOT_FOUND) return status;
  return connection.saveRecord(block, path, /*insert=*/true);
}

ZrDatabaseStatus ZrSqliteDatabase::saveRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"saveRecord " << m_directory.getPath() << L" path=" << path.getPath());
  return updateRecord(path, nullptr, record, txn);
}

ZrDatabaseStatus ZrSqliteDatabase::updateRecord(const ZrPath& path, const ZrRecord* previous, const ZrRecord& record,
                                                ZrTxn* txn) {
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".updateRecord: db is not open");
    return DBS_NOT_OPEN;
  }
  return runWrite(txn, L"updateRecord",
                  [&](ZrSqliteConnection& connection) { return updateOn(connection, path, previous, record); });
}

ZrDatabaseStatus ZrSqliteDatabase::updateOn(ZrSqliteConnection& connection, const ZrPath& path,
                                            const ZrRecord* previous, const ZrRecord& record) {
  // The REPLACE of a typed row drops the row of another record that holds
  // one of its unique values and would leave that record's base row behind
  // without it: such a record goes whole instead, the one saved last keeps
  // the value.
  const ZrDatabaseStatus holders = removeUniqueValueHolders(connection, path, previous, record);
  if (holders != DBS_SUCCESS) return holders;
  ZrRecord packed(record);
  packed.pack();
  const auto buffer = packed.buffer();
  ZrDataBlock block;
  block.attach(buffer->data(), buffer->size(), buffer->size(), /*owns=*/false);
  // One statement inserts the row or replaces its data and names its id.
  int64_t id = -1;
  const ZrDatabaseStatus status = connection.upsertBaseTable(block, path, id);
  if (status != DBS_SUCCESS) return status;
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"updateRecord " << m_directory.getPath() << L" path=" << path.getPath() << L" base id = " << id);

  ZrSqliteInsertGenerator::Statements statements;
  ZrSqliteInsertGenerator(m_schemas).generateInsert(record, previous, path, id, statements);
  return connection.executeWriteStatements(statements);
}

namespace {

// The value of a unique index's field as its column compares it (SQLite
// gives a bound text the column's affinity); false when the field is
// missing, null or of another kind, which no other row can clash with.
bool uniqueColumnValue(const ZrRecord& record, const ZrFieldSchema& schema, std::string& out) {
  const ZrRecordField field = record.lookupField(zr::wstringToUtf8String(schema.name()).c_str());
  if (!field.isValid() || field.getType() != schema.type()) return false;
  switch (schema.type()) {
    case ZrFieldSchema::kInt: {
      int64_t value = 0;
      if (!field.getInt64(value)) return false;
      out = std::to_string(value);
      return true;
    }
    case ZrFieldSchema::kUint: {
      uint64_t value = 0;
      if (!field.getUInt64(value)) return false;
      out = std::to_string(value);
      return true;
    }
    case ZrFieldSchema::kBool: {
      bool value = false;
      if (!field.getBool(value)) return false;
      out = value ? "1" : "0";
      return true;
    }
    case ZrFieldSchema::kString:
      return field.getUtf8(out);
    case ZrFieldSchema::kPath: {
      ZrPath value;
      if (!field.getPath(value)) return false;
      out = zr::wstringToUtf8String(value.getPath());
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

ZrDatabaseStatus ZrSqliteDatabase::removeUniqueValueHolders(ZrSqliteConnection& connection, const ZrPath& path,
                                                            const ZrRecord* previous, const ZrRecord& record) {
  std::vector<std::wstring> others;
  ZrObjectType type = record.getObjectType();
  while (true) {
    const ZrRecordSchema* schema = m_schemas->lookup(type.getName());
    if (schema != nullptr && schema->shred() && !schema->subrecord() && zr_sqlite::isPlainIdentifier(schema->name())) {
      for (const auto& [indexName, index] : schema->indexes()) {
        // A user index leads with the bucket: its values are unique per
        // bucket only, which this look-up does not tell apart.
        if (!index->unique() || index->fields().empty() || (index->user() && !index->special())) continue;
        std::string sql = "SELECT ZrBase.p FROM `" + zr::wstringToUtf8String(schema->name()) +
                          "` AS t JOIN ZrBase ON ZrBase.id = t.id WHERE ZrBase.p != ?1";
        std::vector<std::string> values;
        bool comparable = true;
        bool unchanged = previous != nullptr && previous->getObjectType().isA(type.getName());
        for (const std::wstring& name : index->fields()) {
          const ZrFieldSchema* field = schema->field(name);
          std::string value;
          if (field == nullptr || !field->shred() || !zr_sqlite::isPlainIdentifier(name) ||
              !uniqueColumnValue(record, *field, value)) {
            comparable = false;
            break;
          }
          std::string stored;
          unchanged = unchanged && uniqueColumnValue(*previous, *field, stored) && stored == value;
          values.push_back(std::move(value));
          sql += " AND t.`" + zr::wstringToUtf8String(name) + "` = ?" + std::to_string(values.size() + 1);
        }
        // The record at path held these values already: no other one can.
        if (!comparable || unchanged) continue;
        sql += ";";
        // Run at every first save of a record: prepared once per connection.
        ZrSqliteConnection::StmtHandle stmt;
        try {
          stmt = connection.takeQuery(sql);
        } catch (const ZrException&) {
          return DBS_FAILURE;
        }
        if (!stmt) return DBS_FAILURE;
        connection.bindTextVar(stmt.get(), 1, zr::wstringToUtf8String(path.getPath()));
        for (size_t i = 0; i < values.size(); ++i)
          connection.bindTextVar(stmt.get(), static_cast<int>(i) + 2, values[i]);
        int rc = SQLITE_ROW;
        while ((rc = connection.stepStmt(stmt.get())) == SQLITE_ROW) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
          others.push_back(zr::utf8ToWide(text != nullptr ? text : ""));
        }
        connection.keepQuery(sql, std::move(stmt));
        if (rc != SQLITE_DONE) return DBS_FAILURE;
      }
    }
    ZrObjectType parent;
    if (!type.getParentType(parent)) break;
    type = parent;
  }
  for (const std::wstring& other : others) {
    ZR_LOG(m_log, ZR_LOG_WARNING,
           description() << L": the record at " << other << L" holds a unique value of the record saved at "
                         << path.getPath() << L" and is removed");
    const ZrDatabaseStatus status = removeOn(connection, ZrPath(other));
    if (status != DBS_SUCCESS && status != DBS_NOT_FOUND) return status;
  }
  return DBS_SUCCESS;
}

ZrSqliteDatabase::ColumnUpdatePlan ZrSqliteDatabase::planColumnUpdate(const ZrObjectType& type,
                                                                      const std::vector<std::string>& fields) const {
  ColumnUpdatePlan plan;
  if (type.isA(zr_type_name::kDatastoreObject)) return plan;
  std::vector<std::wstring> tableNames;
  for (const std::string& field : fields) {
    const std::wstring column = zr::fromNarrow(field);
    if (!zr_sqlite::isPlainIdentifier(column)) return plan;
    // The schema of the type or of the nearest supertype that names the
    // field, as the look-ups by field find it.
    ZrObjectType level = type;
    const ZrRecordSchema* schema = nullptr;
    const ZrFieldSchema* shredded = nullptr;
    while (true) {
      schema = m_schemas->lookup(level.getName());
      shredded = schema != nullptr ? schema->field(column) : nullptr;
      ZrObjectType parent;
      if (shredded != nullptr || !level.getParentType(parent)) break;
      level = parent;
    }
    // Kept in the bytes alone.
    if (shredded == nullptr || !schema->shred() || !shredded->shred()) continue;
    const uint8_t kind = shredded->type();
    if (schema->subrecord() || shredded->isMap() ||
        (kind != ZrFieldSchema::kInt && kind != ZrFieldSchema::kUint && kind != ZrFieldSchema::kBool) ||
        !zr_sqlite::isPlainIdentifier(schema->name())) {
      return plan;
    }
    size_t index = 0;
    while (index < tableNames.size() && tableNames[index] != schema->name()) ++index;
    if (index == tableNames.size()) {
      tableNames.push_back(schema->name());
      plan.tables.emplace_back();
    }
    plan.tables[index].fields.push_back(field);
    plan.tables[index].columnTypes.push_back(kind);
  }
  for (size_t index = 0; index < tableNames.size(); ++index) {
    ColumnUpdatePlan::Table& table = plan.tables[index];
    std::string sql = "UPDATE \"" + zr::wstringToUtf8String(tableNames[index]) + "\" SET ";
    for (size_t column = 0; column < table.fields.size(); ++column) {
      if (column > 0) sql += ", ";
      sql += "\"" + table.fields[column] + "\" = ?" + std::to_string(column + 2);
    }
    table.sql = sql + " WHERE id = ?1;";
  }
  plan.exact = true;
  return plan;
}

const ZrSqliteDatabase::ColumnUpdatePlan& ZrSqliteDatabase::columnUpdatePlan(
    const ZrObjectType& type, const std::vector<std::string>& fields) const {
  // The schemas never change under an open database, so neither does the
  // plan; the map keeps each plan where it was made.
  std::pair<std::wstring, std::vector<std::string>> key(type.getTypePath(), fields);
  {
    ZrMutexLock lock(m_fieldLookupMutex);
    const auto it = m_columnUpdates.find(key);
    if (it != m_columnUpdates.end()) return *it->second;
  }
  auto plan = std::make_unique<const ColumnUpdatePlan>(planColumnUpdate(type, fields));
  ZrMutexLock lock(m_fieldLookupMutex);
  return *m_columnUpdates.emplace(std::move(key), std::move(plan)).first->second;
}

ZrDatabaseStatus ZrSqliteDatabase::updateRecordFields(const ZrPath& path, const ZrRecord& record,
                                                      const std::vector<std::string>& fields, ZrTxn* txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"updateRecordFields " << m_directory.getPath() << L" path=" << path.getPath());
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".updateRecordFields: db is not open");
    return DBS_NOT_OPEN;
  }
  return runWrite(txn, L"updateRecordFields", [&](ZrSqliteConnection& connection) {
    const ColumnUpdatePlan& plan = columnUpdatePlan(record.getObjectType(), fields);
    // The columns' values as a whole save would write them; a field that
    // is missing or of another kind than its column takes the whole save.
    bool whole = !plan.exact;
    std::vector<std::vector<int64_t>> values(plan.tables.size());
    for (size_t index = 0; index < plan.tables.size() && !whole; ++index) {
      const ColumnUpdatePlan::Table& table = plan.tables[index];
      for (size_t column = 0; column < table.fields.size() && !whole; ++column) {
        const ZrRecordField field = record.lookupField(table.fields[column].c_str());
        if (!field.isValid() || field.getType() != table.columnTypes[column]) {
          whole = true;
          break;
        }
        int64_t value = 0;
        if (table.columnTypes[column] == ZrFieldSchema::kUint) {
          uint64_t unsignedValue = 0;
          field.getUInt64(unsignedValue);
          value = static_cast<int64_t>(unsignedValue);
        } else if (table.columnTypes[column] == ZrFieldSchema::kBool) {
          bool flag = false;
          field.getBool(flag);
          value = flag ? 1 : 0;
        } else {
          field.getInt64(value);
        }
        values[index].push_back(value);
      }
    }
    for (const std::string& name : fields) {
      // A sub-record may have rows of its own.
      const ZrRecordField field = record.lookupField(name.c_str());
      if (field.isValid() && (field.getType() == ZrValue::kRecord || field.getType() == ZrValue::kBinary)) whole = true;
    }
    int64_t id = -1;
    if (whole) {
      const ZrDatabaseStatus found = connection.getBaseTableID(path, id);
      if (found != DBS_SUCCESS) return found;
      return updateOn(connection, path, nullptr, record);
    }
    ZrRecord packed(record);
    packed.pack();
    const auto buffer = packed.buffer();
    ZrDataBlock block;
    block.attach(buffer->data(), buffer->size(), buffer->size(), /*owns=*/false);
    ZrDatabaseStatus status = connection.updateBaseTable(block, path, id);
    if (status != DBS_SUCCESS) return status;
    for (size_t index = 0; index < plan.tables.size(); ++index) {
      int changed = 0;
      status = connection.updateColumns(plan.tables[index].sql, id, values[index], changed);
      if (status != DBS_SUCCESS) return status;
      // A typed row that is not there is made as a whole save makes it.
      if (changed == 0) return updateOn(connection, path, nullptr, record);
    }
    return DBS_SUCCESS;
  });
}

ZrDatabaseStatus ZrSqliteDatabase::remove(const ZrPath& path, ZrTxn* txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"remove " << m_directory.getPath() << L" path = " << path.getPath());
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".remove: db is not open");
    return DBS_NOT_OPEN;
  }
  return runWrite(txn, L"remove", [&](ZrSqliteConnection& connection) { return removeOn(connection, path); });
}

ZrDatabaseStatus ZrSqliteDatabase::removeOn(ZrSqliteConnection& connection, const ZrPath& path) {
  int64_t id = -1;
  ZrRecord stored;
  ZrDatabaseStatus status = DBS_FAILURE;
  try {
    status = connection.getBaseTableIDAndRecord(path, id, stored);
  } catch (const ZrRecordException&) {
    // Bytes that are no record have no typed rows: the base row alone goes.
    if (connection.getBaseTableID(path, id) != DBS_SUCCESS) return DBS_FAILURE;
    stored = ZrRecord();
    status = DBS_SUCCESS;
  }
  if (id == -1) return status;
  ZrSqliteDeleteGenerator::Statements statements;
  ZrSqliteDeleteGenerator(m_schemas).generateDelete(stored, path, id, statements);
  // The generator removes the base row with the base type's rows; a record
  // of another type (or bytes that are no record) still loses its base row.
  bool baseRowGoes = false;
  for (const auto& statement : statements) baseRowGoes = baseRowGoes || statement->table() == kBaseTable;
  if (!baseRowGoes) {
    auto statement = std::make_unique<ZrSqliteWriteStatement>(kBaseTable, id, "DELETE FROM `ZrBase` WHERE id = ?1;");
    statement->addParameter(id);
    statements.push_back(std::move(statement));
  }
  return connection.executeWriteStatements(statements);
}

namespace {

// The order of full-text search, which SQLite does not give.
constexpr char kSqliteRankOrder[] = "rank";

// Whether a query's tests run merged: it has a result limit and several
// tests that all order alike on one field.
bool mergesTests(const ZrQuery& query, const std::vector<const ZrQuery::TestSpec*>& specs) {
  if (query.getMaxRes() == 0 || specs.size() < 2 || specs.front() == nullptr) return false;
  const std::string& field = specs.front()->getOrderByField();
  if (field.empty() || field == kSqliteRankOrder) return false;
  for (const ZrQuery::TestSpec* spec : specs) {
    if (spec->getOrderByField() != field || spec->isOrderAscend() != specs.front()->isOrderAscend()) return false;
  }
  return true;
}

// Holds a read transaction on a read connection for its scope, so that the
// SELECTs run in it read one state of the store. Without it each SELECT
// reads the state of its own first step (or of the one still running
// beside it): a save committed between the first steps of two tests could
// then be read by the later test while an earlier save of the same commit
// or before it was not read by the earlier one, and a reader that resumes
// after the highest change id it was given would never see that one.
// When the transaction cannot begin the SELECTs run as before.
class ReadSnapshot {
 public:
  ReadSnapshot(ZrLogger* log, ZrSqliteConnection& connection, bool wanted) : m_log(log), m_connection(connection) {
    if (!wanted) return;
    try {
      m_open = m_connection.beginTransaction() == DBS_SUCCESS;
    } catch (const ZrException& e) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"executeQuery: no read transaction: " << e.text());
    }
  }
  ~ReadSnapshot() {
    if (!m_open) return;
    try {
      // It wrote nothing: the end only lets go of the state it read.
      static_cast<void>(m_connection.commitTransaction());
    } catch (const ZrException& e) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"executeQuery: ending the read transaction: " << e.text());
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  ZrLogger* const m_log;
  ZrSqliteConnection& m_connection;
  bool m_open = false;
};

// How this database's queries check their rows: a server's validate every
// row, a client's the rows whose sums do not vouch for them.
ZrSqliteConnection::RowCheck rowCheckOf(const ZrDatabase& database) {
  return database.validateRecords ? ZrSqliteConnection::RowCheck::kValidateEvery
                                  : ZrSqliteConnection::RowCheck::kValidateUnsummed;
}

}  // namespace

ZrDatabaseStatus ZrSqliteDatabase::executeQuery(ZrQuery* query, ZrDatabaseListener* listener) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"executeQuery " << m_directory.getPath());
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".executeQuery: db is not open");
    return DBS_NOT_OPEN;
  }
  const ZrDatabaseStatus status = guarded(m_log, L"executeQuery", [&] {
    std::vector<const ZrQuery::TestSpec*> specs;
    ZrQuery::TestSpecIterator tests(*query);
    const ZrQuery::TestSpec* spec = nullptr;
    while (tests.next(spec)) specs.push_back(spec);
    if (specs.empty()) specs.push_back(nullptr);

    ZrQuery::Counters counters;
    query->initCounters(counters);
    ZrSqlitePooledConnection connection(m_readPool);
    // Its statements are all reset or gone before it ends.
    const ReadSnapshot snapshot(m_log, *connection, specs.size() > 1);
    if (mergesTests(*query, specs)) {
      // The limit keeps the first records of the order over all tests, not
      // the first test's: one run over all SELECTs, merged.
      std::vector<ZrSqliteStatement> statements;
      std::vector<std::unique_ptr<ZrSqliteDbListenerImpl>> runListeners;
      std::vector<ZrSqliteDbListener*> receivers;
      for (size_t index = 0; index < specs.size(); ++index) {
        ZrSqliteQueryGenerator generator(m_schemas, *query, specs[index], true);
        generator.selectOrderValue();
        statements.push_back(generator.generateQuery());
        runListeners.push_back(
            std::make_unique<ZrSqliteDbListenerImpl>(*query, counters, *listener, static_cast<int>(index)));
        receivers.push_back(runListeners.back().get());
      }
      try {
        return connection->executeMergedQuery(statements, receivers, specs.front()->isOrderAscend(), rowCheckOf(*this));
      } catch (const ZrSqliteException& e) {
        if (!isCorruption(e.code())) throw;
        ZrDamagedRecords::report(storeName(), ZrPath(), L"the query " + query->getName() + L" stopped: " + e.text());
        return DBS_DAMAGED;
      }
    }
    bool damaged = false;
    for (size_t index = 0; index < specs.size(); ++index) {
      if (query->limitReached(counters)) break;
      const ZrSqliteStatement statement = ZrSqliteQueryGenerator(m_schemas, *query, specs[index], true).generateQuery();
      // With a single TestSpec the query's own test is the run's: the
      // run then tests each record once.
      ZrSqliteDbListenerImpl runListener(*query, counters, *listener, specs.size() == 1 ? -1 : static_cast<int>(index));
      ZrDatabaseStatus run = DBS_FAILURE;
      try {
        run = connection->executeQuery(statement, runListener, rowCheckOf(*this));
      } catch (const ZrSqliteException& e) {
        if (!isCorruption(e.code())) throw;
        ZrDamagedRecords::report(storeName(), ZrPath(), L"the query " + query->getName() + L" stopped: " + e.text());
        return DBS_DAMAGED;
      }
      // The records that are whole are delivered all the same.
      if (run == DBS_DAMAGED) {
        damaged = true;
        continue;
      }
      if (run != DBS_SUCCESS) return run;
    }
    return damaged ? DBS_DAMAGED : DBS_SUCCESS;
  });
  if (status == DBS_FAILURE) listener->handleStatus(DBS_FAILURE);
  return status;
}

namespace {

// The record field the query of a look-up by field also tests.
constexpr char kFieldLookupDeletedField[] = "d";

// The records of one look-up by a column, tested as the query the look-up
// stands for tests them (its ZrEqualOp on the field, default false); the
// rest are dropped. The field and value are the caller's, which outlive it.
class FieldLookupListener : public ZrSqliteDbListener {
 public:
  FieldLookupListener(const ZrObjectType& type, const std::string& field, const ZrValue& value,
                      ZrDatabaseListener& receiver)
      : m_type(type), m_field(field), m_value(value), m_receiver(receiver) {}

  void onRecord(std::unique_ptr<ZrRecord> record) override {
    bool deleted = false;
    ZrRecordAccess::getBool(*record, kFieldLookupDeletedField, deleted);  // missing counts as live
    if (deleted || !record->getObjectType().isA(m_type) || !fieldMatches(*record)) return;
    m_receiver.handleRecord(nullptr, std::move(record));
  }
  bool maxResultsFound() override { return false; }
  void onError() override {}

 private:
  // What ZrEqualOp(field, value).test gives, without a copy of the value.
  bool fieldMatches(const ZrRecord& record) const {
    ZrValue fieldValue;
    if (!ZrTestOp::readFieldValue(record, m_field, fieldValue)) return false;
    if (m_value.getKind() == ZrValue::kNull) return fieldValue.getKind() == ZrValue::kNull;
    bool valid = false;
    const bool equal = ZrTestOp::valuesEqual(fieldValue, m_value, valid);
    return valid && equal;
  }

  const ZrObjectType& m_type;
  const std::string& m_field;
  const ZrValue& m_value;
  ZrDatabaseListener& m_receiver;
};

// The value as the column of the field's kind holds it; false when it
// cannot be compared there exactly.
bool fieldLookupParameter(uint8_t columnType, const ZrValue& value, std::optional<ZrSqliteParameter>& out) {
  if (static_cast<int>(columnType) != value.getKind()) return false;
  uint64_t raw = 0;
  std::string text;
  ZrPath path;
  switch (value.getKind()) {
    case ZrValue::kSigned:
      if (!value.getInteger(raw, ZrValue::kSignedBlock)) return false;
      out.emplace(static_cast<int64_t>(raw));
      return true;
    case ZrValue::kUnsigned:
      // Above the signed range SQLite keeps the stored text as a real.
      if (!value.getInteger(raw, ZrValue::kUnsignedBlock) || raw > static_cast<uint64_t>(INT64_MAX)) return false;
      out.emplace(static_cast<int64_t>(raw));
      return true;
    case ZrValue::kString:
      if (!value.getUtf8(text)) return false;
      out.emplace(std::move(text));
      return true;
    case ZrValue::kPath:
      if (!value.getPath(path)) return false;
      out.emplace(zr::wstringToUtf8String(path.getPath()));
      return true;
    default:
      return false;
  }
}

}  // namespace

ZrSqliteDatabase::FieldLookupPlan ZrSqliteDatabase::planFieldLookup(const ZrObjectType& type,
                                                                    const std::string& field) const {
  FieldLookupPlan plan;
  if (type.isA(zr_type_name::kDatastoreObject)) return plan;
  const std::wstring column = zr::fromNarrow(field);
  if (!zr_sqlite::isPlainIdentifier(column)) return plan;
  // The schema of the type or of the nearest supertype that names the field.
  ZrObjectType level = type;
  const ZrRecordSchema* schema = nullptr;
  const ZrFieldSchema* shredded = nullptr;
  while (shredded == nullptr) {
    schema = m_schemas->lookup(level.getName());
    shredded = schema != nullptr ? schema->field(column) : nullptr;
    ZrObjectType parent;
    if (shredded == nullptr && !level.getParentType(parent)) return plan;
    level = parent;
  }
  if (!schema->shred() || schema->subrecord() || !shredded->shred() || shredded->type() == ZrFieldSchema::kRecord ||
      shredded->isMap() || !zr_sqlite::isPlainIdentifier(schema->name())) {
    return plan;
  }
  plan.exact = true;
  plan.columnType = shredded->type();
  // One text per table and column: the connection keeps its prepared
  // statement under it, for this look-up alone.
  plan.sql = "SELECT data, ZrBase.p, ZrBase.zr_sum FROM \"" + zr::wstringToUtf8String(schema->name()) +
             "\" AS t JOIN ZrBase ON ZrBase.id = t.id WHERE t.\"" + field + "\" = ?1;";
  return plan;
}

namespace {

// The SELECT of a look-up by field: its SQL stays the plan's, which lives as
// long as the database, so a look-up copies no SQL text.
class FieldLookupStatement final : public ZrSqliteStatement {
 public:
  explicit FieldLookupStatement(const std::string& sql)
      : ZrSqliteStatement(ZrDatabase::kRecordsByFieldQueryName, std::string()), m_sql(sql) {
    // It joins the type's own table.
    setReadsRecordRowsOnly();
  }
  const std::string& sql() const override { return m_sql; }

 private:
  const std::string& m_sql;
};

}  // namespace

const ZrSqliteDatabase::FieldLookupPlan& ZrSqliteDatabase::fieldLookupPlan(const ZrObjectType& type,
                                                                           const std::string& field) const {
  // The schemas never change under an open database, so neither does the
  // plan of a type and field; the map keeps each plan where it was made,
  // and a known one is found without building a key.
  const FieldLookupKeyView view{type.getTypePath(), field};
  {
    ZrMutexLock lock(m_fieldLookupMutex);
    const auto it = m_fieldLookups.find(view);
    if (it != m_fieldLookups.end()) return *it->second;
  }
  auto plan = std::make_unique<const FieldLookupPlan>(planFieldLookup(type, field));
  ZrMutexLock lock(m_fieldLookupMutex);
  return *m_fieldLookups.emplace(FieldLookupKey{type.getTypePath(), field}, std::move(plan)).first->second;
}

ZrDatabaseStatus ZrSqliteDatabase::getRecordsByField(const ZrObjectType& type, const std::string& field,
                                                     const ZrValue& value, ZrDatabaseListener& listener) {
  const FieldLookupPlan& plan = fieldLookupPlan(type, field);
  std::optional<ZrSqliteParameter> parameter;
  if (!plan.exact || !fieldLookupParameter(plan.columnType, value, parameter)) {
    return ZrDatabase::getRecordsByField(type, field, value, listener);
  }
  FieldLookupStatement statement(plan.sql);
  statement.addParameter(std::move(*parameter));
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".getRecordsByField: db is not open");
    return DBS_NOT_OPEN;
  }
  const ZrDatabaseStatus status = guarded(m_log, L"getRecordsByField", [&] {
    FieldLookupListener tested(type, field, value, listener);
    ZrSqlitePooledConnection connection(m_readPool);
    try {
      return connection->executeQuery(statement, tested, rowCheckOf(*this));
    } catch (const ZrSqliteException& e) {
      if (!isCorruption(e.code())) throw;
      ZrDamagedRecords::report(storeName(), ZrPath(),
                               L"the look-up by " + zr::fromNarrow(field) + L" stopped: " + e.text());
      return DBS_DAMAGED;
    }
  });
  if (status == DBS_FAILURE) listener.handleStatus(DBS_FAILURE);
  return status;
}

std::unique_ptr<ZrTxn> ZrSqliteDatabase::createTxn() {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"createTxn " << m_directory.getPath());
  ZrReaderLock lock(m_openLock);
  ZrMutexLock registry(m_registryMutex);
  return std::make_unique<ZrSqliteTxn>(++m_txnCounter, this);
}

ZrDatabaseStatus ZrSqliteDatabase::startTxn(ZrSqliteTxn& txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"startTxn " << m_directory.getPath());
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".startTxn: db is not open");
    return DBS_NOT_OPEN;
  }
  if (txn.m_database != this) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".startTxn: txn does not belong to this database");
    return DBS_FAILURE;
  }
  return guarded(m_log, L"startTxn", [&] {
    {
      ZrMutexLock registry(m_registryMutex);
      if (m_txns.count(txn.m_id) != 0) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".startTxn: txn is already open");
        return DBS_SUCCESS;
      }
    }
    // Waits while another transaction holds the write connection.
    if (txn.m_connection.empty()) txn.m_connection.fill(m_writePool);
    ZrMutexLock registry(m_registryMutex);
    const ZrDatabaseStatus status = txn.m_connection->beginTransaction();
    if (status == DBS_SUCCESS) m_txns[txn.m_id] = &txn;
    return status;
  });
}

ZrDatabaseStatus ZrSqliteDatabase::commitTxn(ZrSqliteTxn& txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"commitTxn " << m_directory.getPath());
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".commitTxn: db is not open");
    return DBS_NOT_OPEN;
  }
  return guarded(m_log, L"commitTxn", [&] {
    ZrSqliteConnection* connection = txnConnection(&txn, L"commitTxn");
    return connection != nullptr ? connection->commitTransaction() : DBS_FAILURE;
  });
}

ZrDatabaseStatus ZrSqliteDatabase::abortTxn(ZrSqliteTxn& txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"abortTxn " << m_directory.getPath());
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".abortTxn: db is not open");
    return DBS_NOT_OPEN;
  }
  return guarded(m_log, L"abortTxn", [&] {
    ZrSqliteConnection* connection = txnConnection(&txn, L"abortTxn");
    return connection != nullptr ? connection->rollbackTransaction() : DBS_FAILURE;
  });
}

void ZrSqliteDatabase::notifyTxnDestroyed(ZrSqliteTxn& txn) {
  ZrReaderLock lock(m_openLock);
  if (!isOpen) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".notifyTxnDestroyed: db is not open");
    return;
  }
  ZrMutexLock registry(m_registryMutex);
  if (m_txns.erase(txn.m_id) == 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, description() << L".notifyTxnDestroyed: couldn't find txn " << txn.m_id);
  }
}
