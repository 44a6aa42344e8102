/*
 * Builds a single SQL script that creates the ZrBase table and, for each shredded schema, a typed
 * table with its indexes. generateCreateStatement starts from the base SQL and hands the same
 * string to appendTable for one schema after another. Schema names go into the text directly, so
 * each must first pass requirePlainIdentifier. IF NOT EXISTS lets the script run again on an
 * existing file, but it adds no column to a table already there.
 */
#include "sqlite/zrsqlitecreategenerator.h"

#include <string>
#include <vector>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "schema/zrfieldschema.h"
#include "schema/zrindexschema.h"
#include "schema/zrrecordschema.h"
#include "sqlite/zrrecordschemaset.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqliteidentifier.h"
#include "sqlite/zrsqlitestatement.h"

namespace {

ZrLogger* const s_createGeneratorLog = zrGetLogger(L"datastore.sqlite.createGenerator");

// The unique index on p allows one row per path; zr_sum may be NULL, unlike the other columns.
constexpr const wchar_t* kBaseTableSql =
    L"CREATE TABLE IF NOT EXISTS ZrBase (id INTEGER PRIMARY KEY AUTOINCREMENT,p TEXT NOT NULL,data BLOB NOT NULL,"
    L"zr_sum INTEGER);"
    L"CREATE UNIQUE INDEX IF NOT EXISTS idx_p ON ZrBase(p);";

const wchar_t* sqlType(const ZrFieldSchema& field) {
  switch (field.type()) {
    case ZrFieldSchema::kInt:
    case ZrFieldSchema::kUint:
    case ZrFieldSchema::kBool:
      return L"INTEGER";
    case ZrFieldSchema::kString:
    case ZrFieldSchema::kPath:
      return L"TEXT";
    default:
      ZR_LOG_LOC(s_createGeneratorLog, ZR_LOG_ERROR,
                 L"Schema item type was not recognized for type name: " << field.name());
      throw ZrSqliteSchemaException(L"Schema item type was not recognized ");  // logged above, with the name
  }
}

// The CREATE TABLE of one shredded schema, then its indexes.
void appendTable(const ZrRecordSchema& schema, bool useBucketIndex, std::wstring& script) {
  const std::wstring& table = schema.name();
  zr_sqlite::requirePlainIdentifier(table, L"table");
  const bool sub = schema.subrecord();

  // No AUTOINCREMENT here: the id is that of the record's ZrBase row, which joins the two tables.
  script += L" CREATE TABLE IF NOT EXISTS " + table + L" ( id INTEGER NOT NULL";
  if (useBucketIndex) script += L", bucket_id INTEGER";
  if (sub) script += L", field_context TEXT NOT NULL, field_name TEXT NOT NULL";
  for (const auto& [name, field] : schema.fields()) {
    // Skipped fields get no column; their values stay in the data blob of ZrBase.
    if (!field->shred() || field->type() == ZrFieldSchema::kRecord) continue;
    // Any other kind is refused by sqlType.
    const wchar_t* type = sqlType(*field);
    zr_sqlite::requirePlainIdentifier(name, L"column");
    script += L", `" + name + L"` " + type;
  }
  // One record can own several sub-record rows, so id alone would clash there: the key becomes
  // (id, field_context, field_name).
  script += L", PRIMARY KEY(id";
  if (sub) script += L", field_context, field_name";
  script += L"));";

  bool hasUserIndex = false;
  bool hasUserSubIndex = false;
  for (const auto& [indexName, index] : schema.indexes()) {
    std::vector<std::wstring> columns;
    // A special index holds just its own fields. Others get leading columns: a user index on "a"
    // in a sub-record table covers (bucket_id, field_context, field_name, a), without field_name
    // if anyMap is set.
    if (!index->special()) {
      if (index->user()) {
        columns.push_back(L"bucket_id");
        hasUserIndex = true;
        if (sub) hasUserSubIndex = true;
      }
      if (sub) {
        columns.push_back(L"field_context");
        if (!index->anyMap()) columns.push_back(L"field_name");
      }
    }
    for (const std::wstring& field : index->fields()) columns.push_back(field);
    // An empty column list would be a syntax error and fail the script.
    if (columns.empty()) continue;
    zr_sqlite::requirePlainIdentifier(indexName, L"index");
    script += index->unique() ? L" CREATE UNIQUE INDEX IF NOT EXISTS " : L" CREATE INDEX IF NOT EXISTS ";
    script += indexName + L" ON " + table + L"(";
    for (size_t i = 0; i < columns.size(); ++i) {
      zr_sqlite::requirePlainIdentifier(columns[i], L"index column");
      if (i > 0) script += L", ";
      script += L"`" + columns[i] + L"`";
    }
    script += L");";
  }

  // Without the bucket index the table has no bucket_id column for the indexes below.
  if (!useBucketIndex) return;
  if (sub) {
    // A user index of a sub-record table already starts with bucket_id, field_context, so this one
    // would add nothing.
    if (!hasUserSubIndex) {
      script += L" CREATE INDEX IF NOT EXISTS idx_b_fc_" + table + L" ON " + table + L"(bucket_id, field_context);";
    }
    script += L" CREATE INDEX IF NOT EXISTS idx_b_fn_fc_" + table + L" ON " + table +
              L"(bucket_id, field_name, field_context);";
  } else if (!hasUserIndex) {
    script += L" CREATE INDEX IF NOT EXISTS idx_b_" + table + L" ON " + table + L"(bucket_id);";
  }
}

}  // namespace

ZrSqliteCreateGenerator::ZrSqliteCreateGenerator(std::shared_ptr<const ZrRecordSchemaSet> schemas)
    : m_schemas(std::move(schemas)) {}

ZrSqliteCreateGenerator::~ZrSqliteCreateGenerator() = default;

ZrSqliteStatement ZrSqliteCreateGenerator::generateCreateStatement() const {
  std::wstring script = kBaseTableSql;
  for (const auto& [typeName, schema] : m_schemas->schemas()) {
    if (schema->shred()) appendTable(*schema, m_schemas->useBucketIndex(), script);
  }
  ZR_LOG(s_createGeneratorLog, ZR_LOG_DEBUG1, L"create statement is: " << script);
  return ZrSqliteStatement::fromWide(script, std::wstring());
}
