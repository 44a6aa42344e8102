/*
 * Turns one record into the statements that store it in shredded tables: a REPLACE for a new or
 * changed row, and deletes for sub-records that are gone. generateInsert keeps the path, id and
 * output list in members that the deeper calls read, then climbs from the record's own type
 * through its parents. For each type generateType builds the row, compares it with the row of the
 * previous version if there is one, and recurses into record fields, as single sub-records or as
 * maps. Nothing is executed here; the caller's list receives the statements in the order they are
 * built.
 */
#include "sqlite/zrsqliteinsertgenerator.h"

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "schema/zrfieldschema.h"
#include "schema/zrrecordschema.h"
#include "sqlite/zrrecordschemaset.h"
#include "sqlite/zrsqlitedeletegenerator.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqliteidentifier.h"
#include "sqlite/zrsqliteinsertrow.h"
#include "sqlite/zrsqlitewritestatement.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace {

ZrLogger* const s_insertLog = zrGetLogger(L"datastore.sqlite.insert");

constexpr int kInsertFailure = 4;
constexpr const wchar_t* kTypeNameField = L"typename";
constexpr const char* kTypeNameColumn = "typename";

std::string insertUtf8(const std::wstring& text) { return zr::wstringToUtf8String(text); }
std::wstring wide(const std::string& text) { return zr::fromNarrow(text); }

// The sub-record held by a field (nested or stored as binary); false when
// the field is missing or holds anything else.
bool subRecord(const ZrRecord& record, const std::string& name, ZrRecord& out) {
  const ZrRecordField field = record.lookupField(name.c_str());
  if (!field.isValid()) return false;
  const int kind = field.getType();
  if (kind != ZrValue::kRecord && kind != ZrValue::kBinary) return false;
  return field.getRecord(out);
}

// Accepts the same two kinds as subRecord. A map entry set to null is therefore no record entry,
// and the map code treats it as removed.
bool isRecordEntry(const ZrRecordField& field) {
  const int kind = field.getType();
  return kind == ZrValue::kRecord || kind == ZrValue::kBinary;
}

// The value of a present field of the schema's kind, as the column takes it.
std::string presentValue(const ZrRecordField& field, const ZrFieldSchema& schema) {
  // The getters' results are not checked, because addFieldValue has already compared the field's
  // kind with the schema's. A kind without a case here throws, which generateType turns into a
  // failure code.
  switch (schema.type()) {
    case ZrFieldSchema::kInt: {
      int64_t value = 0;
      field.getInt64(value);
      return std::to_string(value);
    }
    case ZrFieldSchema::kUint: {
      uint64_t value = 0;
      field.getUInt64(value);
      return std::to_string(value);
    }
    case ZrFieldSchema::kBool: {
      bool value = false;
      field.getBool(value);
      return value ? "1" : "0";
    }
    case ZrFieldSchema::kString: {
      // Bound as it stands: no quoting or escaping.
      std::string value;
      field.getUtf8(value);
      return value;
    }
    case ZrFieldSchema::kPath: {
      ZrPath value;
      field.getPath(value);
      return insertUtf8(value.getPath());
    }
    default:
      ZR_THROW(s_insertLog, ZrSqliteException(L"Cannot get string value for unknown item type "));
  }
}

// Called only for a default text that is not empty. Numbers are not parsed, so the text is bound
// as the schema spells it, while a bool is 1 only for exactly "true"; "True" gives 0.
std::string defaultValue(const ZrFieldSchema& schema) {
  const std::wstring& text = schema.defaultValue();
  switch (schema.type()) {
    case ZrFieldSchema::kInt:
    case ZrFieldSchema::kUint:
    case ZrFieldSchema::kString:
    case ZrFieldSchema::kPath:
      return insertUtf8(text);
    case ZrFieldSchema::kBool:
      return text == L"true" ? "1" : "0";
    default:
      ZR_LOG_LOC(s_insertLog, ZR_LOG_ERROR,
                 L"Cannot get default value for unknown item type: " << static_cast<int>(schema.type()));
      throw ZrSqliteException(L"Cannot get default value for unknown item type");  // logged above, with the type
  }
}

