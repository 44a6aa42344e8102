/*
 * Builds the DELETE statements that remove a record's rows from the tables its types are shredded
 * into. generateDelete climbs from the record's own type through its parents; for each one
 * sqlDeleteType appends a statement for that type's table, then descends into its record fields.
 * Statements are only collected in the caller's list, in the order they are built, and their
 * joined SQL is returned. A failure midway leaves the earlier ones in that list.
 */
#include "sqlite/zrsqlitedeletegenerator.h"

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "schema/zrfieldschema.h"
#include "schema/zrrecordschema.h"
#include "sqlite/zrrecordschemaset.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqliteidentifier.h"
#include "sqlite/zrsqlitestatement.h"
#include "sqlite/zrsqlitewritestatement.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace {

ZrLogger* const s_deleteLog = zrGetLogger(L"datastore.sqlite.deleteGenerator");

constexpr const wchar_t* kDeleteBaseTable = L"ZrBase";
// Records of this type live in ZrBase only.
constexpr const wchar_t* kFileCacheRecordType = L"ZrFileCacheRecord";
constexpr int kDeleteFailure = 4;

void appendBaseDelete(int64_t id, ZrSqliteDeleteGenerator::Statements& out) {
  auto statement =
      std::make_unique<ZrSqliteWriteStatement>(kDeleteBaseTable, id, "DELETE FROM `ZrBase` WHERE id = ?1;");
  statement->addParameter(id);
  out.push_back(std::move(statement));
}

}  // namespace

ZrSqliteDeleteGenerator::ZrSqliteDeleteGenerator(std::shared_ptr<const ZrRecordSchemaSet> schemas)
    : m_schemas(std::move(schemas)) {}

ZrSqliteDeleteGenerator::~ZrSqliteDeleteGenerator() = default;

ZrSqliteStatement ZrSqliteDeleteGenerator::generateDelete(const ZrRecord& record, const ZrPath& path, int64_t id,
                                                          Statements& out) {
  const ZrObjectType& recordType = record.getObjectType();
  ZR_LOG(s_deleteLog, ZR_LOG_DEBUG1, L"Delete, fullname = " << recordType.getTypePath());
  // The list may already hold statements from before this call, so the joined SQL starts at this
  // index. It is rebuilt on each pass, and the text of the last pass covers the whole chain of
  // types.
  const size_t first = out.size();
  std::string sql;
  ZrObjectType type = recordType;
  while (true) {
    if (sqlDeleteType(type, path, std::string(), std::string(), id, out) != 0) {
      ZR_LOG_LOC(s_deleteLog, ZR_LOG_ERROR, L"sqlDeleteType failed");
      throw ZrSqliteException(L"ZrSqliteDeleteGenerator failed");
    }
    sql.clear();
    for (size_t i = first; i < out.size(); ++i) sql += out[i]->sql();
    ZR_LOG(s_deleteLog, ZR_LOG_DEBUG1, L"del generate = " << zr::fromNarrow(sql));
    ZrObjectType parent;
    if (!type.getParentType(parent)) break;
    type = parent;
  }
  return ZrSqliteStatement(std::wstring(), sql);
}

// Returns 0 on success, which includes a type that is not shredded. Apart from the bucket, an
// empty context and name select by id alone, a context alone selects the entries of one map, and a
// name with its context selects one sub-record.
int ZrSqliteDeleteGenerator::sqlDeleteType(const ZrObjectType& type, const ZrPath& path, const std::string& context,
                                           const std::string& name, int64_t id, Statements& out) {
  if (type.getName() == kFileCacheRecordType) {
    appendBaseDelete(id, out);
    return 0;
  }
  const ZrRecordSchema* schema = m_schemas->lookup(type.getName());
  if (schema == nullptr || !schema->shred()) return 0;
  if (id == 0) {
    ZR_LOG_LOC(s_deleteLog, ZR_LOG_ERROR,
               L"iRecordId can not be 0, mutiple table delete is not suported by sqlite " << type.getTypePath());
    return kDeleteFailure;
  }
  zr_sqlite::requirePlainIdentifier(schema->name(), L"table");

  // Every value is a parameter: contexts and names hold map keys.
  std::string sql = "DELETE FROM `";
  sql += zr::wstringToUtf8String(schema->name());
  sql += "` WHERE id = ?1";
  std::vector<ZrSqliteParameter> parameters{ZrSqliteParameter(id)};
  // Appends " AND column = ?n" with value as parameter n.
  auto narrow = [&sql, &parameters](const char* column, ZrSqliteParameter value) {
    // The value is added before the marker is made, so the count is its own number: the id is 1, a
    // bucket 2, the context 3 and the name 4; without a bucket the last two become 2 and 3.
    parameters.push_back(std::move(value));
    sql += " AND ";
    sql += column;
    sql += " = ";
    sql += ZrSqliteStatement::parameterMarker(parameters.size());
  };
  bool narrowed = false;
  if (m_schemas->useBucketIndex()) {
    const int32_t bucket = ZrDsId::findBucketId(path);
    if (bucket != -1) {
      narrow("bucket_id", int64_t{bucket});
      narrowed = true;
    }
  }
  if (!name.empty()) {
    narrow("field_context", context);
    narrow("field_name", name);
    narrowed = true;
  } else if (!context.empty()) {
    narrow("field_context", context);
    narrowed = true;
  }
  sql += ";";
  auto statement = std::make_unique<ZrSqliteWriteStatement>(
      schema->name(), narrowed ? ZrSqliteWriteStatement::kNoRecordId : id, std::move(sql));
  for (ZrSqliteParameter& parameter : parameters) statement->addParameter(std::move(parameter));
  out.push_back(std::move(statement));

  // Under a sub-record with context "" and name "a", a field b is selected by context "a." and
  // name "b", or, if it is a map, by context "a.b." without a name. The insert generator writes
  // rows under the same scheme, so the two must change together.
  for (const auto& [fieldName, field] : schema->fields()) {
    if (!field->shred() || field->type() != ZrFieldSchema::kRecord) continue;
    std::string childContext = context;
    std::string childName;
    if (!name.empty()) {
      childContext = context + name + ".";
      childName = zr::wstringToUtf8String(fieldName);
      if (field->isMap()) {
        childContext += childName + ".";
        childName.clear();
      }
    }
    const int result = sqlDeleteType(field->subtype(), path, childContext, childName, id, out);
    if (result != 0) return result;
  }

  if (type.getName() == m_schemas->baseTypeName()) appendBaseDelete(id, out);
  return 0;
}
