#include "sqlite/zrsqlitequerygenerator.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <typeinfo>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoretypenames.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrfieldsnotequalop.h"
#include "query/zrmapop.h"
#include "query/zrmemberop.h"
#include "query/zrmembershipspec.h"
#include "query/zrsubobjectop.h"
#include "query/zrtestop.h"
#include "record/zrvalue.h"
#include "schema/zrfieldschema.h"
#include "schema/zrindexschema.h"
#include "schema/zrrecordschema.h"
#include "sqlite/zrrecordschemaset.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqliteidentifier.h"
#include "sqlite/zrsqliteparentopstub.h"
#include "sqlite/zrsqlitestatement.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace {

ZrLogger* const s_queryGeneratorLog = zrGetLogger(L"datastore.sqlite.queryGenerator");

// Each row's record with its path and record checksum, which the connection
// checks the bytes against (ZrSqliteConnection::executeQuery).
constexpr char kSelectSql[] = "SELECT data, ZrBase.p, ZrBase.zr_sum FROM ZrBase";

// The condition that does not restrict.
constexpr const char* kTrue = "1";
constexpr const char* kFalse = "0";
// Alias of the base type's table, joined to every row of ZrBase.
constexpr const char* kBaseAlias = "b";
// Record fields the query itself tests.
constexpr const wchar_t* kQueryGenDeletedField = L"d";
constexpr const wchar_t* kQueryGenChangeIdField = L"ch";
constexpr const wchar_t* kQueryGenTypeNameField = L"typename";
// The membership entries of a datastore object and the fields a parent
// specification reads.
constexpr const wchar_t* kQueryGenMembershipType = L"ZrRefVectorMembership";
constexpr const wchar_t* kQueryGenVectorPathField = L"vp";
constexpr const wchar_t* kQueryGenVectorNameField = L"vn";
constexpr const wchar_t* kQueryGenRemovedField = L"rm";
// The column of record keys.
constexpr const char* kKeyColumn = "ZrBase.p";

// The index of the base table whose columns begin with the field (after the
// bucket, for an index by bucket), or null.
const ZrIndexSchema* leadingIndex(const ZrRecordSchema& schema, const std::wstring& field) {
  for (const auto& [name, index] : schema.indexes()) {
    if (!index->special() && !index->fields().empty() && index->fields().front() == field) return index.get();
  }
  return nullptr;
}

// The greatest byte of a text, which cannot be raised.
constexpr unsigned char kLastByte = 0xFF;
// Ordering by rank needs a membership specification.
constexpr const char* kRankOrder = "rank";

std::string queryUtf8(const std::wstring& text) { return zr::wstringToUtf8String(text); }

// The queries a connection keeps a prepared statement for
// (ZrSqliteConnection::executeQuery): one test of the type, whose operator
// is one ZrEqualOp on the field, bound as text or as an integer. The
// prepared statements leave deleted records out.
struct NamedShape {
  const wchar_t* queryName;
  const wchar_t* typeName;
  const char* field;
  bool text;
};

constexpr NamedShape kNamedShapes[] = {
    {L"getFsInfo", L"ZrFsInfo", "dsid", true},
    {L"quotapool", L"ZrQuotaPool", "bucket_id", false},
    {L"QZrRootFolderQuery", L"ZrRootFolder", "bucket_id", false},
};

// The value of the prepared statement named after the query when the query
// has its shape exactly; empty otherwise, and the generated SQL runs.
std::optional<ZrSqliteParameter> namedShapeValue(const ZrQuery& query, const std::wstring& name,
                                                 const ZrQuery::TestSpec* spec) {
  const NamedShape* shape = nullptr;
  for (const NamedShape& candidate : kNamedShapes) {
    if (name == candidate.queryName) shape = &candidate;
  }
  if (shape == nullptr || spec == nullptr || query.getTestSpecCount() != 1) return std::nullopt;
  if (spec->getType().getName() != shape->typeName || spec->getMemberSpec() != nullptr ||
      !spec->getOrderByField().empty() || (query.getNotifyMask() & ZrQuery::kNotifyRemovedExecute) != 0) {
    return std::nullopt;
  }
  const ZrTestOp* op = spec->getTestOp();
  if (op == nullptr || typeid(*op) != typeid(ZrEqualOp)) return std::nullopt;
  const auto& equal = static_cast<const ZrEqualOp&>(*op);
  // A record without the field passes such an operator; the statement
  // would not return it.
  if (equal.getFieldName() != shape->field || equal.getDefault()) return std::nullopt;
  const ZrValue& value = equal.getValue();
  if (shape->text) {
    std::string text;
    ZrPath path;
    if (value.getKind() == ZrValue::kString && value.getUtf8(text)) return ZrSqliteParameter(std::move(text));
    if (value.getKind() == ZrValue::kPath && value.getPath(path)) return ZrSqliteParameter(queryUtf8(path.getPath()));
    return std::nullopt;
  }
  uint64_t raw = 0;
  if (value.getKind() == ZrValue::kSigned && value.getInteger(raw, ZrValue::kSignedBlock)) {
    return ZrSqliteParameter(static_cast<int64_t>(raw));
  }
  if (value.getKind() == ZrValue::kUnsigned && value.getInteger(raw, ZrValue::kUnsignedBlock) &&
      raw <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return ZrSqliteParameter(static_cast<int64_t>(raw));
  }
  return std::nullopt;
}