std::string joinSql(const ZrSqliteInsertGenerator::Statements& statements, size_t first) {
  std::string sql;
  for (size_t i = first; i < statements.size(); ++i) sql += statements[i]->sql();
  return sql;
}

}  // namespace

ZrSqliteInsertGenerator::ZrSqliteInsertGenerator(std::shared_ptr<const ZrRecordSchemaSet> schemas)
    : m_schemas(std::move(schemas)) {}

ZrSqliteInsertGenerator::~ZrSqliteInsertGenerator() = default;

void ZrSqliteInsertGenerator::generateInsert(const ZrRecord& record, const ZrRecord* previous, const ZrPath& path,
                                             int64_t id, Statements& out) {
  const ZrObjectType& recordType = record.getObjectType();
  ZR_LOG(s_insertLog, ZR_LOG_DEBUG1, L"insert, fullname = " << recordType.getTypePath());
  // These members point at the caller's arguments and are meaningful only during this call, so one
  // generator cannot serve two inserts at the same time. The bucket flag is reset because the
  // cached bucket belongs to the path of the previous call.
  m_path = &path;
  m_id = id;
  m_out = &out;
  m_haveBucket = false;
  const size_t first = out.size();

  ZrObjectType type = recordType;
  // Each shredded type in the chain has its own row, written from the same record with an empty
  // context and name. Only the top-level record climbs like this; a sub-record gets a row for the
  // subtype its field declares, not for that type's parents.
  while (true) {
    if (generateType(record, previous, type, std::string(), std::string()) != 0) {
      ZR_LOG_LOC(s_insertLog, ZR_LOG_ERROR, L"sqlite InsertGen failed for " << recordType.getTypePath());
      throw ZrSqliteException(L"Sqlite insert generateType failed ");
    }
    ZrObjectType parent;
    if (!type.getParentType(parent)) break;
    type = parent;
  }
  ZR_LOG(s_insertLog, ZR_LOG_DEBUG1, L"insert sql = " << wide(joinSql(out, first)));
}

// The bucket is computed on first use and kept for the other rows of the same insert, which share
// the path. With the bucket index off it is never asked for, and the path is not validated here.
int64_t ZrSqliteInsertGenerator::bucketId() {
  if (!m_haveBucket) {
    // Throws ZrDsIdException for a path that is not a valid DsId.
    m_bucket = ZrDsId::getValidBucketId(m_path->getPath());
    m_haveBucket = true;
  }
  return m_bucket;
}

// Joins the type's components with a dot after each one, leaving out the base type and the root.
// Components C, B, base, root give "B.C.", with the trailing dot.
std::string ZrSqliteInsertGenerator::typeNameValue(const ZrRecord& record) const {
  const std::vector<std::wstring>& components = record.getObjectType().getComponents();
  std::wstring text;
  // Least-derived first; the components run most-derived first.
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (*it == m_schemas->baseTypeName() || *it == ZrObjectType::rootName()) continue;
    text += *it + L".";
  }
  return insertUtf8(text);
}

// Appends exactly one value, to match the column the caller has just added. A present value wins,
// then a default that is not empty, then NULL. A present empty string stays an empty string, while
// a missing field whose default is empty becomes NULL. The kinds are compared as they stand, so an
// int in a uint field is an error and is not converted.
void ZrSqliteInsertGenerator::addFieldValue(const ZrRecord& record, const ZrFieldSchema& field,
                                            ZrSqliteInsertRow& row) const {
  const ZrRecordField value = record.lookupField(insertUtf8(field.name()).c_str());
  // A field holding the null value counts as missing.
  const bool present = value.isValid() && value.getType() != ZrValue::kNull;
  if (present) {
    if (value.getType() != field.type()) {
      ZR_LOG_LOC(s_insertLog, ZR_LOG_ERROR,
                 L"type of field " << field.name() << L" in record does not match the type specified in schema");
      throw ZrSqliteException(L"Field type in record does not match type specified in schema");
    }
    row.appendText(presentValue(value, field));
    return;
  }
  if (!field.defaultValue().empty()) {
    row.appendText(defaultValue(field));
    return;
  }
  row.appendNull();
}

