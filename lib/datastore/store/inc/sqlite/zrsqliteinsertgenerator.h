#pragma once
// ZrSqliteInsertGenerator: turns a record that is being saved into the
// changes of its shredded tables: one REPLACE per row (the record's own row
// for every type of its type chain that has a shredded schema, one row per
// map entry and per nested record) and DELETEs for the map entries the
// previous version had and the new one lacks. A row the previous version
// (the one stored) shreds to the same values is left as it is. Values, map keys and
// contexts travel only as bound values; table and column names come from
// the schema set.
//
// Nothing is written here: the caller runs the statements in its
// transaction. Created per operation on the calling thread and not shared;
// the schema set is read-only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ZrFieldSchema;
class ZrObjectType;
class ZrPath;
class ZrRecord;
class ZrRecordSchema;
class ZrRecordSchemaSet;
class ZrSqliteInsertRow;
class ZrSqliteWriteStatement;

class ZrSqliteInsertGenerator {
 public:
  using Statements = std::vector<std::unique_ptr<ZrSqliteWriteStatement>>;

  explicit ZrSqliteInsertGenerator(std::shared_ptr<const ZrRecordSchemaSet> schemas);
  ~ZrSqliteInsertGenerator();

  // Appends the statements for saving record (previous: the stored version
  // or null) under path with the base row id. Throws ZrSqliteException when
  // a type cannot be shredded (a field of another kind than its schema
  // says, a map entry of the wrong type) and ZrDsIdException for a path
  // without a valid bucket when the tables are kept per bucket.
  void generateInsert(const ZrRecord& record, const ZrRecord* previous, const ZrPath& path, int64_t id,
                      Statements& out);

  // 0 on success, 4 on failure (logged). context and name are UTF-8.
  int generateType(const ZrRecord& record, const ZrRecord* previous, const ZrObjectType& type,
                   const std::string& context, const std::string& name);

 private:
  int addMapSubObject(const ZrRecord& record, const ZrRecord* previous, const ZrFieldSchema& field,
                      const std::string& context);
  int addSimpleSubObject(const ZrRecord& record, const ZrRecord* previous, const ZrFieldSchema& field,
                         const std::string& context);
  void addFieldValue(const ZrRecord& record, const ZrFieldSchema& field, ZrSqliteInsertRow& row) const;
  // The row of the schema's table for record. Throws ZrSqliteException.
  ZrSqliteInsertRow buildRow(const ZrRecord& record, const ZrRecordSchema& schema, const std::string& context,
                             const std::string& name);
  // The indexes of row's values that differ from the row the stored
  // version previous has in the table (empty: the same row); false when
  // that row is not known (previous is of another type or does not shred).
  bool storedRowChanges(const ZrRecord& previous, const ZrObjectType& type, const ZrRecordSchema& schema,
                        const std::string& context, const std::string& name, const ZrSqliteInsertRow& row,
                        std::vector<size_t>& changed);
  std::string typeNameValue(const ZrRecord& record) const;
  int64_t bucketId();

  std::shared_ptr<const ZrRecordSchemaSet> m_schemas;
  // The current operation's inputs.
  const ZrPath* m_path = nullptr;
  int64_t m_id = 0;
  Statements* m_out = nullptr;
  bool m_haveBucket = false;
  int64_t m_bucket = 0;
};