std::string quoted(const std::wstring& identifier, const wchar_t* what) {
  zr_sqlite::requirePlainIdentifier(identifier, what);
  std::string text(1, '"');
  text += queryUtf8(identifier);
  text += '"';
  return text;
}

// The column's SQL default as the insert generator stores it, or empty.
bool hasDefault(const ZrFieldSchema& field) { return !field.defaultValue().empty(); }

// Whether the column's default, as the insert generator stores it, equals
// the value (of the column's kind).
bool defaultEquals(const ZrFieldSchema& field, const ZrValue& value) {
  const std::wstring& text = field.defaultValue();
  switch (field.type()) {
    case ZrFieldSchema::kBool: {
      bool flag = false;
      return value.getBool(flag) && flag == (text == L"true");
    }
    case ZrFieldSchema::kInt:
    case ZrFieldSchema::kUint: {
      uint64_t raw = 0;
      const uint8_t block = field.type() == ZrFieldSchema::kInt ? ZrValue::kSignedBlock : ZrValue::kUnsignedBlock;
      if (!value.getInteger(raw, block)) return false;
      const std::wstring expected =
          field.type() == ZrFieldSchema::kInt ? std::to_wstring(static_cast<int64_t>(raw)) : std::to_wstring(raw);
      return text == expected;
    }
    default:
      return false;
  }
}

}  // namespace

// One level of an operator tree: the top-level record, or one row of a
// sub-record table (a map entry or a nested record) under alias.
struct ZrSqliteQueryContext {
  ZrObjectType type;
  // Empty at the top level.
  std::string alias;
  // SQL text giving the field_context of records nested in this level.
  std::string nestedContext;
};

struct ZrSqliteQueryGenerator::Column {
  std::string sql;
  const ZrFieldSchema* field = nullptr;
};

ZrSqliteQueryGenerator::ZrSqliteQueryGenerator(std::shared_ptr<const ZrRecordSchemaSet> schemas, const ZrQuery& query,
                                               const ZrQuery::TestSpec* spec, bool /*applyLimit*/)
    : m_schemas(std::move(schemas)), m_query(query), m_spec(spec), m_queryName(query.getName()) {}

ZrSqliteQueryGenerator::~ZrSqliteQueryGenerator() = default;

std::string ZrSqliteQueryGenerator::bind(std::string text) {
  m_statement->addParameter(ZrSqliteParameter(std::move(text)));
  return ZrSqliteStatement::parameterMarker(m_statement->parameters().size());
}

std::string ZrSqliteQueryGenerator::bind(int64_t number) {
  m_statement->addParameter(ZrSqliteParameter(number));
  return ZrSqliteStatement::parameterMarker(m_statement->parameters().size());
}