// Columns and values are matched by position, so each column must be followed by exactly one
// value. storedRowChanges builds the previous version's row through this same method, which is
// what lets it compare the two index by index. The rows of sub-records share the record's id, and
// the context and name tell them apart.
ZrSqliteInsertRow ZrSqliteInsertGenerator::buildRow(const ZrRecord& record, const ZrRecordSchema& schema,
                                                    const std::string& context, const std::string& name) {
  const std::wstring& table = schema.name();
  ZrSqliteInsertRow row;
  row.appendColumn("id");
  row.appendInt64(m_id);
  if (m_schemas->useBucketIndex()) {
    row.appendColumn("bucket_id");
    row.appendInt64(bucketId());
  }
  if (schema.subrecord()) {
    ZR_LOG(s_insertLog, ZR_LOG_DEBUG2,
           L"addFieldNameContext field_context = " << wide(context) << L"field_name = " << wide(name));
    row.appendColumn("field_context");
    row.appendText(context);
    row.appendColumn("field_name");
    row.appendText(name);
  }
  // The type name is derived from the record's type and not read from its field. The loop below
  // skips that field, or the column would be listed twice.
  const bool typeNameColumn = table == m_schemas->baseTypeName() && schema.field(kTypeNameField) != nullptr;
  if (typeNameColumn) {
    row.appendColumn(kTypeNameColumn);
    row.appendText(typeNameValue(record));
  }
  for (const auto& [fieldName, field] : schema.fields()) {
    if (!field->shred() || field->type() == ZrFieldSchema::kRecord) continue;
    if (typeNameColumn && fieldName == kTypeNameField) continue;
    zr_sqlite::requirePlainIdentifier(fieldName, L"column");
    row.appendColumn(insertUtf8(fieldName));
    addFieldValue(record, *field, row);
  }
  return row;
}

// False means that the rows cannot be compared and the new one must be written whole; true with an
// empty list means that they are equal. If only the fourth value differs, the list is {3}. The
// previous row is built with the current id and path, so id and bucket do not show up as changes.
// Null flags are compared beside the texts, so that NULL and a text that reads the same still
// differ.
bool ZrSqliteInsertGenerator::storedRowChanges(const ZrRecord& previous, const ZrObjectType& type,
                                               const ZrRecordSchema& schema, const std::string& context,
                                               const std::string& name, const ZrSqliteInsertRow& row,
                                               std::vector<size_t>& changed) {
  changed.clear();
  if (!previous.getObjectType().isA(type.getName())) return false;
  try {
    const ZrSqliteInsertRow stored = buildRow(previous, schema, context, name);
    if (stored.columns() != row.columns() || stored.valueTexts().size() != row.valueTexts().size()) return false;
    for (size_t i = 0; i < row.valueTexts().size(); ++i) {
      if (stored.valueTexts()[i] != row.valueTexts()[i] || stored.nulls()[i] != row.nulls()[i]) changed.push_back(i);
    }
    return true;
  } catch (const ZrException&) {
    return false;  // the stored version does not shred: its row is written anew
  }
}

