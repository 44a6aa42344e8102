#include "sqlite/zrsqlitecolumnupgrade.h"

#include <sqlite3.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "schema/zrfieldschema.h"
#include "schema/zrrecordschema.h"
#include "sqlite/zrrecordschemaset.h"
#include "sqlite/zrsqliteconnection.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqliteidentifier.h"
#include "sqlite/zrsqliteinsertgenerator.h"
#include "sqlite/zrsqlitewritestatement.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace {

// The column names of a table; no row when the file has no such table.
constexpr char kTableColumnsSql[] = "SELECT name FROM pragma_table_info(?1);";

// The SQL type of a shredded field's column, or null for a field without
// a column of its own (a nested record or a map).
const wchar_t* columnUpgradeSqlType(const ZrFieldSchema& field) {
  switch (field.type()) {
    case ZrFieldSchema::kInt:
    case ZrFieldSchema::kUint:
    case ZrFieldSchema::kBool:
      return L"INTEGER";
    case ZrFieldSchema::kString:
    case ZrFieldSchema::kPath:
      return L"TEXT";
    default:
      return nullptr;
  }
}

std::string columnUpgradeUtf8(const std::wstring& text) { return zr::wstringToUtf8String(text); }

// Rolls the open transaction back unless it was committed.
class ColumnUpgradeTxn {
 public:
  explicit ColumnUpgradeTxn(ZrSqliteConnection& connection) : m_connection(connection) {}
  ColumnUpgradeTxn(const ColumnUpgradeTxn&) = delete;
  ColumnUpgradeTxn& operator=(const ColumnUpgradeTxn&) = delete;
  ~ColumnUpgradeTxn() {
    if (m_open) (void)m_connection.rollbackTransaction();
  }

  ZrDatabaseStatus begin() {
    const ZrDatabaseStatus status = m_connection.beginTransaction();
    m_open = status == DBS_SUCCESS;
    return status;
  }
  ZrDatabaseStatus commit() {
    const ZrDatabaseStatus status = m_connection.commitTransaction();
    if (status == DBS_SUCCESS) m_open = false;
    return status;
  }

 private:
  ZrSqliteConnection& m_connection;
  bool m_open = false;
};

}  // namespace

ZrSqliteColumnUpgrade::ZrSqliteColumnUpgrade(std::shared_ptr<const ZrRecordSchemaSet> schemas, ZrLogger* log)
    : m_schemas(std::move(schemas)), m_log(log) {}

ZrSqliteColumnUpgrade::~ZrSqliteColumnUpgrade() = default;

std::vector<ZrSqliteColumnUpgrade::Column> ZrSqliteColumnUpgrade::missingColumns(ZrSqliteConnection& connection) const {
  std::vector<Column> missing;
  for (const auto& [typeName, schema] : m_schemas->schemas()) {
    if (!schema->shred()) continue;
    const std::wstring& table = schema->name();
    zr_sqlite::requirePlainIdentifier(table, L"table");
    std::set<std::wstring> present;
    {
      ZrSqliteConnection::StmtHandle stmt = connection.prepareMultiStmt(kTableColumnsSql);
      if (!stmt) ZR_THROW(m_log, connection.lastSqliteErrorToEx());
      connection.bindTextVar(stmt.get(), 1, columnUpgradeUtf8(table));
      int rc = SQLITE_ROW;
      while ((rc = connection.stepStmt(stmt.get())) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
        if (name != nullptr) present.insert(zr::utf8ToWide(name));
      }
      if (rc != SQLITE_DONE) ZR_THROW(m_log, connection.lastSqliteErrorToEx());
    }
    // A table the file lacks is made whole by the script.
    if (present.empty()) continue;
    for (const auto& [name, field] : schema->fields()) {
      const wchar_t* type = field->shred() ? columnUpgradeSqlType(*field) : nullptr;
      if (type == nullptr || present.count(name) != 0) continue;
      zr_sqlite::requirePlainIdentifier(name, L"column");
      missing.push_back(Column{table, name, type});
    }
  }
  return missing;
}