ZrSqliteStatement ZrSqliteQueryGenerator::generateQuery() {
  const ZrDsId path = m_query.getPath();
  const std::wstring& base = m_schemas->baseTypeName();

  if (m_spec == nullptr && path.isValid() && !path.getUniquePart().empty()) {
    m_statement = std::make_unique<ZrSqliteStatement>(L"no testspec", std::string(kSelectSql) + " WHERE p = ?1;");
    m_statement->addParameter(ZrSqliteParameter(queryUtf8(path.getPath())));
    ZR_LOG(s_queryGeneratorLog, ZR_LOG_DEBUG1, L"query sql = " << zr::fromNarrow(m_statement->sql()));
    return *m_statement;
  }

  // The text is set once the conditions (and their parameters) are known.
  m_statement = std::make_unique<ZrSqliteStatement>(m_queryName, std::string());
  std::vector<std::string> conditions;

  const ZrObjectType* specType = m_spec != nullptr ? &m_spec->getType() : nullptr;
  // The type's restriction reads the typed row of the base type.
  bool recordRowsOnly = false;
  if (m_spec != nullptr) {
    std::unique_ptr<ZrTestOp> membership;
    const ZrTestOp* testOp = m_spec->getTestOp();
    if (const ZrMembershipSpec* member = m_spec->getMemberSpec()) {
      if (dynamic_cast<const ZrRecursiveChildSpec*>(member) != nullptr) {
        ZR_THROW(s_queryGeneratorLog, ZrSqliteException(L"recursive membership specification query generation"));
      }
      if (const auto* child = dynamic_cast<const ZrChildSpec*>(member)) {
        membership = std::make_unique<ZrMemberOp>(child->getVecId(), child->getVecName(), child->isIncludeRemoved());
      } else if (const auto* parent = dynamic_cast<const ZrParentSpec*>(member)) {
        if (testOp != nullptr) {
          // Left to the listener, which tests every row against the whole
          // query in memory.
          ZR_LOG(s_queryGeneratorLog, ZR_LOG_INFO,
                 L"test ops not yet supported in conjuction with ParentSpec test specifications, not generating test "
                 L"op sql.");
          testOp = nullptr;
        }
        // Throws when the query's path lies in no bucket.
        membership =
            std::make_unique<ZrSqliteParentOpStub>(parent->getVecName(), ZrDsId::findBucketId(m_query.getPath()));
      } else {
        ZR_LOG(s_queryGeneratorLog, ZR_LOG_INFO, L"membership specification is not compiled for " << m_queryName);
      }
    }
    const ZrSqliteQueryContext top{*specType, std::string(), "''"};
    m_rowsByIndex = pickedByIndex(top, testOp);
    if (testOp != nullptr) conditions.push_back(compileOp(top, testOp));
    if (membership) conditions.push_back(compileOp(top, membership.get()));
    const std::string types = typeRestriction(*specType);
    if (!types.empty()) conditions.push_back(types);
    recordRowsOnly = !types.empty();
  }
  const ZrRecordSchema* baseSchema = m_schemas->lookup(base);
  const bool joinBase = baseSchema != nullptr && baseSchema->shred() && !baseSchema->subrecord();

  // The order column, or empty for rows in no order.
  std::string orderColumn;
  if (m_spec != nullptr && !m_spec->getOrderByField().empty()) {
    const std::string& order = m_spec->getOrderByField();
    if (order == ZrQuery::TestSpec::kKeyOrder) {
      // Keys are stored in a form whose byte order is the key order, so the
      // path index gives it.
      orderColumn = kKeyColumn;
    } else if (order == kRankOrder) {
      if (m_spec->getMemberSpec() == nullptr) {
        ZR_THROW(s_queryGeneratorLog, ZrSqliteException(L"unsupported order-by:" + zr::fromNarrow(order)));
      }
      ZR_LOG(s_queryGeneratorLog, ZR_LOG_INFO, L"ordering by rank is not available; rows come unordered");
    } else {
      Column column;
      if (!resolveColumn(ZrSqliteQueryContext{*specType, std::string(), "''"}, order, column)) {
        ZR_THROW(s_queryGeneratorLog, ZrSqliteException(L"could not generate order by: table not found for field: " +
                                                        zr::fromNarrow(order)));
      }
      orderColumn = column.sql;
    }
  }

  // A limited query over a whole bucket, ordered by a column of the base
  // type that leads an index, reads that index (after the bucket, for an
  // index by bucket) and stops after its records; the path index, which the
  // scope would draw the planner to, would have it read and sort all of
  // them.
  const int32_t bucket = ZrDsId::findBucketId(path);
  const ZrIndexSchema* orderIndex = nullptr;
  if (m_query.getMaxRes() != 0 && joinBase && orderColumn.rfind(std::string(kBaseAlias) + ".", 0) == 0 &&
      specType != nullptr && specType->isA(base) && bucket > 0 && path.isValid() && path.getUniquePart().empty()) {
    orderIndex = leadingIndex(*baseSchema, zr::fromNarrow(m_spec->getOrderByField()));
  }
  const bool byBucket = orderIndex != nullptr && orderIndex->user() && m_schemas->useBucketIndex();
  if (orderIndex != nullptr && orderIndex->user() && !byBucket) orderIndex = nullptr;
  if (byBucket) conditions.push_back(std::string(kBaseAlias) + ".bucket_id = " + bind(int64_t{bucket}));
  const bool orderIndexed = orderIndex != nullptr;
  const std::string scope = scopeRestriction(specType, !orderIndexed);
  if (!scope.empty()) conditions.push_back(scope);
  const std::string keys = keyRestriction();
  if (!keys.empty()) conditions.push_back(keys);
  if (joinBase) {
    const std::string b = kBaseAlias;
    const ZrFieldSchema* deleted = baseSchema->field(kQueryGenDeletedField);
    if ((m_query.getNotifyMask() & ZrQuery::kNotifyRemovedExecute) == 0 && deleted != nullptr && deleted->shred() &&
        deleted->type() == ZrFieldSchema::kBool && !hasDefault(*deleted)) {
      // A record without "d" is live.
      conditions.push_back("(" + b + ".\"d\" IS NULL OR " + b + ".\"d\" = 0)");
    }
    const ZrFieldSchema* change = baseSchema->field(kQueryGenChangeIdField);
    if (!m_query.getIgnoreChidMin() && m_query.getChidMin() != 0 && change != nullptr && change->shred() &&
        change->type() == ZrFieldSchema::kInt && !hasDefault(*change)) {
      // A record without "ch" is not held to chid_min.
      conditions.push_back("(" + b + ".\"ch\" IS NULL OR " + b + ".\"ch\" >= " + bind(m_query.getChidMin()) + ")");
    }
  }

  const bool merged = m_selectOrder && !orderColumn.empty();

  std::string sql = kSelectSql;
  if (merged) {
    // The order value and the row id after the checked columns.
    sql = "SELECT data, ZrBase.p, ZrBase.zr_sum, " + orderColumn + ", ZrBase.id FROM ZrBase";
  }
  if (joinBase) {
    sql += " LEFT JOIN " + quoted(base, L"table") + " AS " + kBaseAlias + " ON " + kBaseAlias + ".id = ZrBase.id";
  }
  bool first = true;
  for (const std::string& condition : conditions) {
    if (condition == kTrue) continue;
    sql += first ? " WHERE " : " AND ";
    sql += condition;
    first = false;
  }
  if (!orderColumn.empty()) {
    sql += " ORDER BY " + orderColumn + (m_spec->isOrderAscend() ? "" : " DESC");
    if (merged) sql += ", ZrBase.id";
  }
  sql += ";";

  ZrSqliteStatement statement(m_queryName, sql);
  for (const ZrSqliteParameter& parameter : m_statement->parameters()) statement.addParameter(parameter);
  if (recordRowsOnly) statement.setReadsRecordRowsOnly();
  if (std::optional<ZrSqliteParameter> named = namedShapeValue(m_query, m_queryName, m_spec)) {
    statement.setNamedParameter(std::move(*named));
  }
  ZR_LOG(s_queryGeneratorLog, ZR_LOG_DEBUG1, L"query sql = " << zr::fromNarrow(sql));
  return statement;
}