// Returns 0 or a failure code, which callers pass up until generateInsert throws. The type check
// comes before the schema lookup, so a sub-record of the wrong type fails even if its type is not
// shredded. A type without a shredded schema succeeds, and the fields below it are not visited.
int ZrSqliteInsertGenerator::generateType(const ZrRecord& record, const ZrRecord* previous, const ZrObjectType& type,
                                          const std::string& context, const std::string& name) {
  if (!record.getObjectType().isA(type.getName())) {
    ZR_LOG_LOC(s_insertLog, ZR_LOG_ERROR, L"inserted record is the wrong type");
    return kInsertFailure;
  }
  const ZrRecordSchema* schema = m_schemas->lookup(type.getName());
  if (schema == nullptr || !schema->shred()) return 0;

  try {
    const std::wstring& table = schema->name();
    zr_sqlite::requirePlainIdentifier(table, L"table");
    const ZrSqliteInsertRow row = buildRow(record, *schema, context, name);
    // A row the stored version has as it is now is not written again: its
    // REPLACE would rewrite the row and every index entry of it unchanged.
    // Of a row that changed, only the values that did are updated.
    std::vector<size_t> changed;
    const bool known = previous != nullptr && storedRowChanges(*previous, type, *schema, context, name, row, changed);
    if (!known || !changed.empty()) {
      std::string sql =
          "REPLACE INTO `" + insertUtf8(table) + "` (" + row.columns() + ") VALUES (" + row.values() + ");";
      auto statement = std::make_unique<ZrSqliteWriteStatement>(table, row.valueTexts(), std::move(sql));
      statement->setNulls(row.nulls());
      // The list is empty when the row could not be compared with a stored one, and otherwise
      // names at least one position, since an equal row does not get here.
      statement->setChangedValues(std::move(changed));
      m_out->push_back(std::move(statement));
    }
  } catch (const ZrSqliteException& e) {
    ZR_LOG_LOC(s_insertLog, ZR_LOG_ERROR,
               L"could not generate insert sqlite query for object " << m_path->getPath() << L": " << e.message());
    return kInsertFailure;
  }

  // The fields are visited even when the row above was left out as unchanged, because a sub-record
  // lives in its own row and may have changed alone.
  for (const auto& [fieldName, field] : schema->fields()) {
    if (!field->shred() || field->type() != ZrFieldSchema::kRecord) continue;
    // Field a of the record gets context "" and name "a". Field b inside it gets context "a." and
    // name "b", and entry k of a map m inside a gets context "a.m." and name "k".
    const std::string childContext = name.empty() ? context : context + name + ".";
    const int result = field->isMap() ? addMapSubObject(record, previous, *field, childContext)
                                      : addSimpleSubObject(record, previous, *field, childContext);
    if (result != 0) return result;
  }
  return 0;
}