ZrDatabaseStatus ZrSqliteColumnUpgrade::createTables(ZrSqliteConnection& connection, const std::string& script,
                                                     const std::wstring& storeName) {
  m_reshredded = 0;
  m_skipped = 0;
  const std::vector<Column> missing = missingColumns(connection);
  if (missing.empty()) return connection.executeStatements(script);
  std::wstring names;
  for (const Column& column : missing) names += (names.empty() ? L"" : L", ") + column.table + L"." + column.name;
  ZR_LOG(m_log, ZR_LOG_INFO, storeName << L": adding the columns " << names << L" and shredding the records again");
  const ZrDatabaseStatus status = upgrade(connection, script, missing);
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               storeName << L": adding the columns " << names << L" failed with status " << status
                         << L"; the file is left as it was");
    return status;
  }
  ZR_LOG(m_log, ZR_LOG_INFO,
         storeName << L": columns added, " << m_reshredded << L" records shredded again, " << m_skipped
                   << L" left as they were");
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrSqliteColumnUpgrade::upgrade(ZrSqliteConnection& connection, const std::string& script,
                                                const std::vector<Column>& missing) {
  ColumnUpgradeTxn txn(connection);
  ZrDatabaseStatus status = txn.begin();
  if (status != DBS_SUCCESS) return status;
  std::vector<std::wstring> tables;
  for (const Column& column : missing) {
    const std::wstring alter =
        L"ALTER TABLE `" + column.table + L"` ADD COLUMN `" + column.name + L"` " + column.sqlType + L";";
    status = connection.executeStatements(columnUpgradeUtf8(alter));
    if (status != DBS_SUCCESS) return status;
    if (tables.empty() || tables.back() != column.table) tables.push_back(column.table);
  }
  status = connection.executeStatements(script);
  if (status != DBS_SUCCESS) return status;
  status = reshred(connection, tables);
  if (status != DBS_SUCCESS) return status;
  return txn.commit();
}

void ZrSqliteColumnUpgrade::skipDamaged(const ZrPath& key, const ZrException& e) {
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"the record at " << key.getPath() << L" keeps its rows as they were: " << e);
  ++m_skipped;
}

ZrDatabaseStatus ZrSqliteColumnUpgrade::reshred(ZrSqliteConnection& connection,
                                                const std::vector<std::wstring>& tables) {
  // The keys first: the rows are rewritten while they are read.
  std::wstring select = L"SELECT p FROM ZrBase WHERE id IN (";
  for (size_t i = 0; i < tables.size(); ++i) {
    select += (i == 0 ? L"SELECT id FROM `" : L" UNION SELECT id FROM `") + tables[i] + L"`";
  }
  select += L") ORDER BY id;";
  std::vector<std::wstring> keys;
  {
    ZrSqliteConnection::StmtHandle stmt = connection.prepareMultiStmt(columnUpgradeUtf8(select).c_str());
    if (!stmt) return DBS_FAILURE;
    int rc = SQLITE_ROW;
    while ((rc = connection.stepStmt(stmt.get())) == SQLITE_ROW) {
      const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
      if (key != nullptr) keys.push_back(zr::utf8ToWide(key));
    }
    if (rc != SQLITE_DONE) return DBS_FAILURE;
  }
  ZrSqliteInsertGenerator generator(m_schemas);
  for (const std::wstring& text : keys) {
    const ZrPath key(text);
    ZrRecord record;
    int64_t id = -1;
    ZrSqliteInsertGenerator::Statements statements;
    try {
      const ZrDatabaseStatus status = connection.getBaseTableIDAndRecord(key, id, record);
      if (status != DBS_SUCCESS) return status;
    } catch (const ZrSqliteException& e) {
      if (e.code() != SQLITE_CORRUPT) throw;
      skipDamaged(key, e);
      continue;
    } catch (const ZrRecordException& e) {
      skipDamaged(key, e);
      continue;
    }
    try {
      generator.generateInsert(record, nullptr, key, id, statements);
    } catch (const ZrException& e) {
      // Fields the schemas cannot shred (or a key outside every bucket):
      // such a record could not be saved as it is either.
      skipDamaged(key, e);
      continue;
    }
    const ZrDatabaseStatus status = connection.executeWriteStatements(statements);
    if (status != DBS_SUCCESS) return status;
    ++m_reshredded;
  }
  return DBS_SUCCESS;
}