std::string ZrSqliteQueryGenerator::typeRestriction(const ZrObjectType& type) {
  const std::wstring& base = m_schemas->baseTypeName();
  const ZrRecordSchema* baseSchema = m_schemas->lookup(base);
  if (baseSchema == nullptr || !baseSchema->shred() || baseSchema->subrecord() || !type.isA(base)) return std::string();
  const ZrFieldSchema* typeName = baseSchema->field(kQueryGenTypeNameField);
  if (typeName == nullptr || !typeName->shred()) return std::string();
  // Least-derived name first, as the insert generator stores it.
  std::wstring prefix;
  const std::vector<std::wstring>& components = type.getComponents();
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (*it == base || *it == ZrObjectType::rootName()) continue;
    prefix += *it + L".";
  }
  if (prefix.empty()) return std::string();
  return std::string("instr(") + kBaseAlias + ".\"typename\", " + bind(queryUtf8(prefix)) + ") = 1";
}

std::string ZrSqliteQueryGenerator::scopeRestriction(const ZrObjectType* type, bool pathIndex) {
  // Only datastore objects are held to the query's path.
  if (type != nullptr ? !type->isA(zr_type_name::kDatastoreObject)
                      : m_schemas->baseTypeName() != zr_type_name::kDatastoreObject) {
    return std::string();
  }
  const std::wstring text = m_query.getPath().getPath();
  if (text.empty() || text == L"/") return std::string();
  // The path itself or anything below it. Texts compare byte for byte, so
  // the paths that begin with below are exactly those from below up to (not
  // including) below with its final "/" raised to "0": a range the path
  // index serves.
  const std::string self = queryUtf8(text);
  const std::string below = text.back() == L'/' ? self : self + "/";
  std::string beyond = below;
  beyond.back() = static_cast<char>(beyond.back() + 1);
  // A unary "+" keeps the planner off the path index.
  const std::string p = pathIndex ? "ZrBase.p" : "+ZrBase.p";
  const std::string selfMarker = bind(self);
  const std::string belowMarker = bind(below);
  const std::string beyondMarker = bind(beyond);
  std::string condition =
      "(" + p + " = " + selfMarker + " OR (" + p + " >= " + belowMarker + " AND " + p + " < " + beyondMarker + "))";
  if (type == nullptr) condition = std::string("(") + kBaseAlias + ".id IS NULL OR " + condition + ")";
  return condition;
}