// Removes entries that are gone, then writes those that are there. With old entries x and y and
// new entries y and z, x is deleted, y is compared with its old version and z is written whole.
// Removal works only from the entries of previous, so that must be the version whose rows are in
// the tables.
int ZrSqliteInsertGenerator::addMapSubObject(const ZrRecord& record, const ZrRecord* previous,
                                             const ZrFieldSchema& field, const std::string& context) {
  const ZrObjectType& subtype = field.subtype();
  const std::string fieldName = insertUtf8(field.name());
  ZR_LOG(s_insertLog, ZR_LOG_DEBUG2,
         L"addMapSubObject for " << subtype.getTypePath() << L" cstrSubFieldContext " << wide(context)
                                 << L"cstrSubFieldName " << field.name());
  ZrRecord newMap(ZrRecord::kUnbound);
  const bool haveNew = subRecord(record, fieldName, newMap);
  if (!haveNew) {
    ZR_LOG(s_insertLog, ZR_LOG_DEBUG2, L"addMapSubObject Empty Map for cstrSubFieldName " << field.name());
    if (previous == nullptr) return 0;
  }
  const std::string entryContext = context + fieldName + ".";
  ZR_LOG(s_insertLog, ZR_LOG_DEBUG2,
         L"addMapSubObject After " << subtype.getTypePath() << L"subfieldCtxt " << wide(entryContext));

  ZrRecord oldMap(ZrRecord::kUnbound);
  const bool haveOld = previous != nullptr && subRecord(*previous, fieldName, oldMap);
  if (haveOld) {
    ZR_LOG(s_insertLog, ZR_LOG_DEBUG2, L"mapNew: " << (haveNew ? &newMap : nullptr) << L" mapOrig: " << &oldMap);
    ZrSqliteDeleteGenerator deletes(m_schemas);
    for (ZrRecordFieldIterator it = oldMap.beginFields(); it.hasNext(); ++it) {
      it.next();
      const ZrRecordField& entry = it.field();
      if (!isRecordEntry(entry)) continue;
      const std::string key = entry.getName();
      bool kept = false;
      if (haveNew) {
        // An entry that is still present but no longer holds a record counts as gone. Its row is
        // deleted here, and the loop over the new entries skips it.
        const ZrRecordField now = newMap.lookupField(key.c_str());
        kept = now.isValid() && isRecordEntry(now);
      }
      if (kept) continue;
      ZR_LOG(s_insertLog, ZR_LOG_DEBUG2,
             L"deleting row for pruned or nulled map entry for record at " << m_path->getPath() << L" with key "
                                                                           << wide(key));
      const int result = deletes.sqlDeleteType(subtype, *m_path, entryContext, key, m_id, *m_out);
      if (result != 0) {
        ZR_LOG_LOC(s_insertLog, ZR_LOG_ERROR,
                   L"failed to delete row for pruned map entry for record at " << m_path->getPath() << L" with key "
                                                                               << wide(key));
        return result;
      }
    }
  }
  if (!haveNew) return 0;

  for (ZrRecordFieldIterator it = newMap.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& entry = it.field();
    const std::string key = entry.getName();
    ZrRecord entryRecord(ZrRecord::kUnbound);
    if (!isRecordEntry(entry) || !entry.getRecord(entryRecord)) {
      ZR_LOG(s_insertLog, ZR_LOG_INFO, L"not generating insert SQL for null'd field at " << wide(key));
      continue;
    }
    ZrRecord oldEntry(ZrRecord::kUnbound);
    // An entry without an old record of the same key is passed on without a previous version, so
    // its row is written in full.
    const bool haveOldEntry = haveOld && subRecord(oldMap, key, oldEntry);
    ZR_LOG(s_insertLog, ZR_LOG_DEBUG2,
           L"Insert for may item for " << subtype.getTypePath() << L" ctxt=" << wide(entryContext) << L" field="
                                       << wide(key));
    const int result = generateType(entryRecord, haveOldEntry ? &oldEntry : nullptr, subtype, entryContext, key);
    if (result != 0) return result;
  }
  return 0;
}

int ZrSqliteInsertGenerator::addSimpleSubObject(const ZrRecord& record, const ZrRecord* previous,
                                                const ZrFieldSchema& field, const std::string& context) {
  const ZrObjectType& subtype = field.subtype();
  const std::string fieldName = insertUtf8(field.name());
  ZR_LOG(s_insertLog, ZR_LOG_DEBUG2, L"addSimpleSubObject for " << subtype.getTypePath());
  ZrRecord sub(ZrRecord::kUnbound);
  // A missing sub-record is deleted without a look at previous, so its row goes even when no
  // earlier version is given. For a shredded subtype this needs a nonzero id: with id 0 the delete
  // returns a failure, and the whole insert fails with it.
  if (!subRecord(record, fieldName, sub)) {
    ZrSqliteDeleteGenerator deletes(m_schemas);
    return deletes.sqlDeleteType(subtype, *m_path, context, fieldName, m_id, *m_out);
  }
  ZrRecord oldSub(ZrRecord::kUnbound);
  const bool haveOld = previous != nullptr && subRecord(*previous, fieldName, oldSub);
  if (previous != nullptr && !haveOld) {
    ZR_LOG(s_insertLog, ZR_LOG_INFO,
           L"subOrig is null at field " << field.name() << L" for type " << subtype.getTypePath());
  }
  return generateType(sub, haveOld ? &oldSub : nullptr, subtype, context, fieldName);
}
