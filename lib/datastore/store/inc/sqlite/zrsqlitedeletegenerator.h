#pragma once
// ZrSqliteDeleteGenerator: turns the removal of a record into the DELETEs
// of all its shredded rows (every type of its type chain, every map entry
// and nested record) and of its ZrBase row. Row ids, bucket ids, contexts
// and map keys travel only as bound values.
//
// Nothing is written here: the caller runs the statements in its
// transaction. Created per operation on the calling thread and not shared;
// the schema set is read-only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ZrObjectType;
class ZrPath;
class ZrRecord;
class ZrRecordSchemaSet;
class ZrSqliteStatement;
class ZrSqliteWriteStatement;

class ZrSqliteDeleteGenerator {
 public:
  using Statements = std::vector<std::unique_ptr<ZrSqliteWriteStatement>>;

  explicit ZrSqliteDeleteGenerator(std::shared_ptr<const ZrRecordSchemaSet> schemas);
  ~ZrSqliteDeleteGenerator();

  // Appends the statements that remove record (stored under path with the
  // base row id) to out; returns their SQL texts as one statement, for the
  // log. Throws ZrSqliteException "ZrSqliteDeleteGenerator failed" when a
  // type cannot be deleted (a row id of 0).
  ZrSqliteStatement generateDelete(const ZrRecord& record, const ZrPath& path, int64_t id, Statements& out);

  // The rows of type under context and name (UTF-8; both empty: all rows
  // of the id), and below them; 0 on success, 4 on failure.
  int sqlDeleteType(const ZrObjectType& type, const ZrPath& path, const std::string& context, const std::string& name,
                    int64_t id, Statements& out);

 private:
  std::shared_ptr<const ZrRecordSchemaSet> m_schemas;
};