int32_t ZrSqliteQueryGenerator::scopeBucket(const ZrObjectType& type) const {
  // Only the rows the scope restriction holds to the query's path lie in
  // its bucket; a record's rows carry the bucket of its own path.
  if (!m_schemas->useBucketIndex() || !type.isA(zr_type_name::kDatastoreObject)) return -1;
  const ZrDsId path = m_query.getPath();
  if (!path.isValid()) return -1;
  return ZrDsId::findBucketId(path);
}

std::string ZrSqliteQueryGenerator::keyRestriction() {
  const ZrTestOp* op = m_spec != nullptr ? m_spec->getTestOp() : nullptr;
  ZrTestOp::KeyRange range;
  if (op == nullptr || !op->getKeyRange(range)) return std::string();
  // Stored keys compare byte for byte in key order, so the keys that begin
  // with the prefix run from it up to (not including) the prefix with its
  // last byte below 0xFF raised by one; of the two lower bounds the greater
  // one holds.
  const std::string prefix = queryUtf8(range.prefix);
  const std::string after = queryUtf8(range.after);
  std::string condition;
  if (!after.empty() && after.compare(prefix) >= 0) {
    condition = "ZrBase.p > " + bind(after);
  } else if (!prefix.empty()) {
    condition = "ZrBase.p >= " + bind(prefix);
  }
  std::string beyond = prefix;
  while (!beyond.empty() && static_cast<unsigned char>(beyond.back()) == kLastByte) beyond.pop_back();
  if (!beyond.empty()) {
    beyond.back() = static_cast<char>(static_cast<unsigned char>(beyond.back()) + 1);
    condition += (condition.empty() ? "" : " AND ") + std::string("ZrBase.p < ") + bind(beyond);
  }
  return condition;
}

bool ZrSqliteQueryGenerator::resolveColumn(const ZrSqliteQueryContext& context, const std::string& name,
                                           Column& out) const {
  const std::wstring wideName = zr::fromNarrow(name);
  if (!zr_sqlite::isPlainIdentifier(wideName)) return false;
  if (!context.alias.empty()) {
    // A sub-record row holds the fields of its own type's schema.
    const ZrRecordSchema* schema = m_schemas->lookup(context.type.getName());
    if (schema == nullptr || !schema->shred() || !schema->subrecord()) return false;
    const ZrFieldSchema* field = schema->field(wideName);
    if (field == nullptr || !field->shred()) return false;
    out.field = field;
    out.sql = context.alias + "." + quoted(wideName, L"column");
    return true;
  }
  ZrObjectType type = context.type;
  while (true) {
    const ZrRecordSchema* schema = m_schemas->lookup(type.getName());
    const ZrFieldSchema* field = schema != nullptr ? schema->field(wideName) : nullptr;
    if (field != nullptr) {
      if (!field->shred() || !schema->shred()) return false;
      out.field = field;
      const std::string column = quoted(wideName, L"column");
      if (schema->name() == m_schemas->baseTypeName() && !schema->subrecord()) {
        out.sql = std::string(kBaseAlias) + "." + column;
      } else {
        std::string where = "t.id = ZrBase.id";
        if (schema->subrecord()) where += " AND t.field_context = '' AND t.field_name = ''";
        out.sql = "(SELECT t." + column + " FROM " + quoted(schema->name(), L"table") + " AS t WHERE " + where + ")";
      }
      return true;
    }
    ZrObjectType parent;
    if (!type.getParentType(parent)) return false;
    type = parent;
  }
}

bool ZrSqliteQueryGenerator::pickedByIndex(const ZrSqliteQueryContext& context, const ZrTestOp* op) const {
  if (op == nullptr || !op->supportsSqlGeneration() || !context.alias.empty()) return false;
  if (const auto* both = dynamic_cast<const ZrAndOp*>(op)) {
    return pickedByIndex(context, both->getLeft()) || pickedByIndex(context, both->getRight());
  }
  const auto* equal = dynamic_cast<const ZrEqualOp*>(op);
  // A missing field passing by default is not in the index's range.
  if (equal == nullptr || equal->getDefault() || equal->getValue().getKind() == ZrValue::kNull) return false;
  Column column;
  if (!resolveColumn(context, equal->getFieldName(), column)) return false;
  if (column.field->type() == ZrFieldSchema::kRecord || column.field->isMap() ||
      equal->getValue().getKind() != static_cast<int>(column.field->type()) ||
      column.sql.rfind(std::string(kBaseAlias) + ".", 0) != 0) {
    return false;
  }
  const ZrRecordSchema* baseSchema = m_schemas->lookup(m_schemas->baseTypeName());
  if (baseSchema == nullptr) return false;
  // An index by bucket needs a bucket condition, which the base table's
  // conditions do not carry.
  const ZrIndexSchema* index = leadingIndex(*baseSchema, column.field->name());
  return index != nullptr && !index->user();
}

