#pragma once
// ZrSqliteQueryGenerator: compiles one test specification of a ZrQuery into
// a SELECT of record data over ZrBase and the shredded tables. The SELECT is
// a pre-filter: it returns every record the test could pass (and possibly
// more); the query listener tests each returned record in memory and keeps
// only the matching ones. An operator that cannot be expressed exactly in
// SQL becomes the condition 1 (no restriction).
//
// Every value and every name that comes from the query (field values, map
// keys, field names, vector names, paths) reaches SQL only as a bound
// parameter; table and column names come from the schema set and are
// checked as plain identifiers.
//
// Created per test specification on the thread that runs the query; the
// schema set is shared read-only.

#include <cstdint>
#include <memory>
#include <string>

#include "query/zrquery.h"

class ZrObjectType;
class ZrRecordSchemaSet;
struct ZrSqliteQueryContext;
class ZrSqliteParentOpStub;
class ZrSqliteStatement;
class ZrTestOp;

// ZrSqliteQueryContext: one level of an operator tree (the type whose fields
// it names and the table alias it reads), defined in the source file.

class ZrSqliteQueryGenerator {
 public:
  // spec may be null (no test specification). query and spec must outlive
  // the generator. applyLimit is accepted for the database's call; rows are
  // never cut in SQL, because the listener pages over the matching records
  // itself and stops the statement when it has enough.
  ZrSqliteQueryGenerator(std::shared_ptr<const ZrRecordSchemaSet> schemas, const ZrQuery& query,
                         const ZrQuery::TestSpec* spec, bool applyLimit);
  ~ZrSqliteQueryGenerator();

  // The statement, named after the query, with its bound parameters.
  // Throws ZrSqliteException for a recursive membership specification, a
  // parent specification on a path outside every bucket or over a schema
  // that does not shred memberships, and an ordering the schema cannot
  // give. A parent specification's test operator is left out of the SQL
  // (the listener still applies it).
  ZrSqliteStatement generateQuery();
  // An ordered SELECT then also selects its order value and the row id
  // (columns 3 and 4, after data, path and checksum) and orders equal
  // values by row id, so that the SELECTs of several tests can be merged
  // in one order (ZrSqliteConnection::executeMergedQuery).
  void selectOrderValue() { m_selectOrder = true; }

  struct Column;

 private:
  // Each returns a SQL condition; "1" where no exact restriction exists.
  std::string compileOp(const ZrSqliteQueryContext& context, const ZrTestOp* op);
  std::string compileComparison(const ZrSqliteQueryContext& context, const ZrTestOp& op);
  // The condition that selects the parents (see zrsqliteparentopstub.h).
  std::string compileParent(const ZrSqliteQueryContext& context, const ZrSqliteParentOpStub& parent);
  std::string compileMap(const ZrSqliteQueryContext& context, const std::string& fieldName, const std::string& key,
                         const ZrTestOp* entryOp, bool map);
  bool resolveColumn(const ZrSqliteQueryContext& context, const std::string& name, Column& out) const;
  // Whether op holds every row it passes to an equality on a column of the
  // base type's table that leads an index of all buckets (an equality
  // ANDed in at the top), so that the index picks the rows.
  bool pickedByIndex(const ZrSqliteQueryContext& context, const ZrTestOp* op) const;
  std::string typeRestriction(const ZrObjectType& type);
  // pathIndex false keeps the planner off the path index for it.
  std::string scopeRestriction(const ZrObjectType* type, bool pathIndex);
  // The one bucket the scope restriction holds the rows of the type to, for
  // tables indexed by bucket; -1 when there is none.
  int32_t scopeBucket(const ZrObjectType& type) const;
  // The keys the test operator says it can pass (ZrTestOp::getKeyRange) as
  // a range of the path index; empty when it names none.
  std::string keyRestriction();
  // Appends a parameter and answers its placeholder ("?3").
  std::string bind(std::string text);
  std::string bind(int64_t number);

  std::shared_ptr<const ZrRecordSchemaSet> m_schemas;
  const ZrQuery& m_query;
  const ZrQuery::TestSpec* m_spec;
  std::wstring m_queryName;
  std::unique_ptr<ZrSqliteStatement> m_statement;
  int m_nextAlias = 0;
  bool m_selectOrder = false;
  // The spec's test operator picks the rows through an index: a map
  // operator at the top is then tested per row (its entries of one
  // record), not compiled as the set of all its matching entries, which
  // SQLite would gather whole for every statement.
  bool m_rowsByIndex = false;
};