std::string ZrSqliteQueryGenerator::compileOp(const ZrSqliteQueryContext& context, const ZrTestOp* op) {
  if (op == nullptr) return kTrue;
  if (!op->supportsSqlGeneration()) return kTrue;
  if (dynamic_cast<const ZrCompOp*>(op) != nullptr) return compileComparison(context, *op);
  if (const auto* boolOp = dynamic_cast<const ZrBoolOp*>(op)) {
    const char* joiner = nullptr;
    if (dynamic_cast<const ZrAndOp*>(op) != nullptr) joiner = " AND ";
    if (dynamic_cast<const ZrOrOp*>(op) != nullptr) joiner = " OR ";
    if (joiner == nullptr) {
      ZR_LOG(s_queryGeneratorLog, ZR_LOG_INFO,
             L"could not generate test op sql. not implemented for the specified binary operator.");
      return kTrue;
    }
    const std::string left = compileOp(context, boolOp->getLeft());
    const std::string right = compileOp(context, boolOp->getRight());
    return "(" + left + joiner + right + ")";
  }
  // Before the map operators: the stub is a member operator.
  if (const auto* parent = dynamic_cast<const ZrSqliteParentOpStub*>(op)) return compileParent(context, *parent);
  if (const auto* mapOp = dynamic_cast<const ZrMapOp*>(op)) {
    switch (mapOp->getMode()) {
      case ZrMapOp::kModeKey:
        return compileMap(context, mapOp->getMapFieldName(), mapOp->getMapKeyName(), mapOp->getEntryOp(), true);
      case ZrMapOp::kModeAnyEntry:
        return compileMap(context, mapOp->getMapFieldName(), std::string(), mapOp->getEntryOp(), true);
      case ZrMapOp::kModeKeyFromRecord:
        return kTrue;
      default:
        // Never passes in memory.
        return kFalse;
    }
  }
  if (const auto* subOp = dynamic_cast<const ZrSubObjectOp*>(op)) {
    return compileMap(context, subOp->getFieldName(), std::string(), subOp->getInnerOp(), false);
  }
  if (dynamic_cast<const ZrFieldsNotEqualOp*>(op) != nullptr) {
    ZR_LOG(s_queryGeneratorLog, ZR_LOG_INFO,
           L"Could not generate test op sql. a field is not shredded or are not the same type: fields not equal op");
    return kTrue;
  }
  ZR_LOG(s_queryGeneratorLog, ZR_LOG_DEBUG1,
         L"could not generate test op sql. not implemented for the specified test op.");
  return kTrue;
}

std::string ZrSqliteQueryGenerator::compileComparison(const ZrSqliteQueryContext& context, const ZrTestOp& op) {
  const auto& comp = static_cast<const ZrCompOp&>(op);
  const bool byDefault = comp.getDefault();
  // What the operator answers for a record without the field.
  const std::string otherwise = byDefault ? kTrue : kFalse;

  Column column;
  if (!resolveColumn(context, comp.getFieldName(), column)) {
    ZR_LOG(s_queryGeneratorLog, ZR_LOG_DEBUG1,
           L"could not generate test op sql. the field is not shredded: " << zr::fromNarrow(comp.getFieldName()));
    return kTrue;
  }
  const ZrFieldSchema& field = *column.field;
  const bool equal = dynamic_cast<const ZrEqualOp*>(&op) != nullptr;
  const bool notEqual = dynamic_cast<const ZrNotEqualOp*>(&op) != nullptr;
  const ZrValue& value = comp.getValue();
  const int kind = value.getKind();

  if (field.type() == ZrFieldSchema::kRecord || field.isMap()) {
    // A nested record is never compared: the operator answers its default.
    return otherwise;
  }
  // A field stored with a default cannot be told apart from a missing one.
  const bool missingIsNull = !hasDefault(field);

  if (kind == ZrValue::kNull) {
    if (!equal && !notEqual) return otherwise;
    if (!missingIsNull) return kTrue;
    if (equal) return column.sql + " IS NULL";
    return byDefault ? std::string(kTrue) : column.sql + " IS NOT NULL";
  }
  if (kind != static_cast<int>(field.type())) {
    // Values of different kinds are unequal; ordering them is not valid.
    ZR_LOG(s_queryGeneratorLog, ZR_LOG_INFO,
           L"could not generate test op sql. the field is the wrong type: " << zr::fromNarrow(comp.getFieldName()));
    if (equal) return byDefault ? (missingIsNull ? column.sql + " IS NULL" : std::string(kTrue)) : kFalse;
    if (notEqual) return kTrue;
    return otherwise;
  }

  const char* sqlOp = nullptr;
  if (equal) sqlOp = " = ";
  if (notEqual) sqlOp = " != ";
  if (dynamic_cast<const ZrGreaterThanOp*>(&op) != nullptr) sqlOp = " > ";
  if (dynamic_cast<const ZrLessThanOp*>(&op) != nullptr) sqlOp = " < ";
  if (dynamic_cast<const ZrGreaterThanEqualOp*>(&op) != nullptr) sqlOp = " >= ";
  if (dynamic_cast<const ZrLessThanEqualOp*>(&op) != nullptr) sqlOp = " <= ";
  if (sqlOp == nullptr) {
    // Caseless comparison folds full Unicode case, which SQLite cannot.
    ZR_LOG(s_queryGeneratorLog, ZR_LOG_INFO,
           L"could not generate test op sql. not implemented for the specified comparison operator.");
    return kTrue;
  }
  const bool ordering = !equal && !notEqual;
  // A missing field passes by default. Stored with the column's default, it
  // still passes when that default equals the value; otherwise the column
  // cannot tell it apart, so every row passes (decided before a value is
  // bound, as a bound value the SQL does not use fails the statement).
  if (byDefault && !missingIsNull && !(equal && defaultEquals(field, value))) return kTrue;

  std::string placeholder;
  switch (kind) {
    case ZrValue::kSigned: {
      uint64_t raw = 0;
      if (!value.getInteger(raw, ZrValue::kSignedBlock)) return kTrue;
      placeholder = bind(static_cast<int64_t>(raw));
      break;
    }
    case ZrValue::kUnsigned: {
      uint64_t raw = 0;
      // Above the signed range SQLite keeps the stored text as a real.
      if (!value.getInteger(raw, ZrValue::kUnsignedBlock) ||
          raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return kTrue;
      }
      placeholder = bind(static_cast<int64_t>(raw));
      break;
    }
    case ZrValue::kBool: {
      bool flag = false;
      if (!value.getBool(flag)) return kTrue;
      placeholder = bind(int64_t{flag ? 1 : 0});
      break;
    }
    case ZrValue::kString: {
      // Text order in memory is UTF-16 order, which SQLite does not share.
      std::string text;
      if (ordering || !value.getUtf8(text)) {
        if (ordering) {
          ZR_LOG(s_queryGeneratorLog, ZR_LOG_INFO,
                 L">, >=, <, <= comparisons with string types are not allowed because mysql comparisons are case "
                 L"insensitive");
        }
        return kTrue;
      }
      placeholder = bind(std::move(text));
      break;
    }
    case ZrValue::kPath: {
      ZrPath path;
      if (ordering || !value.getPath(path)) return kTrue;
      placeholder = bind(queryUtf8(path.getPath()));
      break;
    }
    default:
      ZR_LOG(s_queryGeneratorLog, ZR_LOG_DEBUG1, L"could not generate value sql for test op.");
      return kTrue;
  }
  const std::string condition = column.sql + sqlOp + placeholder;
  if (!byDefault || !missingIsNull) return condition;
  return "(" + condition + " OR " + column.sql + " IS NULL)";
}

std::string ZrSqliteQueryGenerator::compileParent(const ZrSqliteQueryContext& context,
                                                  const ZrSqliteParentOpStub& parent) {
  // The memberships are the rows of their sub-record table under "vm.".
  const ZrRecordSchema* schema = m_schemas->lookup(kQueryGenMembershipType);
  const auto shredded = [schema](const wchar_t* name) -> const ZrFieldSchema* {
    const ZrFieldSchema* field = schema->field(name);
    return field != nullptr && field->shred() && field->type() != ZrFieldSchema::kRecord ? field : nullptr;
  };
  const ZrFieldSchema* removed = nullptr;
  if (!context.alias.empty() || schema == nullptr || !schema->shred() || !schema->subrecord() ||
      shredded(kQueryGenVectorPathField) == nullptr || shredded(kQueryGenVectorNameField) == nullptr ||
      (removed = shredded(kQueryGenRemovedField)) == nullptr) {
    // Without the table the parents cannot be told apart, and the listener
    // does not test for them: every record would come back.
    ZR_THROW(s_queryGeneratorLog, ZrSqliteException(L"parent membership specification needs shredded memberships"));
  }
  const std::string alias = "m" + std::to_string(++m_nextAlias);
  std::string sql = "EXISTS (SELECT 1 FROM " + quoted(schema->name(), L"table") + " AS " + alias + " WHERE ";
  if (m_schemas->useBucketIndex()) sql += alias + ".bucket_id = " + bind(int64_t{parent.getBucketId()}) + " AND ";
  sql += alias + ".field_context = " + bind(std::string(ZrMemberOp::kMembershipMapField) + ".") + " AND " + alias +
         ".\"vp\" = ZrBase.p AND " + alias + ".\"vn\" = " + bind(queryUtf8(parent.getVectorName()));
  // A membership without "rm" is live; stored with a default it reads 0.
  const std::string rm = alias + ".\"rm\"";
  sql += hasDefault(*removed) ? " AND " + rm + " = 0)" : " AND (" + rm + " IS NULL OR " + rm + " = 0))";
  return sql;
}

std::string ZrSqliteQueryGenerator::compileMap(const ZrSqliteQueryContext& context, const std::string& fieldName,
                                               const std::string& key, const ZrTestOp* entryOp, bool map) {
  const auto fail = [&]() -> std::string {
    ZR_LOG(s_queryGeneratorLog, ZR_LOG_DEBUG1,
           L"could not generate Map/Member/or SubObject op sql : " << zr::fromNarrow(fieldName));
    return kTrue;
  };
  if (dynamic_cast<const ZrNestedTestRequiresParentField*>(entryOp) != nullptr) return fail();
  // The field in the schema of this level's type or, at the top, of a
  // supertype.
  const ZrFieldSchema* field = nullptr;
  const std::wstring wideName = zr::fromNarrow(fieldName);
  if (!zr_sqlite::isPlainIdentifier(wideName)) return fail();
  ZrObjectType type = context.type;
  while (field == nullptr) {
    const ZrRecordSchema* schema = m_schemas->lookup(type.getName());
    if (schema != nullptr) field = schema->field(wideName);
    if (field != nullptr) {
      if (!schema->shred() || (!context.alias.empty() && type.getName() != context.type.getName())) return fail();
      break;
    }
    ZrObjectType parent;
    if (!context.alias.empty() || !type.getParentType(parent)) return fail();
    type = parent;
  }
  if (!field->shred() || field->type() != ZrFieldSchema::kRecord || field->isMap() != map) return fail();
  const ZrObjectType& subtype = field->subtype();
  const ZrRecordSchema* subSchema = m_schemas->lookup(subtype.getName());
  if (subSchema == nullptr || !subSchema->shred() || !subSchema->subrecord() ||
      !zr_sqlite::isPlainIdentifier(subSchema->name())) {
    return fail();
  }

  const std::string alias = "e" + std::to_string(++m_nextAlias);
  const std::string table = quoted(subSchema->name(), L"table");
  // At the top the entries name the records they belong to: an uncorrelated
  // set of ids lets SQLite start from the entries' own indexes instead of
  // testing every record in the path's range. Below the top an entry
  // belongs to the entry of the level above.
  // When an index of the record's own table picks the rows, each row's
  // entries are tested instead (m_rowsByIndex).
  const bool topLevel = context.alias.empty();
  std::string sql = topLevel && !m_rowsByIndex
                        ? "ZrBase.id IN (SELECT " + alias + ".id FROM " + table + " AS " + alias + " WHERE 1"
                        : "EXISTS (SELECT 1 FROM " + table + " AS " + alias + " WHERE " + alias + ".id = ZrBase.id";
  // The entries' indexes lead with the bucket: a query held to one bucket
  // gives it, or SQLite reads the entries of every bucket.
  const int32_t bucket = topLevel ? scopeBucket(context.type) : -1;
  if (bucket > 0) {
    // Tested per row, the entries of the one record are found by its id
    // (the table's key); the bucket, a unary "+" before it, keeps SQLite
    // off the indexes that lead with it, whose other columns would have it
    // read all the matching entries of the bucket for every row.
    sql +=
        std::string(" AND ") + (topLevel && m_rowsByIndex ? "+" : "") + alias + ".bucket_id = " + bind(int64_t{bucket});
  }
  if (map) {
    // Entries of a map sit under "<context><field>." by their key.
    sql += " AND " + alias + ".field_context = (" + context.nestedContext + " || " + bind(fieldName) + " || '.')";
    if (!key.empty()) sql += " AND " + alias + ".field_name = " + bind(key);
  } else {
    sql += " AND " + alias + ".field_context = " + context.nestedContext + " AND " + alias +
           ".field_name = " + bind(fieldName);
  }
  const ZrSqliteQueryContext entry{subtype, alias, "(" + alias + ".field_context || " + alias + ".field_name || '.')"};
  const std::string inner = compileOp(entry, entryOp);
  if (inner != kTrue) sql += " AND " + inner;
  sql += ")";
  return sql;
}
